#pragma once
// What a frame provider gives the AI panel: the image to analyse (absent: none) and its metadata
// hint (absent: none).
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/ndarray.h"

namespace lumenfield {

using AIFrame = std::pair<std::optional<NdArray>, std::optional<std::string>>;
using AIFrameProvider = std::function<AIFrame()>;

}  // namespace lumenfield
