#pragma once
// A DICOM whole-slide (VL Whole Slide Microscopy) reader.
//
// The slide is the folder of the chosen file: every DICOM file there of the same series whose
// image flavour is VOLUME (or that has a total pixel matrix and no flavour) becomes part of a
// pyramid level; levels are told apart by their total pixel matrix size, largest first. Label,
// overview and thumbnail images are left out. Tiles are placed by the TILED_FULL order or by the
// per-frame positions of TILED_SPARSE objects; tiles that are not there read as background
// (white for colour slides, black for fluorescence). Grey slides with several optical paths (one
// fluorescence channel each) are read as channels.
//
// Reads may use several threads; one slide object is used by one caller at a time.
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ndarray.h"
#include "formats/dicom/dicom_dataset.h"

namespace lumenfield::dicom {

// The folder holds no slide this reader can show.
class WsiOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A region would not fit in the memory budget.
class WsiOutOfMemory : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "the region does not fit in memory"; }
};

struct WsiLevelInfo {
    int64_t width = 0;
    int64_t height = 0;
    int64_t tile_width = 0;
    int64_t tile_height = 0;
};

class DicomWsiSlide {
public:
    // Opens the folder that holds `file_path`. Throws WsiOpenError.
    static std::unique_ptr<DicomWsiSlide> open(const std::string& file_path);
    ~DicomWsiSlide();

    int level_count() const;
    WsiLevelInfo level(int index) const;
    // 1 for colour slides; the number of optical paths for grey (fluorescence) slides.
    int channel_count() const;
    bool colour() const;
    // Sample type of what reads return: uint8 for colour, uint8 or uint16 for grey.
    DType dtype() const;
    // Optical path identifiers in channel order.
    const std::vector<std::string>& channel_names() const;
    // The header of the first file of a level.
    const DicomDataSet& level_dataset(int index) const;
    // The flavours of the associated images found ("LABEL", "OVERVIEW", "THUMBNAIL").
    const std::vector<std::string>& associated_images() const;
    // The file of each of them, in the same order.
    const std::vector<std::string>& associated_image_paths() const;

    // A region of a level read with up to `threads` workers: (height, width, 3) uint8 for colour
    // slides, (channels, height, width) for grey ones. Throws WsiOutOfMemory when the region does
    // not fit in the memory budget, std::runtime_error when a tile cannot be decoded.
    NdArray read_region(int64_t x, int64_t y, int level, int64_t width, int64_t height,
                        int threads) const;
    // The whole slide, at most max_width x max_height: the largest level that fits, or the
    // smallest level sampled down (nearest pixel) to fit.
    NdArray read_thumbnail(int64_t max_width, int64_t max_height, int threads) const;

    struct Impl;

private:
    DicomWsiSlide() = default;
    std::unique_ptr<Impl> _impl;
};

// Worker threads for tile decoding on this machine (4 when the count is unknown).
int default_decode_threads();

}  // namespace lumenfield::dicom
