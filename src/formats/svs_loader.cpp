/*
 * Opens an SVS slide as a TIFF, sorts its pages into pyramid levels and associated images, and
 * serves planes, regions, header facts and metadata from them. Work is lazy: _ensure_open fills
 * _tiff, get_pyramid_levels fills _levels and _associated together, and _decoders keeps one tile
 * decoder per page until close() drops the lot. Pixel requests turn a level number into a page
 * index, decode through _decode_page or a tile decoder, and end in to_plane, except load_image,
 * which returns the decoded array as it is. Running out of memory is signalled with
 * std::bad_alloc, which _read_plane answers by trying the next level and _decode_level by
 * reporting an error.
 */
#include "formats/svs_loader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/errors.h"
#include "core/memory_detector.h"
#include "core/spatial_calibration.h"
#include "core/system_info.h"
#include "core/text.h"
#include "formats/codecs/jpeg2000_codec.h"
#include "formats/tiff/tiff_tiles.h"

namespace lumenfield {

using namespace tiff_codes;

namespace {

// TIFF tags read here.
constexpr uint16_t TAG_IMAGE_WIDTH = 256;
constexpr uint16_t TAG_IMAGE_LENGTH = 257;
constexpr uint16_t TAG_X_RESOLUTION = 282;
constexpr uint16_t TAG_Y_RESOLUTION = 283;
constexpr uint16_t TAG_RESOLUTION_UNIT = 296;
constexpr uint16_t TAG_SOFTWARE = 305;

// Pages above this decoded size must be backed by enough stored tile data (smaller ones cost
// little whatever their tiles hold).
constexpr uint64_t CHECKED_PAGE_BYTES = uint64_t{64} << 20;

constexpr const char* SINGLE_PLANE_MESSAGE = "SVS files are single time, single Z, single channel";

// The page uses a compression this build has no decoder for.
class MissingDecoderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decoder and allocator messages that say memory ran out.
bool mentions_memory(std::string_view what) {
    // Lowercasing first makes the match independent of case, so "Cannot Allocate buffer" counts
    // too. _decode_level and _read_plane use this to treat a library's plain text error like a
    // std::bad_alloc.
    const std::string t = lower(what);
    return t.find("memory") != std::string::npos || t.find("allocate") != std::string::npos;
}

bool is_word_char(char c) {
    // The cast matters because std::isalnum is undefined for negative values, which a signed char
    // gives for bytes from 0x80 up. Those bytes count as word characters, so a key right after a
    // non-ASCII letter is not taken for a key of its own.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Positions just after "<word boundary>key<spaces>=<spaces>", in order of appearance.
template <typename F> bool for_each_assignment(std::string_view text, std::string_view key, F&& f) {
    // An empty key would match at each position, so it is turned away first. The return value
    // tells whether f accepted a position; f returns false to let the search go on to a later
    // occurrence.
    if (key.empty()) return false;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(key, from);
        if (at == std::string_view::npos) return false;
        // The next search starts one character on, not after the whole key, so a rejected match
        // cannot hide one that overlaps it.
        from = at + 1;
        // Searching for "MPP" skips "XMPP = 1", because the X before it is a word character. The
        // end of the key needs no such test: only spaces may stand between it and "=", so "Focus"
        // does not match "Focussed = 3".
        if (at > 0 && is_word_char(text[at - 1]) && is_word_char(key.front())) continue;
        std::size_t i = at + key.size();
        while (i < text.size() && is_space(text[i])) ++i;
        // The key also turns up in running text or as the start of a longer name; without an "="
        // next, it is not an assignment and the search goes on.
        if (i >= text.size() || text[i] != '=') continue;
        ++i;
        while (i < text.size() && is_space(text[i])) ++i;
        if (f(i)) return true;
    }
}

// The value of an Aperio field: everything after "key =" up to the next "|", trimmed; the first
// occurrence wins. Empty values count as absent.
std::optional<std::string> aperio_field(std::string_view description, std::string_view key) {
    std::optional<std::string> found;
    // In "AppMag = 20|MPP = 0.25" the key "AppMag" gives "20", and "MPP", with no "|" after it,
    // runs to the end of the text. The lambda returns true at once, so an empty first occurrence
    // ends the search and a later filled one is not looked at.
    for_each_assignment(description, key, [&](std::size_t i) {
        const std::size_t end = description.find('|', i);
        found = trim(description.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
        return true;
    });
    if (found && found->empty()) return std::nullopt;
    return found;
}

// The first "MPP = <number>" of the description (a number as [0-9]*\.?[0-9]+ matches it).
std::optional<double> aperio_mpp(std::string_view description) {
    std::optional<double> value;
    for_each_assignment(description, "MPP", [&](std::size_t i) {
        auto digits = [&](std::size_t p) {
            while (p < description.size() && std::isdigit(static_cast<unsigned char>(description[p]))) ++p;
            return p;
        };
        // Scans whole digits, then a fraction only if at least one digit follows the point.
        // "0.2520" is taken in full, ".25" has no whole digits but is still a number, and "5." is
        // read as "5". A value such as "n/a" leaves end at i.
        const std::size_t int_end = digits(i);
        std::size_t end = int_end;
        if (int_end < description.size() && description[int_end] == '.') {
            const std::size_t frac_end = digits(int_end + 1);
            if (frac_end > int_end + 1) end = frac_end;
        }
        if (end == i) return false;  // no number here: look for a later field
        // The added zero turns ".25" into "0.25" and leaves other values unchanged, since "00.25"
        // is still 0.25. std::from_chars reads a point as the decimal separator whatever the
        // locale, which std::strtod does not.
        const std::string number = "0" + std::string(description.substr(i, end - i));
        double v = 0;
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
        if (ec != std::errc()) return false;
        value = v;
        return true;
    });
    return value;
}

// A resolution tag (rational pair or number) as pixels per unit, or nothing.
std::optional<double> resolution_value(const std::optional<Json>& v) {
    if (!v) return std::nullopt;
    double r;
    // A rational pair is divided here: 400000 over 10 gives 40000 pixels per unit. A zero
    // denominator means no value, not infinity.
    if (v->is_array() && v->size() == 2 && (*v)[0].is_number() && (*v)[1].is_number()) {
        const double den = (*v)[1].get<double>();
        if (den == 0) return std::nullopt;
        r = (*v)[0].get<double>() / den;
    } else if (v->is_number()) {
        r = v->get<double>();
    } else {
        return std::nullopt;
    }
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    // The caller divides by the result, so it must be above zero.
    if (!(r > 0)) return std::nullopt;
    return r;
}

// A plane buffer for decoded pages. On Linux it asks for transparent huge pages: a level of
// tens of megabytes is then faulted in with a few dozen page faults instead of thousands.
NdArray plane_buffer(const Shape& shape) {
#if defined(__linux__)
    // Two MiB is both the threshold and the alignment. Smaller planes could not fill one huge
    // page, so they fall through to the ordinary allocation at the end.
    constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
    std::size_t bytes = 1;
    for (int64_t d : shape) bytes *= static_cast<std::size_t>(d);
    if (bytes >= HUGE_PAGE) {
        // std::aligned_alloc wants a size that is a multiple of the alignment, so the size is
        // rounded up: a plane of 5 MiB takes 6 MiB. The array still has the extents of `shape`;
        // the tail is just padding.
        const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        void* p = std::aligned_alloc(HUGE_PAGE, rounded);
        if (!p) throw std::bad_alloc();
        ::madvise(p, rounded, MADV_HUGEPAGE);
        // The memory came from std::aligned_alloc, so it has to go back through std::free and not
        // delete. The madvise call before this is only a hint, and its result is ignored because
        // the buffer works without huge pages.
        std::shared_ptr<void> owner(p, [](void* q) { std::free(q); });
        return NdArray::from_buffer(owner, static_cast<std::byte*>(p), DType::u8, shape);
    }
#endif
    return NdArray::empty(DType::u8, shape);
}

// The memory a decoded page may take: the shared memory detector's safe limit (what level
// selection plans with), else the machine's physical memory.
std::optional<uint64_t> page_memory_budget() {
    // Either source may throw or report nothing useful, and that must not stop a read. Each
    // failure just moves on to the next source; with no answer from both, _decode_page is left
    // with the max_decoded_bytes option alone.
    try {
        if (const int64_t safe = get_memory_detector()->get_safe_memory_limit_bytes(); safe > 0)
            return static_cast<uint64_t>(safe);
    } catch (const std::exception&) {
    }
    try {
        if (auto m = system_info::memory_status(); m && m->total_bytes > 0) return m->total_bytes;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// How many decoded bytes one stored byte can stand for at most: the best case of each coding
// (JPEG: at least one bit per 8 x 8 block of the first component; LZW: 12-bit codes for strings
// of at most 4096 bytes), with room for the odd missing tile. Nothing is known for JPEG 2000.
std::optional<uint64_t> max_expansion(uint16_t compression) {
    // _decode_page divides the claimed size by this figure to get the least number of stored bytes
    // it will accept. An empty result for other codings turns that check off.
    switch (compression) {
        case COMPRESSION_NONE: return 2;
        case COMPRESSION_LZW: return 4096;
        case COMPRESSION_JPEG: return 2048;
        case COMPRESSION_ADOBE_DEFLATE: case COMPRESSION_DEFLATE: return 1032;
        // JPEG 2000 has no hard bound; real slides stay far below this one, and a page whose
        // tiles are all missing is refused rather than read as a field of zeros.
        case COMPRESSION_APERIO_J2K_YCBCR: case COMPRESSION_APERIO_J2K_LOSSY: case COMPRESSION_APERIO_J2K_RGB:
        case COMPRESSION_JPEG2000: return 4096;
        default: return std::nullopt;
    }
}

// Stored bytes of the tiles that are there, each byte counted once however many tiles point to it.
uint64_t distinct_stored_bytes(const std::vector<uint64_t>& offsets, const std::vector<uint64_t>& counts,
                               uint64_t count, uint64_t file_size) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ranges.reserve(static_cast<std::size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t off = offsets[i], n = counts[i];
        // A zero offset or count marks a tile that is not stored, and an offset past the end of
        // the file points at nothing. The length is then cut to what the file still holds, which
        // also keeps off + n from overflowing.
        if (off == 0 || n == 0 || off >= file_size) continue;
        ranges.emplace_back(off, off + std::min(n, file_size - off));
    }
    // Sorting by start lets one pass find the overlaps. For the ranges 100 to 200 and 150 to 250,
    // the first adds 100 bytes and moves covered_to to 200; the second counts only from 200 and
    // adds 50, giving 150. A thousand tiles that share one range count once.
    std::sort(ranges.begin(), ranges.end());
    uint64_t total = 0, covered_to = 0;
    for (const auto& [a, b] : ranges) {
        const uint64_t from = std::max(a, covered_to);
        if (b > from) total += b - from;
        covered_to = std::max(covered_to, b);
    }
    return total;
}

// Reduces a decoded page to a plane: (Y, X) or (Y, X, 3). Where the samples lie comes from the
// page (`samples_first` for separate planes), never from the extents: a grey-plus-alpha page
// three rows tall is not colour.
Plane to_plane(const NdArray& a, bool samples_first) {
    if (a.ndim() == 3) {
        // Brings the samples to the last axis, so separate planes of shape (3, Y, X) become (Y, X,
        // 3). Three samples are kept as they are, a fourth is cut off, and for any other count
        // only the first sample stays, so grey plus alpha ends as (Y, X).
        NdArray last = samples_first ? a.moveaxis(0, 2) : a;
        if (last.dim(2) == 3 || last.dim(2) == 4) return last.slice(2, 0, 3).contiguous();
        return last.take(2, 0);
    }
    auto drop_alpha_last = [](const NdArray& x) {
        return x.dim(2) == 4 ? x.slice(2, 0, 3).contiguous() : x;
    };
    auto samples_last = [&](const NdArray& x) {
        NdArray moved = x.moveaxis(0, 2);
        if (moved.dim(2) == 4) moved = moved.slice(2, 0, 3);
        return moved.contiguous();
    };
    switch (a.ndim()) {
        case 2:
            return a;
        case 3:
            if (a.dim(2) == 3 || a.dim(2) == 4) return drop_alpha_last(a);
            if (a.dim(0) == 3 || a.dim(0) == 4) return samples_last(a);
            return a.dim(0) < a.dim(2) ? a.take(0, 0) : a.take(2, 0);
        case 4: {
            NdArray first = a.take(0, 0);
            if (first.dim(2) == 3 || first.dim(2) == 4) return drop_alpha_last(first);
            return first;
        }
        case 5: {
            NdArray first = a.take(0, 0).take(0, 0);
            if (first.dim(0) == 3 || first.dim(0) == 4) return samples_last(first);
            return first.take(0, 0);
        }
        default:
            throw ImageLoadError("Invalid image format: Unexpected image shape: " + shape_to_string(a.shape()) +
                                 " (ndim=" + std::to_string(a.ndim()) + ")");
    }
}

// What a page of an Aperio file is when it is not a resolution of the slide: "thumbnail" (the
// stripped page 1 after a tiled base), "label" or "macro" (stripped pages marked by their subfile
// type, 1 and 9, or by the second line of their description); "" for a level.
std::string associated_kind(const TiffPage& p, const std::string& description, bool base_tiled) {
    // The order of the tests decides. The first page and tiled pages are levels whatever else they
    // say, and a subfile type of 1 or 9 goes before the text. The thumbnail rule comes last
    // because it rests on position alone, so a page 1 that is marked as a label stays a label. An
    // unmarked stripped page further on counts as a level.
    if (p.index == 0 || p.is_tiled()) return "";
    if (p.subfile_type == 1) return "label";
    if (p.subfile_type == 9) return "macro";
    const auto nl = description.find('\n');
    // Six characters are enough to hold "label" or "macro" with one to spare; only the start of
    // the second line is compared, without regard to case.
    const std::string second = nl == std::string::npos ? std::string() : lower(description.substr(nl + 1, 6));
    if (second.rfind("label", 0) == 0) return "label";
    if (second.rfind("macro", 0) == 0) return "macro";
    if (p.index == 1 && base_tiled) return "thumbnail";
    return "";
}

std::string load_failure_prefix(int64_t level) {
    return "Failed to read image data from SVS file (level " + std::to_string(level) + "): ";
}

std::string missing_decoder_message(int64_t level, const std::string& error) {
    return load_failure_prefix(level) + error +
           "\n\nThis SVS file uses JPEG 2000 compression, and this build of the program has no JPEG 2000 "
           "decoder (OpenJPEG) to read it.";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening and levels

SvsLoader::SvsLoader(const std::string& file_path) : SvsLoader(file_path, SvsOptions{}) {}

// Nothing is read here. The file is opened by the first call that reaches _ensure_open, so a bad
// path or a damaged file shows up there and not at construction.
SvsLoader::SvsLoader(const std::string& file_path, SvsOptions options)
    : BaseLoader(file_path), _options(options) {}

SvsLoader::~SvsLoader() = default;

// Can be called freely, as it returns at once when the file is open. The file is built in a local
// pointer and moved to _tiff only after the page check, so a failed open leaves the loader closed
// and the next call tries again.
void SvsLoader::_ensure_open() {
    if (_tiff) return;
    _report_progress(10, "Opening SVS file...");
    std::unique_ptr<TiffFile> tiff;
    try {
        tiff = std::make_unique<TiffFile>(file_path, _options.tiff);
    } catch (const NotTiffError& e) {
        throw CorruptedFileError(
            std::string("SVS file contents are not valid TIFF data. The file may be corrupted or have the wrong "
                        "extension.\n\n") + e.what());
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to open SVS file: ") + e.what());
    }
    if (tiff->pages().empty()) throw CorruptedFileError("SVS file structure is invalid or corrupted");
    _tiff = std::move(tiff);
    _report_progress(25, "SVS file opened");
}

// Scans the pages once and caches the outcome. The returned reference points into _levels, so it
// is good only until close() resets that member.
const std::vector<SvsPyramidLevel>& SvsLoader::get_pyramid_levels() {
    _ensure_open();
    if (_levels) return *_levels;
    std::vector<SvsPyramidLevel> levels;
    std::vector<SvsAssociatedImage> associated;
    try {
        const auto& pages = _tiff->pages();
        for (const TiffPage& p : pages) {
            // A page without both size tags has no readable size.
            if (!_tiff->find_tag(p.index, TAG_IMAGE_WIDTH) || !_tiff->find_tag(p.index, TAG_IMAGE_LENGTH)) continue;
            const std::string kind = associated_kind(p, _tiff->description(p.index), pages.front().is_tiled());
            if (!kind.empty()) {
                associated.push_back({kind, static_cast<int64_t>(p.index), static_cast<int64_t>(p.width),
                                      static_cast<int64_t>(p.height)});
                continue;
            }
            // The page index is stored because it differs from the level number once an associated
            // image is skipped. With a thumbnail on page 1, level 0 is page 0 but level 1 is page
            // 2.
            levels.push_back({static_cast<int64_t>(p.index), static_cast<int64_t>(p.width), static_cast<int64_t>(p.height)});
        }
    } catch (const std::exception& e) {
        throw CorruptedFileError(std::string("Failed to read pyramid levels from SVS file: ") + e.what());
    }
    if (levels.empty()) throw CorruptedFileError("No valid pyramid levels found in SVS file");
    // Both results are stored only after the whole scan succeeded. get_associated_images relies on
    // this: when _levels is set, _associated belongs to the same scan, even if it is empty.
    _levels = std::move(levels);
    _associated = std::move(associated);
    return *_levels;
}

const std::vector<SvsAssociatedImage>& SvsLoader::get_associated_images() {
    get_pyramid_levels();
    return _associated;
}

std::vector<std::string> SvsLoader::associated_image_names() {
    std::vector<std::string> names;
    for (const auto& a : get_associated_images()) names.push_back(a.name);
    return names;
}

Plane SvsLoader::read_associated_image(const std::string& name) {
    // The first image with the name is used if there are several. Unlike _read_plane, there is no
    // coarser copy to turn to, so running out of memory is reported at once. A name that is not
    // found ends in std::invalid_argument after the loop.
    for (const auto& a : get_associated_images()) {
        if (a.name != name) continue;
        const std::size_t page = static_cast<std::size_t>(a.index);
        try {
            const bool planar = _tiff->pages().at(page).is_planar();
            return to_plane(_decode_page(page), planar).contiguous();
        } catch (const TiffTileError& e) {
            throw CorruptedFileError("The " + name + " image of the SVS file is damaged: " + e.reason +
                                     (e.detail.empty() ? "" : "\n" + e.detail));
        } catch (const std::bad_alloc&) {
            throw ImageLoadError("Out of memory reading the " + name + " image of the SVS file.");
        } catch (const LumenfieldError&) {
            throw;
        } catch (const std::exception& e) {
            throw ImageLoadError("Failed to read the " + name + " image of the SVS file: " + std::string(e.what()));
        }
    }
    throw std::invalid_argument("the SVS file holds no " + name + " image");
}

int64_t SvsLoader::get_level_count() { return static_cast<int64_t>(get_pyramid_levels().size()); }

int64_t SvsLoader::_clamp_level(int64_t level) {
    const auto n = static_cast<int64_t>(get_pyramid_levels().size());
    // Out-of-range levels are moved to the nearest end instead of refused: with four levels, -1
    // becomes 0 and 9 becomes 3. The inner max keeps the upper bound from falling below the lower
    // one, which std::clamp does not allow.
    return std::clamp<int64_t>(level, 0, std::max<int64_t>(n - 1, 0));
}

// Picks the largest level that fits, trying the levels by falling area in two passes. The result
// is an index into `levels`, not a page index, and is 0 for an empty list.
int64_t SvsLoader::choose_level(const std::vector<SvsPyramidLevel>& levels, double budget_bytes) {
    if (levels.empty()) return 0;
    std::vector<int64_t> order(levels.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
    // Areas are computed in double, which cannot overflow the way a product of two 64-bit integers
    // could when the header claims huge sides.
    auto area = [&](int64_t i) {
        return static_cast<double>(levels[static_cast<std::size_t>(i)].width) *
               static_cast<double>(levels[static_cast<std::size_t>(i)].height);
    };
    // The stable sort works on indices and leaves `levels` alone; levels of equal area keep their
    // file order, so the earlier one is preferred.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return area(a) > area(b); });
    for (int64_t i : order) {
        const auto& l = levels[static_cast<std::size_t>(i)];
        if (l.width > MAX_DISPLAY_SIDE || l.height > MAX_DISPLAY_SIDE) continue;
        if (area(i) * FIRST_PASS_BYTES_PER_PIXEL <= budget_bytes) return i;
    }
    // Reached when no level passed both the side limit and the first budget. The side limit is
    // dropped here and the pass uses its own bytes-per-pixel figure, so a very wide level can
    // still be chosen if its area fits.
    for (int64_t i : order)
        if (area(i) * SECOND_PASS_BYTES_PER_PIXEL <= budget_bytes) return i;
    // The smallest area, the first in file order among equals.
    int64_t smallest = 0;
    for (std::size_t i = 1; i < levels.size(); ++i)
        if (area(static_cast<int64_t>(i)) < area(smallest)) smallest = static_cast<int64_t>(i);
    return smallest;
}

int64_t SvsLoader::get_recommended_level(std::optional<double> memory_budget_gb) {
    _ensure_open();
    const std::vector<SvsPyramidLevel>* levels = nullptr;
    try {
        levels = &get_pyramid_levels();
    } catch (const std::exception& e) {
        throw CorruptedFileError(std::string("Failed to get pyramid levels: ") + e.what());
    }
    // The qualified name is needed because the parameter memory_budget_gb hides the function of
    // the same name. The result is turned into bytes with factors of 1024, so a budget of 2
    // becomes 2147483648.
    return choose_level(*levels, lumenfield::memory_budget_gb(memory_budget_gb, FALLBACK_BUDGET_GB) * 1024.0 * 1024.0 * 1024.0);
}

// ---------------------------------------------------------------------------------------------
// Header-only questions

Dimensions SvsLoader::get_dimensions(int64_t level) {
    _ensure_open();
    try {
        const auto& levels = get_pyramid_levels();
        if (levels.empty()) throw CorruptedFileError("No pyramid levels available in SVS file");
        const int64_t l = _clamp_level(level);
        const SvsPyramidLevel& info = levels[static_cast<std::size_t>(l)];
        // The scan accepts a page that has both size tags even if one says zero, so the extents
        // are tested here before they are handed out.
        if (info.width <= 0 || info.height <= 0)
            throw CorruptedFileError("Invalid dimensions for pyramid level " + std::to_string(l) + ": " +
                                     std::to_string(info.width) + "x" + std::to_string(info.height));
        return Dimensions{1, 1, 1, info.height, info.width};
    } catch (const LumenfieldError&) {
        throw;
    } catch (const std::exception& e) {
        throw CorruptedFileError(std::string("Failed to read dimensions from SVS file: ") + e.what());
    }
}

// Without a level argument this describes level 0, the first level in the file. To ask about the
// level that get_slice would pick, pass an empty level to the longer overload.
SliceInfo SvsLoader::get_slice_info(int64_t t, int64_t z, int64_t c) { return get_slice_info(t, z, c, 0); }

SliceInfo SvsLoader::get_slice_info(int64_t t, int64_t z, int64_t c, std::optional<int64_t> level) {
    if (t != 0 || z != 0 || c != 0) throw std::invalid_argument(SINGLE_PLANE_MESSAGE);
    _ensure_open();
    const auto& levels = get_pyramid_levels();
    if (levels.empty()) throw CorruptedFileError("No pyramid levels available in SVS file");
    const int64_t l = _clamp_level(level ? *level : get_recommended_level());
    // A level number is looked up in the level list to get the page index; using it directly on
    // pages() could land on a thumbnail. Shape and type come from the page's header, so no pixels
    // are decoded.
    const TiffPage& page = _tiff->pages()[static_cast<std::size_t>(levels[static_cast<std::size_t>(l)].index)];
    try {
        SliceInfo info{page.shape(), page.dtype()};
        Shape& s = info.shape;
        if (s.size() == 3 && s[2] == 4) s[2] = 3;
        else if (s.size() == 3 && (s[0] == 3 || s[0] == 4)) s = {s[1], s[2], 3};
        return info;
    } catch (const std::exception& e) {
        throw CorruptedFileError(std::string("Failed to read dimensions from SVS file: ") + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Pixels

const TiffTileDecoder* SvsLoader::_tile_decoder(std::size_t index) {
    // There are three outcomes: a decoder, an exception, or nullptr, which tells the caller to
    // read the page through libtiff. JPEG 2000 pages do not get nullptr; they either have a
    // decoder here or fail with a reason.
    const TiffPage& p = _tiff->pages().at(index);
    const bool j2k = _options.jpeg2000_decoder && codecs::jpeg2000_available();
    if (is_jpeg2000(p.compression)) {
        if (!j2k)
            throw MissingDecoderError("compression " + std::to_string(p.compression) +
                                      " (JPEG 2000) needs a JPEG 2000 decoder");
        // The layout message is kept for pages whose tiles are within MAX_TILE_BYTES. A page with
        // larger tiles passes on to the TiffTileDecoder constructor instead of being blamed on its
        // sample layout.
        if (TiffTileDecoder::tile_bytes(p) <= TiffTileDecoder::MAX_TILE_BYTES && !TiffTileDecoder::handles(p, true))
            throw TiffError("JPEG 2000 pages with this sample layout are not supported");
    } else if (!TiffTileDecoder::handles(p, j2k)) {
        return nullptr;  // libtiff handles every other layout and compression
    }
    // The reference lets the new decoder be stored straight in the cache. If its constructor
    // throws, the slot stays empty and the next call tries again. The cache keeps ownership, so
    // the returned pointer must not be used after close().
    auto& slot = _decoders[index];
    if (!slot) slot = std::make_unique<TiffTileDecoder>(*_tiff, index);
    return slot.get();
}

NdArray SvsLoader::_decode_page(std::size_t index) {
    const TiffPage& p = _tiff->pages().at(index);
    // An empty page gives an empty array before any limit or decoder is involved; load_image and
    // _read_plane then refuse it by its size of 0.
    if (p.width == 0 || p.height == 0) return NdArray::zeros(DType::u8, {p.height, p.width});
    if (p.depth > 1) throw TiffError("volumetric pages (ImageDepth > 1) are not supported");
    const uint64_t bytes = p.decoded_bytes();
    uint64_t limit = _options.tiff.max_decoded_bytes;
    // The tighter of the option and the memory budget applies. The comparison comes before the
    // decoder is fetched and before anything is allocated, so an oversized page costs only its
    // header.
    if (auto budget = page_memory_budget()) limit = std::min(limit, *budget);
    // Beyond the memory budget the allocation would fail, or succeed and starve the machine: say
    // so now (get_slice then moves on to a coarser level).
    if (bytes > limit) throw std::bad_alloc();
    const TiffTileDecoder* decoder = _tile_decoder(index);
    if (!decoder) return _tiff->read_page(index);

    // The stored tiles must be able to hold what the page claims: a small file whose tiles are
    // missing, or all point at the same few bytes, does not get a plane of gigabytes.
    if (const auto ratio = max_expansion(p.compression); ratio && bytes > CHECKED_PAGE_BYTES) {
        const uint64_t stored =
            distinct_stored_bytes(decoder->offsets(), decoder->counts(), decoder->tile_count(), _tiff->file_size());
        // Dividing the claim avoids the overflow that multiplying the stored bytes could cause. An
        // uncompressed page that claims 100 MiB has a ratio of 2 and needs 50 MiB of distinct tile
        // data. With deflate, 1 GiB divided by 1032 asks for 1040447 bytes.
        if (bytes / *ratio > stored)
            throw TiffError("page " + std::to_string(index) + " claims " + std::to_string(p.width) + "x" +
                            std::to_string(p.height) + " pixels but the file holds only " + std::to_string(stored) +
                            " bytes of its " + (p.is_tiled() ? "tile" : "strip") +
                            "s (the file may be truncated or damaged)");
    }
    // Allocated only after the checks above, so a header that claims too much does not get this
    // far.
    NdArray out = plane_buffer(p.shape());
    // The rectangle covers the whole page. The third argument is the length of a row in bytes:
    // samples are one byte each, so an RGB page 3000 pixels wide has rows of 9000 bytes.
    decoder->decode({0, 0, p.width, p.height}, out.data(), static_cast<std::size_t>(p.width) * p.samples_per_pixel,
                    _options.threads);
    return out;
}

// Runs a decode of level `level`, turning its failures into the loader's messages.
template <typename F> NdArray SvsLoader::_decode_level(int64_t level, F&& decode) {
    // The order of the handlers matters. MissingDecoderError is a std::runtime_error, so the
    // general handler would swallow it if it came first and the hint about the decoder would be
    // lost. Nothing is retried here: callers asked for this one level.
    try {
        return decode();
    } catch (const std::bad_alloc&) {
        throw ImageLoadError(load_failure_prefix(level) +
                             "Out of memory.\n\nThe image is too large for available memory. Try closing other "
                             "applications or use a lower resolution level.");
    } catch (const MissingDecoderError& e) {
        throw ImageLoadError(missing_decoder_message(level, e.what()));
    } catch (const TiffTileError& e) {
        throw damaged_tile(e, level);
    } catch (const std::exception& e) {
        if (mentions_memory(e.what()))
            throw ImageLoadError(load_failure_prefix(level) +
                                 "Out of memory.\n\nThe image is too large for available memory. Try closing other "
                                 "applications.");
        throw ImageLoadError(load_failure_prefix(level) + e.what());
    }
}

NdArray SvsLoader::load_image(int64_t level) {
    _ensure_open();
    const auto& levels = get_pyramid_levels();
    if (levels.empty()) throw ImageLoadError("No pyramid levels available in SVS file");
    const int64_t l = _clamp_level(level);
    // The result keeps the layout of the page, with any alpha sample or separate planes still in
    // place, as to_plane is not applied. The level has been clamped, so messages name the level
    // that was really read.
    NdArray data = _decode_level(l, [&] { return _decode_page(static_cast<std::size_t>(levels[static_cast<std::size_t>(l)].index)); });
    if (data.size() == 0) throw ImageLoadError("Loaded image from level " + std::to_string(l) + " is empty");
    return data;
}

Plane SvsLoader::read_region(int64_t level, int64_t x, int64_t y, int64_t width, int64_t height, int64_t t, int64_t z,
                             int64_t c) {
    if (t != 0 || z != 0 || c != 0) throw std::invalid_argument(SINGLE_PLANE_MESSAGE);
    check_level_index(level, get_level_count());
    // The region is given in pixels of the chosen level, not of the base level, since it is
    // checked against that level's own dimensions. The level goes through check_level_index here
    // and is not clamped.
    check_region(get_dimensions(level), x, y, width, height);
    const auto page = static_cast<std::size_t>(get_pyramid_levels()[static_cast<std::size_t>(level)].index);
    NdArray data = _decode_level(level, [&] {
        // With a tile decoder only the rectangle asked for is decoded. The fallback below it has
        // to decode the whole page, so even a small region then needs memory for the full level.
        if (const TiffTileDecoder* decoder = _tile_decoder(page))
            return decoder->decode({x, y, width, height}, _options.threads);
        // Layouts only libtiff reads: the whole page, cut.
        const NdArray whole = _decode_page(page);
        const int ya = _tiff->pages()[page].is_planar() ? 1 : 0;  // samples first
        // For separate planes the axes are (sample, Y, X), so rows are axis 1 and columns axis 2;
        // otherwise they are 0 and 1. Slices take a start and an end: y = 100 with a height of 50
        // keeps rows 100 up to, but not including, 150.
        return whole.slice(ya, y, y + height).slice(ya + 1, x, x + width);
    });
    // The tile decoder takes interleaved samples only, so samples come first just for the
    // separate planes libtiff reads.
    return to_plane(data, _tiff->pages()[page].is_planar()).contiguous();
}

std::optional<TileSize> SvsLoader::level_tile_size(int64_t level) {
    check_level_index(level, get_level_count());
    const TiffPage& p = _tiff->pages().at(static_cast<std::size_t>(get_pyramid_levels()[static_cast<std::size_t>(level)].index));
    // Stripped pages have no tiles, so the caller gets no size rather than the extent of a strip.
    if (!p.is_tiled()) return std::nullopt;
    return TileSize{p.tile_width, p.tile_length};
}

Plane SvsLoader::get_slice(int64_t t, int64_t z, int64_t c) { return get_slice(t, z, c, std::nullopt); }

Plane SvsLoader::get_slice(int64_t t, int64_t z, int64_t c, std::optional<int64_t> level) {
    return _read_plane(t, z, c, level, MAX_DECODE_ATTEMPTS);
}

Plane SvsLoader::_read_plane(int64_t t, int64_t z, int64_t c, std::optional<int64_t> level, int max_attempts) {
    if (t != 0 || z != 0 || c != 0) throw std::invalid_argument(SINGLE_PLANE_MESSAGE);
    _ensure_open();
    int64_t wanted;
    if (level) {
        wanted = *level;
    } else {
        try {
            wanted = get_recommended_level();
        } catch (const std::exception&) {
            // If no recommendation can be made, the last level in the file is used. When even the
            // levels could not be read, 0 is only a placeholder: get_pyramid_levels runs again in
            // the block below and its error reaches the caller.
            wanted = _levels ? static_cast<int64_t>(_levels->size()) - 1 : 0;
        }
    }
    try {
        const auto& levels = get_pyramid_levels();
        const auto count = static_cast<int64_t>(levels.size());
        int64_t current = _clamp_level(wanted);
        NdArray data;
        for (int attempt = 1;; ++attempt) {
            // Decided before the decode so that the handlers can use it. With max_attempts 3 and
            // four levels, starting at level 1 tries levels 1, 2 and 3; the third try may not
            // retry and reports three attempts. The walk follows file order and stops at the last
            // level.
            const bool can_retry = attempt < max_attempts && current + 1 < count;
            try {
                data = _decode_page(static_cast<std::size_t>(levels[static_cast<std::size_t>(current)].index));
                break;
            } catch (const std::bad_alloc&) {
                if (!can_retry)
                    throw ImageLoadError("Out of memory loading image. Tried " + std::to_string(attempt) +
                                         " pyramid levels. The image is too large for available memory. Try "
                                         "closing other applications.");
            } catch (const MissingDecoderError& e) {
                throw ImageLoadError(missing_decoder_message(current, e.what()));
            } catch (const TiffTileError& e) {
                throw damaged_tile(e, current);
            } catch (const LumenfieldError&) {
                throw;
            } catch (const std::exception& e) {
                // Only a lack of memory leads to another level. Other errors would hide damage
                // behind a blurrier picture, so they are thrown on to the outer handler, which
                // adds its own prefix.
                if (!mentions_memory(e.what())) throw;
                if (!can_retry)
                    throw ImageLoadError("Failed to load image due to memory constraints after " +
                                         std::to_string(attempt) + " attempts. Try closing other applications.");
            }
            ++current;
        }
        if (data.size() == 0) throw ImageLoadError("Loaded image is empty or invalid");
        // `current` may have moved on since the start, so the sample layout is taken from the page
        // that was decoded, not from the one first wanted.
        return to_plane(data, _tiff->pages().at(static_cast<std::size_t>(levels[static_cast<std::size_t>(current)].index)).is_planar());
    } catch (const LumenfieldError&) {
        throw;
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to extract slice from SVS file: ") + e.what());
    }
}

Plane SvsLoader::get_level_slice(int64_t level, int64_t t, int64_t z, int64_t c) {
    check_level_index(level, get_level_count());
    return _read_plane(t, z, c, level, 1);  // exactly this level: no move to a coarser one
}

// ---------------------------------------------------------------------------------------------
// Metadata

std::optional<OrderedJson> SvsLoader::_extract_spatial_calibration() {
    // Calibration is an extra: a failure here gives an empty result, so the rest of the metadata
    // can still be built. The file must be open already, which get_metadata sees to.
    try {
        const std::string description = _tiff->description(0);
        std::optional<double> x, y;
        std::string source;
        if (auto mpp = aperio_mpp(description)) {
            // The description holds one figure, which is used for both axes. The resolution tags
            // are looked at only when there is no such figure.
            x = y = *mpp;
            source = "SVS Aperio MPP";
        } else {
            // ResolutionUnit 2 (inch, also the TIFF default) or 3 (centimetre); anything else
            // gives no size.
            int unit = 2;
            if (auto u = _tiff->tag_value(0, TAG_RESOLUTION_UNIT)) unit = u->is_number_integer() ? u->get<int>() : 0;
            // An inch is 25400 micrometres and a centimetre 10000, so 50800 pixels per inch give
            // 0.5 micrometres per pixel and 40000 per centimetre give 0.25. Each axis is set on
            // its own, so one may be present without the other.
            const double per_unit = unit == 2 ? 25400.0 : unit == 3 ? 10000.0 : 0.0;
            if (per_unit > 0) {
                if (auto r = resolution_value(_tiff->tag_value(0, TAG_X_RESOLUTION))) x = per_unit / *r;
                if (auto r = resolution_value(_tiff->tag_value(0, TAG_Y_RESOLUTION))) y = per_unit / *r;
            }
            source = "SVS TIFF resolution";
        }
        CalibrationInput in;
        if (x) in.pixel_size_x_um = *x;
        if (y) in.pixel_size_y_um = *y;
        in.source = source;
        return normalize_spatial_calibration(in);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<OrderedJson> SvsLoader::_extract_acquisition_metadata() {
    try {
        const std::string description = _tiff->description(0);
        if (description.empty()) return std::nullopt;
        OrderedJson acq = OrderedJson::object();
        // Takes the text before the first "|", or the whole description if there is none. It may
        // span several lines.
        const std::string header = trim(std::string_view(description).substr(0, description.find('|')));
        // A first section with an "=" in it is already a field and not a heading, so it is not
        // recorded as the scanner.
        if (!header.empty() && header.find('=') == std::string::npos) acq["Scanner"] = header;
        // Tries the names in the order given and takes the first with a value; an empty field
        // counts as absent, so the next name gets its turn. Names are matched with their exact
        // case.
        auto field = [&](const std::vector<std::string_view>& keys) -> std::optional<std::string> {
            for (std::string_view k : keys)
                if (auto v = aperio_field(description, k)) return v;
            return std::nullopt;
        };
        if (auto v = field({"AppMag"})) acq["Magnification"] = *v + "x";
        // The time is added only to a date: a description with a time alone records no scan
        // moment.
        if (auto date = field({"Date"})) {
            auto time = field({"Time"});
            acq["Scanned"] = time ? *date + " " + *time : *date;
        }
        const std::pair<const char*, std::vector<std::string_view>> plain[] = {
            {"Focus", {"Focussed", "Focus"}},
            {"Stain", {"Stain"}},
            {"Stripe width", {"LineAreaXOffset", "StripeWidth"}},
            {"Exposure", {"Exposure", "ExposureTime"}},
            {"ScanScope ID", {"ScanScope ID"}},
            {"ICC Profile", {"ICC Profile"}},
            {"Filtered", {"Filtered"}},
        };
        for (const auto& [label, keys] : plain)
            if (auto v = field(keys)) acq[label] = *v;
        // Both coordinates are needed, as one alone does not give a point. Left = 25.6 and Top =
        // 23.4 are stored as the text "(25.6, 23.4)".
        if (auto left = field({"Left"})) {
            if (auto top = field({"Top"})) acq["Scan origin"] = "(" + *left + ", " + *top + ")";
        }
        if (auto v = field({"LineCameraSkew", "LineSkew"})) acq["Line camera skew"] = *v;
        if (auto v = field({"User"})) acq["User"] = *v;
        if (auto sw = _tiff->tag_value(0, TAG_SOFTWARE); sw && sw->is_string() && !sw->get<std::string>().empty())
            acq["Software"] = sw->get<std::string>();
        if (acq.empty()) return std::nullopt;
        return acq;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

MetadataRecord SvsLoader::_build_metadata() {
    const auto& levels = get_pyramid_levels();
    if (_tiff->pages().empty()) throw std::runtime_error("No image data found in SVS file");
    // The dimensions come from the first level in file order that has a positive width and height,
    // so a level with a zero side does not spoil the record. All levels are still listed in
    // pyramid_info, where "index" is the page index.
    const SvsPyramidLevel* first = nullptr;
    for (const auto& l : levels) {
        if (l.width > 0 && l.height > 0) {
            first = &l;
            break;
        }
    }
    if (!first) throw std::runtime_error("No valid pyramid level found with positive dimensions");
    const Dimensions dims{1, 1, 1, first->height, first->width};
    MetadataRecord record = MetadataRecord::object();
    record["file_path"] = file_path;
    record["format"] = "SVS";
    record["dimensions"] = dimensions_record(dims);
    record["dimensions_str"] = dims.joined("\xC3\x97");
    record["pyramid_levels"] = static_cast<int64_t>(levels.size());
    OrderedJson info = OrderedJson::array();
    for (const auto& l : levels) info.push_back({{"index", l.index}, {"width", l.width}, {"height", l.height}});
    record["pyramid_info"] = std::move(info);
    // Read directly because get_pyramid_levels, called at the top of this method, has already
    // filled it. The key is left out when there are no such images.
    if (!_associated.empty()) {
        OrderedJson names = OrderedJson::array();
        for (const auto& a : _associated) names.push_back(a.name);
        record["associated_images"] = std::move(names);
    }
    if (auto cal = _extract_spatial_calibration()) record["spatial_calibration"] = std::move(*cal);
    if (auto acq = _extract_acquisition_metadata()) record["acquisition"] = std::move(*acq);
    return record;
}

const MetadataRecord& SvsLoader::get_metadata() {
    if (_metadata) return *_metadata;
    _ensure_open();  // opening errors are reported as they are
    try {
        // Stored only when the whole record was built; after a failure _metadata stays empty and
        // the next call starts over. Opening happens outside the try so that its errors do not get
        // the metadata prefix.
        _metadata = _build_metadata();
    } catch (const std::exception& e) {
        throw CorruptedFileError(std::string("Failed to extract metadata from SVS file: ") + e.what());
    }
    return *_metadata;
}

void SvsLoader::close() {
    // The decoders were built on *_tiff, so they have to go before the file does. References from
    // get_pyramid_levels and get_associated_images end here as well. With _tiff empty, the next
    // call to _ensure_open opens the file afresh.
    _decoders.clear();
    _tiff.reset();
    _levels.reset();
    _associated.clear();
    BaseLoader::close();
}

}  // namespace lumenfield
