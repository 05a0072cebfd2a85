/*
 * Decodes JPEG streams into rows of 8-bit samples and encodes arrays to JPEG, turning the
 * library's fatal errors into JpegError. A decoder is used in the order load_tables, start, then
 * read_rows until it returns 0; the free decoding functions run that sequence through start_with
 * and read_all on a decoder of their own. Parsing, decoding and encoding run in small helpers that
 * set a jump point and report failure by return value, so the throw happens in ordinary C++ code
 * once the jump is over. State carries the library's struct, the error text and the strict flag
 * from call to call.
 */
#include "formats/codecs/jpeg_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace lumenfield::codecs {

// libjpeg reports fatal errors through error_exit, which must not return. We jump back out of
// the library with longjmp; the functions that call setjmp hold no C++ objects with destructors,
// so nothing is skipped by the jump.
struct JpegDecoder::State {
    jpeg_decompress_struct cinfo{};
    jpeg_progress_mgr progress{};
    struct ErrorManager {
        // Must stay the first member: the library hands back a pointer to pub, and the handlers
        // cast it to ErrorManager to reach the jump buffer and the message.
        jpeg_error_mgr pub;
        std::jmp_buf jump;
        char message[JMSG_LENGTH_MAX];
        // Warnings that mean lost pixels are fatal while pixels are still to come.
        bool strict = true;
    } err{};
    // True once jpeg_start_decompress has run for the current stream, so that read_scanlines
    // starts it on the first call and not again. abort, the end of the stream and a failed read
    // reset it.
    bool started = false;
};

namespace {

using State = JpegDecoder::State;

void on_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<State::ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// The warnings libjpeg gives when it fills in data it could not read.
bool means_lost_data(int code) {
    switch (code) {
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_JPEG_EOF:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_BOGUS_PROGRESSION:
            return true;
        default:
            return false;
    }
}

// A progressive stream of many scans costs a pass over the whole image for every scan: a small
// tile can keep a thread busy for many seconds. Like libjpeg-turbo's own tools, refuse more than
// MAX_JPEG_SCANS.
void on_progress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    // input_scan_number counts the scans met so far, so with a limit of 100 the 101st ends
    // decoding. The jump is taken directly, since on_error_exit would overwrite this message with
    // the library's text for its last message code.
    if (d->input_scan_number > MAX_JPEG_SCANS) {
        auto* err = reinterpret_cast<State::ErrorManager*>(cinfo->err);
        std::snprintf(err->message, sizeof err->message, "the progressive JPEG stream has more than %d scans",
                      MAX_JPEG_SCANS);
        std::longjmp(err->jump, 1);
    }
}

// Replaces the library's own handler, so a warning that is not turned into an error is neither
// printed nor counted. Negative levels are warnings, the rest trace messages. msg_code is already
// set here, which lets on_error_exit format the warning itself as the error text.
void on_emit_message(j_common_ptr cinfo, int level) {
    auto* err = reinterpret_cast<State::ErrorManager*>(cinfo->err);
    if (level < 0 && err->strict && means_lost_data(cinfo->err->msg_code)) on_error_exit(cinfo);
}

const unsigned char* bytes_of(std::span<const std::byte> s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

bool read_tables(State& s, const unsigned char* data, unsigned long size) {
    s.err.strict = true;
    if (setjmp(s.err.jump)) {
        jpeg_abort_decompress(&s.cinfo);
        return false;
    }
    jpeg_mem_src(&s.cinfo, data, size);
    // With FALSE a stream that ends without an image is accepted. The tables stay in cinfo for
    // later streams, because aborting a decompressor drops its image but keeps its tables.
    jpeg_read_header(&s.cinfo, FALSE);
    return true;
}

bool read_header(State& s, const unsigned char* data, unsigned long size, JpegColorTransform transform) {
    s.err.strict = true;
    if (setjmp(s.err.jump)) {
        jpeg_abort_decompress(&s.cinfo);
        return false;
    }
    jpeg_mem_src(&s.cinfo, data, size);
    jpeg_read_header(&s.cinfo, TRUE);
    // The colour overrides have to sit between jpeg_read_header, which sets the defaults, and
    // jpeg_calc_output_dimensions, which derives the output component count from them. Streams
    // with neither one nor three components keep the library's choice.
    if (s.cinfo.num_components == 3) {
        if (transform == JpegColorTransform::YCbCr) s.cinfo.jpeg_color_space = JCS_YCbCr;
        else if (transform == JpegColorTransform::None) s.cinfo.jpeg_color_space = JCS_RGB;
        s.cinfo.out_color_space = JCS_RGB;
    } else if (s.cinfo.num_components == 1) {
        s.cinfo.out_color_space = JCS_GRAYSCALE;
    }
    // Gives start() the output size without starting the decompressor, which for a progressive
    // stream would already read all of its scans.
    jpeg_calc_output_dimensions(&s.cinfo);
    return true;
}

// Returns the rows read (0 at the end, after finishing the stream), or -1 on failure.
int read_scanlines(State& s, JSAMPARRAY rows, int n) {
    // Set anew on each call, because the jump point made in read_header ended when that function
    // returned.
    if (setjmp(s.err.jump)) {
        jpeg_abort_decompress(&s.cinfo);
        return -1;
    }
    if (!s.started) {
        jpeg_start_decompress(&s.cinfo);
        s.started = true;
    }
    if (s.cinfo.output_scanline < s.cinfo.output_height)
        return static_cast<int>(jpeg_read_scanlines(&s.cinfo, rows, static_cast<JDIMENSION>(n)));
    // Every pixel is out: a missing end marker no longer loses anything.
    s.err.strict = false;
    jpeg_finish_decompress(&s.cinfo);
    return 0;
}

}  // namespace

JpegDecoder::JpegDecoder() : _s(std::make_unique<State>()) {
    State& s = *_s;
    s.cinfo.err = jpeg_std_error(&s.err.pub);
    s.err.pub.error_exit = on_error_exit;
    s.err.pub.emit_message = on_emit_message;
    s.err.message[0] = '\0';
    // Clears the struct except for its err pointer, so the error manager goes in before this call,
    // and the progress monitor and the memory limit after it.
    jpeg_create_decompress(&s.cinfo);
    s.progress.progress_monitor = on_progress;
    s.cinfo.progress = &s.progress;
    // Cap libjpeg's own working memory (progressive streams keep whole-image coefficients).
    s.cinfo.mem->max_memory_to_use = 1L << 30;
}

JpegDecoder::~JpegDecoder() { jpeg_destroy_decompress(&_s->cinfo); }

void JpegDecoder::load_tables(std::span<const std::byte> tables) {
    if (tables.empty()) return;
    abort();
    if (!read_tables(*_s, bytes_of(tables), static_cast<unsigned long>(tables.size())))
        throw JpegError(std::string("JPEG tables cannot be read: ") + _s->err.message);
}

JpegInfo JpegDecoder::start(std::span<const std::byte> data, JpegColorTransform transform) {
    abort();
    if (data.empty()) throw JpegError("JPEG stream is empty");
    if (!read_header(*_s, bytes_of(data), static_cast<unsigned long>(data.size()), transform))
        throw JpegError(std::string("JPEG decoding failed: ") + _s->err.message);
    return {static_cast<int>(_s->cinfo.output_width), static_cast<int>(_s->cinfo.output_height),
            _s->cinfo.output_components};
}

int JpegDecoder::read_rows(std::byte* const* rows, int n) {
    const int got = read_scanlines(*_s, reinterpret_cast<JSAMPARRAY>(const_cast<std::byte**>(rows)), n);
    if (got < 0) {
        _s->started = false;
        throw JpegError(std::string("JPEG decoding failed: ") + _s->err.message);
    }
    if (got == 0) _s->started = false;
    return got;
}

void JpegDecoder::abort() {
    jpeg_abort_decompress(&_s->cinfo);
    _s->started = false;
}

namespace {

// Decodes every row of a started image, row r at out + r * row_stride.
void read_all(JpegDecoder& d, const JpegInfo& info, std::byte* out, std::size_t row_stride) {
    // One pointer per row, set once (libjpeg hands out a row or two per call).
    const int h = std::max(info.height, 1);
    std::vector<std::byte*> rows(static_cast<std::size_t>(h));
    for (int r = 0; r < h; ++r) rows[static_cast<std::size_t>(r)] = out + static_cast<std::size_t>(r) * row_stride;
    int done = 0;
    while (true) {
        // After the last row one more call is needed to finish the stream, and it still has to
        // pass a valid row pointer and a count of at least 1. With h = 3 and done = 3 this gives
        // at = 2 and a count of 1; read_rows writes nothing there and returns 0.
        const int at = std::min(done, h - 1);
        const int got = d.read_rows(rows.data() + at, std::max(h - done, 1));
        if (got == 0) return;
        done += got;
    }
}

JpegInfo start_with(JpegDecoder& d, std::span<const std::byte> data, const JpegDecodeOptions& options) {
    // Tables go in first: load_tables drops a started image, so the other order would lose the
    // header just read.
    d.load_tables(options.tables);
    return d.start(data, options.color_transform);
}

struct Encoder {
    jpeg_compress_struct cinfo;
    State::ErrorManager err;
    bool created = false;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
};

// Lives in encode_jpeg and not in encode_rows, because the function that calls setjmp must hold no
// object with a destructor.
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
    // Fitted Huffman tables need the statistics of the whole image, so the library holds back its
    // coefficients and writes the data in jpeg_finish_compress, which can therefore still fail.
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

// Packs one row tightly by walking byte strides, so padded or reordered views work too. For packed
// RGBA, sx is 4, sc is 1 and comps is 3: pixel 2 reads bytes 8 to 10 of the row and writes row[6]
// to row[8], skipping the alpha at byte 11.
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
    JpegDecoder d;
    return start_with(d, data, options);
}

NdArray decode_jpeg(std::span<const std::byte> data, const JpegDecodeOptions& options) {
    JpegDecoder d;
    const JpegInfo info = start_with(d, data, options);
    const int64_t w = info.width, h = info.height, comps = info.components;
    const std::size_t need = static_cast<std::size_t>(w * h * comps);
    if (options.max_output_bytes && need > options.max_output_bytes)
        throw JpegError("JPEG image of " + std::to_string(w) + "x" + std::to_string(h) +
                        " pixels exceeds the size limit");
    NdArray out = NdArray::empty(DType::u8, comps == 1 ? Shape{h, w} : Shape{h, w, comps});
    read_all(d, info, out.data(), static_cast<std::size_t>(w * comps));
    return out;
}

void decode_jpeg_into(std::span<const std::byte> data, const JpegDecodeOptions& options, const JpegInfo& expect,
                      std::byte* out, std::size_t row_stride) {
    JpegDecoder d;
    const JpegInfo info = start_with(d, data, options);
    if (info.width != expect.width || info.height != expect.height || info.components != expect.components)
        throw JpegError("JPEG image of " + std::to_string(info.width) + "x" + std::to_string(info.height) +
                        " pixels and " + std::to_string(info.components) + " components is not the size expected");
    read_all(d, info, out, row_stride);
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
    // Must agree with the count that fill_image_row works out, as the row buffer is sized from
    // this one: both give 3 for RGB and for RGBA.
    const int comps = samples == 1 ? 1 : 3;
    std::vector<unsigned char> row(static_cast<std::size_t>(w * comps));
    Encoder e{};
    EncoderGuard guard(e);
    if (!encode_rows(e, static_cast<int>(w), static_cast<int>(h), comps, quality, fill_image_row, &image, row.data()))
        throw JpegError(std::string("JPEG encoding failed: ") + e.err.message);
    return std::string(reinterpret_cast<const char*>(e.out), e.out_size);
}

}  // namespace lumenfield::codecs
