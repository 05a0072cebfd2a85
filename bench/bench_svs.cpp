// lumenfield-bench-svs: times SvsLoader work in-process and prints one JSON line.
//   lumenfield-bench-svs plane FILE [REPEATS]        open, level choice, decode the recommended level
//   lumenfield-bench-svs tiles FILE LEVEL [REPEATS]  libjpeg-turbo alone: decode every JPEG tile of
//                                                    the level on one thread into one reused tile
//                                                    buffer (no assembly), the floor for the above
// Each repeat of "plane" uses a fresh loader. Prints the median and the minimum in milliseconds,
// the median processor time of all threads (a fairer figure on a busy machine), the level and
// plane shape, and the process's peak resident memory.
#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <sys/resource.h>

#include "formats/svs_loader.h"
#include "formats/tiff/tiff_file.h"
#include "bench_util.h"

using namespace lumenfield;
using namespace lumenfield::bench;

namespace {

// Returns the exit code as well as printing, so main can return it directly: 2 means bad
// arguments, 1 a failed run, 0 a printed result.
int usage() {
    std::fprintf(stderr,
                 "usage: lumenfield-bench-svs plane FILE [REPEATS]\n"
                 "       lumenfield-bench-svs tiles FILE LEVEL [REPEATS]\n");
    return 2;
}

// `pub` must stay the first member: libjpeg only knows a jpeg_error_mgr pointer, and on_error
// casts that pointer back to the whole struct to reach `jump`.
struct JumpError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg requires error_exit not to return, and its default ends the process. The jump goes back
// to the setjmp in decode_tiles_plainly, which turns the failure into an exception.
void on_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JumpError*>(cinfo->err)->jump, 1); }
// Drops warnings and trace messages, so stderr stays quiet and printing does not enter the timing.
void on_message(j_common_ptr, int) {}

// Decodes every tile of one JPEG page with a single decompressor that keeps the shared tables.
// Returns the number of tiles.
std::size_t decode_tiles_plainly(const TiffFile& tiff, const MappedFile& map, std::size_t page,
                                 std::vector<unsigned char>& buffer) {
    const TiffPage& p = tiff.pages()[page];
    if (p.compression != 7 || !p.is_tiled()) throw std::runtime_error("the level is not stored in JPEG tiles");
    const auto offsets = tiff.strile_offsets(page);
    const auto counts = tiff.strile_byte_counts(page);
    const TiffTagEntry* tables = tiff.find_tag(page, 347);
    // Bytes in one decoded row: a tile 256 wide with 3 samples gives 768, and 256 such rows make a
    // buffer of 196608 bytes. Later repeats find the buffer already at this size.
    const std::size_t row = std::size_t{p.tile_width} * p.samples_per_pixel;
    buffer.resize(row * p.tile_length);
    std::vector<JSAMPROW> rows(p.tile_length);
    for (uint32_t r = 0; r < p.tile_length; ++r) rows[r] = buffer.data() + r * row;

    jpeg_decompress_struct cinfo;
    JumpError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    // Returns 0 when first called and 1 after on_error jumps. The vectors are built above this
    // point, so the jump passes over no destructor and the throw releases them.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        throw std::runtime_error("libjpeg failed");
    }
    jpeg_create_decompress(&cinfo);
    // Tag 347 holds the quantization and Huffman tables that abbreviated tile streams leave out.
    // FALSE lets the header call accept a stream with tables and no image; they then stay in
    // `cinfo` for every tile below.
    if (tables) {
        jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(map.data() + tables->value_offset),
                     static_cast<unsigned long>(tables->count));
        jpeg_read_header(&cinfo, FALSE);
    }
    for (std::size_t i = 0; i < offsets.size() && i < counts.size(); ++i) {
        jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(map.data() + offsets[i]),
                     static_cast<unsigned long>(counts[i]));
        jpeg_read_header(&cinfo, TRUE);
        // Must follow jpeg_read_header, which sets the colour spaces anew for each tile.
        // Photometric 2 means the samples are stored as RGB, so no YCbCr conversion may be
        // applied.
        if (p.photometric == 2) cinfo.jpeg_color_space = JCS_RGB;
        cinfo.out_color_space = JCS_RGB;
        jpeg_start_decompress(&cinfo);
        // One call may return fewer rows than asked for, so the loop goes by output_scanline.
        while (cinfo.output_scanline < cinfo.output_height)
            jpeg_read_scanlines(&cinfo, rows.data() + cinfo.output_scanline,
                                std::min<JDIMENSION>(cinfo.output_height - cinfo.output_scanline, p.tile_length));
        jpeg_finish_decompress(&cinfo);
    }
    jpeg_destroy_decompress(&cinfo);
    return offsets.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1], path = argv[2];
    int repeats = 5;
    int64_t level = 0;
    if (mode == "plane") {
        if (argc > 3) repeats = std::stoi(argv[3]);
    } else if (mode == "tiles") {
        if (argc < 4) return usage();
        level = std::stoll(argv[3]);
        if (argc > 4) repeats = std::stoi(argv[4]);
    } else {
        return usage();
    }
    std::vector<double> ms, cpu;
    std::string shape;
    int64_t used_level = level;
    std::size_t tiles = 0;
    unsigned check = 0;
    try {
        std::unique_ptr<TiffFile> tiff;
        std::shared_ptr<MappedFile> map;
        std::size_t page = 0;
        std::vector<unsigned char> buffer;
        if (mode == "tiles") {
            // This loader only translates the level into a TIFF page index and a shape. A level
            // out of range, negative ones included, makes at() throw, and the run ends with exit
            // code 1.
            SvsLoader loader(path);
            page = static_cast<std::size_t>(loader.get_pyramid_levels().at(static_cast<std::size_t>(level)).index);
            const auto d = loader.get_dimensions(level);
            shape = "(" + std::to_string(d.y) + ", " + std::to_string(d.x) + ", 3)";
            // Opened once before the clock starts, so "tiles" times decoding alone, whereas
            // "plane" opens the file within each repeat.
            tiff = std::make_unique<TiffFile>(path);
            map = MappedFile::open(path);
        }
        // At least one repeat runs, so the indexing and front() below always have a sample.
        for (int i = 0; i < std::max(repeats, 1); ++i) {
            const auto start = std::chrono::steady_clock::now();
            const double cpu_start = cpu_ms();
            if (mode == "plane") {
                // Loader and plane are destroyed at the end of this branch, before the clock is
                // read, so their teardown counts too.
                SvsLoader loader(path);
                const Plane p = loader.get_slice();
                used_level = loader.get_recommended_level();
                shape = shape_to_string(p.shape());
                // Using a byte of the result, here and in the other mode, keeps the decoded data
                // needed; the sum is printed as "check".
                check += static_cast<unsigned>(p.data()[p.nbytes() / 2]);
            } else {
                tiles = decode_tiles_plainly(*tiff, *map, page, buffer);
                check += buffer[buffer.size() / 2];
            }
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            cpu.push_back(cpu_ms() - cpu_start);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    // Sorted apart from the wall times, so the two medians may come from different repeats. For an
    // even count the upper middle value is taken: with 4 repeats, index 2, the third smallest.
    std::sort(cpu.begin(), cpu.end());
    std::printf("{\"mode\": \"%s\", \"median_ms\": %.3f, \"min_ms\": %.3f, \"cpu_ms\": %.3f, \"repeats\": %zu, \"level\": %lld, "
                "\"shape\": \"%s\", \"tiles\": %zu, \"threads\": %u, \"peak_rss_mib\": %.1f, \"check\": %u}\n",
                mode.c_str(), sorted[sorted.size() / 2], sorted.front(), cpu[cpu.size() / 2], sorted.size(),
                static_cast<long long>(used_level), shape.c_str(), tiles, std::thread::hardware_concurrency(),
                peak_rss_mib(), check);
    return 0;
}
