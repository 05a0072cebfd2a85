#pragma once
// Splitting a row loop of a large image into bands, one per hardware thread. The display pipeline
// runs on the window's thread while the user waits, so it uses every core it has.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace lumenfield {

// Calls fn(begin, end) on consecutive bands that cover [0, count). `work` is the total amount of
// work (for example samples); below about 4 million units per band a thread is not worth
// starting. The calling thread takes the last band. The first exception of any band is rethrown.
template <typename F>
void parallel_bands(int64_t count, int64_t work, F&& fn) {
    constexpr int64_t MIN_WORK_PER_BAND = int64_t{1} << 22;
    const int64_t cores = std::clamp<int64_t>(std::thread::hardware_concurrency(), 1, 8);
    const int64_t bands = std::clamp<int64_t>(std::min(cores, work / MIN_WORK_PER_BAND), 1, std::max<int64_t>(count, 1));
    if (bands <= 1) {
        if (count > 0) fn(int64_t{0}, count);
        return;
    }
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(bands));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(bands - 1));
    auto run = [&](int64_t band) {
        try {
            fn(count * band / bands, count * (band + 1) / bands);
        } catch (...) {
            errors[static_cast<std::size_t>(band)] = std::current_exception();
        }
    };
    for (int64_t band = 0; band + 1 < bands; ++band) {
        try {
            threads.emplace_back(run, band);
        } catch (...) {
            run(band);  // no thread to be had: do the band here
        }
    }
    run(bands - 1);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace lumenfield
