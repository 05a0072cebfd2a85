#pragma once
// The tile sources of the window's planes: display tiles made with the same settings as the
// picture of the plane, from the loader's own levels (read on loaders of their own, one per
// reading thread, since a loader serves one thread) or, for a plane without levels, from the
// plane the window already holds.
#include <memory>
#include <string>
#include <vector>

#include "core/display_model.h"
#include "core/image_loader.h"
#include "ui/tile_source.h"

namespace lumenfield {

// Loaders of one open file that tile reads borrow, one per reading thread at a time. Kept for as
// long as the file is open, so showing another plane of it opens the file for no thread again.
class TileReaders;
std::shared_ptr<TileReaders> make_tile_readers(const std::string& path);

// Tiles made with the display settings of `layers` (as the window draws the picture; each layer of
// a composite names its channel, read at the plane's T and Z). Nothing when the shown plane has no
// finer detail than `max_display_size` shows, or a composite's layer does not say its channel. The
// layers' planes may be a reduced level (what the window holds of a slide): tiles still read the
// levels, and take only those planes' ranges.
std::shared_ptr<TileSource> make_plane_tile_source(ImageLoader& loader, const Plane& shown_plane,
                                                   const std::vector<DisplayLayer>& layers, int64_t max_display_size,
                                                   std::shared_ptr<TileReaders> readers = nullptr);

}  // namespace lumenfield
