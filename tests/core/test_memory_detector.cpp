/*
 * Checks how measured memory becomes a budget: available memory times a clamped factor, raised to
 * a minimum and then cut to an optional maximum. Most tests inject a SystemProbe that returns
 * fixed figures, returns nothing or throws, so the results do not depend on the machine. The
 * detector keeps the available figure until refresh(), which a shared call counter makes visible.
 * Further tests cover the process-wide shared detector, the parsing of meminfo text and, on Linux,
 * the real system figures, including those under an address-space limit.
 */
#include "core/memory_detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/system_info.h"
#endif

#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

// Binary gigabyte, 2^30 bytes, so the whole and half GB limits used here convert to exact byte
// counts.
constexpr double GB = 1073741824.0;

// A probe reporting the given figures and counting how often it is asked.
struct FakeMemory {
    double total_gb = 16.0;
    double available_gb = 8.0;
    // Shared, so the copies of the callback held by a detector and the test's own object use one
    // counter; atomic, because detectors are also queried from several threads.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    SystemProbe probe() const {
        SystemProbe p;
        // Captures the figures by value: changing the fields afterwards does not affect a probe
        // already handed out, while the counter stays common.
        p.memory_status = [total = total_gb, available = available_gb,
                           calls = calls]() -> std::optional<MemoryStatus> {
            ++*calls;
            MemoryStatus s;
            s.total_bytes = static_cast<std::uint64_t>(total * GB);
            s.available_bytes = static_cast<std::uint64_t>(available * GB);
            // Fixed and unrelated to the figures above, so a test can tell a passed-on percentage
            // from one worked out again.
            s.percent_used = 50.0;
            return s;
        };
        return p;
    }
};

SystemProbe throwing_probe(const char* message) {
    SystemProbe p;
    // Keeps just the pointer, so the message must outlive the probe; string literals do.
    p.memory_status = [message]() -> std::optional<MemoryStatus> {
        throw SystemInfoError(message);
    };
    return p;
}

MemoryDetector with_available(double available_gb, double factor = 0.5, double min_gb = 0.5,
                              std::optional<double> max_gb = std::nullopt) {
    return MemoryDetector(factor, min_gb, max_gb, FakeMemory{32.0, available_gb}.probe());
}

TEST(MemoryDetector, SafeLimit) {
    const struct {
        const char* name;
        double available_gb, factor, min_gb;
        std::optional<double> max_gb;
        // The limit is worked out in a fixed order: clamp the factor, multiply, raise to the
        // minimum, cut to the maximum. For "floor", 0.6 * 0.5 = 0.3 rises to 0.5. For
        // "cap_wins_over_floor", 0 rises to 2.0 and is then cut to 1.0, so the maximum must be
        // applied last.
        double limit_gb;
    } cases[] = {
        {"half_of_6", 6.0, 0.5, 0.5, std::nullopt, 3.0},
        {"floor", 0.6, 0.5, 0.5, std::nullopt, 0.5},
        {"cap", 10.0, 0.5, 0.5, 1.0, 1.0},
        {"cap_not_reached", 1.0, 0.5, 0.5, 4.0, 0.5},
        {"factor_5_acts_as_1", 4.0, 5.0, 0.5, std::nullopt, 4.0},
        {"factor_0_01_acts_as_0_1", 10.0, 0.01, 0.5, std::nullopt, 1.0},
        {"cap_wins_over_floor", 0.0, 0.5, 2.0, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDetector detector = with_available(c.available_gb, c.factor, c.min_gb, c.max_gb);
        EXPECT_DOUBLE_EQ(detector.get_safe_memory_limit_gb(), c.limit_gb);
        EXPECT_EQ(detector.get_safe_memory_limit_bytes(),
                  static_cast<std::int64_t>(c.limit_gb * GB));
    }
}

TEST(MemoryDetector, SafetyFactorClamp) {
    const struct {
        double given, kept;
    } cases[] = {{5.0, 1.0}, {1.0, 1.0}, {0.5, 0.5}, {0.1, 0.1}, {0.01, 0.1}, {-3.0, 0.1}};
    // Factors are clamped to 0.1 through 1.0, both ends included, so neither a negative factor nor
    // one above 1 can give a negative budget or one beyond the available memory.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_DOUBLE_EQ(MemoryDetector(c.given).safety_factor(), c.kept);
    }
    const MemoryDetector defaults;
    EXPECT_DOUBLE_EQ(defaults.safety_factor(), 0.5);
    EXPECT_DOUBLE_EQ(defaults.min_memory_gb(), 0.5);
    EXPECT_EQ(defaults.max_memory_gb(), std::nullopt);
}

TEST(MemoryDetector, OptimalCacheSize) {
    const struct {
        const char* name;
        double limit_gb;  // reached through available memory at factor 1.0
        double slice_mb;
        int slices;
    } cases[] = {
        {"half_gb_10mb", 0.5, 10.0, 10},  // 102.4 MB / 10
        {"zero_slice_is_10mb", 0.5, 0.0, 10},
        {"negative_slice_is_10mb", 0.5, -4.0, 10},
        {"nan_slice_is_10mb", 0.5, std::nan(""), 10},
        {"truncated", 0.5, 50.0, 2},
        {"capped_at_100", 64.0, 10.0, 100},
        {"at_least_1", 0.5, 500.0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Factor 1.0 and a minimum below the figures used make the limit equal to the available
        // memory.
        MemoryDetector detector = with_available(c.limit_gb, 1.0, 0.1);
        EXPECT_EQ(detector.get_optimal_cache_size(c.slice_mb), c.slices);
    }
    EXPECT_EQ(with_available(1.0).get_optimal_cache_size(), 10);  // default 10 MB slices
}

TEST(MemoryDetector, ImageEstimateAndFit) {
    // The default arguments amount to 6 bytes per pixel.
    EXPECT_EQ(MemoryDetector::estimate_image_memory_bytes(1000, 1000), 6000000);
    EXPECT_EQ(MemoryDetector::estimate_image_memory_bytes(100, 100, 1, 2, 1.5), 30000);
    EXPECT_EQ(MemoryDetector::estimate_image_memory_bytes(3, 3, 1, 1, 0.5), 4);  // 4.5 truncated
    // The true product, about 1.0e21, does not fit in 64 signed bits. The estimate saturates at
    // the maximum instead of wrapping to a small or negative number that would seem to fit.
    EXPECT_EQ(MemoryDetector::estimate_image_memory_bytes(4000000000LL, 4000000000LL, 4, 8, 2.0),
              std::numeric_limits<std::int64_t>::max());

    // 0.5 GB limit: the estimate may equal it, not exceed it.
    MemoryDetector detector = with_available(1.0);
    // The boundary checks below are written for exactly this limit, so the test stops here if it
    // differs.
    ASSERT_EQ(detector.get_safe_memory_limit_bytes(), 536870912);
    EXPECT_TRUE(detector.can_fit_in_memory(536870912, 1, 1, 1, 1.0));
    EXPECT_FALSE(detector.can_fit_in_memory(536870913, 1, 1, 1, 1.0));
    EXPECT_TRUE(detector.can_fit_in_memory(8192, 8192));  // 402653184 bytes
    // 10000 * 10000 * 6 is 600000000 bytes, above the limit of 536870912.
    EXPECT_FALSE(detector.can_fit_in_memory(10000, 10000));
}

TEST(MemoryDetector, CachesAvailableUntilRefresh) {
    FakeMemory fake{16.0, 6.0};
    MemoryDetector detector(0.5, 0.5, std::nullopt, fake.probe());
    EXPECT_DOUBLE_EQ(detector.get_available_memory_gb(), 6.0);
    EXPECT_DOUBLE_EQ(detector.get_safe_memory_limit_gb(), 3.0);
    detector.get_available_memory_gb();
    detector.get_safe_memory_limit_bytes();
    // Four calls, in GB and in bytes, share one measurement.
    EXPECT_EQ(*fake.calls, 1);

    // Total memory is measured on every call.
    EXPECT_DOUBLE_EQ(detector.get_total_memory_gb(), 16.0);
    EXPECT_DOUBLE_EQ(detector.get_total_memory_gb(), 16.0);
    // One earlier query plus one for each of the two total readings.
    EXPECT_EQ(*fake.calls, 3);

    // Drops the kept figure; the next limit request measures again, which is the fourth query.
    detector.refresh();
    detector.get_safe_memory_limit_gb();
    EXPECT_EQ(*fake.calls, 4);
}

TEST(MemoryDetector, FailingQueryFallsBackWithOneWarning) {
    const struct {
        double min_gb;
        const char* expected;
    } cases[] = {
        {0.5,
         "Warning: Could not detect available memory: cannot read /proc/meminfo. Using "
         "fallback: 0.5 GB\n"},
        {1.0,
         "Warning: Could not detect available memory: cannot read /proc/meminfo. Using "
         "fallback: 1.0 GB\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.min_gb);
        MemoryDetector detector(0.5, c.min_gb, std::nullopt,
                                throwing_probe("cannot read /proc/meminfo"));
        // Capturing starts before the first query, because the warning is written when the
        // fallback is first taken.
        testing::internal::CaptureStderr();
        EXPECT_DOUBLE_EQ(detector.get_available_memory_gb(), c.min_gb);
        EXPECT_DOUBLE_EQ(detector.get_safe_memory_limit_gb(), c.min_gb);
        EXPECT_DOUBLE_EQ(detector.get_available_memory_gb(), c.min_gb);  // cached, no 2nd line
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
}

TEST(MemoryDetector, MissingFacilityFallsBackSilently) {
    SystemProbe answers_nothing;
    answers_nothing.memory_status = [] { return std::optional<MemoryStatus>(); };
    // Covers both ways of having no answer: a probe without a callback and a callback that returns
    // an empty optional. Unlike a thrown error, neither prints a warning.
    for (const SystemProbe& probe : {SystemProbe{}, answers_nothing}) {
        MemoryDetector detector(0.5, 0.75, std::nullopt, probe);
        testing::internal::CaptureStderr();
        EXPECT_DOUBLE_EQ(detector.get_available_memory_gb(), 0.75);
        EXPECT_DOUBLE_EQ(detector.get_total_memory_gb(), 0.75);
        EXPECT_DOUBLE_EQ(detector.get_safe_memory_limit_gb(), 0.75);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(MemoryDetector, TotalFailureIsSilent) {
    MemoryDetector detector(0.5, 0.5, std::nullopt, throwing_probe("boom"));
    testing::internal::CaptureStderr();
    // Total memory falls back to the minimum as well, but without the warning that the available
    // figure gives for the same error.
    EXPECT_DOUBLE_EQ(detector.get_total_memory_gb(), 0.5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MemoryDetector, MemoryInfo) {
    MemoryDetector detector(0.5, 0.5, std::nullopt, FakeMemory{16.0, 6.0}.probe());
    // Used memory is total minus available, 16 - 6 = 10, while the percentage is the probe's own
    // 50.0 and not 62.5. Comparing the dumped text also fixes the order of the keys.
    EXPECT_EQ(detector.get_memory_info().dump(),
              R"({"total_gb":16.0,"available_gb":6.0,"used_gb":10.0,"percent":50.0,)"
              R"("safe_limit_gb":3.0,"safe_limit_bytes":3221225472})");

    MemoryDetector failing(0.5, 0.5, std::nullopt, throwing_probe("boom"));
    // Captured just to keep any warning out of the test output; the text is discarded.
    testing::internal::CaptureStderr();
    const OrderedJson info = failing.get_memory_info();
    testing::internal::GetCapturedStderr();
    // Unknown measurements are reported as null rather than as the fallback, but the limit still
    // holds a usable number, the minimum.
    EXPECT_EQ(info.dump(),
              R"({"total_gb":null,"available_gb":null,"used_gb":null,"percent":null,)"
              R"("safe_limit_gb":0.5,"safe_limit_bytes":536870912})");
}

TEST(MemoryDetector, SharedInstance) {
    // Kept so the shared detector can be put back at the end, since it is state common to the
    // whole process.
    const auto original = get_memory_detector();
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(get_memory_detector(), original);

    auto replacement = std::make_shared<MemoryDetector>(0.8, 0.5, std::nullopt,
                                                        FakeMemory{16.0, 10.0}.probe());
    set_memory_detector(replacement);
    EXPECT_EQ(get_memory_detector(), replacement);
    EXPECT_DOUBLE_EQ(get_memory_detector()->get_safe_memory_limit_gb(), 8.0);

    // Clearing the instance makes the next request create one with default settings. The
    // replacement is still held here, so the new object cannot reuse its address and the
    // inequality below is meaningful.
    set_memory_detector(nullptr);
    const auto fresh = get_memory_detector();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, replacement);
    EXPECT_DOUBLE_EQ(fresh->safety_factor(), 0.5);
    set_memory_detector(original);
}

TEST(MemoryDetector, ConcurrentReadersSeeOneInstanceAndOneLimit) {
    // Starts without an instance, so the threads compete to create it and must still end up with
    // the same one.
    set_memory_detector(nullptr);
    auto shared = std::make_shared<MemoryDetector>(0.5, 0.5, std::nullopt,
                                                   FakeMemory{16.0, 6.0}.probe());
    std::vector<std::shared_ptr<MemoryDetector>> seen(8);
    std::vector<double> limits(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Each thread writes its own slot of vectors sized beforehand, so no lock is needed. The
        // index is captured by value because the loop variable changes while threads start.
        threads.emplace_back([&, i] {
            seen[i] = get_memory_detector();
            limits[i] = shared->get_safe_memory_limit_gb();
        });
    }
    // The results may be read only after the joins, which make the threads' writes visible here.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_DOUBLE_EQ(limits[i], 3.0);
    }
}

TEST(SystemInfo, MeminfoParsing) {
    // Values are in units of 1024 bytes. MemAvailable is used directly when present, so MemFree
    // and Buffers do not count: 4 of 16 GB available gives 75 percent used.
    const MemoryStatus s = system_info::parse_meminfo(
        "MemTotal:       16777216 kB\nMemFree:         1048576 kB\n"
        "MemAvailable:    4194304 kB\nBuffers:          136992 kB\n");
    EXPECT_EQ(s.total_bytes, 16ull * 1024 * 1024 * 1024);
    EXPECT_EQ(s.available_bytes, 4ull * 1024 * 1024 * 1024);
    EXPECT_DOUBLE_EQ(s.percent_used, 75.0);

    // Older kernels: no MemAvailable, estimated from the free and reclaimable parts.
    const MemoryStatus old = system_info::parse_meminfo(
        "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\nSReclaimable: 30 kB\n");
    // 100 + 50 + 200 + 30 = 380 kB available of 1000, hence 62 percent used.
    EXPECT_EQ(old.available_bytes, 380u * 1024);
    EXPECT_DOUBLE_EQ(old.percent_used, 62.0);

    EXPECT_THROW_MSG(system_info::parse_meminfo("MemFree: 100 kB\n"), SystemInfoError,
                     "no MemTotal in /proc/meminfo");
    // Empty text gives the same error as text without a total, not a status full of zeros.
    EXPECT_THROW_MSG(system_info::parse_meminfo(""), SystemInfoError,
                     "no MemTotal in /proc/meminfo");
}

#if defined(__linux__)
TEST(SystemInfo, ThisMachineReportsMemory) {
    // Real figures vary between machines and moments, so just their signs and relations are
    // checked.
    const auto status = system_info::memory_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_GT(status->total_bytes, 0u);
    EXPECT_GT(status->available_bytes, 0u);
    EXPECT_LE(status->available_bytes, status->total_bytes);
    EXPECT_GE(status->percent_used, 0.0);
    EXPECT_LE(status->percent_used, 100.0);

    MemoryDetector detector;
    EXPECT_GT(detector.get_total_memory_gb(), 0.0);
    // Holds on any machine because the default minimum is 0.5 GB and there is no default maximum.
    EXPECT_GE(detector.get_safe_memory_limit_gb(), 0.5);
    EXPECT_FALSE(detector.get_memory_info()["total_gb"].is_null());
}

// Sets an address-space limit 256 MiB above what the process maps now and exits 0 when the
// available memory then stays within the room left (run in a child: the limit stays there).
[[noreturn]] void exit_after_checking_a_capped_address_space() {
    // Measured before the limit is set, to show later that the total is not affected by it.
    const auto status = system_info::memory_status();
    rlimit current{};
    getrlimit(RLIMIT_AS, &current);
    // The first field of statm is the mapped size in pages, the quantity that RLIMIT_AS restricts.
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    const uint64_t used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // Changes the soft limit and passes the hard limit back unchanged, as an unprivileged process
    // may not raise it.
    rlimit limit{used + (uint64_t{256} << 20), current.rlim_max};
    // Exit code 3 tells a refused limit apart from a failed check, which gives 1. _Exit ends the
    // child without running exit handlers or static destructors.
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    const auto capped = system_info::memory_status();
    const auto room = system_info::address_space_room();
    // The room cannot be expected to equal 256 MiB, because the child may map more memory after
    // reading statm; the lower bound of 128 MiB leaves space for that. The limit must reduce the
    // available figure and leave the total as it was.
    const bool ok = status && capped && room && *room <= (uint64_t{256} << 20) && *room > (uint64_t{128} << 20) &&
                    capped->available_bytes <= *room && capped->total_bytes == status->total_bytes;
    std::_Exit(ok ? 0 : 1);
}

// Under an address-space limit (ulimit -v) the available memory is the room left below it, so
// the memory budget never plans allocations the process cannot make.
TEST(SystemInfo, AddressSpaceLimitCapsTheAvailableMemory) {
    // The check ends its process and leaves a lowered limit behind, so it runs in the child that
    // EXPECT_EXIT starts, and the other tests keep their address space.
    EXPECT_EXIT(exit_after_checking_a_capped_address_space(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace lumenfield
