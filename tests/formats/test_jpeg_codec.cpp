// The shared JPEG decoder's limits: progressive streams of many scans are refused (each scan is
// a pass over the whole image), the way libjpeg-turbo's own tools refuse them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include <jpeglib.h>

#include "formats/codecs/jpeg_codec.h"

namespace lumenfield {
namespace {

// A 16 x 16 grey progressive JPEG with `refinements` + 2 scans: the DC coefficient in two scans,
// then the AC coefficients band by band, each band first at half precision and refined after
// (a legal script, as long as libjpeg-turbo's encoder takes it).
std::vector<std::byte> progressive_jpeg(int bands) {
    std::vector<jpeg_scan_info> scans;
    scans.push_back({1, {0}, 0, 0, 0, 1});
    scans.push_back({1, {0}, 0, 0, 1, 0});
    for (int k = 0; k < bands; ++k) {
        const int ss = 1 + k * 63 / bands, se = (k + 1) * 63 / bands;
        scans.push_back({1, {0}, ss, se, 0, 1});
    }
    for (int k = 0; k < bands; ++k) {
        const int ss = 1 + k * 63 / bands, se = (k + 1) * 63 / bands;
        scans.push_back({1, {0}, ss, se, 1, 0});
    }
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = 16;
    c.image_height = 16;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    c.scan_info = scans.data();
    c.num_scans = static_cast<int>(scans.size());
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) row[static_cast<std::size_t>(x)] = static_cast<unsigned char>(x * 13 + y * 7);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<std::byte> bytes(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + size);
    std::free(out);
    return bytes;
}

TEST(JpegDecoder, ProgressiveScansAreLimited) {
    struct Case {
        int bands;  // scans: 2 + 2 * bands
        bool decodes;
    } cases[] = {{10, true}, {49, true}, {50, false}, {63, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(2 + 2 * c.bands) + " scans");
        const std::vector<std::byte> jpeg = progressive_jpeg(c.bands);
        if (c.decodes) {
            const NdArray a = codecs::decode_jpeg(jpeg);
            EXPECT_EQ(a.shape(), (Shape{16, 16}));
        } else {
            try {
                codecs::decode_jpeg(jpeg);
                ADD_FAILURE() << "decoded";
            } catch (const codecs::JpegError& e) {
                EXPECT_STREQ(e.what(), "JPEG decoding failed: the progressive JPEG stream has more than 100 scans");
            }
        }
    }
}

}  // namespace
}  // namespace lumenfield
