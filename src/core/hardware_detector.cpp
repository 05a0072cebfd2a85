/*
 * Measures processor, memory, screen and platform through a SystemProbe, scores them into one of
 * four quality levels and derives recommended rendering settings. Each stage is computed on first
 * use and cached: _measure_locked fills the raw values and the JSON record, _quality_level_locked
 * scores them, and _settings_locked adjusts a copy of that level's table row. One mutex guards
 * this state; the _locked members expect it to be held already, and the public queries acquire it.
 * Screen data has to arrive through set_screen_info before the first query, because measuring
 * freezes it.
 */
#include "core/hardware_detector.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <ostream>

namespace lumenfield {

namespace {

// Rows stand in the order of the QualityLevel enumerators, because base_settings uses the enum
// value as the index.
constexpr std::array<LevelSettings, 4> LEVEL_TABLE = {{
    // max_display, tile, cache_mb, downsample, zoom_factor, lanczos, caching, progressive
    {4000, 256, 256, 8000, 0.5, false, false, true},         // low
    {8000, 512, 512, 12000, 0.75, false, true, true},        // medium
    {12000, 1024, 1024, 16000, 0.9, true, true, true},       // high
    {16000, 2048, 2048, 20000, 1.0, true, true, false},      // ultra
}};

// Totals are rounded before they are scored, so a machine reporting 15.996 GB becomes 1599.6 ->
// 1600 -> 16.0 and still earns the 16 GB score.
double round2(double value) { return std::round(value * 100.0) / 100.0; }

// Runs one probe member; an empty member or an empty answer both mean "not offered".
template <typename T>
std::optional<T> ask(const std::function<std::optional<T>()>& query) {
    // Calling an empty std::function would throw, so it is tested first.
    if (!query) return std::nullopt;
    try {
        return query();
    } catch (const std::exception&) {
        // A probe that throws counts as one without an answer, so one failing query leaves the
        // other measurements intact.
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, value);
    return buffer;
}

const char* true_false(bool value) { return value ? "True" : "False"; }

}  // namespace

std::string to_string(QualityLevel level) {
    switch (level) {
        case QualityLevel::low: return "low";
        case QualityLevel::medium: return "medium";
        case QualityLevel::high: return "high";
        case QualityLevel::ultra: return "ultra";
    }
    // Reached only by a value outside the four enumerators, such as one made by a cast.
    return "low";
}

const LevelSettings& HardwareDetector::base_settings(QualityLevel level) {
    // The level has to be one of the four enumerators, since it is used directly as the index. The
    // reference points into the constant table, so code that adjusts a row copies it first, as
    // _settings_locked does.
    return LEVEL_TABLE[static_cast<std::size_t>(level)];
}

// Runs no probe yet; the first query does, which leaves time for set_screen_info.
HardwareDetector::HardwareDetector(SystemProbe probe) : _probe(std::move(probe)) {}

bool HardwareDetector::set_screen_info(int width, int height, double dpi) {
    std::lock_guard lock(_mutex);
    // The level and settings may already rest on the old screen, so a late change is refused
    // rather than leaving the caches inconsistent.
    if (_measured_values) return false;
    _screen_width = width > 0 ? width : 0;
    _screen_height = height > 0 ? height : 0;
    // A NaN, infinite, zero or negative dpi falls back to 96. Negative sizes became 0 above, which
    // lands in the lowest screen score.
    _screen_dpi = std::isfinite(dpi) && dpi > 0 ? dpi : DEFAULT_DPI;
    return true;
}

// The caller holds _mutex. It is not recursive, so nothing called from here may lock it again.
// _measured_values doubles as the "already done" flag.
void HardwareDetector::_measure_locked() {
    if (_measured_values) return;
    Measured m;

    // A missing, zero or negative count becomes 1.
    m.physical_cores = std::max(1, ask(_probe.physical_cores).value_or(1));
    m.logical_cores = std::max(1, ask(_probe.logical_cores).value_or(1));
    // An unusable reading leaves the frequency at 0.0. It is recorded but does not enter the
    // score.
    if (const auto mhz = ask(_probe.cpu_frequency_mhz); mhz && std::isfinite(*mhz) && *mhz > 0) {
        m.frequency_mhz = *mhz;
    }

    if (_probe.platform_names) {
        try {
            m.platform = _probe.platform_names();
        } catch (...) {
            // The names do not affect the score, so a failure just leaves them at their defaults.
            m.platform = {};
        }
    }
    m.architecture = m.platform.machine;

    // Without memory figures the machine is treated as having none to spare: the lowest
    // memory score and the low-memory settings.
    if (_probe.memory_status) {
        try {
            if (const auto status = _probe.memory_status()) {
                // GB is 2^30 bytes: 17179869184 bytes give 16.0.
                m.total_gb = round2(static_cast<double>(status->total_bytes) / GB);
                m.available_gb = round2(static_cast<double>(status->available_bytes) / GB);
                m.percent_used = status->percent_used;
            }
        } catch (const std::exception& e) {
            std::cerr << "Warning: Could not detect memory: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "Warning: Could not detect memory: unknown error" << std::endl;
        }
    }

    m.screen_width = _screen_width;
    m.screen_height = _screen_height;
    m.dpi = _screen_dpi;
    // The comparison is strict: exactly 120 dpi does not count as hidpi.
    m.is_hidpi = m.dpi > HIDPI_THRESHOLD;

    OrderedJson record = OrderedJson::object();
    record["cpu"] = {{"physical_cores", m.physical_cores},
                     {"logical_cores", m.logical_cores},
                     {"frequency_mhz", m.frequency_mhz},
                     {"architecture", m.architecture}};
    record["memory"] = {{"total_gb", m.total_gb},
                        {"available_gb", m.available_gb},
                        {"percent_used", m.percent_used}};
    record["screen"] = {{"width", m.screen_width},
                        {"height", m.screen_height},
                        {"dpi", m.dpi},
                        {"is_hidpi", m.is_hidpi}};
    record["platform"] = {{"system", m.platform.system},
                          {"release", m.platform.release},
                          {"machine", m.platform.machine}};

    _capabilities = std::move(record);
    // Set last: the record above has to be built before the move empties m, and an exception on
    // the way leaves the flag unset, so the next call measures again.
    _measured_values = std::move(m);
}

const OrderedJson& HardwareDetector::detect() {
    std::lock_guard lock(_mutex);
    _measure_locked();
    // The record is written once and not replaced, so the reference stays usable after the lock is
    // released, for as long as the detector lives.
    return *_capabilities;
}

const HardwareDetector::Measured& HardwareDetector::_measured() {
    std::lock_guard lock(_mutex);
    _measure_locked();
    return *_measured_values;
}

// Adds points for memory (10 to 40), physical cores (5 to 30), screen (5 to 20) and hidpi (10), so
// the score runs from 20 to 100. For example, 16 GB, 8 cores and 1920 x 1080 at 96 dpi give 30 +
// 30 + 10 = 70, which is high. The caller holds _mutex.
QualityLevel HardwareDetector::_quality_level_locked() {
    if (_quality_level) return *_quality_level;
    _measure_locked();
    const Measured& m = *_measured_values;
    int score = 0;

    if (m.total_gb >= 32) score += 40;
    else if (m.total_gb >= 16) score += 30;
    else if (m.total_gb >= 8) score += 20;
    else score += 10;

    if (m.physical_cores >= 8) score += 30;
    else if (m.physical_cores >= 4) score += 20;
    else if (m.physical_cores >= 2) score += 10;
    else score += 5;

    // Widened before multiplying, so large screen sizes cannot overflow int.
    const std::int64_t pixels = static_cast<std::int64_t>(m.screen_width) * m.screen_height;
    if (pixels >= 3840LL * 2160) score += 20;
    else if (pixels >= 2560LL * 1440) score += 15;
    else if (pixels >= 1920LL * 1080) score += 10;
    else score += 5;

    if (m.is_hidpi) score += 10;

    QualityLevel level = QualityLevel::low;
    if (score >= 80) level = QualityLevel::ultra;
    else if (score >= 60) level = QualityLevel::high;
    else if (score >= 40) level = QualityLevel::medium;
    _quality_level = level;
    return level;
}

QualityLevel HardwareDetector::get_quality_level() {
    std::lock_guard lock(_mutex);
    return _quality_level_locked();
}

const OrderedJson& HardwareDetector::_settings_locked() {
    if (_settings) return *_settings;
    const QualityLevel level = _quality_level_locked();
    // Filled by now: a quality level exists only after _measure_locked has run.
    const Measured& m = *_measured_values;
    LevelSettings s = base_settings(level);

    // The memory cap comes before the hidpi factor, so a hidpi machine short of memory ends at
    // 3000 * 1.25 = 3750 rather than 3000. Unknown memory reads as 0 GB and takes this branch too.
    if (m.available_gb < LOW_MEMORY_GB) {
        s.max_display_size = std::min(s.max_display_size, LOW_MEMORY_MAX_DISPLAY_SIZE);
        s.cache_size_mb = LOW_MEMORY_CACHE_SIZE_MB;
        s.enable_caching = false;
    }
    if (m.is_hidpi) {
        s.max_display_size = static_cast<int>(s.max_display_size * HIDPI_DISPLAY_FACTOR);
    }

    OrderedJson record = OrderedJson::object();
    record["max_display_size"] = s.max_display_size;
    record["tile_size"] = s.tile_size;
    record["cache_size_mb"] = s.cache_size_mb;
    record["downsample_threshold"] = s.downsample_threshold;
    record["zoom_quality_factor"] = s.zoom_quality_factor;
    record["use_lanczos"] = s.use_lanczos;
    record["enable_caching"] = s.enable_caching;
    record["progressive_rendering"] = s.progressive_rendering;
    record["quality_level"] = to_string(level);
    record["auto_detected"] = true;
    record["screen_resolution"] = OrderedJson::array({m.screen_width, m.screen_height});
    _settings = std::move(record);
    return *_settings;
}

OrderedJson HardwareDetector::get_recommended_settings() {
    std::lock_guard lock(_mutex);
    return _settings_locked();
}

std::int64_t HardwareDetector::get_max_safe_image_size() {
    // Finds the side of a square image at three bytes per pixel that fills a fifth of the
    // available memory. With 10 GB available: 2147483648 / 3 is about 715827883 pixels, whose root
    // cut to an integer is 26754.
    const double usable_bytes = _measured().available_gb * SAFE_IMAGE_MEMORY_FRACTION * GB;
    const double pixels = usable_bytes / 3.0;
    // Written as a negation so that NaN also gives 0.
    if (!(pixels > 0)) return 0;
    return static_cast<std::int64_t>(std::sqrt(pixels));
}

bool HardwareDetector::should_use_tiled_rendering(std::int64_t image_width,
                                                  std::int64_t image_height) {
    std::int64_t threshold = 0;
    {
        std::lock_guard lock(_mutex);
        // Uses the table row, not the memory-adjusted settings. At the low level the limit is
        // 8000, so a side of 8000 is drawn whole and 8001 is tiled.
        threshold = base_settings(_quality_level_locked()).downsample_threshold;
    }
    return image_width > threshold || image_height > threshold;
}

void HardwareDetector::print_summary() { print_summary(std::cout); }

void HardwareDetector::print_summary(std::ostream& out) {
    // Each of these three calls takes the lock for itself, so this method must not hold it.
    const Measured m = _measured();
    const QualityLevel level = get_quality_level();
    const OrderedJson settings = get_recommended_settings();
    const std::string rule(60, '=');
    std::string level_text = to_string(level);
    // toupper is undefined for negative char values, hence the cast to unsigned char.
    for (char& ch : level_text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    out << rule << '\n'
        << "HARDWARE DETECTION SUMMARY\n"
        << rule << '\n'
        << '\n'
        << "Quality Level: " << level_text << '\n'
        << '\n'
        << "Hardware:\n"
        << "  CPU: " << m.physical_cores << " cores (" << m.logical_cores << " threads)\n"
        << "  RAM: " << fixed(m.total_gb, 1) << " GB (" << fixed(m.available_gb, 1)
        << " GB available)\n"
        << "  Screen: " << m.screen_width << 'x' << m.screen_height << " @ "
        << shortest_float_text(m.dpi) << " DPI\n"
        << "  Platform: " << m.platform.system << ' ' << m.platform.release << '\n'
        << '\n'
        << "Recommended Settings:\n"
        << "  Max Display Size: " << settings["max_display_size"].get<int>() << " pixels\n"
        << "  Tile Size: " << settings["tile_size"].get<int>() << " pixels\n"
        << "  Cache Size: " << settings["cache_size_mb"].get<int>() << " MB\n"
        << "  Quality Factor: " << fixed(settings["zoom_quality_factor"].get<double>() * 100.0, 1)
        << "%\n"
        << "  High Quality Resampling: " << true_false(settings["use_lanczos"].get<bool>()) << '\n'
        << "  Caching: " << true_false(settings["enable_caching"].get<bool>()) << '\n'
        << "  Progressive Rendering: " << true_false(settings["progressive_rendering"].get<bool>())
        << '\n'
        << '\n'
        << rule << std::endl;
}

// Uses the default probe, system_probe(). Callers share its cached measurements, so the screen has
// to be set before any of them asks.
HardwareDetector& get_hardware_detector() {
    // Function-local statics are initialised exactly once, even under concurrent first calls.
    static HardwareDetector detector;
    return detector;
}

}  // namespace lumenfield
