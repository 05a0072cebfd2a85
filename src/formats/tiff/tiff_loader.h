#pragma once
// The loader for ".tif" and ".tiff": plain TIFF, OME-TIFF, ImageJ hyperstacks and the program's
// own exports. Reads the first series of the file; a plane is a view of the memory-mapped file
// when the data is stored uncompressed in final form, otherwise only the page holding the plane
// is decoded.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/base_loader.h"
#include "formats/tiff/tiff_file.h"

namespace lumenfield {

class TiffLoader : public BaseLoader {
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
    // The most recently decoded page, so that planes sharing a page decode it once.
    int64_t _page_index = -1;
    NdArray _page;
};

}  // namespace lumenfield
