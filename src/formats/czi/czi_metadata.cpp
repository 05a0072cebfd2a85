/*
 * Draws the pixel calibration and a map of labelled acquisition settings out of CZI metadata XML.
 * Both public functions build their own CziXml from the string and query it by element name, in
 * document order, within index ranges called Scopes. A query without a match gives nullopt, so a
 * missing element costs only its own entry. Numbers are parsed strictly and then scaled by size or
 * unit, since the same element may be written in different units. Exceptions end in the public
 * functions, which then return nothing or an empty object.
 */
#include "formats/czi/czi_metadata.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/spatial_calibration.h"
#include "core/text.h"
#include "formats/xml/xml_index.h"

namespace lumenfield {

namespace {

// Serves both as the "not found" result of string searches and as the open end of a Scope.
constexpr std::size_t NPOS = std::string::npos;

// XML white space (no vertical tab or form feed).
std::string trim_xml(std::string_view s) { return trim(s, " \t\n\r"); }

// Counts every byte except UTF-8 continuation bytes (10xxxxxx), so "µm", three bytes long, counts
// as 2.
std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

// A range of the document's elements: [begin, end) in document order.
struct Scope {
    std::size_t begin = 0;
    // end_of() clamps this to the element count, which makes a default Scope span the whole
    // document.
    std::size_t end = NPOS;
};

// The metadata document parsed once; lookups walk its elements, never the text.
class CziXml {
public:
    explicit CziXml(const std::string& xml) : _index(xml, true) {}

    const XmlIndex& index() const { return _index; }
    std::size_t end_of(Scope s) const { return std::min(s.end, _index.size()); }

    // Whether element i is written as <E>text</E>: no attributes, nothing but text inside.
    bool is_text_element(std::size_t i, std::string_view name) const {
        // An element of the right name that has an attribute or a child does not count, so a
        // search moves on to a later one.
        const auto& e = _index[i];
        return e.name == name && e.attr_count == 0 && !e.has_child_elements && e.text_count > 0;
    }
    // The text of element E: the first <E>text</E> in the scope, trimmed. `at` receives its
    // element index.
    std::optional<std::string> text(std::string_view name, Scope scope = {}, std::size_t* at = nullptr) const {
        // Elements at any depth inside the scope are candidates. A nested Name that comes first
        // therefore wins over the block's own Name further down.
        for (std::size_t i = scope.begin; i < end_of(scope); ++i) {
            if (!is_text_element(i, name)) continue;
            if (at) *at = i;
            return trim_xml(_index.text(_index[i]));
        }
        return std::nullopt;
    }
    // The order of names is a priority, not a position: the first name found anywhere in the scope
    // wins, even if a later name occurs earlier in the document. An element whose text trims to
    // nothing still counts as found.
    std::optional<std::string> first_text(std::initializer_list<std::string_view> names, Scope scope = {}) const {
        for (auto name : names)
            if (auto t = text(name, scope)) return t;
        return std::nullopt;
    }
    // The first E block at or after element `from`: the elements inside the first E that holds
    // anything. `after` receives the index after the block.
    std::optional<Scope> block(std::string_view name, std::size_t from = 0, std::size_t* after = nullptr) const {
        for (std::size_t i = from; i < _index.size(); ++i) {
            const auto& e = _index[i];
            // An element with neither children nor text, such as <Detector/>, is passed over even
            // if it has attributes.
            if (e.name != name || (e.end == i + 1 && e.text_count == 0)) continue;
            if (after) *after = e.end;
            return Scope{i + 1, e.end};
        }
        return std::nullopt;
    }
    // Every E block, one after another (a block nested in another is part of the outer one).
    std::vector<Scope> blocks(std::string_view name) const {
        std::vector<Scope> out;
        // block() takes pos by value as its start and then writes the index after the found block
        // into it. That index is at least one past the match, so each round moves forward and the
        // loop ends.
        std::size_t pos = 0;
        while (auto b = block(name, pos, &pos)) out.push_back(*b);
        return out;
    }

private:
    XmlIndex _index;
};

// The whole text has to be a number: "12 nm" gives nothing. from_chars() accepts no leading plus
// sign, so one is removed first, and it ignores the locale, so the decimal separator is a point on
// every machine.
std::optional<double> parse_number(const std::string& text) {
    std::string s = trim_xml(text);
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

// A list of texts, each kept at its first occurrence.
class UniqueList {
public:
    // Returns false for a repeat, which lets the channel loop skip a block by the same call that
    // records its name.
    bool add(const std::string& v) {
        if (!_seen.insert(v).second) return false;
        _items.push_back(v);
        return true;
    }
    bool contains(const std::string& v) const { return _seen.count(v) != 0; }
    bool empty() const { return _items.empty(); }
    const std::vector<std::string>& items() const { return _items; }

private:
    std::vector<std::string> _items;
    // Holds the same texts as _items; the set answers membership, the vector keeps the order of
    // arrival.
    std::unordered_set<std::string> _seen;
};

// Micrometres per unit for the unit names the metadata may carry, or nothing.
std::optional<double> unit_factor(const std::string& unit) {
    // Trimming and lower-casing let " UM " and "Micrometer" match the names below.
    const std::string u = lower(trim_xml(unit));
    if (u == "um" || u == "micrometer" || u == "micrometers") return 1.0;
    if (u == "nm" || u == "nanometer" || u == "nanometers") return 0.001;
    if (u == "mm" || u == "millimeter" || u == "millimeters") return 1000.0;
    if (u == "m" || u == "meter" || u == "meters") return 1000000.0;
    return std::nullopt;
}

// ZEN writes the scaling value in metres and names "µm" (micro sign or Greek mu) only as the
// unit to display it in. Below a millimetre the value can only be metres per pixel.
constexpr double MAX_METRES_PER_PIXEL = 1e-3;

// These spellings are kept out of unit_factor() on purpose: with them the number is in metres, so
// a factor of 1 would be wrong by a million. Both UTF-8 encodings of the letter have to be listed
// because they look alike but differ in bytes.
bool is_display_micrometre(const std::string& unit) {
    const std::string u = trim_xml(unit);
    return u == "\xc2\xb5m" || u == "\xce\xbcm";
}

}  // namespace

// Visits every Distance element and keeps one size per axis. A later Distance with a usable value
// replaces an earlier one for the same axis, while an unusable one leaves the earlier result in
// place.
std::optional<OrderedJson> czi_spatial_calibration(const std::string& xml) {
    try {
        std::optional<double> size[3];  // X, Y, Z
        const CziXml doc(xml);
        const XmlIndex& index = doc.index();
        for (std::size_t i = 0; i < index.size(); ++i) {
            const auto& d = index[i];
            if (d.name != "Distance") continue;
            const auto id = index.attr(d, "Id");
            if (!id || (*id != "X" && *id != "Y" && *id != "Z")) continue;
            // The Value and DefaultUnitFormat of this Distance element.
            const Scope scope{i + 1, d.end};
            // Receives the index of the Value element, so that the unit is looked for only behind
            // it and still inside the same Distance.
            std::size_t value_at = 0;
            const auto value_text = doc.text("Value", scope, &value_at);
            if (!value_text) continue;
            const auto value = parse_number(*value_text);
            if (!value) continue;
            const auto unit = doc.text("DefaultUnitFormat", {value_at + 1, d.end});
            std::optional<double> um;
            // A unit with a known factor decides alone: 500 with "nm" becomes 0.5. Without a unit,
            // or with the display unit, 6.5e-7 is read as metres and becomes 0.65, whereas 0.65
            // fails the limit and is dropped.
            if (unit && unit_factor(*unit)) {
                um = *value * *unit_factor(*unit);
            } else if ((!unit || is_display_micrometre(*unit)) && *value > 0 && *value < MAX_METRES_PER_PIXEL) {
                um = *value * 1e6;
            }
            // Reached without a result when the unit is unknown or the number does not fit metres
            // per pixel; the axis is then left alone instead of being guessed.
            if (!um) continue;
            size[*id == "X" ? 0 : (*id == "Y" ? 1 : 2)] = um;
        }
        // Only axes that were found are assigned; the others keep the initial state of
        // CalibrationInput.
        CalibrationInput in;
        if (size[0]) in.pixel_size_x_um = *size[0];
        if (size[1]) in.pixel_size_y_um = *size[1];
        if (size[2]) in.pixel_size_z_um = *size[2];
        in.source = "CZI XML metadata";
        return normalize_spatial_calibration(in);
    } catch (...) {
        // Turns any failure, a parse error included, into "no calibration", as the header promises
        // not to throw.
        return std::nullopt;
    }
}

OrderedJson czi_acquisition_details(const std::string& xml) {
    OrderedJson out = OrderedJson::object();
    try {
        const CziXml doc(xml);
        // Absent and empty values are dropped here, so callers may pass a lookup result straight
        // in and no label ends up with empty text.
        auto put = [&](const char* label, const std::optional<std::string>& value) {
            if (value && !value->empty()) out[label] = *value;
        };

        put("Microscope", doc.first_text({"MicroscopeSystem", "Microscope"}));

        // Objective: within the first Objective element, or the whole document.
        const Scope objective = doc.block("Objective").value_or(Scope{});
        {
            std::vector<std::string> parts;
            // A name of 80 or more characters is left out, and the length is counted in code
            // points so that multi-byte letters do not use up the limit faster. The other parts
            // are still shown.
            if (auto name = doc.first_text({"ObjectiveName", "Name"}, objective); name && code_points(*name) < 80)
                parts.push_back(*name);
            if (auto mag = doc.text("NominalMagnification", objective)) parts.push_back(*mag + "x");
            if (auto na = doc.first_text({"LensNA", "NumericalAperture"}, objective)) parts.push_back("NA " + *na);
            if (auto imm = doc.text("Immersion", objective)) parts.push_back(*imm);
            if (!parts.empty()) put("Objective", join(parts, " / "));
            // Both spellings meet in millimetres: 0.00055 gives "0.55 mm" and 550 gives "0.55 mm"
            // too. Text that is not a number drops the label.
            if (auto wd = doc.text("WorkingDistance", objective)) {
                // Below 1 the value is in metres; ZEN writes whole working distances in
                // micrometres (1400 for a 1.4 mm objective), never in millimetres.
                if (auto v = parse_number(*wd)) put("Working distance", fixed(*v < 1 ? *v * 1000 : *v / 1000, 2) + " mm");
            }
        }

        {
            UniqueList names;
            std::vector<std::string> details;
            // blocks() skips a Channel that has only attributes; those are picked up by the last
            // fallback below.
            for (const Scope& ch : doc.blocks("Channel")) {
                const auto name = doc.first_text({"Name", "DyeName"}, ch);
                // add() stands last so that only usable names are recorded. The first block with a
                // given name decides; a repeat is skipped along with its wavelengths.
                if (!name || name->empty() || !names.add(*name)) continue;
                std::vector<std::string> parts;
                if (auto ex = doc.text("ExcitationWavelength", ch)) parts.push_back("Ex " + *ex + " nm");
                if (auto em = doc.text("EmissionWavelength", ch)) parts.push_back("Em " + *em + " nm");
                // When the name itself came from DyeName, the two are equal and the dye is not
                // repeated.
                if (auto dye = doc.text("DyeName", ch); dye && *dye != *name) parts.push_back(*dye);
                // A channel "DAPI" with 353 and 465 becomes "DAPI (Ex 353 nm, Em 465 nm)".
                if (!parts.empty()) details.push_back(*name + " (" + join(parts, ", ") + ")");
            }
            // Three sources in order of detail: entries with wavelengths or dye, then bare names,
            // then Name attributes. Once one channel has details, the list consists of the
            // detailed entries only.
            if (!details.empty()) {
                put("Channels", join(details, ", "));
            } else if (!names.empty()) {
                put("Channels", join(names.items(), ", "));
            } else {
                UniqueList attrs;
                for (const auto& e : doc.index().elements())
                    if (auto n = e.name == "Channel" ? doc.index().attr(e, "Name") : std::nullopt; n && !n->empty())
                        attrs.add(std::string(*n));
                if (!attrs.empty()) put("Channels", join(attrs.items(), ", "));
            }
        }

        {
            UniqueList values;
            bool ok = true;
            // Counts elements, not distinct values, so the scan stops after ten ExposureTime
            // elements even if all are equal.
            int seen = 0;
            for (std::size_t i = 0; i < doc.index().size() && seen < 10; ++i) {
                if (!doc.is_text_element(i, "ExposureTime")) continue;
                ++seen;
                auto v = parse_number(doc.index().text(doc.index()[i]));
                if (!v) {
                    // One unreadable time discards the whole label rather than showing a partial
                    // list.
                    ok = false;
                    break;
                }
                // The division takes nanoseconds to milliseconds: 10000000 gives "10.0 ms".
                // Duplicates are detected after rounding, so 10010000 merges with it.
                values.add(fixed(*v / 1000000.0, 1) + " ms");
            }
            if (ok && !values.empty()) put("Exposure", join(values.items(), ", "));
        }

        // Everything here is read from the first Detector that has content. The gain is stored on
        // its own, so it appears even when neither name nor type is found.
        if (auto det = doc.block("Detector")) {
            std::vector<std::string> parts;
            if (auto name = doc.first_text({"DetectorName", "Manufacturer", "Id"}, *det)) parts.push_back(*name);
            if (auto type = doc.text("Type", *det)) parts.push_back(*type);
            if (!parts.empty()) put("Detector", join(parts, " / "));
            put("Detector gain", doc.first_text({"Gain", "Voltage"}, *det));
        }

        if (auto ls = doc.block("LightSource")) {
            std::vector<std::string> parts;
            const auto name = doc.first_text({"LightSourceName", "Name", "Manufacturer"}, *ls);
            const auto type = doc.first_text({"LightSourceType", "Type"}, *ls);
            if (name) parts.push_back(*name);
            // A type equal to the name is left out to avoid "Laser / Laser".
            if (type && (!name || *type != *name)) parts.push_back(*type);
            if (!parts.empty()) put("Light source", join(parts, " / "));
            put("Light power", doc.first_text({"Power", "Intensity"}, *ls));
        }

        {
            UniqueList filters;
            for (const Scope& f : doc.blocks("Filter"))
                if (auto n = doc.text("Name", f); n && !n->empty()) filters.add(*n);
            if (!filters.empty()) put("Filters", join(filters.items(), ", "));
        }

        // The literal is split because a C directly after \xb0 would be read as another hex digit
        // of the escape.
        if (auto t = doc.text("Temperature")) put("Temperature", *t + " \xc2\xb0" "C");
        if (auto t = doc.text("CO2Percent")) put("CO2", *t + "%");
        if (auto t = doc.text("Humidity")) put("Humidity", *t + "%");

        if (auto t = doc.first_text({"AcquisitionDateAndTime", "CreationDate"})) {
            std::string s = *t;
            // Turns "T10:20:30.123Z" into " 10:20:30": the T becomes a space, and the cut at the
            // first point drops the fraction with all that follows. Without a point, find() gives
            // npos and the whole text stays.
            std::replace(s.begin(), s.end(), 'T', ' ');
            put("Acquired", s.substr(0, s.find('.')));
        }

        if (auto t = doc.first_text({"ComponentBitCount", "ValidBitsPerPixel"})) put("Bit depth", *t + "-bit");

        if (auto t = doc.first_text({"BinningX", "Binning"})) {
            // A single factor is written for both axes; "2,2" or "2x2" already names both.
            const std::size_t sep = t->find_first_of(",x");
            // "2" becomes "2x2", and "2, 2" becomes "2x2" as well, since each side of the
            // separator is trimmed.
            if (sep == NPOS) put("Binning", *t + "x" + *t);
            else put("Binning", trim_xml(t->substr(0, sep)) + "x" + trim_xml(t->substr(sep + 1)));
        }

        put("User", doc.first_text({"UserName", "Experimenter"}));

        if (auto name = doc.first_text({"SoftwareName", "ApplicationName"})) {
            const auto version = doc.first_text({"SoftwareVersion", "ApplicationVersion"});
            put("Software", version ? *name + " " + *version : *name);
        }

        {
            // The name Interval is also used for time series, so it is read only inside the setup
            // block. ZStackInterval is unambiguous and may stand anywhere; it is the fallback when
            // the block or its Interval is missing.
            std::optional<std::string> z;
            if (auto block = doc.block("ZStackSetup")) z = doc.text("Interval", *block);
            if (!z) z = doc.text("ZStackInterval");
            // 5e-7 and 0.5 both give 0.50 µm.
            if (z) {
                // Metres (what ZEN stores) below a millimetre, micrometres otherwise.
                if (auto v = parse_number(*z)) put("Z interval", fixed(*v < 1e-3 ? *v * 1000000.0 : *v, 2) + " \xc2\xb5m");
            }
        }
        {
            std::optional<std::string> t;
            if (auto block = doc.block("TimeSeriesSetup")) t = doc.text("Interval", *block);
            if (!t) t = doc.text("TimeInterval");
            if (t) {
                // A value above 1000 is taken as microseconds: 2500000 gives "2.50 s", while 30 is
                // already in seconds and gives "30.00 s".
                if (auto v = parse_number(*t)) put("Time interval", fixed(*v > 1000 ? *v / 1000000.0 : *v, 2) + " s");
            }
        }
    } catch (...) {
        // Returns a fresh object, not out, so a failure halfway does not leave a partial map.
        return OrderedJson::object();
    }
    return out;
}

}  // namespace lumenfield
