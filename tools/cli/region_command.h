#pragma once
// `region`: one rectangle of a pyramid level, read through the same region reads the viewer draws
// its tiles with.
#include <optional>
#include <string>
#include <vector>

#include "core/ndarray.h"

namespace lumenfield {

// `plane` and `region` write raw samples the same way: OUT must be given and end in .png (8-bit
// display picture) or .tif/.tiff (the samples as read). Returns OUT; CommandLineError otherwise.
std::string plane_output_path(const std::string& command, const std::optional<std::string>& output);
void write_plane_output(const std::string& path, const Plane& plane);

// Throws CommandLineError for a mistake in the options.
int cmd_region(const std::vector<std::string>& args);

}  // namespace lumenfield
