#pragma once
// Export of any readable image, whole or a rectangle of one of its levels, as
//  - one uncompressed BigTIFF stack that our own TIFF reader opens with the same time, focus and
//    channel structure, or
//  - a tiled, compressed, pyramidal OME-TIFF (levels in SubIFDs) that slide viewers open quickly.
//
// The output is written under a partial name created exclusively, made durable with one
// fdatasync, and moved over the destination with one rename only when complete. Whole-slide
// planes are read by bands of rows through the loader's regions, so memory stays bounded by a
// band, and the cancellation query is asked before every band.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/memory_detector.h"
#include "core/ndarray.h"

namespace lumenfield {

// A rectangle in pixels of the exported level.
struct ExportRegion {
    int64_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ExportRegion&) const = default;
};

struct ExportOptions {
    bool pyramid = false;        // pyramidal OME-TIFF instead of the stack
    std::string compression;     // pyramid: "jpeg", "deflate", "zstd", "none"; "" picks by image
    int quality = 90;            // JPEG quality, 1..100
    int64_t tile = 512;          // pyramid tile side, a multiple of 16
    std::optional<ExportRegion> region;  // in pixels of `level`; none: the whole plane
    std::optional<int64_t> level;        // the source level to export; none: 0 (or the budget's)
    // OME channel colours (RGB) by channel; missing entries get none.
    std::vector<std::optional<std::array<uint8_t, 3>>> channel_colours;
};

// One output level of a pyramid: its size, and where its pixels come from: `source_level`
// read at (origin_x, origin_y) over source_width x source_height, then halved `halvings` times
// by 2 x 2 means.
struct PyramidLevelPlan {
    int64_t width = 0, height = 0;
    int64_t source_level = 0;
    int64_t origin_x = 0, origin_y = 0;
    int64_t source_width = 0, source_height = 0;
    int halvings = 0;
};

struct ConversionPlan {
    std::string source_path;
    std::string destination_path;
    std::string source_format;
    Shape output_shape;        // (T, Z, C, Y, X) grey, (T, Z, Y, X, S) colour
    std::string axes;          // "TZCYX" or "TZYXS"
    std::string dtype_name;    // "uint8", "uint16", ...
    Shape plane_shape;         // (Y, X) or (Y, X, 3)
    int64_t total_planes = 0;
    int64_t estimated_output_bytes = 0;
    int64_t safe_memory_bytes = 0;
    std::string photometric;   // "rgb" or "minisblack"
    int64_t svs_level = 0;     // pyramid level read (any pyramid source; SVS was the first)
    std::string note;

    // Beyond the stack of earlier versions:
    std::string output_format = "stack";  // "stack" or "pyramid"
    std::string compression = "none";     // pyramid tiles
    int quality = 90;
    int64_t tile = 512;
    std::optional<ExportRegion> region;   // in pixels of svs_level
    bool read_by_regions = false;          // planes come by bands of rows from read_region
    int64_t band_rows = 0;                 // rows read at once (stack)
    int64_t progress_total = 0;            // steps the progress callback counts to
    std::optional<double> pixel_size_x_um, pixel_size_y_um, pixel_size_z_um;  // of the output
    std::vector<std::string> channel_names;
    std::vector<std::optional<std::array<uint8_t, 3>>> channel_colours;
    std::vector<PyramidLevelPlan> levels;  // pyramid: level 0 first

    DType dtype() const;
    bool is_pyramid() const { return output_format == "pyramid"; }
    bool is_colour() const { return photometric == "rgb"; }
};

class ImageConverter {
public:
    // (current, total, message)
    using ProgressCallback = std::function<void(int64_t current, int64_t total, const std::string& message)>;
    // True when the user has asked to cancel.
    using CancelCallback = std::function<bool()>;

    static constexpr double WORKING_SET_FACTOR = 2.0;
    static constexpr const char* PARTIAL_MARKER = ".lumenfield-partial";
    // Bytes of one band of rows read at once from a whole-slide plane.
    static constexpr int64_t BAND_BYTES = int64_t{32} << 20;

    // Without a detector the shared one is used (read at each plan, so a replaced shared
    // detector takes effect).
    explicit ImageConverter(std::shared_ptr<MemoryDetector> memory_detector = nullptr);

    // Opens (and always closes) its own loader; writes nothing. Loader errors propagate; a plane
    // too large for the safe budget raises ConversionError.
    ConversionPlan plan_conversion(const std::string& source_path, const std::string& destination_path,
                                   const ExportOptions& options = {});

    // Raises ConversionCancelledError when cancelled and ConversionError on any failure; a failed
    // or cancelled run removes its partial file and never touches an existing destination.
    ConversionPlan convert(const std::string& source_path, const std::string& destination_path,
                           const ProgressCallback& progress = nullptr, const CancelCallback& cancelled = nullptr,
                           const ExportOptions& options = {});

    // "{stem}.lumenfield-partial{suffix}" next to the destination.
    static std::string partial_path_for(const std::string& destination_path);

private:
    std::shared_ptr<MemoryDetector> _detector() const;
    std::shared_ptr<MemoryDetector> _memory_detector;
};

// A pixel size in micrometres as TIFF resolution: pixels per centimetre, numerator and
// denominator.
std::pair<uint32_t, uint32_t> pixels_per_cm_rational(double pixel_size_um);

// "1,234": bytes / 1048576 with thousands separators and no decimals.
std::string format_megabytes(double bytes);
// A size for people: "{n} B" below 1024 bytes, otherwise one decimal with thousands separators in
// the first of KB, MB, GB, TB below 1024 (TB at most): "1.5 KB", "5,120.0 TB".
std::string format_byte_size(int64_t bytes);

namespace testing_seam {
// Makes the final rename of the next conversions fail with this system error number
// (nothing: the real rename). For checking that a failed move keeps the old destination.
void fail_conversion_rename(std::optional<int> error_number);
// Bands of about this many bytes instead of BAND_BYTES (nothing: BAND_BYTES), so that small test
// slides are read by regions in several bands.
void export_band_bytes(std::optional<int64_t> bytes);
}  // namespace testing_seam

}  // namespace lumenfield
