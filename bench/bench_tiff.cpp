// lumenfield-bench-tiff: times TiffLoader work in-process and prints one JSON line.
//   lumenfield-bench-tiff plane FILE T Z C [REPEATS]   open, dimensions, plane (t, z, c)
//   lumenfield-bench-tiff info FILE [REPEATS]          open, dimensions, metadata record
// LUMENFIELD_BENCH_PAGE_READS=1 reads uncompressed planes into memory instead of viewing the
// mapping (to compare the two).
// Each repeat uses a fresh loader. A plane that is a view of the mapped file is touched once per
// 4 KiB so that its bytes are really in memory, as a read into memory would leave them.
// Prints the median and the minimum in milliseconds and the process's peak resident memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "formats/tiff/tiff_loader.h"
#include "bench_util.h"

using namespace lumenfield;
using namespace lumenfield::bench;

namespace {

// Reads one byte of every 4 KiB of the plane's bytes.
unsigned touch(const NdArray& a) {
    unsigned sum = 0;
    const NdArray c = a.contiguous();
    const auto bytes = c.bytes();
    for (std::size_t i = 0; i < bytes.size(); i += 4096) sum += static_cast<unsigned>(bytes[i]);
    if (!bytes.empty()) sum += static_cast<unsigned>(bytes.back());
    return sum;
}

int usage() {
    std::fprintf(stderr,
                 "usage: lumenfield-bench-tiff plane FILE T Z C [REPEATS]\n"
                 "       lumenfield-bench-tiff info FILE [REPEATS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1], path = argv[2];
    int repeats = 5;
    int64_t t = 0, z = 0, c = 0;
    if (mode == "plane") {
        if (argc < 6) return usage();
        t = std::stoll(argv[3]);
        z = std::stoll(argv[4]);
        c = std::stoll(argv[5]);
        if (argc > 6) repeats = std::stoi(argv[6]);
    } else if (mode == "info") {
        if (argc > 3) repeats = std::stoi(argv[3]);
    } else {
        return usage();
    }
    std::vector<double> ms;
    unsigned check = 0;
    std::string shape;
    try {
        for (int i = 0; i < std::max(repeats, 1); ++i) {
            const auto start = std::chrono::steady_clock::now();
            {
                TiffOptions options;
                if (const char* e = std::getenv("LUMENFIELD_BENCH_PAGE_READS"); e && *e == '1')
                    options.page_views = false;
                TiffLoader loader(path, options);
                const Dimensions d = loader.get_dimensions();
                if (mode == "plane") {
                    const Plane p = loader.get_slice(t, z, c);
                    check += touch(p);
                    shape = shape_to_string(p.shape());
                } else {
                    check += static_cast<unsigned>(loader.get_metadata().size());
                    shape = d.joined("x");
                }
            }
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf("{\"mode\": \"%s\", \"median_ms\": %.3f, \"min_ms\": %.3f, \"repeats\": %zu, \"shape\": \"%s\", "
                "\"peak_rss_mib\": %.1f, \"check\": %u}\n",
                mode.c_str(), sorted[sorted.size() / 2], sorted.front(), sorted.size(), shape.c_str(), peak_rss_mib(),
                check);
    return 0;
}
