// `lumenfield-cli thumbnail`, run as the real program: the size file managers ask for, the
// reduced level a slide's thumbnail comes from, a composite of channels, and files that cannot
// be read (exit 1, nothing written, an earlier file left as it was).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;

// Runs the thumbnail command on image files that a Python script writes once for the whole suite,
// then checks the exit status and reads the resulting PNG back with Pillow. The tests expect 0 for
// success, 1 for a picture that cannot be made and 2 for a wrong command line. They share one
// directory through the static pointer dir, so an output name used by one test must not be relied
// on as absent by another. Arguments are pasted into a shell command, which is why file names go
// through path().
int cli(const std::string& args) {
    return test::run_command(std::string("'") + LUMENFIELD_CLI + "' " + args + " >/dev/null 2>&1 </dev/null");
}

class ThumbnailCli : public ::testing::Test {
protected:
    // The files are made here and not per test because the inputs never change and starting Python
    // with numpy is slow. The fixed random seed gives the same samples for a given numpy. numpy
    // shapes are rows first, so (300, 500) is a picture 500 wide and 300 high.
    static void SetUpTestSuite() {
        dir = new test::TempDir();
        const std::string d = dir->path().string();
        // The pyramid is written intact and then damaged: its 2048 x 1536 base has 8 x 6 = 48
        // tiles, and their offsets in the first page are overwritten with a position near 4 GiB.
        // The reduced pages, 768x1024, 384x512 and 192x256, keep their own offsets and stay
        // readable.
        test::run_python(
            "import numpy, struct, tifffile\n"
            "d = r'" + d + "'\n"
            "r = numpy.random.default_rng(5)\n"
            "tifffile.imwrite(d + '/wide.tif', r.integers(0, 4000, size=(300, 500), dtype=numpy.uint16))\n"
            "tifffile.imwrite(d + '/odd.tif', r.integers(0, 4000, size=(237, 352), dtype=numpy.uint16))\n"
            "tifffile.imwrite(d + '/tiny.tif', numpy.full((20, 30), 7, numpy.uint8))\n"
            "tifffile.imwrite(d + '/rgb.tif', r.integers(0, 255, size=(120, 90, 3), dtype=numpy.uint8), photometric='rgb')\n"
            "# Channel 0 bright on the left half only, channel 1 on the right half only.\n"
            "a = numpy.zeros((2, 64, 64), numpy.uint16)\n"
            "a[0, :, :32] = 1000; a[1, :, 32:] = 1000\n"
            "tifffile.imwrite(d + '/two.tif', a, imagej=True, metadata={'axes': 'CYX'})\n"
            "# A pyramid of reduced pages whose full-resolution tiles lie beyond the end of the file:\n"
            "# a thumbnail that decodes level 0 fails.\n"
            "base = r.integers(0, 255, size=(2048, 1536, 3), dtype=numpy.uint8)\n"
            "with tifffile.TiffWriter(d + '/pyramid.tif') as w:\n"
            "    w.write(base, tile=(256, 256), photometric='rgb')\n"
            "    for k in (2, 4, 8):\n"
            "        w.write(base[::k, ::k], tile=(256, 256), photometric='rgb', subfiletype=1)\n"
            "with tifffile.TiffFile(d + '/pyramid.tif') as t:\n"
            "    tag = t.pages[0].tags['TileOffsets']\n"
            "    where, count = tag.valueoffset, len(tag.value)\n"
            "with open(d + '/pyramid.tif', 'r+b') as f:\n"
            "    f.seek(where)\n"
            "    f.write(struct.pack('<%dI' % count, *([0xFFFFFF00] * count)))\n");
    }
    static void TearDownTestSuite() {
        delete dir;
        // Lets a repeated run of the suite, as with --gtest_repeat, start again from a null
        // pointer.
        dir = nullptr;
    }
    // The result carries shell quotes, so it fits shell commands but not Python snippets or
    // std::filesystem calls; those build the path from dir.
    static std::string path(const std::string& name) { return test::shell_quoted((dir->path() / name).string()); }
    // i.size is a pair and the mode is appended to it to fill the three places of the format:
    // (128, 77) and L print as "128x77 L". The line end is stripped so that the text compares
    // directly with SizeCase::want.
    static std::string png_size(const std::string& name) {
        std::string out;
        test::run_command(test::system_python() + " -c \"from PIL import Image; i = Image.open(r'" +
                              (dir->path() / name).string() + "'); print('%dx%d %s' % (i.size + (i.mode,)))\"",
                          &out);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    static test::TempDir* dir;
};
test::TempDir* ThumbnailCli::dir = nullptr;

struct SizeCase {
    // Also the stem of the output name, together with size: wide.tif at 128 is written to
    // wide.tif-128.png, so two sizes of one file do not overwrite each other.
    std::string file;
    std::string size;
    std::string want;  // "WxH MODE"
};

// The long side takes the size asked for and the short side is rounded to the nearest pixel:
// 500x300 at 128 gives 300 * 128 / 500 = 76.8, so 77, and at 256 it gives 153.6, so 154. For
// 352x237 at 128 the short side is 86.2, so 86.
TEST_F(ThumbnailCli, LongSideIsTheSizeAskedForAndNeverEnlarged) {
    const SizeCase cases[] = {
        {"wide.tif", "128", "128x77 L"},
        {"wide.tif", "256", "256x154 L"},
        {"odd.tif", "128", "128x86 L"},     // reduced by a step of 2 across, 1 down: still 128
        {"tiny.tif", "128", "30x20 L"},     // smaller than asked: kept as it is
        {"rgb.tif", "60", "45x60 RGB"},
        {"pyramid.tif", "200", "150x200 RGB"},  // from a reduced page; level 0 is unreadable
        {"pyramid.tif", "1024", "768x1024 RGB"},
    };
    for (const SizeCase& c : cases) {
        const std::string out = c.file + "-" + c.size + ".png";
        // Stops at a failed command, since png_size() would have no picture to open.
        ASSERT_EQ(cli("thumbnail " + path(c.file) + " " + path(out) + " --size " + c.size), 0) << c.file << " " << c.size;
        EXPECT_EQ(png_size(out), c.want) << c.file << " " << c.size;
    }
    // The reduced pages alone cannot make a larger picture than the level above them.
    EXPECT_EQ(cli("thumbnail " + path("pyramid.tif") + " " + path("too-large.png") + " --size 1600"), 1);
}

// The source is 64x64 and 64 is asked for, so nothing is scaled and the colour edge stays at
// column 32. getpixel takes x before y: columns 8 and 56 lie well inside the left and right
// halves.
TEST_F(ThumbnailCli, SeveralChannelsShowAsAColourComposite) {
    ASSERT_EQ(cli("thumbnail " + path("two.tif") + " " + path("two.png") + " --size 64"), 0);
    // Two channels take green and magenta: the left half green, the right half magenta.
    test::run_python("from PIL import Image\n"
                     "p = Image.open(r'" + (dir->path() / "two.png").string() + "')\n"
                     "assert p.mode == 'RGB', p.mode\n"
                     "left, right = p.getpixel((8, 32)), p.getpixel((56, 32))\n"
                     "assert left[0] < 50 and left[1] > 200 and left[2] < 50, left\n"
                     "assert right[0] > 200 and right[1] < 50 and right[2] > 200, right\n");
}

TEST_F(ThumbnailCli, UnreadableFilesWriteNothing) {
    // Keeps the start of a real TIFF but loses most of its data, so the file looks right by its
    // first bytes and fails later.
    test::run_command("head -c 3000 " + path("pyramid.tif") + " > " + path("cut.tif"));
    test::run_command("head -c 5000 /dev/urandom > " + path("noise.czi"));
    // Four bytes in all, with the marker at the very start; a standard DICOM file has it after a
    // 128-byte preamble.
    test::run_command("printf 'DICM' > " + path("short.dcm"));
    // The list holds plain C strings, and each is turned into a std::string for path().
    // missing.svs is not created anywhere, which covers the absent file.
    for (const std::string name : {"cut.tif", "noise.czi", "short.dcm", "missing.svs"}) {
        EXPECT_EQ(cli("thumbnail " + path(name) + " " + path("bad.png") + " --size 64"), 1) << name;
        EXPECT_FALSE(fs::exists(dir->path() / "bad.png")) << name;
    }
    // A thumbnail already in place stays as it was when the next one fails.
    ASSERT_EQ(cli("thumbnail " + path("wide.tif") + " " + path("kept.png") + " --size 32"), 0);
    // The bytes are compared, not just the presence of the file, so a truncated or rewritten
    // thumbnail would be noticed. The second call also asks for another size.
    const std::string before = test::read_bytes(dir->path() / "kept.png");
    EXPECT_EQ(cli("thumbnail " + path("cut.tif") + " " + path("kept.png") + " --size 64"), 1);
    EXPECT_EQ(test::read_bytes(dir->path() / "kept.png"), before);
}

// The input is a readable file, so what is wrong lies in the arguments: no output name, a size of
// 0, 5000 or a word, or --frame 2 on a file with a single page. Status 2 keeps these apart from
// the 1 of unreadable files.
TEST_F(ThumbnailCli, MistakesAreUsageErrors) {
    for (const std::string& args : {"thumbnail " + path("wide.tif"),
                                    "thumbnail " + path("wide.tif") + " " + path("x.png") + " --size 0",
                                    "thumbnail " + path("wide.tif") + " " + path("x.png") + " --size 5000",
                                    "thumbnail " + path("wide.tif") + " " + path("x.png") + " --size big",
                                    "thumbnail " + path("wide.tif") + " " + path("x.png") + " --frame 2"}) {
        EXPECT_EQ(cli(args), 2) << args;
    }
    // One check after the loop is enough, as the four commands with an output all name x.png.
    EXPECT_FALSE(fs::exists(dir->path() / "x.png"));
}

}  // namespace
}  // namespace lumenfield
