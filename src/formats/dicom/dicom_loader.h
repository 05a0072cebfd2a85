#pragma once
// DICOM files (".dcm", ".dicom"): single-frame and multi-frame objects, and whole-slide pyramids.
//
// Standard path: the header is read once (without pixel data), frames are mapped onto time,
// focus and channel from the enhanced functional groups or by the sequential rule, and each
// plane request decodes that one frame from the memory-mapped file.
// Whole-slide path: the folder of the file is opened as one slide and one pyramid level, chosen
// against a display limit and the memory budget, is read once (tiles decoded in parallel) and
// kept. Fluorescence slides show their optical paths as channels.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "formats/base_loader.h"

namespace lumenfield {

namespace dicom {
class DicomFile;
class DicomDataSet;
class DicomWsiSlide;
class FrameIndex;
}  // namespace dicom

struct DicomPyramidLevel {
    int index = 0;
    int64_t width = 0;
    int64_t height = 0;
};

class DicomLoader : public BaseLoader, public PyramidAccess {
public:
    // Largest side of the whole-slide level shown in the normal case.
    static constexpr int64_t MAX_WSI_LEVEL_SIDE = 6000;
    // Decoding overhead assumed when a level is checked against the memory budget.
    static constexpr double WSI_MEMORY_FACTOR = 2.5;
    // Rows and Columns are 16-bit attributes.
    static constexpr int64_t MAX_FRAME_SIDE = 65535;
    static constexpr const char* WSI_SOP_CLASS_UID = "1.2.840.10008.5.1.4.1.1.77.1.6";

    explicit DicomLoader(const std::string& file_path);
    ~DicomLoader() override;

    std::string class_name() const override { return "DicomLoader"; }

    NdArray load_image() override;
    const MetadataRecord& get_metadata() override;
    Dimensions get_dimensions() override;
    Plane get_slice(int64_t t = 0, int64_t z = 0, int64_t c = 0) override;
    SliceInfo get_slice_info(int64_t t = 0, int64_t z = 0, int64_t c = 0) override;
    void close() override;

    // The whole-slide level for a memory budget in GB (0 on the standard path); without one, the
    // level shown, chosen once against the shared memory detector's safe limit.
    int get_recommended_level(std::optional<double> memory_budget_gb = std::nullopt);
    // Index, width and height per level on the whole-slide path; nothing otherwise.
    std::optional<std::vector<DicomPyramidLevel>> get_pyramid_levels();
    // A whole slide's LABEL, OVERVIEW and THUMBNAIL images as "label", "macro" and "thumbnail".
    std::vector<std::string> associated_image_names() override;
    Plane read_associated_image(const std::string& name) override;

    // Whether the file was opened as a whole-slide pyramid (opens the file).
    bool is_whole_slide();

    // Levels for batch users: the whole-slide levels, or the one image of the standard path.
    int64_t get_level_count() override;
    // A whole level read on demand (not kept); level 0 of the standard path is get_slice.
    Plane get_level_slice(int64_t level, int64_t t = 0, int64_t z = 0, int64_t c = 0) override;
    // Level 0 of the standard path is the image itself.
    Dimensions get_level_dimensions(int64_t level) override;
    SliceInfo get_level_slice_info(int64_t level) override;
    int64_t get_level_for_budget(double budget_gb) override { return get_recommended_level(budget_gb); }
    // Whole-slide levels decode only the frames the rectangle touches.
    Plane read_region(int64_t level, int64_t x, int64_t y, int64_t width, int64_t height, int64_t t = 0,
                      int64_t z = 0, int64_t c = 0) override;
    std::optional<TileSize> level_tile_size(int64_t level) override;

    // The level choice rule on given sizes (largest first) and budget; exposed for tests.
    static int choose_wsi_level(const std::vector<std::pair<int64_t, int64_t>>& level_sizes,
                                double budget_bytes, int64_t bytes_per_pixel = 3);

private:
    void _open();
    // A rectangle of a whole-slide level: channel c of grey slides, the colour plane otherwise.
    Plane _read_wsi_region(int64_t level, int64_t x, int64_t y, int64_t width, int64_t height, int64_t c);
    void _init_standard();
    void _build_functional_group_map(const dicom::DicomDataSet& ds);
    void _build_sequential_map(const dicom::DicomDataSet& ds);
    std::optional<int64_t> _mapped_frame(int64_t t, int64_t z, int64_t c) const;
    int64_t _frame_for(int64_t t, int64_t z, int64_t c) const;
    Plane _decode_frame(int64_t frame) const;
    const NdArray& _wsi_region();
    MetadataRecord _build_metadata();

    std::shared_ptr<const dicom::DicomFile> _file;
    std::unique_ptr<dicom::DicomWsiSlide> _wsi;
    std::unique_ptr<dicom::FrameIndex> _frames;
    bool _opened = false;
    bool _is_wsi = false;
    bool _single_file = false;  // read the file alone, never as part of a whole slide
    int64_t _n_t = 1, _n_z = 1, _n_c = 1;
    int64_t _rows = 0, _columns = 0, _samples = 1;
    int64_t _number_of_frames = 1;
    bool _colour = false;
    DType _dtype = DType::u8;
    // Frames mapped from the functional groups, by (t * nZ + z) * nC + c. The sequential rule is
    // computed instead of stored.
    bool _functional_map = false;
    std::unordered_map<int64_t, int64_t> _group_map;
    std::optional<int> _wsi_level;
    std::optional<NdArray> _region;
    std::optional<std::string> _reduced_note;  // set when the plane is a reduced copy of its level
    std::optional<NdArray> _image;
};

}  // namespace lumenfield
