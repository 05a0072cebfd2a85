#pragma once
// The hand-over scripts that replace the installed program with a verified update once it has
// quit. Nothing from outside is ever pasted into a script as code: on Windows the paths and the
// process id reach the batch file as environment variables (UTF-16, expanded once, never parsed
// again, so "%", "&" and any letter of the user's name are only data), and the script itself is
// plain ASCII; on macOS they are single-quoted shell words.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumenfield {

// The environment variables the Windows script reads.
inline constexpr const char* UPDATE_ENV_SOURCE = "LUMENFIELD_UPDATE_SOURCE";
inline constexpr const char* UPDATE_ENV_TARGET = "LUMENFIELD_UPDATE_TARGET";
inline constexpr const char* UPDATE_ENV_PID = "LUMENFIELD_UPDATE_PID";
inline constexpr const char* UPDATE_ENV_PUBLISHER = "LUMENFIELD_UPDATE_PUBLISHER";

// How long the scripts wait for the old program to exit before giving up (seconds).
inline constexpr int UPDATE_EXIT_WAIT_SECONDS = 60;

// `path` with its extension replaced by `suffix` (lumenfield-1.6.0.exe, ".update.bat" gives
// lumenfield-1.6.0.update.bat).
std::filesystem::path update_sibling(const std::filesystem::path& path, const std::string& suffix);

// The Windows batch script (CRLF line ends, ASCII). It waits for the old process to exit (at most
// UPDATE_EXIT_WAIT_SECONDS), checks the Authenticode signer when UPDATE_ENV_PUBLISHER is set, moves
// the new executable over the old one, starts the program and deletes itself.
std::string windows_update_script();

// `text` as one single-quoted POSIX shell word.
std::string shell_quote(std::string_view text);

// The codesign requirement that pins the Apple team (none when `team_id` is empty or is not a
// team identifier of 10 letters and digits).
std::optional<std::string> macos_codesign_requirement(const std::string& team_id);

// The macOS install script (see the window's installer): waits for process `pid`, mounts the disk
// image, verifies and copies the bundle next to the target, swaps it in and starts it.
std::string macos_update_script(const std::filesystem::path& dmg_path, const std::filesystem::path& target_app,
                                const std::filesystem::path& log_path, long long pid, const std::string& team_id);

// The application bundle an executable runs from: none when it runs translocated or from a mounted
// disk image, else the nearest enclosing "*.app" folder that holds "Contents/MacOS".
std::optional<std::filesystem::path> macos_app_bundle_of(const std::filesystem::path& executable);

}  // namespace lumenfield
