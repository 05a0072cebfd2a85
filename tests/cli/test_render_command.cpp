// `lumenfield-cli render`, run as the real program: a composite checked against numpy's reading of
// the formula, the scale bar, and the mistakes it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;

// Renders generated images to PNG with `render` and checks the pictures with Python: sample values
// against a second implementation of the formula, the place of the scale bar, and the reduced
// size. cli() throws away all output and returns only the exit code, so refusals are judged by
// that code and by the absence of a file. Each test gets its own freshly written set of images.
int cli(const std::string& args) {
    return test::run_command(std::string("'") + LUMENFIELD_CLI + "' " + args + " >/dev/null 2>&1 </dev/null");
}

class RenderCli : public ::testing::Test {
protected:
    void SetUp() override {
        test::run_python("import numpy, tifffile\n"
                         "r = numpy.random.default_rng(3)\n"
                         "a = r.integers(0, 4096, size=(2, 3, 40, 50), dtype=numpy.uint16)\n"
                         "tifffile.imwrite(r'" + (dir / "three.tif").string() + "', a, imagej=True,"
                         " resolution=(2.0, 2.0), metadata={'axes': 'ZCYX', 'unit': 'um'})\n"
                         "tifffile.imwrite(r'" + (dir / "big.tif").string() + "', numpy.zeros((600, 800), numpy.uint16),"
                         " imagej=True, resolution=(2.0, 2.0), metadata={'unit': 'um'})\n"
                         "tifffile.imwrite(r'" + (dir / "plain.tif").string() + "', numpy.zeros((50, 60), numpy.uint16))\n"
                         "tifffile.imwrite(r'" + (dir / "wide.tif").string() + "', numpy.zeros((3000, 4000), numpy.uint8))\n");
    }
    std::string path(const std::string& name) const { return "'" + (dir / name).string() + "'"; }
    test::TempDir dir;
};

TEST_F(RenderCli, CompositeFollowsTheFormula) {
    // Each channel uses a different path: a fixed window, an automatic window with gamma, and an
    // inverted window.
    ASSERT_EQ(cli("render " + path("three.tif") + " --channel 0:red:100-3000 --channel 1:green:auto:gamma=2"
                  " --channel 2:cyan:0-4095:invert --z 1 -o " + path("out.png")),
              0);
    test::run_python("import numpy, tifffile\n"
                     "from PIL import Image\n"
                     "a = tifffile.imread(r'" + (dir / "three.tif").string() + "').astype(float)[1]\n"
                     "got = numpy.asarray(Image.open(r'" + (dir / "out.png").string() + "')).astype(int)\n"
                     "def level(v, lo, hi, g=1.0, inv=False):\n"
                     "    t = numpy.clip((v - lo) / (hi - lo), 0, 1)\n"
                     "    t = 1 - t if inv else t\n"
                     "    return numpy.floor(t ** (1 / g) * 255)\n"
                     "lo, hi = numpy.percentile(a[1], [0.1, 99.9])\n"
                     "r = level(a[0], 100, 3000); g = level(a[1], lo, hi, 2.0); c = level(a[2], 0, 4095, inv=True)\n"
                     "want = numpy.clip(numpy.stack([r, g + c, c], -1), 0, 255)\n"
                     "assert got.shape == want.shape, (got.shape, want.shape)\n"
                     "d = numpy.abs(got - want).max()\n"
                     "assert d <= 1, d\n");
}

TEST_F(RenderCli, ScaleBarNeedsACalibration) {
    ASSERT_EQ(cli("render " + path("big.tif") + " --scale-bar -o " + path("bar.png")), 0);
    // The bar is drawn white on a constant dark plane, in the lower right corner only.
    test::run_python("import numpy\nfrom PIL import Image\n"
                     "p = numpy.asarray(Image.open(r'" + (dir / "bar.png").string() + "'))\n"
                     "ys, xs = numpy.nonzero(p == 255)\n"
                     "assert len(xs) > 0 and xs.min() > 400 and ys.min() > 450, (xs.min(), ys.min())\n");
    EXPECT_EQ(cli("render " + path("plain.tif") + " --scale-bar -o " + path("none.png")), 1);
    EXPECT_FALSE(fs::exists(dir / "none.png"));
}

TEST_F(RenderCli, ReducedPictureKeepsTheShape) {
    // 4000 x 3000 is pre-sampled every 2nd column but every row; the picture is still 4:3.
    ASSERT_EQ(cli("render " + path("wide.tif") + " --max-size 1600 -o " + path("wide.png")), 0);
    // Pillow gives the size as width, height. Both sides shrink by 0.4; taking the pre-sampled
    // 2000x3000 for the true shape would give an upright picture.
    test::run_python("from PIL import Image\n"
                     "size = Image.open(r'" + (dir / "wide.png").string() + "').size\n"
                     "assert size == (1600, 1200), size\n");
}

TEST_F(RenderCli, MistakesAreRefused) {
    // An unknown colour, an unsupported output type, a reversed window and a missing input are
    // usage errors.
    for (const std::string& args : {"render " + path("three.tif") + " --channel 0:purple -o " + path("x.png"),
                                    "render " + path("three.tif") + " --channel 0:red -o " + path("x.jpg"),
                                    "render " + path("three.tif") + " --channel 0:red:9-1 -o " + path("x.png"),
                                    "render --channel 0:red -o " + path("x.png")}) {
        EXPECT_EQ(cli(args), 2) << args;
    }
    // The option is well formed, but the file has only channels 0 to 2, so the code is 1 instead
    // of 2.
    EXPECT_EQ(cli("render " + path("three.tif") + " --channel 5:red -o " + path("x.png")), 1);
    EXPECT_FALSE(fs::exists(dir / "x.png"));
}

}  // namespace
}  // namespace lumenfield
