#pragma once
// Memory for large planes that are written whole by a reader (a whole-slide level, tile by tile).
//
// A fresh buffer costs the kernel's zero fill and a page fault for every page written; for a
// plane of tens of megabytes that is a fifth of a level's decode. Large buffers are therefore
// mapped with huge pages where the system allows them, and the last few released are kept for
// the next plane of the same size (a viewer stepping through levels, planes or files).
#include <cstddef>
#include <memory>

#include "core/ndarray.h"

namespace lumenfield {

struct PlaneBuffer {
    NdArray array;
    // True when the bytes are all zero (a fresh buffer); false for a reused one, whose bytes are
    // whatever the plane before it left, so the caller must write or clear every byte.
    bool zeroed = true;
};

// A C-contiguous array of `dtype` and `shape` for a plane about to be written. Small planes are
// ordinary zero-filled heap arrays. Throws std::bad_alloc when the memory cannot be had.
PlaneBuffer take_plane_buffer(DType dtype, const Shape& shape);

// Gives the kept buffers back to the system (memory pressure, tests).
void release_idle_plane_buffers();
// Bytes held in kept buffers that no array uses.
std::size_t idle_plane_buffer_bytes();

}  // namespace lumenfield
