#pragma once
// The loader for ".tif" and ".tiff": plain TIFF, OME-TIFF, ImageJ hyperstacks and the program's
// own exports. Reads the first series of the file; a plane is a view of the memory-mapped file
// when the data is stored uncompressed in final form, otherwise only the page holding the plane
// is decoded.
//
// Pyramids: when the series is one page followed in the file by reduced-resolution pages of the
// same layout (as libvips and most slide writers store them), those pages are levels 1, 2, ...;
// otherwise the reduced images in the SubIFDs of each plane's page are (OME-TIFF pyramids);
// otherwise later series of the file that are reduced copies of the first (each resolution
// stored as a series of its own). Rectangles of tiled or stripped pages decode only the tiles
// they touch.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/base_loader.h"
#include "formats/tiff/tiff_file.h"
#include "formats/tiff/tiff_tiles.h"

namespace lumenfield {

class TiffLoader : public BaseLoader, public PyramidAccess {
public:
    explicit TiffLoader(const std::string& file_path);
    // With explicit limits for the TIFF layer (tools and fuzzing use smaller ones).
    TiffLoader(const std::string& file_path, TiffOptions options);
    ~TiffLoader() override;

    std::string class_name() const override { return "TiffLoader"; }

    NdArray load_image() override;
    const MetadataRecord& get_metadata() override;
    Dimensions get_dimensions() override;
    Plane get_slice(int64_t t = 0, int64_t z = 0, int64_t c = 0) override;
    // Header only: computed from the series layout without reading pixels.
    SliceInfo get_slice_info(int64_t t = 0, int64_t z = 0, int64_t c = 0) override;
    void close() override;
    // Takes effect when the file is next opened.
    void prefer_plane_copies() override { _options.page_views = false; }
    std::optional<PlaneExtent> plane_extent(int64_t t = 0, int64_t z = 0, int64_t c = 0) override;

    // PyramidAccess: level 0 is the series; levels above it are whole pages (single plane).
    int64_t get_level_count() override;
    Plane get_level_slice(int64_t level, int64_t t = 0, int64_t z = 0, int64_t c = 0) override;
    Dimensions get_level_dimensions(int64_t level) override;
    SliceInfo get_level_slice_info(int64_t level) override;
    int64_t get_level_for_budget(double budget_gb) override { return finest_level_within(budget_gb); }
    Plane read_region(int64_t level, int64_t x, int64_t y, int64_t width, int64_t height, int64_t t = 0,
                      int64_t z = 0, int64_t c = 0) override;
    std::optional<TileSize> level_tile_size(int64_t level) override;

    // The series axes ("" before the file is opened) and shape, and the colour flag.
    const std::string& axes() const { return _axes; }
    const Shape& shape() const { return _shape; }
    bool is_rgb() const { return _is_rgb; }

private:
    void _ensure_loaded();
    int64_t _axis_size(char axis) const;
    // Plane candidate before normalisation: the series indexed at (t, z, c).
    NdArray _plane_candidate(int64_t t, int64_t z, int64_t c);
    // The series index of plane (t, z, c): one entry per axis, -1 for the axes a plane keeps.
    std::vector<int64_t> _plane_index(int64_t t, int64_t z, int64_t c) const;
    // The first series axis one page holds for that index (-1: pages do not split there), and
    // the page the leading axes choose.
    int _page_lead(const std::vector<int64_t>& index) const;
    int64_t _page_number(const std::vector<int64_t>& index, int lead) const;
    // The IFD of the page that is plane (t, z, c) of level 0 (or of a series laid out like it) as
    // it is (Y X, or Y X S or S Y X with 3 or 4 samples), if there is one.
    std::optional<std::size_t> _plane_page(int64_t t, int64_t z, int64_t c);
    std::optional<std::size_t> _plane_page(const TiffSeries& series, int64_t t, int64_t z, int64_t c);
    // The IFD of a level's page: the plane page of level 0, the reduced page above it.
    std::optional<std::size_t> _level_page(int64_t level, int64_t t, int64_t z, int64_t c);
    std::optional<OrderedJson> _extract_spatial_calibration();
    OrderedJson _extract_acquisition_metadata();

    TiffOptions _options;
    bool _options_given = false;  // else the decode limit follows the machine's memory budget
    std::unique_ptr<TiffFile> _tiff;
    std::optional<TiffSeries> _series;
    std::string _axes;
    Shape _shape;
    std::optional<NdArray> _data;  // the whole series, once load_image ran
    bool _is_rgb = false;
    bool _screen_default_resolution = false;  // resolution tags were a screen default, not used
    // The most recently decoded page, so that planes sharing a page decode it once.
    int64_t _page_index = -1;
    NdArray _page;
    // The page giving a level's size and samples (level 1 and up).
    const TiffPage& _level_layout(int64_t level);
    // IFDs of levels 1, 2, ... after a one-page series; else the number of SubIFD levels.
    std::vector<std::size_t> _reduced_pages;
    std::size_t _sub_levels = 0;
    // Else the series that are levels 1, 2, ...
    std::vector<TiffSeries> _level_series;
    std::map<std::size_t, std::unique_ptr<TiffTileDecoder>> _decoders;
};

}  // namespace lumenfield
