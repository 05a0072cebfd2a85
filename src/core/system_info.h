#pragma once
// A small platform layer that reads processor, memory and OS figures straight from the operating
// system (Linux: /proc, /sys, sysconf and uname; macOS: sysctl and host_statistics64; Windows:
// GlobalMemoryStatusEx, GetLogicalProcessorInformation and the registry).
//
// Every query distinguishes two failures: an empty optional means the figure is not offered on
// this platform (nothing to report), a thrown SystemInfoError means the query itself failed (its
// message says why and is worth a warning).
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumenfield {

class SystemInfoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MemoryStatus {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    double percent_used = 0.0;  // (total - available) / total, in percent, one decimal
};

struct PlatformNames {
    std::string system;   // "Linux", "Darwin", "Windows"
    std::string release;  // kernel or OS release
    std::string machine;  // "x86_64", "arm64", "AMD64", ...
};

namespace system_info {

// Linux: the available figure is capped by the room left under the process's address-space
// limit (RLIMIT_AS), when there is one.
std::optional<MemoryStatus> memory_status();
#if defined(__linux__)
// Bytes of address space this process can still map under RLIMIT_AS; nothing when unlimited.
std::optional<std::uint64_t> address_space_room();
#endif
std::optional<int> physical_core_count();
std::optional<int> logical_core_count();
std::optional<double> cpu_frequency_mhz();
PlatformNames platform_names();

// Text parsers behind the Linux queries; plain functions so they can be checked on any text.
// /proc/meminfo: MemTotal and MemAvailable (or, on kernels without it, MemFree + Buffers +
// Cached + SReclaimable). Throws SystemInfoError when MemTotal is missing or zero.
MemoryStatus parse_meminfo(std::string_view text);
// /proc/cpuinfo: the number of distinct (physical id, core id) pairs, empty when there are none.
std::optional<int> physical_cores_from_cpuinfo(std::string_view text);
// /proc/cpuinfo: the mean of the "cpu MHz" lines, empty when there are none.
std::optional<double> cpu_mhz_from_cpuinfo(std::string_view text);

}  // namespace system_info

// Where the detectors take their measurements from. An empty member means the figure is not
// offered; a member may throw to report a failed query. Tests hand in their own values.
struct SystemProbe {
    std::function<std::optional<MemoryStatus>()> memory_status;
    std::function<std::optional<int>()> physical_cores;
    std::function<std::optional<int>()> logical_cores;
    std::function<std::optional<double>()> cpu_frequency_mhz;
    std::function<PlatformNames()> platform_names;
};

// The probe that reads this machine through system_info.
SystemProbe system_probe();

// Shortest text that reads back as `value`, with ".0" on whole numbers ("0.5", "96.0", "1e-05"),
// the form our diagnostic lines print real numbers in.
std::string shortest_float_text(double value);

}  // namespace lumenfield
