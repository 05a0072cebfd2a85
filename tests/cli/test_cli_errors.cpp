// Every subcommand of the real `lumenfield-cli` reports a failure the same way: exit status 1 and
// one last line "Error: {reason}" on stderr, with nothing before it that claims another outcome.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;

using test::shell_quoted;

// Runs a table of failing command lines, one process each, and holds every one to the same ending
// on stderr. The test first creates a small stack, a file with an unsupported extension and a file
// that must survive; the table is built from those paths. Each row's arguments are quoted one by
// one, and stdout and stderr are captured apart so that each can be checked for text that does not
// belong.
struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string reason;  // what the last line says after "Error: "
};

TEST(CliErrors, EveryCommandEndsWithOneErrorLine) {
    test::TempDir dir;
    const fs::path stack = dir / "stack.tif";
    // Two Z planes make 0 and 1 the valid indices, so the rows asking for 2 and 5 test the first
    // bad index and one further out.
    test::run_python("import numpy, tifffile\n"
                     "tifffile.imwrite(r'" + stack.string() + "', numpy.zeros((2, 8, 8), numpy.uint16), "
                     "imagej=True, metadata={'axes': 'ZYX'})\n");
    test::write_bytes(dir / "notes.bak", "x");
    test::write_bytes(dir / "kept.tif", "the user's file");
    const std::string missing = (dir / "missing.tif").string();
    const std::string no_folder = (dir / "nowhere" / "o.tif").string();
    const std::vector<Case> cases = {
        {"info of a missing file", {"info", missing}, "File not found: " + missing},
        {"info of an unknown format", {"info", (dir / "notes.bak").string()},
         "Unsupported file format: .bak; Supported formats: .svs, .czi, .nd2, .tif, .tiff, .dcm, .dicom"},
        {"plane out of range", {"plane", stack.string(), "--z", "5", "-o", (dir / "p.png").string()},
         "Z index 5 out of range [0, 1]"},
        {"key of a missing file", {"key", missing}, "File not found: " + missing},
        {"key of a plane out of range", {"key", stack.string(), "--z", "2"}, "Z index 2 out of range [0, 1]"},
        {"preview of a plane out of range", {"preview", stack.string(), "--z", "5", "--data-url"},
         "Z index 5 out of range [0, 1]"},
        {"preview into a missing folder", {"preview", stack.string(), "-o", no_folder},
         "Cannot write " + no_folder + ": No such file or directory"},
        {"export of a missing file", {"export", missing, (dir / "o.tif").string()}, "File not found: " + missing},
        {"export over an existing file", {"export", stack.string(), (dir / "kept.tif").string()},
         "The destination file already exists: " + (dir / "kept.tif").string() + " (add --overwrite to replace it)"},
        {"export over the source", {"export", stack.string(), stack.string(), "--overwrite"},
         "Choose a different destination file. Lumenfield will not overwrite the source image in place."},
        {"export into a missing folder", {"export", stack.string(), no_folder},
         "Conversion failed: cannot create '" + fs::path(no_folder).replace_filename("o.lumenfield-partial.tif").string() +
             "': No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = shell_quoted(LUMENFIELD_CLI);
        for (const auto& a : c.args) command += " " + shell_quoted(a);
        const fs::path err = dir / "stderr.txt";
        std::string out;
        // Stderr goes to a file that the shell truncates on each round, so a row never sees the
        // text of the one before; only stdout lands in `out`.
        const int status = test::run_command(command + " 2>" + shell_quoted(err.string()) + " </dev/null", &out);
        std::string text = test::read_bytes(err);
        EXPECT_EQ(status, 1) << text;
        // This has to be fatal, because back() and pop_back() below are undefined on an empty
        // string.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        text.pop_back();
        // With the final newline gone, the last line starts after the last remaining one: "a\nb"
        // gives "b", and text without a newline is taken whole.
        const std::string last = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        EXPECT_EQ(last, "Error: " + c.reason);
        // Progress lines may come first; no other error text does.
        EXPECT_EQ(text.find("Error"), text.size() - last.size()) << text;
        EXPECT_EQ(text.find("TIFF export failed"), std::string::npos) << text;
        EXPECT_EQ(out.find("Exported TIFF"), std::string::npos) << out;
    }
    // Checked after the loop, so it covers every row, including the export aimed at this file
    // without --overwrite.
    EXPECT_EQ(test::read_bytes(dir / "kept.tif"), "the user's file");
}

}  // namespace
}  // namespace lumenfield
