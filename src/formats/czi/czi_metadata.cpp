#include "formats/czi/czi_metadata.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "core/spatial_calibration.h"

namespace lumenfield {

namespace {

constexpr std::size_t NPOS = std::string::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// The five predefined XML entities; element texts are shown to the user.
std::string unescape(const std::string& s) {
    if (s.find('&') == NPOS) return s;
    static const std::pair<const char*, char> ENTITIES[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        bool done = false;
        if (s[i] == '&') {
            for (const auto& [name, ch] : ENTITIES) {
                const std::size_t n = std::char_traits<char>::length(name);
                if (s.compare(i, n, name) == 0) {
                    out += ch;
                    i += n;
                    done = true;
                    break;
                }
            }
        }
        if (!done) out += s[i++];
    }
    return out;
}

std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

// A span of the document: [begin, end).
struct Scope {
    std::size_t begin = 0;
    std::size_t end = NPOS;
};

bool ends_tag_name(char c) { return is_space(c) || c == '>' || c == '/'; }

struct Tag {
    std::size_t begin;  // the '<'
    std::size_t end;    // just after the '>'
    bool self_closing;
};

// The next start tag named exactly `name` (attributes allowed) in the scope.
std::optional<Tag> find_start_tag(const std::string& doc, std::string_view name, Scope scope) {
    const std::string open = "<" + std::string(name);
    std::size_t pos = scope.begin;
    while (true) {
        const std::size_t p = doc.find(open, pos);
        if (p == NPOS || p >= scope.end) return std::nullopt;
        const std::size_t q = p + open.size();
        if (q < doc.size() && ends_tag_name(doc[q])) {
            const std::size_t gt = doc.find('>', q);
            if (gt == NPOS) return std::nullopt;
            return Tag{p, gt + 1, doc[gt - 1] == '/'};
        }
        pos = p + 1;
    }
}

// The text of element E: the first <E>text</E> (no attributes, no markup inside), trimmed.
// `next` receives the position after the match, for walking through repeated elements.
std::optional<std::string> element_text(const std::string& doc, std::string_view name, Scope scope = {},
                                        std::size_t* next = nullptr) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    std::size_t pos = scope.begin;
    while (true) {
        const std::size_t p = doc.find(open, pos);
        if (p == NPOS || p >= scope.end) return std::nullopt;
        const std::size_t content = p + open.size();
        const std::size_t lt = doc.find('<', content);
        if (lt == NPOS) return std::nullopt;
        if (doc.compare(lt, close.size(), close) == 0 && (scope.end == NPOS || lt + close.size() <= scope.end)) {
            if (next) *next = lt + close.size();
            return unescape(trim(std::string_view(doc).substr(content, lt - content)));
        }
        pos = p + 1;
    }
}

std::optional<std::string> first_text(const std::string& doc, std::initializer_list<std::string_view> names,
                                      Scope scope = {}) {
    for (auto name : names)
        if (auto t = element_text(doc, name, scope)) return t;
    return std::nullopt;
}

// A block of E: from a start tag E to the nearest following end tag E. Self-closing tags hold
// nothing and are passed over. `after` receives the position after the end tag.
std::optional<Scope> find_block(const std::string& doc, std::string_view name, std::size_t from = 0,
                                std::size_t* after = nullptr) {
    const std::string close = "</" + std::string(name) + ">";
    std::size_t pos = from;
    while (true) {
        auto tag = find_start_tag(doc, name, {pos, NPOS});
        if (!tag) return std::nullopt;
        if (tag->self_closing) {
            pos = tag->end;
            continue;
        }
        const std::size_t e = doc.find(close, tag->end);
        if (e == NPOS) return std::nullopt;
        if (after) *after = e + close.size();
        return Scope{tag->end, e};
    }
}

std::vector<Scope> all_blocks(const std::string& doc, std::string_view name) {
    std::vector<Scope> out;
    std::size_t pos = 0;
    while (auto b = find_block(doc, name, pos, &pos)) out.push_back(*b);
    return out;
}

std::optional<std::string> attribute(const std::string& doc, const Tag& tag, std::string_view name) {
    const std::string_view text = std::string_view(doc).substr(tag.begin, tag.end - tag.begin);
    std::size_t pos = 0;
    while (true) {
        const std::size_t p = text.find(name, pos);
        if (p == NPOS) return std::nullopt;
        pos = p + 1;
        // A whole attribute name: preceded by white space and followed by '='.
        if (p == 0 || !is_space(text[p - 1])) continue;
        std::size_t q = p + name.size();
        while (q < text.size() && is_space(text[q])) ++q;
        if (q >= text.size() || text[q] != '=') continue;
        ++q;
        while (q < text.size() && is_space(text[q])) ++q;
        if (q >= text.size() || (text[q] != '"' && text[q] != '\'')) continue;
        const char quote = text[q];
        const std::size_t end = text.find(quote, q + 1);
        if (end == NPOS) return std::nullopt;
        return unescape(std::string(text.substr(q + 1, end - q - 1)));
    }
}

std::optional<double> parse_number(const std::string& text) {
    std::string s = trim(text);
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

void add_unique(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Micrometres per unit for the unit names the metadata may carry, or nothing.
std::optional<double> unit_factor(const std::string& unit) {
    const std::string u = lower(trim(unit));
    if (u == "um" || u == "micrometer" || u == "micrometers") return 1.0;
    if (u == "nm" || u == "nanometer" || u == "nanometers") return 0.001;
    if (u == "mm" || u == "millimeter" || u == "millimeters") return 1000.0;
    if (u == "m" || u == "meter" || u == "meters") return 1000000.0;
    return std::nullopt;
}

// ZEN writes the scaling value in metres and names "µm" (micro sign or Greek mu) only as the
// unit to display it in. Below a millimetre the value can only be metres per pixel.
constexpr double MAX_METRES_PER_PIXEL = 1e-3;

bool is_display_micrometre(const std::string& unit) {
    const std::string u = trim(unit);
    return u == "\xc2\xb5m" || u == "\xce\xbcm";
}

}  // namespace

std::optional<OrderedJson> czi_spatial_calibration(const std::string& xml) {
    try {
        std::optional<double> size[3];  // X, Y, Z
        std::size_t pos = 0;
        while (auto tag = find_start_tag(xml, "Distance", {pos, NPOS})) {
            pos = tag->end;
            const auto id = attribute(xml, *tag, "Id");
            if (!id || id->size() != 1 || (*id != "X" && *id != "Y" && *id != "Z")) continue;
            if (tag->self_closing) continue;
            // The Value and DefaultUnitFormat of this Distance element.
            const std::size_t close = xml.find("</Distance>", tag->end);
            const Scope scope{tag->end, close};
            std::size_t after_value = 0;
            const auto value_text = element_text(xml, "Value", scope, &after_value);
            if (!value_text) continue;
            const auto value = parse_number(*value_text);
            if (!value) continue;
            const auto unit = element_text(xml, "DefaultUnitFormat", {after_value, close});
            std::optional<double> um;
            if (unit && unit_factor(*unit)) {
                um = *value * *unit_factor(*unit);
            } else if ((!unit || is_display_micrometre(*unit)) && *value > 0 && *value < MAX_METRES_PER_PIXEL) {
                um = *value * 1e6;
            }
            if (!um) continue;
            size[*id == "X" ? 0 : (*id == "Y" ? 1 : 2)] = um;
        }
        CalibrationInput in;
        if (size[0]) in.pixel_size_x_um = *size[0];
        if (size[1]) in.pixel_size_y_um = *size[1];
        if (size[2]) in.pixel_size_z_um = *size[2];
        in.source = "CZI XML metadata";
        return normalize_spatial_calibration(in);
    } catch (...) {
        return std::nullopt;
    }
}

OrderedJson czi_acquisition_details(const std::string& xml) {
    OrderedJson out = OrderedJson::object();
    try {
        auto put = [&](const char* label, const std::optional<std::string>& value) {
            if (value && !value->empty()) out[label] = *value;
        };

        put("Microscope", first_text(xml, {"MicroscopeSystem", "Microscope"}));

        // Objective: within the first Objective element, or the whole document.
        const Scope objective = find_block(xml, "Objective").value_or(Scope{});
        {
            std::vector<std::string> parts;
            if (auto name = first_text(xml, {"ObjectiveName", "Name"}, objective); name && code_points(*name) < 80)
                parts.push_back(*name);
            if (auto mag = element_text(xml, "NominalMagnification", objective)) parts.push_back(*mag + "x");
            if (auto na = first_text(xml, {"LensNA", "NumericalAperture"}, objective)) parts.push_back("NA " + *na);
            if (auto imm = element_text(xml, "Immersion", objective)) parts.push_back(*imm);
            if (!parts.empty()) put("Objective", join(parts, " / "));
            if (auto wd = element_text(xml, "WorkingDistance", objective)) {
                // Below 1 the value is in metres; ZEN writes whole working distances in
                // micrometres (1400 for a 1.4 mm objective), never in millimetres.
                if (auto v = parse_number(*wd)) put("Working distance", fixed(*v < 1 ? *v * 1000 : *v / 1000, 2) + " mm");
            }
        }

        {
            std::vector<std::string> names, details;
            for (const Scope& ch : all_blocks(xml, "Channel")) {
                const auto name = first_text(xml, {"Name", "DyeName"}, ch);
                if (!name || name->empty()) continue;
                if (std::find(names.begin(), names.end(), *name) != names.end()) continue;
                names.push_back(*name);
                std::vector<std::string> parts;
                if (auto ex = element_text(xml, "ExcitationWavelength", ch)) parts.push_back("Ex " + *ex + " nm");
                if (auto em = element_text(xml, "EmissionWavelength", ch)) parts.push_back("Em " + *em + " nm");
                if (auto dye = element_text(xml, "DyeName", ch); dye && *dye != *name) parts.push_back(*dye);
                if (!parts.empty()) details.push_back(*name + " (" + join(parts, ", ") + ")");
            }
            if (!details.empty()) {
                put("Channels", join(details, ", "));
            } else if (!names.empty()) {
                put("Channels", join(names, ", "));
            } else {
                std::vector<std::string> attrs;
                std::size_t pos = 0;
                while (auto tag = find_start_tag(xml, "Channel", {pos, NPOS})) {
                    pos = tag->end;
                    if (auto n = attribute(xml, *tag, "Name"); n && !n->empty()) add_unique(attrs, *n);
                }
                if (!attrs.empty()) put("Channels", join(attrs, ", "));
            }
        }

        {
            std::vector<std::string> values;
            bool ok = true;
            std::size_t pos = 0;
            for (int i = 0; i < 10; ++i) {
                auto t = element_text(xml, "ExposureTime", {pos, NPOS}, &pos);
                if (!t) break;
                auto v = parse_number(*t);
                if (!v) {
                    ok = false;
                    break;
                }
                add_unique(values, fixed(*v / 1000000.0, 1) + " ms");
            }
            if (ok && !values.empty()) put("Exposure", join(values, ", "));
        }

        if (auto det = find_block(xml, "Detector")) {
            std::vector<std::string> parts;
            if (auto name = first_text(xml, {"DetectorName", "Manufacturer", "Id"}, *det)) parts.push_back(*name);
            if (auto type = element_text(xml, "Type", *det)) parts.push_back(*type);
            if (!parts.empty()) put("Detector", join(parts, " / "));
            put("Detector gain", first_text(xml, {"Gain", "Voltage"}, *det));
        }

        if (auto ls = find_block(xml, "LightSource")) {
            std::vector<std::string> parts;
            const auto name = first_text(xml, {"LightSourceName", "Name", "Manufacturer"}, *ls);
            const auto type = first_text(xml, {"LightSourceType", "Type"}, *ls);
            if (name) parts.push_back(*name);
            if (type && (!name || *type != *name)) parts.push_back(*type);
            if (!parts.empty()) put("Light source", join(parts, " / "));
            put("Light power", first_text(xml, {"Power", "Intensity"}, *ls));
        }

        {
            std::vector<std::string> filters;
            for (const Scope& f : all_blocks(xml, "Filter"))
                if (auto n = element_text(xml, "Name", f); n && !n->empty()) add_unique(filters, *n);
            if (!filters.empty()) put("Filters", join(filters, ", "));
        }

        if (auto t = element_text(xml, "Temperature")) put("Temperature", *t + " \xc2\xb0" "C");
        if (auto t = element_text(xml, "CO2Percent")) put("CO2", *t + "%");
        if (auto t = element_text(xml, "Humidity")) put("Humidity", *t + "%");

        if (auto t = first_text(xml, {"AcquisitionDateAndTime", "CreationDate"})) {
            std::string s = *t;
            std::replace(s.begin(), s.end(), 'T', ' ');
            put("Acquired", s.substr(0, s.find('.')));
        }

        if (auto t = first_text(xml, {"ComponentBitCount", "ValidBitsPerPixel"})) put("Bit depth", *t + "-bit");

        if (auto t = first_text(xml, {"BinningX", "Binning"})) {
            // A single factor is written for both axes; "2,2" or "2x2" already names both.
            const std::size_t sep = t->find_first_of(",x");
            if (sep == NPOS) put("Binning", *t + "x" + *t);
            else put("Binning", trim(t->substr(0, sep)) + "x" + trim(t->substr(sep + 1)));
        }

        put("User", first_text(xml, {"UserName", "Experimenter"}));

        if (auto name = first_text(xml, {"SoftwareName", "ApplicationName"})) {
            const auto version = first_text(xml, {"SoftwareVersion", "ApplicationVersion"});
            put("Software", version ? *name + " " + *version : *name);
        }

        {
            std::optional<std::string> z;
            if (auto block = find_block(xml, "ZStackSetup")) z = element_text(xml, "Interval", *block);
            if (!z) z = element_text(xml, "ZStackInterval");
            if (z) {
                // Metres (what ZEN stores) below a millimetre, micrometres otherwise.
                if (auto v = parse_number(*z)) put("Z interval", fixed(*v < 1e-3 ? *v * 1000000.0 : *v, 2) + " \xc2\xb5m");
            }
        }
        {
            std::optional<std::string> t;
            if (auto block = find_block(xml, "TimeSeriesSetup")) t = element_text(xml, "Interval", *block);
            if (!t) t = element_text(xml, "TimeInterval");
            if (t) {
                if (auto v = parse_number(*t)) put("Time interval", fixed(*v > 1000 ? *v / 1000000.0 : *v, 2) + " s");
            }
        }
    } catch (...) {
        return OrderedJson::object();
    }
    return out;
}

}  // namespace lumenfield
