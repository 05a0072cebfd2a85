#include "formats/tiff/tiff_loader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/errors.h"
#include "core/memory_detector.h"
#include "core/spatial_calibration.h"
#include "core/text.h"
#include "formats/xml/xml_index.h"

namespace lumenfield {

namespace {

const char* const SCREEN_RESOLUTION_NOTE = "Resolution tags look like a screen default; not used as pixel size";

// A real number written as text, the way Python's float() reads it; throws on anything else.
double parse_real(std::string_view text) {
    std::string t(text);
    const auto b = t.find_first_not_of(" \t\r\n");
    const auto e = t.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) throw std::invalid_argument("could not convert an empty text to a number");
    t = t.substr(b, e - b + 1);
    const char* first = t.data();
    const char* last = t.data() + t.size();
    if (*first == '+') ++first;
    double v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last)
        throw std::invalid_argument("could not convert text to a number: '" + t + "'");
    return v;
}

std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& map, std::string_view key) {
    for (const auto& kv : map)
        if (kv.first == key) return kv.second;
    return std::nullopt;
}

// Micrometres per ImageJ length unit; nothing for units that are not lengths ("pixel") or absent.
std::optional<double> imagej_unit_um(const std::string& unit) {
    const std::string u = lower(trim(unit));
    if (u == "nm" || u == "nanometer" || u == "nanometers" || u == "nanometre" || u == "nanometres") return 1e-3;
    if (u == "um" || u == "\xc2\xb5m" || u == "\xce\xbcm" || u == "micron" || u == "microns" ||
        u == "micrometer" || u == "micrometers" || u == "micrometre" || u == "micrometres" || u == "\\u00b5m")
        return 1.0;
    if (u == "mm" || u == "millimeter" || u == "millimeters" || u == "millimetre" || u == "millimetres") return 1e3;
    if (u == "cm" || u == "centimeter" || u == "centimeters" || u == "centimetre" || u == "centimetres") return 1e4;
    if (u == "m" || u == "meter" || u == "meters" || u == "metre" || u == "metres") return 1e6;
    if (u == "inch" || u == "inches" || u == "in") return 25400.0;
    return std::nullopt;
}

// A resolution tag value as pixels per unit: rational pair or number.
std::optional<double> resolution_value(const Json& v) {
    if (v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number()) {
        const double den = v[1].get<double>();
        if (den == 0) return std::nullopt;
        return v[0].get<double>() / den;
    }
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return parse_real(v.get<std::string>());
    return std::nullopt;
}

// ---- OME-XML lookups ---------------------------------------------------------------------------

// The OME-XML document parsed once; every lookup walks its elements in document order. Values
// are kept as written (entities not decoded), as the metadata panel has always shown them.
class OmeText {
public:
    explicit OmeText(const std::string& xml) : _xml(xml), _index(xml, false) {}

    // Attribute A of element E: the first element whose local name begins with E holding
    // A="value" with a non-empty value.
    std::optional<std::string> attr(std::string_view element, std::string_view a) const {
        for (const auto& e : _index.elements()) {
            if (e.local.substr(0, element.size()) != element) continue;
            if (auto v = nonempty(e, a)) return v;
        }
        return std::nullopt;
    }
    std::optional<std::string> nonempty(const XmlIndex::Element& e, std::string_view a) const {
        const auto v = _index.attr(e, a);
        if (!v || v->empty()) return std::nullopt;
        return std::string(*v);
    }
    // The elements whose local name is exactly `element`, in document order.
    std::vector<const XmlIndex::Element*> exact(std::string_view element) const {
        std::vector<const XmlIndex::Element*> out;
        for (const auto& e : _index.elements())
            if (e.local == element) out.push_back(&e);
        return out;
    }
    // The trimmed text of the first <E>text</E> (written without attributes).
    std::optional<std::string> text(std::string_view element) const {
        for (const auto& e : _index.elements())
            if (e.name == element && e.attr_count == 0) return trim(_index.text(e));
        return std::nullopt;
    }
    // PhysicalSize{axis} in micrometres, or nothing when absent: the first element giving the
    // size with its unit later on the same line, else the first size alone, taken as micrometres.
    std::optional<double> physical_size(char axis) const {
        const std::string key = std::string("PhysicalSize") + axis;
        const std::string unit_key = key + "Unit";
        std::optional<std::pair<std::string, std::string>> found;  // value, unit
        std::optional<std::string> first_alone;
        for (const auto& e : _index.elements()) {
            const XmlIndex::Attribute* v = _index.attribute(e, key);
            if (!v || v->value.empty()) continue;
            if (!first_alone) first_alone = std::string(v->value);
            const XmlIndex::Attribute* u = _index.attribute(e, unit_key);
            if (u && !u->value.empty() && u->value_offset > v->value_offset &&
                _xml.substr(v->value_offset, u->value_offset - v->value_offset).find('\n') == std::string_view::npos) {
                found = std::make_pair(std::string(v->value), std::string(u->value));
                break;
            }
        }
        if (!found) {
            if (!first_alone) return std::nullopt;
            found = std::make_pair(*first_alone, std::string("\xc2\xb5m"));
        }
        double value = parse_real(found->first);
        const std::string unit = lower(found->second);
        if (unit.find("nm") != std::string::npos) value /= 1000.0;
        else if (unit.find("mm") != std::string::npos) value *= 1000.0;
        return value;
    }

    const XmlIndex& index() const { return _index; }

private:
    std::string_view _xml;
    XmlIndex _index;
};

// A list of texts, each kept at its first occurrence.
class UniqueList {
public:
    void add(const std::string& v) {
        if (_seen.insert(v).second) _items.push_back(v);
    }
    bool empty() const { return _items.empty(); }
    const std::vector<std::string>& items() const { return _items; }

private:
    std::vector<std::string> _items;
    std::unordered_set<std::string> _seen;
};

std::string format_fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Index of `axis` in the axes string, or -1.
int axis_pos(const std::string& axes, char axis) {
    const auto p = axes.find(axis);
    return p == std::string::npos ? -1 : static_cast<int>(p);
}

bool is_3_or_4(int64_t v) { return v == 3 || v == 4; }

// A plane whose samples lie on the last axis (or, with `samples_first`, the first) as Y x X x 3
// for colour (an alpha sample dropped) or Y x X for grey with extra samples (grey plus alpha:
// the grey sample).
NdArray samples_to_plane(NdArray p, bool samples_first) {
    if (p.ndim() != 3) return p;
    if (samples_first) p = p.moveaxis(0, 2);
    return is_3_or_4(p.dim(2)) ? p.slice(2, 0, 3) : p.take(2, 0);
}

// Whether a reduced page can be a level of `base`: the same samples stored the same way, not empty.
bool same_samples(const TiffPage& p, const TiffPage& base) {
    return p.samples_per_pixel == base.samples_per_pixel && p.bits_per_sample == base.bits_per_sample &&
           !p.mixed_bits && p.sample_format == base.sample_format && p.photometric == base.photometric &&
           p.is_planar() == base.is_planar() && p.depth == 1 && p.width > 0 && p.height > 0;
}

// Whether `size` is one step of `factor` below `above`, as pyramid writers round (tifffile's test
// of a sub-resolution: within one pixel of the exact quotient).
bool one_step_below(int64_t above, int64_t size, int factor) {
    return std::abs(static_cast<double>(above) / factor - static_cast<double>(size)) < 1.0;
}

// Whether series `s` is the level after `above` in a pyramid whose full resolution is `base`:
// laid out like it (axes, sample type, every axis but Y and X, pages), marked as a reduced
// image (NewSubfileType) or, in OME-TIFF, an Image named like the first, and one step of the
// pyramid's factor (2, 3 or 4; found on the first level) smaller in Y and X. Another scene or
// position of a file is not marked and keeps its own series, whatever its size.
bool next_level_series(const TiffFile& file, const TiffSeries& s, const TiffSeries& base, const TiffSeries& above,
                       int& factor) {
    if (s.axes != base.axes || s.dtype != base.dtype || s.shape.size() != base.shape.size() ||
        s.contiguous_offset || base.contiguous_offset || s.pages.size() != base.pages.size() || s.pages.empty())
        return false;
    for (std::size_t i = 0; i < s.axes.size(); ++i)
        if (s.axes[i] != 'Y' && s.axes[i] != 'X' && s.shape[i] != base.shape[i]) return false;
    const TiffPage& key = file.page(s.keyframe);
    const bool named = s.kind == "ome" && base.kind == "ome" && !base.name.empty() && s.name == base.name;
    if (!key.is_reduced() && !named) return false;
    if (!same_samples(key, file.page(base.keyframe))) return false;
    const int y = axis_pos(s.axes, 'Y'), x = axis_pos(s.axes, 'X');
    if (y < 0 || x < 0) return false;
    for (int f : {2, 3, 4}) {
        if (factor != 0 && f != factor) continue;
        if (one_step_below(above.shape[y], s.shape[y], f) && one_step_below(above.shape[x], s.shape[x], f)) {
            factor = f;
            return true;
        }
    }
    return false;
}

// Whether rectangles of a page are decoded tile by tile (else the page is read whole and cut):
// what the tile decoder takes, inverted grey left to the whole-page path, which knows how to show
// it. Beyond 8-bit samples, compressed strips so large that inflating one again for every rectangle
// costs more than decoding the page once (writers that store each plane as one strip) keep the
// whole-page path too.
bool region_by_tiles(const TiffPage& p) {
    constexpr uint64_t MAX_REGION_STRIP_BYTES = uint64_t{4} << 20;
    if (p.photometric == tiff_codes::PHOTOMETRIC_MINISWHITE) return false;
    if (TiffTileDecoder::handles(p, true)) return true;
    return TiffTileDecoder::handles(p, true, true) &&
           (p.is_tiled() || p.compression == tiff_codes::COMPRESSION_NONE ||
            TiffTileDecoder::tile_bytes(p) <= MAX_REGION_STRIP_BYTES);
}

}  // namespace

TiffLoader::TiffLoader(const std::string& file_path) : BaseLoader(file_path) {}

TiffLoader::TiffLoader(const std::string& file_path, TiffOptions options)
    : BaseLoader(file_path), _options(options), _options_given(true) {}

TiffLoader::~TiffLoader() = default;

void TiffLoader::_ensure_loaded() {
    if (_tiff) return;
    _report_progress(10, "Opening TIFF file...");
    try {
        TiffOptions options = _options;
        if (!_options_given) {
            const int64_t budget = get_memory_detector()->get_safe_memory_limit_bytes();
            if (budget > 0) options.max_decoded_bytes = std::min<uint64_t>(options.max_decoded_bytes, static_cast<uint64_t>(budget));
        }
        auto file = std::make_unique<TiffFile>(file_path, options);
        if (file->series().empty())
            throw CorruptedFileError("TIFF file does not contain any readable image series");
        _series = file->series().front();
        _axes = _series->axes;
        _shape = _series->shape;
        // Colour comes from the file: a samples axis of 3 or 4 (photometric RGB and YCbCr pages,
        // OME channels of 3 or 4 samples). Only a series whose axes say nothing of channels,
        // focus or time falls back on its shape: a first or last extent of 3 or 4.
        const int s = axis_pos(_axes, 'S');
        const bool names_planes = _axes.find_first_of("CZT") != std::string::npos;
        if (s >= 0) _is_rgb = is_3_or_4(_shape[s]);
        else if (_shape.size() == 3 && !names_planes)
            _is_rgb = is_3_or_4(_shape.back()) || is_3_or_4(_shape.front());
        else _is_rgb = false;
        // Reduced-resolution pages right after a one-page series, each smaller than the one before.
        _reduced_pages.clear();
        if (_series->page_count() == 1 && !_series->contiguous_offset) {
            const auto& pages = file->pages();
            const TiffPage& base = pages.at(_series->keyframe);
            const TiffPage* prev = &base;
            for (std::size_t i = _series->keyframe + 1; i < pages.size(); ++i) {
                const TiffPage& p = pages[i];
                if (!p.is_reduced() || !same_samples(p, base) || p.width >= prev->width || p.height > prev->height)
                    break;
                _reduced_pages.push_back(i);
                prev = &p;
            }
        }
        // Else the SubIFDs of the series' first page, the same way (OME-TIFF pyramids: every plane's
        // page keeps its own reduced images there).
        _sub_levels = 0;
        if (_reduced_pages.empty() && !_series->contiguous_offset && !_series->pages.empty() && _series->pages[0] >= 0) {
            const TiffPage& base = file->page(static_cast<std::size_t>(_series->pages[0]));
            const TiffPage* prev = &base;
            for (std::size_t index : file->sub_pages(base.index)) {
                const TiffPage& p = file->page(index);
                if (!same_samples(p, base) || p.width >= prev->width || p.height > prev->height) break;
                ++_sub_levels;
                prev = &p;
            }
        }
        // Else the later series that are reduced copies of the first, each a step below the last.
        _level_series.clear();
        if (_reduced_pages.empty() && _sub_levels == 0) {
            int factor = 0;
            for (std::size_t k = 1; k < file->series().size(); ++k) {
                const TiffSeries& s = file->series()[k];
                const TiffSeries& above = _level_series.empty() ? *_series : _level_series.back();
                if (next_level_series(*file, s, *_series, above, factor)) _level_series.push_back(s);
            }
        }
        // Else, after a plain stack of pages (one per channel, say), runs of as many reduced pages
        // of one layout further down the chain (thumbnails and other pages between them skipped),
        // which the plain reading of the pages passes over.
        if (_reduced_pages.empty() && _sub_levels == 0 && _level_series.empty() && _series->kind == "generic" &&
            _series->pages.size() > 1) {
            const auto& pages = file->pages();
            const std::size_t n = _series->pages.size();
            const int y = axis_pos(_axes, 'Y'), x = axis_pos(_axes, 'X');
            int factor = 0;
            std::size_t i = static_cast<std::size_t>(_series->pages.back()) + 1;
            while (y >= 0 && x >= 0 && i + n <= pages.size()) {
                const TiffPage& key = pages[i];
                if (!key.is_reduced()) {
                    ++i;
                    continue;
                }
                // No run starts before the first page that breaks this one (each page is looked at
                // a bounded number of times, whatever the file claims).
                std::size_t j = i + 1;
                while (j < i + n && pages[j].is_reduced() && pages[j].same_layout(key)) ++j;
                if (j < i + n) {
                    i = j;
                    continue;
                }
                TiffSeries s = *_series;
                s.keyframe = i;
                s.shape[static_cast<std::size_t>(y)] = key.height;
                s.shape[static_cast<std::size_t>(x)] = key.width;
                s.page_shape = key.shape();
                for (std::size_t j = 0; j < n; ++j) s.pages[j] = static_cast<int64_t>(i + j);
                const TiffSeries& above = _level_series.empty() ? *_series : _level_series.back();
                if (next_level_series(*file, s, *_series, above, factor)) _level_series.push_back(std::move(s));
                i += n;
            }
        }
        _tiff = std::move(file);
    } catch (const NotTiffError& e) {
        throw CorruptedFileError(
            std::string("TIFF file contents are not valid TIFF data. The file may be corrupted or have the wrong "
                        "extension.\n\n") + e.what());
    } catch (const CorruptedFileError&) {
        throw;
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to open TIFF file: ") + e.what());
    }
    _report_progress(25, "TIFF file opened");
}

int64_t TiffLoader::_axis_size(char axis) const {
    const int p = axis_pos(_axes, axis);
    return p < 0 ? 1 : _shape[p];
}

Dimensions TiffLoader::get_dimensions() {
    if (_dimensions) return *_dimensions;
    _ensure_loaded();
    Dimensions d;
    try {
        d.t = _axis_size('T');
        d.z = _axis_size('Z');
        d.y = _axis_size('Y');
        d.x = _axis_size('X');
        if (d.y == 1 || d.x == 1) {
            if (_is_rgb && _shape.size() == 3) {
                if (is_3_or_4(_shape[2])) { d.y = _shape[0]; d.x = _shape[1]; }
                else { d.y = _shape[1]; d.x = _shape[2]; }
            } else if (_shape.size() >= 2) {
                d.y = _shape[_shape.size() - 2];
                d.x = _shape[_shape.size() - 1];
            }
        }
        d.c = _is_rgb ? 1 : _axis_size('C');
    } catch (const std::exception& e) {
        throw CorruptedFileError(std::string("Failed to read TIFF dimensions: ") + e.what());
    }
    _dimensions = d;
    return d;
}

NdArray TiffLoader::load_image() {
    _ensure_loaded();
    if (_data) return *_data;
    _report_progress(40, "Reading TIFF image data...");
    try {
        _data = _tiff->read_series(*_series);
    } catch (const TiffTileError& e) {
        throw damaged_tile(e, 0);
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to read TIFF image data: ") + e.what());
    }
    _report_progress(70, "TIFF image data read");
    return *_data;
}

std::vector<int64_t> TiffLoader::_plane_index(int64_t t, int64_t z, int64_t c) const {
    const int n = static_cast<int>(_axes.size());
    // One index per axis; -1 keeps the axis.
    std::vector<int64_t> index(n, 0);
    for (int i = 0; i < n; ++i) {
        switch (_axes[i]) {
            case 'T': index[i] = t; break;
            case 'Z': index[i] = z; break;
            case 'C': index[i] = _is_rgb ? 0 : c; break;
            case 'S': case 'Y': case 'X': index[i] = -1; break;
            default: index[i] = 0; break;
        }
    }
    return index;
}

int TiffLoader::_page_lead(const std::vector<int64_t>& index) const {
    // The trailing axes that one page holds (at least every kept axis); the leading ones choose
    // the page.
    const int n = static_cast<int>(_axes.size());
    const auto per_page = checked_product(_series->page_shape);
    int first_kept = n;
    for (int i = 0; i < n; ++i)
        if (index[i] < 0) { first_kept = i; break; }
    for (int k = first_kept; k >= 0 && per_page; --k) {
        auto tail = checked_product(std::span<const int64_t>(_shape.data() + k, _shape.size() - k));
        if (tail && *tail == *per_page) return k;
        if (tail && *tail > *per_page) break;
    }
    return -1;
}

int64_t TiffLoader::_page_number(const std::vector<int64_t>& index, int lead) const {
    int64_t page = 0;
    for (int i = 0; i < lead; ++i) page = page * _shape[i] + std::max<int64_t>(index[i], 0);
    return page;
}

NdArray TiffLoader::_plane_candidate(int64_t t, int64_t z, int64_t c) {
    const int n = static_cast<int>(_axes.size());
    const std::vector<int64_t> index = _plane_index(t, z, c);
    auto apply = [&](NdArray a, int from) {
        for (int i = n - 1; i >= from; --i)
            if (index[i] >= 0) a = a.take(i - from, index[i]);
        return a;
    };
    if (_data) return apply(*_data, 0);

    const int lead = _page_lead(index);
    if (lead < 0) return apply(load_image(), 0);
    const int64_t page = _page_number(index, lead);
    try {
        if (page != _page_index) {
            _page = NdArray();
            _page_index = -1;
            _page = _tiff->read_series_page(*_series, page);
            _page_index = page;
        }
        const Shape tail(_shape.begin() + lead, _shape.end());
        return apply(_page.reshape(tail), lead);
    } catch (const TiffTileError& e) {
        throw damaged_tile(e, 0);
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to read TIFF image data: ") + e.what());
    }
}

std::optional<PlaneExtent> TiffLoader::plane_extent(int64_t t, int64_t z, int64_t c) {
    const Dimensions d = get_dimensions();
    check_plane_indices(d, t, z, c);
    if (_data || _axes.empty() || _tiff->descriptor() < 0) return std::nullopt;
    const std::vector<int64_t> index = _plane_index(t, z, c);
    const int lead = _page_lead(index);
    if (lead < 0) return std::nullopt;
    // The page must be the plane itself, as get_slice hands it out unchanged: Y X, or Y X S with
    // three samples.
    const std::string kept = _axes.substr(static_cast<std::size_t>(lead));
    if (kept != "YX" && !(kept == "YXS" && _shape.back() == 3)) return std::nullopt;
    const auto offset = _tiff->series_page_offset(*_series, _page_number(index, lead));
    const auto elements = checked_product(std::span<const int64_t>(_shape.data() + lead, _shape.size() - lead));
    if (!offset || !elements) return std::nullopt;
    return PlaneExtent{_tiff->descriptor(), *offset, static_cast<uint64_t>(*elements) * dtype_size(_series->dtype)};
}

Plane TiffLoader::get_slice(int64_t t, int64_t z, int64_t c) {
    const Dimensions d = get_dimensions();
    check_plane_indices(d, t, z, c);
    NdArray p = _axes.empty() ? load_image() : _plane_candidate(t, z, c);
    if (p.ndim() == 2) return p;
    // Samples where the series' axes put them, whatever the extents of Y and X.
    if (const int s = axis_pos(_axes, 'S'); s >= 0 && p.ndim() == 3)
        return samples_to_plane(p, s < axis_pos(_axes, 'Y'));
    if (p.ndim() == 3 && is_3_or_4(p.dim(2))) return p.slice(2, 0, 3);
    if (p.ndim() == 3 && is_3_or_4(p.dim(0))) return p.slice(0, 0, 3).moveaxis(0, 2);
    throw ImageLoadError("Unsupported TIFF slice shape: " + shape_to_string(p.shape()));
}

SliceInfo TiffLoader::get_slice_info(int64_t t, int64_t z, int64_t c) {
    try {
        const Dimensions d = get_dimensions();
        check_plane_indices(d, t, z, c);
        // The plane's shape follows from the series layout alone.
        Shape s;
        for (std::size_t i = 0; i < _axes.size(); ++i)
            if (_axes[i] == 'S' || _axes[i] == 'Y' || _axes[i] == 'X') s.push_back(_shape[i]);
        if (_axes.empty()) s = _shape;
        if (const int sa = axis_pos(_axes, 'S'); sa >= 0 && s.size() == 3) {
            const bool first = sa < axis_pos(_axes, 'Y');
            const int64_t n = first ? s[0] : s[2];
            s = first ? Shape{s[1], s[2]} : Shape{s[0], s[1]};
            if (is_3_or_4(n)) s.push_back(3);
        } else if (s.size() == 3 && is_3_or_4(s[2])) s = {s[0], s[1], 3};
        else if (s.size() == 3 && is_3_or_4(s[0])) s = {s[1], s[2], 3};
        else if (s.size() != 2)
            throw ImageLoadError("Unsupported TIFF slice shape: " + shape_to_string(s));
        return {s, _series->dtype};
    } catch (const std::exception& first) {
        try {
            _ensure_loaded();
            const TiffPage& page = _tiff->pages().at(_series->keyframe);
            Shape s = page.shape();
            if (s.size() == 3) {
                const bool first = page.is_planar();
                const int64_t n = first ? s[0] : s[2];
                s = first ? Shape{s[1], s[2]} : Shape{s[0], s[1]};
                if (is_3_or_4(n)) s.push_back(3);
            }
            return {s, page.dtype()};
        } catch (const std::exception&) {
            throw ImageLoadError(std::string("Failed to inspect TIFF slice information: ") + first.what());
        }
    }
}

const MetadataRecord& TiffLoader::get_metadata() {
    if (_metadata) return *_metadata;
    _ensure_loaded();
    MetadataRecord record = MetadataRecord::object();
    try {
        const Dimensions d = get_dimensions();
        record["file_path"] = file_path;
        record["format"] = "TIFF";
        record["dimensions"] = dimensions_record(d);
        record["dimensions_str"] = d.joined("x");
        record["tiff_axes"] = _axes.empty() ? std::string("unknown") : _axes;
        if (_tiff->is_ome()) record["tiff_flavor"] = "OME-TIFF";
        else if (_tiff->is_imagej()) record["tiff_flavor"] = "ImageJ TIFF";
        _screen_default_resolution = false;
        if (auto cal = _extract_spatial_calibration()) record["spatial_calibration"] = *cal;
        if (_screen_default_resolution) add_metadata_note(record, SCREEN_RESOLUTION_NOTE);
        OrderedJson acquisition = _extract_acquisition_metadata();
        if (!acquisition.empty()) record["acquisition"] = acquisition;
    } catch (const std::exception& e) {
        throw CorruptedFileError(std::string("Failed to extract TIFF metadata: ") + e.what());
    }
    _metadata = std::move(record);
    return *_metadata;
}

std::optional<OrderedJson> TiffLoader::_extract_spatial_calibration() {
    try {
        // 1. OME-XML.
        if (auto xml = _tiff->ome_metadata()) {
            const OmeText ome(*xml);
            const auto x = ome.physical_size('X');
            const auto y = ome.physical_size('Y');
            const auto z = ome.physical_size('Z');
            if ((x && *x != 0) || (y && *y != 0)) {
                CalibrationInput in;
                if (x) in.pixel_size_x_um = *x;
                if (y) in.pixel_size_y_um = *y;
                if (z) in.pixel_size_z_um = *z;
                in.source = "OME-TIFF metadata";
                return normalize_spatial_calibration(in);
            }
        }
        const Json tags = _tiff->first_page_tags();
        // 2. ImageJ: X and Y from the resolution tags (pixels per ImageJ unit), Z from "spacing"
        //    (the distance between focus planes), all in the ImageJ unit.
        if (auto ij = _tiff->imagej_metadata()) {
            const auto factor = imagej_unit_um(lookup(*ij, "unit").value_or(""));
            std::optional<double> x, y, z;
            const std::string spacing = trim(lookup(*ij, "spacing").value_or(""));
            if (factor) {
                if (!spacing.empty()) {
                    const double v = parse_real(spacing);
                    if (v != 0) z = v * *factor;
                }
                if (tags.contains("XResolution")) {
                    const auto rx = resolution_value(tags["XResolution"]);
                    const auto ry = tags.contains("YResolution") ? resolution_value(tags["YResolution"]) : rx;
                    if (rx && *rx > 0) x = *factor / *rx;
                    if (ry && *ry > 0) y = *factor / *ry;
                }
            }
            if (x || y || z) {
                CalibrationInput in;
                if (x) in.pixel_size_x_um = *x;
                if (y) in.pixel_size_y_um = *y;
                if (z) in.pixel_size_z_um = *z;
                in.source = "ImageJ TIFF metadata";
                if (auto cal = normalize_spatial_calibration(in)) return cal;
            }
        }
        // 3. Resolution tags of the first page.
        if (tags.contains("XResolution")) {
            const int64_t unit = tags.contains("ResolutionUnit") && tags["ResolutionUnit"].is_number_integer()
                                     ? tags["ResolutionUnit"].get<int64_t>() : 2;
            auto to_um = [unit](const Json& v) -> std::optional<double> {
                const auto r = resolution_value(v);
                if (!r || *r <= 0) return std::nullopt;
                if (unit == 2) return 25400.0 / *r;
                if (unit == 3) return 10000.0 / *r;
                return std::nullopt;
            };
            const auto x = to_um(tags["XResolution"]);
            const auto y = to_um(tags.contains("YResolution") ? tags["YResolution"] : tags["XResolution"]);
            // Writers that know nothing of the pixel size put a screen resolution here (72, 96
            // or 300 dpi, or the same per centimetre); without any microscopy metadata such
            // values are not a pixel size (72 dpi would measure 352.78 um per pixel).
            // Per centimetre they are written rounded (28.35 for 72 dpi): within half a percent.
            auto screen_default = [](const std::optional<double>& um) {
                if (!um) return true;
                for (double dpi : {72.0, 96.0, 300.0}) {
                    const double v = 25400.0 / dpi;
                    if (std::abs(*um - v) <= v * 0.005) return true;
                }
                return false;
            };
            const std::string desc = _tiff->description(0);
            const bool microscopy = _tiff->is_ome() || _tiff->is_imagej() || _tiff->is_lsm() ||
                                    desc.find("Micro-Manager") != std::string::npos ||
                                    desc.find("\"PixelSizeUm\"") != std::string::npos;
            if ((x || y) && !microscopy && screen_default(x) && screen_default(y)) {
                _screen_default_resolution = true;
                return std::nullopt;
            }
            if (x || y) {
                CalibrationInput in;
                if (x) in.pixel_size_x_um = *x;
                if (y) in.pixel_size_y_um = *y;
                in.source = "TIFF resolution tags";
                return normalize_spatial_calibration(in);
            }
        }
    } catch (const std::exception&) {
        // A malformed value ends the search: no calibration.
    }
    return std::nullopt;
}

OrderedJson TiffLoader::_extract_acquisition_metadata() {
    OrderedJson acq = OrderedJson::object();
    auto missing = [&acq](const char* key) { return !acq.contains(key); };
    try {
        if (auto xml = _tiff->ome_metadata()) {
            const OmeText ome(*xml);
            auto parts_of = [&ome](std::string_view element, std::initializer_list<std::string_view> attrs) {
                std::vector<std::string> parts;
                for (auto a : attrs)
                    if (auto v = ome.attr(element, a)) parts.push_back(*v);
                return parts;
            };
            // 1. Microscope
            if (auto p = parts_of("Microscope", {"Manufacturer", "Model", "Type"}); !p.empty())
                acq["Microscope"] = join(p, " / ");
            // 2. Objective
            {
                std::vector<std::string> p;
                if (auto v = ome.attr("Objective", "Model")) p.push_back(*v);
                if (auto v = ome.attr("Objective", "NominalMagnification")) p.push_back(*v + "x");
                if (auto v = ome.attr("Objective", "LensNA")) p.push_back("NA " + *v);
                if (auto v = ome.attr("Objective", "Immersion"); v && lower(*v) != "other") p.push_back(*v);
                if (auto v = ome.attr("Objective", "Correction"); v && lower(*v) != "other") p.push_back(*v);
                if (!p.empty()) acq["Objective"] = join(p, " / ");
            }
            // 3. Working distance
            if (auto v = ome.attr("Objective", "WorkingDistance")) acq["Working distance"] = *v + " \xc2\xb5m";
            // 4. Channels
            {
                UniqueList descriptions, names;
                for (const XmlIndex::Element* ch : ome.exact("Channel")) {
                    std::vector<std::string> p;
                    auto name = ome.nonempty(*ch, "Name");
                    if (!name) name = ome.nonempty(*ch, "Fluor");
                    if (name) p.push_back(*name);
                    if (auto ex = ome.nonempty(*ch, "ExcitationWavelength")) p.push_back("Ex " + *ex + " nm");
                    if (auto em = ome.nonempty(*ch, "EmissionWavelength")) p.push_back("Em " + *em + " nm");
                    if (!p.empty()) descriptions.add(join(p, " / "));
                    if (auto n = ome.nonempty(*ch, "Name")) names.add(*n);
                }
                if (!descriptions.empty()) acq["Channels"] = join(descriptions.items(), ", ");
                else if (!names.empty()) acq["Channels"] = join(names.items(), ", ");
            }
            // 5. Detector
            if (auto p = parts_of("Detector", {"Manufacturer", "Model", "Type"}); !p.empty())
                acq["Detector"] = join(p, " / ");
            if (auto v = ome.attr("Detector", "Gain")) acq["Detector gain"] = *v;
            // 6. Light source: the first kind that names a model or type.
            for (std::string_view kind : {"Arc", "Filament", "Laser", "LightEmittingDiode", "GenericExcitationSource",
                                          "LightSource"}) {
                auto p = parts_of(kind, {"Model", "Type"});
                if (p.empty()) continue;
                acq["Light source"] = join(p, " / ");
                if (auto power = ome.attr(kind, "Power")) acq["Light power"] = *power + " mW";
                break;
            }
            // 7. Filters: every tag whose name begins with "Filter" (FilterSet too).
            {
                UniqueList models;
                for (const auto& e : ome.index().elements()) {
                    if (e.local.substr(0, 6) != "Filter") continue;
                    if (auto m = ome.nonempty(e, "Model")) models.add(*m);
                }
                if (!models.empty()) acq["Filters"] = join(models.items(), ", ");
            }
            // 8. Exposure of the first plane.
            for (const XmlIndex::Element* plane : ome.exact("Plane")) {
                auto v = ome.nonempty(*plane, "ExposureTime");
                if (!v) continue;
                try {
                    const double s = parse_real(*v);
                    acq["Exposure"] = s < 1 ? format_fixed(s * 1000.0, 1) + " ms" : format_fixed(s, 2) + " s";
                } catch (const std::exception&) {
                    // unreadable: skipped
                }
                break;
            }
            // 9. Acquired
            {
                auto v = ome.attr("Image", "AcquisitionDate");
                if (!v) v = ome.text("AcquisitionDate");
                if (v && !v->empty()) {
                    std::string date = *v;
                    std::replace(date.begin(), date.end(), 'T', ' ');
                    const auto dot = date.find('.');
                    if (dot != std::string::npos) date.resize(dot);
                    acq["Acquired"] = date;
                }
            }
            // 10. User
            {
                auto v = ome.attr("Experimenter", "DisplayName");
                if (!v) v = ome.attr("Experimenter", "UserName");
                if (v) acq["User"] = *v;
            }
        }
        // 11. ImageJ
        if (auto ij = _tiff->imagej_metadata()) {
            if (missing("Acquired")) {
                if (auto info = lookup(*ij, "Info")) {
                    const std::string lo = lower(*info);
                    std::size_t pos = 0;
                    while ((pos = lo.find("date", pos)) != std::string::npos) {
                        std::size_t k = pos + 4;
                        while (k < lo.size() && std::isspace(static_cast<unsigned char>(lo[k]))) ++k;
                        if (k < lo.size() && lo[k] == '=') {
                            ++k;
                            while (k < lo.size() && std::isspace(static_cast<unsigned char>(lo[k]))) ++k;
                            const std::size_t end = std::min(info->find('\n', k), info->size());
                            acq["Acquired"] = trim(std::string_view(*info).substr(k, end - k));
                            break;
                        }
                        pos += 4;
                    }
                }
            }
            const std::string spacing = trim(lookup(*ij, "spacing").value_or(""));
            if (!spacing.empty() && missing("Z interval")) {
                std::string unit = trim(lookup(*ij, "unit").value_or(""));
                acq["Z interval"] = spacing + " " + (unit.empty() ? std::string("px") : unit);
            }
            const std::string finterval = trim(lookup(*ij, "finterval").value_or(""));
            if (!finterval.empty()) acq["Time interval"] = finterval + " s";
        }
        // 12. First-page tags
        const Json tags = _tiff->first_page_tags();
        auto text_tag = [&tags](const char* name) -> std::optional<std::string> {
            if (tags.contains(name) && tags[name].is_string()) return tags[name].get<std::string>();
            return std::nullopt;
        };
        if (missing("Acquired"))
            if (auto v = text_tag("DateTime")) acq["Acquired"] = *v;
        if (auto v = text_tag("Software")) acq["Software"] = *v;
        if (missing("User"))
            if (auto v = text_tag("Artist")) acq["User"] = *v;
        // 13. Micro-Manager descriptions
        const std::string desc = _tiff->description(0);
        if ((desc.find("Micro-Manager") != std::string::npos || desc.find("\"PixelSizeUm\"") != std::string::npos) &&
            missing("Software"))
            acq["Software"] = "Micro-Manager";
        // 14. LSM
        if (_tiff->is_lsm() && missing("Microscope")) acq["Microscope"] = "LSM (Zeiss)";
    } catch (const std::exception&) {
        // Keep what was gathered.
    }
    return acq;
}

// ---------------------------------------------------------------------------------------------
// Levels and regions

int64_t TiffLoader::get_level_count() {
    _ensure_loaded();
    if (!_reduced_pages.empty()) return 1 + static_cast<int64_t>(_reduced_pages.size());
    if (_sub_levels > 0) return 1 + static_cast<int64_t>(_sub_levels);
    return 1 + static_cast<int64_t>(_level_series.size());
}

std::optional<std::size_t> TiffLoader::_plane_page(int64_t t, int64_t z, int64_t c) {
    if (_data) return std::nullopt;
    return _plane_page(*_series, t, z, c);
}

std::optional<std::size_t> TiffLoader::_plane_page(const TiffSeries& series, int64_t t, int64_t z, int64_t c) {
    if (_axes.empty() || series.contiguous_offset) return std::nullopt;
    // Level series share the first series' axes and every size but Y and X, so the page index and
    // the axes one page keeps are the same.
    const std::vector<int64_t> index = _plane_index(t, z, c);
    const int lead = _page_lead(index);
    if (lead < 0) return std::nullopt;
    const std::string kept = _axes.substr(static_cast<std::size_t>(lead));
    const bool samples = is_3_or_4(_axis_size('S'));
    if (kept != "YX" && !(kept == "YXS" && samples) && !(kept == "SYX" && samples)) return std::nullopt;
    const int64_t k = _page_number(index, lead);
    if (k < 0 || static_cast<std::size_t>(k) >= series.pages.size() || series.pages[k] < 0) return std::nullopt;
    const auto page = static_cast<std::size_t>(series.pages[k]);
    if (kept == "SYX" && !_tiff->page(page).is_planar()) return std::nullopt;
    return page;
}

std::optional<std::size_t> TiffLoader::_level_page(int64_t level, int64_t t, int64_t z, int64_t c) {
    if (level > 0 && !_reduced_pages.empty()) return _reduced_pages.at(static_cast<std::size_t>(level - 1));
    if (level > 0 && !_level_series.empty())
        return _plane_page(_level_series.at(static_cast<std::size_t>(level - 1)), t, z, c);
    const auto page = _plane_page(t, z, c);
    if (level == 0 || !page) return page;
    const auto subs = _tiff->sub_pages(*page);
    if (static_cast<std::size_t>(level) > subs.size()) return std::nullopt;
    // Levels were found on the first plane's SubIFDs; every other plane's page of the level must
    // be laid out the same (sample type, colour layout, size) to be read as that level.
    const std::size_t sub = subs[static_cast<std::size_t>(level - 1)];
    const TiffPage& got = _tiff->page(sub);
    const TiffPage& want = _level_layout(level);
    if (!same_samples(got, want) || got.width != want.width || got.height != want.height) return std::nullopt;
    return sub;
}

const TiffPage& TiffLoader::_level_layout(int64_t level) {
    if (!_reduced_pages.empty()) return _tiff->page(_reduced_pages.at(static_cast<std::size_t>(level - 1)));
    if (!_level_series.empty()) return _tiff->page(_level_series.at(static_cast<std::size_t>(level - 1)).keyframe);
    return _tiff->page(_tiff->sub_pages(static_cast<std::size_t>(_series->pages.at(0))).at(static_cast<std::size_t>(level - 1)));
}

Dimensions TiffLoader::get_level_dimensions(int64_t level) {
    check_level_index(level, get_level_count());
    Dimensions d = get_dimensions();
    if (level > 0) {
        const TiffPage& p = _level_layout(level);
        d.y = p.height;
        d.x = p.width;
    }
    return d;
}

SliceInfo TiffLoader::get_level_slice_info(int64_t level) {
    check_level_index(level, get_level_count());
    SliceInfo info = get_slice_info();
    if (level > 0) {
        const Dimensions d = get_level_dimensions(level);
        info.shape[0] = d.y;
        info.shape[1] = d.x;
    }
    return info;
}

Plane TiffLoader::get_level_slice(int64_t level, int64_t t, int64_t z, int64_t c) {
    check_level_index(level, get_level_count());
    if (level == 0) return get_slice(t, z, c);
    check_plane_indices(get_dimensions(), t, z, c);
    const auto index = _level_page(level, t, z, c);
    if (!index)
        throw ImageLoadError("Failed to read TIFF image data: plane (" + std::to_string(t) + ", " + std::to_string(z) +
                             ", " + std::to_string(c) + ") has no level " + std::to_string(level) +
                             " (its page there is missing or laid out unlike the level)");
    NdArray page;
    try {
        page = samples_to_plane(_tiff->read_page(*index), _tiff->page(*index).is_planar());
        const Dimensions d = get_level_dimensions(level);
        if (page.dim(0) != d.y || page.dim(1) != d.x)
            throw TiffError("the level's page of this plane is " + shape_to_string(page.shape()));
    } catch (const TiffTileError& e) {
        throw damaged_tile(e, level);
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to read TIFF image data: ") + e.what());
    }
    return page;
}

Plane TiffLoader::read_region(int64_t level, int64_t x, int64_t y, int64_t width, int64_t height, int64_t t, int64_t z,
                              int64_t c) {
    const Dimensions d = get_level_dimensions(level);
    check_region(d, x, y, width, height);
    check_plane_indices(d, t, z, c);
    if (const auto page = _level_page(level, t, z, c)) {
        const TiffPage& p = _tiff->page(*page);
        if (region_by_tiles(p)) {
            try {
                auto& decoder = _decoders[*page];
                if (!decoder) decoder = std::make_unique<TiffTileDecoder>(*_tiff, *page);
                const NdArray region = decoder->decode({x, y, width, height}, 0);
                return region.ndim() == 3 ? samples_to_plane(region, false).contiguous() : region;
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const TiffTileError& e) {
                throw damaged_tile(e, level);
            } catch (const std::exception& e) {
                throw ImageLoadError(std::string("Failed to read TIFF image data: ") + e.what());
            }
        }
    }
    return PyramidAccess::read_region(level, x, y, width, height, t, z, c);
}

std::optional<TileSize> TiffLoader::level_tile_size(int64_t level) {
    check_level_index(level, get_level_count());
    const auto page = _level_page(level, 0, 0, 0);
    if (!page) return std::nullopt;
    const TiffPage& p = _tiff->page(*page);
    if (!p.is_tiled()) return std::nullopt;
    return TileSize{p.tile_width, p.tile_length};
}

void TiffLoader::close() {
    _decoders.clear();
    _reduced_pages.clear();
    _sub_levels = 0;
    _level_series.clear();
    _data.reset();
    _page = NdArray();
    _page_index = -1;
    _series.reset();
    _axes.clear();
    _shape.clear();
    _is_rgb = false;
    _tiff.reset();
    BaseLoader::close();
}

}  // namespace lumenfield
