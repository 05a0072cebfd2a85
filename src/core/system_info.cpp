/*
 * Reads memory, processor and platform facts from the operating system, with one implementation
 * per platform chosen at compile time. Small parsers turn /proc texts, sysctl values or registry
 * entries into numbers. A processor figure that cannot be read comes back as nothing, whereas a
 * failed memory query on Linux, macOS or Windows throws SystemInfoError. The text parsers take
 * their input as an argument and touch no system state, and system_probe bundles the platform
 * functions so that callers reach them through one object.
 */
#include "core/system_info.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <sstream>
#include <utility>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>
#else
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#if defined(__APPLE__)
#include <mach/mach.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#if defined(__linux__)
#include <filesystem>
#include <fstream>
#endif

namespace lumenfield {

namespace {

// Newlines are not stripped. The field reader has already split them off, and the number parsers
// stop at them.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Calls `fn(key, value)` for each "key : value" line of a /proc text.
template <typename Fn>
void for_each_field(std::string_view text, Fn&& fn) {
    // A line without a colon is passed on as a key with an empty value, so a blank line arrives as
    // an empty key; the core counter relies on that to end a block. The views point into the text,
    // so a callback that keeps one must copy it.
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            fn(trim(line), std::string_view{});
            continue;
        }
        fn(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
}

std::optional<double> to_double(std::string_view s) {
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Text after the number is ignored, which lets a value read from a file keep its trailing
    // newline. Leading white space is not accepted, so callers trim first.
    if (ec != std::errc{} || ptr == s.data() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> to_u64(std::string_view s) {
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A minus sign or a value beyond 64 bits is an error here and gives nothing instead of a
    // wrapped number.
    if (ec != std::errc{} || ptr == s.data()) return std::nullopt;
    return value;
}

// One decimal, the precision the percentage is reported in.
double percent_used(std::uint64_t total, std::uint64_t available) {
    if (total == 0) return 0.0;
    // The comparison keeps the unsigned subtraction from wrapping when available exceeds total.
    // With total 3 and available 1, 2 / 3 * 1000 rounds to 667 and gives 66.7.
    const double used = available >= total ? 0.0 : static_cast<double>(total - available);
    return std::round(used / static_cast<double>(total) * 1000.0) / 10.0;
}

#if defined(__linux__)
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // The stream is read to its end rather than by file size, since files under /proc report a
    // size of 0. An empty file gives an empty text, not a missing one.
    out << in.rdbuf();
    return out.str();
}

std::string read_required(const char* path) {
    // Cleared first so that an error left by an earlier call is not reported as the reason; if it
    // is still 0 afterwards, the message goes without one.
    errno = 0;
    auto text = read_text_file(path);
    if (!text) {
        // Saved at once, because building the message could change errno.
        const int err = errno;
        throw SystemInfoError(std::string("cannot read ") + path +
                              (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
    }
    return *text;
}

// One physical core per distinct sibling list: the processors of a core all name the same set.
std::optional<int> physical_cores_from_sysfs() {
    namespace fs = std::filesystem;
    // With an error code the constructor reports a missing directory instead of throwing, and the
    // caller can fall back to cpuinfo.
    std::error_code ec;
    fs::directory_iterator it("/sys/devices/system/cpu", ec);
    if (ec) return std::nullopt;
    std::set<std::string> cores;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // Accepts cpu0 or cpu12 but not neighbours such as cpufreq and cpuidle.
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos) {
            continue;
        }
        auto siblings = read_text_file(entry.path() / "topology" / "core_cpus_list");
        // Older kernels offer the same list only under this name.
        if (!siblings) siblings = read_text_file(entry.path() / "topology" / "thread_siblings_list");
        if (!siblings || trim(*siblings).empty()) continue;
        // If cpu0 and cpu4 share a core, both files read "0,4" and the set keeps one entry.
        cores.emplace(trim(*siblings));
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<int>(cores.size());
}
#endif

#if defined(__APPLE__)
// T must have the width of the queried value: a smaller type makes the call fail, and a larger one
// is filled only in part.
template <typename T>
std::optional<T> sysctl_value(const char* name) {
    T value{};
    size_t size = sizeof(value);
    if (sysctlbyname(name, &value, &size, nullptr, 0) != 0) return std::nullopt;
    return value;
}
#endif

#if defined(_WIN32)
std::optional<DWORD> registry_dword(const wchar_t* key, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    // The type flag makes the call fail for a value of another type, so four arbitrary bytes are
    // never taken as a number.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::wstring> registry_text(const wchar_t* key, const wchar_t* name) {
    wchar_t buffer[256] = {};
    // The size is in bytes, not characters. A text that does not fit makes the call fail rather
    // than return a shortened one.
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(buffer);
}
#endif

}  // namespace

namespace system_info {

MemoryStatus parse_meminfo(std::string_view text) {
    std::optional<std::uint64_t> total, available, free, buffers, cached, reclaimable;
    for_each_field(text, [&](std::string_view key, std::string_view value) {
        // Values are in kB ("24683548 kB").
        const auto number = to_u64(value.substr(0, value.find(' ')));
        // Lines without a leading number are skipped. The example above becomes 24683548 * 1024 =
        // 25275953152 bytes.
        if (!number) return;
        const std::uint64_t bytes = *number * 1024;
        if (key == "MemTotal") total = bytes;
        else if (key == "MemAvailable") available = bytes;
        else if (key == "MemFree") free = bytes;
        else if (key == "Buffers") buffers = bytes;
        else if (key == "Cached") cached = bytes;
        else if (key == "SReclaimable") reclaimable = bytes;
    });
    if (!total || *total == 0) throw SystemInfoError("no MemTotal in /proc/meminfo");
    if (!available) {
        // Kernels before 3.14 have no MemAvailable: estimate it the way the kernel later did.
        available = free.value_or(0) + buffers.value_or(0) + cached.value_or(0) +
                    reclaimable.value_or(0);
    }
    MemoryStatus status;
    status.total_bytes = *total;
    // The estimate is a sum of separate counters, so it is held at the total.
    status.available_bytes = std::min(*available, *total);
    status.percent_used = percent_used(status.total_bytes, status.available_bytes);
    return status;
}

// Counts distinct pairs of socket and core. Core numbers repeat on each socket, so two sockets
// with cores 0 to 3 give 8, while two threads of one core add the same pair twice.
std::optional<int> physical_cores_from_cpuinfo(std::string_view text) {
    std::set<std::pair<std::string, std::string>> cores;
    std::optional<std::string> physical_id, core_id;
    auto flush = [&] {
        // A block lacking either field adds nothing. Flushing twice in a row, at a blank line and
        // then at "processor", is harmless because the fields were reset.
        if (physical_id && core_id) cores.emplace(*physical_id, *core_id);
        physical_id.reset();
        core_id.reset();
    };
    for_each_field(text, [&](std::string_view key, std::string_view value) {
        if (key.empty()) flush();  // a blank line ends one processor's block
        else if (key == "processor") flush();
        else if (key == "physical id") physical_id = std::string(value);
        else if (key == "core id") core_id = std::string(value);
    });
    // The text may end without a blank line, which would leave the last processor uncounted.
    flush();
    if (cores.empty()) return std::nullopt;
    return static_cast<int>(cores.size());
}

// Averages over the processors listed: 2400 and 3000 give 2700. Unreadable entries are left out of
// both sum and count.
std::optional<double> cpu_mhz_from_cpuinfo(std::string_view text) {
    double sum = 0.0;
    int count = 0;
    for_each_field(text, [&](std::string_view key, std::string_view value) {
        if (key != "cpu MHz") return;
        if (const auto mhz = to_double(value)) {
            sum += *mhz;
            ++count;
        }
    });
    if (count == 0) return std::nullopt;
    return sum / count;
}

#if defined(__linux__)

std::optional<MemoryStatus> memory_status() {
    MemoryStatus status = parse_meminfo(read_required("/proc/meminfo"));
    // A process limited in address space (ulimit -v) cannot use more than its room, however much
    // the machine has free.
    if (const auto room = address_space_room()) status.available_bytes = std::min(status.available_bytes, *room);
    return status;
}

std::optional<std::uint64_t> address_space_room() {
    rlimit limit{};
    // Without a limit there is no room to report, which is different from a room of 0.
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    // The address space in use: the first field of /proc/self/statm, in pages.
    std::uint64_t used = 0;
    if (const auto statm = read_text_file("/proc/self/statm")) {
        const auto pages = to_u64(statm->substr(0, statm->find(' ')));
        const long page = sysconf(_SC_PAGESIZE);
        // If the usage cannot be read it stays 0 and the whole limit counts as room.
        if (pages) used = *pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
    }
    const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
    // With a limit of 4 GiB and 262144 pages of 4096 bytes in use, 3 GiB remain. At or over the
    // limit the answer is 0, which also keeps the subtraction from wrapping.
    return cap > used ? cap - used : 0;
}

std::optional<int> physical_core_count() {
    // The sibling lists come first; cpuinfo is the fallback, and on some processors it lacks the
    // socket and core fields.
    if (const auto cores = physical_cores_from_sysfs()) return cores;
    const auto cpuinfo = read_text_file("/proc/cpuinfo");
    if (!cpuinfo) return std::nullopt;
    return physical_cores_from_cpuinfo(*cpuinfo);
}

std::optional<int> logical_core_count() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return std::nullopt;
    return static_cast<int>(n);
}

std::optional<double> cpu_frequency_mhz() {
    if (const auto khz = read_text_file("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq")) {
        // The file holds kHz, so 2400000 becomes 2400 MHz. This is the first processor's current
        // speed, while the fallback below averages all those listed.
        if (const auto value = to_double(trim(*khz)); value && *value > 0) return *value / 1000.0;
    }
    const auto cpuinfo = read_text_file("/proc/cpuinfo");
    if (!cpuinfo) return std::nullopt;
    return cpu_mhz_from_cpuinfo(*cpuinfo);
}

#elif defined(__APPLE__)

std::optional<MemoryStatus> memory_status() {
    const auto total = sysctl_value<std::uint64_t>("hw.memsize");
    if (!total || *total == 0) {
        throw SystemInfoError(std::string("sysctl hw.memsize failed: ") + std::strerror(errno));
    }
    vm_statistics64_data_t vm{};
    // Tells the call how many units the structure can hold; the call writes the filled number
    // back.
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    const mach_port_t host = mach_host_self();
    const kern_return_t kr =
        host_statistics64(host, HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm), &count);
    // mach_host_self hands out a port reference that must be given back, or each query would leave
    // one behind. Releasing it before the check covers the failure path too.
    mach_port_deallocate(mach_task_self(), host);
    if (kr != KERN_SUCCESS) {
        throw SystemInfoError("host_statistics64 failed with code " + std::to_string(kr));
    }
    const long page = sysconf(_SC_PAGESIZE);
    // Free plus inactive pages can be handed out without swapping.
    const std::uint64_t available =
        (static_cast<std::uint64_t>(vm.free_count) + vm.inactive_count) *
        static_cast<std::uint64_t>(page > 0 ? page : 4096);
    MemoryStatus status;
    status.total_bytes = *total;
    status.available_bytes = std::min(available, *total);
    status.percent_used = percent_used(status.total_bytes, status.available_bytes);
    return status;
}

std::optional<int> physical_core_count() {
    const auto n = sysctl_value<int>("hw.physicalcpu");
    if (!n || *n <= 0) return std::nullopt;
    return *n;
}

std::optional<int> logical_core_count() {
    const auto n = sysctl_value<int>("hw.logicalcpu");
    if (!n || *n <= 0) return std::nullopt;
    return *n;
}

std::optional<double> cpu_frequency_mhz() {
    // Apple silicon does not publish this value.
    const auto hz = sysctl_value<std::uint64_t>("hw.cpufrequency");
    if (!hz || *hz == 0) return std::nullopt;
    return static_cast<double>(*hz) / 1e6;
}

#elif defined(_WIN32)

std::optional<MemoryStatus> memory_status() {
    MEMORYSTATUSEX st{};
    // The call rejects the structure unless its size is set beforehand.
    st.dwLength = sizeof(st);
    if (!GlobalMemoryStatusEx(&st)) {
        throw SystemInfoError("GlobalMemoryStatusEx failed with error " +
                              std::to_string(GetLastError()));
    }
    MemoryStatus status;
    status.total_bytes = st.ullTotalPhys;
    status.available_bytes = std::min<std::uint64_t>(st.ullAvailPhys, st.ullTotalPhys);
    status.percent_used = percent_used(status.total_bytes, status.available_bytes);
    return status;
}

std::optional<int> physical_core_count() {
    DWORD length = 0;
    // The first call passes no buffer and is expected to fail; it only reports the size needed.
    // Any other outcome means the query is not usable.
    GetLogicalProcessorInformation(nullptr, &length);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || length == 0) return std::nullopt;
    // The extra element covers a length that is not a whole number of records.
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(
        length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) + 1);
    if (!GetLogicalProcessorInformation(info.data(), &length)) return std::nullopt;
    // The second call sets length to the bytes written, so the spare element is not counted.
    const std::size_t entries = length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    int cores = 0;
    for (std::size_t i = 0; i < entries; ++i) {
        // There is one such record per physical core, however many threads it runs; records for
        // caches and other relations are passed over.
        if (info[i].Relationship == RelationProcessorCore) ++cores;
    }
    if (cores == 0) return std::nullopt;
    return cores;
}

std::optional<int> logical_core_count() {
    // Asks for all groups because Windows puts at most 64 logical processors in one.
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (n == 0) return std::nullopt;
    return static_cast<int>(n);
}

std::optional<double> cpu_frequency_mhz() {
    // This registry value is already in MHz, so no conversion follows.
    const auto mhz =
        registry_dword(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"~MHz");
    if (!mhz || *mhz == 0) return std::nullopt;
    return static_cast<double>(*mhz);
}

#else

// On other systems memory is reported as unknown rather than as an error, so callers must handle
// both an empty result and an exception.
std::optional<MemoryStatus> memory_status() { return std::nullopt; }
std::optional<int> physical_core_count() { return std::nullopt; }
std::optional<int> logical_core_count() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return std::nullopt;
    return static_cast<int>(n);
}
std::optional<double> cpu_frequency_mhz() { return std::nullopt; }

#endif

#if defined(_WIN32)

PlatformNames platform_names() {
    PlatformNames names;
    names.system = "Windows";
    const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    // If the value is absent, the release keeps its default.
    if (const auto major = registry_dword(key, L"CurrentMajorVersionNumber")) {
        names.release = std::to_string(*major);
        // Windows 11 still reports major version 10; its builds start at 22000.
        if (*major == 10) {
            if (const auto build = registry_text(key, L"CurrentBuildNumber")) {
                // The build number is stored as text: "22631" turns the release into 11, while
                // "19045" leaves it at 10.
                if (std::wcstol(build->c_str(), nullptr, 10) >= 22000) names.release = "11";
            }
        }
    }
    SYSTEM_INFO si{};
    // The native variant names the real processor even when a 32-bit process runs on 64-bit
    // Windows.
    GetNativeSystemInfo(&si);
    switch (si.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: names.machine = "AMD64"; break;
        case PROCESSOR_ARCHITECTURE_ARM64: names.machine = "ARM64"; break;
        case PROCESSOR_ARCHITECTURE_INTEL: names.machine = "x86"; break;
        case PROCESSOR_ARCHITECTURE_ARM: names.machine = "ARM"; break;
        default: break;
    }
    return names;
}

#else

PlatformNames platform_names() {
    PlatformNames names;
    struct utsname u {};
    // If uname fails, the names keep their defaults and no error is raised.
    if (uname(&u) == 0) {
        names.system = u.sysname;
        names.release = u.release;
        names.machine = u.machine;
    }
    return names;
}

#endif

}  // namespace system_info

// Stores the functions themselves, not their results: nothing is queried here, and errors surface
// when a member is called.
SystemProbe system_probe() {
    SystemProbe probe;
    probe.memory_status = system_info::memory_status;
    probe.physical_cores = system_info::physical_core_count;
    probe.logical_cores = system_info::logical_core_count;
    probe.cpu_frequency_mhz = system_info::cpu_frequency_mhz;
    probe.platform_names = system_info::platform_names;
    return probe;
}

std::string shortest_float_text(double value) {
    // Both special cases must return early, as their texts contain neither a point nor an "e" and
    // would get ".0" appended below.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // Without a precision to_chars writes the shortest text that reads back as the same double, so
    // 0.1 stays 0.1.
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    std::string text(buffer, ec == std::errc{} ? ptr : buffer);
    // Marks whole numbers as floating point: 5 becomes 5.0, while 1e+22 is left alone.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace lumenfield
