// `lumenfield-cli share`, `preview` and `render --max-size` on a slide far larger than the pictures they make: run as the
// real program on a generated pyramid whose levels carry different patterns, so each picture shows
// the level it was made from.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/test_support.h"
#include "fixtures/tiff_fixtures.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;

// Makes pictures of several sizes from one generated slide and tells by their bright and dark
// quadrants which pyramid level each came from. The commands run first and leave their files in
// the fixture's folder; a single Python script then opens them all and asserts on sizes, patterns,
// metadata and scale bars. cli() merges stderr into the captured text, which the assertions print
// when a command fails.
int cli(const std::string& args, std::string* out = nullptr) {
    return test::run_command(std::string("'") + LUMENFIELD_CLI + "' " + args + " 2>&1 </dev/null", out);
}

class SlidePictureCli : public ::testing::Test {
protected:
    void SetUp() override { test::write_patterned_slide(dir / "slide.tif"); }
    std::string path(const std::string& name) const { return "'" + (dir / name).string() + "'"; }
    test::TempDir dir;
};

TEST_F(SlidePictureCli, PicturesAreMadeFromTheCoarsestLevelLargeEnough) {
    std::string out;
    ASSERT_EQ(cli("share " + path("slide.tif") + " -o " + path("pkg.zip"), &out), 0) << out;
    // Both pictures keep the slide's 4:3 shape: 1600 * 3 / 4 = 1200 and 512 * 3 / 4 = 384.
    EXPECT_NE(out.find("Preview 1600x1200, thumbnail 512x384"), std::string::npos) << out;
    ASSERT_EQ(cli("preview " + path("slide.tif") + " --size 1600 -o " + path("p1600.jpg"), &out), 0) << out;
    ASSERT_EQ(cli("preview " + path("slide.tif") + " --size 420 -o " + path("p420.jpg"), &out), 0) << out;
    ASSERT_EQ(cli("preview " + path("slide.tif") + " --size 2500 -o " + path("p2500.jpg"), &out), 0) << out;
    ASSERT_EQ(cli("render " + path("slide.tif") + " --max-size 1600 -o " + path("r1600.png"), &out), 0) << out;
    // Scale bars drawn on a picture from level 1 and on one from level 0 say the same length.
    ASSERT_EQ(cli("render " + path("slide.tif") + " --max-size 1600 --scale-bar -o " + path("bar1.png"), &out), 0) << out;
    ASSERT_EQ(cli("render " + path("slide.tif") + " --max-size 2500 --scale-bar -o " + path("bar0.png"), &out), 0) << out;
    // The shared snippet has to come first: the lines added here use quadrants(), numpy and Image
    // without defining or importing them.
    test::run_python(std::string(test::PATTERNED_SLIDE_QUADRANTS_PY) +
                     "import json, zipfile\n"
                     "d = r'" + dir.path().string() + "'\n"
                     "z = zipfile.ZipFile(d + '/pkg.zip')\n"
                     "got = quadrants(z.read('slide/preview.jpg'), (1200, 1600))\n"
                     "assert got == (1, 1, 0, 0), ('share preview', got)\n"
                     "got = quadrants(z.read('slide/thumbnail.jpg'), (384, 512))\n"
                     "assert got == (1, 1, 0, 0), ('share thumbnail', got)\n"
                     "summary = z.read('slide/summary.txt').decode()\n"
                     "assert 'Dimensions: 1x1x1x3000x4000' in summary, summary\n"
                     "meta = json.loads(z.read('slide/metadata.json'))['source']['dimensions']\n"
                     "assert (meta['width'], meta['height']) == (4000, 3000), meta\n"
                     "for name, shape, want in (('p1600.jpg', (1200, 1600), (1, 1, 0, 0)),\n"
                     "                          ('p420.jpg', (315, 420), (1, 0, 0, 1)),\n"
                     "                          ('p2500.jpg', (1875, 2500), (1, 0, 1, 0)),\n"
                     "                          ('r1600.png', (1200, 1600), (1, 1, 0, 0))):\n"
                     "    got = quadrants(open(d + '/' + name, 'rb').read(), shape)\n"
                     "    assert got == want, (name, got)\n"
                     "def bar_mm(name):\n"
                     "    p = numpy.asarray(Image.open(d + '/' + name))[..., 1] == 255\n"
                     "    p = p[p.shape[0] // 2:, p.shape[1] // 2:]  # the dark corner the bar is drawn in\n"
                     "    return p.sum(axis=1).max() * 40000 / (2 * p.shape[1])  # the slide is 40 m wide\n"
                     "assert abs(bar_mm('bar1.png') - bar_mm('bar0.png')) < 40, (bar_mm('bar1.png'), bar_mm('bar0.png'))\n");
}

}  // namespace
}  // namespace lumenfield
