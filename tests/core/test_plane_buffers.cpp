// Plane buffers: fresh ones are zero, released ones come back for the next plane of their size,
// and only a bounded number are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/plane_buffers.h"

namespace lumenfield {
namespace {

bool all_zero(const NdArray& a) {
    const auto* p = a.data();
    return std::all_of(p, p + a.nbytes(), [](std::byte b) { return b == std::byte{0}; });
}

TEST(PlaneBuffers, FreshBuffersAreZeroAndReleasedOnesAreReused) {
#ifndef __linux__
    GTEST_SKIP() << "buffers are kept for reuse on Linux only";
#endif
    release_idle_plane_buffers();
    const Shape big{1536, 2048, 3};  // 9 MiB
    std::byte* first = nullptr;
    {
        PlaneBuffer b = take_plane_buffer(DType::u8, big);
        ASSERT_EQ(b.array.shape(), big);
        ASSERT_TRUE(b.array.is_contiguous());
        EXPECT_TRUE(b.zeroed);
        EXPECT_TRUE(all_zero(b.array));
        std::memset(b.array.data(), 7, b.array.nbytes());
        first = b.array.data();
        EXPECT_EQ(idle_plane_buffer_bytes(), 0u);
    }
    EXPECT_GT(idle_plane_buffer_bytes(), 0u);
    {
        // The same size again: the kept buffer, with what the last plane left in it.
        PlaneBuffer b = take_plane_buffer(DType::u8, big);
        EXPECT_FALSE(b.zeroed);
        EXPECT_EQ(b.array.data(), first);
        EXPECT_EQ(b.array.data()[0], std::byte{7});
        EXPECT_EQ(idle_plane_buffer_bytes(), 0u);
        // Another size while it is in use: a fresh one.
        PlaneBuffer other = take_plane_buffer(DType::u16, {1536, 4096});
        EXPECT_TRUE(other.zeroed);
        EXPECT_NE(other.array.data(), first);
    }
    release_idle_plane_buffers();
    EXPECT_EQ(idle_plane_buffer_bytes(), 0u);
}

TEST(PlaneBuffers, SmallPlanesAreOrdinaryArraysAndFewBuffersAreKept) {
#ifndef __linux__
    GTEST_SKIP() << "buffers are kept for reuse on Linux only";
#endif
    release_idle_plane_buffers();
    {
        PlaneBuffer small = take_plane_buffer(DType::f32, {100, 100});
        EXPECT_TRUE(small.zeroed);
        EXPECT_TRUE(all_zero(small.array));
    }
    EXPECT_EQ(idle_plane_buffer_bytes(), 0u);
    {
        std::vector<PlaneBuffer> many;
        for (int64_t k = 0; k < 6; ++k) many.push_back(take_plane_buffer(DType::u8, {1024, 8192 + 2048 * k}));
    }
    // Two are kept, at most 256 MiB in all.
    EXPECT_GT(idle_plane_buffer_bytes(), 0u);
    EXPECT_LE(idle_plane_buffer_bytes(), std::size_t{2} * (20u << 20));
    release_idle_plane_buffers();
}

}  // namespace
}  // namespace lumenfield
