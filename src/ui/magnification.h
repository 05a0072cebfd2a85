#pragma once
// Microscope magnification for the viewer: the objective power a slide was scanned at (from its
// metadata, else from its pixel size, 0.25 um per pixel being 40x) and the presets a pathologist
// switches between.
#include <QString>
#include <array>
#include <optional>

#include "core/metadata.h"

namespace lumenfield {

inline constexpr std::array<double, 6> MAGNIFICATION_PRESETS = {1.0, 2.5, 5.0, 10.0, 20.0, 40.0};

// The magnification of one source pixel per screen pixel, or none when the record says nothing
// that gives it (no objective power, no pixel size).
std::optional<double> native_magnification(const MetadataRecord& metadata);

// "2.5x", "40x", "13.2x".
QString magnification_text(double magnification);

}  // namespace lumenfield
