/*
 * Packs reduced JPEGs of an image, a JSON description and a plain-text summary into a ZIP, and
 * derives names for the folder inside it and for the archive. create_share_package reads the
 * optional metadata record through helpers that turn missing values into defaults, null or
 * "unknown", so a sparse record still gives a complete document. The images are encoded first,
 * then both texts are composed from the same values, and the disk is written last. ZipArchive
 * collects the entries in memory and needs its add calls before close, whose bytes are then
 * written to the output path.
 */
#include "services/share_package.h"

#include <zip.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/partial_file.h"
#include "core/preview_encoding.h"
#include "core/text.h"
#include "services/remote_cache.h"

namespace lumenfield {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// An absent key, null and a non-string value give the same "", so callers can chain fallbacks by
// testing empty().
std::string text_of(const OrderedJson& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The last path component of a name written with "/" or "\" separators.
std::string last_component(const std::string& name) {
    const auto slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Splits "a.b.svs" into "a.b" and ".svs"; a leading dot alone is no extension.
std::pair<std::string, std::string> split_extension(const std::string& file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {file_name, ""};
    return {file_name.substr(0, dot), file_name.substr(dot)};
}

std::string iso_utc_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm tm{};
#ifdef _WIN32
    // The Windows function takes the result first, the reverse of gmtime_r. Both fill the local tm
    // instead of a buffer shared between threads.
    gmtime_s(&tm, &seconds);
#else
    gmtime_r(&seconds, &tm);
#endif
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    // The text has two lengths: the fraction is left out at exactly zero microseconds and is
    // otherwise padded to six digits, so 5 becomes ".000005".
    if (micros != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
        out += frac;
    }
    return out + "+00:00";
}

// The shortest text that reads back as the same number, with ".0" on whole numbers.
std::string number_text(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, end);
    // to_chars writes 2.0 as "2", which becomes "2.0" here; "0.25" and "1e+30" already read as
    // floating point, and inf and nan must not get a suffix.
    if (s.find_first_of(".eE") == std::string::npos && s.find("inf") == std::string::npos && s.find("nan") == std::string::npos)
        s += ".0";
    return s;
}

// Zero counts as not calibrated, like null, an absent key and an empty string. An integer passes
// through double, so 1 prints as "1.0".
std::string calibration_value(const OrderedJson& cal, const char* key) {
    auto it = cal.find(key);
    if (it == cal.end() || it->is_null()) return "unknown";
    if (it->is_number()) {
        const double v = it->get<double>();
        return v == 0 ? "unknown" : number_text(v);
    }
    if (it->is_string()) return it->get<std::string>().empty() ? "unknown" : it->get<std::string>();
    return it->dump();
}

// The first `limit` code points of UTF-8 text; true in `truncated` when there were more.
std::string first_code_points(const std::string& text, std::size_t limit, bool& truncated) {
    std::size_t count = 0, i = 0;
    while (i < text.size() && count < limit) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so 2 bytes;
        // 0xE2 >> 4 is 14, so 3; 0xF0 >> 3 is 30, so 4. A stray continuation byte counts as one
        // character of length 1, which keeps the loop advancing.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        i += std::min(len, text.size() - i);
        ++count;
    }
    truncated = i < text.size();
    return text.substr(0, i);
}

std::int64_t int_or(const OrderedJson& map, const char* key, std::int64_t fallback) {
    if (!map.is_object()) return fallback;
    auto it = map.find(key);
    return it != map.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

json value_or_null(const OrderedJson& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end()) return nullptr;
    // Goes through text because the record's JSON type differs from the one the package document
    // uses. An absent key becomes null, so it keeps its place in metadata.json.
    return json::parse(it->dump());
}

// Built in memory (a share package is a few hundred kilobytes) and written out through a partial
// file of our own making: libzip would create its own temporary file beside the archive.
class ZipArchive {
public:
    explicit ZipArchive(const fs::path& path) {
        zip_error_t e;
        zip_error_init(&e);
        _source = zip_source_buffer_create(nullptr, 0, 0, &e);
        if (_source) _zip = zip_open_from_source(_source, ZIP_TRUNCATE, &e);
        // A constructor that throws gets no destructor call, so the source is released here;
        // libzip takes it over only when the open succeeds. The message is copied before
        // zip_error_fini, which may free its text.
        if (!_zip) {
            const std::string why = zip_error_strerror(&e);
            zip_error_fini(&e);
            if (_source) zip_source_free(_source);
            _source = nullptr;
            throw std::runtime_error("Could not create the archive " + path.filename().string() + ": " + why);
        }
        zip_error_fini(&e);
        zip_source_keep(_source);  // the bytes are read back after zip_close
    }
    // zip_discard drops the archive's own reference to the source, and zip_source_free the one
    // taken by zip_source_keep. After a successful close() only the second is left.
    ~ZipArchive() {
        if (_zip) zip_discard(_zip);
        if (_source) zip_source_free(_source);
    }
    void add(const std::string& name, const std::string& bytes) {
        // libzip keeps a pointer to these bytes without copying them; the last argument, 0, also
        // tells it not to free them. A deque leaves its elements in place on push_back, while a
        // vector could move them and leave earlier entries pointing at freed memory.
        _held.push_back(bytes);
        const std::string& data = _held.back();
        zip_source_t* source = zip_source_buffer(_zip, data.data(), data.size(), 0);
        if (!source) fail();
        const zip_int64_t index = zip_file_add(_zip, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // libzip owns the source only once zip_file_add has succeeded.
            zip_source_free(source);
            fail();
        }
        if (zip_set_file_compression(_zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) != 0) fail();
    }
    // Finishes the archive and returns its bytes.
    std::string close() {
        // The compression happens in this call, so _held must still be intact. On success the
        // handle is gone, and _zip is cleared to keep the destructor from discarding it; on
        // failure it stays valid for fail() and the destructor.
        if (zip_close(_zip) != 0) fail();
        _zip = nullptr;
        std::string bytes;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_source_stat(_source, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(_source) != 0)
            throw std::runtime_error("Could not write the archive.");
        bytes.resize(static_cast<std::size_t>(st.size));
        const zip_int64_t got = zip_source_read(_source, bytes.data(), st.size);
        zip_source_close(_source);
        if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) throw std::runtime_error("Could not write the archive.");
        return bytes;
    }

private:
    // Reads the error from _zip, so it may be called only while the archive is open.
    [[noreturn]] void fail() { throw std::runtime_error(std::string("Could not write the archive: ") + zip_strerror(_zip)); }
    zip_source_t* _source = nullptr;
    zip_t* _zip = nullptr;
    std::deque<std::string> _held;  // the entries' bytes, alive until the archive is written
};

}  // namespace

// Replaces each run of characters outside ASCII letters, digits, ".", "_" and "-" with one hyphen,
// then trims dots and hyphens from both ends: "My slide (1).svs" becomes "My-slide-1-" and then
// "My-slide-1".
std::string share_package_root(const std::string& source_name) {
    const std::string stem = trim(split_extension(last_component(source_name)).first);
    std::string out;
    bool in_run = false;
    for (unsigned char c : stem) {
        const bool keep = (c < 0x80 && std::isalnum(c)) || c == '.' || c == '_' || c == '-';
        if (keep) {
            out += static_cast<char>(c);
            in_run = false;
        } else if (!in_run) {
            out += '-';
            in_run = true;
        }
    }
    // A stem of nothing but dots, hyphens or replaced characters, such as "---", takes the fixed
    // name; trimming also keeps the folder from being "." or "..".
    const auto first = out.find_first_not_of(".-");
    if (first == std::string::npos) return "lumenfield-share";
    out = out.substr(first, out.find_last_not_of(".-") - first + 1);
    return out.empty() ? "lumenfield-share" : out;
}

std::string build_share_archive_name(const std::string& display_name, const std::string& source_path,
                                     const OrderedJson& dimensions, std::int64_t t, std::int64_t z, std::int64_t c) {
    std::string stem;
    if (!display_name.empty()) stem = split_extension(last_component(display_name)).first;
    if (stem.empty() && !source_path.empty()) stem = split_extension(last_component(source_path)).first;
    // The name may come from a server: no control characters, no folder, never a hidden file.
    stem = safe_remote_file_name(stem);
    if (stem.empty()) stem = "lumenfield-image";
    std::vector<std::string> parts;
    auto part = [&](const char* letter, std::int64_t index) {
        char buf[32];
        // Three digits are a minimum: index 4 gives "005" and index 1233 gives "1234".
        std::snprintf(buf, sizeof buf, "%s%03lld", letter, static_cast<long long>(index + 1));
        parts.emplace_back(buf);
    };
    // A missing or non-integer axis counts as one position and adds nothing, so a single-plane
    // slide becomes "slide-share.zip".
    if (int_or(dimensions, "time", 1) > 1) part("T", t);
    if (int_or(dimensions, "z", 1) > 1) part("Z", z);
    if (int_or(dimensions, "channels", 1) > 1) part("C", c);
    return stem + (parts.empty() ? "" : "-" + join(parts, "-")) + "-share.zip";
}

SharePackageResult create_share_package(const fs::path& output_path, const NdArray& image,
                                        const std::optional<MetadataRecord>& metadata, std::int64_t current_t,
                                        std::int64_t current_z, std::int64_t current_c) {
    // No record and a record that is not an object are treated alike, as an empty one, so the
    // lookups below need no further check.
    const OrderedJson record = metadata && metadata->is_object() ? *metadata : OrderedJson::object();
    std::string source_name = text_of(record, "display_name");
    if (source_name.empty()) source_name = text_of(record, "file_path");
    if (source_name.empty()) source_name = split_extension(output_path.filename().string()).first;
    const std::string root = share_package_root(source_name);

    // Runs before the disk is written: image data that cannot be used throws while no folder or
    // archive has been created.
    const NdArray preview = prepare_preview_image(image, SHARE_PREVIEW_MAX_EDGE);
    const NdArray thumbnail = prepare_preview_image(image, SHARE_THUMBNAIL_MAX_EDGE);
    const std::string preview_jpg = encode_preview_jpeg(preview, SHARE_PREVIEW_QUALITY);
    const std::string thumbnail_jpg = encode_preview_jpeg(thumbnail, SHARE_THUMBNAIL_QUALITY);
    SharePackageResult result;
    result.preview_height = preview.shape()[0];
    result.preview_width = preview.shape()[1];
    result.thumbnail_height = thumbnail.shape()[0];
    result.thumbnail_width = thumbnail.shape()[1];

    // source_name may be a full path taken from file_path; its folders are dropped here before the
    // name goes into the texts.
    const std::string file_name = last_component(source_name);
    const auto [file_stem, extension] = split_extension(file_name);
    std::optional<std::uint64_t> file_size;
    if (const std::string path = text_of(record, "file_path"); !path.empty()) {
        std::error_code ec;
        // The error_code form does not throw for a file that is gone or unreachable; the size is
        // then null in the JSON, and its line is left out of the summary.
        const auto n = fs::file_size(fs::path(path), ec);
        if (!ec) file_size = n;
    }
    const OrderedJson dims = record.contains("dimensions") ? record["dimensions"] : OrderedJson::object();
    const std::string generated = iso_utc_now();

    json source = {
        {"file_name", file_name},
        {"file_stem", file_stem},
        {"file_extension", lower(extension)},
        {"file_size_bytes", file_size ? json(*file_size) : json(nullptr)},
        {"format", value_or_null(record, "format")},
        {"dimensions",
         {{"time", int_or(dims, "time", 1)},
          {"z", int_or(dims, "z", 1)},
          {"channels", int_or(dims, "channels", 1)},
          {"height", int_or(dims, "height", 0)},
          {"width", int_or(dims, "width", 0)}}},
        {"dimensions_str", value_or_null(record, "dimensions_str")},
        {"pyramid_levels", value_or_null(record, "pyramid_levels")},
        {"source_path_included", false},
    };
    json excerpt = json(nullptr);
    bool truncated = false;
    if (auto it = record.find("raw_metadata"); it != record.end() && !it->is_null()) {
        const std::string raw = it->is_string() ? it->get<std::string>() : it->dump();
        // Cut by code points, not bytes, so a multi-byte character is not split; share.dump()
        // below throws on invalid UTF-8.
        if (!raw.empty()) excerpt = first_code_points(raw, SHARE_RAW_METADATA_EXCERPT_LIMIT, truncated);
    }
    // The selection is stored twice, zero-based and one-based: current_z 4 gives z_index 4 and
    // z_number 5. The indices are not compared with the dimensions.
    json share = {
        {"share_generated_at_utc", generated},
        {"package_kind", "lumenfield-image-share"},
        {"includes_original_file", false},
        {"notes",
         {"This package contains reduced previews only.",
          "The original microscopy file and full local path are intentionally omitted.",
          "Preview images are for collaboration and review, not for diagnostic-grade measurement."}},
        {"source", source},
        {"current_selection",
         {{"time_index", current_t},
          {"z_index", current_z},
          {"channel_index", current_c},
          {"time_number", current_t + 1},
          {"z_number", current_z + 1},
          {"channel_number", current_c + 1}}},
        {"spatial_calibration", value_or_null(record, "spatial_calibration")},
        {"preview_assets",
         {{"preview_jpg", {{"max_edge_px", SHARE_PREVIEW_MAX_EDGE}, {"width", result.preview_width}, {"height", result.preview_height}}},
          {"thumbnail_jpg",
           {{"max_edge_px", SHARE_THUMBNAIL_MAX_EDGE}, {"width", result.thumbnail_width}, {"height", result.thumbnail_height}}}}},
        {"metadata_excerpt",
         {{"tiff_tags", value_or_null(record, "tiff_tags")},
          {"raw_metadata_excerpt", excerpt},
          {"raw_metadata_truncated", truncated}}},
    };

    // Also covers the null that value_or_null returns for an absent key.
    auto or_unknown = [](const json& v) {
        if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
        if (v.is_number()) return v.dump();
        return std::string("Unknown");
    };
    std::vector<std::string> lines = {
        "Lumenfield Share Package",
        "",
        "Generated (UTC): " + generated,
        "Source file: " + file_name,
        "Format: " + or_unknown(source["format"]),
        "Dimensions: " + or_unknown(source["dimensions_str"]),
        "Current selection: T" + std::to_string(current_t + 1) + " | Z" + std::to_string(current_z + 1) + " | C" +
            std::to_string(current_c + 1),
    };
    if (file_size) lines.push_back("Original file size: " + format_size_text(static_cast<double>(*file_size)));
    if (auto it = record.find("spatial_calibration"); it != record.end() && it->is_object() && !it->empty()) {
        lines.insert(lines.end(), {"", "Spatial calibration:", "  X: " + calibration_value(*it, "pixel_size_x_um") + " um/px",
                                   "  Y: " + calibration_value(*it, "pixel_size_y_um") + " um/px",
                                   "  Z: " + calibration_value(*it, "pixel_size_z_um") + " um/px",
                                   "  Source: " + calibration_value(*it, "source")});
    }
    auto asset_line = [](const char* name, std::int64_t w, std::int64_t h, std::int64_t edge) {
        return std::string("  ") + name + " (" + std::to_string(w) + "x" + std::to_string(h) + ", max edge " +
               std::to_string(edge) + " px)";
    };
    lines.insert(lines.end(),
                 {"", "Included files:",
                  asset_line("preview.jpg", result.preview_width, result.preview_height, SHARE_PREVIEW_MAX_EDGE),
                  asset_line("thumbnail.jpg", result.thumbnail_width, result.thumbnail_height, SHARE_THUMBNAIL_MAX_EDGE),
                  "  metadata.json (structured metadata for the shared slice)", "  summary.txt (this file)", "",
                  "Privacy defaults:", "  The original microscopy file is not included.",
                  "  The full local file path is not included.", "  Raw metadata is stored only as a short excerpt."});

    const fs::path parent = output_path.parent_path();
    if (!parent.empty()) fs::create_directories(parent);  // throws with the system's message
    ZipArchive zip(output_path);
    zip.add(root + "/preview.jpg", preview_jpg);
    zip.add(root + "/thumbnail.jpg", thumbnail_jpg);
    zip.add(root + "/metadata.json", share.dump(2, ' ', true));
    zip.add(root + "/summary.txt", join(lines, "\n"));
    // close() finishes before the write starts, so a failure while compressing leaves output_path
    // untouched.
    write_file_through_partial(output_path, zip.close());
    result.archive_path = output_path;
    result.archive_size_bytes = static_cast<std::int64_t>(fs::file_size(output_path));
    return result;
}

}  // namespace lumenfield
