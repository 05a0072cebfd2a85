#include "formats/codecs/jpeg2000_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#ifdef LUMENFIELD_HAVE_OPENJPEG
#include <openjpeg.h>
#endif

namespace lumenfield::codecs {

// Stands outside the conditional so that builds with and without OpenJPEG both define it.
std::string missing_decoder_text(const std::string& codec, const std::string& library) {
    return "this build has no " + codec + " decoder (" + library + ")";
}

#ifndef LUMENFIELD_HAVE_OPENJPEG

bool jpeg2000_available() { return false; }

Jpeg2000Info decode_jpeg2000_into(std::span<const std::byte>, Jpeg2000Color, int, std::byte*,
                                  std::size_t, int, int, std::size_t) {
    throw Jpeg2000Error(missing_decoder_text("JPEG 2000", "OpenJPEG"));
}

NdArray decode_jpeg2000(std::span<const std::byte>, Jpeg2000Color, std::size_t) {
    throw Jpeg2000Error(missing_decoder_text("JPEG 2000", "OpenJPEG"));
}

Jpeg2000Image decode_jpeg2000_samples(std::span<const std::byte>, const std::function<void(const Jpeg2000Image&)>&) {
    throw Jpeg2000Error(missing_decoder_text("JPEG 2000", "OpenJPEG"));
}

// The text is spelled out here because missing_decoder_text would say "decoder".
std::vector<std::byte> encode_jpeg2000(const NdArray&, const Jpeg2000EncodeOptions&) {
    throw Jpeg2000Error("this build has no JPEG 2000 encoder (OpenJPEG)");
}

#else

bool jpeg2000_available() { return true; }

namespace {

// ---- memory streams ---------------------------------------------------------------------------

struct ReadBuffer {
    // Borrowed from the caller, not copied. The skip and seek callbacks keep pos at or below size.
    const unsigned char* data;
    OPJ_SIZE_T size;
    OPJ_SIZE_T pos;
};

OPJ_SIZE_T read_fn(void* buf, OPJ_SIZE_T n, void* user) {
    auto* b = static_cast<ReadBuffer*>(user);
    // OpenJPEG expects -1 at the end of the data; a count of 0 would not tell it to stop.
    if (b->pos >= b->size) return static_cast<OPJ_SIZE_T>(-1);  // end of stream
    const OPJ_SIZE_T k = std::min(n, b->size - b->pos);
    std::memcpy(buf, b->data + b->pos, k);
    b->pos += k;
    return k;
}

// Returns the distance moved. A backward skip past the start is refused and leaves pos alone; a
// forward one is clipped at the end: with size 100 and pos 90, a skip of 20 moves 10 and returns
// 10.
OPJ_OFF_T read_skip_fn(OPJ_OFF_T n, void* user) {
    auto* b = static_cast<ReadBuffer*>(user);
    if (n < 0) {
        const auto back = static_cast<OPJ_SIZE_T>(-n);
        if (back > b->pos) return -1;
        b->pos -= back;
        return n;
    }
    const OPJ_SIZE_T k = std::min(static_cast<OPJ_SIZE_T>(n), b->size - std::min(b->pos, b->size));
    b->pos += k;
    return static_cast<OPJ_OFF_T>(k);
}

OPJ_BOOL read_seek_fn(OPJ_OFF_T n, void* user) {
    auto* b = static_cast<ReadBuffer*>(user);
    // A seek to exactly size is accepted; the next read then reports the end.
    if (n < 0 || static_cast<OPJ_SIZE_T>(n) > b->size) return OPJ_FALSE;
    b->pos = static_cast<OPJ_SIZE_T>(n);
    return OPJ_TRUE;
}

// Output that grows on demand. pos may lie before the end of data, so that bytes already written
// can be replaced after a seek back.
struct WriteBuffer {
    std::vector<std::byte> data;
    std::size_t pos = 0;
};

OPJ_SIZE_T write_fn(void* buf, OPJ_SIZE_T n, void* user) {
    auto* b = static_cast<WriteBuffer*>(user);
    // Grows just by what runs past the end: 20 bytes at pos 90 of 100 overwrite 10 and extend the
    // buffer to 110.
    if (b->pos + n > b->data.size()) b->data.resize(b->pos + n);
    std::memcpy(b->data.data() + b->pos, buf, n);
    b->pos += n;
    return n;
}

// Moving beyond the end extends the buffer with zero bytes, so data covers everything up to pos. A
// move to before the start is refused.
OPJ_OFF_T write_skip_fn(OPJ_OFF_T n, void* user) {
    auto* b = static_cast<WriteBuffer*>(user);
    if (n < 0 && static_cast<std::size_t>(-n) > b->pos) return -1;
    b->pos = static_cast<std::size_t>(static_cast<OPJ_OFF_T>(b->pos) + n);
    if (b->pos > b->data.size()) b->data.resize(b->pos);
    return n;
}

// Takes an absolute position and, like a skip, fills any gap with zeros.
OPJ_BOOL write_seek_fn(OPJ_OFF_T n, void* user) {
    auto* b = static_cast<WriteBuffer*>(user);
    if (n < 0) return OPJ_FALSE;
    b->pos = static_cast<std::size_t>(n);
    if (b->pos > b->data.size()) b->data.resize(b->pos);
    return OPJ_TRUE;
}

// ---- owners -----------------------------------------------------------------------------------

struct CodecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using CodecPtr = std::unique_ptr<opj_codec_t, CodecDeleter>;
using StreamPtr = std::unique_ptr<opj_stream_t, StreamDeleter>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageDeleter>;

// OpenJPEG reports through callbacks; we keep the last error text for the exception.
void on_error(const char* msg, void* user) {
    // user is the string registered along with the handler, so it must live as long as the codec
    // may report.
    auto* s = static_cast<std::string*>(user);
    *s = msg ? msg : "";
    while (!s->empty() && (s->back() == '\n' || s->back() == '\r')) s->pop_back();
}
// Swallows warnings and notes, so that they do not replace the error text kept for the exception.
void on_quiet(const char*, void*) {}

[[noreturn]] void fail(const std::string& what, const std::string& detail) {
    throw Jpeg2000Error(detail.empty() ? what : what + ": " + detail);
}

// Compares the 12-byte signature box that opens a JP2 file. Anything else, including shorter data,
// is taken to be a bare codestream.
bool is_jp2_file(std::span<const std::byte> d) {
    static const unsigned char sig[12] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    return d.size() >= 12 && std::memcmp(d.data(), sig, 12) == 0;
}

inline uint8_t clamp_u8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// One component's sample at output pixel (x, y), scaled to 8 bits.
struct ComponentReader {
    // Points into the OpenJPEG image, so a reader is built after decoding and must not outlive
    // that image.
    const OPJ_INT32* data = nullptr;
    int w = 0, h = 0;
    int dx = 1, dy = 1;
    int off_x = 0, off_y = 0;  // first reference-grid pixel of the image, in component units
    int shift = 0;             // right shift (> 0) or left shift (< 0) to reach 8 bits
    int bias = 0;              // added to signed samples

    explicit ComponentReader(const opj_image_comp_t& c) {
        data = c.data;
        w = static_cast<int>(c.w);
        h = static_cast<int>(c.h);
        dx = std::max<int>(1, static_cast<int>(c.dx));
        dy = std::max<int>(1, static_cast<int>(c.dy));
        off_x = static_cast<int>(c.x0);
        off_y = static_cast<int>(c.y0);
        // 12-bit samples give a shift of 4 (4095 becomes 255); 1-bit samples give -7 (1 becomes
        // 128).
        shift = static_cast<int>(c.prec) - 8;
        // Half the range, which moves signed samples to start at zero: for 8 bits 128 is added, so
        // -128..127 becomes 0..255.
        bias = c.sgnd ? (1 << (std::max<int>(1, static_cast<int>(c.prec)) - 1)) : 0;
    }
    // True when a row's samples can be used by plain index without column() or scale(). dy is left
    // out because row() has already dealt with it.
    bool plain() const { return dx == 1 && off_x == 0 && shift == 0 && bias == 0; }
    // Row of the component that covers reference-grid row ry.
    const OPJ_INT32* row(long ry) const {
        // With dy 2 and no offset, grid rows 4 and 5 both read component row 2. The clamp repeats
        // the edge row when the grid reaches past the component; it needs h of at least 1, which
        // Session::decode() checks.
        long cy = ry / dy - off_y;
        cy = std::clamp<long>(cy, 0, h - 1);
        return data + static_cast<std::size_t>(cy) * static_cast<std::size_t>(w);
    }
    // Subsampled columns are repeated, not interpolated: with dx 2, grid columns 6 and 7 both give
    // 3. For an image starting at grid column 100 with dx 1, off_x is 100 and the first output
    // pixel reads column 0.
    int column(long rx) const {
        long cx = rx / dx - off_x;
        return static_cast<int>(std::clamp<long>(cx, 0, w - 1));
    }
    // The bias is in the component's own precision, so it is added before the shift: a signed
    // 12-bit 2047 becomes 4095, then 255. The result is not clamped; callers do that.
    int scale(OPJ_INT32 v) const {
        v += bias;
        if (shift > 0) v >>= shift;
        else if (shift < 0) v <<= -shift;
        return v;
    }
};

}  // namespace

namespace {

// One decoding run: codec, memory stream and the image whose header has been read.
struct Session {
    // Members are destroyed in reverse order, so the codec and stream go before the message and
    // buffer they hold addresses of. For the same reason a Session must stay where it was built.
    std::string message;
    ReadBuffer buffer{};
    CodecPtr codec;
    StreamPtr stream;
    ImagePtr image;
    uint64_t width = 0, height = 0;

    // The delegated constructor has read the header by the time these limits are checked, and
    // decode() has not yet run. Both sides fit in 32 bits, so their product cannot overflow 64.
    Session(std::span<const std::byte> data, std::size_t max_pixels) : Session(data) {
        if (width * height > max_pixels)
            throw Jpeg2000Error("JPEG 2000 image of " + std::to_string(width) + "x" + std::to_string(height) +
                                " pixels exceeds the size limit");
        if (image->numcomps == 0 || image->numcomps > 4)
            throw Jpeg2000Error("JPEG 2000 image has " + std::to_string(image->numcomps) + " components");
        for (OPJ_UINT32 i = 0; i < image->numcomps; ++i) {
            const auto& c = image->comps[i];
            // Precision of 1 to 16 bits keeps ComponentReader's shift between -7 and 8, and
            // nonzero steps keep its divisions valid.
            if (c.prec == 0 || c.prec > 16 || c.dx == 0 || c.dy == 0 || c.dx > 4 || c.dy > 4)
                throw Jpeg2000Error("JPEG 2000 component layout is not supported");
        }
    }

    // Reads the header only.
    explicit Session(std::span<const std::byte> data) {
        // Used directly by decode_jpeg2000_samples, where the limits of the other constructor do
        // not apply and the accept callback decides instead.
        if (data.empty()) throw Jpeg2000Error("JPEG 2000 stream is empty");
        codec.reset(opj_create_decompress(is_jp2_file(data) ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
        if (!codec) throw Jpeg2000Error("cannot create a JPEG 2000 decoder");
        opj_set_error_handler(codec.get(), on_error, &message);
        opj_set_warning_handler(codec.get(), on_quiet, nullptr);
        opj_set_info_handler(codec.get(), on_quiet, nullptr);
        opj_dparameters_t params;
        opj_set_default_decoder_parameters(&params);
        if (!opj_setup_decoder(codec.get(), &params)) fail("JPEG 2000 decoder set-up failed", message);
        // The compressed bytes are borrowed, so the caller must keep them until decode() has
        // returned.
        buffer = {reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0};
        // OpenJPEG's own read buffer: the size of the input, but at most 1 MiB. OPJ_TRUE makes it
        // an input stream.
        stream.reset(opj_stream_create(std::min<OPJ_SIZE_T>(data.size(), 1 << 20), OPJ_TRUE));
        if (!stream) throw Jpeg2000Error("cannot create a JPEG 2000 stream");
        opj_stream_set_user_data(stream.get(), &buffer, nullptr);
        // The callbacks cannot tell OpenJPEG how much data there is; it uses this length to work
        // out how many bytes remain.
        opj_stream_set_user_data_length(stream.get(), data.size());
        opj_stream_set_read_function(stream.get(), read_fn);
        opj_stream_set_skip_function(stream.get(), read_skip_fn);
        opj_stream_set_seek_function(stream.get(), read_seek_fn);
        opj_image_t* raw = nullptr;
        if (!opj_read_header(stream.get(), codec.get(), &raw)) {
            // raw has no owner yet, and fail() throws, so it has to be released here.
            if (raw) opj_image_destroy(raw);
            fail("JPEG 2000 header cannot be read", message);
        }
        image.reset(raw);
        // The image is the area from (x0, y0) to (x1, y1) on the reference grid: 100 to 612 is 512
        // wide. The comparison stops a reversed pair from wrapping round in unsigned arithmetic;
        // it gives 0 and is refused below.
        width = image->x1 > image->x0 ? image->x1 - image->x0 : 0;
        height = image->y1 > image->y0 ? image->y1 - image->y0 : 0;
        if (width == 0 || height == 0) throw Jpeg2000Error("JPEG 2000 image has no pixels");
    }

    // Call once, before write(). Besides running the decoder it makes sure that each component has
    // samples and a nonzero size, on which the clamping in ComponentReader depends.
    void decode() {
        if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get()))
            fail("JPEG 2000 decoding failed", message);
        for (OPJ_UINT32 i = 0; i < image->numcomps; ++i)
            if (!image->comps[i].data || image->comps[i].w == 0 || image->comps[i].h == 0)
                throw Jpeg2000Error("JPEG 2000 decoding produced no data");
    }

    // Interleaves the decoded components into `out` (see decode_jpeg2000_into).
    void write(Jpeg2000Color color, std::byte* out, std::size_t out_row_bytes, int out_rows, int out_cols) const {
        const int n = static_cast<int>(image->numcomps);
        // Just the overlap of image and output is converted. A 240-pixel-wide image in a 256-pixel
        // row leaves 16 pixels, which are zeroed at the end of the row.
        const int rows = std::min<int>(out_rows, static_cast<int>(height));
        const int cols = std::min<int>(out_cols, static_cast<int>(width));
        std::vector<ComponentReader> comps;
        comps.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) comps.emplace_back(image->comps[i]);
        // With fewer than three components there is no chroma to convert, so the samples are
        // copied as they are.
        const bool ycc = color == Jpeg2000Color::YCbCr && n >= 3;
        // Components are addressed by reference-grid position, which need not start at 0, so
        // output coordinates are shifted by the image origin.
        const long x0 = static_cast<long>(image->x0), y0 = static_cast<long>(image->y0);
        for (int y = 0; y < rows; ++y) {
            auto* dst = reinterpret_cast<uint8_t*>(out + static_cast<std::size_t>(y) * out_row_bytes);
            const long ry = y0 + y;
            if (ycc) {
                const OPJ_INT32* r0 = comps[0].row(ry);
                const OPJ_INT32* r1 = comps[1].row(ry);
                const OPJ_INT32* r2 = comps[2].row(ry);
                for (int x = 0; x < cols; ++x) {
                    const long rx = x0 + x;
                    const int Y = comps[0].scale(r0[comps[0].column(rx)]);
                    // Chroma is stored around 128; taking that off makes neutral colour 0.
                    const int Cb = comps[1].scale(r1[comps[1].column(rx)]) - 128;
                    const int Cr = comps[2].scale(r2[comps[2].column(rx)]) - 128;
                    // Full-range BT.601 in 16-bit fixed point.
                    dst[x * n + 0] = clamp_u8(Y + ((91881 * Cr + 32768) >> 16));
                    dst[x * n + 1] = clamp_u8(Y - ((22554 * Cb + 46802 * Cr - 32768) >> 16));
                    // 116130 is 1.772 times 65536, and 32768 is one half, so the shift rounds to
                    // nearest: a Cb of 127 adds 225.
                    dst[x * n + 2] = clamp_u8(Y + ((116130 * Cb + 32768) >> 16));
                }
            }
            // After a colour conversion this handles just a fourth component, if there is one;
            // otherwise it copies them all.
            for (int k = ycc ? 3 : 0; k < n; ++k) {
                const ComponentReader& c = comps[static_cast<std::size_t>(k)];
                const OPJ_INT32* r = c.row(ry);
                // The direct copy skips clamping of the column index, so it also needs the
                // component to be at least cols wide and the image to start at grid column 0.
                if (c.plain() && x0 == 0 && c.w >= cols) {
                    for (int x = 0; x < cols; ++x) dst[x * n + k] = clamp_u8(r[x]);
                } else {
                    for (int x = 0; x < cols; ++x) dst[x * n + k] = clamp_u8(c.scale(r[c.column(x0 + x)]));
                }
            }
            if (cols < out_cols)
                std::memset(dst + static_cast<std::size_t>(cols) * n, 0, static_cast<std::size_t>(out_cols - cols) * n);
        }
        for (int y = rows; y < out_rows; ++y)
            std::memset(out + static_cast<std::size_t>(y) * out_row_bytes, 0, static_cast<std::size_t>(out_cols) * n);
    }
};

}  // namespace

Jpeg2000Info decode_jpeg2000_into(std::span<const std::byte> data, Jpeg2000Color color,
                                  int expected_components, std::byte* out,
                                  std::size_t out_row_bytes, int out_rows, int out_cols,
                                  std::size_t max_pixels) {
    Session s(data, max_pixels);
    // The count sets the pixel stride in write(), so a mismatch would run past the rows the caller
    // laid out; it is refused before decoding.
    if (static_cast<int>(s.image->numcomps) != expected_components)
        throw Jpeg2000Error("JPEG 2000 image has " + std::to_string(s.image->numcomps) + " components, expected " +
                            std::to_string(expected_components));
    s.decode();
    s.write(color, out, out_row_bytes, out_rows, out_cols);
    // These are the image's own sizes, which may be larger or smaller than the area written.
    return {static_cast<int>(s.width), static_cast<int>(s.height), static_cast<int>(s.image->numcomps)};
}

NdArray decode_jpeg2000(std::span<const std::byte> data, Jpeg2000Color color, std::size_t max_pixels) {
    Session s(data, max_pixels);
    const auto h = static_cast<int64_t>(s.height), w = static_cast<int64_t>(s.width);
    const int64_t n = s.image->numcomps;
    // The array has exactly the image's size and tightly packed rows, so write() fills all of it
    // and the uninitialised memory does not show.
    NdArray out = NdArray::empty(DType::u8, n == 1 ? Shape{h, w} : Shape{h, w, n});
    s.decode();
    s.write(color, out.data(), static_cast<std::size_t>(w * n), static_cast<int>(h), static_cast<int>(w));
    return out;
}

Jpeg2000Image decode_jpeg2000_samples(std::span<const std::byte> data,
                                      const std::function<void(const Jpeg2000Image&)>& accept) {
    // Shared because the returned components point into this Session's image, which has to outlive
    // the call.
    auto s = std::make_shared<Session>(data);
    Jpeg2000Image out;
    out.width = static_cast<int>(s->width);
    out.height = static_cast<int>(s->height);
    // Runs twice, since decoding fills in the sample pointers; the list is cleared first so that
    // the second run replaces the header-only entries.
    auto describe = [&] {
        out.components.clear();
        for (OPJ_UINT32 i = 0; i < s->image->numcomps; ++i) {
            const opj_image_comp_t& c = s->image->comps[i];
            out.components.push_back({static_cast<int>(c.prec), c.sgnd != 0, static_cast<int>(c.dx), static_cast<int>(c.dy),
                                      static_cast<int>(c.w), static_cast<int>(c.h), c.data});
        }
    };
    describe();
    // An exception from accept leaves before decode() and releases the Session.
    if (accept) accept(out);
    s->decode();
    describe();
    // Shares ownership of the whole Session under an untyped pointer, so callers need not know
    // OpenJPEG's types.
    out.owner = std::shared_ptr<const void>(s, s.get());
    return out;
}

std::vector<std::byte> encode_jpeg2000(const NdArray& rgb_in, const Jpeg2000EncodeOptions& options) {
    if (rgb_in.dtype() != DType::u8 || rgb_in.ndim() != 3 || rgb_in.dim(2) != 3)
        throw Jpeg2000Error("JPEG 2000 encoding needs a (height, width, 3) uint8 array");
    // The loops below index pixels as y * w + x, which needs rows without gaps.
    const NdArray rgb = rgb_in.contiguous();
    const int h = static_cast<int>(rgb.dim(0)), w = static_cast<int>(rgb.dim(1));
    if (w <= 0 || h <= 0) throw Jpeg2000Error("JPEG 2000 encoding needs a non-empty image");
    const bool ycc = options.color == Jpeg2000Color::YCbCr;
    // Other chroma steps are brought into 1..2; RGB planes are not subsampled.
    const int cdx = ycc ? std::clamp(options.chroma_dx, 1, 2) : 1;

    opj_image_cmptparm_t parms[3];
    // Fields not set below, such as the component origins, must be zero.
    std::memset(parms, 0, sizeof parms);
    for (int i = 0; i < 3; ++i) {
        const int dx = i == 0 ? 1 : cdx;
        parms[i].dx = static_cast<OPJ_UINT32>(dx);
        parms[i].dy = 1;
        // Rounded up so that an odd last column keeps its chroma: width 5 at step 2 gives 3
        // columns.
        parms[i].w = static_cast<OPJ_UINT32>((w + dx - 1) / dx);
        parms[i].h = static_cast<OPJ_UINT32>(h);
        parms[i].prec = 8;
        parms[i].sgnd = 0;
    }
    ImagePtr image(opj_image_create(3, parms, ycc ? OPJ_CLRSPC_SYCC : OPJ_CLRSPC_SRGB));
    if (!image) throw Jpeg2000Error("cannot create a JPEG 2000 image");
    // The image extent has to be set separately from the component sizes, and must agree with
    // them: OpenJPEG divides it by dx, rounding up, as above.
    image->x0 = 0;
    image->y0 = 0;
    image->x1 = static_cast<OPJ_UINT32>(w);
    image->y1 = static_cast<OPJ_UINT32>(h);
    const auto* src = rgb.ptr<uint8_t>();
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = src + (static_cast<std::size_t>(y) * w + x) * 3;
            const double R = p[0], G = p[1], B = p[2];
            if (!ycc) {
                for (int k = 0; k < 3; ++k) image->comps[k].data[static_cast<std::size_t>(y) * w + x] = p[k];
                continue;
            }
            // The weights add up to 1, so Y stays within 0..255 and needs no clamp.
            const double Y = 0.299 * R + 0.587 * G + 0.114 * B;
            image->comps[0].data[static_cast<std::size_t>(y) * w + x] = static_cast<OPJ_INT32>(std::lround(Y));
        }
        if (!ycc) continue;
        const int cw = static_cast<int>(parms[1].w);
        for (int cx = 0; cx < cw; ++cx) {
            double cb = 0, cr = 0;
            int count = 0;
            // Averages the chroma of the pixels one sample covers. At width 5 and step 2 the third
            // sample covers pixel 4 alone, so the sum is divided by the actual count.
            for (int x = cx * cdx; x < std::min(w, (cx + 1) * cdx); ++x, ++count) {
                const uint8_t* p = src + (static_cast<std::size_t>(y) * w + x) * 3;
                cb += 128.0 - 0.168736 * p[0] - 0.331264 * p[1] + 0.5 * p[2];
                cr += 128.0 + 0.5 * p[0] - 0.418688 * p[1] - 0.081312 * p[2];
            }
            const auto at = static_cast<std::size_t>(y) * cw + cx;
            // Pure blue gives 128 + 127.5 = 255.5, which rounds to 256, so the clamp is needed.
            image->comps[1].data[at] = std::clamp<OPJ_INT32>(static_cast<OPJ_INT32>(std::lround(cb / count)), 0, 255);
            image->comps[2].data[at] = std::clamp<OPJ_INT32>(static_cast<OPJ_INT32>(std::lround(cr / count)), 0, 255);
        }
    }

    opj_cparameters_t params;
    opj_set_default_encoder_parameters(&params);
    params.tcp_numlayers = 1;
    // Makes the encoder allocate its single quality layer by the rate in tcp_rates.
    params.cp_disto_alloc = 1;
    if (options.lossless) {
        // A rate of 0 means no truncation, which together with the reversible wavelet keeps the
        // samples exact.
        params.tcp_rates[0] = 0;
        params.irreversible = 0;
    } else {
        // A ratio below 1 would ask for more than the uncompressed size, so it is raised to 1.
        params.tcp_rates[0] = std::max(1.0f, options.ratio);
        params.irreversible = 1;
    }
    // The transform is for R, G, B planes of equal size; YCbCr planes are already converted, and
    // chroma may be narrower.
    params.tcp_mct = ycc ? 0 : 1;
    // Resolutions are limited by the smallest plane side, chroma width included, up to 6. A side
    // of 5 gives 3, since 2 and 4 fit but 8 does not; a side of 1 gives 1.
    int smallest = std::min(h, static_cast<int>(parms[1].w));
    int res = 1;
    while (res < 6 && (1 << res) <= smallest) ++res;
    params.numresolution = res;

    std::string message;
    CodecPtr codec(opj_create_compress(OPJ_CODEC_J2K));
    if (!codec) throw Jpeg2000Error("cannot create a JPEG 2000 encoder");
    opj_set_error_handler(codec.get(), on_error, &message);
    opj_set_warning_handler(codec.get(), on_quiet, nullptr);
    opj_set_info_handler(codec.get(), on_quiet, nullptr);
    if (!opj_setup_encoder(codec.get(), &params, image.get())) fail("JPEG 2000 encoder set-up failed", message);
    // Declared before the stream, which holds its address and so must be destroyed first.
    WriteBuffer buffer;
    StreamPtr stream(opj_stream_create(1 << 16, OPJ_FALSE));
    opj_stream_set_user_data(stream.get(), &buffer, nullptr);
    opj_stream_set_write_function(stream.get(), write_fn);
    opj_stream_set_skip_function(stream.get(), write_skip_fn);
    opj_stream_set_seek_function(stream.get(), write_seek_fn);
    // The three calls must run in this order; the first failure skips the rest and reports the
    // last error text.
    if (!opj_start_compress(codec.get(), image.get(), stream.get()) || !opj_encode(codec.get(), stream.get()) ||
        !opj_end_compress(codec.get(), stream.get()))
        fail("JPEG 2000 encoding failed", message);
    stream.reset();  // flushes
    // A member of a local is not moved on return by itself, so without std::move the whole
    // codestream would be copied.
    return std::move(buffer.data);
}

#endif  // LUMENFIELD_HAVE_OPENJPEG

}  // namespace lumenfield::codecs
