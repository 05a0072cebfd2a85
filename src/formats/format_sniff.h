#pragma once
// What a file's first bytes say it is, whatever its name. Routing asks these before trusting the
// extension, and the readers ask the same functions, so each magic number is written once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumenfield::sniff {

// How many bytes of the head routing reads: the DICOM marker sits at 128, everything else earlier.
inline constexpr std::size_t HEAD_BYTES = 512;

// The first HEAD_BYTES of a file (fewer for a short file) and where to read more if a test needs it.
struct FileHead {
    std::string path;
    std::string bytes;
    // The first page's description, read once for all the tests that ask (SVS, TIFF).
    mutable std::optional<std::string> description;
};

// Reads the head of `path`; an unreadable file gives an empty head.
FileHead read_head(const std::string& path);

// "DICM" at offset 128, after the 128-byte preamble of a DICOM file.
bool is_dicom_part10(const void* data, std::size_t size);
// A data set without preamble that starts with a group 0002 or 0008 element (a few writers).
bool is_bare_dicom(const void* data, std::size_t size);

bool is_tiff(std::string_view head);
bool is_czi(std::string_view head);
// The chunked container and the legacy JPEG 2000 box file.
bool is_nd2(std::string_view head);

// The first page's ImageDescription, at most `max_bytes` of it; empty when there is none or the
// file is not a readable TIFF. Reads a few small pieces of the file.
std::string tiff_first_description(const std::string& path, std::size_t max_bytes = 256);

// Content tests of the format table; each answers for its own reader only (a TIFF with an Aperio
// description is SVS, not TIFF).
bool looks_like_svs(const FileHead& head);
bool looks_like_tiff(const FileHead& head);
bool looks_like_czi(const FileHead& head);
bool looks_like_nd2(const FileHead& head);
bool looks_like_dicom(const FileHead& head);

}  // namespace lumenfield::sniff
