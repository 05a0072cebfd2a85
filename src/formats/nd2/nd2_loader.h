#pragma once
// Loader for Nikon ND2 files. The stage-position axis P has no place among T, Z and C, so it is
// folded into time: with both T and P, flattened t = time * P + position (positions vary fastest).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/base_loader.h"

namespace lumenfield {

class Nd2File;

class Nd2Loader : public BaseLoader {
public:
    static constexpr const char* CALIBRATION_SOURCE = "ND2 voxel size";
    static constexpr const char* TIME_MAPPING_TEXT =
        "ND2 position axis is flattened into Lumenfield's time axis for navigation and conversion.";

    explicit Nd2Loader(const std::string& file_path);
    ~Nd2Loader() override;

    std::string class_name() const override { return "Nd2Loader"; }

    // The whole image in the file's axis order (loops..., C, Y, X[, S]); read once, then cached.
    NdArray load_image() override;
    const MetadataRecord& get_metadata() override;
    Dimensions get_dimensions() override;
    Plane get_slice(int64_t t = 0, int64_t z = 0, int64_t c = 0) override;
    SliceInfo get_slice_info(int64_t t = 0, int64_t z = 0, int64_t c = 0) override;
    void close() override;

private:
    Nd2File& _open();
    std::vector<int64_t> _plane_index(int64_t t, int64_t z, int64_t c);
    OrderedJson _acquisition();

    std::unique_ptr<Nd2File> _file;
    std::optional<NdArray> _full;
};

}  // namespace lumenfield
