#pragma once
// Opening a file without holding the window: the loader is made, loaded, and its dimensions and
// first plane (as the window shows it in a view of the given size) read on a thread of its own
// while the window's thread goes on handling events (the window paints, the progress dialog's
// Cancel answers). After a Cancel the worker is left to end on
// its own (a stalled network drive may keep it a long while); it closes its loader and its result
// is dropped.
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/image_loader.h"
#include "ui/damaged_tiles.h"

class QProgressDialog;

namespace lumenfield {

struct OpenedImage {
    std::unique_ptr<ImageLoader> loader;
    Plane first_plane;
    // Tiles of the first plane that could not be read (left blank in it).
    std::vector<DamagedTile> damaged;
};

// What the dialog shows for a report of the loader (percent, message).
using OpenProgressText = std::function<QString(const std::string& message)>;

// Opens `path` behind `progress` (whose Cancel button it connects). Returns the opened image, or
// nothing when the user cancelled first. Errors of the open are rethrown here, on the caller's
// thread. `progress` values follow the loader's reports, never above 75.
// The loader keeps `view`, so the planes shown later come from the same level.
std::optional<OpenedImage> open_in_background(const std::string& path, const ViewSize& view, QProgressDialog& progress,
                                              const OpenProgressText& text);

// The same with the opening step given: `open` runs on the worker thread and reports through the
// callback it is handed.
using OpenStep = std::function<OpenedImage(const ProgressCallback& report)>;
std::optional<OpenedImage> open_in_background(OpenStep open, QProgressDialog& progress, const OpenProgressText& text);

}  // namespace lumenfield
