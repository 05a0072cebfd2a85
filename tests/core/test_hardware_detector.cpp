/*
 * Checks how measured memory, cores and screen become a score, a quality level and a set of
 * recommended settings. Most cases feed a HardwareDetector with a fake SystemProbe from probe_for,
 * so every expected number follows from the Machine values and not from the computer running the
 * test. Screen details have to be handed in before the first query, because that query measures
 * once and keeps the result. The SystemInfo tests cover the parsing and number formatting
 * underneath, and on Linux one of them reads the real machine.
 */
#include "core/hardware_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace lumenfield {
namespace {

// Binary gigabyte, 2^30 bytes; the detector has to divide by the same unit for the rounded totals
// below to come out.
constexpr double GB = 1073741824.0;

// Cases fill this by position: total, available, physical cores, logical cores. {16, 8, 4, 8} is
// 16 GB with 8 free on 4 cores and 8 threads.
struct Machine {
    double total_gb = 16;
    double available_gb = 8;
    int physical_cores = 4;
    int logical_cores = 8;
};

// The lambdas copy the Machine, so the probe may outlive the temporary passed in. The counter is
// kept as a pointer and must live as long as the detector is queried.
SystemProbe probe_for(const Machine& m, int* memory_calls = nullptr) {
    SystemProbe probe;
    probe.memory_status = [m, memory_calls]() -> std::optional<MemoryStatus> {
        if (memory_calls) ++*memory_calls;
        MemoryStatus s;
        // The cast drops the fraction of a byte, which is far too small to affect a figure rounded
        // to two decimals.
        s.total_bytes = static_cast<std::uint64_t>(m.total_gb * GB);
        s.available_bytes = static_cast<std::uint64_t>(m.available_gb * GB);
        s.percent_used = 37.5;
        return s;
    };
    probe.physical_cores = [m] { return std::optional<int>(m.physical_cores); };
    probe.logical_cores = [m] { return std::optional<int>(m.logical_cores); };
    probe.cpu_frequency_mhz = [] { return std::optional<double>(2400.0); };
    probe.platform_names = [] { return PlatformNames{"Linux", "6.1.0", "x86_64"}; };
    return probe;
}

struct QualityCase {
    const char* name;
    Machine machine;
    int width, height;
    double dpi;  // <= 0: no screen handed in
    QualityLevel level;
    int max_display_size;
};

class QualityLevels : public ::testing::TestWithParam<QualityCase> {};

// Runs one machine through both routes, the level on its own and the settings record, which have
// to agree. The screen must be set before either, or it would be refused.
TEST_P(QualityLevels, LevelAndDisplaySize) {
    const QualityCase& c = GetParam();
    HardwareDetector detector(probe_for(c.machine));
    if (c.dpi > 0) {
        // True means the values were accepted because nothing has been measured yet.
        ASSERT_TRUE(detector.set_screen_info(c.width, c.height, c.dpi));
    }
    EXPECT_EQ(detector.get_quality_level(), c.level);
    const OrderedJson settings = detector.get_recommended_settings();
    EXPECT_EQ(settings["quality_level"], to_string(c.level));
    EXPECT_EQ(settings["max_display_size"], c.max_display_size);
}

// The score adds points for memory, physical cores, screen size and HiDPI. The cases sit on the
// edges: 40 is the first medium score, 60 the first high and 80 the first ultra. HiDPI adds 10
// points and also multiplies the display size by 1.25, so high gives 12000 * 1.25 = 15000. With
// dpi_121_hidpi the ten points lift 50 to 60, which changes the level as well as the size.
INSTANTIATE_TEST_SUITE_P(
    HardwareDetector, QualityLevels,
    ::testing::Values(
        // 30 + 20 + 10 + 0 = 60
        QualityCase{"high_96dpi", {16, 8, 4, 8}, 1920, 1080, 96, QualityLevel::high, 12000},
        // 70, still high; HiDPI widens the display size
        QualityCase{"high_144dpi", {16, 8, 4, 8}, 1920, 1080, 144, QualityLevel::high, 15000},
        QualityCase{"ultra_100", {32, 16, 8, 16}, 3840, 2160, 144, QualityLevel::ultra, 20000},
        QualityCase{"ultra_exactly_80", {32, 16, 4, 8}, 3840, 2160, 96, QualityLevel::ultra, 16000},
        // 10 + 5 + 5 = 20, no screen
        QualityCase{"low_no_screen", {4, 3, 1, 1}, 0, 0, 0, QualityLevel::low, 4000},
        QualityCase{"low_hidpi", {4, 3, 1, 1}, 0, 0, 144, QualityLevel::low, 5000},
        // 10 + 20 + 10 = 40
        QualityCase{"medium_exactly_40", {4, 3, 4, 4}, 1920, 1080, 96, QualityLevel::medium, 8000},
        QualityCase{"medium_hidpi", {8, 4, 2, 2}, 0, 0, 144, QualityLevel::medium, 10000},
        QualityCase{"medium_1440p", {8, 4, 2, 4}, 2560, 1440, 96, QualityLevel::medium, 8000},
        // 120 dpi is not HiDPI: 20 + 20 + 10 = 50
        QualityCase{"dpi_120_not_hidpi", {8, 4, 4, 4}, 1920, 1080, 120, QualityLevel::medium, 8000},
        QualityCase{"dpi_121_hidpi", {8, 4, 4, 4}, 1920, 1080, 121, QualityLevel::high, 15000},
        // The score reads the rounded total: 15.996 GB counts as 16
        QualityCase{"rounded_total", {15.996, 8, 4, 4}, 1920, 1080, 96, QualityLevel::high, 12000},
        QualityCase{"below_16", {15.9, 8, 4, 4}, 1920, 1080, 96, QualityLevel::medium, 8000},
        // A screen just under 1920 x 1080 scores 5
        QualityCase{"small_screen", {16, 8, 4, 4}, 1920, 1079, 96, QualityLevel::medium, 8000}),
    [](const auto& info) { return std::string(info.param.name); });

struct LowMemoryCase {
    const char* name;
    double available_gb;
    double dpi;
    int max_display_size;
    int cache_size_mb;
    bool enable_caching;
};

TEST(HardwareDetector, LowMemoryStepThenHiDpi) {
    const LowMemoryCase cases[] = {
        {"high_plenty", 8.0, 96, 12000, 1024, true},
        {"high_exactly_2", 2.0, 96, 12000, 1024, true},
        {"high_1_5", 1.5, 96, 3000, 128, false},
        {"high_1_5_hidpi", 1.5, 144, 3750, 128, false},
        {"high_1_994_rounds_to_1_99", 1.994, 96, 3000, 128, false},
        {"high_1_996_rounds_to_2", 1.996, 96, 12000, 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 16 GB and 4 cores with a 1440p screen stay "high" at either dpi.
        HardwareDetector detector(probe_for({16, c.available_gb, 4, 8}));
        detector.set_screen_info(2560, 1440, c.dpi);
        const OrderedJson s = detector.get_recommended_settings();
        EXPECT_EQ(s["quality_level"], "high");
        EXPECT_EQ(s["max_display_size"], c.max_display_size);
        EXPECT_EQ(s["cache_size_mb"], c.cache_size_mb);
        EXPECT_EQ(s["enable_caching"], c.enable_caching);
        // The other values keep the level's row.
        EXPECT_EQ(s["tile_size"], 1024);
        EXPECT_EQ(s["downsample_threshold"], 16000);
    }
}

// The low level's own 4000 pixels and 256 MB are still above the low-memory values, so they come
// down as well. The level itself stays the same, as available memory is not part of the score.
TEST(HardwareDetector, LowMemoryOnLowLevelCapsToo) {
    HardwareDetector detector(probe_for({4, 1.0, 1, 1}));
    const OrderedJson s = detector.get_recommended_settings();
    EXPECT_EQ(s["quality_level"], "low");
    EXPECT_EQ(s["max_display_size"], 3000);
    EXPECT_EQ(s["cache_size_mb"], 128);
}

TEST(HardwareDetector, RecommendedSettingsRecordIsAFreshCopy) {
    HardwareDetector detector(probe_for({16, 8, 4, 8}));
    detector.set_screen_info(1920, 1080, 96);
    OrderedJson s = detector.get_recommended_settings();
    // Comparing the whole dump fixes the key order as well as the values, so a new or moved key
    // fails here.
    EXPECT_EQ(s.dump(),
              R"({"max_display_size":12000,"tile_size":1024,"cache_size_mb":1024,)"
              R"("downsample_threshold":16000,"zoom_quality_factor":0.9,"use_lanczos":true,)"
              R"("enable_caching":true,"progressive_rendering":true,"quality_level":"high",)"
              R"("auto_detected":true,"screen_resolution":[1920,1080]})");
    // Changes only the caller's record; the next call must not see it.
    s["max_display_size"] = 1;
    EXPECT_EQ(detector.get_recommended_settings()["max_display_size"], 12000);
}

// The raw rows, before low memory or HiDPI changes anything. Caching is already off in the low
// row, so that level has it off even with plenty of free memory.
TEST(HardwareDetector, BaseTableRows) {
    const struct {
        QualityLevel level;
        int max_display, tile, cache, threshold;
        double zoom;
        bool lanczos, caching, progressive;
    } rows[] = {
        {QualityLevel::ultra, 16000, 2048, 2048, 20000, 1.0, true, true, false},
        {QualityLevel::high, 12000, 1024, 1024, 16000, 0.9, true, true, true},
        {QualityLevel::medium, 8000, 512, 512, 12000, 0.75, false, true, true},
        {QualityLevel::low, 4000, 256, 256, 8000, 0.5, false, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(to_string(r.level));
        const LevelSettings& s = HardwareDetector::base_settings(r.level);
        EXPECT_EQ(s.max_display_size, r.max_display);
        EXPECT_EQ(s.tile_size, r.tile);
        EXPECT_EQ(s.cache_size_mb, r.cache);
        EXPECT_EQ(s.downsample_threshold, r.threshold);
        // Exact comparison works because both sides are meant to come from the same decimal
        // literal, with no arithmetic in between.
        EXPECT_EQ(s.zoom_quality_factor, r.zoom);
        EXPECT_EQ(s.use_lanczos, r.lanczos);
        EXPECT_EQ(s.enable_caching, r.caching);
        EXPECT_EQ(s.progressive_rendering, r.progressive);
    }
}

// Each side is compared with the threshold separately. 16000 x 16000 is therefore not tiled, while
// 16001 x 100 is, though it has far fewer pixels.
TEST(HardwareDetector, TiledRenderingIsStrictlyAboveTheThreshold) {
    for (const double dpi : {96.0, 144.0}) {  // HiDPI does not move the threshold
        SCOPED_TRACE(dpi);
        HardwareDetector detector(probe_for({16, 8, 4, 8}));
        detector.set_screen_info(2560, 1440, dpi);
        ASSERT_EQ(detector.get_quality_level(), QualityLevel::high);
        EXPECT_FALSE(detector.should_use_tiled_rendering(16000, 100));
        EXPECT_FALSE(detector.should_use_tiled_rendering(16000, 16000));
        EXPECT_TRUE(detector.should_use_tiled_rendering(16001, 100));
        EXPECT_TRUE(detector.should_use_tiled_rendering(100, 16001));
    }
    // No screen is needed here: 4 GB and one core stay low, where the threshold is 8000.
    HardwareDetector low(probe_for({4, 3, 1, 1}));
    EXPECT_FALSE(low.should_use_tiled_rendering(8000, 8000));
    EXPECT_TRUE(low.should_use_tiled_rendering(8001, 1));
}

// The side is the square root of a fifteenth of the available bytes, cut down to a whole number.
// For 8 GB that is 8589934592 / 15 = 572662306, whose root is 23930.36, so 23930. For 1 GB the
// root is 8460.66 and gives 8460, which shows that it is not rounded up.
TEST(HardwareDetector, MaxSafeImageSize) {
    const struct {
        double available_gb;
        std::int64_t side;
    } cases[] = {{8.0, 23930}, {0.0, 0}, {1.0, 8460}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.available_gb);
        HardwareDetector detector(probe_for({16, c.available_gb, 4, 8}));
        EXPECT_EQ(detector.get_max_safe_image_size(), c.side);
    }
}

TEST(HardwareDetector, CapabilitiesRecord) {
    // 7.123 GB is there to show the rounding: the record holds 7.12.
    HardwareDetector detector(probe_for({16, 7.123, 4, 8}));
    ASSERT_TRUE(detector.set_screen_info(2560, 1440, 144));
    const OrderedJson& caps = detector.detect();
    EXPECT_EQ(caps.dump(),
              R"({"cpu":{"physical_cores":4,"logical_cores":8,"frequency_mhz":2400.0,)"
              R"("architecture":"x86_64"},)"
              R"("memory":{"total_gb":16.0,"available_gb":7.12,"percent_used":37.5},)"
              R"("screen":{"width":2560,"height":1440,"dpi":144.0,"is_hidpi":true},)"
              R"("platform":{"system":"Linux","release":"6.1.0","machine":"x86_64"}})");
}

// The first detect() fixes the record. Later screen details are refused with false, and the other
// queries reuse the same measurement, so the memory probe runs once.
TEST(HardwareDetector, MeasuresOnceAndIgnoresLateScreenInfo) {
    int memory_calls = 0;
    HardwareDetector detector(probe_for({16, 8, 4, 8}, &memory_calls));
    // A copy, so the later comparison is made against the earlier state and not against the
    // detector's own record.
    const OrderedJson first = detector.detect();
    // The values used when no screen was handed in: size 0 x 0 at 96 dpi, which is not HiDPI.
    EXPECT_EQ(first["screen"]["width"], 0);
    EXPECT_EQ(first["screen"]["height"], 0);
    EXPECT_EQ(first["screen"]["dpi"], 96.0);
    EXPECT_EQ(first["screen"]["is_hidpi"], false);

    EXPECT_FALSE(detector.set_screen_info(3840, 2160, 192));
    EXPECT_EQ(detector.detect(), first);
    detector.get_quality_level();
    detector.get_recommended_settings();
    detector.get_max_safe_image_size();
    EXPECT_EQ(memory_calls, 1);
}

// Covers the ways a probe can fail: no value, a useless zero, an exception and an empty function.
// Core counts fall back to 1, other numbers to 0 and names to empty text, and detect() itself does
// not throw.
TEST(HardwareDetector, MissingOrFailingProbesGiveFallbacks) {
    SystemProbe failing;
    failing.physical_cores = [] { return std::optional<int>(); };
    failing.logical_cores = [] { return std::optional<int>(0); };
    failing.cpu_frequency_mhz = []() -> std::optional<double> {
        throw std::runtime_error("no cpufreq");
    };
    failing.memory_status = []() -> std::optional<MemoryStatus> {
        throw SystemInfoError("cannot read /proc/meminfo");
    };
    // platform_names left empty: the facility is missing

    HardwareDetector detector(failing);
    // Capturing has to start before the first query, since that is when the probes run.
    testing::internal::CaptureStderr();
    const OrderedJson caps = detector.detect();
    // The exact match also shows that the failing frequency probe and the missing platform names
    // stay silent; only memory gives a warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Could not detect memory: cannot read /proc/meminfo\n");
    EXPECT_EQ(caps["cpu"]["physical_cores"], 1);
    EXPECT_EQ(caps["cpu"]["logical_cores"], 1);
    EXPECT_EQ(caps["cpu"]["frequency_mhz"], 0.0);
    EXPECT_EQ(caps["cpu"]["architecture"], "");
    EXPECT_EQ(caps["memory"]["total_gb"], 0.0);
    EXPECT_EQ(caps["memory"]["available_gb"], 0.0);
    EXPECT_EQ(caps["platform"]["system"], "");
    EXPECT_EQ(detector.get_quality_level(), QualityLevel::low);
    // Unknown memory counts as 0 GB available, which is below the 2 GB limit, so the low level's
    // 4000 becomes 3000.
    EXPECT_EQ(detector.get_recommended_settings()["max_display_size"], 3000);
    EXPECT_EQ(detector.get_max_safe_image_size(), 0);

    // A probe with nothing at all behaves the same, silently.
    HardwareDetector empty{SystemProbe{}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(empty.get_quality_level(), QualityLevel::low);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HardwareDetector, BadScreenValuesAreTakenAsNoScreen) {
    HardwareDetector detector(probe_for({16, 8, 4, 8}));
    // Negative sizes become 0 and NaN becomes 96. NaN compares false with everything, so a plain
    // range check could let it through.
    detector.set_screen_info(-5, -1, std::nan(""));
    const OrderedJson caps = detector.detect();
    EXPECT_EQ(caps["screen"]["width"], 0);
    EXPECT_EQ(caps["screen"]["height"], 0);
    EXPECT_EQ(caps["screen"]["dpi"], 96.0);
}

// The summary rounds to one decimal for display only. 15.96 GB prints as 16.0 but scores as less
// than 16, which is why the level is MEDIUM. 7.25 lies exactly halfway and prints as 7.2, the even
// digit. 109.5 dpi is below the HiDPI limit, so the display size stays at 8000.
TEST(HardwareDetector, PrintSummary) {
    HardwareDetector detector(probe_for({15.96, 7.25, 4, 8}));
    detector.set_screen_info(2560, 1440, 109.5);
    std::ostringstream out;
    detector.print_summary(out);
    const std::string rule(60, '=');
    EXPECT_EQ(out.str(), rule + "\n"
                               "HARDWARE DETECTION SUMMARY\n" +
                              rule +
                              "\n"
                              "\n"
                              "Quality Level: MEDIUM\n"
                              "\n"
                              "Hardware:\n"
                              "  CPU: 4 cores (8 threads)\n"
                              "  RAM: 16.0 GB (7.2 GB available)\n"
                              "  Screen: 2560x1440 @ 109.5 DPI\n"
                              "  Platform: Linux 6.1.0\n"
                              "\n"
                              "Recommended Settings:\n"
                              "  Max Display Size: 8000 pixels\n"
                              "  Tile Size: 512 pixels\n"
                              "  Cache Size: 512 MB\n"
                              "  Quality Factor: 75.0%\n"
                              "  High Quality Resampling: False\n"
                              "  Caching: True\n"
                              "  Progressive Rendering: True\n"
                              "\n" +
                              rule + "\n");

    // Without an argument the same text goes to standard output.
    testing::internal::CaptureStdout();
    detector.print_summary();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), out.str());
}

// Compares addresses, so equal contents in two separate detectors would not be enough.
TEST(HardwareDetector, SharedInstanceIsOne) {
    EXPECT_EQ(&get_hardware_detector(), &get_hardware_detector());
}

TEST(SystemInfo, CpuinfoParsing) {
    // Two packages, two cores each, two threads per core.
    std::string cpuinfo;
    int processor = 0;
    // Core ids start again at 0 in each package, so a core is known only by its package and core
    // id together. The eight entries hold four such pairs. Counting entries would give 8, and
    // counting core ids alone would give 2.
    for (int package = 0; package < 2; ++package) {
        for (int core = 0; core < 2; ++core) {
            for (int thread = 0; thread < 2; ++thread) {
                cpuinfo += "processor\t: " + std::to_string(processor++) +
                           "\ncpu MHz\t\t: " + (package == 0 ? "2000.000" : "3000.000") +
                           "\nphysical id\t: " + std::to_string(package) +
                           "\ncore id\t\t: " + std::to_string(core) + "\n\n";
            }
        }
    }
    EXPECT_EQ(system_info::physical_cores_from_cpuinfo(cpuinfo), 4);
    // The mean over all entries: four at 2000 and four at 3000 give 2500.
    EXPECT_DOUBLE_EQ(system_info::cpu_mhz_from_cpuinfo(cpuinfo).value(), 2500.0);

    // ARM kernels name neither a package nor a core and often no frequency.
    const std::string arm = "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n";
    // Missing fields give no value instead of a guessed count, which leaves the fallback to the
    // caller.
    EXPECT_EQ(system_info::physical_cores_from_cpuinfo(arm), std::nullopt);
    EXPECT_EQ(system_info::cpu_mhz_from_cpuinfo(arm), std::nullopt);
    EXPECT_EQ(system_info::physical_cores_from_cpuinfo(""), std::nullopt);
}

// Gives the fewest digits that read back as the same double. Whole numbers keep their ".0", and
// 0.1 + 0.2 needs all 17 digits because it is not the double nearest to 0.3.
TEST(SystemInfo, ShortestFloatText) {
    EXPECT_EQ(shortest_float_text(96.0), "96.0");
    EXPECT_EQ(shortest_float_text(0.5), "0.5");
    EXPECT_EQ(shortest_float_text(109.22), "109.22");
    EXPECT_EQ(shortest_float_text(0.1 + 0.2), "0.30000000000000004");
}

#if defined(__linux__)
// Uses the real probes, so it can check only relations that hold on any Linux machine, not fixed
// values.
TEST(SystemInfo, ThisMachineReportsCoresAndNames) {
    const auto physical = system_info::physical_core_count();
    const auto logical = system_info::logical_core_count();
    ASSERT_TRUE(physical.has_value());
    ASSERT_TRUE(logical.has_value());
    EXPECT_GT(*physical, 0);
    EXPECT_GE(*logical, *physical);
    const PlatformNames names = system_info::platform_names();
    EXPECT_EQ(names.system, "Linux");
    EXPECT_FALSE(names.release.empty());
    EXPECT_FALSE(names.machine.empty());

    // Built without a probe, the detector measures the machine it runs on.
    HardwareDetector detector;
    const OrderedJson caps = detector.detect();
    EXPECT_GT(caps["memory"]["total_gb"].get<double>(), 0.0);
    // Zero is allowed, since some machines report no frequency.
    EXPECT_GE(caps["cpu"]["frequency_mhz"].get<double>(), 0.0);
}
#endif

}  // namespace
}  // namespace lumenfield
