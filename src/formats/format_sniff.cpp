/*
 * Tells image formats apart by their leading bytes, without a full parser. read_head() loads the
 * start of a file once, and the tests then work on those bytes. Telling an Aperio slide from other
 * TIFFs takes more: the first image description is read from the file and kept in the head, so
 * later tests reuse it.
 */
#include "formats/format_sniff.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

namespace lumenfield::sniff {

namespace {

// Built byte by byte, so neither alignment nor the host's byte order matters. The bytes 01 00 give
// 1 in little-endian and 256 in big-endian order. `bytes` may be at most 8.
uint64_t load_uint(const unsigned char* p, int bytes, bool big_endian) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        const int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
        v |= uint64_t{p[i]} << shift;
    }
    return v;
}

bool read_at(std::ifstream& f, uint64_t offset, void* out, std::size_t size) {
    // An earlier short read leaves the stream failed, and seeking would then fail too. A read that
    // ends early returns false.
    f.clear();
    f.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(f.read(static_cast<char*>(out), static_cast<std::streamsize>(size)));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// A file that cannot be opened gives an empty head, which no test accepts. A short file keeps just
// the bytes that were read.
FileHead read_head(const std::string& path) {
    FileHead head;
    head.path = path;
    std::ifstream f(path, std::ios::binary);
    if (!f) return head;
    head.bytes.resize(HEAD_BYTES);
    f.read(head.bytes.data(), static_cast<std::streamsize>(HEAD_BYTES));
    head.bytes.resize(static_cast<std::size_t>(f.gcount()));
    return head;
}

bool is_dicom_part10(const void* data, std::size_t size) {
    // The marker follows a 128-byte preamble; the size test comes first so that a short head is
    // not read past its end.
    return size >= 132 && std::memcmp(static_cast<const char*>(data) + 128, "DICM", 4) == 0;
}

// For data without the preamble: the first tag, read as little-endian, must be a low element of
// group 0002 or 0008. The bytes 08 00 16 00 give (0008,0016) and pass.
bool is_bare_dicom(const void* data, std::size_t size) {
    if (size < 8) return false;
    const auto* p = static_cast<const unsigned char*>(data);
    const auto group = static_cast<uint16_t>(load_uint(p, 2, false));
    const auto element = static_cast<uint16_t>(load_uint(p + 2, 2, false));
    return (group == 0x0002 || group == 0x0008) && element < 0x0200;
}

// Both byte orders, each as classic TIFF (42, '*') and BigTIFF (43, '+'). The lengths are given
// because the strings contain NUL bytes.
bool is_tiff(std::string_view h) {
    return starts_with(h, std::string_view("II*\0", 4)) || starts_with(h, std::string_view("MM\0*", 4)) ||
           starts_with(h, std::string_view("II+\0", 4)) || starts_with(h, std::string_view("MM\0+", 4));
}

bool is_czi(std::string_view h) { return starts_with(h, "ZISRAWFILE"); }

bool is_nd2(std::string_view h) {
    return starts_with(h, std::string_view("\xDA\xCE\xBE\x0A", 4)) ||
           starts_with(h, std::string_view("\x00\x00\x00\x0CjP  ", 8));
}

// Follows the header to the first directory and looks for tag 270, ImageDescription. A failed
// read, a damaged directory or a missing tag gives an empty string.
std::string tiff_first_description(const std::string& path, std::size_t max_bytes) {
    std::ifstream f(path, std::ios::binary);
    std::array<unsigned char, 16> header{};
    if (!f || !read_at(f, 0, header.data(), 8)) return {};
    const std::string_view magic(reinterpret_cast<const char*>(header.data()), 4);
    if (!is_tiff(magic)) return {};
    const bool big = header[0] == 'M';
    const bool bigtiff = load_uint(header.data() + 2, 2, big) == 43;
    uint64_t ifd = 0;
    if (bigtiff) {
        // BigTIFF has a 16-byte header with an 8-byte directory offset at byte 8.
        if (!read_at(f, 0, header.data(), 16)) return {};
        ifd = load_uint(header.data() + 8, 8, big);
    } else {
        ifd = load_uint(header.data() + 4, 4, big);
    }
    const int count_size = bigtiff ? 8 : 2;
    // An entry is tag, type, count and value: 2 + 2 + 4 + 4 = 12 bytes, or 2 + 2 + 8 + 8 = 20 in
    // BigTIFF.
    const int entry_size = bigtiff ? 20 : 12;
    const int value_size = bigtiff ? 8 : 4;
    unsigned char count_bytes[8];
    if (ifd == 0 || !read_at(f, ifd, count_bytes, static_cast<std::size_t>(count_size))) return {};
    // A first page has a few dozen tags; more is a damaged file, which its reader will report.
    const uint64_t count = load_uint(count_bytes, count_size, big);
    // Also bounds the buffer below, to 4096 * 20 = 81920 bytes.
    if (count == 0 || count > 4096) return {};
    std::string entries(static_cast<std::size_t>(count) * static_cast<std::size_t>(entry_size), '\0');
    if (!read_at(f, ifd + static_cast<uint64_t>(count_size), entries.data(), entries.size())) return {};
    for (uint64_t i = 0; i < count; ++i) {
        const auto* e = reinterpret_cast<const unsigned char*>(entries.data()) + i * static_cast<uint64_t>(entry_size);
        if (load_uint(e, 2, big) != 270) continue;
        const uint64_t n = load_uint(e + 4, bigtiff ? 8 : 4, big);
        const unsigned char* value = e + (bigtiff ? 12 : 8);
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, max_bytes));
        std::string text(take, '\0');
        // A value that fits the field is stored in it; otherwise the field holds its file offset.
        // The test uses the full length n, not `take`, since shortening the text does not change
        // where it is stored.
        if (n <= static_cast<uint64_t>(value_size)) {
            std::memcpy(text.data(), value, take);
        } else if (!read_at(f, load_uint(value, value_size, big), text.data(), take)) {
            return {};
        }
        if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
        return text;
    }
    return {};
}

bool looks_like_svs(const FileHead& head) {
    if (!is_tiff(head.bytes)) return false;
    // An empty result is stored as well, so the file is searched at most once per head. 64 bytes
    // are plenty for the prefix.
    if (!head.description) head.description = tiff_first_description(head.path, 64);
    return starts_with(*head.description, "Aperio");
}
// Every TIFF that is not an Aperio slide goes to the TIFF reader (OME and ImageJ among them).
bool looks_like_tiff(const FileHead& head) { return is_tiff(head.bytes) && !looks_like_svs(head); }
bool looks_like_czi(const FileHead& head) { return is_czi(head.bytes); }
bool looks_like_nd2(const FileHead& head) { return is_nd2(head.bytes); }
// Needs the Part 10 marker; data that passes only is_bare_dicom() is not accepted here.
bool looks_like_dicom(const FileHead& head) { return is_dicom_part10(head.bytes.data(), head.bytes.size()); }

}  // namespace lumenfield::sniff
