/*
 * Turns a reading of free memory into a budget, and answers size questions against it. The reading
 * is scaled by the safety factor, raised to the floor and then capped; the reading and the
 * resulting limit are both cached under one mutex until refresh(). The `_locked` methods expect
 * that mutex to be held, and the public getters take it. A process-wide detector, guarded by a
 * separate mutex, is created on demand and can be replaced.
 */
#include "core/memory_detector.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <utility>

namespace lumenfield {

namespace {

// Truncates toward zero, saturating instead of overflowing on absurd sizes.
std::int64_t to_int64(double value) {
    // The largest int64, 2^63 - 1, has no exact double, so the test is >= 2^63; casting a double
    // that large would be undefined.
    constexpr double limit = 9.2233720368547748e18;  // 2^63
    if (std::isnan(value)) return 0;
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// The memory figures, or nothing when they are not offered or the query fails.
std::optional<MemoryStatus> quiet_memory_status(const SystemProbe& probe) {
    if (!probe.memory_status) return std::nullopt;
    try {
        return probe.memory_status();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

MemoryDetector::MemoryDetector(double safety_factor, double min_memory_gb,
                               std::optional<double> max_memory_gb, SystemProbe probe)
    : _safety_factor(std::isnan(safety_factor)
                         ? DEFAULT_SAFETY_FACTOR
                         : std::clamp(safety_factor, MIN_SAFETY_FACTOR, MAX_SAFETY_FACTOR)),
      _min_memory_gb(min_memory_gb),
      _max_memory_gb(max_memory_gb),
      _probe(std::move(probe)) {}

// The caller must hold _mutex. A probe that is missing or returns nothing falls back silently to
// the minimum, and one that throws also prints a warning. The fallback is cached too, so the
// warning is not repeated until refresh().
double MemoryDetector::_available_locked() {
    if (_available_gb) return *_available_gb;
    double value = _min_memory_gb;
    if (_probe.memory_status) {
        std::string error;
        try {
            if (const auto status = _probe.memory_status()) {
                value = static_cast<double>(status->available_bytes) / GB;
            }
        } catch (const std::exception& e) {
            error = e.what();
            if (error.empty()) error = "unknown error";
        } catch (...) {
            error = "unknown error";
        }
        if (!error.empty()) {
            std::cerr << "Warning: Could not detect available memory: " << error
                      << ". Using fallback: " << shortest_float_text(_min_memory_gb) << " GB"
                      << std::endl;
        }
    }
    _available_gb = value;
    return value;
}

double MemoryDetector::get_available_memory_gb() {
    std::lock_guard lock(_mutex);
    return _available_locked();
}

double MemoryDetector::get_total_memory_gb() {
    if (const auto status = quiet_memory_status(_probe)) {
        return static_cast<double>(status->total_bytes) / GB;
    }
    return _min_memory_gb;
}

// The caller must hold _mutex, which is not recursive, so this calls _available_locked and not the
// public getter. With factor 0.5 and floor 0.5, 16 GB available gives 8 GB, and 0.6 GB gives 0.5.
// The cap is applied last, so it wins over the floor.
double MemoryDetector::_safe_limit_locked() {
    if (_safe_limit_gb) return *_safe_limit_gb;
    double limit = _available_locked() * _safety_factor;
    limit = std::max(limit, _min_memory_gb);
    if (_max_memory_gb) limit = std::min(limit, *_max_memory_gb);
    _safe_limit_gb = limit;
    return limit;
}

double MemoryDetector::get_safe_memory_limit_gb() {
    std::lock_guard lock(_mutex);
    return _safe_limit_locked();
}

std::int64_t MemoryDetector::get_safe_memory_limit_bytes() {
    return to_int64(get_safe_memory_limit_gb() * GB);
}

// Multiplying as doubles avoids integer overflow. 20000 x 10000 pixels with 3 channels of 1 byte
// and overhead 2.0 give 1.2e9 bytes.
std::int64_t MemoryDetector::estimate_image_memory_bytes(std::int64_t width, std::int64_t height,
                                                         int channels, int dtype_bytes,
                                                         double overhead_factor) {
    return to_int64(static_cast<double>(width) * static_cast<double>(height) * channels *
                    dtype_bytes * overhead_factor);
}

bool MemoryDetector::can_fit_in_memory(std::int64_t width, std::int64_t height, int channels,
                                       int dtype_bytes, double overhead_factor) {
    return estimate_image_memory_bytes(width, height, channels, dtype_bytes, overhead_factor) <=
           get_safe_memory_limit_bytes();
}

// An 8 GB limit leaves 1638.4 MB for the cache; at 10 MB a slice that is 163, cut to 100. A 0.5 GB
// limit gives 10.
int MemoryDetector::get_optimal_cache_size(double avg_slice_size_mb) {
    const double budget_mb = get_safe_memory_limit_gb() * CACHE_MEMORY_FRACTION * 1024.0;
    // Written so that NaN, like zero or a negative size, falls back to the default.
    if (!(avg_slice_size_mb > 0)) avg_slice_size_mb = DEFAULT_SLICE_SIZE_MB;
    const double count = std::floor(budget_mb / avg_slice_size_mb);
    // The range is checked while still a double, so NaN or a huge count never reaches the cast.
    if (!(count >= MIN_CACHE_SLICES)) return MIN_CACHE_SLICES;
    if (count >= MAX_CACHE_SLICES) return MAX_CACHE_SLICES;
    return static_cast<int>(count);
}

// Both values go together, since a kept safe limit would hide the new measurement.
void MemoryDetector::refresh() {
    std::lock_guard lock(_mutex);
    _available_gb.reset();
    _safe_limit_gb.reset();
}

OrderedJson MemoryDetector::get_memory_info() {
    OrderedJson info = OrderedJson::object();
    if (const auto status = quiet_memory_status(_probe)) {
        // The values are unsigned, so subtracting a larger available figure would wrap around.
        const std::uint64_t used =
            status->total_bytes > status->available_bytes
                ? status->total_bytes - status->available_bytes
                : 0;
        info["total_gb"] = static_cast<double>(status->total_bytes) / GB;
        info["available_gb"] = static_cast<double>(status->available_bytes) / GB;
        info["used_gb"] = static_cast<double>(used) / GB;
        info["percent"] = status->percent_used;
    } else {
        info["total_gb"] = nullptr;
        info["available_gb"] = nullptr;
        info["used_gb"] = nullptr;
        info["percent"] = nullptr;
    }
    // The limit may come from the cache while the figures above are fresh, so they can disagree
    // until refresh(). It is read once so that both fields below describe the same value.
    const double limit = get_safe_memory_limit_gb();
    info["safe_limit_gb"] = limit;
    info["safe_limit_bytes"] = to_int64(limit * GB);
    return info;
}

namespace {

std::mutex& shared_detector_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<MemoryDetector>& shared_detector() {
    static std::shared_ptr<MemoryDetector> detector;
    return detector;
}

}  // namespace

// Creation happens under the lock, so simultaneous first callers share one instance. The returned
// pointer keeps that detector alive even if it is replaced later.
std::shared_ptr<MemoryDetector> get_memory_detector() {
    std::lock_guard lock(shared_detector_mutex());
    auto& detector = shared_detector();
    if (!detector) detector = std::make_shared<MemoryDetector>();
    return detector;
}

// A requested budget is returned unchanged and without touching the detector. A throwing probe is
// absorbed by the detector, which then answers with its own minimum and not with `fallback_gb`.
double memory_budget_gb(std::optional<double> requested_gb, double fallback_gb) {
    if (requested_gb) return *requested_gb;
    try {
        return get_memory_detector()->get_safe_memory_limit_gb();
    } catch (const std::exception&) {
        return fallback_gb;
    }
}

void set_memory_detector(std::shared_ptr<MemoryDetector> detector) {
    std::lock_guard lock(shared_detector_mutex());
    shared_detector() = std::move(detector);
}

}  // namespace lumenfield
