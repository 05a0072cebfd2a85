// Region reads at level 0 of a pyramidal slide: for each viewport, the slide opened afresh and the
// rectangle read (cold), then the rectangle moved by a pan step read from the same open slide.
//
//     lumenfield-bench-region SLIDE '[[x, y, w, h, dx, dy], ...]'
//
// Prints one JSON line: medians and minimum in milliseconds, threads, peak memory, processor time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "core/file_handler.h"
#include "core/parallel_for.h"
#include "formats/base_loader.h"

using namespace lumenfield;

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: lumenfield-bench-region SLIDE '[[x, y, w, h, dx, dy], ...]'\n";
        return 2;
    }
    const std::string path = argv[1];
    const auto spec = nlohmann::json::parse(argv[2]);
    std::vector<double> cold, warm, open;
    uint64_t checksum = 0;
    for (const auto& v : spec) {
        const int64_t x = v[0], y = v[1], w = v[2], h = v[3], dx = v[4], dy = v[5];
        auto start = std::chrono::steady_clock::now();
        auto loader = create_loader(path);
        const auto pyramid = pyramid_access(*loader);
        pyramid->get_level_dimensions(0);
        open.push_back(ms_since(start));
        Plane a = pyramid->read_region(0, x, y, w, h);
        cold.push_back(ms_since(start));
        start = std::chrono::steady_clock::now();
        Plane b = pyramid->read_region(0, x + dx, y + dy, w, h);
        warm.push_back(ms_since(start));
        checksum += static_cast<uint64_t>(a.data()[0]) + static_cast<uint64_t>(b.data()[b.nbytes() - 1]);
    }
    nlohmann::json out;
    out["cold_median_ms"] = bench::median(cold);
    out["cold_min_ms"] = cold.empty() ? 0.0 : *std::min_element(cold.begin(), cold.end());
    out["warm_median_ms"] = bench::median(warm);
    out["open_median_ms"] = bench::median(open);
    out["threads"] = parallel_threads();
    out["peak_rss_mib"] = bench::peak_rss_mib();
    out["cpu_ms"] = bench::cpu_ms();
    out["checksum"] = checksum;
    std::cout << out.dump() << "\n";
    return 0;
}
