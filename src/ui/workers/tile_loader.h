#pragma once
// Reads the deep-zoom view's tiles on worker threads of its own, so the window's thread never
// decodes. The view says which tiles it wants, most wanted first; each call replaces what still
// waits (tiles already being read carry on). Finished tiles arrive on the window's thread through
// `deliver`. The destructor gives up waiting tiles and drops the results of reads under way
// without waiting for them: the window never hangs on a stalled disk. Each thread owns what its
// read uses (the source, and through it the file's readers) until it ends, so nothing it touches
// is freed under it. Ask the source to cancel first to make reads end soon. Threads are
// registered with the window's worker shutdown, whose close sequence stops them (cancelling the
// source) and waits for them up to its deadline.
#include <QImage>
#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/tile_cache.h"
#include "ui/tile_source.h"

namespace lumenfield {

class WorkerShutdown;

class TileLoader {
public:
    // `deliver(key, image, error)` runs on `context`'s thread: image null and error set when the
    // read failed (threw), both empty when the read was given up (the source returned no picture).
    // Images come in the format the painter draws without a conversion: RGB32, or
    // ARGB32_Premultiplied for a tile with alpha.
    using Deliver = std::function<void(const TileKey& key, const QImage& image, const std::string& error)>;

    TileLoader(std::shared_ptr<TileSource> source, QObject* context, Deliver deliver, int threads = 0,
               WorkerShutdown* shutdown = nullptr);
    ~TileLoader();
    TileLoader(const TileLoader&) = delete;
    TileLoader& operator=(const TileLoader&) = delete;

    void request(std::vector<TileKey> wanted);
    // Tiles asked for and not yet delivered (waiting or being read).
    std::size_t outstanding() const;

private:
    struct Shared;
    static void _run(const std::shared_ptr<Shared>& s);
    static void _stop(Shared& s);
    std::shared_ptr<Shared> _shared;
};

}  // namespace lumenfield
