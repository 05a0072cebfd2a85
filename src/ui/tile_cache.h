#pragma once
// The deep-zoom view's tiles in memory: least recently used first out once the pictures held pass
// a byte bound. GUI thread only.
#include <QImage>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/metadata.h"

namespace lumenfield {

struct TileKey {
    int level = 0;
    int64_t col = 0;
    int64_t row = 0;
    bool operator==(const TileKey&) const = default;
};

struct TileKeyHash {
    std::size_t operator()(const TileKey& k) const noexcept {
        const auto mix = [](std::size_t h, uint64_t v) { return h ^ (std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); };
        return mix(mix(std::hash<int>{}(k.level), static_cast<uint64_t>(k.col)), static_cast<uint64_t>(k.row));
    }
};

class TileCache {
public:
    static constexpr int64_t MIN_BYTES = int64_t{16} << 20;

    explicit TileCache(int64_t max_bytes) : _max_bytes(std::max(max_bytes, MIN_BYTES)) {}

    // The tile, now the most recently used; null when absent.
    const QImage* find(const TileKey& key);
    // Without touching its place in the order.
    bool contains(const TileKey& key) const { return _index.count(key) != 0; }
    const QImage* peek(const TileKey& key) const {
        auto it = _index.find(key);
        return it != _index.end() ? &it->second->second : nullptr;
    }
    // Keeps the tile (replacing one of the same key) and drops the least recently used ones until
    // the bound holds again. A tile larger than the whole bound is not kept.
    void insert(const TileKey& key, QImage image);
    void clear();

    int64_t bytes() const { return _bytes; }
    int64_t max_bytes() const { return _max_bytes; }
    std::size_t size() const { return _order.size(); }

    // The bound for this machine: the profile's "cache_size_mb", no more than the share of the safe
    // memory limit the memory profile gives caches.
    static int64_t budget_bytes(const OrderedJson& settings, double safe_memory_gb);

private:
    using Entry = std::pair<TileKey, QImage>;
    void _erase(std::list<Entry>::iterator it);

    int64_t _max_bytes;
    int64_t _bytes = 0;
    std::list<Entry> _order;  // most recently used first
    std::unordered_map<TileKey, std::list<Entry>::iterator, TileKeyHash> _index;
};

// Tiles whose read failed. A failure may pass (a network drive's hiccup), so a tile is asked for
// again after a pause that doubles each time; after MAX_ATTEMPTS failed reads it is given up for
// good (a damaged tile), and the coarser stand-in stays. GUI thread only.
class TileFailures {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int MAX_ATTEMPTS = 4;
    static constexpr std::chrono::milliseconds FIRST_PAUSE{500};

    explicit TileFailures(std::chrono::milliseconds first_pause = FIRST_PAUSE) : _first_pause(first_pause) {}

    // Counts a failed read at `now`; true when the tile is given up with it.
    bool failed(const TileKey& key, Clock::time_point now);
    // A read that succeeded: its past failures no longer count.
    void forget(const TileKey& key) { _tiles.erase(key); }
    // Whether the tile may be asked for at `now` (never failed, or its pause is over).
    bool may_read(const TileKey& key, Clock::time_point now) const;
    bool given_up(const TileKey& key) const;
    std::size_t given_up_count() const;
    // The end of the earliest pause still running at `now`; none when no tile waits for one.
    std::optional<Clock::time_point> next_retry(Clock::time_point now) const;
    void clear() { _tiles.clear(); }

private:
    struct Failure {
        int count = 0;
        Clock::time_point retry_at;
    };
    std::chrono::milliseconds _first_pause;
    std::unordered_map<TileKey, Failure, TileKeyHash> _tiles;
};

}  // namespace lumenfield
