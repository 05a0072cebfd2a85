#pragma once
// Our own TIFF layer over libtiff. The image file directories (IFDs) are walked by our own small
// parser with positioned reads (cheap even for many thousands of pages), the series of the file
// are derived from OME-XML, ImageJ and "shaped" JSON descriptions the way tifffile derives them,
// and pixels are decoded page by page: uncompressed pages in final form are views of a memory
// mapping of the file, other uncompressed layouts are copied, everything else is decoded by
// libtiff (large pages on several threads).
//
// libtiff never prints: its error and warning messages are captured and become the text of the
// exceptions thrown here. A TiffFile is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/metadata.h"
#include "core/ndarray.h"

namespace lumenfield {

// The content is not TIFF data (empty, wrong magic, the first directory cannot be read).
class NotTiffError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Anything else that goes wrong in the TIFF layer: damaged structure, unsupported layout,
// a decoder failure, a limit exceeded.
class TiffError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A tile or strip of a page that cannot be decoded (its place in the page's table, grid column
// and row, our reason and the library's text); the loader, which knows the page's level, turns
// it into a DamagedTileError.
class TiffTileError : public TiffError {
public:
    TiffTileError(std::size_t page, uint64_t tile, uint64_t column, uint64_t row, bool strip, std::string reason,
                  std::string detail = {})
        : TiffError((strip ? "strip " : "tile ") + std::to_string(tile) + " of page " + std::to_string(page) +
                    " is damaged: " + reason + (detail.empty() ? "" : " (" + detail + ")")),
          page(page), tile(tile), column(column), row(row), strip(strip), reason(std::move(reason)),
          detail(std::move(detail)) {}
    std::size_t page;
    uint64_t tile, column, row;
    bool strip;
    std::string reason, detail;
};

struct TiffOptions {
    // Largest decoded page (or whole series held in memory) we agree to allocate. Guards against
    // tiny hostile files that declare huge compressed images.
    uint64_t max_decoded_bytes = uint64_t{1} << 36;
    // Largest number of pages walked in the IFD chain.
    std::size_t max_pages = 1'000'000;
    // Uncompressed pages in final form: a view of the memory mapping (true) or read into an
    // array of their own (false).
    bool page_views = true;
};

// One tag entry of an IFD, with where its value bytes are in the file.
struct TiffTagEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint64_t count = 0;
    uint64_t value_offset = 0;  // file offset of the value bytes (inline or pointed to)
};

// One image file directory with the fields needed to lay out and decode its pixels.
struct TiffPage {
    std::size_t index = 0;       // position in the IFD chain
    uint64_t offset = 0;         // file offset of the IFD
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 1;          // SGI ImageDepth (volumetric pages are not supported)
    uint16_t samples_per_pixel = 1;
    uint16_t bits_per_sample = 1;
    bool mixed_bits = false;     // samples of different bit depths (not supported)
    uint16_t sample_format = 1;  // 1 unsigned, 2 signed, 3 float
    uint16_t compression = 1;
    uint16_t photometric = 1;
    uint16_t planar_config = 1;  // 1 contiguous, 2 separate
    uint16_t fill_order = 1;
    uint16_t predictor = 1;
    uint16_t ycbcr_subsampling[2] = {2, 2};
    uint32_t subfile_type = 0;
    uint32_t rows_per_strip = 0;  // 0: the whole image is one strip
    uint32_t tile_width = 0;      // 0: stored in strips
    uint32_t tile_length = 0;
    std::size_t first_entry = 0;  // range in TiffFile's flat entry table
    std::size_t entry_count = 0;

    bool is_tiled() const { return tile_width > 0 && tile_length > 0; }
    bool is_planar() const { return planar_config == 2 && samples_per_pixel > 1; }
    bool is_reduced() const { return subfile_type & 1; }
    // Sample type of the decoded page; throws TiffError for layouts we cannot represent.
    DType dtype() const;
    // The page as an array: "YX", "YXS" (contiguous samples) or "SYX" (separate planes).
    Shape shape() const;
    std::string axes() const;
    // Bytes of the decoded page; throws TiffError on overflow.
    uint64_t decoded_bytes() const;
    // Whether two pages can be stacked into one series (same layout and sample type).
    bool same_layout(const TiffPage& other) const;
};

// A series: pages that together form one N-dimensional image.
struct TiffSeries {
    std::string kind;    // "shaped", "ome", "imagej" or "generic"
    std::string name;    // the OME Image's Name ("" when it has none, and for other kinds)
    std::string axes;    // one letter per axis (T Z C S Y X, I/Q for generic page sequences, ...)
    Shape shape;         // one entry per axis
    DType dtype = DType::u8;
    std::size_t keyframe = 0;  // IFD index of the page that gives the layout of every page
    Shape page_shape;          // shape of one page (the trailing series axes hold it)
    // IFD index of each page of the series in order, or one of the two markers below.
    // Empty for a contiguous series.
    std::vector<int64_t> pages;
    // A page kept in another file of a multi-file set (OME): read as zeros.
    static constexpr int64_t PAGE_IN_OTHER_FILE = -1;
    // A page the file should hold but does not (a cut IFD chain): reading it fails.
    static constexpr int64_t PAGE_MISSING = -2;
    // A contiguous series: every page lies uncompressed, one after another, from this file
    // offset (ImageJ "virtual" stacks, truncated shaped files).
    std::optional<uint64_t> contiguous_offset;

    int64_t page_count() const;  // number of pages in the series
};

class TiffFile {
public:
    // Opens and maps the file, walks its IFD chain and derives its series.
    // Throws NotTiffError when the content is not TIFF data, TiffError for other failures.
    explicit TiffFile(const std::string& path, TiffOptions options = {});
    ~TiffFile();
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;

    const std::string& path() const { return _path; }
    bool is_bigtiff() const { return _bigtiff; }
    bool is_big_endian() const { return _big_endian; }
    std::size_t file_size() const;

    // The IFD chain (SubIFDs are not part of it).
    const std::vector<TiffPage>& pages() const { return _pages; }
    // The reduced-resolution images a chain page keeps in its SubIFDs (OME-TIFF pyramids), in
    // stored order: page indexes past the chain, taken wherever a page index is (page, find_tag,
    // read_page, ...). Read when the file is opened.
    std::vector<std::size_t> sub_pages(std::size_t page) const;
    // A page of the chain or of a SubIFD. Throws std::out_of_range.
    const TiffPage& page(std::size_t index) const;
    const std::vector<TiffSeries>& series() const { return _series; }

    // Flavour flags, all from the first page.
    bool is_ome() const { return _is_ome; }
    bool is_imagej() const { return _is_imagej; }
    bool is_lsm() const { return _is_lsm; }
    bool is_shaped() const { return _is_shaped; }

    // The OME-XML text of an OME-TIFF, else nothing.
    std::optional<std::string> ome_metadata() const;
    // ImageJ key/value map: the "key=value" lines of the description (\uXXXX escapes decoded)
    // plus the "Info" text of the IJMetadata tag; nothing for non-ImageJ files.
    std::optional<std::vector<std::pair<std::string, std::string>>> imagej_metadata() const;

    // Tag access. Values: integers, reals, [numerator, denominator] pairs for rationals, texts
    // (UTF-8; Latin-1 bytes converted); arrays for counts above one.
    const TiffTagEntry* find_tag(std::size_t page, uint16_t tag) const;
    std::optional<Json> tag_value(std::size_t page, uint16_t tag) const;
    // "XResolution", "YResolution", "ResolutionUnit", "DateTime", "Software", "Artist" of the
    // first page, those present.
    Json first_page_tags() const;
    // The first ImageDescription text of a page ("" when absent).
    std::string description(std::size_t page = 0) const;
    // The first two ImageDescription texts of a page (tifffile may write a second one).
    std::vector<std::string> descriptions(std::size_t page = 0) const;
    std::vector<uint64_t> subifd_offsets(std::size_t page) const;

    // Byte offsets and counts of a page's strips or tiles, in libtiff's strile order.
    std::vector<uint64_t> strile_offsets(std::size_t page) const;
    std::vector<uint64_t> strile_byte_counts(std::size_t page) const;
    // The stored (compressed) bytes of one strip or tile, a view into the mapping.
    std::span<const std::byte> raw_strile(std::size_t page, std::size_t strile) const;
    // File offset of a page's pixel data when it is stored uncompressed as one contiguous block
    // inside the file (the layout a view can be made of, whatever the byte order).
    std::optional<uint64_t> contiguous_data_offset(std::size_t page) const;

    // One decoded page shaped as TiffPage::shape(). Uncompressed pages whose bytes are already
    // in final form are views into the mapping; the rest are decoded into a new array.
    NdArray read_page(std::size_t page) const;
    // Page k of a series (zeros for a page missing from this file).
    NdArray read_series_page(const TiffSeries& series, int64_t k) const;
    // File offset of page k of a series when read_series_page would return the stored bytes as
    // they are (uncompressed, contiguous, native byte order); nothing otherwise.
    std::optional<uint64_t> series_page_offset(const TiffSeries& series, int64_t k) const;
    // The open file for positioned reads (-1 where the file is only mapped).
    int descriptor() const { return _fd; }
    // The whole series as one view of the mapping, when it is stored uncompressed, contiguous
    // and in final form; nothing otherwise.
    std::optional<NdArray> map_series(const TiffSeries& series) const;
    // The whole series: mapped when possible, else read page by page into one array.
    // `progress` (optional) receives the fraction done.
    NdArray read_series(const TiffSeries& series,
                        const std::function<void(double)>& progress = {}) const;

    // Reads n bytes at a file offset; false when they are not all inside the file.
    bool read_at(uint64_t offset, void* dst, std::size_t n) const;
    // The same without the small-read cache; safe to call from several threads at once.
    bool read_direct(uint64_t offset, void* dst, std::size_t n) const;

    // For tests and tools: the last message libtiff reported on this file ("" if none).
    std::string last_libtiff_message() const;

private:
    struct Impl;
    friend struct Impl;

    void _read_header();
    void _walk_ifds();
    bool _read_ifd(uint64_t offset, TiffPage& page, uint64_t* next);
    std::string _read_bytes(uint64_t offset, uint64_t n) const;
    void _detect_flavours();
    void _build_series();
    // Checks a page's claimed size against what the file holds before anything is allocated.
    void _check_page_data(std::size_t index) const;

    std::string _path;
    TiffOptions _options;
    std::shared_ptr<MappedFile> _map;
    int _fd = -1;  // for positioned reads of structure and compressed data
    std::vector<std::byte> _scratch;
    mutable std::vector<std::byte> _block;  // cache of small structure reads
    mutable uint64_t _block_offset = 0;
    bool _bigtiff = false;
    bool _big_endian = false;
    uint64_t _first_ifd = 0;
    std::vector<TiffPage> _pages;
    std::vector<TiffPage> _sub_pages;  // page index _pages.size() + i
    std::vector<std::pair<std::size_t, std::size_t>> _sub_ranges;  // per chain page: first, count in _sub_pages
    void _walk_sub_ifds();
    // A page of either kind, or nothing for an index past both.
    const TiffPage* _page_ptr(std::size_t index) const;
    std::vector<TiffTagEntry> _entries;
    std::vector<TiffSeries> _series;
    bool _is_ome = false;
    bool _is_imagej = false;
    bool _is_lsm = false;
    bool _is_shaped = false;
    mutable std::unique_ptr<Impl> _impl;  // libtiff handle, opened on the first libtiff read
    mutable std::vector<std::unique_ptr<Impl>> _helpers;  // handles of the decoding threads
};

// Sanity limit helpers shared with the loaders built on this layer.
// Product of a shape, or nothing when it overflows 2^62.
std::optional<int64_t> checked_product(std::span<const int64_t> values);

}  // namespace lumenfield
