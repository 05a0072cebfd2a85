// `lumenfield-cli key` and `preview`, run as the real program on files written here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/metadata.h"
#include "fixtures/test_support.h"
#include "formats/codecs/jpeg_codec.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;

// Runs the program on images written once for the whole suite and checks the JSON, JPEG files,
// data URL and exit codes it gives back. cli() expects success unless the caller passes a status
// pointer, in which case judging the exit code is left to the caller. It drops stderr, so the test
// that reads an error message builds its own command line. Pictures are read back through decode()
// and judged by shape and by a few samples.
std::string cli(const std::string& args, int* status = nullptr) {
    std::string out;
    const int rc = test::run_command(std::string("'") + LUMENFIELD_CLI + "' " + args + " 2>/dev/null </dev/null", &out);
    if (status) *status = rc;
    else EXPECT_EQ(rc, 0) << args;
    return out;
}

NdArray decode(const std::string& jpeg) {
    return codecs::decode_jpeg(std::span(reinterpret_cast<const std::byte*>(jpeg.data()), jpeg.size()));
}

// The folder and its images are made once and shared by the tests of the suite, so a test may add
// files but must not change the inputs. `dir` is a raw static pointer: SetUpTestSuite() creates it
// and TearDownTestSuite() deletes it, which also bounds the use of file().
class KeyPreviewCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new test::TempDir();
        test::run_python("import numpy, tifffile\n"
                         "d = r'" + dir->path().string() + "'\n"
                         "tifffile.imwrite(d + '/wide.tif', numpy.full((3000, 4000), 90, numpy.uint8))\n"
                         "tifffile.imwrite(d + '/tall.tif', numpy.full((10000, 1), 90, numpy.uint8))\n"
                         "tifffile.imwrite(d + '/rgb.tif', numpy.full((1000, 2000, 3), 90, numpy.uint8), photometric='rgb')\n"
                         "tifffile.imwrite(d + '/seven.tif', numpy.full((8, 8), 7, numpy.uint16))\n"
                         "f = numpy.full((16, 16), 5.0, numpy.float32); f[:8, :] = numpy.nan; f[15, 15] = 9.0\n"
                         "tifffile.imwrite(d + '/nan.tif', f)\n"
                         "tifffile.imwrite(d + '/stack.tif', numpy.arange(2 * 3 * 8 * 8, dtype=numpy.uint16).reshape(2, 3, 8, 8),"
                         " imagej=True, metadata={'axes': 'ZCYX'})\n");
        fs::create_directories(dir->path() / "elsewhere");
        fs::copy_file(dir->path() / "stack.tif", dir->path() / "elsewhere" / "copy.tif");
    }
    static void TearDownTestSuite() { delete dir; }
    static std::string file(const std::string& name) { return "'" + (dir->path() / name).string() + "'"; }
    static test::TempDir* dir;
};
test::TempDir* KeyPreviewCli::dir = nullptr;

TEST_F(KeyPreviewCli, KeysFollowTheContentAndThePlane) {
    const Json here = Json::parse(cli("key " + file("stack.tif") + " --z 1 --c 2"));
    const Json there = Json::parse(cli("key " + file("elsewhere/copy.tif") + " --z 1 --c 2"));
    ASSERT_EQ(here["image_key"].get<std::string>().size(), 64u);
    EXPECT_EQ(here["image_key"], there["image_key"]);
    EXPECT_NE(here["legacy_image_key"], there["legacy_image_key"]);  // path and name take part
    // The image key names the file's content without the plane; the scope key adds the plane to
    // it. The call below, without --z and --c, must give the same image key and plane zero.
    EXPECT_EQ(here["scope_key"], here["image_key"].get<std::string>() + ":t0:z1:c2");
    EXPECT_EQ(Json::parse(cli("key " + file("stack.tif")))["scope_key"], here["image_key"].get<std::string>() + ":t0:z0:c0");
}

TEST_F(KeyPreviewCli, PreviewSizesAndSamples) {
    struct Case {
        const char* name;
        const char* options;
        // Rows first, then columns. Without --size the longer side becomes 420, so 3000x4000 gives
        // 3000 * 420 / 4000 = 315 rows. For the 10000x1 image the short side would scale to 0.042
        // and is held at 1. Images already smaller than the limit, such as 8x8, are not enlarged.
        Shape decoded;
    } const cases[] = {
        {"wide.tif", "", {315, 420}},
        {"tall.tif", "", {420, 1}},
        {"rgb.tif", "--size 512", {256, 512, 3}},
        {"rgb.tif", "--size 1600", {800, 1600, 3}},
        {"seven.tif", "", {8, 8}},
        {"nan.tif", "--quality 95", {16, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.options);
        const fs::path out = dir->path() / "out.jpg";
        // A picture left by the previous case would otherwise be decoded if this run wrote
        // nothing.
        fs::remove(out);
        cli("preview " + file(c.name) + " " + c.options + " -o '" + out.string() + "'");
        const NdArray image = decode(test::read_bytes(out));
        EXPECT_EQ(image.shape(), c.decoded);
        if (std::string(c.name) == "seven.tif") {
            EXPECT_GE(image.at<uint8_t>({4, 4}), 250);  // constant: white
        }
        // Rows 0 to 7 are NaN, the rest is 5.0 except for a single 9.0 at (15, 15). JPEG is lossy,
        // so the checks are bounds, and the lone bright pixel gets the widest one.
        if (std::string(c.name) == "nan.tif") {
            EXPECT_LE(image.at<uint8_t>({2, 2}), 5);    // NaN: black
            EXPECT_LE(image.at<uint8_t>({12, 4}), 5);   // the minimum of the finite samples
            EXPECT_GE(image.at<uint8_t>({15, 15}), 200);
        }
    }
}

TEST_F(KeyPreviewCli, DataUrlAndOptionErrors) {
    const std::string url = cli("preview " + file("wide.tif") + " --data-url");
    // "/9j/" is the base64 form of the bytes FF D8 FF, with which a JPEG starts.
    EXPECT_EQ(url.rfind("data:image/jpeg;base64,/9j/", 0), 0u);
    EXPECT_EQ(url.back(), '\n');
    // The limits of the number options are tried from outside, then the choice of output: naming
    // none or naming both is a usage error, as is an unknown option.
    for (const char* bad : {"--quality 0", "--quality 101", "--size 0", "", "--data-url -o x.jpg", "--data-url --bogus"}) {
        int status = 0;
        cli("preview " + file("wide.tif") + " " + bad, &status);
        EXPECT_EQ(status, 2) << bad;
    }
}

// A link placed under the partial file's name is never written through: the preview fails with
// one clear line and both the link and the file it points at stay as they were.
TEST_F(KeyPreviewCli, LinkAtThePartialNameIsLeftAlone) {
    const fs::path out = dir->path() / "shot.jpg";
    const fs::path victim = dir->path() / "victim.txt";
    const fs::path partial = dir->path() / "shot.lumenfield-partial.jpg";
    test::write_bytes(victim, "precious");
    fs::create_symlink(victim, partial);
    int status = 0;
    std::string err;
    // stderr is sent to the captured pipe before stdout is discarded; in the other order both
    // would be lost.
    const int rc = test::run_command(std::string("'") + LUMENFIELD_CLI + "' preview " + file("wide.tif") + " -o '" +
                                         out.string() + "' 2>&1 >/dev/null </dev/null",
                                     &err);
    status = rc;
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find("is in the way"), std::string::npos) << err;
    EXPECT_EQ(test::read_bytes(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(partial));
    EXPECT_FALSE(fs::exists(out));
    // Without the link the same command works, and leaves no partial file behind.
    fs::remove(partial);
    cli("preview " + file("wide.tif") + " -o '" + out.string() + "'");
    EXPECT_TRUE(fs::is_regular_file(out));
    // symlink_status() does not follow links, so even a dangling link left under this name would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
}

}  // namespace
}  // namespace lumenfield
