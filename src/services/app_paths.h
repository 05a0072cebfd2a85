#pragma once
// Per-user folders and facts about the machine that several services report or store.
#include <filesystem>
#include <string>

namespace lumenfield {

// The running program's version ("1.5.34"): shown in the window, sent as the user agent and
// compared with announced updates. One value for the window and the command line.
extern const char* const APP_VERSION;

// The user's home folder ("" when it cannot be found).
std::filesystem::path home_dir();

// The per-user configuration folder "Lumenfield": below APPDATA on Windows (the home folder when
// it is unset), "Library/Application Support" in the home folder on macOS, ".config" in the home
// folder elsewhere. Not created here; empty when no home folder is known.
std::filesystem::path user_config_dir();

// Creates `dir` with all missing parents; false when that fails.
bool ensure_dir(const std::filesystem::path& dir);

// Writes `bytes` to `path` through a temporary file in the same folder that is moved into place,
// so a reader never sees half a file. `owner_only` creates it readable and writable by its owner
// only. Returns false (and leaves any previous file untouched) on failure.
bool write_file_atomically(const std::filesystem::path& path, const std::string& bytes,
                           bool owner_only);

// The operating system's name as the platform reports it: "Linux", "Darwin", "Windows".
std::string os_name();
// macOS: the product version; Windows: release and version; elsewhere the kernel release
// (the kernel version string when the release is unknown). "" when unknown.
std::string os_version();
// The processor architecture as the operating system names it (x86_64, arm64, AMD64).
std::string machine_arch();
// The computer's network host name ("" when unknown).
std::string host_name();

// True for the installed, packaged program; false for a build run from a development tree.
bool is_packaged_build();

}  // namespace lumenfield
