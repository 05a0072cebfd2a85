#pragma once
// The rules of notes and saved selections that the window and the command line share: where they
// are kept (account or developer store), the per-plane limits, how a list answer is read, the
// records sent to the account, marker and label numbering, and the texts a note is shown with.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/metadata.h"

namespace lumenfield {

inline constexpr int ANNOTATION_NOTES_PER_SCOPE_LIMIT = 50;
inline constexpr int SELECTIONS_PER_SCOPE_LIMIT = 50;
// Largest marker number read from the service; anything outside 0..this counts as no number, so
// the next number after it can neither overflow nor jump out of any sensible range.
inline constexpr std::int64_t MAX_MARKER_NUMBER = 1000000;
inline constexpr const char* SAVED_SELECTION_COLOR = "#0f766e";

// A development run keeps notes and selections in memory, unless "LUMENFIELD_DEV_ANNOTATIONS" is
// "account", which sends them to the signed-in account so the real path can be exercised.
// Always false in a packaged build.
bool developer_annotation_mode();

// One plane of one image, as the account files notes and selections under it.
struct AnnotationScope {
    std::string image_key;
    std::string legacy_image_key;
    std::string file_name;  // display name, or the last component of the path
    int64_t t_index = 0, z_index = 0, c_index = 0;
    std::optional<int64_t> image_width, image_height;  // the metadata's "dimensions", when it has them
    std::optional<std::string> source_url;
};

// The note limit of a list answer: its "limit_per_slide" may raise 50, never lower it.
int annotation_note_limit(const Json& answer);
// The selection limit of a list answer: "limit_per_slide" (50 when absent, zero or not a number),
// at least 1; the service may lower it.
int selection_limit(const Json& answer);

// A list answer's "items" as the notes of the plane: one entry per id (the last one wins), entries
// without an id kept, ordered by (marker number, id).
Json normalize_annotation_items(const Json& answer);
// A list answer's "items" that carry a "region" map, in the answer's order.
Json saved_selection_items(const Json& answer);

// "id" trimmed ("" when absent or not text).
std::string record_id(const Json& record);
// The integer "marker_number" (0 when absent, not a number, or outside 0..MAX_MARKER_NUMBER).
int64_t annotation_marker_number(const Json& annotation);
// The note selected after `id` is deleted: the one that follows it in marker order, else the new
// last one; "" when none remains.
std::string next_annotation_after_delete(const Json& annotations, const std::string& id);
// The first annotation with that marker number, or nullopt.
std::optional<Json> find_annotation_by_marker(const Json& annotations, int64_t marker_number);

// "rectangle", "ellipse" or "polygon" from a region's "shape" (lower-cased; "rectangle" when absent).
std::string region_shape(const Json& region);
// "Ellipse" from "ellipse": first letter upper case, the rest lower case.
std::string capitalized_shape(const std::string& shape);
// The label of a new saved selection of `shape`: the shape and one more than the largest number
// among the plane's labels of that shape ("Ellipse 3" after "Ellipse 2", also when "Ellipse 1" was
// deleted), so a label is never given twice.
std::string next_selection_label(const Json& saved_selections, const std::string& shape);

// The project a new note starts with: the first project named among the plane's notes (in list
// order), else the first remembered one, else the one used last; "" when there is none.
std::string default_annotation_project(const Json& annotations, const std::vector<std::string>& history,
                                       const std::string& last_used = "");
// The projects a new note may choose from, unique and at most 25: those of the plane's notes, the
// remembered ones, the account profile's recent notes ("annotations" -> "recent"), then
// `more_notes` (the developer store's notes of every plane).
std::vector<std::string> annotation_project_options(const Json& annotations, const std::vector<std::string>& history,
                                                    const std::optional<Json>& profile,
                                                    const Json& more_notes = Json::array());

// The annotation metadata of a new note.
OrderedJson build_annotation_metadata(const AnnotationScope& scope, const std::string& project_name, int note_limit,
                                      const std::string& app_version, const std::optional<Json>& selected_region,
                                      const std::optional<OrderedJson>& slide_preview);
// The create body of POST "/me/annotations".
OrderedJson build_annotation_create_body(const AnnotationScope& scope, double x_px, double y_px,
                                         int64_t marker_number, const std::string& note_text,
                                         const OrderedJson& metadata);
// The update body of PATCH "/me/annotations/{id}".
OrderedJson build_annotation_update_body(const std::string& note_text);
// The record of POST "/me/selections" (and of the developer store, which adds id and times).
OrderedJson build_selection_record(const AnnotationScope& scope, const Json& region, const std::string& label,
                                   const std::string& project_name, const std::string& app_version);
// "local-selection-" followed by a version-4 UUID.
std::string new_local_selection_id();

// "#{marker} {label}" (or the label alone for marker 0); labels over 64 characters shortened to
// 61 and "...".
std::string annotation_title(const Json& annotation);
// "x {x}, y {y}" rounded half to even, with an "Attached {shape}: {w} x {h} px" line for a note on
// a region; "Position unavailable" for coordinates that are not numbers.
std::string annotation_position_text(const Json& annotation);
// The normalised note (else the label, else "Annotation"), at most 240 characters.
std::string annotation_tooltip(const Json& annotation);

// The two list paths of a plane.
std::string annotation_list_path(const AnnotationScope& scope);
std::string selection_list_path(const AnnotationScope& scope);

// A list call that may run on any thread: the token is read afresh from where the account keeps
// it. Throws ServiceApiError (with the status; "Sign in is required." when signed out) or
// HttpError, like the account's request routine. A 401 is only reported: the caller signs out on
// its own thread.
Json fetch_account_list(const std::string& path, const std::atomic<bool>* cancel = nullptr);

}  // namespace lumenfield
