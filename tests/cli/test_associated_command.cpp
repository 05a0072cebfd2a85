// `lumenfield-cli associated`, run as the real program: the slide's label, macro and thumbnail,
// which are not pyramid levels, listed and written out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/svs_fixtures.h"
#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;

// Drives the real `associated` and `plane` subcommands through a shell and judges them by exit
// status, printed text and the files left behind. Each test builds its input first, an SVS slide
// with associated pictures or a plain TIFF, and passes its path through this helper. Stderr is
// merged into `out`, so an exact comparison also proves that no diagnostics were printed. The
// helper puts `args` into the command line unquoted, so callers must shell-quote every path
// themselves.
int cli(const std::string& args, std::string* out = nullptr) {
    return test::run_command(std::string("'") + LUMENFIELD_CLI + "' " + args + " 2>&1 </dev/null", out);
}

TEST(AssociatedCli, ListsAndWritesTheSlidesPictures) {
    ASSERT_TRUE(test::have_svs_tools()) << "tiffcp or python3-openslide missing";
    const fs::path dir = test::jpeg_svs_fixture(true);
    ASSERT_FALSE(dir.empty());
    const std::string slide = test::shell_quoted((dir / "slide.svs").string());
    std::string out;
    ASSERT_EQ(cli("associated " + slide, &out), 0) << out;
    EXPECT_EQ(out, "[\"thumbnail\",\"label\",\"macro\"]\n");

    // The LZW label is lossless: written with its samples, it is the source picture.
    test::TempDir tmp;
    const fs::path label = tmp / "label.tif";
    ASSERT_EQ(cli("associated " + slide + " --name label -o " + test::shell_quoted(label.string()), &out), 0) << out;
    test::run_python("import numpy, tifffile\n"
                     "a = tifffile.imread(r'" + label.string() + "')\n"
                     "b = numpy.load(r'" + (dir / "label.npy").string() + "')\n"
                     "assert a.shape == b.shape and (a == b).all(), (a.shape, b.shape)\n");
    ASSERT_EQ(cli("associated " + slide + " --name macro -o " + test::shell_quoted((tmp / "macro.png").string()), &out), 0)
        << out;
    EXPECT_TRUE(fs::exists(tmp / "macro.png"));

    // `plane --level` reaches resolutions of the slide only: level 1 is 500 x 375, not the thumbnail.
    ASSERT_EQ(cli("plane " + slide + " --level 1 -o " + test::shell_quoted((tmp / "l1.tif").string()), &out), 0) << out;
    // The shape reads rows, columns, samples, so the 500 x 375 level appears as (375, 500, 3).
    EXPECT_NE(out.find("(375, 500, 3)"), std::string::npos) << out;
    // Level 2 is the first index past the two resolutions, and the refusal must come without an
    // output file.
    EXPECT_NE(cli("plane " + slide + " --level 2 -o " + test::shell_quoted((tmp / "l2.tif").string()), &out), 0);
    EXPECT_FALSE(fs::exists(tmp / "l2.tif"));
}

TEST(AssociatedCli, MistakesSayWhatIsWrongAndWriteNothing) {
    test::TempDir tmp;
    test::run_python("import numpy, tifffile\n"
                     "tifffile.imwrite(r'" + (tmp / "plain.tif").string() + "', numpy.zeros((4, 5), numpy.uint8))\n");
    const std::string plain = test::shell_quoted((tmp / "plain.tif").string());
    const std::string png = test::shell_quoted((tmp / "out.png").string());
    std::string out;
    ASSERT_EQ(cli("associated " + plain, &out), 0) << out;
    EXPECT_EQ(out, "[]\n");
    // Status 1 marks a well-formed request that this file cannot satisfy; the two below are
    // command-line mistakes and give 2.
    EXPECT_EQ(cli("associated " + plain + " --name label -o " + png, &out), 1);
    EXPECT_EQ(out, "Error: The file holds no label image (it holds no associated images).\n");
    EXPECT_EQ(cli("associated " + plain + " --name overview -o " + png, &out), 2);
    EXPECT_NE(out.find("--name must be label, macro or thumbnail"), std::string::npos) << out;
    EXPECT_EQ(cli("associated " + plain + " -o " + png, &out), 2);
    // All three refused commands name the same output path, so one check at the end covers them.
    EXPECT_FALSE(fs::exists(tmp / "out.png"));
}

}  // namespace
}  // namespace lumenfield
