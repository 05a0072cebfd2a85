#pragma once
// Small JPEG pictures of a plane (annotation thumbnails, share-package previews): any plane turned
// into 8-bit grey or RGB, reduced to fit a square and encoded as baseline JPEG.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/metadata.h"
#include "core/ndarray.h"

namespace lumenfield {

struct PreviewSize {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const PreviewSize&) const = default;
};

// The size of a width x height image made to fit a max_edge square: unchanged when it already
// fits (never enlarged); else the longer side becomes max_edge and the other whichever of the
// floor or ceiling of its proportional length is nearer (the floor on a tie), at least 1.
// Throws std::invalid_argument when max_edge < 1.
PreviewSize preview_fit_size(int64_t width, int64_t height, int64_t max_edge);

// The plane as an 8-bit grey (height, width) or RGB (height, width, 3) image no larger than a
// max_edge square (Lanczos reduction). Unsigned 8-bit samples are kept; other types are stretched
// linearly over the finite samples (colour samples together), non-finite samples become 0 and a
// constant plane 255 when positive, else 0. An alpha sample is dropped after the stretch. The
// stretch runs row by row inside the reduction, so a large plane is never copied whole.
// Throws std::invalid_argument "Image data is empty", "Unsupported image shape: (...)" or
// "Unsupported channel count: N".
NdArray prepare_preview_image(const NdArray& plane, int64_t max_edge);

// Baseline JPEG with optimised Huffman tables; a grey image stays a one-component JPEG.
std::string encode_preview_jpeg(const NdArray& image, int quality);

// Standard alphabet, with padding.
std::string base64_encode(std::string_view bytes);

struct JpegDataUrl {
    std::string data_url;  // "data:image/jpeg;base64,..."
    int64_t width = 0;
    int64_t height = 0;
    std::string mime_type = "image/jpeg";
    std::string quality = "low";
    OrderedJson to_json() const;
};

JpegDataUrl create_jpeg_data_url(const NdArray& plane, int64_t max_edge_px = 420, int quality = 42);

}  // namespace lumenfield
