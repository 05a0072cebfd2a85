#pragma once
// Pieces the stack writer and the pyramid writer share: reading a plane by bands of rows in the
// output's sample layout, and the exclusive partial file.
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "core/image_converter.h"
#include "core/ndarray.h"

namespace lumenfield {

class BaseLoader;
class PyramidAccess;

namespace export_detail {

// Rows of a plane as the output holds them: alpha dropped, a grey plane without a sample axis,
// the plan's sample type, contiguous. Whole-slide planes come from read_region band by band;
// other planes are read once whole (the last one is kept) and cut.
class PlaneBands {
public:
    PlaneBands(BaseLoader& loader, PyramidAccess* pyramid, const ConversionPlan& plan)
        : _loader(loader), _pyramid(pyramid), _plan(plan) {}

    // Rows [y, y + rows) of the rectangle (x0, y0, width, ...) of plane (t, z, c) at `level`.
    NdArray read(int64_t level, int64_t x0, int64_t y0, int64_t width, int64_t y, int64_t rows, int64_t t, int64_t z,
                 int64_t c);

private:
    NdArray _normalise(NdArray rows, int64_t expected_rows, int64_t expected_width) const;

    BaseLoader& _loader;
    PyramidAccess* _pyramid;
    const ConversionPlan& _plan;
    std::tuple<int64_t, int64_t, int64_t, int64_t> _whole_key{-1, -1, -1, -1};
    NdArray _whole;
};

// Writes the plan's pyramidal OME-TIFF to the open, empty file `fd` (taken over and closed),
// named `path` in messages. Ends with the data on disk. Throws ConversionCancelledError and
// std::runtime_error.
void write_pyramid(int fd, const std::string& path, BaseLoader& loader, PyramidAccess* pyramid,
                   const ConversionPlan& plan, const ImageConverter::ProgressCallback& progress,
                   const ImageConverter::CancelCallback& cancelled);

}  // namespace export_detail
}  // namespace lumenfield
