#include "formats/codecs/jpeg_codec.h"

#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>
#include <string>

#include <jpeglib.h>

namespace lumenfield::codecs {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return. We jump back out of
// the library with longjmp; the functions that call setjmp hold no C++ objects with destructors,
// so nothing is skipped by the jump.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Corrupt-data warnings are not fatal; libjpeg fills what it cannot read.
void on_emit_message(j_common_ptr, int) {}

struct Decoder {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    bool created = false;
};

// Phase 1: create, read the tables (if any) and the header, choose the output colour space.
// Returns false with err.message set on failure.
bool read_header(Decoder& d, const unsigned char* data, unsigned long size,
                 const unsigned char* tables, unsigned long tables_size,
                 JpegColorTransform transform) {
    d.cinfo.err = jpeg_std_error(&d.err.pub);
    d.err.pub.error_exit = on_error_exit;
    d.err.pub.emit_message = on_emit_message;
    d.err.message[0] = '\0';
    if (setjmp(d.err.jump)) return false;
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    // Cap libjpeg's own working memory (progressive streams keep whole-image coefficients).
    d.cinfo.mem->max_memory_to_use = 1L << 30;
    if (tables_size > 0) {
        jpeg_mem_src(&d.cinfo, tables, tables_size);
        jpeg_read_header(&d.cinfo, FALSE);
    }
    jpeg_mem_src(&d.cinfo, data, size);
    jpeg_read_header(&d.cinfo, TRUE);
    if (d.cinfo.num_components == 3) {
        if (transform == JpegColorTransform::YCbCr) d.cinfo.jpeg_color_space = JCS_YCbCr;
        else if (transform == JpegColorTransform::None) d.cinfo.jpeg_color_space = JCS_RGB;
        d.cinfo.out_color_space = JCS_RGB;
    } else if (d.cinfo.num_components == 1) {
        d.cinfo.out_color_space = JCS_GRAYSCALE;
    }
    jpeg_calc_output_dimensions(&d.cinfo);
    return true;
}

// Phase 2: decode every scanline into `out` (rows of `row_bytes`).
bool decode_into(Decoder& d, unsigned char* out, std::size_t row_bytes) {
    if (setjmp(d.err.jump)) return false;
    jpeg_start_decompress(&d.cinfo);
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        JSAMPROW row = out + static_cast<std::size_t>(d.cinfo.output_scanline) * row_bytes;
        jpeg_read_scanlines(&d.cinfo, &row, 1);
    }
    jpeg_finish_decompress(&d.cinfo);
    return true;
}

class DecoderGuard {
public:
    explicit DecoderGuard(Decoder& d) : _d(d) {}
    ~DecoderGuard() {
        if (_d.created) jpeg_destroy_decompress(&_d.cinfo);
    }

private:
    Decoder& _d;
};

const unsigned char* bytes_of(std::span<const std::byte> s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

void open_header(Decoder& d, std::span<const std::byte> data, const JpegDecodeOptions& options) {
    if (data.empty()) throw JpegError("JPEG stream is empty");
    if (!read_header(d, bytes_of(data), static_cast<unsigned long>(data.size()),
                     bytes_of(options.tables), static_cast<unsigned long>(options.tables.size()),
                     options.color_transform))
        throw JpegError(std::string("JPEG decoding failed: ") + d.err.message);
}


struct Encoder {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    bool created = false;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
};

class EncoderGuard {
public:
    explicit EncoderGuard(Encoder& e) : _e(e) {}
    ~EncoderGuard() {
        if (_e.created) jpeg_destroy_compress(&_e.cinfo);
        std::free(_e.out);  // jpeg_mem_dest's buffer is ours once the library is done with it
    }

private:
    Encoder& _e;
};

using FillRow = void (*)(const void* context, int64_t y, unsigned char* row);

// Writes height rows, each produced into `row` by fill. Returns false with err.message set.
bool encode_rows(Encoder& e, int width, int height, int components, int quality, FillRow fill,
                 const void* context, unsigned char* row) {
    e.cinfo.err = jpeg_std_error(&e.err.pub);
    e.err.pub.error_exit = on_error_exit;
    e.err.pub.emit_message = on_emit_message;
    if (setjmp(e.err.jump)) return false;
    jpeg_create_compress(&e.cinfo);
    e.created = true;
    jpeg_mem_dest(&e.cinfo, &e.out, &e.out_size);
    e.cinfo.image_width = static_cast<JDIMENSION>(width);
    e.cinfo.image_height = static_cast<JDIMENSION>(height);
    e.cinfo.input_components = components;
    e.cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&e.cinfo);
    jpeg_set_quality(&e.cinfo, quality, TRUE);
    e.cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&e.cinfo, TRUE);
    for (int64_t y = 0; y < height; ++y) {
        fill(context, y, row);
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&e.cinfo, rows, 1);
    }
    jpeg_finish_compress(&e.cinfo);
    return true;
}

void fill_image_row(const void* context, int64_t y, unsigned char* row) {
    const NdArray& image = *static_cast<const NdArray*>(context);
    const int64_t w = image.shape()[1];
    const int64_t comps = image.ndim() == 3 ? std::min<int64_t>(image.shape()[2], 3) : 1;
    const auto* base = reinterpret_cast<const unsigned char*>(image.data()) + y * image.strides()[0];
    const int64_t sx = image.strides()[1];
    const int64_t sc = image.ndim() == 3 ? image.strides()[2] : 0;
    for (int64_t x = 0; x < w; ++x)
        for (int64_t c = 0; c < comps; ++c) row[x * comps + c] = base[x * sx + c * sc];
}

}  // namespace

JpegInfo read_jpeg_info(std::span<const std::byte> data, const JpegDecodeOptions& options) {
    Decoder d{};
    DecoderGuard guard(d);
    open_header(d, data, options);
    return {static_cast<int>(d.cinfo.output_width), static_cast<int>(d.cinfo.output_height),
            d.cinfo.output_components};
}

NdArray decode_jpeg(std::span<const std::byte> data, const JpegDecodeOptions& options) {
    Decoder d{};
    DecoderGuard guard(d);
    open_header(d, data, options);
    const int64_t w = d.cinfo.output_width;
    const int64_t h = d.cinfo.output_height;
    const int64_t comps = d.cinfo.output_components;
    const std::size_t need = static_cast<std::size_t>(w * h * comps);
    if (options.max_output_bytes && need > options.max_output_bytes)
        throw JpegError("JPEG image of " + std::to_string(w) + "x" + std::to_string(h) +
                        " pixels exceeds the size limit");
    Shape shape = comps == 1 ? Shape{h, w} : Shape{h, w, comps};
    NdArray out = NdArray::empty(DType::u8, shape);
    if (!decode_into(d, reinterpret_cast<unsigned char*>(out.data()),
                     static_cast<std::size_t>(w * comps)))
        throw JpegError(std::string("JPEG decoding failed: ") + d.err.message);
    return out;
}

void decode_jpeg_into(std::span<const std::byte> data, const JpegDecodeOptions& options, const JpegInfo& expect,
                      std::byte* out, std::size_t row_stride) {
    Decoder d{};
    DecoderGuard guard(d);
    open_header(d, data, options);
    if (static_cast<int>(d.cinfo.output_width) != expect.width || static_cast<int>(d.cinfo.output_height) != expect.height ||
        d.cinfo.output_components != expect.components)
        throw JpegError("JPEG image of " + std::to_string(d.cinfo.output_width) + "x" +
                        std::to_string(d.cinfo.output_height) + " pixels and " +
                        std::to_string(d.cinfo.output_components) + " components is not the size expected");
    if (!decode_into(d, reinterpret_cast<unsigned char*>(out), row_stride))
        throw JpegError(std::string("JPEG decoding failed: ") + d.err.message);
}

std::string encode_jpeg(const NdArray& image, int quality) {
    if (image.dtype() != DType::u8) throw std::invalid_argument("JPEG encoding needs unsigned 8-bit samples");
    const int64_t samples = image.ndim() == 3 ? image.shape()[2] : 1;
    if ((image.ndim() != 2 && image.ndim() != 3) || (samples != 1 && samples != 3 && samples != 4))
        throw std::invalid_argument("JPEG encoding needs a grey, RGB or RGBA image");
    if (quality < 1 || quality > 100) throw std::invalid_argument("JPEG quality must be between 1 and 100");
    const int64_t h = image.shape()[0], w = image.shape()[1];
    if (w <= 0 || h <= 0 || w > JPEG_MAX_DIMENSION || h > JPEG_MAX_DIMENSION)
        throw std::invalid_argument("JPEG encoding needs between 1 and 65500 pixels on each side");
    const int comps = samples == 1 ? 1 : 3;
    std::vector<unsigned char> row(static_cast<std::size_t>(w * comps));
    Encoder e{};
    EncoderGuard guard(e);
    if (!encode_rows(e, static_cast<int>(w), static_cast<int>(h), comps, quality, fill_image_row, &image, row.data()))
        throw JpegError(std::string("JPEG encoding failed: ") + e.err.message);
    return std::string(reinterpret_cast<const char*>(e.out), e.out_size);
}

}  // namespace lumenfield::codecs
