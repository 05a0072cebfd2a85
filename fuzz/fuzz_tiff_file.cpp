// libFuzzer target for the TIFF layer and the TIFF loader: open, walk every series, read the
// first and last page of the first one, build the metadata record and read regions of levels. Our own errors are
// expected answers to bad input; crashes, leaks, undefined behaviour and hangs are not.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats/tiff/tiff_file.h"
#include "formats/tiff/tiff_loader.h"

namespace {

const std::string& input_path() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir && *dir ? dir : "/tmp") + "/lumenfield-fuzz-tiff-" +
                        std::to_string(::getpid()) + ".tif";
        std::atexit([] { std::remove(input_path().c_str()); });
        return p;
    }();
    return path;
}

lumenfield::TiffOptions small_limits() {
    lumenfield::TiffOptions o;
    o.max_decoded_bytes = uint64_t{64} << 20;
    o.max_pages = 4096;
    return o;
}

void exercise_layer(const std::string& path) {
    using namespace lumenfield;
    TiffFile f(path, small_limits());
    (void)f.ome_metadata();
    (void)f.imagej_metadata();
    (void)f.first_page_tags();
    for (std::size_t i = 0; i < f.pages().size() && i < 4; ++i) {
        (void)f.description(i);
        (void)f.subifd_offsets(i);
        try {
            (void)f.raw_strile(i, 0);
        } catch (const TiffError&) {
        }
    }
    for (const TiffSeries& s : f.series()) {
        (void)s.page_count();
        (void)f.map_series(s);
    }
    if (f.series().empty()) return;
    const TiffSeries& s = f.series().front();
    const int64_t n = s.page_count();
    if (n <= 0) return;
    for (int64_t k : {int64_t{0}, n - 1}) {
        try {
            (void)f.read_series_page(s, k);
        } catch (const TiffError&) {
        }
    }
    if (n <= 8) (void)f.read_series(s);
}

void exercise_loader(const std::string& path) {
    using namespace lumenfield;
    TiffLoader loader(path, small_limits());
    const Dimensions d = loader.get_dimensions();
    (void)loader.get_metadata();
    (void)loader.get_slice_info(0, 0, 0);
    (void)loader.get_slice(0, 0, 0);
    (void)loader.get_slice(d.t - 1, d.z - 1, d.c - 1);
    // Region reads (the tile decoder): a corner of the first and of the last level.
    const int64_t levels = loader.get_level_count();
    for (int64_t level : {int64_t{0}, levels - 1}) {
        const Dimensions ld = loader.get_level_dimensions(level);
        const int64_t w = std::min<int64_t>(ld.x, 40), h = std::min<int64_t>(ld.y, 40);
        try {
            (void)loader.read_region(level, ld.x - w, ld.y - h, w, h, d.t - 1, d.z - 1, d.c - 1);
        } catch (const std::exception&) {
        }
    }
    loader.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = input_path();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
        exercise_layer(path);
    } catch (const std::exception&) {
    }
    try {
        exercise_loader(path);
    } catch (const std::exception&) {
    }
    return 0;
}
