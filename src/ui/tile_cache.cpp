/*
 * Holds decoded tiles within a byte bound, picks the level to draw, and paces new reads of tiles
 * that failed. The cache pairs a recency list, which owns the pictures, with a hash index of
 * iterators into it; list, index and byte total must change together. Failure records are kept
 * apart from the cache, and callers pass in the current time.
 */
#include "ui/tile_cache.h"

#include <algorithm>
#include <cmath>

#include "core/memory_detector.h"
#include "ui/tile_source.h"

namespace lumenfield {

const QImage* TileCache::find(const TileKey& key) {
    auto it = _index.find(key);
    if (it == _index.end()) return nullptr;
    // Splicing moves the node to the front without copying the picture, and the iterator held by
    // the index stays valid.
    _order.splice(_order.begin(), _order, it->second);
    return &it->second->second;
}

void TileCache::insert(const TileKey& key, QImage image) {
    // The old entry goes first so its bytes leave the total, even when the new picture is then too
    // large to keep.
    if (auto it = _index.find(key); it != _index.end()) _erase(it->second);
    const int64_t size = image.sizeInBytes();
    if (size > _max_bytes) return;
    _order.emplace_front(key, std::move(image));
    _index[key] = _order.begin();
    _bytes += size;
    while (_bytes > _max_bytes && !_order.empty()) _erase(std::prev(_order.end()));
}

void TileCache::_erase(std::list<Entry>::iterator it) {
    // Size and key are read through the iterator, so the list node is erased last.
    _bytes -= it->second.sizeInBytes();
    _index.erase(it->first);
    _order.erase(it);
}

void TileCache::clear() {
    _order.clear();
    _index.clear();
    _bytes = 0;
}

int64_t TileCache::budget_bytes(const OrderedJson& settings, double safe_memory_gb) {
    constexpr double MB = 1048576.0;
    double bytes = 512.0 * MB;
    if (auto it = settings.find("cache_size_mb"); it != settings.end() && it->is_number() && it->get<double>() > 0)
        bytes = it->get<double>() * MB;
    if (safe_memory_gb > 0) bytes = std::min(bytes, safe_memory_gb * MemoryDetector::CACHE_MEMORY_FRACTION * MemoryDetector::GB);
    return std::max(MIN_BYTES, static_cast<int64_t>(bytes));
}

int choose_tile_level(const std::vector<TileLevel>& levels, double source_per_screen) {
    int chosen = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // With downsamples 1, 4 and 16 and 5 source pixels per screen pixel, the limit is 5.05 and
        // index 1 is chosen.
        if (levels[i].downsample <= source_per_screen * 1.01 && levels[i].downsample >= levels[static_cast<std::size_t>(chosen)].downsample)
            chosen = static_cast<int>(i);
    }
    return chosen;
}

bool TileFailures::failed(const TileKey& key, Clock::time_point now) {
    Failure& f = _tiles[key];
    if (f.count >= MAX_ATTEMPTS) return false;
    ++f.count;
    // From 500 ms the pauses are 500, 1000 and 2000 ms.
    f.retry_at = now + _first_pause * (1 << std::min(f.count - 1, 16));
    return f.count >= MAX_ATTEMPTS;
}

bool TileFailures::may_read(const TileKey& key, Clock::time_point now) const {
    auto it = _tiles.find(key);
    return it == _tiles.end() || (it->second.count < MAX_ATTEMPTS && now >= it->second.retry_at);
}

bool TileFailures::given_up(const TileKey& key) const {
    auto it = _tiles.find(key);
    return it != _tiles.end() && it->second.count >= MAX_ATTEMPTS;
}

std::size_t TileFailures::given_up_count() const {
    return static_cast<std::size_t>(
        std::count_if(_tiles.begin(), _tiles.end(), [](const auto& entry) { return entry.second.count >= MAX_ATTEMPTS; }));
}

std::optional<TileFailures::Clock::time_point> TileFailures::next_retry(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    for (const auto& [key, f] : _tiles)
        if (f.count < MAX_ATTEMPTS && f.retry_at > now && (!next || f.retry_at < *next)) next = f.retry_at;
    return next;
}

}  // namespace lumenfield
