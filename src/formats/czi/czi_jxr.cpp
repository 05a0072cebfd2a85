// JPEG XR through jxrlib. jxrlib's headers define min/max and other bare macros, so they come
// last and this file holds nothing else.
#include "formats/czi/czi_codecs.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__linux__)
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <mutex>
#endif

#ifdef LUMENFIELD_HAVE_JXR
extern "C" {
#include <JXRGlue.h>
}
#undef min
#undef max
#endif

namespace lumenfield::czi {

#ifdef LUMENFIELD_HAVE_JXR

namespace {

// Ties a jxrlib pixel format to the sample type and count that callers see. samples counts what
// lies in memory per pixel, so 128bppRGBFloat is entered with 4 (128 / 32 bits). bgr makes
// decode_jpegxr swap samples 0 and 2; that swap works on bytes, so it may be set only for u8
// formats.
struct Format {
    const PKPixelFormatGUID* guid;
    DType dtype;
    int samples;
    bool bgr;
};

// The pixel formats ZEN writes, and the grey/RGB formats of the same families.
const Format FORMATS[] = {
    {&GUID_PKPixelFormat8bppGray, DType::u8, 1, false},
    {&GUID_PKPixelFormat16bppGray, DType::u16, 1, false},
    {&GUID_PKPixelFormat32bppGrayFloat, DType::f32, 1, false},
    {&GUID_PKPixelFormat24bppBGR, DType::u8, 3, true},
    {&GUID_PKPixelFormat24bppRGB, DType::u8, 3, false},
    {&GUID_PKPixelFormat48bppRGB, DType::u16, 3, false},
    {&GUID_PKPixelFormat96bppRGBFloat, DType::f32, 3, false},
    {&GUID_PKPixelFormat32bppBGRA, DType::u8, 4, true},
    {&GUID_PKPixelFormat32bppRGBA, DType::u8, 4, false},
    {&GUID_PKPixelFormat64bppRGBA, DType::u16, 4, false},
    {&GUID_PKPixelFormat128bppRGBFloat, DType::f32, 4, false},
};

// Compares GUID values, since the decoder hands back a copy rather than one of the table's
// pointers. Null means the format has no row, which decode_jpegxr reports as unsupported.
const Format* find_format(const PKPixelFormatGUID& guid) {
    for (const Format& f : FORMATS)
        if (IsEqualGUID(*f.guid, guid)) return &f;
    return nullptr;
}

// Owns the decoder and its stream, so an exception part-way through decode_jpegxr releases
// whatever exists by then. Both pointers start as null and the destructor skips the ones still
// null.
struct DecoderHandle {
    PKImageDecode* decoder = nullptr;
    WMPStream* stream = nullptr;
    ~DecoderHandle() {
        if (decoder) decoder->Release(&decoder);
        if (stream) stream->Close(&stream);
    }
};

// Releasing an encoder also closes its stream.
struct EncoderHandle {
    PKImageEncode* encoder = nullptr;
    WMPStream* stream = nullptr;
    ~EncoderHandle() {
        if (encoder) {
            // Initialize is what gives the encoder its stream. If setup stopped before that, the
            // stream is attached here so that Release closes it as well.
            if (!encoder->pStream) encoder->pStream = stream;
            encoder->Release(&encoder);
        } else if (stream) {
            // Reached when the stream was opened but no encoder was created, so nothing else would
            // close it.
            stream->Close(&stream);
        }
    }
};

// jxrlib's container parser asserts (and so aborts the process) on some malformed entries, so
// the container is checked here and rebuilt with only the entries decoding needs: pixel format,
// size and the offsets and lengths of the image (and alpha) streams.
std::vector<uint8_t> rewrap_container(std::span<const std::byte> data) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    const std::size_t n = data.size();
    // Values are put together from single bytes, little-endian, so reads need no alignment.
    // Neither lambda checks bounds: the caller must have shown that o + 1, or o + 3, lies below n.
    auto u16 = [&](std::size_t o) { return static_cast<uint32_t>(p[o] | (p[o + 1] << 8)); };
    auto u32 = [&](std::size_t o) {
        return static_cast<uint32_t>(p[o]) | (static_cast<uint32_t>(p[o + 1]) << 8) |
               (static_cast<uint32_t>(p[o + 2]) << 16) | (static_cast<uint32_t>(p[o + 3]) << 24);
    };
    // The length test comes first: eight bytes cover the signature, the byte p[3] copied later and
    // the directory offset at 4, and they keep n - 2 below from wrapping round.
    if (n < 8 || p[0] != 'I' || p[1] != 'I' || p[2] != 0xBC) throw CodecError("not a JPEG XR stream");
    const std::size_t ifd = u32(4);
    if (ifd < 8 || ifd > n - 2) throw CodecError("JPEG XR container is malformed");
    const std::size_t count = u16(ifd);
    // An entry takes 12 bytes, so a directory at 8 with 5 entries needs 8 + 2 + 60 = 70 bytes.
    // After this test the reads in the loop, which reach at most e + 11, stay within the data.
    if (count == 0 || ifd + 2 + count * 12 > n) throw CodecError("JPEG XR container is malformed");

    std::optional<std::size_t> guid_at;
    // Empty means that the tag was absent or held no usable number; the tests after the loop treat
    // both alike. If a tag occurs twice, its last entry counts.
    std::optional<uint32_t> width, height, image_offset, image_bytes, alpha_offset, alpha_bytes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t e = ifd + 2 + i * 12;
        const uint32_t tag = u16(e), type = u16(e + 2), cnt = u32(e + 4);
        // Whole numbers stored in place: SHORT (3) or LONG (4), one value.
        auto number = [&]() -> std::optional<uint32_t> {
            if (cnt != 1) return std::nullopt;
            if (type == 3) return u16(e + 8);
            if (type == 4) return u32(e + 8);
            return std::nullopt;
        };
        switch (tag) {
            case 0xBC01:  // pixel format: 16 bytes elsewhere
                if ((type != 1 && type != 7) || cnt != 16) throw CodecError("JPEG XR container is malformed");
                // Sixteen bytes do not fit the 4-byte value field, so the field holds their offset
                // in the file.
                guid_at = u32(e + 8);
                if (*guid_at > n || n - *guid_at < 16) throw CodecError("JPEG XR container is malformed");
                break;
            case 0xBC80: width = number(); break;
            case 0xBC81: height = number(); break;
            case 0xBCC0: image_offset = number(); break;
            case 0xBCC1: image_bytes = number(); break;
            case 0xBCC2: alpha_offset = number(); break;
            case 0xBCC3: alpha_bytes = number(); break;
            default: break;
        }
    }
    // Checks a stream's place without adding offset and length: with n = 100, offset 90 and length
    // 20, the test 20 <= 100 - 90 fails. The comparison of the offset with n has to come first, or
    // n - *off could wrap round.
    auto within = [&](const std::optional<uint32_t>& off, const std::optional<uint32_t>& len) {
        return off && len && *len > 0 && *off <= n && *len <= n - *off;
    };
    if (!guid_at || !width || !height || *width == 0 || *height == 0 || !within(image_offset, image_bytes))
        throw CodecError("JPEG XR container is malformed");
    // One alpha tag is enough to claim an alpha stream; the pair must then be complete and in
    // range.
    const bool alpha = alpha_offset || alpha_bytes;
    if (alpha && !within(alpha_offset, alpha_bytes)) throw CodecError("JPEG XR container is malformed");

    const uint32_t entries = alpha ? 7 : 5;
    // Header 8 bytes, entry count 2, 12 per entry, next-directory offset 4. Without alpha the GUID
    // lands at 8 + 2 + 60 + 4 = 74 and the image at 90; with alpha they land at 98 and 114. These
    // sums must match the order in which the bytes are appended below.
    const uint32_t guid_pos = 8 + 2 + entries * 12 + 4;
    const uint32_t image_pos = guid_pos + 16;
    const uint32_t alpha_pos = image_pos + *image_bytes;
    std::vector<uint8_t> out;
    out.reserve(alpha_pos + (alpha ? *alpha_bytes : 0));
    auto put16 = [&](uint32_t v) { out.push_back(v & 0xff); out.push_back((v >> 8) & 0xff); };
    auto put32 = [&](uint32_t v) { put16(v & 0xffff); put16(v >> 16); };
    auto entry = [&](uint32_t tag, uint32_t type, uint32_t cnt, uint32_t value) {
        put16(tag);
        put16(type);
        put32(cnt);
        put32(value);
    };
    out.insert(out.end(), {'I', 'I', 0xBC, p[3]});
    put32(8);
    put16(entries);
    // Tags are written in ascending order, as in TIFF-style directories. A new entry also needs
    // the entries count above raised, since the offsets are derived from it.
    entry(0xBC01, 1, 16, guid_pos);
    entry(0xBC80, 4, 1, *width);
    entry(0xBC81, 4, 1, *height);
    entry(0xBCC0, 4, 1, image_pos);
    entry(0xBCC1, 4, 1, *image_bytes);
    if (alpha) {
        entry(0xBCC2, 4, 1, alpha_pos);
        entry(0xBCC3, 4, 1, *alpha_bytes);
    }
    // A zero next-directory offset ends the chain, so just the one image described here is carried
    // over.
    put32(0);
    out.insert(out.end(), p + *guid_at, p + *guid_at + 16);
    out.insert(out.end(), p + *image_offset, p + *image_offset + *image_bytes);
    if (alpha) out.insert(out.end(), p + *alpha_offset, p + *alpha_offset + *alpha_bytes);
    return out;
}

// jxrlib reports failure as a negative code, hence the err < 0 tests before the calls. Throwing
// lets the handle structs release what was set up so far.
[[noreturn]] void fail(const std::string& what, ERR err) {
    throw CodecError("JPEG XR " + what + " failed (jxrlib error " + std::to_string(err) + ")");
}

}  // namespace

bool have_jpegxr() { return true; }

// Decodes one stream into an array that owns its pixels: rewrap_container rebuilds the container,
// jxrlib decodes from that copy, and BGR becomes RGB in place. The shape is (height, width) for
// one sample, otherwise (height, width, samples). max_output_bytes limits the unpadded image, with
// 0 meaning no limit; an image above it raises SizeMismatch, a jxrlib failure CodecError.
NdArray decode_jpegxr(std::span<const std::byte> data, std::size_t max_output_bytes) {
    if (data.empty()) throw CodecError("JPEG XR stream is empty");
    // The stream reads from this buffer, so it is declared before h: locals are destroyed in
    // reverse order and the buffer outlives the stream.
    std::vector<uint8_t> clean = rewrap_container(data);
    DecoderHandle h;
    ERR err = CreateWS_Memory(&h.stream, clean.data(), clean.size());
    if (err < 0) fail("stream setup", err);
    err = PKImageDecode_Create_WMP(&h.decoder);
    if (err < 0) fail("decoder setup", err);
    err = h.decoder->Initialize(h.decoder, h.stream);
    if (err < 0) fail("header parsing", err);
    // The decoder does not own the stream: release order is decoder, then stream.
    h.decoder->fStreamOwner = 0;

    PKPixelFormatGUID guid;
    h.decoder->GetPixelFormat(h.decoder, &guid);
    const Format* fmt = find_format(guid);
    if (!fmt) throw CodecError("JPEG XR pixel format is not supported");
    I32 width = 0, height = 0;
    h.decoder->GetSize(h.decoder, &width, &height);
    // The sizes are signed; negative ones have to be refused before the casts below would turn
    // them into huge numbers.
    if (width <= 0 || height <= 0) throw CodecError("JPEG XR image has no pixels");

    // Rows are packed without gaps: 100 x 50 pixels of 8-bit BGR give item 3, stride 300 and need
    // 15000.
    const std::size_t item = dtype_size(fmt->dtype) * static_cast<std::size_t>(fmt->samples);
    const std::size_t stride = item * static_cast<std::size_t>(width);
    const std::size_t need = stride * static_cast<std::size_t>(height);
    // Tested against the size the header announces, before memory is allocated for it.
    if (max_output_bytes && need > max_output_bytes)
        throw SizeMismatch("JPEG XR image of " + std::to_string(width) + "x" + std::to_string(height) +
                         " pixels exceeds the expected size");
    // jxrlib works in 16-row macroblock rows; give it whole ones to write into, and hand out a
    // view of the rows that belong to the image.
    const std::size_t padded_rows = (static_cast<std::size_t>(height) + 15) / 16 * 16;
    const std::size_t capacity = stride * padded_rows + 256;
    std::shared_ptr<std::byte[]> block(new std::byte[capacity]);
    std::byte* base = block.get();
    PKRect rect = {0, 0, width, height};
    err = h.decoder->Copy(h.decoder, &rect, reinterpret_cast<U8*>(base), static_cast<U32>(stride));
    if (err < 0) {
        // jxrlib ends its decoding context only after the last row; a failure part-way leaves
        // it to the caller.
        if (h.decoder->WMP.ctxSC) {
            ImageStrDecTerm(h.decoder->WMP.ctxSC);
            h.decoder->WMP.ctxSC = nullptr;
        }
        fail("decoding", err);
    }

    Shape shape = fmt->samples == 1 ? Shape{height, width} : Shape{height, width, fmt->samples};
    // The array's owner shares the reference count of block, so the memory lives as long as the
    // last array that refers to it. The shape covers the image rows; the padding behind them stays
    // hidden.
    NdArray out = NdArray::from_buffer(std::shared_ptr<const void>(block, base), base, fmt->dtype, shape);
    if (fmt->bgr) {
        // 8-bit BGR(A) formats: swap samples 0 and 2 so callers always get RGB(A).
        auto* p = reinterpret_cast<uint8_t*>(base);
        const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        // Steps by samples per pixel, so with four samples the one at index 3 stays in place.
        for (std::size_t i = 0; i < n; ++i) std::swap(p[i * fmt->samples], p[i * fmt->samples + 2]);
    }
    return out;
}

// Encodes a grey or three-sample image. Three-sample u8 input is labelled BGR, so its sample 0 has
// to be blue, while u16 input is labelled RGB; decode_jpegxr returns both as RGB.
std::vector<std::byte> encode_jpegxr(const NdArray& pixels, float quality) {
    // Packed rows are what the stride computation and the single memcpy below rely on.
    NdArray src = pixels.contiguous();
    if (src.ndim() < 2) throw CodecError("JPEG XR encoding needs a two-dimensional image");
    const int64_t height = src.dim(0), width = src.dim(1);
    const int samples = src.ndim() == 3 ? static_cast<int>(src.dim(2)) : 1;
    const PKPixelFormatGUID* guid = nullptr;
    if (samples == 1 && src.dtype() == DType::u8) guid = &GUID_PKPixelFormat8bppGray;
    else if (samples == 1 && src.dtype() == DType::u16) guid = &GUID_PKPixelFormat16bppGray;
    else if (samples == 1 && src.dtype() == DType::f32) guid = &GUID_PKPixelFormat32bppGrayFloat;
    else if (samples == 3 && src.dtype() == DType::u8) guid = &GUID_PKPixelFormat24bppBGR;
    else if (samples == 3 && src.dtype() == DType::u16) guid = &GUID_PKPixelFormat48bppRGB;
    else throw CodecError("JPEG XR encoding of this sample layout is not supported");

    const std::size_t stride = src.nbytes() / static_cast<std::size_t>(height);
    // jxrlib reads whole macroblock rows from the input as well.
    const std::size_t padded_rows = (static_cast<std::size_t>(height) + 15) / 16 * 16;
    // Zero-filled, so the padding has defined contents: with 100 rows, rows 100 to 111 are zero.
    std::vector<uint8_t> input(stride * padded_rows, 0);
    std::memcpy(input.data(), src.data(), src.nbytes());

    // The encoder seeks back to patch its container header, so the end of the stream is only
    // known once it is closed: write to a temporary file and read that back.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("lumenfield-jxr-" + std::to_string(std::random_device{}()) + ".jxr")).string();
    // Deletes the temporary file when the function is left, also by an exception. The error_code
    // overload keeps the destructor from throwing during unwinding. Being declared before the
    // encoder's scope, it runs after the stream is closed.
    struct Remove {
        std::string p;
        ~Remove() { std::error_code ec; std::filesystem::remove(p, ec); }
    } remove_tmp{path};
    {
        // The handle has a scope of its own because its destructor closes the file; reading back
        // before that could miss bytes still to be written.
        EncoderHandle h;
        ERR err = CreateWS_File(&h.stream, path.c_str(), "wb");
        if (err < 0) fail("stream setup", err);
        err = PKImageEncode_Create_WMP(&h.encoder);
        if (err < 0) fail("encoder setup", err);

        CWMIStrCodecParam params;
        std::memset(&params, 0, sizeof(params));
        params.bVerbose = FALSE;
        params.cfColorFormat = samples == 1 ? Y_ONLY : YUV_444;
        params.bdBitDepth = BD_LONG;
        params.bfBitstreamFormat = FREQUENCY;
        params.bProgressiveMode = TRUE;
        params.olOverlap = OL_ONE;
        params.cNumOfSliceMinus1H = params.cNumOfSliceMinus1V = 0;
        params.sbSubband = SB_ALL;
        params.uAlphaMode = 0;
        // Quality 1.0 maps to quantiser index 1, which JPEG XR defines as lossless.
        const float q = quality < 0.f ? 0.f : (quality > 1.f ? 1.f : quality);
        // The index grows as quality falls: 0.5 gives 1 + 50 = 51 and 0 gives 101, which fits a
        // U8.
        params.uiDefaultQPIndex = static_cast<U8>(q >= 1.f ? 1 : 1 + static_cast<int>((1.f - q) * 100.f));
        err = h.encoder->Initialize(h.encoder, h.stream, &params, sizeof(params));
        if (err < 0) fail("encoder initialisation", err);
        err = h.encoder->SetPixelFormat(h.encoder, *guid);
        if (err < 0) fail("pixel format setup", err);
        err = h.encoder->SetSize(h.encoder, static_cast<I32>(width), static_cast<I32>(height));
        if (err < 0) fail("size setup", err);
        h.encoder->SetResolution(h.encoder, 96.f, 96.f);
        // Gets the true height; the padding rows are merely readable memory behind the image.
        err = h.encoder->WritePixels(h.encoder, static_cast<U32>(height), input.data(),
                                     static_cast<U32>(stride));
        if (err < 0) fail("encoding", err);
    }
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> result(bytes.size());
    std::memcpy(result.data(), bytes.data(), bytes.size());
    return result;
}

#else  // LUMENFIELD_HAVE_JXR

// Builds without jxrlib keep the same interface: callers can ask here first, and the two functions
// below throw CodecError.
bool have_jpegxr() { return false; }

NdArray decode_jpegxr(std::span<const std::byte>, std::size_t) {
    throw CodecError("JPEG XR decoding is not available in this build");
}

std::vector<std::byte> encode_jpegxr(const NdArray&, float) {
    throw CodecError("JPEG XR encoding is not available in this build");
}

#endif

// ---- Decoding in a separate process -------------------------------------------------------------

#if defined(__linux__)

namespace {

// One request to the decoding process lives in a shared memory file: this header, one slot per
// stream, then the streams and room for the decoded pixels at the offsets the slots name.
struct BatchHeader {
    // The program writes 0 before handing over a request and the process writes 1 or 2 at its end.
    // A 0 still there after the answer means the streams were not worked on.
    int32_t status;  // 0 nothing written, 1 every stream decoded, 2 error message
    uint32_t count;
    char message[512];
};
// The program fills in the offsets, counted from the start of the shared file because the two
// processes map it at different addresses, and the room for output. The process fills in dtype,
// ndim and shape.
struct StreamSlot {
    uint64_t in_at, in_len, out_at, out_max;
    int32_t dtype, ndim;
    int64_t shape[3];
};
// A decode of one subblock takes milliseconds; a process still busy after this is stuck.
constexpr int DECODE_TIMEOUT_MS = 60000;

// Rounds n up to a multiple of to: 520 and 64 give 576.
std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Passes an open descriptor to the other process as SCM_RIGHTS ancillary data. The one-byte
// payload is there because ancillary data needs ordinary data to travel with.
bool send_fd(int sock, int fd) {
    char byte = 'r';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    // MSG_NOSIGNAL turns a write to a dead process into an error return; without it SIGPIPE could
    // end the program. _run relies on that false to start a new process.
    return sendmsg(sock, &msg, MSG_NOSIGNAL) == 1;
}

// Returns a descriptor that the caller must close, or -1 when the other end has closed, on an
// error, or when no descriptor came along.
int receive_fd(int sock) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    return fd;
}

// The decoding process: takes requests until the program closes its end of the socket.
[[noreturn]] void serve(int sock) {
    signal(SIGINT, SIG_IGN);  // Ctrl-C in a terminal ends the program, which then ends this
    // The program sends the same shared file while it is large enough: its mapping is kept.
    void* mem = MAP_FAILED;
    struct stat mapped {};
    while (true) {
        const int fd = receive_fd(sock);
        // _exit rather than exit: a forked copy must not run the exit handlers and static
        // destructors it inherited, nor flush the program's stdio buffers a second time.
        if (fd < 0) _exit(0);
        struct stat st {};
        if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(BatchHeader))) {
            st = {};
        } else if (mem == MAP_FAILED || st.st_ino != mapped.st_ino || st.st_size != mapped.st_size) {
            if (mem != MAP_FAILED) munmap(mem, static_cast<std::size_t>(mapped.st_size));
            mem = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            // The size is remembered because munmap needs it, and the inode to recognise the same
            // file next time.
            mapped = st;
        }
        // The mapping outlives the descriptor. A request brings a new descriptor, so keeping them
        // would use up one per request.
        close(fd);
        if (mem != MAP_FAILED && st.st_size) {
            auto* base = static_cast<std::byte*>(mem);
            auto* header = static_cast<BatchHeader*>(mem);
            auto* slots = reinterpret_cast<StreamSlot*>(base + round_up(sizeof(BatchHeader), 64));
            try {
                for (uint32_t i = 0; i < header->count; ++i) {
                    StreamSlot& slot = slots[i];
                    const NdArray decoded =
                        decode_jpegxr(std::span<const std::byte>(base + slot.in_at, slot.in_len), slot.out_max).contiguous();
                    // decode_jpegxr takes a limit of 0 as no limit, so this test is what keeps the
                    // copy within the slot's room.
                    if (decoded.nbytes() > slot.out_max) throw SizeMismatch("JPEG XR image exceeds the expected size");
                    std::memcpy(base + slot.out_at, decoded.data(), decoded.nbytes());
                    slot.dtype = static_cast<int32_t>(decoded.dtype());
                    slot.ndim = decoded.ndim();
                    for (int a = 0; a < decoded.ndim() && a < 3; ++a) slot.shape[a] = decoded.dim(a);
                }
                // Set after the loop, so 1 stands for the whole batch; the first stream that fails
                // ends the request with one message.
                header->status = 1;
            } catch (const std::exception& e) {
                std::snprintf(header->message, sizeof header->message, "%s", e.what());
                header->status = 2;
            }
        }
        // Sent also when the request could not be mapped: the program learns the outcome from the
        // status, and this byte only says that the process has finished with the file.
        const char done = 'd';
        if (send(sock, &done, 1, MSG_NOSIGNAL) != 1) _exit(0);
    }
}

// The one decoding process of this program, started on first use and again after it died.
class DecodingProcess {
public:
    // Closing the socket is enough to end an idle process. The shared file belongs to this object,
    // not to the process, and is released last.
    ~DecodingProcess() {
        _stop(false);
        if (_mem) munmap(_mem, _size);
        if (_fd >= 0) close(_fd);
    }

    // Lays out one request, lets the process work on it and copies the pixels out. For two streams
    // of 1000 bytes the slots start at 576, the streams at 704 and 1728, and the output at 4096.
    // One failing stream fails the whole batch.
    std::vector<NdArray> decode(const std::vector<std::span<const std::byte>>& streams,
                                const std::vector<std::size_t>& max_output_bytes) {
        // Layout of the request.
        const std::size_t slots_at = round_up(sizeof(BatchHeader), 64);
        std::size_t size = round_up(slots_at + streams.size() * sizeof(StreamSlot), 64);
        // Kept as a private copy: the process can write to the whole shared file, so offsets and
        // limits are taken from here afterwards.
        std::vector<StreamSlot> slots(streams.size());
        for (std::size_t i = 0; i < streams.size(); ++i) {
            slots[i].in_at = size;
            slots[i].in_len = streams[i].size();
            size = round_up(size + streams[i].size(), 64);
        }
        const std::size_t first_output = round_up(size, 4096);
        size = first_output;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            slots[i].out_at = size;
            slots[i].out_max = max_output_bytes[i];
            size = round_up(size + max_output_bytes[i], 64);
        }
        // Held until the pixels are copied out, since file, socket and process serve one request
        // at a time.
        std::lock_guard<std::mutex> lock(_mutex);
        std::byte* base = _region(size);
        auto* header = reinterpret_cast<BatchHeader*>(base);
        header->status = 0;
        header->count = static_cast<uint32_t>(streams.size());
        std::memcpy(base + slots_at, slots.data(), slots.size() * sizeof(StreamSlot));
        for (std::size_t i = 0; i < streams.size(); ++i)
            std::memcpy(base + slots[i].in_at, streams[i].data(), streams[i].size());
        _run(_fd);
        if (header->status == 2) {
            header->message[sizeof header->message - 1] = '\0';
            const std::string message = header->message;
            // The exception type does not cross the process border, just its text. Both
            // SizeMismatch messages raised there contain this phrase, so rewording them would turn
            // the error into a plain CodecError.
            if (message.find("exceeds the expected size") != std::string::npos) throw SizeMismatch(message);
            throw CodecError(message);
        }
        if (header->status != 1) throw CodecError("JPEG XR decoder failed on damaged data");
        // The shared file is reused by the next request: the pixels are copied out of it.
        const auto* done = reinterpret_cast<const StreamSlot*>(base + slots_at);
        std::vector<NdArray> out;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const StreamSlot& r = done[i];
            // The results come from a process that has just handled possibly damaged data, so
            // rank, offset and size are checked before they steer a copy.
            if (r.ndim < 2 || r.ndim > 3 || r.out_at != slots[i].out_at) throw CodecError("JPEG XR decoder failed on damaged data");
            NdArray a = NdArray::empty(static_cast<DType>(r.dtype), Shape(r.shape, r.shape + r.ndim));
            if (a.nbytes() > slots[i].out_max) throw CodecError("JPEG XR decoder failed on damaged data");
            std::memcpy(a.data(), base + slots[i].out_at, a.nbytes());
            out.push_back(std::move(a));
        }
        return out;
    }

private:
    // The shared file, grown to at least `size` bytes (its pages stay mapped between requests).
    std::byte* _region(std::size_t size) {
        // A larger file than needed is kept, so repeated requests of similar size neither allocate
        // nor remap. A bigger request replaces the file, and pointers into the old mapping become
        // invalid.
        if (_fd >= 0 && size <= _size) return _mem;
        if (_mem) munmap(_mem, _size);
        _mem = nullptr;
        if (_fd >= 0) close(_fd);
        _fd = memfd_create("lumenfield-jpegxr", MFD_CLOEXEC);
        if (_fd < 0) throw CodecError(std::string("JPEG XR decoding: no shared memory: ") + std::strerror(errno));
        if (ftruncate(_fd, static_cast<off_t>(size)) != 0) {
            close(_fd);
            _fd = -1;
            throw CodecError(std::string("JPEG XR decoding: no shared memory: ") + std::strerror(errno));
        }
        void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, _fd, 0);
        if (mem == MAP_FAILED) {
            close(_fd);
            _fd = -1;
            throw CodecError(std::string("JPEG XR decoding: no shared memory: ") + std::strerror(errno));
        }
        _mem = static_cast<std::byte*>(mem);
        _size = size;
        return _mem;
    }

    // Hands one request to the process (starting it when needed) and waits for its answer.
    void _run(int fd) {
        if (_pid < 0) _start();
        if (!send_fd(_sock, fd)) {
            _stop(true);  // it died since the last request: once more with a fresh one
            _start();
            if (!send_fd(_sock, fd)) {
                _stop(true);
                throw CodecError("JPEG XR decoding: the decoding process does not answer");
            }
        }
        pollfd p{_sock, POLLIN, 0};
        int ready;
        while ((ready = poll(&p, 1, DECODE_TIMEOUT_MS)) < 0 && errno == EINTR) {
        }
        char done = 0;
        if (ready <= 0) {
            // Killed, because a process stuck in decoding would not notice that the socket was
            // closed.
            _stop(true);
            throw CodecError("JPEG XR decoding did not finish (damaged data)");
        }
        if (recv(_sock, &done, 1, 0) != 1) {
            // The other end is gone, so waiting without a kill collects the real exit status,
            // which tells a crash by signal from an ordinary exit.
            const int status = _stop(false);
            if (WIFSIGNALED(status))
                throw CodecError("JPEG XR decoder crashed on damaged data (signal " + std::to_string(WTERMSIG(status)) + ")");
            throw CodecError("JPEG XR decoder failed on damaged data");
        }
    }

    // Creates the socket pair and forks. Each side has to drop the other's end: the process would
    // otherwise miss the program closing its end, and the program would miss the death of the
    // process.
    void _start() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            throw CodecError(std::string("JPEG XR decoding: cannot start a process: ") + std::strerror(errno));
        const pid_t pid = fork();
        if (pid < 0) {
            close(sv[0]);
            close(sv[1]);
            throw CodecError(std::string("JPEG XR decoding: cannot start a process: ") + std::strerror(errno));
        }
        if (pid == 0) {
            // The process keeps nothing of the program's open files but its end of the socket.
            int sock = sv[1];
            if (sock != 3) {
                dup2(sock, 3);
                sock = 3;
            }
            close_range(4, ~0U, 0);
            serve(sock);
        }
        close(sv[1]);
        _sock = sv[0];
        _pid = pid;
    }

    // Ends the process (killing it first when asked) and returns its wait status.
    int _stop(bool kill_it) {
        int status = 0;
        if (_sock >= 0) close(_sock);
        _sock = -1;
        if (_pid > 0) {
            if (kill_it) kill(_pid, SIGKILL);
            while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        _pid = -1;
        return status;
    }

    // Guards the fields below. -1 in _pid means that no process is running; the shared file stays
    // in use across restarts.
    std::mutex _mutex;
    pid_t _pid = -1;
    int _sock = -1;
    int _fd = -1;
    std::byte* _mem = nullptr;
    std::size_t _size = 0;
};

// Created on first use; its destructor ends the process when the program exits.
DecodingProcess& decoding_process() {
    static DecodingProcess process;
    return process;
}

}  // namespace

// Decodes a batch outside this process, so that a crash in jxrlib becomes an exception here. Bad
// arguments and empty streams are refused before a process is started.
std::vector<NdArray> decode_jpegxr_isolated(const std::vector<std::span<const std::byte>>& streams,
                                            const std::vector<std::size_t>& max_output_bytes) {
    if (streams.size() != max_output_bytes.size()) throw std::invalid_argument("one output limit per stream");
    if (streams.empty()) return {};
    if (!have_jpegxr()) throw CodecError("JPEG XR decoding is not available in this build");
    for (const auto& s : streams)
        if (s.empty()) throw CodecError("JPEG XR stream is empty");
    return decoding_process().decode(streams, max_output_bytes);
}

#else

// On other platforms the streams are decoded one after the other in the calling process, and a
// limit of 0 means no limit.
std::vector<NdArray> decode_jpegxr_isolated(const std::vector<std::span<const std::byte>>& streams,
                                            const std::vector<std::size_t>& max_output_bytes) {
    std::vector<NdArray> out;
    for (std::size_t i = 0; i < streams.size(); ++i) out.push_back(decode_jpegxr(streams[i], max_output_bytes.at(i)));
    return out;
}

#endif

// A batch of one; a successful batch holds one array per stream, so front() exists.
NdArray decode_jpegxr_isolated(std::span<const std::byte> data, std::size_t max_output_bytes) {
    return decode_jpegxr_isolated(std::vector<std::span<const std::byte>>{data}, {max_output_bytes}).front();
}

}  // namespace lumenfield::czi
