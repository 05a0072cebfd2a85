// CZI: the reading figures on files written by our fixture writer.
//   lumenfield-bench-czi [RUNS]          all figures below (default 30 runs each)
//   lumenfield-bench-czi peak FILE       (used by the above) peak memory of one process that opens
//                                        FILE on the huge-file path and reads a few planes
// 1. A 1 GiB uncompressed uint16 stack (T 4, Z 16, C 2 planes of 2048 x 2048, one subblock per
//    plane), opened with a memory budget below its size so planes are assembled on demand: one
//    plane on an open loader against one memory copy of a plane.
// 2. The directory of a 10,000-subblock mosaic.
// 3. A JPEG XR plane (2 x 2 tiles of 1024 x 1024 uint16) against jxrlib alone decoding the same
//    subblocks into one reused buffer.
// 4. Peak resident memory of the huge-file path, in a fresh process, against one plane plus the
//    subblocks it touches.
//   lumenfield-bench-czi levels [RUNS [DIR]]  (DIR keeps the two files) zoomed-out views of a 12288 x 12288 uint16 mosaic (24 x 24
//                                        tiles of 512) read on a fresh loader: from level 0 and
//                                        halved (what a reader without levels does), from levels
//                                        made on the fly (no pyramid subblocks), and from the
//                                        file's pyramid subblocks (2x to 16x, as ZEN writes them)
//   lumenfield-bench-czi jpegxr [RUNS]   figure 3 alone, and what the decoding process costs
//                                        against decoding the same subblocks in this process
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/ndarray.h"
#include "fixtures/czi_writer.h"
#include "formats/base_loader.h"
#include "formats/czi/czi_codecs.h"
#include "formats/czi/czi_container.h"
#include "formats/czi/czi_loader.h"
#include "bench_util.h"

#ifdef BENCH_HAVE_JXR
extern "C" {
#include <JXRGlue.h>
}
#undef min
#undef max
#endif

using namespace lumenfield;
using namespace lumenfield::bench;
using namespace lumenfield::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int64_t T = 4, Z = 16, C = 2, SIDE = 2048;
constexpr int64_t PLANE_BYTES = SIDE * SIDE * 2;
// Below the stack's size: the loader must not assemble the whole image.
constexpr int64_t BUDGET = int64_t{256} << 20;
constexpr int MOSAIC = 100;  // 100 x 100 tiles: 10,000 subblocks
constexpr int JXR_TILE = 1024;

double time_ms(auto&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Smooth content with some noise, as fluorescence images look.
std::vector<uint16_t> synth(int64_t w, int64_t h, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint16_t> v(static_cast<std::size_t>(w * h));
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            v[static_cast<std::size_t>(y * w + x)] = static_cast<uint16_t>(
                10000 + 4000 * (std::sin(static_cast<double>(y) / 97.0) + std::cos(static_cast<double>(x) / 61.0)) +
                static_cast<double>(rng() & 255) + static_cast<double>(seed * 13));
    return v;
}

CziSubblockSpec subblock(int64_t x, int64_t y, int64_t w, int64_t h, std::vector<CziDim> more) {
    CziSubblockSpec sb;
    sb.dims = {{"X", static_cast<int32_t>(x), static_cast<int32_t>(w)}, {"Y", static_cast<int32_t>(y), static_cast<int32_t>(h)}};
    sb.dims.insert(sb.dims.end(), more.begin(), more.end());
    return sb;
}

void write_stack(const fs::path& path) {
    CziFileSpec spec;
    for (int32_t t = 0; t < T; ++t)
        for (int32_t z = 0; z < Z; ++z)
            for (int32_t c = 0; c < C; ++c)
                spec.subblocks.push_back(subblock(0, 0, SIDE, SIDE, {{"C", c, 1}, {"Z", z, 1}, {"T", t, 1}}));
    // One random plane, shifted per subblock: writing 1 GiB of fresh noise would take longer
    // than the measurements.
    const std::vector<uint16_t> base = synth(SIDE, SIDE, 1);
    spec.pixel_generator = [&](std::size_t i) {
        std::vector<uint16_t> v = base;
        for (auto& s : v) s = static_cast<uint16_t>(s + i);
        return czi_bytes_of(v);
    };
    write_czi(path, spec);
}

void write_mosaic(const fs::path& path) {
    CziFileSpec spec;
    const int64_t tile = 64;
    const std::vector<std::byte> pixels(tile * tile * 2, std::byte{7});
    for (int32_t m = 0; m < MOSAIC * MOSAIC; ++m) {
        CziSubblockSpec sb = subblock((m % MOSAIC) * tile, (m / MOSAIC) * tile, tile, tile, {{"C", 0, 1}, {"M", m, 1}});
        sb.pixels = pixels;
        spec.subblocks.push_back(std::move(sb));
    }
    write_czi(path, spec);
}

void write_jpegxr(const fs::path& path) {
    CziFileSpec spec;
    for (int i = 0; i < 4; ++i) {
        CziSubblockSpec sb = subblock((i % 2) * JXR_TILE, (i / 2) * JXR_TILE, JXR_TILE, JXR_TILE, {{"C", 0, 1}, {"M", i, 1}});
        sb.compression = 4;
        sb.pixels = czi_bytes_of(synth(JXR_TILE, JXR_TILE, 40 + static_cast<uint64_t>(i)));
        spec.subblocks.push_back(std::move(sb));
    }
    write_czi(path, spec);
}

// The stored bytes of every subblock of a file.
std::vector<std::vector<std::byte>> payloads(const fs::path& path) {
    CziContainerReader reader(path.string());
    std::ifstream in(path, std::ios::binary);
    std::vector<std::vector<std::byte>> out;
    for (const auto& e : reader.subblock_directory()) {
        const CziSubBlock sb = reader.read_subblock(e);
        std::vector<std::byte> b(static_cast<std::size_t>(sb.data_size));
        in.seekg(sb.data_offset);
        in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
        out.push_back(std::move(b));
    }
    return out;
}

#ifdef BENCH_HAVE_JXR
// jxrlib alone: one decoder per subblock (as any reader needs), into one reused buffer padded to
// whole macroblock rows.
void jxr_decode(std::vector<std::byte>& data, std::vector<uint8_t>& buffer) {
    WMPStream* stream = nullptr;
    PKImageDecode* decoder = nullptr;
    if (CreateWS_Memory(&stream, data.data(), data.size()) < 0 || PKImageDecode_Create_WMP(&decoder) < 0 ||
        decoder->Initialize(decoder, stream) < 0)
        std::abort();
    decoder->fStreamOwner = 0;
    I32 w = 0, h = 0;
    decoder->GetSize(decoder, &w, &h);
    const U32 stride = static_cast<U32>(w) * 2;
    buffer.resize(static_cast<std::size_t>(stride) * ((static_cast<std::size_t>(h) + 15) / 16 * 16) + 256);
    PKRect rect = {0, 0, w, h};
    if (decoder->Copy(decoder, &rect, buffer.data(), stride) < 0) std::abort();
    decoder->Release(&decoder);
    stream->Close(&stream);
}
#endif

int peak_mode(const std::string& path) {
    const double before = status_mib("VmRSS");
    {
        CziLoader loader(path, BUDGET);
        const Dimensions d = loader.get_dimensions();
        if (!loader.reads_planes_on_demand()) std::abort();
        unsigned check = 0;
        for (int64_t i = 0; i < 4; ++i) {
            const Plane p = loader.get_slice(i % d.t, (i * 5) % d.z, i % d.c);
            check += p.ptr<uint16_t>()[17];
        }
        if (check == 0) std::abort();
    }
    std::printf("%.1f %.1f\n", before, status_mib("VmHWM"));
    return 0;
}

}  // namespace

#ifdef BENCH_HAVE_JXR
// Figure 3 alone, with the cost of the decoding process: the isolated decoder against jxrlib in this
// process on the same subblocks, run in turn.
int jpegxr_mode(int runs) {
    const fs::path dir = fs::temp_directory_path() / ("lumenfield-bench-czi-jxr-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Cleanup {
        fs::path p;
        ~Cleanup() { std::error_code ec; fs::remove_all(p, ec); }
    } cleanup{dir};
    const fs::path jxr = dir / "jpegxr.czi";
    write_jpegxr(jxr);
    auto streams = payloads(jxr);
    const std::size_t tile_bytes = static_cast<std::size_t>(JXR_TILE) * JXR_TILE * 2;
    std::vector<uint8_t> buffer;
    std::vector<double> ours, floor, isolated, in_process;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(time_ms([&] {
            CziLoader l(jxr.string());
            const Plane p = l.get_slice(0, 0, 0);
            if (p.dim(0) != 2 * JXR_TILE) std::abort();
        }));
        floor.push_back(time_ms([&] {
            for (auto& s : streams) jxr_decode(s, buffer);
        }));
        isolated.push_back(time_ms([&] {
            for (auto& s : streams) czi::decode_jpegxr_isolated(s, tile_bytes);
        }));
        in_process.push_back(time_ms([&] {
            for (auto& s : streams) czi::decode_jpegxr(s, tile_bytes);
        }));
    }
    std::printf("(median of %d runs each)\n", runs);
    std::printf("JPEG XR plane (4 subblocks of %dx%d uint16): ours %.2f ms (open + read), jxrlib alone %.2f ms, "
                "ratio %.3f   goal <= 1.1: %s\n", JXR_TILE, JXR_TILE, median(ours), median(floor),
                median(ours) / median(floor), median(ours) <= 1.1 * median(floor) ? "met" : "MISSED");
    std::printf("4 subblocks decoded in the decoding process %.2f ms, in this process %.2f ms: isolation costs %.3f x\n",
                median(isolated), median(in_process), median(isolated) / median(in_process));
    return 0;
}
#endif

int levels_mode(int runs, const std::string& keep) {
    const fs::path dir = keep.empty()
        ? fs::temp_directory_path() / ("lumenfield-bench-czi-levels-" + std::to_string(::getpid())) : fs::path(keep);
    fs::create_directories(dir);
    struct Cleanup {
        fs::path p;
        ~Cleanup() { std::error_code ec; if (!p.empty()) fs::remove_all(p, ec); }
    } cleanup{keep.empty() ? dir : fs::path()};
    CziMosaic plain;
    plain.tiles_x = plain.tiles_y = 24;
    plain.tile_width = plain.tile_height = 512;
    const int side = 24 * 512;
    CziMosaic layered = plain;
    for (int f = 2; f <= 16; f *= 2) {
        const int block = 512 * f;  // each pyramid subblock is stored at 512 x 512
        for (int y = 0; y < side; y += block)
            for (int x = 0; x < side; x += block)
                layered.layers.push_back({f, x, y, std::min(block, side - x), std::min(block, side - y)});
    }
    std::printf("writing two %d x %d uint16 mosaics of 512 x 512 tiles, one with %zu pyramid subblocks...\n", side,
                side, layered.layers.size());
    std::fflush(stdout);
    const fs::path plain_path = dir / "plain.czi", layered_path = dir / "layered.czi";
    write_czi(plain_path, czi_mosaic_spec(plain));
    write_czi(layered_path, czi_mosaic_spec(layered));

    struct View {
        const char* name;
        int64_t level, x, y, w, h;
    };
    const std::vector<View> views = {{"1920x1080 at level 2 (1:4)", 2, 600, 900, 1920, 1080},
                                     {"whole level 3 (1:8), 1536x1536", 3, 0, 0, 1536, 1536},
                                     {"whole level 4 (1:16), 768x768", 4, 0, 0, 768, 768}};
    for (const View& v : views) {
        const int64_t f = int64_t{1} << v.level;
        std::vector<double> whole, halved, made, pyramid;
        auto from_level0 = [&](bool whole_first) {
            CziLoader l(plain_path.string());
            if (whole_first) (void)l.get_dimensions();  // as every first call did before levels
            NdArray a = l.read_region(0, v.x * f, v.y * f, std::min(v.w * f, side - v.x * f),
                                      std::min(v.h * f, side - v.y * f));
            for (int64_t k = 0; k < v.level; ++k) a = halve_plane(a);
        };
        for (int i = 0; i < runs; ++i) {
            whole.push_back(time_ms([&] { from_level0(true); }));
            halved.push_back(time_ms([&] { from_level0(false); }));
            made.push_back(time_ms([&] {
                CziLoader l(plain_path.string());
                (void)l.read_region(v.level, v.x, v.y, v.w, v.h);
            }));
            pyramid.push_back(time_ms([&] {
                CziLoader l(layered_path.string());
                (void)l.read_region(v.level, v.x, v.y, v.w, v.h);
            }));
        }
        std::printf("%s (median of %d runs, fresh loader each):\n"
                    "  whole image read, then level 0 cut and halved  %8.1f ms\n"
                    "  level 0 region alone, halved                   %8.1f ms\n"
                    "  made level (no pyramid subblocks)              %8.1f ms\n"
                    "  pyramid subblocks                              %8.1f ms\n",
                    v.name, runs, median(whole), median(halved), median(made), median(pyramid));
        std::fflush(stdout);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "levels") return levels_mode(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5, argc > 3 ? argv[3] : "");
    if (argc > 2 && std::string(argv[1]) == "peak") return peak_mode(argv[2]);
#ifdef BENCH_HAVE_JXR
    if (argc > 1 && std::string(argv[1]) == "jpegxr")
        return jpegxr_mode(argc > 2 ? std::max(1, std::atoi(argv[2])) : 30);
#endif
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const fs::path dir = fs::temp_directory_path() / ("lumenfield-bench-czi-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Cleanup {
        fs::path p;
        ~Cleanup() { std::error_code ec; fs::remove_all(p, ec); }
    } cleanup{dir};

    std::printf("writing a %lld x %lld x %lld stack of %lldx%lld uint16 (%.2f GiB), a %d-subblock mosaic and a JPEG XR "
                "file...\n", (long long)T, (long long)Z, (long long)C, (long long)SIDE, (long long)SIDE,
                T * Z * C * PLANE_BYTES / 1073741824.0, MOSAIC * MOSAIC);
    std::fflush(stdout);
    const fs::path stack = dir / "stack.czi", mosaic = dir / "mosaic.czi", jxr = dir / "jpegxr.czi";
    write_stack(stack);
    write_mosaic(mosaic);
    const bool have_jxr = czi::have_jpegxr();
    if (have_jxr) write_jpegxr(jxr);

    // 1. Opening (directory, geometry, plan) and one plane of the stack.
    std::vector<double> open, plane;
    for (int i = 0; i < runs; ++i) {
        open.push_back(time_ms([&] {
            CziLoader l(stack.string(), BUDGET);
            (void)l.get_dimensions();
        }));
    }
    {
        CziLoader l(stack.string(), BUDGET);
        const Dimensions d = l.get_dimensions();
        if (!l.reads_planes_on_demand()) {
            std::fprintf(stderr, "the stack was not read on demand\n");
            return 1;
        }
        (void)l.get_slice(0, 0, 0);  // the plane buffer exists from here on, as in a viewer
        for (int i = 0; i < runs; ++i) {
            const int64_t k = 1 + (i * 37) % (T * Z * C - 1);
            plane.push_back(time_ms([&] {
                const Plane p = l.get_slice(k / (Z * C), (k / C) % Z, k % C);
                if (p.ptr<uint16_t>()[5] == 0) std::abort();
            }));
        }
        (void)d;
    }
    // The copy a consumer makes of a plane: into a fresh buffer (an owning copy, page faults
    // included), and into a buffer written before.
    std::vector<uint8_t> src(PLANE_BYTES, 1);
    std::vector<double> fresh, warm;
    NdArray reused = NdArray::empty(DType::u16, {SIDE, SIDE});
    for (int i = 0; i < runs; ++i) {
        fresh.push_back(time_ms([&] {
            NdArray dst = NdArray::empty(DType::u16, {SIDE, SIDE});
            std::memcpy(dst.data(), src.data(), src.size());
            if (dst.ptr<uint16_t>()[7] != 257) std::abort();
        }));
        warm.push_back(time_ms([&] {
            std::memcpy(reused.data(), src.data(), src.size());
            if (reused.ptr<uint16_t>()[7] != 257) std::abort();
        }));
    }

    // 2. The directory of 10,000 subblocks; with the geometry the loader derives from it.
    std::vector<double> dir_ms, geom_ms;
    for (int i = 0; i < runs; ++i) {
        dir_ms.push_back(time_ms([&] {
            CziContainerReader r(mosaic.string());
            if (r.subblock_directory().size() != MOSAIC * MOSAIC) std::abort();
        }));
        geom_ms.push_back(time_ms([&] {
            CziContainerReader r(mosaic.string());
            if (r.shape().empty()) std::abort();
        }));
    }

    // 3. JPEG XR: open and read the plane, against jxrlib alone on the same subblocks.
    std::vector<double> ours_jxr, floor_jxr;
#ifdef BENCH_HAVE_JXR
    if (have_jxr) {
        auto streams = payloads(jxr);
        std::vector<uint8_t> buffer;
        for (int i = 0; i < runs; ++i) {
            ours_jxr.push_back(time_ms([&] {
                CziLoader l(jxr.string());
                const Plane p = l.get_slice(0, 0, 0);
                if (p.dim(0) != 2 * JXR_TILE) std::abort();
            }));
            floor_jxr.push_back(time_ms([&] {
                for (auto& s : streams) jxr_decode(s, buffer);
            }));
        }
    }
#endif

    // 4. Peak memory of the huge-file path, in a process of its own.
    double rss_before = -1, hwm = -1;
    {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string cmd = "'" + self + "' peak '" + stack.string() + "'";
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf %lf", &rss_before, &hwm) != 2) rss_before = hwm = -1;
            ::pclose(p);
        }
    }

    const double plane_ms = median(plane), fresh_ms = median(fresh), warm_ms = median(warm);
    const double plane_mib = PLANE_BYTES / 1048576.0;
    std::printf("\n(median of %d runs each)\n", runs);
    std::printf("open (directory, geometry, plan) of the 1 GiB stack: %.2f ms\n", median(open));
    std::printf("one plane on an open loader: %.3f ms (min %.3f)\n", plane_ms, *std::min_element(plane.begin(), plane.end()));
    std::printf("memory copy of a plane: %.3f ms into a fresh buffer, %.3f ms into a reused one\n", fresh_ms, warm_ms);
    std::printf("plane / fresh copy %.2f, plane / reused copy %.2f   goal <= 1.5: %s\n", plane_ms / fresh_ms,
                plane_ms / warm_ms, plane_ms <= 1.5 * fresh_ms ? "met" : "MISSED");
    std::printf("directory of %d subblocks: %.2f ms; with geometry: %.2f ms   goal < 50 ms: %s\n", MOSAIC * MOSAIC,
                median(dir_ms), median(geom_ms), median(dir_ms) < 50 ? "met" : "MISSED");
    if (!ours_jxr.empty()) {
        const double ours = median(ours_jxr), floor = median(floor_jxr);
        std::printf("JPEG XR plane (4 subblocks of %dx%d uint16): ours %.2f ms (open + read), jxrlib alone %.2f ms, "
                    "ratio %.3f   goal <= 1.1: %s\n", JXR_TILE, JXR_TILE, ours, floor, ours / floor,
                    ours <= 1.1 * floor ? "met" : "MISSED");
    } else {
        std::printf("JPEG XR: not measured (no jxrlib in this build)\n");
    }
    if (hwm >= 0) {
        // The planes read touch one subblock each, of the plane's size.
        const double allowed = 2 * plane_mib;
        std::printf("peak memory, huge-file path: %.1f MiB over the %.1f MiB resident before opening   "
                    "goal <= one plane + the subblock it touches = %.1f MiB (+ 4 MiB slack): %s\n",
                    hwm - rss_before, rss_before, allowed, hwm - rss_before <= allowed + 4 ? "met" : "MISSED");
    } else {
        std::printf("peak memory: not measured\n");
    }
    return 0;
}
