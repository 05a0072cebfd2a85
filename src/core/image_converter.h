#pragma once
// Export of any readable image as one uncompressed BigTIFF stack that our own TIFF reader opens
// with the same time, focus and channel structure.
//
// The output is created at its full size under a partial name, written plane by plane (write-back
// started after each plane), made durable with one fdatasync, and moved over the destination with
// one rename only when complete. At most about one source plane is held in memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/memory_detector.h"
#include "core/ndarray.h"

namespace lumenfield {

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

    DType dtype() const;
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

    // Without a detector the shared one is used (read at each plan, so a replaced shared
    // detector takes effect).
    explicit ImageConverter(std::shared_ptr<MemoryDetector> memory_detector = nullptr);

    // Opens (and always closes) its own loader; writes nothing. Loader errors propagate; a plane
    // too large for the safe budget raises ConversionError.
    ConversionPlan plan_conversion(const std::string& source_path, const std::string& destination_path);

    // Raises ConversionCancelledError when cancelled and ConversionError on any failure; a failed
    // or cancelled run removes its partial file and never touches an existing destination.
    ConversionPlan convert(const std::string& source_path, const std::string& destination_path,
                           const ProgressCallback& progress = nullptr, const CancelCallback& cancelled = nullptr);

    // "{stem}.lumenfield-partial{suffix}" next to the destination.
    static std::string partial_path_for(const std::string& destination_path);

private:
    std::shared_ptr<MemoryDetector> _detector() const;
    std::shared_ptr<MemoryDetector> _memory_detector;
};

// "1,234": bytes / 1048576 with thousands separators and no decimals.
std::string format_megabytes(double bytes);
// A size for people: "{n} B" below 1024 bytes, otherwise one decimal with thousands separators in
// the first of KB, MB, GB, TB below 1024 (TB at most): "1.5 KB", "5,120.0 TB".
std::string format_byte_size(int64_t bytes);

namespace testing_seam {
// Makes the final rename of the next conversions fail with this system error number
// (nothing: the real rename). For checking that a failed move keeps the old destination.
void fail_conversion_rename(std::optional<int> error_number);
}  // namespace testing_seam

}  // namespace lumenfield
