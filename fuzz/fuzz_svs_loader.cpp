// libFuzzer target for the SVS loader: pyramid levels, metadata, header-only shapes, level
// choice and the decoding of every small page (JPEG tiles with shared tables, Aperio JPEG 2000,
// LZW, uncompressed, and what libtiff decodes), with small limits. Our own errors are expected
// answers to bad input; crashes, leaks, undefined behaviour and hangs are not.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats/svs_loader.h"

namespace {

const std::string& input_path() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir && *dir ? dir : "/tmp") + "/lumenfield-fuzz-svs-" +
                        std::to_string(::getpid()) + ".svs";
        std::atexit([] { std::remove(input_path().c_str()); });
        return p;
    }();
    return path;
}

template <typename F> void quietly(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

void exercise(const std::string& path) {
    using namespace lumenfield;
    SvsOptions options;
    options.tiff.max_decoded_bytes = uint64_t{64} << 20;
    options.tiff.max_pages = 4096;
    options.threads = 2;
    SvsLoader loader(path, options);
    quietly([&] { (void)loader.get_metadata(); });
    quietly([&] { (void)loader.get_dimensions(); });
    quietly([&] { (void)loader.get_slice_info(); });
    quietly([&] { (void)loader.get_recommended_level(0.01); });
    int64_t count = 0;
    quietly([&] { count = loader.get_level_count(); });
    for (int64_t level = 0; level < count && level < 8; ++level) {
        const auto& l = loader.get_pyramid_levels()[static_cast<std::size_t>(level)];
        const auto pixels = checked_product({l.width, l.height});
        if (!pixels || *pixels > (int64_t{1} << 22)) continue;  // keep each run short
        quietly([&] { (void)loader.get_slice(0, 0, 0, level); });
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
        exercise(path);
    } catch (const std::exception&) {
    }
    return 0;
}
