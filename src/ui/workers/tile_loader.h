#pragma once
// Reads the deep-zoom view's tiles on worker threads of its own, so the window's thread never
// decodes. The view says which tiles it wants, most wanted first; each call replaces what still
// waits (tiles already being read carry on). Finished tiles arrive on the window's thread through
// `deliver`. The destructor gives up waiting tiles and drops the results of reads under way
// without waiting for them (they end on their own, keeping the source alive until then): the
// window never hangs on a stalled disk. Ask the source to cancel first to make them end soon.
#include <QImage>
#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/tile_cache.h"
#include "ui/tile_source.h"

namespace lumenfield {

class TileLoader {
public:
    // `deliver(key, image, error)` runs on `context`'s thread (image null and error set when the
    // read failed).
    using Deliver = std::function<void(const TileKey& key, const QImage& image, const std::string& error)>;

    TileLoader(std::shared_ptr<TileSource> source, QObject* context, Deliver deliver, int threads = 0);
    ~TileLoader();
    TileLoader(const TileLoader&) = delete;
    TileLoader& operator=(const TileLoader&) = delete;

    void request(std::vector<TileKey> wanted);
    // Tiles asked for and not yet delivered (waiting or being read).
    std::size_t outstanding() const;

private:
    struct Shared;
    static void _run(const std::shared_ptr<Shared>& s);
    std::shared_ptr<Shared> _shared;
};

}  // namespace lumenfield
