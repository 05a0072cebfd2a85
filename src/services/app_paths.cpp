/*
 * Finds the per-user folders, writes files through a temporary file and a rename, and reports
 * facts about the machine and the build. The platform branches are chosen by the preprocessor.
 * user_config_dir builds on home_dir, and write_file_atomically calls ensure_dir before it creates
 * anything. Failures come back as an empty value or false, so callers must test for that.
 */
#include "services/app_paths.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#ifndef LUMENFIELD_PACKAGED_BUILD
#define LUMENFIELD_PACKAGED_BUILD 0
#endif
#ifndef LUMENFIELD_SERVICES_VERSION
#define LUMENFIELD_SERVICES_VERSION "0.0.0"
#endif

namespace lumenfield {

namespace fs = std::filesystem;

namespace {

std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

#ifndef _WIN32
std::string read_first_line(const char* path) {
    std::ifstream f(path);
    std::string line;
    if (f) std::getline(f, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

#ifdef __APPLE__
// ProductVersion from the macOS system version file, "" when absent.
std::string macos_product_version() {
    std::ifstream f("/System/Library/CoreServices/SystemVersion.plist");
    if (!f) return {};
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto key = text.find("<key>ProductVersion</key>");
    if (key == std::string::npos) return {};
    auto open = text.find("<string>", key);
    if (open == std::string::npos) return {};
    open += 8;
    auto close = text.find("</string>", open);
    if (close == std::string::npos) return {};
    return text.substr(open, close - open);
}
#endif
#endif

}  // namespace

fs::path home_dir() {
#ifdef _WIN32
    std::string profile = env_value("USERPROFILE");
    if (!profile.empty()) return fs::path(profile);
    std::string drive = env_value("HOMEDRIVE"), path = env_value("HOMEPATH");
    // Joined as text because HOMEPATH starts with the separator: "C:" and "\Users\me" give
    // "C:\Users\me".
    if (!drive.empty() && !path.empty()) return fs::path(drive + path);
    return {};
#else
    std::string home = env_value("HOME");
    if (!home.empty()) return fs::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return {};
#endif
}

fs::path user_config_dir() {
#ifdef _WIN32
    std::string appdata = env_value("APPDATA");
    fs::path base = appdata.empty() ? home_dir() : fs::path(appdata);
    // Without this check the result would be the relative path "Lumenfield", resolved against the
    // working directory.
    if (base.empty()) return {};
    return base / "Lumenfield";
#elif defined(__APPLE__)
    fs::path home = home_dir();
    if (home.empty()) return {};
    return home / "Library" / "Application Support" / "Lumenfield";
#else
    fs::path home = home_dir();
    if (home.empty()) return {};
    return home / ".config" / "Lumenfield";
#endif
}

bool ensure_dir(const fs::path& dir) {
    if (dir.empty()) return false;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // create_directories returns false for a folder that already exists, so the answer comes from
    // looking at the path afterwards.
    return fs::is_directory(dir, ec);
}

bool write_file_atomically(const fs::path& path, const std::string& bytes, bool owner_only) {
    // A bare file name has an empty parent, which ensure_dir rejects, so `path` needs a folder
    // part.
    if (path.empty() || !ensure_dir(path.parent_path())) return false;
    std::random_device rd;
    fs::path tmp = path;
    // Appending to the full path keeps the temporary file in the target's folder, hence on one
    // file system, where a rename replaces the target in one step.
    tmp += ".tmp-" + std::to_string(rd()) + std::to_string(rd());
    std::error_code ec;
    bool ok = false;
#ifdef _WIN32
    {
        // The enclosing block closes the stream before the rename below, which Windows would
        // refuse for a file still open.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (f) {
            f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            f.flush();
            ok = static_cast<bool>(f);
        }
    }
#else
    // Created with its final permissions, so the contents are never readable by others.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_only ? 0600 : 0644);
    if (fd >= 0) {
        ok = true;
        std::size_t done = 0;
        while (done < bytes.size()) {
            // write may take fewer bytes than offered: of 10 bytes, a return of 4 leaves `done` at
            // 4 and the next call offers the last 6. An interrupted call is repeated; zero or
            // another error ends the loop as a failure.
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only at close, so its result counts too.
        if (::close(fd) != 0) ok = false;
    }
#endif
    if (ok) {
        fs::rename(tmp, path, ec);
        ok = !ec;
    }
    if (!ok) fs::remove(tmp, ec);
    return ok;
}

std::string os_name() {
#ifdef _WIN32
    return "Windows";
#else
    utsname u{};
    if (uname(&u) == 0 && u.sysname[0]) return u.sysname;
#ifdef __APPLE__
    return "Darwin";
#else
    return "Linux";
#endif
#endif
}

std::string os_version() {
#ifdef _WIN32
    // Release and build version, e.g. "10 10.0.19045".
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    if (!fn || fn(&info) != 0) return {};
    // Windows 11 still reports major version 10, so the build number decides: 22631 gives "11
    // 10.0.22631", 19045 gives "10 10.0.19045".
    std::string release = info.dwBuildNumber >= 22000 ? "11" : std::to_string(info.dwMajorVersion);
    return release + " " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
           "." + std::to_string(info.dwBuildNumber);
#else
#ifdef __APPLE__
    if (std::string v = macos_product_version(); !v.empty()) return v;
#endif
    utsname u{};
    if (uname(&u) != 0) return {};
    if (u.release[0]) return u.release;
    return u.version;
#endif
}

std::string machine_arch() {
#ifdef _WIN32
    // Set only for a 32-bit process on 64-bit Windows, where PROCESSOR_ARCHITECTURE names the
    // emulated x86 instead of the real processor.
    std::string arch = env_value("PROCESSOR_ARCHITEW6432");
    if (arch.empty()) arch = env_value("PROCESSOR_ARCHITECTURE");
    return arch;
#else
    utsname u{};
    if (uname(&u) != 0) return {};
    return u.machine;
#endif
}

std::string host_name() {
#ifdef _WIN32
    char buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof(buf);
    if (GetComputerNameA(buf, &size)) return std::string(buf, size);
    return env_value("COMPUTERNAME");
#else
    char buf[256] = {};
    // One byte is held back so that a truncated name still ends in the zero the buffer was filled
    // with.
    if (gethostname(buf, sizeof(buf) - 1) == 0) return buf;
    return read_first_line("/proc/sys/kernel/hostname");
#endif
}

bool is_packaged_build() { return LUMENFIELD_PACKAGED_BUILD != 0; }

const char* const APP_VERSION = LUMENFIELD_SERVICES_VERSION;

}  // namespace lumenfield
