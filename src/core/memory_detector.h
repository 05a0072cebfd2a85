#pragma once
// How much memory one loading or conversion step may use. Loaders pick a pyramid level from the
// safe limit and the conversion engine refuses planes that would not fit in it.
//
// Thread-safe: the shared instance is read from the main thread and from the export worker.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/metadata.h"
#include "core/system_info.h"

namespace lumenfield {

class MemoryDetector {
public:
    static constexpr double GB = 1073741824.0;
    static constexpr double DEFAULT_SAFETY_FACTOR = 0.5;
    static constexpr double MIN_SAFETY_FACTOR = 0.1;
    static constexpr double MAX_SAFETY_FACTOR = 1.0;
    static constexpr double DEFAULT_MIN_MEMORY_GB = 0.5;
    static constexpr double CACHE_MEMORY_FRACTION = 0.2;
    static constexpr double DEFAULT_SLICE_SIZE_MB = 10.0;
    static constexpr int MIN_CACHE_SLICES = 1;
    static constexpr int MAX_CACHE_SLICES = 100;

    // `safety_factor` is clamped into 0.1 ... 1.0; `min_memory_gb` is the floor of the safe limit
    // and the fallback when memory cannot be measured; `max_memory_gb` optionally caps the limit.
    explicit MemoryDetector(double safety_factor = DEFAULT_SAFETY_FACTOR,
                            double min_memory_gb = DEFAULT_MIN_MEMORY_GB,
                            std::optional<double> max_memory_gb = std::nullopt,
                            SystemProbe probe = system_probe());

    double safety_factor() const { return _safety_factor; }
    double min_memory_gb() const { return _min_memory_gb; }
    std::optional<double> max_memory_gb() const { return _max_memory_gb; }

    // Cached after the first measurement, successful or not.
    double get_available_memory_gb();
    // Measured on every call.
    double get_total_memory_gb();
    // Cached after the first call.
    double get_safe_memory_limit_gb();
    std::int64_t get_safe_memory_limit_bytes();

    static std::int64_t estimate_image_memory_bytes(std::int64_t width, std::int64_t height,
                                                    int channels = 3, int dtype_bytes = 1,
                                                    double overhead_factor = 2.0);
    bool can_fit_in_memory(std::int64_t width, std::int64_t height, int channels = 3,
                           int dtype_bytes = 1, double overhead_factor = 2.0);
    // Number of planes a cache may hold, 1 ... 100.
    int get_optimal_cache_size(double avg_slice_size_mb = DEFAULT_SLICE_SIZE_MB);

    // Forgets the cached available memory and safe limit.
    void refresh();

    // "total_gb", "available_gb", "used_gb", "percent" (null when memory cannot be measured),
    // "safe_limit_gb", "safe_limit_bytes".
    OrderedJson get_memory_info();

private:
    double _available_locked();
    double _safe_limit_locked();

    double _safety_factor;
    double _min_memory_gb;
    std::optional<double> _max_memory_gb;
    SystemProbe _probe;
    std::mutex _mutex;
    std::optional<double> _available_gb;
    std::optional<double> _safe_limit_gb;
};

// The process-wide detector; created with the default arguments on first call.
std::shared_ptr<MemoryDetector> get_memory_detector();
// A caller's budget when given, else the shared safe limit, else `fallback_gb` when that cannot be measured.
double memory_budget_gb(std::optional<double> requested_gb, double fallback_gb);
// Replaces the process-wide detector (an empty pointer: the next get creates a default one).
void set_memory_detector(std::shared_ptr<MemoryDetector> detector);

}  // namespace lumenfield
