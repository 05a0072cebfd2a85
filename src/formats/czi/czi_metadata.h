#pragma once
// Pixel size and acquisition details from the CZI metadata XML. Text scanning, not a full XML
// parser: the document is large and only a few well-known elements are wanted. Never throws.
#include <optional>
#include <string>

#include "core/metadata.h"

namespace lumenfield {

// The "spatial_calibration" record (source "CZI XML metadata"), or nothing.
std::optional<OrderedJson> czi_spatial_calibration(const std::string& xml);

// The "acquisition" map (label -> display text), in the documented label order; empty when
// nothing was found.
OrderedJson czi_acquisition_details(const std::string& xml);

}  // namespace lumenfield
