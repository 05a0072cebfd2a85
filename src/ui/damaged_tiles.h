#pragma once
// A plane shown even when some of its tiles cannot be read: the readable tiles are put together
// and each damaged one is left blank and named, so the viewer can hatch it and the window can say
// which level and tile it is. One bad tile no longer refuses a whole slide.
#include <QRect>
#include <QString>
#include <string>
#include <vector>

#include "core/image_loader.h"

namespace lumenfield {

struct DamagedTile {
    int64_t level = 0;
    int64_t column = 0, row = 0;  // in the level's tile grid
    QRect area;                   // in the shown plane's pixels
    std::string error;
};

struct ShownPlane {
    Plane plane;
    std::vector<DamagedTile> damaged;
};

// The plane at the loader's position as the window shows it (ImageLoader::get_shown_slice).
// When that read fails and the file has levels, the plane is read again tile by tile; tiles
// that fail stay zero and are listed. When no tile can be read, the first error is thrown.
ShownPlane read_shown_plane(ImageLoader& loader);

// "Level 2, tile (3, 5) could not be read: ... It is shown hatched." (the count of the others
// when there are more).
QString damaged_tiles_message(const std::vector<DamagedTile>& damaged);

}  // namespace lumenfield
