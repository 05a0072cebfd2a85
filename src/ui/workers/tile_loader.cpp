#include "ui/workers/tile_loader.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_set>

#include "core/parallel_for.h"
#include "ui/workers/worker_shutdown.h"

namespace lumenfield {

struct TileLoader::Shared {
    std::shared_ptr<TileSource> source;
    QPointer<QObject> context;
    Deliver deliver;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<TileKey> waiting;
    std::unordered_set<TileKey, TileKeyHash> reading;
    bool stop = false;
};

void TileLoader::_run(const std::shared_ptr<Shared>& s) {
    std::unique_lock lock(s->mutex);
    while (true) {
        s->wake.wait(lock, [&] { return s->stop || !s->waiting.empty(); });
        if (s->stop) break;
        const TileKey key = s->waiting.front();
        s->waiting.pop_front();
        s->reading.insert(key);
        lock.unlock();
        QImage image;
        std::string error;
        try {
            image = s->source->read_tile(key.level, key.col, key.row);
            // Converted here once, not by the painter on every paint: 32-bit pictures are drawn
            // as they are. A grey tile takes four times its bytes, counted so by the cache.
            const QImage::Format paint_format =
                image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
            if (!image.isNull() && image.format() != paint_format) {
                image = image.convertToFormat(paint_format);
                if (image.isNull()) throw std::bad_alloc();
            }
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        lock.lock();
        if (s->stop) break;
        // Queued to the context's thread while the loader still exists (the destructor takes the
        // lock before it lets go of the context), dropped by Qt if the context goes first.
        QObject* context = s->context.data();
        if (context != nullptr) {
            std::weak_ptr<TileLoader::Shared> weak = s;
            QMetaObject::invokeMethod(
                context,
                [weak, key, image = std::move(image), error = std::move(error)] {
                    auto shared = weak.lock();
                    if (!shared) return;
                    {
                        // Counted as being read until it lands, so a request meanwhile does not
                        // ask for it again.
                        std::lock_guard guard(shared->mutex);
                        shared->reading.erase(key);
                        if (shared->stop) return;
                    }
                    shared->deliver(key, image, error);
                },
                Qt::QueuedConnection);
        }
    }
}

TileLoader::TileLoader(std::shared_ptr<TileSource> source, QObject* context, Deliver deliver, int threads,
                       WorkerShutdown* shutdown)
    : _shared(std::make_shared<Shared>()) {
    _shared->source = std::move(source);
    _shared->context = context;
    _shared->deliver = std::move(deliver);
    // One reader per spare core, at least one and at most four: each read may itself spread its
    // decoding over the shared pool.
    if (threads <= 0) threads = std::clamp(parallel_threads() - 1, 1, 4);
    for (int i = 0; i < threads; ++i) {
        // Without a parent, deleted once it has finished: a read stalled past the loader's end
        // carries on alone, holding what it reads.
        QThread* thread = QThread::create([s = _shared] { _run(s); });
        thread->setObjectName(QStringLiteral("TileLoader"));
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        if (shutdown != nullptr) {
            std::weak_ptr<Shared> weak = _shared;
            shutdown->track(thread, [weak] {
                if (auto s = weak.lock()) {
                    _stop(*s);
                    s->source->cancel();
                }
            });
        }
        thread->start();
    }
}

void TileLoader::_stop(Shared& s) {
    std::lock_guard lock(s.mutex);
    s.stop = true;
    s.waiting.clear();
    s.context = nullptr;
    s.wake.notify_all();
}

TileLoader::~TileLoader() { _stop(*_shared); }

void TileLoader::request(std::vector<TileKey> wanted) {
    std::lock_guard lock(_shared->mutex);
    _shared->waiting.clear();
    for (const TileKey& key : wanted) {
        if (_shared->reading.count(key) == 0) _shared->waiting.push_back(key);
    }
    _shared->wake.notify_all();
}

std::size_t TileLoader::outstanding() const {
    std::lock_guard lock(_shared->mutex);
    return _shared->waiting.size() + _shared->reading.size();
}

}  // namespace lumenfield
