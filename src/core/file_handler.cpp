/*
 * Chooses which row of the format table serves a file and builds that row's loader. The suffix
 * gives a first candidate, the bytes at the start of the file confirm or overrule it, and
 * create_loader turns the result into a loader or an error with a message for the user. The table
 * lookups, the extension lists and the availability checks all walk the same format_table(), so
 * its order shows through in their results. The only state kept here is the map of reader
 * overrides, which is read and written under its mutex.
 */
#include "core/file_handler.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/errors.h"
#include "core/text.h"
#include "formats/format_sniff.h"

namespace fs = std::filesystem;

namespace lumenfield {

namespace {

// Test overrides by lower-case format name; absent means the build's own answer.
std::mutex g_override_mutex;
std::map<std::string, bool> g_overrides;

// The last suffix of the last path component, as written ("" when there is none).
std::string own_suffix(const std::string& file_path) {
    // Cuts at either kind of slash, then takes the text from the last dot on: "a/b.ome.TIF" gives
    // ".TIF" with its case kept, and "scan." gives "".
    std::string name = file_path;
    auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    auto dot = name.find_last_of('.');
    // A leading dot alone (".hidden") is not a suffix, as in Python's pathlib.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

std::string joined_extensions() { return join(get_supported_extensions(), ", "); }

const FormatEntry* format_named(const std::string& name) {
    // Only the table's side is lowered, so the caller must pass a name that is already lower case.
    for (const FormatEntry& f : format_table())
        if (lower(f.name) == name) return &f;
    return nullptr;
}

bool available_by_name(const std::string& name) {
    const FormatEntry* f = format_named(name);
    return f && is_format_available(*f);
}

}  // namespace

const FormatEntry* find_format(const std::string& extension) {
    const std::string e = lower(extension);
    for (const FormatEntry& f : format_table())
        if (std::find(f.extensions.begin(), f.extensions.end(), e) != f.extensions.end()) return &f;
    return nullptr;
}

bool is_format_available(const FormatEntry& format) {
    {
        // The lock covers just the map lookup. An override wins in both directions, so true can be
        // returned for a row whose factory is null.
        std::lock_guard lock(g_override_mutex);
        auto it = g_overrides.find(lower(format.name));
        if (it != g_overrides.end()) return it->second;
    }
    return format.factory != nullptr;
}

bool CZI_AVAILABLE() { return available_by_name("czi"); }
bool ND2_AVAILABLE() { return available_by_name("nd2"); }
bool DICOM_AVAILABLE() { return available_by_name("dicom"); }

std::optional<std::string> detect_format(const std::string& file_path) {
    std::string ext = lower(own_suffix(file_path));
    // Judged from the name alone, without opening the file; the result is the lower-case suffix
    // with its dot.
    if (!find_format(ext)) return std::nullopt;
    return ext;
}

bool is_supported_format(const std::string& file_path) { return detect_format(file_path).has_value(); }

FormatRoute route_file(const std::string& file_path) {
    const std::string suffix = own_suffix(file_path);
    const FormatEntry* by_name = find_format(suffix);
    // The head is read once and shared by all the content tests below.
    const sniff::FileHead head = sniff::read_head(file_path);
    auto content_is = [&](const FormatEntry& f) { return f.content_test && f.content_test(head); };
    if (by_name && content_is(*by_name)) return {by_name, {}};
    for (const FormatEntry& f : format_table()) {
        // The suffix's own row has already been asked. Among the others the first match in table
        // order wins, so the order matters if two tests accept the same head.
        if (&f == by_name || !content_is(f)) continue;
        std::string note = "Opened as " + f.long_name;
        note += suffix.empty() ? " (the file name has no extension)" : " (the file is named " + suffix + ")";
        return {&f, note};
    }
    // Null when the suffix is unknown too; callers must check for it.
    return {by_name, {}};
}

bool is_supported_file(const std::string& file_path) {
    if (is_supported_format(file_path)) return true;
    // A file with an unknown suffix is turned down without being read, although route_file would
    // still try its content.
    if (!own_suffix(file_path).empty()) return false;
    const sniff::FileHead head = sniff::read_head(file_path);
    for (const FormatEntry& f : format_table())
        if (f.content_test && f.content_test(head)) return true;
    return false;
}

std::vector<std::string> get_supported_extensions() {
    std::vector<std::string> out;
    for (const FormatEntry& f : format_table()) out.insert(out.end(), f.extensions.begin(), f.extensions.end());
    return out;
}

std::vector<std::pair<std::string, bool>> get_available_formats_info() {
    std::vector<std::pair<std::string, bool>> out;
    for (const FormatEntry& f : format_table()) {
        const bool ok = is_format_available(f);
        // One entry per extension, so a row with two extensions appears twice with the same
        // answer.
        for (const auto& e : f.extensions) out.emplace_back(e, ok);
    }
    return out;
}

bool is_reader_missing(const std::string& extension) {
    const FormatEntry* f = find_format(extension);
    // An unknown extension gives false: there is no reader that could be missing.
    return f && !is_format_available(*f);
}


std::unique_ptr<BaseLoader> create_loader(const std::string& file_path) {
    std::string normalised;
    try {
        // Thrown into the catch below, so an empty path ends as FileNotFoundError like a path that
        // cannot be normalised.
        if (file_path.empty()) throw std::runtime_error("empty path");
        // Resolves "." and ".." in the text alone, without touching the disk. The trim that
        // follows stops at one character, so a root "/" survives.
        normalised = fs::path(file_path).lexically_normal().string();
        // lexically_normal keeps a trailing separator ("dir/"); drop it like os.path.normpath.
        while (normalised.size() > 1 && (normalised.back() == '/' || normalised.back() == '\\'))
            normalised.pop_back();
    } catch (const std::exception&) {
        throw FileNotFoundError("Invalid file path: " + file_path);
    }

    // With an error code, status reports failure through ec instead of throwing, so an unreadable
    // path gets the same message as an absent one.
    std::error_code ec;
    auto status = fs::status(normalised, ec);
    if (ec || !fs::exists(status)) throw FileNotFoundError("File not found: " + file_path);
    if (!fs::is_regular_file(status)) throw FileNotFoundError("Path is not a file: " + file_path);

    const FormatRoute route = route_file(normalised);
    if (!route.format) {
        throw UnsupportedFormatError("Unsupported file format: " + own_suffix(normalised) +
                                     "\nSupported formats: " + joined_extensions());
    }

    const FormatEntry& format = *route.format;
    // Checked before the factory, so a reader overridden as absent gives this message even when
    // its factory exists.
    if (!is_format_available(format)) {
        throw UnsupportedFormatError(format.name + " files need the " + format.name +
                                     " reader component, which this build of Lumenfield lacks.");
    }
    const LoaderFactory factory = format.factory;
    // An override can claim a reader that was not compiled in; there is nothing to construct.
    if (!factory) throw ImageLoadError("Failed to create loader for file: no loader in this build");
    try {
        auto loader = factory(normalised);
        loader->set_routing_note(route.note);
        return loader;
    } catch (const std::exception& e) {
        // Whatever standard exception the factory throws leaves as ImageLoadError; its own type is
        // lost and only its text is kept.
        throw ImageLoadError(std::string("Failed to create loader for file: ") + e.what());
    }
}

namespace testing_seam {
void override_reader_available(const std::string& reader, std::optional<bool> value) {
    std::lock_guard lock(g_override_mutex);
    // Stored under the lower-case name, the form is_format_available looks up.
    if (value) g_overrides[lower(reader)] = *value;
    else g_overrides.erase(lower(reader));
}
}  // namespace testing_seam

}  // namespace lumenfield
