// `scripts/run FILE` on a machine without a display: the user gets the file's information from the
// command-line tool and a word on why, instead of a window started where nobody can see it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;

using test::shell_quoted;

// A copy of the repository's scripts/run in a scratch tree whose set-up and build steps do nothing,
// with the real command-line tool and a stand-in window program that records being started.
class RunScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path repo = fs::path(LUMENFIELD_TEST_SCRIPTS_DIR).parent_path().parent_path();
        fs::create_directories(_dir / "scripts");
        fs::copy_file(repo / "scripts" / "run", _dir / "scripts" / "run");
        for (const char* step : {"install-deps", "build"}) {
            test::write_bytes(_dir / "scripts" / step, "#!/bin/sh\nexit 0\n");
            fs::permissions(_dir / "scripts" / step, fs::perms::owner_all);
        }
        fs::create_directories(_dir / "build/default/tools/cli");
        fs::create_symlink(LUMENFIELD_CLI, _dir / "build/default/tools/cli/lumenfield-cli");
        fs::create_directories(_dir / "build/default/app");
        const fs::path app = _dir / "build/default/app/lumenfield";
        test::write_bytes(app, "#!/bin/sh\ntouch " + shell_quoted((_dir / "window-started").string()) + "\nexit 0\n");
        fs::permissions(app, fs::perms::owner_all);
        _image = _dir / "cells.tif";
        test::run_python("import numpy, tifffile\n"
                         "tifffile.imwrite(r'" + _image.string() + "', numpy.zeros((3, 24, 32), numpy.uint16), "
                         "imagej=True, metadata={'axes': 'ZYX'})\n");
    }

    // Runs the script without any display, as on a server or in a plain SSH session.
    int run(const std::string& args, std::string* out, std::string* err) {
        const fs::path err_file = _dir / "stderr.txt";
        const int status = test::run_command(
            "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM sh " + shell_quoted((_dir / "scripts" / "run").string()) +
                " " + args + " 2>" + shell_quoted(err_file.string()) + " </dev/null",
            out);
        *err = test::read_bytes(err_file);
        return status;
    }

    test::TempDir _dir;
    fs::path _image;
};

TEST_F(RunScriptTest, WithoutADisplayAFileIsDescribedByTheCommandLineTool) {
    std::string out, err;
    EXPECT_EQ(run(shell_quoted(_image.string()), &out, &err), 0) << err;
    EXPECT_FALSE(fs::exists(_dir / "window-started"));
    EXPECT_NE(err.find("No display found"), std::string::npos) << err;
    EXPECT_NE(err.find("To get a plane as PNG: scripts/run plane \"" + _image.string() + "\" -o plane.png"),
              std::string::npos)
        << err;
    // What `lumenfield-cli info` prints for the file.
    std::string direct;
    ASSERT_EQ(test::run_command(shell_quoted(LUMENFIELD_CLI) + " info " + shell_quoted(_image.string()) + " 2>/dev/null", &direct), 0);
    EXPECT_EQ(out, direct);
    EXPECT_NE(out.find("24"), std::string::npos) << out;
}

TEST_F(RunScriptTest, WithoutADisplayAnUnreadableFileFailsWithTheToolsMessage) {
    test::write_bytes(_dir / "broken.tif", "not a tiff");
    std::string out, err;
    EXPECT_NE(run(shell_quoted((_dir / "broken.tif").string()), &out, &err), 0);
    EXPECT_FALSE(fs::exists(_dir / "window-started"));
    EXPECT_NE(err.find("No display found"), std::string::npos) << err;
    EXPECT_EQ(err.find("To get a plane as PNG"), std::string::npos) << err;
}

TEST_F(RunScriptTest, WithoutADisplayAndNoFileTheToolsHelpIsShown) {
    std::string out, err;
    EXPECT_EQ(run("", &out, &err), 0) << err;
    EXPECT_FALSE(fs::exists(_dir / "window-started"));
    EXPECT_NE(err.find("No display found"), std::string::npos) << err;
    EXPECT_NE(out.find("info"), std::string::npos) << out;
}

}  // namespace
}  // namespace lumenfield
