/*
 * Turns an image plane into a JPEG data URL whose longer edge stays within a limit.
 * create_jpeg_data_url runs the chain: prepare_preview_image checks the shape and makes 8-bit
 * samples, resampling only when preview_fit_size asks for another size, then the JPEG bytes are
 * encoded as base64. Empty planes, unsupported shapes and a limit below 1 throw
 * std::invalid_argument before anything is encoded.
 */
#include "core/preview_encoding.h"

#include <stdexcept>

#include "core/display_conversion.h"
#include "core/resample.h"
#include "formats/codecs/jpeg_codec.h"

namespace lumenfield {

PreviewSize preview_fit_size(int64_t width, int64_t height, int64_t max_edge) {
    if (max_edge < 1) throw std::invalid_argument("The maximum preview edge must be at least 1 pixel");
    // Images are never enlarged. Past this line the longer edge exceeds max_edge, so the divisor
    // below is at least 2.
    if (width <= max_edge && height <= max_edge) return {width, height};
    const bool wide = width >= height;
    const int64_t limiting = wide ? width : height;
    const int64_t other = wide ? height : width;
    // Integer arithmetic: other * max_edge / limiting, rounded to the nearer of floor and ceiling.
    const __int128 scaled = static_cast<__int128>(other) * max_edge;
    // The quotient fits in 64 bits because the shorter edge is at most the longer one, which keeps
    // it within max_edge. 3000 x 2000 at 1000 gives 666, remainder 2000; twice that exceeds 3000,
    // so the height becomes 667. An exact half rounds down.
    int64_t side = static_cast<int64_t>(scaled / limiting);
    if (2 * (scaled % limiting) > limiting) ++side;
    // Very thin images would otherwise vanish: 10000 x 3 at 1000 rounds to 0 and becomes 1.
    if (side < 1) side = 1;
    return wide ? PreviewSize{max_edge, side} : PreviewSize{side, max_edge};
}

NdArray prepare_preview_image(const NdArray& plane, int64_t max_edge) {
    if (plane.ndim() == 0 || plane.size() == 0) throw std::invalid_argument("Image data is empty");
    NdArray image = plane;
    // A single trailing channel is dropped, so Y x X x 1 goes on as a 2-D grey image.
    if (image.ndim() == 3 && image.shape()[2] == 1) image = image.take(2, 0);
    if (image.ndim() != 2 && image.ndim() != 3)
        throw std::invalid_argument("Unsupported image shape: " + shape_to_string(plane.shape()));
    if (image.ndim() == 3 && image.shape()[2] != 3 && image.shape()[2] != 4)
        throw std::invalid_argument("Unsupported channel count: " + std::to_string(image.shape()[2]));

    // Rows come first in the shape, while preview_fit_size takes the width first.
    const int64_t h = image.shape()[0], w = image.shape()[1];
    const PreviewSize size = preview_fit_size(w, h, max_edge);
    NdArray out = (size.width == w && size.height == h)
                      ? to_uint8_display(image)
                      : to_uint8_display_resampled(image, size.width, size.height, ResampleFilter::lanczos);
    // Alpha takes part in the stretch (all samples share one range) but not in the picture.
    if (out.ndim() == 3 && out.shape()[2] == 4) out = out.slice(2, 0, 3).contiguous();
    return out;
}

std::string encode_preview_jpeg(const NdArray& image, int quality) { return codecs::encode_jpeg(image, quality); }

std::string base64_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of three bytes yields four characters: 4 bytes give 8, none give an
    // empty string.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise spread its
        // sign over the higher bits. "Man" packs to 0x4D616E and is written as "TWFu".
        const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                           static_cast<uint8_t>(bytes[i + 2]);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes left are padded with zero bits and filled up with '=': "M" gives "TQ=="
        // and "Ma" gives "TWE=".
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

OrderedJson JpegDataUrl::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["data_url"] = data_url;
    j["width"] = width;
    j["height"] = height;
    j["mime_type"] = mime_type;
    j["quality"] = quality;
    return j;
}

JpegDataUrl create_jpeg_data_url(const NdArray& plane, int64_t max_edge_px, int quality) {
    const NdArray image = prepare_preview_image(plane, max_edge_px);
    JpegDataUrl result;
    result.data_url = "data:image/jpeg;base64," + base64_encode(encode_preview_jpeg(image, quality));
    // The size reported is that of the preview, not of the source plane.
    result.width = image.shape()[1];
    result.height = image.shape()[0];
    return result;
}

}  // namespace lumenfield
