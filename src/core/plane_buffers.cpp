#include "core/plane_buffers.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace lumenfield {

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// Below this a plane is an ordinary heap array: the page faults are few.
constexpr std::size_t MIN_POOLED = 4 * HUGE_PAGE;
// What is kept once released: a couple of planes, and never more than this in all.
constexpr std::size_t MAX_IDLE_BUFFERS = 2;
constexpr std::size_t MAX_IDLE_BYTES = std::size_t{256} << 20;

#ifdef __linux__
struct Mapping {
    void* base = nullptr;
    std::size_t length = 0;  // what was mapped: the usable size plus one huge page for alignment
};

class Pool {
public:
    // A kept mapping of exactly this length, if there is one.
    bool take(std::size_t length, Mapping& out) {
        std::lock_guard lock(_mutex);
        for (std::size_t i = 0; i < _idle.size(); ++i) {
            if (_idle[i].length != length) continue;
            out = _idle[i];
            _idle.erase(_idle.begin() + static_cast<std::ptrdiff_t>(i));
            _idle_bytes -= length;
            return true;
        }
        return false;
    }

    // Keeps a released mapping, the oldest kept ones making room; unmaps what does not fit.
    void give_back(Mapping m) {
        std::vector<Mapping> drop;
        {
            std::lock_guard lock(_mutex);
            if (m.length > MAX_IDLE_BYTES) {
                drop.push_back(m);
            } else {
                while (!_idle.empty() && (_idle.size() >= MAX_IDLE_BUFFERS || _idle_bytes + m.length > MAX_IDLE_BYTES)) {
                    drop.push_back(_idle.front());
                    _idle_bytes -= _idle.front().length;
                    _idle.erase(_idle.begin());
                }
                _idle.push_back(m);
                _idle_bytes += m.length;
            }
        }
        for (const Mapping& d : drop) ::munmap(d.base, d.length);
    }

    void release_all() {
        std::vector<Mapping> drop;
        {
            std::lock_guard lock(_mutex);
            drop.swap(_idle);
            _idle_bytes = 0;
        }
        for (const Mapping& d : drop) ::munmap(d.base, d.length);
    }

    std::size_t idle_bytes() {
        std::lock_guard lock(_mutex);
        return _idle_bytes;
    }

private:
    std::mutex _mutex;
    std::vector<Mapping> _idle;  // oldest first
    std::size_t _idle_bytes = 0;
};

// Never destroyed: arrays released during static destruction still give their mapping back.
Pool& pool() {
    static Pool* p = new Pool();
    return *p;
}
#endif

}  // namespace

PlaneBuffer take_plane_buffer(DType dtype, const Shape& shape) {
    std::size_t bytes = dtype_size(dtype);
    for (int64_t d : shape) {
        const auto n = static_cast<std::size_t>(std::max<int64_t>(d, 0));
        if (n != 0 && bytes > SIZE_MAX / n) throw std::bad_alloc();
        bytes *= n;
    }
#ifdef __linux__
    if (bytes >= MIN_POOLED && bytes <= SIZE_MAX - HUGE_PAGE) {
        const std::size_t length = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE + HUGE_PAGE;
        Mapping m;
        bool zeroed = false;
        if (!pool().take(length, m)) {
            void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (base == MAP_FAILED) throw std::bad_alloc();
            m = {base, length};
            zeroed = true;  // fresh anonymous memory reads as zeros
        }
        const auto at = (reinterpret_cast<std::uintptr_t>(m.base) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        auto* data = reinterpret_cast<std::byte*>(at);
        // Whole huge pages only: the plane's last partial one stays in small pages, as it is used.
        if (zeroed) ::madvise(data, bytes / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);  // advice only
        std::shared_ptr<void> owner(m.base, [m](void*) { pool().give_back(m); });
        return {NdArray::from_buffer(std::shared_ptr<const void>(owner, data), data, dtype, shape), zeroed};
    }
#endif
    return {NdArray::zeros(dtype, shape), true};
}

void release_idle_plane_buffers() {
#ifdef __linux__
    pool().release_all();
#endif
}

std::size_t idle_plane_buffer_bytes() {
#ifdef __linux__
    return pool().idle_bytes();
#else
    return 0;
#endif
}

}  // namespace lumenfield
