/*
 * Holds the rules for notes and saved selections between the account service and the window. List
 * answers are fetched by path, then filtered, and notes are also sorted; other functions derive
 * labels, titles and the next note to select from those records. The build functions assemble the
 * JSON bodies and records for new or edited entries. Service data is read through type-checked
 * helpers, so a malformed member falls back to a default. The functions here keep no changing
 * state of their own.
 */
#include "services/annotation_workflow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "core/text.h"
#include "services/account_access.h"
#include "services/account_session.h"
#include "services/annotation_text.h"
#include "services/digest.h"
#include "services/service_api.h"

namespace lumenfield {

namespace {

// Counts the bytes that do not continue a UTF-8 sequence, so a two-byte letter such as "é" counts
// once.
std::size_t code_point_count(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char ch : text)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

// White-space runs made one space, ends trimmed.
std::string collapse_white_space(const std::string& text) {
    std::istringstream words(text);
    std::string word, out;
    while (words >> word) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// A member of the wrong type gives the fallback too, just like a missing one.
std::string text_or(const Json& object, const char* key, const std::string& fallback = "") {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The integer of a number member (truncated); nullopt when absent, not a number, or beyond what
// a 64-bit integer holds (the service's numbers are checked here, where they are read).
std::optional<int64_t> integer_member(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // Exactly representable bounds: -2^63 is in range, 2^63 is not.
        if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    // A larger unsigned value would turn negative in the conversion below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<int64_t>();
}

// A remote slide's link as the service may keep it: without the query and fragment, which often
// hold signed access tokens, and without user information.
std::string link_without_secrets(const std::string& url) {
    std::string out = url.substr(0, url.find_first_of("?#"));
    const auto authority = out.find("://");
    if (authority != std::string::npos) {
        const auto start = authority + 3;
        const auto end = std::min(out.find('/', start), out.size());
        // Searches backwards from the end of the host part, so user information that itself
        // contains "@" goes completely, while an "@" in the path stays.
        const auto at = out.rfind('@', end - 1);
        if (at != std::string::npos && at >= start && at < end) out.erase(start, at + 1 - start);
    }
    return out;
}

std::string rounded_text(double v) {
    // Halves to even, as the default rounding mode does. Beyond what a 64-bit integer holds (a
    // service's 1e300) the number is written as it is rather than cast out of range.
    const double r = std::nearbyint(v);
    // Written as a negated range test so that NaN also takes this branch and never reaches the
    // cast.
    if (!(r > -9.2e18 && r < 9.2e18)) {
        // The largest double has 309 digits before the point, so sign and terminator fit as well.
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.0f", r);
        return buf;
    }
    return std::to_string(static_cast<long long>(r));
}

// Returns a reference into the answer, which must outlive its use. The static empty array gives
// the other cases something lasting to refer to.
const Json& items_of(const Json& answer) {
    static const Json empty = Json::array();
    if (!answer.is_object()) return empty;
    auto it = answer.find("items");
    return it != answer.end() && it->is_array() ? *it : empty;
}

// The key is encoded because it may hold characters that mean something in a query; the indices
// are plain integers.
std::string scope_query(const AnnotationScope& s) {
    return "?image_key=" + encode_query_value(s.image_key) + "&t_index=" + std::to_string(s.t_index) +
           "&z_index=" + std::to_string(s.z_index) + "&c_index=" + std::to_string(s.c_index);
}

// Notes without a valid marker number count as 0 and come first. Ids break ties as text, so "10"
// sorts before "9".
bool sorted_before(const Json& a, const Json& b) {
    const int64_t ma = annotation_marker_number(a), mb = annotation_marker_number(b);
    if (ma != mb) return ma < mb;
    return record_id(a) < record_id(b);
}

}  // namespace

// The variable is read only in a development run, where just the exact value "account" turns this
// mode off.
bool developer_annotation_mode() {
    if (!service_api::is_development_run()) return false;
    const char* target = std::getenv("LUMENFIELD_DEV_ANNOTATIONS");
    return !(target && std::string(target) == "account");
}

// The service can raise the limit but not lower it below the built-in one. The upper bound also
// keeps the cast to int within range.
int annotation_note_limit(const Json& answer) {
    const int64_t given = integer_member(answer, "limit_per_slide").value_or(ANNOTATION_NOTES_PER_SCOPE_LIMIT);
    return static_cast<int>(std::clamp<int64_t>(given, ANNOTATION_NOTES_PER_SCOPE_LIMIT, 1000000));
}

// Unlike the note limit, this one may be lowered by the service. 0 counts as not given and yields
// the default, while -5 is raised to 1.
int selection_limit(const Json& answer) {
    int64_t given = integer_member(answer, "limit_per_slide").value_or(SELECTIONS_PER_SCOPE_LIMIT);
    if (given == 0) given = SELECTIONS_PER_SCOPE_LIMIT;
    return static_cast<int>(std::clamp<int64_t>(given, 1, 1000000));
}

// An id that is not a string, such as a number, reads as "" and so counts as no id.
std::string record_id(const Json& record) {
    return trim(text_or(record, "id"));
}

// 0 stands for "no number", and values that are negative or above the maximum are folded into it.
int64_t annotation_marker_number(const Json& annotation) {
    const int64_t n = integer_member(annotation, "marker_number").value_or(0);
    return n >= 0 && n <= MAX_MARKER_NUMBER ? n : 0;
}

// When an id repeats, the later record replaces the earlier one in its place: A, B, A' becomes A',
// B before sorting. Records without an id cannot be compared, so they are all kept.
Json normalize_annotation_items(const Json& answer) {
    std::vector<Json> kept;
    std::map<std::string, std::size_t> position;
    for (const Json& item : items_of(answer)) {
        if (!item.is_object()) continue;
        const std::string id = record_id(item);
        if (!id.empty()) {
            if (auto it = position.find(id); it != position.end()) {
                kept[it->second] = item;
                continue;
            }
            position[id] = kept.size();
        }
        kept.push_back(item);
    }
    // A stable sort keeps the answer's order among notes that share both number and id.
    std::stable_sort(kept.begin(), kept.end(), sorted_before);
    return Json(kept);
}

// Keeps the answer's order and any repeated ids; only entries without a region object are left
// out.
Json saved_selection_items(const Json& answer) {
    Json out = Json::array();
    for (const Json& item : items_of(answer))
        if (item.is_object() && item.contains("region") && item["region"].is_object()) out.push_back(item);
    return out;
}

// Picks the note that moves into the deleted one's place, or the new last note if the end was
// deleted. With a, b, c, deleting b gives c and deleting c gives b. An unknown id gives the first
// note, and "" means none remain.
std::string next_annotation_after_delete(const Json& annotations, const std::string& id) {
    std::vector<Json> ordered;
    for (const Json& a : annotations)
        if (!record_id(a).empty()) ordered.push_back(a);
    // Same order as normalize_annotation_items, so that "next" matches the sorted list whatever
    // order the caller passes.
    std::stable_sort(ordered.begin(), ordered.end(), sorted_before);
    std::vector<std::string> ids;
    for (const Json& a : ordered) ids.push_back(record_id(a));
    const std::string wanted = trim(id);
    const auto found = std::find(ids.begin(), ids.end(), wanted);
    const long index = found == ids.end() ? -1 : static_cast<long>(found - ids.begin());
    std::vector<std::string> remaining;
    for (const std::string& other : ids)
        if (other != wanted) remaining.push_back(other);
    if (remaining.empty()) return {};
    // The old index now points at the follower, since the deleted id is gone from remaining.
    // Clamping covers both the unknown id (-1) and the deleted last entry.
    const long at = std::min<long>(std::max<long>(index, 0), static_cast<long>(remaining.size()) - 1);
    return remaining[static_cast<std::size_t>(at)];
}

// Returns a copy of the first match. Asking for 0 finds the first note without a valid number.
std::optional<Json> find_annotation_by_marker(const Json& annotations, int64_t marker_number) {
    for (const Json& a : annotations)
        if (annotation_marker_number(a) == marker_number) return a;
    return std::nullopt;
}

// Gives the lower-case form that other code compares with. A missing shape means a rectangle, but
// an unknown word is passed on unchanged.
std::string region_shape(const Json& region) {
    const std::string shape = lower(trim(text_or(region, "shape")));
    return shape.empty() ? "rectangle" : shape;
}

std::string capitalized_shape(const std::string& shape) {
    std::string out = lower(shape);
    // The cast to unsigned char is required: toupper is undefined for negative char values, which
    // bytes of non-ASCII text can be.
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

// Continues from the highest number used for the shape and does not refill gaps: after "Rectangle
// 2" and "Rectangle 5" comes "Rectangle 6". With no selection of that shape the result ends in 1.
std::string next_selection_label(const Json& saved_selections, const std::string& shape) {
    const std::string name = capitalized_shape(shape);
    const std::string prefix = name + " ";
    int64_t largest = 0;
    for (const Json& s : saved_selections) {
        if (!s.is_object()) continue;
        // The record's own shape member takes precedence; the region is consulted only when that
        // key is absent.
        const std::string saved_shape = s.contains("shape") ? lower(trim(text_or(s, "shape")))
                                                            : region_shape(s.value("region", Json::object()));
        if (saved_shape != lower(shape)) continue;
        // A label the user changed elsewhere counts as one of the shape without a number.
        const std::string label = trim(text_or(s, "label"));
        int64_t number = 1;
        if (label.rfind(prefix, 0) == 0) {
            const std::string digits = label.substr(prefix.size());
            // At most nine digits are accepted, so stoll cannot overflow. "Rectangle 12b" fails
            // the digit test and counts as 1.
            if (!digits.empty() && digits.size() < 10 &&
                std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
                number = std::stoll(digits);
        }
        largest = std::max(largest, number);
    }
    return prefix + std::to_string(largest + 1);
}

// The first named note on the slide decides, then the newest history entry, then the last used
// name. The result may be "" when none of them gives a name.
std::string default_annotation_project(const Json& annotations, const std::vector<std::string>& history,
                                       const std::string& last_used) {
    for (const Json& a : annotations) {
        const std::string name = normalize_annotation_project_name(a.is_object() ? a.value("project_name", Json("")) : Json());
        if (!name.empty()) return name;
    }
    if (!history.empty()) return history.front();
    return normalize_annotation_project_name(Json(last_used));
}

// The order of the sources matters: the earliest spelling of a name is kept, and when the limit is
// reached it is the later sources that lose entries.
std::vector<std::string> annotation_project_options(const Json& annotations, const std::vector<std::string>& history,
                                                    const std::optional<Json>& profile, const Json& more_notes) {
    std::vector<Json> names;
    auto add_projects_of = [&names](const Json& notes) {
        if (!notes.is_array()) return;
        for (const Json& n : notes)
            if (n.is_object()) names.push_back(n.value("project_name", Json("")));
    };
    add_projects_of(annotations);
    names.insert(names.end(), history.begin(), history.end());
    if (profile && profile->is_object()) {
        // Each level is checked to be an object before value() is called, which throws on other
        // types.
        const Json account_notes = profile->value("annotations", Json::object());
        if (account_notes.is_object()) add_projects_of(account_notes.value("recent", Json::array()));
    }
    add_projects_of(more_notes);
    return unique_annotation_project_names(names);
}

OrderedJson build_annotation_metadata(const AnnotationScope& scope, const std::string& project_name, int note_limit,
                                      const std::string& app_version, const std::optional<Json>& selected_region,
                                      const std::optional<OrderedJson>& slide_preview) {
    OrderedJson m = OrderedJson::object();
    m["project_name"] = project_name;
    m["slide_name"] = scope.file_name;
    m["source_surface"] = "desktop";
    m["app_version"] = app_version;
    m["note_limit_per_slide"] = note_limit;
    m["scope"] = {{"t_index", scope.t_index}, {"z_index", scope.z_index}, {"c_index", scope.c_index}};
    // Written only when both sides are known; a single known side is left out.
    if (scope.image_width && scope.image_height)
        m["dimensions"] = {{"width", *scope.image_width}, {"height", *scope.image_height}};
    // Region and preview are optional keys: they are absent when not given, not null.
    if (selected_region) m["selected_region"] = OrderedJson(*selected_region);
    if (slide_preview) m["slide_preview"] = *slide_preview;
    return m;
}

// Coordinates and marker number are written as passed, so the caller must have checked them. The
// label is the start of the note text, cut by code points.
OrderedJson build_annotation_create_body(const AnnotationScope& scope, double x_px, double y_px,
                                         int64_t marker_number, const std::string& note_text,
                                         const OrderedJson& metadata) {
    OrderedJson b = OrderedJson::object();
    b["image_key"] = scope.image_key;
    b["file_name"] = scope.file_name;
    b["t_index"] = scope.t_index;
    b["z_index"] = scope.z_index;
    b["c_index"] = scope.c_index;
    b["x_px"] = x_px;
    b["y_px"] = y_px;
    b["marker_number"] = marker_number;
    b["note_text"] = note_text;
    b["label"] = first_code_points(note_text, ANNOTATION_LABEL_LIMIT);
    // Unknown sizes and a missing link are sent as null, so these keys are present in every body.
    b["image_width"] = scope.image_width ? OrderedJson(*scope.image_width) : OrderedJson(nullptr);
    b["image_height"] = scope.image_height ? OrderedJson(*scope.image_height) : OrderedJson(nullptr);
    b["source_url"] = scope.source_url ? OrderedJson(link_without_secrets(*scope.source_url)) : OrderedJson(nullptr);
    b["metadata"] = metadata;
    return b;
}

// The label is rebuilt along with the text because annotation_title prefers it; otherwise the list
// would go on showing the old wording.
OrderedJson build_annotation_update_body(const std::string& note_text) {
    return {{"note_text", note_text}, {"label", first_code_points(note_text, ANNOTATION_LABEL_LIMIT)}};
}

// The shape is repeated beside the region, where next_selection_label looks first. No id is set
// here.
OrderedJson build_selection_record(const AnnotationScope& scope, const Json& region, const std::string& label,
                                   const std::string& project_name, const std::string& app_version) {
    OrderedJson r = OrderedJson::object();
    r["image_key"] = scope.image_key;
    r["file_name"] = scope.file_name;
    r["t_index"] = scope.t_index;
    r["z_index"] = scope.z_index;
    r["c_index"] = scope.c_index;
    r["label"] = label;
    r["shape"] = region_shape(region);
    r["region"] = OrderedJson(region);
    r["color"] = SAVED_SELECTION_COLOR;
    r["metadata"] = {{"project_name", project_name},
                     {"slide_name", scope.file_name},
                     {"source_surface", "desktop"},
                     {"app_version", app_version}};
    return r;
}

std::string new_local_selection_id() {
    // The 32 hex digits are split 8-4-4-4-12, the usual UUID layout, behind a prefix that marks
    // the id as local.
    const std::string h = uuid4_hex();
    return "local-selection-" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
           h.substr(16, 4) + "-" + h.substr(20);
}

// Prefers the label, then the note text, then a fixed word, each squeezed onto one line. The
// marker number is put in front unless it is 0.
std::string annotation_title(const Json& annotation) {
    std::string text = collapse_white_space(text_or(annotation, "label"));
    if (text.empty()) text = collapse_white_space(text_or(annotation, "note_text"));
    if (text.empty()) text = "Annotation";
    // 61 code points and three dots make 64, the longest text allowed before the marker prefix is
    // added.
    if (code_point_count(text) > 64) text = trim(first_code_points(text, 61)) + "...";
    const int64_t marker = annotation_marker_number(annotation);
    return marker != 0 ? "#" + std::to_string(marker) + " " + text : text;
}

std::string annotation_position_text(const Json& annotation) {
    auto coordinate = [&](const char* key) -> std::optional<double> {
        // A missing coordinate counts as 0, but one that is present and not a finite number makes
        // the whole position unavailable.
        if (!annotation.is_object() || !annotation.contains(key)) return 0.0;
        const Json& v = annotation[key];
        if (!v.is_number()) return std::nullopt;
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    };
    const auto x = coordinate("x_px"), y = coordinate("y_px");
    if (!x || !y) return "Position unavailable";
    // Exact halves go to the even neighbour, so 2.5 shows as 2 and 3.5 as 4.
    std::string out = "x " + rounded_text(*x) + ", y " + rounded_text(*y);
    const Json metadata = annotation.is_object() ? annotation.value("metadata", Json::object()) : Json::object();
    if (metadata.is_object() && metadata.contains("selected_region") && metadata["selected_region"].is_object()) {
        const Json& region = metadata["selected_region"];
        std::string shape = trim(text_or(region, "shape"));
        // Says "area" when no shape is stored, rather than assuming a rectangle as region_shape
        // does.
        if (shape.empty()) shape = "area";
        auto whole = [&](const char* key) {
            return region.contains(key) && region[key].is_number() ? rounded_text(region[key].get<double>())
                                                                   : std::string("0");
        };
        out += "\nAttached " + shape + ": " + whole("crop_width") + " x " + whole("crop_height") + " px";
    }
    return out;
}

// The reverse of annotation_title: the note text comes first, with its line breaks kept, and the
// label only fills in. The cut at 240 code points adds no dots.
std::string annotation_tooltip(const Json& annotation) {
    std::string text = normalize_annotation_note_text(annotation.is_object() ? annotation.value("note_text", Json())
                                                                             : Json());
    if (text.empty()) text = text_or(annotation, "label");
    if (text.empty()) text = "Annotation";
    return first_code_points(text, 240);
}

std::string annotation_list_path(const AnnotationScope& scope) {
    std::string path = "/me/annotations" + scope_query(scope);
    // The older key is sent only if it differs from the current one, so the same key is not asked
    // for twice.
    if (!scope.legacy_image_key.empty() && scope.legacy_image_key != scope.image_key)
        path += "&legacy_image_key=" + encode_query_value(scope.legacy_image_key);
    return path;
}

std::string selection_list_path(const AnnotationScope& scope) {
    return "/me/selections" + scope_query(scope);
}

// Throws ServiceApiError before sending anything when there is no token, so callers must be ready
// to catch it. The cancel flag is passed on as a pointer and has to stay alive until the call
// returns.
Json fetch_account_list(const std::string& path, const std::atomic<bool>* cancel) {
    const std::string token = get_account_app_token();
    if (token.empty()) throw ServiceApiError("Sign in is required.");
    ServiceRequest request;
    request.method = "GET";
    request.path = path;
    request.headers.set("Authorization", "Bearer " + token);
    request.cancel = cancel;
    ServiceAnswer answer = send_service_request(request);
    return successful_answer_body(std::move(answer));
}

}  // namespace lumenfield
