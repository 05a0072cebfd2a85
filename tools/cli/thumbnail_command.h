#pragma once
// `thumbnail`: a small PNG of an image for file managers (the freedesktop thumbnailer convention).
#include <string>
#include <vector>

namespace lumenfield {

// Largest --size accepted: file managers ask for at most 1024 ("xx-large").
inline constexpr int64_t THUMBNAIL_MAX_SIZE = 4096;

// Throws CommandLineError for a mistake in the options.
int cmd_thumbnail(const std::vector<std::string>& args);

}  // namespace lumenfield
