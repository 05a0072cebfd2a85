#pragma once
// The share package: a small ZIP a user can send instead of the slide (a reduced preview and a
// thumbnail of the current plane, the structural metadata and a summary). The slide, its local
// path and its source link never go into it; raw metadata only as a short excerpt.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/metadata.h"
#include "core/ndarray.h"

namespace lumenfield {

struct SharePackageResult {
    std::filesystem::path archive_path;
    std::int64_t archive_size_bytes = 0;
    std::int64_t preview_width = 0;
    std::int64_t preview_height = 0;
    std::int64_t thumbnail_width = 0;
    std::int64_t thumbnail_height = 0;
};

inline constexpr std::int64_t SHARE_PREVIEW_MAX_EDGE = 1600;
inline constexpr std::int64_t SHARE_THUMBNAIL_MAX_EDGE = 512;
inline constexpr std::size_t SHARE_RAW_METADATA_EXCERPT_LIMIT = 4000;
inline constexpr int SHARE_PREVIEW_QUALITY = 88;
inline constexpr int SHARE_THUMBNAIL_QUALITY = 82;

// Writes the archive (missing parent folders are created). It is built under a partial name next
// to `output_path` and moved into place only when complete, so a failure leaves an existing
// archive as it was. Throws std::invalid_argument for image data the preview cannot use and
// std::runtime_error for file and archive failures.
SharePackageResult create_share_package(const std::filesystem::path& output_path, const NdArray& image,
                                        const std::optional<MetadataRecord>& metadata, std::int64_t current_t = 0,
                                        std::int64_t current_z = 0, std::int64_t current_c = 0);

// The folder name inside the archive for a source name ("lumenfield-share" when nothing is left).
std::string share_package_root(const std::string& source_name);

// "slide-Z005-C002-share.zip": the stem and the one-based indices of the axes with more than one
// position (`dimensions` is the record's "dimensions" map).
std::string build_share_archive_name(const std::string& display_name, const std::string& source_path,
                                     const OrderedJson& dimensions, std::int64_t t, std::int64_t z, std::int64_t c);

}  // namespace lumenfield
