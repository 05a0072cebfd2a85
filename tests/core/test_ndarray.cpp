/*
 * Checks NdArray's strided views, its shape arithmetic and the lifetime of the memory under them.
 * Many tests fill an array with 0, 1, 2 and so on in C order, so an element's value is its flat
 * offset and a wrong stride or base pointer shows up as a wrong number. Others drop the owner
 * while a view lives on, or pass shapes whose size does not fit in 64 bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <numeric>

#include "core/ndarray.h"
#include "fixtures/test_support.h"

using namespace lumenfield;

namespace {
// The value equals the flat offset only up to 65536 elements; beyond that uint16_t wraps to 0.
NdArray iota_u16(Shape shape) {
    NdArray a = NdArray::zeros(DType::u16, std::move(shape));
    std::iota(a.ptr<uint16_t>(), a.ptr<uint16_t>() + a.size(), uint16_t{0});
    return a;
}
}  // namespace

TEST(NdArray, ViewsShareStorageAndIndexCorrectly) {
    NdArray a = iota_u16({2, 3, 4});
    NdArray plane = a[1];
    EXPECT_EQ(plane.shape(), (Shape{3, 4}));
    // Plane 1 starts at offset 12, so [2, 3] within it is 12 + 2 * 4 + 3 = 23.
    EXPECT_EQ(plane.at<uint16_t>({2, 3}), 23);
    EXPECT_EQ(plane.data(), a.data() + 12 * 2);  // a view, not a copy
    EXPECT_TRUE(plane.is_contiguous());

    NdArray col = a.take(2, 1);  // every [.., .., 1]
    EXPECT_EQ(col.shape(), (Shape{2, 3}));
    // Neighbours in col lie four elements apart in the source, so only a copy can pack them.
    EXPECT_FALSE(col.is_contiguous());
    NdArray c = col.copy();
    EXPECT_TRUE(c.is_contiguous());
    EXPECT_EQ(c.at<uint16_t>({1, 2}), 1 * 12 + 2 * 4 + 1);
}

TEST(NdArray, TransposeMoveaxisSqueezeReshape) {
    NdArray a = iota_u16({3, 2, 5});  // C x Y x X
    NdArray hwc = a.moveaxis(0, -1);
    EXPECT_EQ(hwc.shape(), (Shape{2, 5, 3}));
    // The axes are now Y, X, C, so {1, 4, 2} reads source element [2, 1, 4].
    EXPECT_EQ(hwc.at<uint16_t>({1, 4, 2}), 2 * 10 + 1 * 5 + 4);
    NdArray packed = hwc.contiguous();
    EXPECT_TRUE(packed.is_contiguous());
    EXPECT_EQ(packed.ptr<uint16_t>()[3], 1);  // [0,0,1] next to [0,0,0]

    NdArray b = iota_u16({1, 4, 1, 3});
    EXPECT_EQ(b.squeeze().shape(), (Shape{4, 3}));
    EXPECT_EQ(b.reshape({12}).at<uint16_t>({11}), 11);
    EXPECT_EQ(hwc.reshape({30}).at<uint16_t>({1}), 10);  // non-contiguous reshape copies in C order
    EXPECT_THROW(b.reshape({5}), std::invalid_argument);
    EXPECT_EQ(b.expand_dims(0).shape(), (Shape{1, 1, 4, 1, 3}));
}

TEST(NdArray, AstypeAndStorageOutlivesSource) {
    NdArray view;
    {
        NdArray a = iota_u16({4, 4});
        // The end is exclusive: rows 1 and 2 remain, so the view's [1, 0] is source row 2, value
        // 8.
        view = a.slice(0, 1, 3);
    }
    // The view keeps the heap block alive.
    EXPECT_EQ(view.at<uint16_t>({1, 0}), 8);
    NdArray f = view.astype(DType::f32);
    EXPECT_EQ(f.dtype(), DType::f32);
    EXPECT_FLOAT_EQ(f.at<float>({0, 3}), 7.0f);
    EXPECT_DOUBLE_EQ(view.value_as_double(std::vector<int64_t>{1, 1}), 9.0);
}

TEST(NdArray, OutOfRangeIndexThrows) {
    NdArray a = iota_u16({2, 2});
    // Index 2 is the first one past an axis of length 2, while the next call names an axis that
    // does not exist; both give the same exception type.
    EXPECT_THROW(a.take(0, 2), std::out_of_range);
    EXPECT_THROW(a.take(3, 0), std::out_of_range);
    EXPECT_THROW(a.at<uint16_t>({0, 5}), std::out_of_range);
}

TEST(NdArray, ShapeText) {
    EXPECT_EQ(shape_to_string({2, 3, 4}), "(2, 3, 4)");
    EXPECT_EQ(shape_to_string({5}), "(5,)");
    EXPECT_EQ(dtype_name(DType::i16), "int16");
}

TEST(MappedFile, ArrayViewsKeepMappingAlive) {
    lumenfield::test::TempDir dir;
    auto path = dir / "raw.bin";
    std::string bytes(64, '\0');
    for (int i = 0; i < 64; ++i) bytes[i] = static_cast<char>(i);
    lumenfield::test::write_bytes(path, bytes);

    NdArray plane;
    {
        // Both m and all end with this block, so plane alone must keep the file mapped. Each byte
        // holds its own file offset: 16 skipped bytes plus two planes of 16 gives the 48 expected
        // below.
        auto m = MappedFile::open(path.string());
        auto* base = const_cast<std::byte*>(m->data());
        NdArray all = NdArray::from_buffer(m, base + 16, DType::u8, {3, 4, 4});
        plane = all[2];
    }
    EXPECT_EQ(plane.at<uint8_t>({0, 0}), 16 + 32);
    EXPECT_THROW(MappedFile::open((dir / "missing").string()), std::runtime_error);
}

// Sizes read from a file multiply to anything: a product that wraps must never size a buffer.
TEST(NdArray, ShapesWhoseSizeOverflowsAreRefused) {
    EXPECT_EQ(checked_product({3, 4, 5}), 60);
    EXPECT_EQ(checked_product({}), 1);
    // A zero extent makes the product 0, even though 2^62 * 8 alone would overflow.
    EXPECT_EQ(checked_product({0, int64_t{1} << 62, 8}), 0);
    EXPECT_EQ(checked_product({int64_t{1045454532317448}, int64_t{952679208355716}}), std::nullopt);
    EXPECT_EQ(checked_product({int64_t{1} << 62, 2}), std::nullopt);
    EXPECT_EQ(checked_product({-1, 2}), std::nullopt);

    // The DICOM case: these two multiply to 32 in wrapping 64-bit arithmetic.
    const Shape wraps{int64_t{1045454532317448}, int64_t{952679208355716}};
    EXPECT_THROW(NdArray::zeros(DType::u8, wraps), std::length_error);
    EXPECT_THROW(NdArray::empty(DType::u16, {int64_t{1} << 62, 2}), std::length_error);  // elements fit, bytes do not
    auto owner = std::make_shared<std::vector<std::byte>>(64);
    // The wrapped product of 32 would seem to fit this 64-byte owner, so the refusal has to come
    // from the checked product and not from comparing sizes.
    EXPECT_THROW(NdArray::from_buffer(owner, owner->data(), DType::u8, wraps), std::length_error);
}
