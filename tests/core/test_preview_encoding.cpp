/*
 * Follows a plane through the preview path: fitting its size, reducing and stretching it to 8
 * bits, encoding it as JPEG and wrapping that in a base64 data URL. The early tests check each
 * step alone, and the last one runs the whole chain and decodes the result again. Array shapes are
 * height, width, channels, while fitted sizes are width, height, so the two read in opposite
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/preview_encoding.h"
#include "fixtures/test_support.h"
#include "formats/codecs/jpeg_codec.h"

namespace lumenfield {
namespace {

// T must match dtype, because the pointer is cast unchecked and the loop counts elements: a wider
// T would write past the buffer.
template <typename T> NdArray filled(DType dtype, Shape shape, T value) {
    NdArray a = NdArray::empty(dtype, std::move(shape));
    T* p = reinterpret_cast<T*>(a.data());
    for (int64_t i = 0; i < a.size(); ++i) p[i] = value;
    return a;
}

// Gathers 6 bits per character and emits a byte once 8 or more are pending. For "Zg==", Z is 25
// and g is 32, giving 12 bits of value 1632; shifted right by 4 that is 102, the letter f, and the
// 4 spare bits are dropped at the padding. The text must hold only alphabet characters and
// padding.
std::string base64_decode(const std::string& text) {
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char ch : text) {
        if (ch == '=') break;
        bits = (bits << 6) | static_cast<uint32_t>(ALPHABET.find(ch));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

// The span only points into the string, so the string must outlive the call.
NdArray decode(const std::string& jpeg) {
    return codecs::decode_jpeg(std::span(reinterpret_cast<const std::byte*>(jpeg.data()), jpeg.size()));
}

struct FitCase {
    int64_t width, height, max_edge;
    PreviewSize expected;
};

TEST(PreviewEncoding, FitSizeKeepsAspectNeverEnlargesNeverZero) {
    // The longer edge becomes max_edge and the other is rounded to nearest: 999 * 10 / 1000 = 9.99
    // gives 10, while 9.49 gives 9. A side that would round to 0, such as 1 * 420 / 10000, is
    // raised to 1, and an image that already fits is left as it is.
    const FitCase cases[] = {
        {4000, 3000, 420, {420, 315}}, {1, 10000, 420, {1, 420}},   {10000, 1, 420, {420, 1}},
        {2000, 1000, 512, {512, 256}}, {2000, 1000, 1600, {1600, 800}}, {300, 200, 512, {300, 200}},
        {300, 200, 1600, {300, 200}},  {420, 420, 420, {420, 420}},   {1000, 999, 10, {10, 10}},
        {1000, 949, 10, {10, 9}},      {999, 1000, 10, {10, 10}},     {3, 2, 1, {1, 1}},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " in " + std::to_string(c.max_edge));
        EXPECT_EQ(preview_fit_size(c.width, c.height, c.max_edge), c.expected);
    }
    EXPECT_THROW(preview_fit_size(10, 10, 0), std::invalid_argument);
}

TEST(PreviewEncoding, ReducedShapes) {
    struct Case {
        Shape shape;
        int64_t max_edge;
        Shape expected;
    } const cases[] = {
        {{1000, 2000, 3}, 512, {256, 512, 3}},
        {{10000, 1}, 420, {420, 1}},
        {{200, 300, 4}, 512, {200, 300, 3}},  // alpha dropped, size kept
        {{30, 40, 1}, 420, {30, 40}},         // one sample per pixel is grey
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shape_to_string(c.shape));
        EXPECT_EQ(prepare_preview_image(NdArray::zeros(DType::u16, c.shape), c.max_edge).shape(), c.expected);
    }
}

TEST(PreviewEncoding, StretchOverFiniteSamples) {
    // A constant image has no range to stretch, so its sign decides: a positive value turns white,
    // while zero, negative and all-NaN images turn black.
    EXPECT_EQ(prepare_preview_image(filled<uint16_t>(DType::u16, {4, 5}, 7), 420).at<uint8_t>({2, 3}), 255);
    EXPECT_EQ(prepare_preview_image(filled<uint16_t>(DType::u16, {4, 5}, 0), 420).at<uint8_t>({2, 3}), 0);
    EXPECT_EQ(prepare_preview_image(filled<float>(DType::f32, {3, 3}, -2.0f), 420).at<uint8_t>({1, 1}), 0);
    EXPECT_EQ(prepare_preview_image(filled<float>(DType::f32, {3, 3}, NAN), 420).at<uint8_t>({1, 1}), 0);

    // Only 10 and 20 are finite, so they set the range and map to 0 and 255. NaN and infinity come
    // out as 0 and must not widen it.
    NdArray f = NdArray::empty(DType::f32, {1, 4});
    float* p = reinterpret_cast<float*>(f.data());
    p[0] = 10.0f;
    p[1] = std::numeric_limits<float>::quiet_NaN();
    p[2] = 20.0f;
    p[3] = std::numeric_limits<float>::infinity();
    const NdArray out = prepare_preview_image(f, 420);
    EXPECT_EQ(out.at<uint8_t>({0, 0}), 0);
    EXPECT_EQ(out.at<uint8_t>({0, 1}), 0);
    EXPECT_EQ(out.at<uint8_t>({0, 2}), 255);
    EXPECT_EQ(out.at<uint8_t>({0, 3}), 0);

    // Colour: one range over all channels, so the balance between them holds.
    NdArray rgb = NdArray::empty(DType::u16, {1, 1, 3});
    uint16_t* q = reinterpret_cast<uint16_t*>(rgb.data());
    // The range 1000 to 1255 is exactly 255 wide, so each output is the sample less 1000.
    // Stretching each channel by itself would lose the 100 in the middle.
    q[0] = 1000;
    q[1] = 1100;
    q[2] = 1255;
    const NdArray c = prepare_preview_image(rgb, 420);
    EXPECT_EQ(c.at<uint8_t>({0, 0, 0}), 0);
    EXPECT_EQ(c.at<uint8_t>({0, 0, 1}), 100);
    EXPECT_EQ(c.at<uint8_t>({0, 0, 2}), 255);
}

TEST(PreviewEncoding, InvalidImagesFailWithTheirMessages) {
    // Two and five channels are refused, while one, three and four pass in the other tests. The
    // shape messages carry the offending shape, so its text form is part of what is checked.
    struct Case {
        NdArray plane;
        const char* message;
    } const cases[] = {
        {NdArray(), "Image data is empty"},
        {NdArray::zeros(DType::u8, {0, 5}), "Image data is empty"},
        {NdArray::zeros(DType::u8, {5}), "Unsupported image shape: (5,)"},
        {NdArray::zeros(DType::u8, {2, 3, 4, 5}), "Unsupported image shape: (2, 3, 4, 5)"},
        {NdArray::zeros(DType::u8, {2, 3, 2}), "Unsupported channel count: 2"},
        {NdArray::zeros(DType::u8, {2, 3, 5}), "Unsupported channel count: 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THROW_MSG(prepare_preview_image(c.plane, 420), std::invalid_argument, c.message);
    }
}

TEST(PreviewEncoding, BaselineJpegKeepsGreySingleChannel) {
    struct Case {
        Shape shape;
        Shape decoded;
    } const cases[] = {
        {{20, 30}, {20, 30}},
        {{20, 30, 1}, {20, 30}},
        {{20, 30, 3}, {20, 30, 3}},
        {{20, 30, 4}, {20, 30, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shape_to_string(c.shape));
        const std::string jpeg = encode_preview_jpeg(prepare_preview_image(filled<uint8_t>(DType::u8, c.shape, 90), 420), 42);
        ASSERT_GT(jpeg.size(), 4u);
        // These two bytes open every JPEG stream. Searching for the frame markers below works on
        // raw bytes because compressed data puts a zero after each 0xff, so pixels cannot imitate
        // a marker.
        EXPECT_EQ(jpeg.substr(0, 2), "\xff\xd8");
        EXPECT_NE(jpeg.find("\xff\xc0"), std::string::npos);  // baseline frame
        EXPECT_EQ(jpeg.find("\xff\xc2"), std::string::npos);  // not progressive
        EXPECT_EQ(decode(jpeg).shape(), c.decoded);
    }
    // The values just outside the accepted quality range of 1 to 100.
    EXPECT_THROW(encode_preview_jpeg(NdArray::zeros(DType::u8, {4, 4}), 0), std::invalid_argument);
    EXPECT_THROW(encode_preview_jpeg(NdArray::zeros(DType::u8, {4, 4}), 101), std::invalid_argument);
}

TEST(PreviewEncoding, Base64) {
    // One, two and three bytes cover both paddings and none. The last case has bytes above 0x7f,
    // which would spoil the result if a signed char were widened without masking.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
    for (const auto& [raw, encoded] : cases) EXPECT_EQ(base64_encode(raw), encoded);
}

TEST(PreviewEncoding, DataUrlOfALargePlane) {
    // No edge or quality is passed, so this also pins the defaults: a longest edge of 420 and the
    // label "low". The height is 3000 * 420 / 4000 = 315.
    const JpegDataUrl url = create_jpeg_data_url(filled<uint8_t>(DType::u8, {3000, 4000}, 128));
    EXPECT_EQ(url.width, 420);
    EXPECT_EQ(url.height, 315);
    const OrderedJson j = url.to_json();
    EXPECT_EQ(j["mime_type"], "image/jpeg");
    EXPECT_EQ(j["quality"], "low");
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_EQ(url.data_url.substr(0, prefix.size()), prefix);
    // The prefix has to be cut off first, since its colon and semicolon are not base64 characters.
    const NdArray back = decode(base64_decode(url.data_url.substr(prefix.size())));
    EXPECT_EQ(back.shape(), (Shape{315, 420}));
}

}  // namespace
}  // namespace lumenfield
