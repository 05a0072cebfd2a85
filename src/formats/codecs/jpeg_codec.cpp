#include "formats/codecs/jpeg_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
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

}  // namespace lumenfield::codecs
