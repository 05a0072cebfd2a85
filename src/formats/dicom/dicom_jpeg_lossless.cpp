/*
 * Decodes one SOF3 lossless JPEG stream into an array of raw samples. The decoder walks the marker
 * segments in stream order and collects Huffman tables, the frame header and the restart interval,
 * so these have to come before the scan that uses them. Each scan reads its entropy-coded bytes
 * through a bit reader: a Huffman symbol gives the size of a difference, and the difference is
 * added to a prediction made from samples already decoded. All scans write into one shared 16-bit
 * buffer, interleaved by component, which is narrowed at the end when the precision is 8 bits or
 * less.
 */
#include "formats/dicom/dicom_jpeg_lossless.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lumenfield::dicom {

namespace {

// The arrays are indexed by the code length itself, so entry 0 is not used.
struct Huffman {
    bool defined = false;
    // Canonical decoding tables (T.81 F.2.2.3): per code length 1..16.
    std::array<int32_t, 18> maxcode{};
    // Per length, the position in values of the first symbol and, in mincode, the first code. Both
    // stay 0 for a length without codes, and decode_symbol never stops at such a length.
    std::array<int32_t, 17> valptr{};
    std::array<int32_t, 17> mincode{};
    std::vector<uint8_t> values;

    // Assigns codes in counting order, shortest first. With no code of length 1, two of length 2
    // and one of length 3, the codes are 00, 01 and 100: length 2 gets mincode 0 and maxcode 1,
    // length 3 gets valptr 2 and mincode = maxcode = 4.
    void build(const uint8_t bits[16], std::vector<uint8_t> vals) {
        values = std::move(vals);
        int32_t code = 0;
        int32_t k = 0;
        for (int l = 1; l <= 16; ++l) {
            const int n = bits[l - 1];
            if (n == 0) {
                // Lower than any code read, so decode_symbol goes on to the next length.
                maxcode[l] = -1;
            } else {
                valptr[l] = k;
                mincode[l] = code;
                code += n;
                k += n;
                maxcode[l] = code - 1;
            }
            code <<= 1;
        }
        maxcode[17] = INT32_MAX;
        defined = true;
    }
};

struct Component {
    int id = 0;
    int table = 0;
};

// Reads bits from the most significant end of each byte. It does not own the bytes, which must
// outlive it. Once a marker or the end of the data is reached it delivers zero bits and counts
// them by the byte, so reading never fails here; the caller has to watch padding().
class BitReader {
public:
    BitReader(const uint8_t* p, std::size_t n) : _p(p), _n(n) {}

    int bit() {
        if (_bits == 0) fill();
        --_bits;
        return (_acc >> _bits) & 1;
    }
    int bits(int count) {
        int v = 0;
        for (int i = 0; i < count; ++i) v = (v << 1) | bit();
        return v;
    }
    // Skips to the next RSTn marker and consumes it (restart intervals).
    void restart() {
        // The bits left in the current byte only fill it up before the marker. Clearing _marker
        // lets fill() read real data again.
        _bits = 0;
        _marker = false;
        // Any RSTn is accepted; its number is not compared with the expected one.
        while (_pos + 1 < _n) {
            if (_p[_pos] == 0xFF && _p[_pos + 1] >= 0xD0 && _p[_pos + 1] <= 0xD7) {
                _pos += 2;
                return;
            }
            ++_pos;
        }
        // No restart marker is left, so every later read yields zeros.
        _pos = _n;
    }
    // Position after the entropy-coded segment (at the next marker that is not RSTn).
    std::size_t end_of_segment() {
        // fill() leaves _pos on the FF of a marker it met. Stuffed FF 00 pairs and restart markers
        // count as scan data and are passed over.
        std::size_t p = _pos;
        while (p + 1 < _n) {
            if (_p[p] == 0xFF && _p[p + 1] != 0x00 && !(_p[p + 1] >= 0xD0 && _p[p + 1] <= 0xD7)) return p;
            ++p;
        }
        return _n;
    }
    std::size_t padding() const { return _padding; }

private:
    void fill() {
        uint8_t byte = 0;
        if (!_marker && _pos < _n) {
            byte = _p[_pos];
            if (byte == 0xFF) {
                // FF 00 stands for a data byte FF, so both bytes are consumed. An FF as the very
                // last byte is treated the same way; _pos then ends one past _n, which the bounds
                // tests tolerate.
                const uint8_t next = _pos + 1 < _n ? _p[_pos + 1] : 0;
                if (next == 0x00) {
                    _pos += 2;
                } else {
                    _marker = true;  // a marker ends the data: feed zeros
                    byte = 0;
                    ++_padding;
                }
            } else {
                ++_pos;
            }
        } else {
            ++_padding;
        }
        _acc = byte;
        _bits = 8;
    }

    const uint8_t* _p;
    std::size_t _n;
    std::size_t _pos = 0;
    uint32_t _acc = 0;
    int _bits = 0;
    bool _marker = false;
    std::size_t _padding = 0;
};

// Lengthens the code bit by bit until it is no greater than the largest code of its length. With
// the codes 00, 01 and 100, the bits 100 give 1 > -1, then 2 > 1, then 4 <= 4, so the index is 2 +
// 4 - 4 = 2.
int decode_symbol(BitReader& r, const Huffman& h) {
    int32_t code = r.bit();
    int l = 1;
    while (l <= 16 && code > h.maxcode[l]) {
        code = (code << 1) | r.bit();
        ++l;
    }
    if (l > 16) throw JpegLosslessError("bad Huffman code");
    const std::size_t index = static_cast<std::size_t>(h.valptr[l] + code - h.mincode[l]);
    // A negative result would wrap to a huge index, so this one test covers both ends.
    if (index >= h.values.size()) throw JpegLosslessError("bad Huffman code");
    return h.values[index];
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

LosslessFrame decode_jpeg_lossless(std::span<const std::byte> bytes,
                                   const std::function<void(const LosslessFrame&)>& accept) {
    const auto* d = reinterpret_cast<const uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) throw JpegLosslessError("not a JPEG stream");

    // Tables stay valid across scans; a later DHT with the same number replaces the earlier one.
    Huffman tables[4];
    LosslessFrame out;
    std::vector<Component> components;
    int restart_interval = 0;
    bool have_frame = false;
    bool any_scan = false;
    std::vector<uint16_t> samples;  // height * width * components

    std::size_t p = 2;
    // Four bytes are a marker and its length. A stream without EOI simply ends the loop, and scans
    // decoded so far still count.
    while (p + 4 <= n) {
        if (d[p] != 0xFF) throw JpegLosslessError("marker expected");
        const uint8_t m = d[p + 1];
        if (m == 0xFF) {
            // Extra FF bytes may stand before a marker; step over one at a time.
            ++p;
            continue;
        }
        if (m == 0xD9) break;                   // EOI
        if (m >= 0xD0 && m <= 0xD7) {           // stray RSTn
            p += 2;
            continue;
        }
        // The length includes its own two bytes but not the marker, so the payload is len - 2
        // bytes and the next marker lies at p + 2 + len.
        const std::size_t len = be16(d + p + 2);
        if (len < 2 || p + 2 + len > n) throw JpegLosslessError("a marker segment runs past the end");
        const uint8_t* s = d + p + 4;
        const std::size_t slen = len - 2;
        if (m == 0xC4) {  // DHT
            // One segment may carry several tables, each with one class and number byte, 16 counts
            // and then the symbols.
            std::size_t q = 0;
            while (q + 17 <= slen) {
                const int tc = s[q] >> 4, th = s[q] & 15;
                if (tc != 0 || th > 3) throw JpegLosslessError("unsupported Huffman table");
                uint8_t counts[16];
                std::size_t total = 0;
                for (int i = 0; i < 16; ++i) total += counts[i] = s[q + 1 + i];
                if (total > 256 || q + 17 + total > slen) throw JpegLosslessError("bad Huffman table");
                tables[th].build(counts, std::vector<uint8_t>(s + q + 17, s + q + 17 + total));
                q += 17 + total;
            }
        } else if (m == 0xC3) {  // SOF3
            if (have_frame || slen < 6) throw JpegLosslessError("bad frame header");
            out.precision = s[0];
            out.height = be16(s + 1);
            out.width = be16(s + 3);
            const int nf = s[5];
            if (out.precision < 2 || out.precision > 16) throw JpegLosslessError("unsupported precision");
            if (out.width == 0 || out.height == 0) throw JpegLosslessError("the frame has no pixels");
            if (nf < 1 || nf > 4 || slen < static_cast<std::size_t>(6 + 3 * nf)) throw JpegLosslessError("bad frame header");
            for (int i = 0; i < nf; ++i) {
                // 0x11 means one sample per pixel in both directions. The scan loop depends on it,
                // since it reads one sample of each scan component at every pixel.
                if (s[6 + 3 * i + 1] != 0x11) throw JpegLosslessError("subsampled components are not supported");
                components.push_back({s[6 + 3 * i], 0});
            }
            out.components = nf;
            if (accept) accept(out);  // before anything is sized by the stream's own header
            // Zero filled, so a component that no scan covers comes out as zeros.
            samples.assign(static_cast<std::size_t>(out.width) * out.height * nf, 0);
            have_frame = true;
        } else if ((m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            throw JpegLosslessError("not a lossless Huffman-coded JPEG stream");
        } else if (m == 0xDD) {  // DRI
            if (slen < 2) throw JpegLosslessError("bad restart interval");
            // An interval of 0 switches restarts off.
            restart_interval = be16(s);
        } else if (m == 0xDA) {  // SOS
            if (!have_frame || slen < 1) throw JpegLosslessError("scan before frame header");
            const int ns = s[0];
            // Two bytes per scan component follow the count, then three closing bytes: predictor,
            // an unread byte, and the point transform in the low half of the last.
            if (ns < 1 || ns > out.components || slen < static_cast<std::size_t>(1 + 2 * ns + 3))
                throw JpegLosslessError("bad scan header");
            std::vector<int> scan_comp;   // index into components
            std::vector<int> scan_table;
            for (int i = 0; i < ns; ++i) {
                const int id = s[1 + 2 * i];
                int idx = -1;
                for (int k = 0; k < out.components; ++k)
                    if (components[static_cast<std::size_t>(k)].id == id) idx = k;
                const int td = s[2 + 2 * i] >> 4;
                if (idx < 0 || td > 3 || !tables[td].defined) throw JpegLosslessError("bad scan header");
                scan_comp.push_back(idx);
                scan_table.push_back(td);
            }
            const int predictor = s[1 + 2 * ns];
            const int point_transform = s[3 + 2 * ns] & 15;
            if (predictor < 1 || predictor > 7) throw JpegLosslessError("unsupported predictor");
            // At least one bit must remain, or the shift for the initial prediction would be
            // negative.
            if (point_transform >= out.precision) throw JpegLosslessError("bad point transform");

            const std::size_t data_start = p + 2 + len;
            // The header does not say how long the scan data is, so the reader gets the whole rest
            // of the stream and stops at a marker.
            BitReader r(d + data_start, n - data_start);
            const int w = out.width, h = out.height, nc = out.components;
            // Half the sample range: 2048 for 12 bits without a point transform, 512 with a point
            // transform of 2.
            const int32_t initial = 1 << (out.precision - point_transform - 1);
            const uint32_t mask = (out.precision - point_transform) >= 16 ? 0xFFFFu : ((1u << (out.precision - point_transform)) - 1);
            int64_t done = 0;         // pixels (MCUs) decoded in this scan
            int64_t restart_row = 0;  // first row of the current restart interval
            bool fresh = true;        // the next pixel starts a scan or a restart interval
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    if (restart_interval > 0 && done > 0 && done % restart_interval == 0) {
                        r.restart();
                        // An interval may begin in the middle of a row. The rest of that row is
                        // then predicted from the left only, as the row above belongs to the
                        // previous interval.
                        restart_row = y;
                        fresh = true;
                    }
                    const bool first_row = y == restart_row;
                    for (int k = 0; k < ns; ++k) {
                        const int c = scan_comp[static_cast<std::size_t>(k)];
                        auto at = [&](int yy, int xx) -> int32_t {
                            return samples[(static_cast<std::size_t>(yy) * w + xx) * nc + c];
                        };
                        int32_t pred;
                        // The order of these cases keeps the neighbours inside the image: column 0
                        // of an interval's first row is reached only while fresh is set, so x - 1
                        // is never negative, and the row above is read only below that first row.
                        if (fresh) pred = initial;
                        else if (first_row) pred = at(y, x - 1);
                        else if (x == 0) pred = at(y - 1, x);
                        else {
                            const int32_t ra = at(y, x - 1), rb = at(y - 1, x), rc = at(y - 1, x - 1);
                            switch (predictor) {
                                case 1: pred = ra; break;
                                case 2: pred = rb; break;
                                case 3: pred = rc; break;
                                case 4: pred = ra + rb - rc; break;
                                // The shift rounds towards minus infinity, so a difference of -3
                                // becomes -2; a division by 2 would give -1 and drift from the
                                // encoder.
                                case 5: pred = ra + ((rb - rc) >> 1); break;
                                case 6: pred = rb + ((ra - rc) >> 1); break;
                                default: pred = (ra + rb) >> 1; break;
                            }
                        }
                        const int ssss = decode_symbol(r, tables[scan_table[static_cast<std::size_t>(k)]]);
                        int32_t diff;
                        if (ssss == 0) diff = 0;
                        else if (ssss == 16) diff = 32768;
                        else if (ssss > 16) throw JpegLosslessError("bad difference category");
                        else {
                            // The lower half of the range encodes negative values. For category 3,
                            // bits 101 give 5, while bits 010 give 2, which is below 4 and becomes
                            // 2 - 7 = -5.
                            diff = r.bits(ssss);
                            if (diff < (1 << (ssss - 1))) diff -= (1 << ssss) - 1;
                        }
                        // Sums wrap around within the sample width: with 12 bits, 0 - 1 is stored
                        // as 4095.
                        samples[(static_cast<std::size_t>(y) * w + x) * nc + c] =
                            static_cast<uint16_t>(static_cast<uint32_t>(pred + diff) & mask);
                    }
                    ++done;
                    // Cleared only after all components of the pixel, since each of them starts
                    // from the initial value.
                    fresh = false;
                }
                // Far more zeros fed than the data had: the stream is cut short.
                if (r.padding() > static_cast<std::size_t>(w) * ns * 4 + 64) throw JpegLosslessError("the stream ends early");
            }
            // Done after the whole scan, because prediction works on the unshifted values. Only
            // this scan's components are shifted.
            if (point_transform)
                for (int c : scan_comp)
                    for (std::size_t i = static_cast<std::size_t>(c); i < samples.size(); i += static_cast<std::size_t>(nc))
                        samples[i] = static_cast<uint16_t>(samples[i] << point_transform);
            any_scan = true;
            p = data_start + r.end_of_segment();
            continue;
        }
        p += 2 + len;
    }
    if (!have_frame || !any_scan) throw JpegLosslessError("the stream has no image");

    const bool bytes8 = out.precision <= 8;
    Shape shape = out.components == 1 ? Shape{out.height, out.width} : Shape{out.height, out.width, out.components};
    out.samples = NdArray::empty(bytes8 ? DType::u8 : DType::u16, shape);
    if (bytes8) {
        auto* dst = out.samples.ptr<uint8_t>();
        // The values were masked to the precision, so the cast loses nothing.
        for (std::size_t i = 0; i < samples.size(); ++i) dst[i] = static_cast<uint8_t>(samples[i]);
    } else {
        std::memcpy(out.samples.data(), samples.data(), samples.size() * sizeof(uint16_t));
    }
    return out;
}

}  // namespace lumenfield::dicom
