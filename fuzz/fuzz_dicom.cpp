// libFuzzer target for the DICOM reader: the data-set parser, attribute access and display text,
// the frame index (offset tables, fragments), frame decoding (uncompressed, RLE, lossless JPEG,
// libjpeg, OpenJPEG, CharLS), and DicomLoader's opening, frame map and metadata record over the
// same bytes written to a file. Our own errors are expected answers to bad input; crashes,
// sanitizer reports and hangs are not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/errors.h"
#include "formats/dicom/dicom_dataset.h"
#include "formats/dicom/dicom_frames.h"
#include "formats/dicom/dicom_loader.h"

namespace {

using namespace lumenfield;
using namespace lumenfield::dicom;

constexpr int64_t MAX_FRAME_PIXELS = int64_t{1} << 20;

// A folder of our own, so that the whole-slide path does not scan anyone else's files.
const std::string& temp_file() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/fuzz_dicom_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) std::abort();
        return std::string(buf.data()) + "/input.dcm";
    }();
    return path;
}

void walk(const DicomDataSet& ds, int depth, int& budget) {
    for (const auto& e : ds.elements()) {
        if (--budget < 0) return;
        ds.strings(e.tag);
        ds.display(e.tag);
        ds.number(e.tag);
        if (depth < 6)
            for (const auto& item : e.items) walk(*item, depth + 1, budget);
    }
}

void exercise_frames(const std::shared_ptr<DicomFile>& file) {
    const DicomDataSet& ds = file->dataset();
    const FrameGeometry g = FrameGeometry::from(*file, ds);
    const int64_t frames = std::clamp<int64_t>(ds.integer(tags::NumberOfFrames).value_or(1), 1, 1 << 20);
    FrameIndex index(file, g, frames);
    const auto pixels = checked_product({g.rows, g.columns});
    if (!pixels || *pixels > MAX_FRAME_PIXELS) return;
    for (int64_t f : {int64_t{0}, index.available() - 1}) {
        index.decoder(f);
        try {
            const NdArray plane = index.decode(f);
            if (plane.size() > 0) plane.value_as_double(std::vector<int64_t>(static_cast<std::size_t>(plane.ndim()), 0));
        } catch (const FrameDecodeError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto owner = std::make_shared<std::vector<std::byte>>(reinterpret_cast<const std::byte*>(data),
                                                          reinterpret_cast<const std::byte*>(data) + size);
    try {
        auto file = DicomFile::from_bytes(owner, std::span<const std::byte>(owner->data(), owner->size()));
        int budget = 20000;
        walk(file->meta(), 0, budget);
        walk(file->dataset(), 0, budget);
        exercise_frames(file);
    } catch (const DicomFormatError&) {
    }

    // The loader: opening, frame map, dimensions, plane information and the metadata record.
    FILE* f = std::fopen(temp_file().c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
        DicomLoader loader(temp_file());
        const Dimensions d = loader.get_dimensions();
        loader.get_slice_info(d.t - 1, d.z - 1, d.c - 1);
        loader.get_metadata();
        loader.get_pyramid_levels();
    } catch (const LumenfieldError&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
