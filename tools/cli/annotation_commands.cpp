/*
 * Lists, adds, deletes and exports the notes of one image plane in the signed-in account, and
 * lists the plane's saved selections. A command parses its words, obtains a signed-in account
 * manager, then opens the image to derive the scope: the image keys and plane indices that
 * identify its records. Adding and deleting first fetch the current notes, since the limit, the
 * new marker number and the record id come from that list. Results go to standard output or the
 * export file, confirmations and warnings to standard error, so the output can be piped.
 */
#include "annotation_commands.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "core/partial_file.h"
#include "core/dimensions.h"
#include "core/file_handler.h"
#include "core/image_loader.h"
#include "core/preview_encoding.h"
#include "formats/base_loader.h"
#include "cli_options.h"
#include "services/account_access.h"
#include "services/annotation_geojson.h"
#include "services/annotation_text.h"
#include "services/annotation_workflow.h"
#include "services/image_keys.h"

#ifndef LUMENFIELD_VERSION
#define LUMENFIELD_VERSION "0.0.0"
#endif

namespace lumenfield {

namespace fs = std::filesystem;

namespace {

struct Args {
    std::string action;
    std::optional<std::string> file, output, note, project, format;
    int64_t t = 0, z = 0, c = 0;
    std::optional<double> x, y;
    std::optional<int64_t> marker;
};

// std::stod stops at the first character it cannot use and also accepts "nan" and "inf". Comparing
// the used length refuses "12px" (2 of 4 characters), and the finite test refuses the other two.
// Both throw inside the try, so they end in the same CommandLineError as text that is no number or
// is out of range.
double real_value(const std::string& flag, const std::string& text) {
    try {
        std::size_t used = 0;
        const double v = std::stod(text, &used);
        if (used != text.size() || !std::isfinite(v)) throw std::invalid_argument(text);
        return v;
    } catch (const std::exception&) {
        throw CommandLineError(flag + " needs a number, got '" + text + "'");
    }
}

// Options are tied to the action: "--marker" after "add" matches no branch, reaches take_file and
// is refused there as an unknown option. The walk starts at word 1 because word 0 is the action.
// Required options are tested after the walk, so their order does not matter, and the last value
// of a repeated option counts.
Args parse(const std::string& command, const std::vector<std::string>& args) {
    Args p;
    if (args.empty()) throw CommandLineError(command + " needs an action");
    p.action = args[0];
    const bool notes = command == "annotations";
    const bool known = notes ? (p.action == "list" || p.action == "add" || p.action == "delete" || p.action == "export")
                             : p.action == "list";
    if (!known) throw CommandLineError("unknown " + command + " action '" + p.action + "'");
    for (ArgumentWalker w(args, 1); w.next();) {
        const std::string& a = w.word();
        if (a == "--t") p.t = w.integer();
        else if (a == "--z") p.z = w.integer();
        else if (a == "--c") p.c = w.integer();
        else if (p.action == "add" && a == "--x") p.x = real_value(a, w.value());
        else if (p.action == "add" && a == "--y") p.y = real_value(a, w.value());
        else if (p.action == "add" && a == "--note") p.note = w.value();
        else if (p.action == "add" && a == "--project") p.project = w.value();
        else if (p.action == "delete" && a == "--marker") p.marker = w.integer();
        else if (p.action == "export" && (a == "-o" || a == "--output")) p.output = w.value();
        else if (p.action == "list" && a == "--format") p.format = w.value();
        else w.take_file(p.file, command + " " + p.action + " takes one FILE");
    }
    if (!p.file) throw CommandLineError(command + " " + p.action + " needs a FILE");
    if (p.action == "add" && (!p.x || !p.y || !p.note)) throw CommandLineError("annotations add needs --x, --y and --note");
    if (p.action == "delete" && !p.marker) throw CommandLineError("annotations delete needs --marker N");
    if (p.action == "export" && !p.output) throw CommandLineError("annotations export needs -o FILE.geojson");
    if (p.format && *p.format != "json" && *p.format != (notes ? "geojson" : "json"))
        throw CommandLineError(notes ? "--format must be json or geojson" : "--format must be json");
    return p;
}

// What a command needs from the opened image. open_scope leaves the loader open, and its callers
// close it once they need no more pixels.
struct OpenedScope {
    std::unique_ptr<BaseLoader> loader;
    AnnotationScope scope;
    Dimensions dims;
    Json calibration;  // the image's "spatial_calibration" (null: none)
};

// Checks the plane indices, then derives the current image key from the file's fingerprint and
// identity, and the legacy key from the identity alone. Requests that list notes pass both keys,
// those that list selections only the current one. An empty current key ends the command, since no
// record could be matched to the image.
OpenedScope open_scope(const Args& p) {
    OpenedScope o;
    o.loader = create_loader(*p.file);
    o.dims = o.loader->get_dimensions();
    check_plane_indices(o.dims, p.t, p.z, p.c);
    ImageIdentity image;
    image.file_path = *p.file;
    image.display_name = fs::path(*p.file).filename().string();
    const OrderedJson metadata = o.loader->get_metadata();
    image.take_metadata(metadata);
    // The key is tested before it is read because operator[] on a const JSON object must not be
    // given an absent key. Anything but an object leaves calibration null.
    if (metadata.is_object() && metadata.contains("spatial_calibration") && metadata["spatial_calibration"].is_object())
        o.calibration = Json(metadata["spatial_calibration"]);
    SlideFingerprintCache fingerprints;
    o.scope.image_key = build_annotation_image_key(fingerprints.quick_slide_fingerprint(*p.file), image);
    o.scope.legacy_image_key = build_legacy_annotation_image_key(image);
    o.scope.file_name = image.display_name;
    o.scope.t_index = p.t;
    o.scope.z_index = p.z;
    o.scope.c_index = p.c;
    const OrderedJson dims = metadata.is_object() ? metadata.value("dimensions", OrderedJson()) : OrderedJson();
    if (dims.is_object() && dims.contains("width") && dims["width"].is_number_integer() && dims.contains("height") &&
        dims["height"].is_number_integer()) {
        o.scope.image_width = dims["width"].get<int64_t>();
        o.scope.image_height = dims["height"].get<int64_t>();
    }
    if (o.scope.image_key.empty()) throw std::runtime_error("This slide could not be matched for cloud sync.");
    return o;
}

// The account the window would use; developer annotation mode keeps notes in the window's memory,
// which a command cannot reach.
std::unique_ptr<AccountAccessManager> account() {
    if (developer_annotation_mode())
        throw std::runtime_error(
            "Developer annotation mode keeps notes only in the window's memory; set "
            "LUMENFIELD_DEV_ANNOTATIONS=account to use the signed-in account.");
    auto manager = std::make_unique<AccountAccessManager>(AccountAccessManager::Options{LUMENFIELD_VERSION, ""});
    if (!manager->is_signed_in()) throw std::runtime_error("Sign in is required.");
    return manager;
}

void write_atomically(const fs::path& destination, const std::string& text) {
    write_file_through_partial(destination, text);
}

// The project of a new note, chosen as the window's note dialog would: the typed name in the
// spelling already in use when it differs only in case; without one, the project the dialog starts
// with, else the account's most recent one. The window's remembered names live in its settings,
// which a command does not read.
std::string chosen_project(const Args& p, const Json& notes, const std::optional<Json>& profile) {
    const std::vector<std::string> known = annotation_project_options(notes, {}, profile);
    if (!p.project) {
        std::string fallback = default_annotation_project(notes, {});
        if (fallback.empty() && !known.empty()) fallback = known.front();
        if (fallback.empty()) throw CommandLineError("--project NAME is needed: no project is in use yet");
        return fallback;
    }
    // A name that normalises to nothing is an error and does not fall back to the default project,
    // which is used only when --project is absent. With "Liver Study" in use, a typed "liver
    // study" returns "Liver Study", so a difference in case does not start a second project.
    const std::string typed = normalize_annotation_project_name(Json(*p.project));
    if (typed.empty()) throw std::runtime_error("Enter a project name.");
    for (const std::string& name : known)
        if (case_fold(name) == case_fold(typed)) return name;
    return typed;
}

// The position and the text are checked before the first request, and the limit before the preview
// is made. The loader stays open until the preview has been read.
int annotations_add(const Args& p) {
    auto manager = account();
    OpenedScope o = open_scope(p);
    if (*p.x < 0 || *p.y < 0 || *p.x > double(o.dims.x) || *p.y > double(o.dims.y))
        throw std::runtime_error("The position lies outside the " + std::to_string(o.dims.x) + " x " +
                                 std::to_string(o.dims.y) + " plane.");
    const std::string note = normalize_annotation_note_text(Json(*p.note));
    if (note.empty()) throw std::runtime_error("Enter note text before saving this annotation.");
    const Json answer = manager->list_annotations(o.scope.image_key, int(p.t), int(p.z), int(p.c),
                                                  o.scope.legacy_image_key);
    const int limit = annotation_note_limit(answer);
    const Json notes = normalize_annotation_items(answer);
    // With a limit of 50, for example, 49 notes still allow one more and 50 do not. The count is
    // that of the normalised items.
    if (static_cast<int>(notes.size()) >= limit)
        throw std::runtime_error("This slide has reached the " + std::to_string(limit) + "-note limit.");
    const std::string project = chosen_project(p, notes, manager->get_cached_portal_snapshot());
    const int64_t marker = next_annotation_marker_number(notes);
    std::optional<OrderedJson> preview;
    // The preview is optional: when reading or encoding fails, the note is still created and its
    // metadata is built with an empty preview.
    try {
        preview = create_jpeg_data_url(read_picture_slice(*o.loader, 420, p.t, p.z, p.c), 420, 42).to_json();
    } catch (const std::exception& e) {
        std::cerr << "Warning: No slide preview for the note: " << e.what() << "\n";
    }
    o.loader->close();
    const OrderedJson metadata =
        build_annotation_metadata(o.scope, project, limit, LUMENFIELD_VERSION, std::nullopt, preview);
    const Json created = manager->create_annotation(
        Json(build_annotation_create_body(o.scope, *p.x, *p.y, marker, note, metadata)));
    // The reply may hold the record under "annotation" or be the record itself; both print the
    // same way. The replace handler in dump substitutes invalid UTF-8, which would otherwise throw
    // after the note was already created.
    const Json record = created.contains("annotation") && created["annotation"].is_object() ? created["annotation"] : created;
    std::cout << record.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    std::cerr << "Annotation #" << marker << " saved.\n";
    return 0;
}

// A marker number is looked up within one plane, so --t, --z and --c choose where, with 0 for
// those not given. Deletion goes by record id, so the plane's notes are fetched first to turn the
// number into an id.
int annotations_delete(const Args& p) {
    auto manager = account();
    OpenedScope o = open_scope(p);
    o.loader->close();
    const Json notes = normalize_annotation_items(
        manager->list_annotations(o.scope.image_key, int(p.t), int(p.z), int(p.c), o.scope.legacy_image_key));
    const auto note = find_annotation_by_marker(notes, *p.marker);
    if (!note) throw std::runtime_error("This plane has no annotation #" + std::to_string(*p.marker) + ".");
    manager->delete_annotation(record_id(*note));
    std::cerr << "Annotation #" << *p.marker << " deleted.\n";
    return 0;
}

}  // namespace

int cmd_annotations(const std::vector<std::string>& args) {
    const Args p = parse("annotations", args);
    if (p.action == "add") return annotations_add(p);
    if (p.action == "delete") return annotations_delete(p);
    auto manager = account();
    OpenedScope o = open_scope(p);
    o.loader->close();
    const Json answer =
        manager->list_annotations(o.scope.image_key, int(p.t), int(p.z), int(p.c), o.scope.legacy_image_key);
    const Json notes = normalize_annotation_items(answer);
    // A list in JSON, the default format, needs the notes alone and returns before the saved
    // selections are requested. GeoJSON output holds both, whether "list" prints it or "export"
    // writes it.
    if (p.action == "list" && p.format.value_or("json") == "json") {
        const OrderedJson out = {{"image_key", o.scope.image_key},
                                 {"t_index", p.t},
                                 {"z_index", p.z},
                                 {"c_index", p.c},
                                 {"limit_per_slide", annotation_note_limit(answer)},
                                 {"items", OrderedJson(notes)}};
        std::cout << out.dump(2, ' ', false, OrderedJson::error_handler_t::replace) << "\n";
        return 0;
    }
    const Json selections =
        saved_selection_items(manager->list_selections(o.scope.image_key, int(p.t), int(p.z), int(p.c)));
    const std::string text =
        annotations_geojson(notes, selections, o.calibration).dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
    if (p.action == "list") {
        std::cout << text;
        return 0;
    }
    write_atomically(*p.output, text);
    std::cerr << "Wrote " << notes.size() << " note" << (notes.size() == 1 ? "" : "s") << " and " << selections.size()
              << " saved selection" << (selections.size() == 1 ? "" : "s") << " to " << *p.output << "\n";
    return 0;
}

// Has no branch on the action because parse accepts only "list" for this command. The limit is
// read from the raw reply, while the items are first reduced to saved selections and then given
// measurements from the image's calibration, which may be null.
int cmd_selections(const std::vector<std::string>& args) {
    const Args p = parse("selections", args);
    auto manager = account();
    OpenedScope o = open_scope(p);
    o.loader->close();
    const Json answer = manager->list_selections(o.scope.image_key, int(p.t), int(p.z), int(p.c));
    const OrderedJson out = {{"image_key", o.scope.image_key},
                             {"t_index", p.t},
                             {"z_index", p.z},
                             {"c_index", p.c},
                             {"limit_per_slide", selection_limit(answer)},
                             {"items", OrderedJson(selections_with_measurements(saved_selection_items(answer), o.calibration))}};
    std::cout << out.dump(2, ' ', false, OrderedJson::error_handler_t::replace) << "\n";
    return 0;
}

}  // namespace lumenfield
