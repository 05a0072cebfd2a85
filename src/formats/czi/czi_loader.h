#pragma once
// Zeiss CZI files under the loader contract.
//
// Images that fit the memory budget are assembled once, whole, and planes are views of that
// array. Larger images are never assembled whole: each plane asked for is assembled from only
// the subblocks it touches. A loader asked only for rectangles and level sizes (a viewer's tile
// reader) never assembles the whole image either: each rectangle reads the subblocks it touches.
//
// Colour pixel types (Bgr24, Bgr48, Bgra32, ...) keep their samples together: C counts the
// file's channels and each plane is Y x X x 3 in RGB order (alpha dropped).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "formats/base_loader.h"

namespace lumenfield {

class CziContainerReader;
struct CziDirectoryEntry;

class CziLoader : public BaseLoader, public PyramidAccess {
public:
    // `memory_budget_bytes` replaces the machine's safe memory limit (for tests and tools).
    explicit CziLoader(const std::string& path, std::optional<int64_t> memory_budget_bytes = std::nullopt);
    ~CziLoader() override;

    std::string class_name() const override { return "CziLoader"; }

    NdArray load_image() override;
    const MetadataRecord& get_metadata() override;
    Dimensions get_dimensions() override;
    Plane get_slice(int64_t t = 0, int64_t z = 0, int64_t c = 0) override;
    SliceInfo get_slice_info(int64_t t = 0, int64_t z = 0, int64_t c = 0) override;
    void close() override;

    // True when planes are assembled one at a time because the whole image exceeds the budget.
    bool reads_planes_on_demand();

    // PyramidAccess. Level k is the plane reduced 2^k times (sizes rounded up), for images
    // assembled from subblocks of one dimensionality: as many levels as it takes for the plane to
    // fit one LEVEL_TILE_SIDE tile, and at least as many as the file's pyramid layers. A pixel of
    // level k > 0 is the stored pixel of a pyramid subblock of that layer where one lies (later
    // subblocks over earlier ones), else the mean of the 2 x 2 pixels of level k - 1 it covers
    // (halve_plane's rule: integers rounded, the last row and column repeated at odd edges).
    // Pyramid subblocks are never drawn into level 0. Rectangles read only the subblocks they touch.
    static constexpr int64_t LEVEL_TILE_SIDE = 512;
    int64_t get_level_count() override;
    Plane get_level_slice(int64_t level, int64_t t = 0, int64_t z = 0, int64_t c = 0) override;
    Dimensions get_level_dimensions(int64_t level) override;
    SliceInfo get_level_slice_info(int64_t level) override;
    int64_t get_level_for_budget(double budget_gb) override { return finest_level_within(budget_gb); }
    Plane read_region(int64_t level, int64_t x, int64_t y, int64_t width, int64_t height, int64_t t = 0,
                      int64_t z = 0, int64_t c = 0) override;
    // Exactly 2^level: level pixel (x, y) covers level-0 pixels from (x, y) * 2^level.
    double level_downsample(int64_t level) override;

private:
    // How planes map onto the container's assembled array.
    struct AssembledPlan {
        Shape container_shape;      // the reader's shape, sample axis last
        std::vector<int> order;     // container axis of each position once T, Z, C are in order
        int split = 0;              // positions before `split` are fixed per plane
        Shape lead_shape;           // their extents (row-major order of planes)
    };
    // Per-subblock reading for files whose subblocks differ in dimensionality.
    struct FallbackPlan {
        struct Item {
            std::size_t entry;  // index into `entries`
            int64_t t, z, c;
        };
        std::vector<CziDirectoryEntry> entries;
        std::vector<Item> items;  // directory order
    };

    void _open();
    // Plans how planes are read and, when `whole`, reads the whole image if it fits the budget.
    void _prepare(bool whole = true);
    int64_t _whole_bytes();
    // The dimensions without reading the whole image (for region reads).
    Dimensions _region_dimensions();
    void _plan_assembled();
    void _plan_fallback();
    NdArray _read_whole();
    NdArray _assemble_plane(int64_t t, int64_t z, int64_t c);
    NdArray _fallback_plane(int64_t t, int64_t z, int64_t c);
    NdArray _reduce_subblock_plane(const NdArray& data) const;
    int64_t _plane_bytes() const;
    // The container's Y and X axes, when they are the plane's rows and columns (else rectangles
    // are cut from whole planes).
    std::optional<std::pair<std::size_t, std::size_t>> _plane_yx();
    // Where plane (t, z, c) lies in the container's assembled array: begin and extent per axis.
    std::pair<std::vector<int64_t>, Shape> _plane_box(int64_t t, int64_t z, int64_t c) const;
    NdArray _level0_region(int64_t x, int64_t y, int64_t width, int64_t height, int64_t t, int64_t z, int64_t c);
    NdArray _level_region(int64_t level, int64_t x, int64_t y, int64_t width, int64_t height, int64_t t, int64_t z,
                          int64_t c);
    // The stored pixels of a pyramid subblock as a plane (the last few are kept).
    NdArray _pyramid_plane(const CziDirectoryEntry& entry, int64_t level);
    int64_t _levels();
    int64_t _budget();

    std::optional<int64_t> _budget_override;
    std::optional<int64_t> _budget_bytes;
    std::unique_ptr<CziContainerReader> _reader;

    bool _prepared = false;
    bool _on_demand = false;
    bool _whole_pending = false;  // planned, fits the budget, not read yet
    bool _sparse = false;         // stored tiles cover little of the image: never read whole for a plane
    Dimensions _dims;
    DType _dtype = DType::u8;
    int _samples = 1;  // 1 grey, 3 colour (alpha is dropped)
    int _stored_samples = 1;
    std::optional<AssembledPlan> _assembled;
    std::optional<FallbackPlan> _fallback;
    std::optional<NdArray> _image;  // T x Z x C x Y x X (x 3)
    // The last plane assembled on demand, and the buffer it was assembled in (used again for the
    // next plane once no caller holds the previous one).
    std::optional<std::tuple<int64_t, int64_t, int64_t>> _last_index;
    NdArray _last_plane;
    NdArray _buffer;
    std::optional<int64_t> _level_count;
    std::vector<std::pair<std::pair<int32_t, int64_t>, NdArray>> _pyramid_cache;  // by file part and position, newest last
    NdArray& _reusable_buffer(DType dtype, const Shape& shape);
};

// The documented five-axis normalisation of an array shape, by axis position:
// T, Z, C, Y, X.
Dimensions czi_normalized_dimensions(const Shape& shape);

}  // namespace lumenfield
