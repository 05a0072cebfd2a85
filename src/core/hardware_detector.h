#pragma once
// Measures processor, memory and primary screen once and turns them into a rendering quality
// level and a table of recommended rendering settings for the viewer.
//
// Core knows no windowing system: the UI hands the primary screen in with set_screen_info before
// the first detect(); without it the screen reads 0 x 0 at 96 dpi.
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

#include "core/metadata.h"
#include "core/system_info.h"

namespace lumenfield {

enum class QualityLevel { low, medium, high, ultra };

// "low", "medium", "high", "ultra".
std::string to_string(QualityLevel level);

// One row of the per-level base table.
struct LevelSettings {
    int max_display_size;
    int tile_size;
    int cache_size_mb;
    int downsample_threshold;
    double zoom_quality_factor;
    bool use_lanczos;
    bool enable_caching;
    bool progressive_rendering;
};

class HardwareDetector {
public:
    static constexpr double GB = 1073741824.0;
    static constexpr double DEFAULT_DPI = 96.0;
    static constexpr double HIDPI_THRESHOLD = 120.0;
    static constexpr double HIDPI_DISPLAY_FACTOR = 1.25;
    static constexpr double LOW_MEMORY_GB = 2.0;
    static constexpr int LOW_MEMORY_MAX_DISPLAY_SIZE = 3000;
    static constexpr int LOW_MEMORY_CACHE_SIZE_MB = 128;
    static constexpr double SAFE_IMAGE_MEMORY_FRACTION = 0.2;

    explicit HardwareDetector(SystemProbe probe = system_probe());

    // The primary screen in logical pixels and its logical dpi. Taken only before the first
    // detect(); returns false (and changes nothing) once the capabilities have been measured.
    bool set_screen_info(int width, int height, double dpi);

    // The capabilities record (groups "cpu", "memory", "screen", "platform"), measured once.
    const OrderedJson& detect();
    QualityLevel get_quality_level();
    // A fresh copy on every call; the caller may change it.
    OrderedJson get_recommended_settings();
    std::int64_t get_max_safe_image_size();
    bool should_use_tiled_rendering(std::int64_t image_width, std::int64_t image_height);
    void print_summary();
    void print_summary(std::ostream& out);

    static const LevelSettings& base_settings(QualityLevel level);

private:
    struct Measured {
        int physical_cores = 1;
        int logical_cores = 1;
        double frequency_mhz = 0.0;
        std::string architecture;
        double total_gb = 0.0;
        double available_gb = 0.0;
        double percent_used = 0.0;
        int screen_width = 0;
        int screen_height = 0;
        double dpi = DEFAULT_DPI;
        bool is_hidpi = false;
        PlatformNames platform;
    };

    const Measured& _measured();
    void _measure_locked();
    QualityLevel _quality_level_locked();
    const OrderedJson& _settings_locked();

    SystemProbe _probe;
    std::mutex _mutex;
    int _screen_width = 0;
    int _screen_height = 0;
    double _screen_dpi = DEFAULT_DPI;
    std::optional<Measured> _measured_values;
    std::optional<OrderedJson> _capabilities;
    std::optional<QualityLevel> _quality_level;
    std::optional<OrderedJson> _settings;
};

// The process-wide detector, created on first call.
HardwareDetector& get_hardware_detector();

}  // namespace lumenfield
