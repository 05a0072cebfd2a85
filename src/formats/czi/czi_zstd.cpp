// Zstandard subblocks ("Zstd0", "Zstd1") through libzstd.
#include <cstdint>
#include <cstring>
#include <string>

#include "formats/czi/czi_codecs.h"

#ifdef LUMENFIELD_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace lumenfield::czi {

#ifdef LUMENFIELD_HAVE_ZSTD

// Tells callers which set of definitions was compiled in: with false, all four codec functions
// below throw.
bool have_zstd() { return true; }

namespace {

std::string mismatch_text(std::size_t got, std::size_t expected) {
    return "decoded sub-block holds " + std::to_string(got) + " bytes, expected " +
           std::to_string(expected);
}

}  // namespace

// Requires out to have exactly the decoded size. A size declared in the frame is compared first,
// so a mismatch is reported before any decoding; a frame that declares none is checked by the
// result.
void decode_zstd0(std::span<const std::byte> data, std::span<std::byte> out) {
    // The error and unknown results are special values of the same unsigned type as a size, so
    // they have to be ruled out before the comparison with out.size().
    const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR) throw CodecError("Zstandard data is not a valid frame");
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != out.size())
        throw SizeMismatch(mismatch_text(static_cast<std::size_t>(declared), out.size()));
    const std::size_t n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n)) {
        // Separates "the data is larger than expected" from damaged data, so that callers can tell
        // SizeMismatch from CodecError.
        if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall)
            throw SizeMismatch("decoded sub-block holds more than the expected " +
                               std::to_string(out.size()) + " bytes");
        throw CodecError(std::string("Zstandard decoding failed: ") + ZSTD_getErrorName(n));
    }
    // Catches a frame of undeclared size that decodes to fewer bytes than out holds.
    if (n != out.size()) throw SizeMismatch(mismatch_text(n, out.size()));
}

// The first byte gives the header length, itself included, and chunks follow up to that length.
// The header 3, 1, 1 is read as length 3, chunk type 1, flag set; a length of 1 means no chunks
// and no byte split.
void decode_zstd1(std::span<const std::byte> data, std::span<std::byte> out, std::size_t sample_bytes) {
    if (data.empty()) throw CodecError("Zstd1 data is empty");
    const std::size_t header_size = static_cast<uint8_t>(data[0]);
    if (header_size < 1 || header_size > data.size()) throw CodecError("Zstd1 header is malformed");
    bool hilo = false;
    std::size_t pos = 1;
    while (pos < header_size) {
        const uint8_t chunk = static_cast<uint8_t>(data[pos++]);
        if (chunk == 1) {
            if (pos >= header_size) throw CodecError("Zstd1 header is malformed");
            hilo = (static_cast<uint8_t>(data[pos++]) & 1) != 0;
        } else {
            // Chunks carry no length of their own, so an unknown type cannot be skipped.
            throw CodecError("Zstd1 header has an unknown chunk type " + std::to_string(chunk));
        }
    }
    // Interleaving works on pairs of bytes, so any other sample size or an odd output goes
    // straight through the plain decoder.
    if (!hilo || sample_bytes != 2 || out.size() % 2 != 0) {
        decode_zstd0(data.subspan(header_size), out);
        return;
    }
    // Low bytes of all samples first, then the high bytes: interleave back to little-endian.
    std::vector<std::byte> packed(out.size());
    // packed has the size of out, so the size checks of decode_zstd0() apply here unchanged.
    decode_zstd0(data.subspan(header_size), packed);
    const std::size_t n = packed.size() / 2;
    // With n = 2, packed 34 78 12 56 (hex) becomes 34 12 78 56, the samples 0x1234 and 0x5678.
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = packed[i];
        out[2 * i + 1] = packed[n + i];
    }
}

std::vector<std::byte> encode_zstd0(std::span<const std::byte> raw, int level) {
    // ZSTD_compressBound() gives the worst-case size, so the output fits; resize() then cuts it to
    // the real length.
    std::vector<std::byte> out(ZSTD_compressBound(raw.size()));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
    if (ZSTD_isError(n)) throw CodecError(std::string("Zstandard encoding failed: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

std::vector<std::byte> encode_zstd1(std::span<const std::byte> raw, bool hilo_split, int level) {
    std::vector<std::byte> body;
    // The reverse of the interleaving in decode_zstd1(). raw has to consist of whole two-byte
    // samples, as the bytes are taken in pairs.
    if (hilo_split) {
        const std::size_t n = raw.size() / 2;
        std::vector<std::byte> split(raw.size());
        for (std::size_t i = 0; i < n; ++i) {
            split[i] = raw[2 * i];
            split[n + i] = raw[2 * i + 1];
        }
        body = encode_zstd0(split, level);
    } else {
        body = encode_zstd0(raw, level);
    }
    std::vector<std::byte> out(body.size() + 3);
    out[0] = std::byte{3};  // header size, this byte included
    out[1] = std::byte{1};  // chunk 1: flags
    out[2] = std::byte{hilo_split ? uint8_t{1} : uint8_t{0}};
    std::memcpy(out.data() + 3, body.data(), body.size());
    return out;
}

#else  // LUMENFIELD_HAVE_ZSTD

bool have_zstd() { return false; }

// The stubs keep the same signatures, so callers compile without conditions of their own and get a
// CodecError at run time.
void decode_zstd0(std::span<const std::byte>, std::span<std::byte>) {
    throw CodecError("Zstandard decoding is not available in this build");
}
void decode_zstd1(std::span<const std::byte>, std::span<std::byte>, std::size_t) {
    throw CodecError("Zstandard decoding is not available in this build");
}
std::vector<std::byte> encode_zstd0(std::span<const std::byte>, int) {
    throw CodecError("Zstandard encoding is not available in this build");
}
std::vector<std::byte> encode_zstd1(std::span<const std::byte>, bool, int) {
    throw CodecError("Zstandard encoding is not available in this build");
}

#endif

}  // namespace lumenfield::czi
