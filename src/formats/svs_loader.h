#pragma once
// Aperio SVS whole-slide images (".svs"): TIFF files whose pages hold the full-resolution scan,
// reduced copies, a thumbnail and label/macro photographs.
//
// Every page is a pyramid level (level n is the n-th page with a readable size, so the
// thumbnail and label take part too). The viewer gets one whole page: by default the largest
// one that fits a display limit and the memory budget. Headers alone answer levels,
// dimensions and plane shapes; pixels are decoded only for the page asked for, its tiles in
// parallel straight into the returned plane. JPEG tiles (shared tables, RGB or YCbCr), Aperio's
// JPEG 2000 tiles (33003 YCbCr, 33005 RGB), LZW and uncompressed data are decoded here;
// anything else goes through libtiff.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/base_loader.h"
#include "formats/tiff/tiff_file.h"
#include "formats/tiff/tiff_tiles.h"

namespace lumenfield {

struct SvsPyramidLevel {
    int64_t index = 0;  // page number in the file
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const SvsPyramidLevel&) const = default;
};

// A page that is not a resolution of the slide: "thumbnail", "label" or "macro".
struct SvsAssociatedImage {
    std::string name;
    int64_t index = 0;  // page number in the file
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const SvsAssociatedImage&) const = default;
};

struct SvsOptions {
    // Limits of the TIFF layer. A page whose decoded size exceeds max_decoded_bytes (or the
    // machine's physical memory) is treated like a failed allocation, which lets get_slice move
    // on to a coarser level.
    TiffOptions tiff;
    // False makes the loader behave as in a build without a JPEG 2000 decoder.
    bool jpeg2000_decoder = true;
    // Decoding threads; 0 means one per logical processor.
    int threads = 0;
};

class SvsLoader : public BaseLoader, public PyramidAccess {
public:
    // Pages wider or taller than this are skipped by the first pass of level selection.
    static constexpr int64_t MAX_DISPLAY_SIDE = 6000;
    // Bytes per pixel assumed by the two passes (3 samples with decoding overhead).
    static constexpr double FIRST_PASS_BYTES_PER_PIXEL = 3 * 2.5;
    static constexpr double SECOND_PASS_BYTES_PER_PIXEL = 3 * 2.0;
    // Budget used when the memory detector cannot be asked.
    static constexpr double FALLBACK_BUDGET_GB = 1.0;
    // Levels tried by get_slice when decoding runs out of memory.
    static constexpr int MAX_DECODE_ATTEMPTS = 3;

    explicit SvsLoader(const std::string& file_path);
    SvsLoader(const std::string& file_path, SvsOptions options);
    ~SvsLoader() override;

    std::string class_name() const override { return "SvsLoader"; }

    // The decoded page of a level (level 0 by default), shaped as the page is stored.
    NdArray load_image() override { return load_image(0); }
    NdArray load_image(int64_t level);
    const MetadataRecord& get_metadata() override;
    // (1, 1, 1, height, width) of a level (clamped into the level range).
    Dimensions get_dimensions() override { return get_dimensions(0); }
    Dimensions get_dimensions(int64_t level);
    // The plane of the recommended level.
    Plane get_slice(int64_t t = 0, int64_t z = 0, int64_t c = 0) override;
    // The plane of a level; nothing means the recommended level.
    Plane get_slice(int64_t t, int64_t z, int64_t c, std::optional<int64_t> level);
    // Shape and sample type of level 0's plane, from the page header.
    SliceInfo get_slice_info(int64_t t = 0, int64_t z = 0, int64_t c = 0) override;
    // The same for a level; nothing means the recommended level.
    SliceInfo get_slice_info(int64_t t, int64_t z, int64_t c, std::optional<int64_t> level);
    // The level chosen for display; nothing means the shared memory detector's safe limit.
    int64_t get_recommended_level(std::optional<double> memory_budget_gb = std::nullopt);
    // One entry per resolution of the slide (pages with a readable size that are not associated
    // images), in file order.
    const std::vector<SvsPyramidLevel>& get_pyramid_levels();
    // The thumbnail, label and macro pages, in file order.
    const std::vector<SvsAssociatedImage>& get_associated_images();
    std::vector<std::string> associated_image_names() override;
    Plane read_associated_image(const std::string& name) override;
    void close() override;

    // PyramidAccess: levels as listed above; an explicit level out of range is refused, and the
    // plane is of exactly that level (running out of memory is an error, not a coarser level).
    int64_t get_level_count() override;
    Plane get_level_slice(int64_t level, int64_t t = 0, int64_t z = 0, int64_t c = 0) override;
    Dimensions get_level_dimensions(int64_t level) override { return get_dimensions(level); }
    SliceInfo get_level_slice_info(int64_t level) override { return get_slice_info(0, 0, 0, level); }
    int64_t get_level_for_budget(double budget_gb) override { return get_recommended_level(budget_gb); }
    // Decodes only the tiles the rectangle touches.
    Plane read_region(int64_t level, int64_t x, int64_t y, int64_t width, int64_t height, int64_t t = 0,
                      int64_t z = 0, int64_t c = 0) override;
    std::optional<TileSize> level_tile_size(int64_t level) override;

    // The selection rule itself, on a level list and a budget in bytes.
    static int64_t choose_level(const std::vector<SvsPyramidLevel>& levels, double budget_bytes);

private:
    void _ensure_open();
    int64_t _clamp_level(int64_t level);
    Plane _read_plane(int64_t t, int64_t z, int64_t c, std::optional<int64_t> level, int max_attempts);
    NdArray _decode_page(std::size_t page);
    // The tile decoder of a page (kept while the file is open), or nothing for layouts only
    // libtiff reads.
    const TiffTileDecoder* _tile_decoder(std::size_t page);
    template <typename F> NdArray _decode_level(int64_t level, F&& decode);
    MetadataRecord _build_metadata();
    std::optional<OrderedJson> _extract_spatial_calibration();
    std::optional<OrderedJson> _extract_acquisition_metadata();

    SvsOptions _options;
    std::unique_ptr<TiffFile> _tiff;
    std::optional<std::vector<SvsPyramidLevel>> _levels;
    std::vector<SvsAssociatedImage> _associated;  // set with _levels
    std::map<std::size_t, std::unique_ptr<TiffTileDecoder>> _decoders;
};

}  // namespace lumenfield
