// Series of a TIFF file, following tifffile's conventions so that axes and shapes match what
// the scientific Python world reports for the same file:
//   shaped  - the first page's description is JSON with "shape" (and "axes"): tifffile's own files;
//   OME     - axes from the OME-XML Pixels DimensionOrder and sizes, pages from TiffData;
//   ImageJ  - images/channels/slices/frames of the ImageJ description, order T Z C;
//   generic - consecutive pages of the same layout ("I" page axis).
// OME, ImageJ and generic series drop length-1 axes except Y and X; shaped series keep them.
#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "formats/tiff/tiff_internal.h"

namespace lumenfield::tiff_detail {

namespace {

// Limits against hostile metadata: a series of more pages than this is not believed.
constexpr int64_t MAX_SERIES_PAGES = int64_t{1} << 21;

// The whole trimmed text must be one number, so "12a", an empty string and a value beyond 64 bits
// give nullopt instead of a partial result. std::from_chars takes no leading plus sign, which is
// why one is stepped over first.
std::optional<int64_t> parse_int(std::string_view s) {
    std::string t = trim(s);
    if (t.empty()) return std::nullopt;
    int64_t v = 0;
    const char* b = t.data();
    if (*b == '+') ++b;
    auto [ptr, ec] = std::from_chars(b, t.data() + t.size(), v);
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

// Gives 0 when the product cannot be formed. Both callers test for 0 before they divide a series
// size by this value.
int64_t page_elements(const TiffPage& p) {
    auto n = checked_product(p.shape());
    return n ? *n : 0;
}

// Whether pages [first, first + count) all exist and share the keyframe's layout.
bool pages_match(const TiffFile& f, std::size_t first, int64_t count) {
    const auto& pages = f.pages();
    // A negative count has to be refused before the cast, which would turn it into a huge unsigned
    // number.
    if (count < 0 || first + static_cast<uint64_t>(count) > pages.size()) return false;
    // Starts at 1 because page first is itself the keyframe; a count of 0 or 1 therefore passes
    // without comparing layouts.
    for (int64_t k = 1; k < count; ++k)
        if (!pages[first + k].same_layout(pages[first])) return false;
    return true;
}

// ---- shaped ----------------------------------------------------------------------------------

struct ShapedMeta {
    // The shape of the whole series, page axes included, exactly as declared; length-1 axes stay.
    Shape shape;
    // Unset for the old text form and when the JSON has no string here. Its length is not checked
    // while parsing: series_shaped uses it only when it has one letter per axis.
    std::optional<std::string> axes;
    // When set on a series of several pages, series_shaped does not look for the later pages' IFDs
    // and relies on the data lying in one run.
    bool truncated = false;
};

// Reads either form of the description. nullopt means it cannot be used, and series_shaped then
// stops at that page.
std::optional<ShapedMeta> parse_shaped(const std::string& d) {
    ShapedMeta m;
    if (d.rfind("shape=", 0) == 0) {
        // Old form: shape=(2, 3, 4)
        std::string rest = d.substr(6);
        const auto nl = rest.find_first_of("\r\n");
        if (nl != std::string::npos) rest.resize(nl);
        // "(2, 3, 4)" becomes "2,3,4", so the loop below only has to split at commas.
        rest.erase(std::remove_if(rest.begin(), rest.end(), [](char c) { return c == '(' || c == ')' || c == ' '; }), rest.end());
        std::size_t pos = 0;
        while (pos < rest.size()) {
            auto comma = rest.find(',', pos);
            if (comma == std::string::npos) comma = rest.size();
            // Empty items are skipped, so the trailing comma of a one-element tuple such as "(5,)"
            // yields {5} and not an error.
            if (comma > pos) {
                auto v = parse_int(std::string_view(rest).substr(pos, comma - pos));
                // A length of 0 passes here; series_shaped refuses it later, when the total size
                // comes out as 0.
                if (!v || *v < 0) return std::nullopt;
                m.shape.push_back(*v);
            }
            pos = comma + 1;
        }
        if (m.shape.empty() || m.shape.size() > 32) return std::nullopt;
        return m;
    }
    // Refuse absurd nesting before handing the text to the JSON parser.
    int depth = 0, max_depth = 0;
    // Tracks the deepest open bracket in one pass; {"shape": [2, 3]} reaches 2.
    for (char c : d) {
        if (c == '{' || c == '[') max_depth = std::max(max_depth, ++depth);
        else if (c == '}' || c == ']') --depth;
    }
    if (max_depth > 64) return std::nullopt;
    // The false argument turns off exceptions, so malformed text comes back as a discarded value,
    // which the next line tests.
    Json j = Json::parse(d, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find("shape");
    if (it == j.end() || !it->is_array() || it->empty() || it->size() > 32) return std::nullopt;
    for (const auto& v : *it) {
        // Only JSON integers count: 2.0 is refused even though its value is whole.
        if (!v.is_number_integer() || v.get<int64_t>() < 0) return std::nullopt;
        m.shape.push_back(v.get<int64_t>());
    }
    auto ax = j.find("axes");
    // A value of another type is ignored and does not fail the parse; the axes are then derived
    // from the page.
    if (ax != j.end() && ax->is_string()) m.axes = ax->get<std::string>();
    auto tr = j.find("truncated");
    if (tr != j.end() && tr->is_boolean()) m.truncated = tr->get<bool>();
    return m;
}

// Returns the first description of the page that looks shaped, or an empty string, which callers
// read as "not shaped".
std::string shaped_description(const TiffFile& f, std::size_t page) {
    // tifffile may write the shaped JSON as a second description after an ImageJ one.
    for (const std::string& d : f.descriptions(page)) {
        // This ends the search instead of skipping the entry, so a shaped description after such
        // an entry is not used.
        if (d.empty() || d.find("\"mibi.") != std::string::npos) break;
        if ((d.front() == '{' && d.find("\"shape\":") != std::string::npos) || d.rfind("shape=", 0) == 0)
            return d;
    }
    return {};
}

// Each round reads the description at page index, builds one series and moves on to the page after
// it. Any break keeps the series already collected; if there are none, build_series goes on to the
// other conventions.
std::vector<TiffSeries> series_shaped(const TiffFile& f) {
    std::vector<TiffSeries> out;
    const auto& pages = f.pages();
    std::size_t index = 0;
    while (index < pages.size()) {
        const TiffPage& key = pages[index];
        if (key.width == 0 || key.height == 0) break;
        const std::string d = shaped_description(f, index);
        if (d.empty()) break;
        auto meta = parse_shaped(d);
        if (!meta) break;
        const auto size = checked_product(meta->shape);
        const int64_t per_page = page_elements(key);
        // The declared shape must be a whole number of pages. Shape {3, 4, 100, 100} with pages of
        // 100 x 100 gives 120000 / 10000 = 12 pages; a remainder means the description does not
        // fit this page.
        if (!size || *size == 0 || per_page == 0 || *size % per_page != 0) break;
        const int64_t npages = *size / per_page;
        // Checked before the loops below, which add one entry for each page.
        if (npages > MAX_SERIES_PAGES) break;

        TiffSeries s;
        s.kind = "shaped";
        s.shape = meta->shape;
        s.dtype = key.dtype();
        s.keyframe = index;
        s.page_shape = key.shape();
        const int64_t available = static_cast<int64_t>(pages.size() - index);
        // Normal case: each page has its own IFD and they follow one another. A single page needs
        // no comparison, and the truncated flag has no effect on it.
        if (npages == 1 || (!meta->truncated && npages <= available && pages_match(f, index, npages))) {
            for (int64_t k = 0; k < npages; ++k) s.pages.push_back(static_cast<int64_t>(index + k));
        } else if (meta->truncated || npages > available) {
            // Reached when there are fewer IFDs than planes, or when the description says so. With
            // a contiguous offset the pages list stays empty and planes are located from the
            // offset alone.
            if (const auto off = f.contiguous_data_offset(index)) {
                // Only the first page has an IFD; the others follow its data (reading past the
                // end of a cut file fails then, page by page).
                s.contiguous_offset = *off;
            } else if (!meta->truncated && pages_match(f, index, available)) {
                // A cut IFD chain: the pages that are left, the rest missing.
                for (int64_t k = 0; k < npages; ++k)
                    s.pages.push_back(k < available ? static_cast<int64_t>(index + k) : TiffSeries::PAGE_MISSING);
            } else {
                // Neither one run of data nor a matching rest of the IFD chain, so there is no way
                // to tell where the planes are.
                break;
            }
        } else {
            // There are enough pages, but their layouts differ from the keyframe, so the
            // description does not describe them.
            break;
        }
        // Axes: as given when they match the shape, else page axes after generic ones.
        if (meta->axes && meta->axes->size() == s.shape.size()) {
            s.axes = *meta->axes;
        } else {
            // The page's letters are used only if the shape ends in the page's shape. Shape {5, 3,
            // 64, 64} with a YX page of {64, 64} becomes "QQYX"; without such a match each axis
            // stays 'Q'.
            const std::string pa = key.axes();
            const Shape ps = key.shape();
            s.axes.assign(s.shape.size(), 'Q');
            if (s.shape.size() >= ps.size() && std::equal(ps.begin(), ps.end(), s.shape.end() - ps.size()))
                s.axes.replace(s.shape.size() - pa.size(), pa.size(), pa);
        }
        // Read before the move below, after which s must not be relied on.
        const bool contiguous = s.contiguous_offset.has_value();
        out.push_back(std::move(s));
        if (contiguous) break;  // the rest of the file is that series' data
        index += static_cast<std::size_t>(npages);
    }
    return out;
}

// ---- OME -------------------------------------------------------------------------------------

// A minimal XML element tree: enough for the structure of OME-XML (elements, attributes, text).
struct XmlNode {
    std::string name;  // local name (namespace prefix removed)
    std::vector<std::pair<std::string, std::string>> attrs;
    // Character data and CDATA directly inside the element, joined in order. Entities are left as
    // written here; only attribute values go through xml_unescape.
    std::string text;
    // Indices into the node vector, not pointers, because the vector reallocates while parse_xml
    // is still adding nodes.
    std::vector<std::size_t> children;
    // Gives the first match, or null when the attribute is absent. The pointer refers into this
    // node, so it lasts only as long as the node stays in place.
    const std::string* attr(std::string_view key) const {
        for (const auto& kv : attrs)
            if (kv.first == key) return &kv.second;
        return nullptr;
    }
};

// Replaces the five predefined entities. Anything else after an ampersand, numeric references
// included, is copied unchanged. Setting i to the semicolon lets the loop's increment step past
// the entity.
std::string xml_unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&') {
            const auto semi = s.find(';', i);
            if (semi != std::string_view::npos && semi - i <= 10) {
                const std::string_view ent = s.substr(i + 1, semi - i - 1);
                if (ent == "amp") { out += '&'; i = semi; continue; }
                if (ent == "lt") { out += '<'; i = semi; continue; }
                if (ent == "gt") { out += '>'; i = semi; continue; }
                if (ent == "quot") { out += '"'; i = semi; continue; }
                if (ent == "apos") { out += '\''; i = semi; continue; }
            }
        }
        out += s[i];
    }
    return out;
}

// Cuts at the first colon, so "ome:Pixels" and "Pixels" compare equal whatever prefix the writer
// chose.
std::string local_name(std::string_view n) {
    const auto colon = n.find(':');
    return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

// Parses the text into nodes; node 0 is a synthetic document root. Returns false when the text is
// not well formed enough to trust.
bool parse_xml(std::string_view x, std::vector<XmlNode>& nodes) {
    nodes.clear();
    nodes.emplace_back();
    // Indices of the elements now open, innermost last. Entry 0 is the synthetic root, which a
    // closing tag cannot pop.
    std::vector<std::size_t> stack{0};
    std::size_t i = 0;
    const std::size_t n = x.size();
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < n) {
        if (x[i] != '<') {
            const auto lt = x.find('<', i);
            const std::size_t end = lt == std::string_view::npos ? n : lt;
            nodes[stack.back()].text += x.substr(i, end - i);
            i = end;
            continue;
        }
        // Comments and CDATA are tested before the general "<!" branch, which ends at the first
        // '>' and would cut them short when their content holds one.
        if (x.compare(i, 4, "<!--") == 0) {
            const auto e = x.find("-->", i + 4);
            if (e == std::string_view::npos) return false;
            i = e + 3;
            continue;
        }
        if (x.compare(i, 9, "<![CDATA[") == 0) {
            const auto e = x.find("]]>", i + 9);
            if (e == std::string_view::npos) return false;
            nodes[stack.back()].text += x.substr(i + 9, e - i - 9);
            i = e + 3;
            continue;
        }
        if (x.compare(i, 2, "<?") == 0 || x.compare(i, 2, "<!") == 0) {
            const auto e = x.find('>', i + 2);
            if (e == std::string_view::npos) return false;
            i = e + 1;
            continue;
        }
        if (x.compare(i, 2, "</") == 0) {
            const auto e = x.find('>', i + 2);
            if (e == std::string_view::npos) return false;
            if (stack.size() <= 1) return false;
            // Closing tags must match the innermost open element, compared without prefixes.
            // Overlapping elements make the whole text unusable.
            if (local_name(trim(x.substr(i + 2, e - i - 2))) != nodes[stack.back()].name) return false;
            stack.pop_back();
            i = e + 1;
            continue;
        }
        // Opening tag.
        std::size_t j = i + 1;
        while (j < n && !is_space(x[j]) && x[j] != '>' && x[j] != '/') ++j;
        XmlNode node;
        node.name = local_name(x.substr(i + 1, j - i - 1));
        if (node.name.empty()) return false;
        bool self_closing = false;
        while (true) {
            while (j < n && is_space(x[j])) ++j;
            if (j >= n) return false;
            if (x[j] == '>') { ++j; break; }
            // A slash is accepted only directly before '>', as in <UUID/>; elsewhere between
            // attributes it fails the parse.
            if (x[j] == '/') {
                if (j + 1 < n && x[j + 1] == '>') { self_closing = true; j += 2; break; }
                return false;
            }
            std::size_t k = j;
            while (k < n && x[k] != '=' && !is_space(x[k]) && x[k] != '>') ++k;
            const std::string key(x.substr(j, k - j));
            while (k < n && is_space(x[k])) ++k;
            // Attributes need a value in single or double quotes; a bare name fails the parse.
            if (k >= n || x[k] != '=') return false;
            ++k;
            while (k < n && is_space(x[k])) ++k;
            if (k >= n || (x[k] != '"' && x[k] != '\'')) return false;
            const char q = x[k];
            const auto close = x.find(q, k + 1);
            if (close == std::string_view::npos) return false;
            node.attrs.emplace_back(local_name(key), xml_unescape(x.substr(k + 1, close - k - 1)));
            j = close + 1;
        }
        // The id is the position the node is about to take. The parent is updated first, through
        // an index, since push_back may move all nodes.
        const std::size_t id = nodes.size();
        nodes[stack.back()].children.push_back(id);
        nodes.push_back(std::move(node));
        if (!self_closing) {
            // Bounds the nesting of open elements; self-closing ones do not add to it.
            if (stack.size() > 256) return false;
            stack.push_back(id);
        }
        i = j;
    }
    // Only the synthetic root may remain; an element left open means the text was cut.
    return stack.size() == 1;
}

// Accepts both separators, since the path in the metadata may come from another system than the
// one reading it.
std::string file_name_of(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Builds one series for each usable Pixels element. The table ifds maps a plane's linear index
// over the three leading axes to its IFD, or to a marker for a plane that is missing or in another
// file. TiffData elements fill it, and it is then checked against the pages themselves. A Pixels
// element that fails a check is skipped without affecting the others.
std::vector<TiffSeries> series_ome(const TiffFile& f) {
    std::vector<TiffSeries> out;
    const auto xml = f.ome_metadata();
    if (!xml) return out;
    std::vector<XmlNode> nodes;
    if (!parse_xml(*xml, nodes)) return out;
    // The OME root element.
    const XmlNode* root = nullptr;
    for (std::size_t c : nodes[0].children)
        if (nodes[c].name == "OME") root = &nodes[c];
    if (!root) return out;
    std::string root_uuid;
    if (const auto* u = root->attr("UUID")) root_uuid = *u;
    const std::string own_name = lower(file_name_of(f.path()));
    const auto& pages = f.pages();

    for (std::size_t image_id : root->children) {
        const XmlNode& image = nodes[image_id];
        if (image.name == "BinaryOnly") break;  // metadata lives in another file
        if (image.name != "Image") continue;
        for (std::size_t pixels_id : image.children) {
            const XmlNode& px = nodes[pixels_id];
            if (px.name != "Pixels") continue;
            const std::string* order = px.attr("DimensionOrder");
            if (!order || order->size() != 5) continue;
            // DimensionOrder names the fastest axis first, while shapes here put the slowest
            // first: "XYCZT" becomes "TZCYX".
            std::string axes(order->rbegin(), order->rend());
            {
                // Sorting shows whether each of the five letters occurs exactly once; the second
                // test requires Y and X to be the last two, as a page holds them.
                std::string sorted = axes;
                std::sort(sorted.begin(), sorted.end());
                if (sorted != "CTXYZ" || axes.substr(3) != "YX") continue;
            }
            Shape shape;
            bool ok = true;
            for (char a : axes) {
                const std::string* v = px.attr(std::string("Size") + a);
                auto n = v ? parse_int(*v) : std::nullopt;
                if (!n || *n < 1 || *n > (int64_t{1} << 31)) { ok = false; break; }
                shape.push_back(*n);
            }
            if (!ok) continue;
            int64_t spp = 1;
            bool first_channel = true;
            std::vector<int64_t> ifds;
            int64_t last_size = 0;
            // Taken before the channel axis may be divided by the samples below, so it can only be
            // equal to or larger than the final plane count.
            auto planes = checked_product(std::span<const int64_t>(shape.data(), 3));
            if (!planes || *planes > MAX_SERIES_PAGES) continue;
            int64_t assigned = 0;
            for (std::size_t child : px.children) {
                const XmlNode& d = nodes[child];
                if (d.name == "Channel") {
                    int64_t s = 1;
                    if (const auto* v = d.attr("SamplesPerPixel")) s = parse_int(*v).value_or(1);
                    if (s < 1) s = 1;
                    if (first_channel) {
                        first_channel = false;
                        spp = s;
                        if (spp > 1) {
                            // SizeC counts samples, not planes. With SizeC 3 and three samples per
                            // pixel the C length becomes 1, and the samples return as an S axis
                            // further down. TiffData elements read after this use the reduced
                            // length for their plane index.
                            for (std::size_t k = 0; k < axes.size(); ++k)
                                if (axes[k] == 'C') shape[k] = std::max<int64_t>(shape[k] / spp, 1);
                        }
                    } else if (s != spp) {
                        ok = false;  // differing samples per channel cannot form one series
                    }
                    continue;
                }
                if (d.name != "TiffData") continue;
                const std::string* ifd_attr = d.attr("IFD");
                // A missing attribute means page 0; an unreadable one becomes -1 and the element
                // is skipped.
                int64_t ifd = ifd_attr ? parse_int(*ifd_attr).value_or(-1) : 0;
                // 0 stands for "not stated" and is resolved when size is set. PlaneCount, read
                // last, wins over NumPlanes.
                int64_t num = ifd_attr ? 1 : 0;
                if (const auto* v = d.attr("NumPlanes")) num = parse_int(*v).value_or(num);
                if (const auto* v = d.attr("PlaneCount")) num = parse_int(*v).value_or(num);
                if (ifd < 0 || num < 0) continue;
                // Linear index of the first plane over the leading three axes.
                int64_t idx = 0;
                bool in_range = true;
                for (std::size_t k = 0; k < 3; ++k) {
                    int64_t v = 0;
                    if (const auto* a = d.attr(std::string("First") + axes[k])) v = parse_int(*a).value_or(-1);
                    if (v < 0 || v >= shape[k]) { in_range = false; break; }
                    // Row-major index. For axes TZC of lengths 2, 5, 3 with FirstT=1, FirstZ=2,
                    // FirstC=0 the steps give 1, then 1 * 5 + 2 = 7, then 7 * 3 + 0 = 21.
                    idx = idx * shape[k] + v;
                }
                if (!in_range) continue;  // ImageJ writes such indices when cropping
                // Which file holds these planes.
                bool this_file = true;
                for (std::size_t u : d.children) {
                    const XmlNode& uuid = nodes[u];
                    if (uuid.name != "UUID") continue;
                    const std::string text = trim(uuid.text);
                    const std::string* fname = uuid.attr("FileName");
                    // A matching UUID or a matching file name is enough, so a file renamed after
                    // writing is still recognised by its UUID. Without a UUID child the planes are
                    // taken to be here.
                    if (!root_uuid.empty() && text == root_uuid) this_file = true;
                    else if (fname && lower(file_name_of(*fname)) == own_name) this_file = true;
                    else this_file = false;
                    break;
                }
                // With no count stated, an element for this file covers as many planes as the file
                // has pages; one for another file repeats the size of the element before it.
                const int64_t size = num ? num : (this_file ? static_cast<int64_t>(pages.size()) : last_size);
                if (size < 0 || idx + size > MAX_SERIES_PAGES) { ok = false; break; }
                // Together the TiffData elements describe each plane about once; elements that
                // claim far more planes than the image has are not believed (and would make
                // this loop run for hours).
                assigned += size;
                // For an image of 10 planes in a file of 10 pages the elements may claim 30 planes
                // in total before the image is given up.
                if (assigned > 2 * *planes + static_cast<int64_t>(pages.size())) { ok = false; break; }
                last_size = size;
                // Grows the table only as far as needed. Planes no element mentions keep the
                // marker for another file.
                if (static_cast<int64_t>(ifds.size()) < idx + size) ifds.resize(idx + size, TiffSeries::PAGE_IN_OTHER_FILE);
                if (!this_file) continue;  // planes in another file of a multi-file set: missing here
                for (int64_t k = 0; k < size; ++k)
                    ifds[idx + k] = ifd + k < static_cast<int64_t>(pages.size()) ? ifd + k : TiffSeries::PAGE_MISSING;
            }
            if (!ok) continue;
            // Markers are negative, so the first entry of 0 or more is the first plane held here.
            // Its page becomes the keyframe, which need not be page 0.
            const auto key_it = std::find_if(ifds.begin(), ifds.end(), [](int64_t v) { return v >= 0; });
            if (key_it == ifds.end()) continue;  // no data in this file
            const TiffPage& key = pages[*key_it];
            if (key.width == 0 || key.height == 0) continue;
            if (spp > 1) {
                // The samples axis goes where the page stores it: planar pages give "TZCSYX",
                // interleaved ones "TZCYXS". The comparison with the page shape below depends on
                // this.
                if (key.is_planar()) {
                    shape.insert(shape.end() - 2, spp);
                    axes.insert(axes.size() - 2, "S");
                } else {
                    shape.push_back(spp);
                    axes += 'S';
                }
            }
            Shape squeezed = shape;
            std::string sq_axes = axes;
            squeeze_axes(squeezed, sq_axes);
            const Shape ps = key.shape();
            if (squeezed.size() < ps.size() || !std::equal(ps.begin(), ps.end(), squeezed.end() - ps.size()))
                continue;  // pages do not hold the last axes: not a layout we can read
            const auto total = checked_product(squeezed);
            const int64_t per_page = page_elements(key);
            if (!total || per_page == 0) continue;
            const int64_t npages = std::max<int64_t>(*total / per_page, 1);
            // Brings the table to exactly one entry per page: surplus entries are dropped, and
            // planes not covered are marked as being in another file.
            ifds.resize(npages, TiffSeries::PAGE_IN_OTHER_FILE);
            // Planes are read on the keyframe's terms, so a single page of another layout rules
            // out the series. Markers are skipped because they index no page.
            for (int64_t& v : ifds)
                if (v >= 0 && !pages[v].same_layout(key)) { ok = false; break; }
            if (!ok) continue;
            TiffSeries s;
            s.kind = "ome";
            if (const auto* n = image.attr("Name")) s.name = *n;
            s.axes = sq_axes;
            s.shape = squeezed;
            s.dtype = key.dtype();
            s.keyframe = key.index;
            s.page_shape = ps;
            s.pages = std::move(ifds);
            out.push_back(std::move(s));
        }
    }
    return out;
}

// ---- ImageJ ----------------------------------------------------------------------------------

std::vector<TiffSeries> series_imagej(const TiffFile& f) {
    std::vector<TiffSeries> out;
    const auto meta = f.imagej_metadata();
    if (!meta) return out;
    // An absent key takes the default, but a key with an unreadable value gives nullopt, which
    // ends this reading below instead of being taken as 1.
    auto get = [&](const char* key, int64_t def) -> std::optional<int64_t> {
        for (const auto& kv : *meta)
            if (kv.first == key) return parse_int(kv.second);
        return def;
    };
    bool has_key = false;
    std::string order = "czt";
    for (const auto& kv : *meta) {
        if (kv.first == "ImageJ" || kv.first == "SCIFIO") has_key = true;
        if (kv.first == "order") order = lower(kv.second);
    }
    if (!has_key) return out;
    auto frames = get("frames", 1), slices = get("slices", 1), channels = get("channels", 1),
         images = get("images", 1);
    if (!frames || !slices || !channels || !images) return out;
    int64_t T = *frames, Z = *slices, C = *channels, N = *images;
    if (N < 1 || T < 1 || Z < 1 || C < 1) return out;
    if (T > MAX_SERIES_PAGES || Z > MAX_SERIES_PAGES || C > MAX_SERIES_PAGES || N > MAX_SERIES_PAGES)
        return out;
    const auto& pages = f.pages();
    const TiffPage& page = pages[0];
    if (page.width == 0 || page.height == 0) return out;
    // At most one of the two exceeds 1: planar samples lie in separate planes, interleaved ones
    // within each pixel.
    const int64_t separate = page.is_planar() ? page.samples_per_pixel : 1;
    const int64_t contig = page.is_planar() ? 1 : page.samples_per_pixel;
    // Settles how many pages N to expect, since samples may have been counted as channels. With
    // slices=10, channels=3, images=10 and interleaved RGB pages, N equals T * Z, so C drops to 1
    // and the colour stays inside the page.
    if (C == 1) N = T * Z;
    else if (separate > 1 && separate == C) N = T * Z;         // planar samples declared as channels
    else if (N == T * Z && contig == C) C = 1;                 // RGB samples declared as channels
    else N = T * Z * C;
    if (N > MAX_SERIES_PAGES) return out;
    if (N == 1 && pages.size() > 1) N = static_cast<int64_t>(pages.size());

    const uint64_t page_bytes = page.decoded_bytes();
    bool is_virtual = false;
    const auto data_offset = f.contiguous_data_offset(0);
    // The stored bytes are one run and need no bit reversal or predictor step, so planes can be
    // found by offset alone.
    const bool is_final = data_offset && page.fill_order == 1 && page.predictor == 1;
    if (is_final) {
        // Dividing the remaining bytes by the page size avoids multiplying N by it, which could
        // overflow.
        if (page_bytes != 0 && static_cast<uint64_t>(N) > (f.file_size() - *data_offset) / page_bytes)
            return out;  // metadata promises more data than the file holds
        // Decides between offsets and IFDs. If N planes in a row would run past pages[1].offset,
        // they cannot lie back to back from the first one, and each page's own IFD is used.
        if (N <= 1) is_virtual = true;
        else if (pages.size() > 1 && *data_offset + N * page_bytes > pages[1].offset) is_virtual = false;
        else is_virtual = true;
    }

    Shape shape;
    std::string axes;
    if (order == "czt" || order == "default") { axes = "TZC"; shape = {T, Z, C}; }
    else if (order == "ctz") { axes = "ZTC"; shape = {Z, T, C}; }
    else if (order == "zct") { axes = "TCZ"; shape = {T, C, Z}; }
    else if (order == "ztc") { axes = "CTZ"; shape = {C, T, Z}; }
    else if (order == "tcz") { axes = "ZCT"; shape = {Z, C, T}; }
    else if (order == "tzc") { axes = "CZT"; shape = {C, Z, T}; }
    else { axes = "TZC"; shape = {T, Z, C}; }
    const auto prod = checked_product(shape);
    if (!prod || *prod == 0) return out;
    const int64_t remain = N / *prod;
    if (remain > 1) {
        shape.insert(shape.begin(), remain);
        axes.insert(axes.begin(), 'I');
    }
    const Shape ps = page.shape();
    const std::string pa = page.axes();
    // Planar samples take over the last axis instead of adding one. Axes "TZC" with a {3, Y, X}
    // page give shape {T, Z, 3, Y, X} and "TZCYX": the length comes from the page, the letter from
    // the hyperstack, and substr drops the page's own samples letter.
    if (separate > 1) {
        shape.pop_back();
        shape.insert(shape.end(), ps.begin(), ps.end());
        axes += pa.substr(1);
    } else {
        shape.insert(shape.end(), ps.begin(), ps.end());
        axes += pa;
    }
    squeeze_axes(shape, axes);

    TiffSeries s;
    s.kind = "imagej";
    s.axes = axes;
    s.shape = shape;
    s.dtype = page.dtype();
    s.keyframe = 0;
    s.page_shape = ps;
    const int64_t npages = s.page_count();
    if (npages < 1) return out;
    if (is_virtual) {
        // The pages list is left empty here; the offset of the first plane is all that is
        // recorded.
        s.contiguous_offset = *data_offset;
    } else {
        // Pages beyond a cut IFD chain are missing; reading them fails.
        const int64_t present = std::min<int64_t>(npages, static_cast<int64_t>(pages.size()));
        // Only pages that exist are compared, so a cut chain still gives the full shape, while a
        // page of another layout drops the ImageJ reading.
        if (!pages_match(f, 0, present)) return out;
        for (int64_t k = 0; k < npages; ++k) s.pages.push_back(k < present ? k : TiffSeries::PAGE_MISSING);
    }
    out.push_back(std::move(s));
    return out;
}

// ---- generic ---------------------------------------------------------------------------------

std::vector<TiffSeries> series_generic(const TiffFile& f) {
    // Splits the whole file into runs of like pages, so later series can be reduced copies or
    // unrelated images. Pages without a size are left out.
    std::vector<TiffSeries> out;
    const auto& pages = f.pages();
    std::size_t i = 0;
    while (i < pages.size()) {
        const TiffPage& key = pages[i];
        if (key.width == 0 || key.height == 0) { ++i; continue; }
        DType dtype;
        try {
            dtype = key.dtype();
            // Called only for the exception it may throw, so that a page that cannot be described
            // is caught here and not while the series are being built.
            key.decoded_bytes();
        } catch (const TiffError&) {
            // A page we cannot describe still forms a series of its own; reading it reports why.
            dtype = DType::u8;
        }
        TiffSeries s;
        s.kind = "generic";
        s.keyframe = i;
        s.dtype = dtype;
        s.page_shape = key.shape();
        s.pages.push_back(static_cast<int64_t>(i));
        std::size_t j = i + 1;
        // Collects pages like the keyframe. Reduced pages passed over inside a full-size stack
        // join no series, because i then jumps to j; pages F r F r give one series of the two F
        // pages.
        for (; j < pages.size(); ++j) {
            const TiffPage& p = pages[j];
            if (p.same_layout(key) && p.compression == key.compression && p.photometric == key.photometric)
                s.pages.push_back(static_cast<int64_t>(j));
            else if (p.is_reduced() && !key.is_reduced())
                continue;  // thumbnails between the pages of a stack (LSM)
            else
                break;
        }
        s.shape = Shape{static_cast<int64_t>(s.pages.size())};
        s.shape.insert(s.shape.end(), s.page_shape.begin(), s.page_shape.end());
        s.axes = "I" + key.axes();
        squeeze_axes(s.shape, s.axes);
        out.push_back(std::move(s));
        i = j;
    }
    return out;
}

}  // namespace

// Keeps shape and axes in step: {1, 5, 1, 512, 512} with "TZCYX" becomes {5, 512, 512} with "ZYX".
// Y and X stay even at length 1, so a one-row image keeps both.
void squeeze_axes(Shape& shape, std::string& axes) {
    Shape s;
    std::string a;
    for (std::size_t i = 0; i < shape.size() && i < axes.size(); ++i) {
        if (shape[i] != 1 || axes[i] == 'Y' || axes[i] == 'X') {
            s.push_back(shape[i]);
            a += axes[i];
        }
    }
    if (s.empty() && !shape.empty()) {  // keep one axis, as tifffile does
        s.push_back(shape.back());
        a += axes.back();
    }
    shape = std::move(s);
    axes = std::move(a);
}

// Tries the most specific convention first; each later one runs only if those before it gave no
// series. All three share one try block, so an exception in any of them leads straight to the
// generic reading. The result is empty when the file has no pages.
std::vector<TiffSeries> build_series(const TiffFile& f, std::string* log) {
    std::vector<TiffSeries> series;
    if (f.pages().empty()) return series;
    try {
        if (f.is_shaped()) series = series_shaped(f);
        if (series.empty() && f.is_ome()) series = series_ome(f);
        if (series.empty() && f.is_imagej()) series = series_imagej(f);
    } catch (const std::exception& e) {
        // Metadata we cannot follow: the generic reading of the pages still applies.
        if (log) *log = e.what();
        series.clear();
    }
    if (series.empty()) series = series_generic(f);
    return series;
}

}  // namespace lumenfield::tiff_detail
