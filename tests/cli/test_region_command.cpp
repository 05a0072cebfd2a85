// `lumenfield-cli region`, run as the real program: rectangles of pyramid levels and of a plain
// 16-bit plane written with their raw samples, and the mistakes it refuses without writing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;

// Cuts rectangles out of generated images with `region` and has Python compare the files written
// with the same slices of the source. cli() returns the exit code without judging it and merges
// stderr into the captured text, so the refusal tests can check both the code and the message. The
// fixture writes its images afresh for each test, from a fixed random seed.
int cli(const std::string& args, std::string* out = nullptr) {
    return test::run_command(std::string("'") + LUMENFIELD_CLI + "' " + args + " 2>&1 </dev/null", out);
}

class RegionCli : public ::testing::Test {
protected:
    void SetUp() override {
        test::run_python("import numpy, tifffile\n"
                         "r = numpy.random.default_rng(5)\n"
                         "full = r.integers(0, 256, size=(150, 203, 3), dtype=numpy.uint8)\n"
                         "half = r.integers(0, 256, size=(75, 101, 3), dtype=numpy.uint8)\n"
                         "with tifffile.TiffWriter(r'" + (dir / "pyramid.tif").string() + "') as w:\n"
                         "    w.write(full, tile=(32, 32), photometric='rgb')\n"
                         "    w.write(half, tile=(16, 16), photometric='rgb', subfiletype=1)\n"
                         "tifffile.imwrite(r'" + (dir / "grey.tif").string() + "',"
                         " r.integers(0, 65536, size=(2, 3, 40, 50), dtype=numpy.uint16), imagej=True, metadata={'axes': 'ZCYX'})\n");
    }
    // Quoted for the shell. File system checks and the Python snippets use dir / name instead,
    // without these quotes.
    std::string path(const std::string& name) const { return "'" + (dir / name).string() + "'"; }
    test::TempDir dir;
};

TEST_F(RegionCli, WritesExactlyTheRectangleOfTheLevelAndPlane) {
    // The rectangle ends exactly at the lower right corner of the 101x75 level: 90 + 11 = 101 and
    // 60 + 15 = 75.
    ASSERT_EQ(cli("region " + path("pyramid.tif") + " --level 1 --x 90 --y 60 --width 11 --height 15 -o " +
                  path("l1.tif")), 0);
    ASSERT_EQ(cli("region " + path("pyramid.tif") + " --x 0 --y 0 --width 203 --height 150 -o " + path("l0.tif")), 0);
    // Columns 7 to 26 and rows 3 to 32 of one plane, which is the slice [1, 2, 3:33, 7:27] below.
    // The 16-bit samples must come back unscaled.
    ASSERT_EQ(cli("region " + path("grey.tif") + " --z 1 --c 2 --x 7 --y 3 --width 20 --height 30 -o " + path("g.tif")), 0);
    ASSERT_EQ(cli("region " + path("pyramid.tif") + " --level 1 --x 0 --y 0 --width 40 --height 30 -o " +
                  path("l1.png")), 0);
    test::run_python("import numpy, tifffile\n"
                     "from PIL import Image\n"
                     "t = tifffile.TiffFile(r'" + (dir / "pyramid.tif").string() + "')\n"
                     "full, half = t.pages[0].asarray(), t.pages[1].asarray()\n"
                     "def same(name, want):\n"
                     "    got = tifffile.imread(r'" + dir.path().string() + "/' + name)\n"
                     "    assert got.dtype == want.dtype and got.shape == want.shape, (name, got.dtype, got.shape)\n"
                     "    assert (got == want).all(), name\n"
                     "same('l1.tif', half[60:75, 90:101])\n"
                     "same('l0.tif', full)\n"
                     "same('g.tif', tifffile.imread(r'" + (dir / "grey.tif").string() + "')[1, 2, 3:33, 7:27])\n"
                     "png = numpy.asarray(Image.open(r'" + (dir / "l1.png").string() + "'))\n"
                     "assert png.shape == (30, 40, 3) and (png == half[:30, :40]).all()\n");
}

TEST_F(RegionCli, MistakesAreRefusedAndWriteNothing) {
    // Exit code 1 goes with a well-formed request that the image or the size rules cannot satisfy,
    // 2 with a command line that is incomplete or not a number. In the first case 200 + 4 = 204
    // passes the width of 203 although the start lies inside.
    struct Case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"--x 200 --y 0 --width 4 --height 4", 1, "is not inside the level of 203x150"},
        {"--x 0 --y 0 --width 0 --height 4", 1, "Region size must be positive"},
        {"--level 2 --x 0 --y 0 --width 4 --height 4", 1, "Level 2 out of range [0, 1]"},
        {"--x 0 --y 0 --width 4", 2, "region needs --x, --y, --width and --height"},
        {"--x 0 --y 0 --width four --height 4", 2, "--width"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(cli("region " + path("pyramid.tif") + " " + c.args + " -o " + path("out.tif"), &out), c.status)
            << c.args;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
        EXPECT_FALSE(fs::exists(dir / "out.tif")) << c.args;
    }
    std::string out;
    // This rectangle is valid, so the refusal comes from the output name alone.
    EXPECT_EQ(cli("region " + path("pyramid.tif") + " --x 0 --y 0 --width 4 --height 4 -o " + path("out.jpg"), &out), 2);
}

}  // namespace
}  // namespace lumenfield
