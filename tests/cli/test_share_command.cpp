// `lumenfield-cli share` and `preview` on a slide far larger than the pictures they make: run as the
// real program on a generated pyramid whose levels carry different patterns, so the picture shows
// which level was read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;

int cli(const std::string& args, std::string* out = nullptr) {
    return test::run_command(std::string("'") + LUMENFIELD_CLI + "' " + args + " 2>&1 </dev/null", out);
}

class SlidePictureCli : public ::testing::Test {
protected:
    void SetUp() override {
        // Bright quadrants (top-left, top-right, bottom-left, bottom-right) of each level:
        // 0 = left half, 1 = top half, 2 = a checkerboard; the last page is a label of another shape.
        test::run_python("import numpy, tifffile\n"
                         "def level(h, w, tl, tr, bl, br):\n"
                         "    a = numpy.zeros((h, w, 3), numpy.uint8)\n"
                         "    a[:h // 2, :w // 2], a[:h // 2, w // 2:] = 255 * tl, 255 * tr\n"
                         "    a[h // 2:, :w // 2], a[h // 2:, w // 2:] = 255 * bl, 255 * br\n"
                         "    return a\n"
                         "with tifffile.TiffWriter(r'" + (dir / "slide.tif").string() + "') as w:\n"
                         "    w.write(level(3000, 4000, 1, 0, 1, 0), tile=(256, 256), photometric='rgb', compression='zlib')\n"
                         "    w.write(level(1500, 2000, 1, 1, 0, 0), tile=(256, 256), photometric='rgb', compression='zlib', subfiletype=1)\n"
                         "    w.write(level(750, 1000, 1, 0, 0, 1), tile=(256, 256), photometric='rgb', compression='zlib', subfiletype=1)\n"
                         "    w.write(numpy.full((600, 1800, 3), 255, numpy.uint8), photometric='rgb', subfiletype=1)\n");
    }
    std::string path(const std::string& name) const { return "'" + (dir / name).string() + "'"; }
    test::TempDir dir;
};

TEST_F(SlidePictureCli, PicturesAreMadeFromTheCoarsestLevelLargeEnough) {
    std::string out;
    ASSERT_EQ(cli("share " + path("slide.tif") + " -o " + path("pkg.zip"), &out), 0) << out;
    EXPECT_NE(out.find("Preview 1600x1200, thumbnail 512x384"), std::string::npos) << out;
    ASSERT_EQ(cli("preview " + path("slide.tif") + " --size 1600 -o " + path("p1600.jpg"), &out), 0) << out;
    ASSERT_EQ(cli("preview " + path("slide.tif") + " --size 420 -o " + path("p420.jpg"), &out), 0) << out;
    ASSERT_EQ(cli("preview " + path("slide.tif") + " --size 2500 -o " + path("p2500.jpg"), &out), 0) << out;
    test::run_python("import io, json, zipfile, numpy\n"
                     "from PIL import Image\n"
                     "d = r'" + dir.path().string() + "'\n"
                     "def quadrants(data, shape):\n"
                     "    a = numpy.asarray(Image.open(io.BytesIO(data)).convert('L'))\n"
                     "    assert a.shape == shape, a.shape\n"
                     "    h, w = shape\n"
                     "    return tuple(int(a[y * h // 4, x * w // 4] > 128) for y, x in ((1, 1), (1, 3), (3, 1), (3, 3)))\n"
                     "z = zipfile.ZipFile(d + '/pkg.zip')\n"
                     "got = quadrants(z.read('slide/preview.jpg'), (1200, 1600))\n"
                     "assert got == (1, 1, 0, 0), ('share preview', got)\n"
                     "got = quadrants(z.read('slide/thumbnail.jpg'), (384, 512))\n"
                     "assert got == (1, 1, 0, 0), ('share thumbnail', got)\n"
                     "summary = z.read('slide/summary.txt').decode()\n"
                     "assert 'Dimensions: 1x1x1x3000x4000' in summary, summary\n"
                     "meta = json.loads(z.read('slide/metadata.json'))['source']['dimensions']\n"
                     "assert (meta['width'], meta['height']) == (4000, 3000), meta\n"
                     "for name, shape, want in (('p1600', (1200, 1600), (1, 1, 0, 0)),\n"
                     "                          ('p420', (315, 420), (1, 0, 0, 1)),\n"
                     "                          ('p2500', (1875, 2500), (1, 0, 1, 0))):\n"
                     "    got = quadrants(open(d + '/' + name + '.jpg', 'rb').read(), shape)\n"
                     "    assert got == want, (name, got)\n");
}

}  // namespace
}  // namespace lumenfield
