// lumenfield-bench-dicom: times DicomLoader work in-process and prints one JSON line.
//   lumenfield-bench-dicom frame FILE T Z C [REPEATS]  open, dimensions and one plane, each repeat
//                                                     with a fresh loader; also the plane alone
//                                                     on a loader that is already open
//   lumenfield-bench-dicom jpeg FILE [REPEATS]         libjpeg-turbo alone decoding one JPEG
//                                                     file held in memory (the floor for "frame")
//   lumenfield-bench-dicom wsi FILE [REPEATS]          open a whole-slide folder, choose the level,
//                                                     read it (tiles decoded on all cores)
//   lumenfield-bench-dicom tiles FILE [REPEATS]        libjpeg-turbo alone decoding every frame of
//                                                     FILE on one thread into one reused buffer;
//                                                     also ("plane_ms") each tile of a TILED_FULL
//                                                     level decoded in its place in one plane
//                                                     (allocated and written once beforehand)
// bench/compare_dicom writes the files and prints the ratios. Prints the median and minimum in
// milliseconds, the median processor time of all threads, the plane shape, the number of
// threads and the process's peak resident memory.
#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <sys/resource.h>

#include "formats/dicom/dicom_dataset.h"
#include "formats/dicom/dicom_frames.h"
#include "formats/dicom/dicom_loader.h"
#include "formats/dicom/dicom_wsi.h"
#include "bench_util.h"

using namespace lumenfield;
using namespace lumenfield::bench;
using Clock = std::chrono::steady_clock;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: lumenfield-bench-dicom frame FILE T Z C [REPEATS]\n"
                 "       lumenfield-bench-dicom jpeg FILE [REPEATS]\n"
                 "       lumenfield-bench-dicom wsi FILE [REPEATS]\n"
                 "       lumenfield-bench-dicom tiles FILE [REPEATS]\n");
    return 2;
}

struct JumpError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void on_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JumpError*>(cinfo->err)->jump, 1); }
void on_message(j_common_ptr, int) {}

// Where a decoded stream goes: one reused buffer (nullptr), or its tile's place in a plane.
struct Placement {
    unsigned char* plane = nullptr;
    std::size_t plane_row = 0;  // bytes
    int64_t across = 0, width = 0, height = 0;
};

// Decodes each stream with one decompressor, as libjpeg infers the colours (YCbCr to RGB), into
// one reused buffer, or in place into a plane (edge tiles through the buffer, then clipped).
void decode_plainly(const std::vector<std::vector<unsigned char>>& streams, std::vector<unsigned char>& buffer,
                    const Placement& place = {}) {
    jpeg_decompress_struct cinfo;
    JumpError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        throw std::runtime_error("libjpeg failed");
    }
    jpeg_create_decompress(&cinfo);
    std::vector<JSAMPROW> rows;
    for (std::size_t k = 0; k < streams.size(); ++k) {
        const auto& s = streams[k];
        jpeg_mem_src(&cinfo, s.data(), static_cast<unsigned long>(s.size()));
        jpeg_read_header(&cinfo, TRUE);
        jpeg_start_decompress(&cinfo);
        const int64_t tw = cinfo.output_width, th = cinfo.output_height;
        const std::size_t px = static_cast<std::size_t>(cinfo.output_components);
        const std::size_t row = static_cast<std::size_t>(tw) * px;
        const int64_t x0 = place.plane ? static_cast<int64_t>(k) % place.across * tw : 0;
        const int64_t y0 = place.plane ? static_cast<int64_t>(k) / place.across * th : 0;
        const bool inside = place.plane && x0 + tw <= place.width && y0 + th <= place.height;
        buffer.resize(row * static_cast<std::size_t>(th));
        rows.resize(static_cast<std::size_t>(th));
        for (int64_t r = 0; r < th; ++r)
            rows[static_cast<std::size_t>(r)] =
                inside ? place.plane + static_cast<std::size_t>(y0 + r) * place.plane_row + static_cast<std::size_t>(x0) * px
                       : buffer.data() + static_cast<std::size_t>(r) * row;
        while (cinfo.output_scanline < cinfo.output_height)
            jpeg_read_scanlines(&cinfo, rows.data() + cinfo.output_scanline, cinfo.output_height - cinfo.output_scanline);
        jpeg_finish_decompress(&cinfo);
        if (place.plane && !inside && x0 < place.width && y0 < place.height) {
            for (int64_t r = 0; r < th && y0 + r < place.height; ++r)
                std::memcpy(place.plane + static_cast<std::size_t>(y0 + r) * place.plane_row + static_cast<std::size_t>(x0) * px,
                            buffer.data() + static_cast<std::size_t>(r) * row,
                            static_cast<std::size_t>(std::min(tw, place.width - x0)) * px);
        }
    }
    jpeg_destroy_decompress(&cinfo);
}

std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The compressed bytes of every frame of a DICOM file, through our frame index (not timed).
std::vector<std::vector<unsigned char>> frames_of(const std::string& path) {
    auto file = dicom::DicomFile::open(path);
    const auto g = dicom::FrameGeometry::from(*file, file->dataset());
    dicom::FrameIndex index(file, g, file->dataset().integer(dicom::tags::NumberOfFrames).value_or(1));
    std::vector<std::vector<unsigned char>> out;
    for (int64_t i = 0; i < index.available(); ++i) {
        const auto b = index.frame_bytes(i);
        const auto* p = reinterpret_cast<const unsigned char*>(b.data());
        out.emplace_back(p, p + b.size());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1], path = argv[2];
    int repeats = 5;
    int64_t t = 0, z = 0, c = 0;
    if (mode == "frame") {
        if (argc < 6) return usage();
        t = std::stoll(argv[3]);
        z = std::stoll(argv[4]);
        c = std::stoll(argv[5]);
        if (argc > 6) repeats = std::stoi(argv[6]);
    } else if (mode == "jpeg" || mode == "wsi" || mode == "tiles") {
        if (argc > 3) repeats = std::stoi(argv[3]);
    } else {
        return usage();
    }
    repeats = std::max(repeats, 1);

    std::vector<double> ms, cpu, open_ms, plane_ms;
    std::string shape;
    std::size_t count = 1;
    int level = 0;
    unsigned check = 0;
    try {
        std::vector<std::vector<unsigned char>> streams;
        if (mode == "jpeg") streams.push_back(read_file(path));
        if (mode == "tiles") streams = frames_of(path);
        count = mode == "tiles" ? streams.size() : 1;
        std::vector<unsigned char> buffer;
        // The level's plane for the in-place figure, written once so that no page faults are timed.
        std::vector<unsigned char> plane;
        Placement place;
        if (mode == "tiles") {
            const auto file = dicom::DicomFile::open(path);
            const auto& ds = file->dataset();
            place.width = ds.integer(dicom::tags::TotalPixelMatrixColumns).value_or(0);
            place.height = ds.integer(dicom::tags::TotalPixelMatrixRows).value_or(0);
            const int64_t tw = ds.integer(dicom::tags::Columns).value_or(0);
            const int64_t spp = ds.integer(dicom::tags::SamplesPerPixel).value_or(1);
            if (place.width > 0 && place.height > 0 && tw > 0) {
                place.across = (place.width + tw - 1) / tw;
                place.plane_row = static_cast<std::size_t>(place.width * spp);
                plane.assign(place.plane_row * static_cast<std::size_t>(place.height), 255);
                place.plane = plane.data();
            }
        }
        std::unique_ptr<DicomLoader> open_loader;
        if (mode == "frame") {
            open_loader = std::make_unique<DicomLoader>(path);
            (void)open_loader->get_slice(t, z, c);
        }
        for (int i = 0; i < repeats; ++i) {
            const auto start = Clock::now();
            const double cpu_start = cpu_ms();
            if (mode == "frame" || mode == "wsi") {
                DicomLoader loader(path);
                (void)loader.get_dimensions();
                const Plane p = mode == "frame" ? loader.get_slice(t, z, c) : loader.get_slice();
                if (mode == "wsi") level = loader.get_recommended_level();
                shape = shape_to_string(p.shape());
                check += static_cast<unsigned>(p.data()[p.nbytes() / 2]);
            } else {
                decode_plainly(streams, buffer);
                check += buffer[buffer.size() / 2];
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            cpu.push_back(cpu_ms() - cpu_start);
            if (place.plane) {
                const auto again = Clock::now();
                decode_plainly(streams, buffer, place);
                check += plane[plane.size() / 2];
                plane_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - again).count());
            }
            if (open_loader) {
                const auto again = Clock::now();
                const Plane p = open_loader->get_slice(t, z, c);
                check += static_cast<unsigned>(p.data()[0]);
                open_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - again).count());
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf("{\"mode\": \"%s\", \"median_ms\": %.3f, \"min_ms\": %.3f, \"cpu_ms\": %.3f, \"open_loader_ms\": %.3f, "
                "\"plane_ms\": %.3f, \"repeats\": %zu, \"shape\": \"%s\", \"level\": %d, \"frames\": %zu, "
                "\"threads\": %d, \"peak_rss_mib\": %.1f, \"check\": %u}\n",
                mode.c_str(), sorted[sorted.size() / 2], sorted.front(), median(cpu), median(open_ms), median(plane_ms),
                sorted.size(), shape.c_str(), level, count, dicom::default_decode_threads(), peak_rss_mib(), check);
    return 0;
}
