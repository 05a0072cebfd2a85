/*
 * Builds the text hint that accompanies an image: readable lines about the view and the main
 * properties, followed by the metadata as JSON. The two halves take separate routes from the same
 * metadata. The lines pick named fields, while the record is walked recursively, dropping keys
 * that identify people, places or dates and shortening long lists and texts. When the record
 * exceeds its limit it is left out whole, so the reader gets complete JSON or none. The functions
 * keep no changing state, and the input is not modified.
 */
#include "services/ai_metadata_hint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/text.h"

namespace lumenfield {

namespace {

using Json = nlohmann::json;

// The key, trimmed, lower case, underscores as spaces.
std::string normalized_key(std::string_view key) {
    // Every key comparison relies on this form: "Study_Date " and "study date" both become "study
    // date", so the lists below need one lower-case spelling with spaces.
    std::string k = lower(trim(key));
    std::replace(k.begin(), k.end(), '_', ' ');
    return k;
}

// Keys that name a date or a free-text description only when they hold a text: DICOM's "Study",
// "Series" and "Acquisition" (a date-time) are such texts, while a map named "acquisition" holds
// the microscope's settings and stays.
bool is_sensitive_text_key(std::string_view key) {
    const std::string k = normalized_key(key);
    return k == "study" || k == "series" || k == "acquisition";
}

bool is_empty_member(const OrderedJson& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

std::size_t code_points(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        // UTF-8 continuation bytes have the bit pattern 10xxxxxx; counting the others counts
        // characters, so "é" is one although it takes two bytes.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The first n code points of a UTF-8 text.
std::string first_code_points(const std::string& s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only a byte that starts a character advances the counter, and the cut falls just before
        // character n + 1, so no character is split. For "aéb" and n = 2 the cut is at byte 3,
        // leaving "aé".
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) return s.substr(0, i);
    }
    return s;
}

// Sensitive keys taken out at every level, nothing else changed: what a value looks like before
// it is written as text at the depth limit.
OrderedJson without_sensitive_keys(const OrderedJson& value) {
    if (value.is_object()) {
        OrderedJson out = OrderedJson::object();
        for (const auto& [key, member] : value.items()) {
            if (_is_sensitive_ai_metadata_key(key) || (member.is_string() && is_sensitive_text_key(key))) continue;
            out[key] = without_sensitive_keys(member);
        }
        return out;
    }
    if (value.is_array()) {
        OrderedJson out = OrderedJson::array();
        for (const auto& item : value) out.push_back(without_sensitive_keys(item));
        return out;
    }
    return value;
}

std::string text_form(const OrderedJson& value) {
    // A string is returned bare, since dump would add quotes and escapes to it. Everything else
    // becomes compact JSON on one line.
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// A value of a basic line: "?" when missing.
std::string field(const OrderedJson& map, const char* key) {
    if (!map.is_object()) return "?";
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return "?";
    return text_form(*it);
}

// Zero, false, an empty text and an empty list or map count as absent, as null does, so the
// optional lines below are left out for them.
bool present_nonzero(const OrderedJson& map, const char* key) {
    if (!map.is_object()) return false;
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return false;
    if (it->is_number()) return it->get<double>() != 0.0;
    if (it->is_string()) return !it->get_ref<const std::string&>().empty();
    if (it->is_boolean()) return it->get<bool>();
    return !it->empty();
}

std::optional<double> number(const OrderedJson& map, const char* key) {
    if (!map.is_object()) return std::nullopt;
    auto it = map.find(key);
    if (it == map.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// An axis that is missing or not a number counts as one plane, which keeps it out of the dimension
// and position lines. A fraction is truncated.
int64_t count(const OrderedJson& dims, const char* key) {
    auto v = number(dims, key);
    return v ? static_cast<int64_t>(*v) : 1;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    // Output beyond 63 characters is cut at the buffer's end, so a huge value cannot write past
    // it.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

const OrderedJson& member(const OrderedJson& map, const char* key) {
    // Static because a reference is returned: a local null would be gone by the time the caller
    // reads it. Since a lookup in something that is not a map also yields this null, callers can
    // chain lookups without checking each level.
    static const OrderedJson none;
    if (!map.is_object()) return none;
    auto it = map.find(key);
    return it == map.end() ? none : *it;
}

// Sorted keys, two-space indent, every non-ASCII character escaped.
std::string sorted_json(const OrderedJson& value) {
    // OrderedJson keeps insertion order, while Json stores its members sorted by key. The trip
    // through text moves the value from one to the other, so equal metadata gives the same record
    // whatever order the reader filled it in.
    const Json sorted = Json::parse(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    return sorted.dump(2, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

bool _is_sensitive_ai_metadata_key(std::string_view key) {
    const std::string k = normalized_key(key);
    if (k.empty()) return false;
    // The link an image came from locates it as a path does (and a shared link may grant access).
    // "Scanned" is the slide scanners' label for the date the slide was acquired.
    static const char* const EXACT[] = {"file path",     "display name",   "source url",
                                        "dicom patient", "dicom specimen", "scanned"};
    static const char* const PARTS[] = {
        "accession", "birth",    "comment",   "container", "file name", "institution",     "last modified",
        "patient",   "protocol", "specimen id", "station", "study date",
        // People and dates of the acquisition: operators and experimenters (OME, SVS, CZI, TIFF
        // Artist), physicians, and when the sample was acquired.
        "user", "operator", "artist", "physician", "acquired", "acquisition date", "acquisition time",
        "acquisition datetime", "study description", "series description"};
    for (const char* e : EXACT) {
        if (k == e) return true;
    }
    for (const char* p : PARTS) {
        if (k.find(p) != std::string::npos) return true;
    }
    return false;
}

OrderedJson _sanitize_ai_metadata_for_prompt(const OrderedJson& value, int max_depth) {
    // At the limit a nested value is flattened to text. With a depth of 2, {"a": {"b": {"c": 1}}}
    // keeps "a" and "b" as maps' keys and "b" holds the text {"c":1}. Sensitive keys have to go
    // before that, because no key check reaches inside a text.
    if (max_depth <= 0) {
        if (value.is_string()) return value;
        return text_form(without_sensitive_keys(value));
    }
    if (value.is_object()) {
        OrderedJson out = OrderedJson::object();
        for (const auto& [key, m] : value.items()) {
            if (_is_sensitive_ai_metadata_key(key) || (m.is_string() && is_sensitive_text_key(key))) continue;
            // Tested on the original member, before the recursion, so a map that loses all its
            // keys to the filter still appears as an empty map.
            if (is_empty_member(m)) continue;
            out[key] = _sanitize_ai_metadata_for_prompt(m, max_depth - 1);
        }
        return out;
    }
    if (value.is_array()) {
        OrderedJson out = OrderedJson::array();
        // The closing note tells the reader that the list was longer: with LIST_LIMIT + 5 entries,
        // the first LIST_LIMIT are kept and "... 5 more item(s)" follows.
        const std::size_t kept = std::min(value.size(), ai_analysis::LIST_LIMIT);
        for (std::size_t i = 0; i < kept; ++i) out.push_back(_sanitize_ai_metadata_for_prompt(value[i], max_depth - 1));
        if (value.size() > kept) out.push_back("... " + std::to_string(value.size() - kept) + " more item(s)");
        return out;
    }
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        // Three characters are given up for the dots, so a shortened text has exactly TEXT_LIMIT
        // characters.
        if (code_points(s) > ai_analysis::TEXT_LIMIT) return first_code_points(s, ai_analysis::TEXT_LIMIT - 3) + "...";
        return value;
    }
    // JSON has no NaN or infinity, and dump writes them as null; such a number therefore becomes
    // the text "null".
    if (value.is_number_float() && !std::isfinite(value.get<double>())) return text_form(value);
    if (value.is_number() || value.is_boolean() || value.is_null()) return value;
    return text_form(value);
}

std::vector<std::string> _build_ai_basic_metadata_lines(const OrderedJson& metadata, const OrderedJson& view_info,
                                                        const AIPlanePosition& position) {
    std::vector<std::string> lines;
    if (view_info.is_object() && !view_info.empty()) {
        std::string scope = field(view_info, "scope");
        // A view without a scope is described as the visible crop. Any other unknown scope falls
        // through to the full overview line, which states no size.
        if (scope == "?" || scope.empty()) scope = "visible_viewport_crop";
        const std::string size = field(view_info, "crop_width") + " x " + field(view_info, "crop_height") +
                                 " px from source " + field(view_info, "source_width") + " x " +
                                 field(view_info, "source_height") + " px";
        if (scope == "selected_region") {
            std::string shape = field(view_info, "shape");
            if (shape == "?") shape = "region";
            lines.push_back("AI image sent: selected " + shape + " area " + size);
        } else if (scope == "visible_viewport_crop") {
            lines.push_back("AI image sent: visible viewport crop " + size);
        } else {
            lines.push_back("AI image sent: full visible image overview");
        }
        if (auto zoom = number(view_info, "zoom"); zoom && *zoom != 0.0)
            lines.push_back("Viewer zoom: " + fixed(*zoom, 3) + "x");
    }
    const OrderedJson& format = member(metadata, "format");
    lines.push_back("Format: " + (format.is_null() ? std::string("unknown") : text_form(format)));

    const OrderedJson& dims = member(metadata, "dimensions");
    if (dims.is_object() && !dims.empty()) {
        lines.push_back("Image size: " + field(dims, "width") + " x " + field(dims, "height") + " px");
        const int64_t t = count(dims, "time"), z = count(dims, "z"), c = count(dims, "channels");
        // One axis with more than one plane is enough to list all three, while the position line
        // names only the axes that can be stepped through.
        if (t > 1 || z > 1 || c > 1)
            lines.push_back("Dimensions: T=" + std::to_string(t) + ", Z=" + std::to_string(z) + ", C=" + std::to_string(c));
        std::vector<std::string> parts;
        // Positions count from zero and are shown from one: position.t = 0 of 10 frames reads
        // "Time frame 1/10".
        if (t > 1) parts.push_back("Time frame " + std::to_string(position.t + 1) + "/" + std::to_string(t));
        if (z > 1) parts.push_back("Z-slice " + std::to_string(position.z + 1) + "/" + std::to_string(z));
        if (c > 1) parts.push_back("Channel " + std::to_string(position.c + 1) + "/" + std::to_string(c));
        if (!parts.empty()) lines.push_back("Current view: " + join(parts, ", "));
    }

    const OrderedJson& calibration = member(metadata, "spatial_calibration");
    // The X pixel size gates the whole block: without a nonzero one, Z spacing and calibration
    // source are not written either.
    if (auto x = number(calibration, "pixel_size_x_um"); x && *x != 0.0) {
        lines.push_back("Pixel size: " + fixed(*x, 4) + " um/px");
        if (auto z = number(calibration, "pixel_size_z_um"); z && *z != 0.0)
            lines.push_back("Z spacing: " + fixed(*z, 4) + " um");
        if (present_nonzero(calibration, "source"))
            lines.push_back("Calibration source: " + text_form(member(calibration, "source")));
    }
    // Sex is the only field taken from this map. In the JSON record the map is missing altogether,
    // because "dicom_patient" normalises to a key on the exact list.
    if (const OrderedJson& patient = member(metadata, "dicom_patient"); present_nonzero(patient, "Sex"))
        lines.push_back("Patient: Sex: " + text_form(member(patient, "Sex")));
    const OrderedJson& study = member(metadata, "dicom_study");
    for (const char* key : {"Modality", "Manufacturer", "Model"}) {
        if (present_nonzero(study, key)) lines.push_back(std::string(key) + ": " + text_form(member(study, key)));
    }
    const OrderedJson& params = member(metadata, "dicom_image_params");
    if (present_nonzero(params, "Photometric"))
        lines.push_back("Photometric: " + text_form(member(params, "Photometric")));
    // Keys are looked up here exactly as written, including capitals and the space; the normalised
    // form is used only by the filter.
    if (present_nonzero(params, "Bits Stored"))
        lines.push_back("Bit depth: " + text_form(member(params, "Bits Stored")) + "-bit");
    if (present_nonzero(metadata, "pyramid_levels"))
        lines.push_back("Pyramid levels: " + text_form(member(metadata, "pyramid_levels")));
    return lines;
}

std::optional<std::string> _build_ai_metadata_hint(const OrderedJson& metadata, const OrderedJson& view_info,
                                                   const AIPlanePosition& position) {
    const std::vector<std::string> lines = _build_ai_basic_metadata_lines(metadata, view_info, position);
    const std::string basic = join(lines, "\n");
    const std::string record = sorted_json(_sanitize_ai_metadata_for_prompt(metadata));
    if (record.size() > ai_analysis::METADATA_JSON_LIMIT) {
        if (lines.empty()) return std::nullopt;
        return basic;
    }
    std::string hint = basic;
    if (!hint.empty()) hint += "\n\n";
    hint += "Full file metadata:\n" + record;
    return hint;
}

}  // namespace lumenfield
