/*
 * Decodes and encodes LZW byte streams whose codes grow from 9 to 12 bits. Both directions shift
 * bits through a 64-bit accumulator, highest bit first, and build the same string table as they
 * go. The decoder learns each entry one code later than the encoder, so their tests for a wider
 * code differ by one; a change to one side has to be matched in the other.
 */
#include "formats/codecs/lzw_codec.h"

#include <cstdint>

namespace lumenfield::codecs {

namespace {

constexpr int CLEAR = 256;
constexpr int EOI = 257;
constexpr int FIRST = 258;
constexpr int TABLE_SIZE = 4096;
constexpr int MIN_BITS = 9;
constexpr int MAX_BITS = 12;

}  // namespace

std::vector<std::byte> decode_lzw(std::span<const std::byte> data, std::size_t max_output_bytes) {
    // Each code stores its prefix code, its last byte, its first byte and its length, so a string
    // is written back to front without recursion.
    std::vector<int16_t> prefix(TABLE_SIZE, -1);
    std::vector<uint8_t> last(TABLE_SIZE), first(TABLE_SIZE);
    std::vector<uint32_t> length(TABLE_SIZE, 1);
    for (int i = 0; i < 256; ++i) last[i] = first[i] = static_cast<uint8_t>(i);

    std::vector<std::byte> out;
    out.reserve(std::min<std::size_t>(max_output_bytes, data.size() * 4));

    uint64_t acc = 0;
    int acc_bits = 0;
    std::size_t pos = 0;
    int width = MIN_BITS;
    int next = FIRST;
    int prev = -1;

    auto emit = [&](int code) {
        const uint32_t n = length[code];
        if (out.size() + n > max_output_bytes) throw LzwError("LZW data expands beyond its expected size");
        const std::size_t end = out.size() + n;
        out.resize(end);
        std::size_t i = end;
        for (int c = code; c >= 0; c = prefix[c]) out[--i] = static_cast<std::byte>(last[c]);
    };

    while (true) {
        while (acc_bits < width && pos < data.size()) {
            acc = (acc << 8) | static_cast<uint8_t>(data[pos++]);
            acc_bits += 8;
        }
        if (acc_bits < width) break;  // no end-of-information code: take what was decoded
        const int code = static_cast<int>((acc >> (acc_bits - width)) & ((1u << width) - 1));
        acc_bits -= width;

        if (code == CLEAR) {
            width = MIN_BITS;
            next = FIRST;
            prev = -1;
            continue;
        }
        if (code == EOI) break;
        if (prev < 0) {
            if (code > 255) throw LzwError("LZW data is corrupt");
            emit(code);
            prev = code;
            continue;
        }
        uint8_t head;
        if (code < next) {
            head = first[code];
            emit(code);
        } else if (code == next && next < TABLE_SIZE) {
            // The code names the entry that is about to be made: the previous string plus its own
            // first byte. For the codes 256, 65, 258, 257, code 258 arrives while next is 258, so
            // byte 65 is written again and then once more, three in all.
            head = first[prev];
            emit(prev);
            if (out.size() + 1 > max_output_bytes) throw LzwError("LZW data expands beyond its expected size");
            out.push_back(static_cast<std::byte>(head));
        } else {
            throw LzwError("LZW data is corrupt");
        }
        if (next < TABLE_SIZE) {
            prefix[next] = static_cast<int16_t>(prev);
            last[next] = head;
            first[next] = first[prev];
            length[next] = length[prev] + 1;
            ++next;
            // Widens one entry early: when next reaches 511, the following code has 10 bits. The
            // encoder has counted one entry more by then and changes at 512.
            if (next >= (1 << width) - 1 && width < MAX_BITS) ++width;
        }
        prev = code;
    }
    return out;
}

std::vector<std::byte> encode_lzw(std::span<const std::byte> data) {
    std::vector<std::byte> out;
    uint64_t acc = 0;
    int acc_bits = 0;
    int width = MIN_BITS;
    auto put = [&](int code) {
        acc = (acc << width) | static_cast<uint64_t>(code);
        acc_bits += width;
        while (acc_bits >= 8) {
            out.push_back(static_cast<std::byte>((acc >> (acc_bits - 8)) & 0xff));
            acc_bits -= 8;
        }
    };
    // Indexed by the code of the current string and the byte that follows. 0 marks a free slot and
    // cannot clash with an entry, as those start at 258.
    std::vector<uint16_t> table(static_cast<std::size_t>(TABLE_SIZE) * 256, 0);
    int next = FIRST;
    auto add_entry = [&](bool may_clear) {
        ++next;
        // Clears at 4094, while the decoder stands at 4093. CLEAR has to go out before width is
        // reset, since the decoder still expects 12 bits.
        if (may_clear && next == TABLE_SIZE - 2) {
            put(CLEAR);
            std::fill(table.begin(), table.end(), 0);
            width = MIN_BITS;
            next = FIRST;
        } else if (next > (1 << width) - 1 && width < MAX_BITS) {
            ++width;
        }
    };

    put(CLEAR);
    if (!data.empty()) {
        int w = static_cast<uint8_t>(data[0]);
        for (std::size_t i = 1; i < data.size(); ++i) {
            const int c = static_cast<uint8_t>(data[i]);
            uint16_t& slot = table[static_cast<std::size_t>(w) * 256 + c];
            if (slot) {
                w = slot;
                continue;
            }
            put(w);
            slot = static_cast<uint16_t>(next);
            add_entry(true);
            w = c;
        }
        put(w);
        // Counts the entry that the decoder makes on reading the last code, so that EOI goes out
        // with the width it then expects.
        add_entry(false);
    }
    put(EOI);
    // Fills the last byte with zero bits. Three bytes of 65 give four 9-bit codes, 36 bits: four
    // whole bytes and 4 bits left, shifted up by 4.
    if (acc_bits > 0) out.push_back(static_cast<std::byte>((acc << (8 - acc_bits)) & 0xff));
    return out;
}

}  // namespace lumenfield::codecs
