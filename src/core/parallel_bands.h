#pragma once
// Splitting a row loop of a large image into bands, one per hardware thread. The display pipeline
// runs on the window's thread while the user waits, so it uses every core it has.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/parallel_for.h"

namespace lumenfield {

// Calls fn(begin, end) on consecutive bands that cover [0, count). `work` is the total amount of
// work (for example samples); below about 4 million units per band a band is not worth handing
// to another thread. The bands run on the shared worker pool with the calling thread taking
// part; the first exception of any band is rethrown.
template <typename F>
void parallel_bands(int64_t count, int64_t work, F&& fn) {
    constexpr int64_t MIN_WORK_PER_BAND = int64_t{1} << 22;
    const int64_t cores = std::clamp<int64_t>(parallel_threads(), 1, 8);
    const int64_t bands = std::clamp<int64_t>(std::min(cores, work / MIN_WORK_PER_BAND), 1, std::max<int64_t>(count, 1));
    if (bands <= 1) {
        if (count > 0) fn(int64_t{0}, count);
        return;
    }
    parallel_for(static_cast<std::size_t>(bands), static_cast<int>(bands), [&](std::size_t band) {
        const auto b = static_cast<int64_t>(band);
        fn(count * b / bands, count * (b + 1) / bands);
    });
}

}  // namespace lumenfield
