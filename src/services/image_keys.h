#pragma once
// Names of an image and of one of its planes under which annotations and saved selections are
// kept in the account: the image key (a fingerprint of the file's bytes, else a locator), the
// older legacy key, and the scope key of the local store. Shared by the window and the CLI.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "core/metadata.h"

namespace lumenfield {

// Fingerprints of local files, cached by (resolved path, size, modification time in ns) so that
// plane changes do not read the file again. Not thread-safe: one per window.
class SlideFingerprintCache {
public:
    // 64 lower-case hex digits, or "" for an empty path, a path that is not a regular file, or a
    // read failure (which writes "Warning: Failed to fingerprint slide: {error}" to stderr).
    // Reads at most three 1 MiB chunks however large the file is.
    std::string quick_slide_fingerprint(const std::string& path);

private:
    std::map<std::tuple<std::string, uint64_t, int64_t>, std::string> _cache;
};

// What the keys are built from: the open image as the window knows it.
struct ImageIdentity {
    std::string file_path;                 // the current file (a remote slide's cache file)
    std::optional<std::string> source_url; // the remote address the image came from
    std::string display_name;              // shown name, or the last component of the path
    std::string format;                    // the metadata record's "format"
    int64_t width = 0;                     // its "dimensions" → "width"
    int64_t height = 0;

    // Reads "format" and "dimensions" from a metadata record (absent members stay "" and 0).
    void take_metadata(const OrderedJson& metadata);
};

// scheme://host/path in lower-case scheme and host, without port, user, query or fragment, when
// the address has both a scheme and a host; else "".
std::string remote_image_locator(const std::string& url);

// The fingerprint when not empty; else SHA-256 of the canonical {"format", "height",
// "identity_version": 2, "locator", "width"}; "" when there is no locator.
std::string build_annotation_image_key(const std::string& fingerprint, const ImageIdentity& image);
// The canonical JSON hashed by build_annotation_image_key when it falls back to the locator ("" when none).
std::string annotation_image_identity_json(const ImageIdentity& image);

// The key of versions before 1.5.32, still sent with annotation lists.
std::string build_legacy_annotation_image_key(const ImageIdentity& image);

// "{image_key}:t{t}:z{z}:c{c}", or "" without an image key.
std::string annotation_scope_key(const std::string& image_key, int64_t t, int64_t z, int64_t c);

// 1 + the largest "marker_number" of the scope's annotations (absent counts 0); 1 when none.
int64_t next_annotation_marker_number(const Json& annotations);

}  // namespace lumenfield
