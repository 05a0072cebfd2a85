// `lumenfield-cli export` as a user runs it: the plan first, progress lines, the exit status, an
// output our TIFF loader reads back plane for plane, and clear refusals that leave nothing behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/file_handler.h"
#include "fixtures/test_support.h"
#include "fixtures/tiff_fixtures.h"
#include "formats/base_loader.h"

// Runs `export` as a separate process and checks the printed plan, the progress text, the exit
// status and the directory contents, then opens the result with the project's own loader to
// compare samples. Most tests go through a shell helper that collects status, stdout and stderr.
// The Ctrl-C test spawns the program directly, handing it this environment, because it needs the
// process id to signal. The fixture keeps exported files and captured stderr in separate
// directories, so that a directory listing shows exactly what the export left.
extern char** environ;

namespace lumenfield {
namespace {

namespace fs = std::filesystem;

// The result of one finished run; stdout and stderr stay apart because the plan is expected on one
// and progress and errors on the other.
struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

using test::shell_quoted;

// Runs the real program with `args` (stdout and stderr are pipes or files, never a terminal).
CliRun run_cli(const test::TempDir& scratch, const std::vector<std::string>& args) {
    std::string command = shell_quoted(LUMENFIELD_CLI) + " export";
    for (const auto& a : args) command += " " + shell_quoted(a);
    // The capture file belongs in `scratch`, not beside the images: there it would show up in
    // names_in() and break the exact listings.
    const fs::path err = scratch / "stderr.txt";
    CliRun run;
    run.status = test::run_command(command + " 2>" + shell_quoted(err.string()) + " </dev/null", &run.out);
    run.err = test::read_bytes(err);
    return run;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no specified order, so sorting is what lets callers compare with a
    // literal list.
    std::sort(out.begin(), out.end());
    return out;
}

// Splits at newlines without adding an empty entry for a final one: "a\nb\n" gives {"a", "b"}.
// Blank lines in the middle are kept, and empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The program prints a message on one line: its lines joined by "; ", or by " " after a line
// that ends a sentence or introduces what follows.
std::string one_line(const std::string& message) {
    std::string out;
    for (const std::string& line : lines_of(message)) {
        if (line.empty()) continue;
        // The separator depends on the last character already written: "Cannot open:\nbad
        // header\ntry again" becomes "Cannot open: bad header; try again". The first line gets
        // none.
        if (!out.empty()) out += std::string(".:!?").find(out.back()) == std::string::npos ? "; " : " ";
        out += line;
    }
    return out;
}

// The loader's own message for a source it cannot open.
std::string loader_error(const fs::path& path) {
    try {
        // Creating the loader and reading its metadata sit in the same try block, since a bad
        // source may be refused at either step.
        create_loader(path.string())->get_metadata();  // what planning asks first
    } catch (const std::exception& e) {
        return e.what();
    }
    // Reached only if nothing threw. The failure is recorded without stopping the test, and the
    // empty string returned then goes into the expected text.
    ADD_FAILURE() << "expected " << path << " to be unreadable";
    return {};
}

// Compared as a whole, final newline included, so any change to the program's usage text has to be
// made here too.
const std::string USAGE =
    "lumenfield-cli: export takes SOURCE DESTINATION [--overwrite] [--pyramid [--compression jpeg|deflate|zstd|none] [--quality Q] [--tile N]] [--region X,Y,W,H] [--level L] [--channel C:COLOUR]...\n";

// Gives each test a fresh directory holding one small 5-D stack, `stack.tif`, as the source. Tests
// list `_dir` exactly, so a test that adds files there must count them in; `_scratch` takes the
// captured stderr.
class ExportCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        _source = _dir / "stack.tif";
        // There are 2 * 3 * 2 * 24 * 32 = 9216 samples, and the largest value, 9215 * 7 = 64505,
        // stays below 65521. Every sample is therefore different, and a swapped plane or shifted
        // row cannot pass as equal.
        test::run_python("import numpy, tifffile\n"
                         "a = (numpy.arange(2 * 3 * 2 * 24 * 32) * 7 % 65521).astype(numpy.uint16)"
                         ".reshape(2, 3, 2, 24, 32)\n"
                         "tifffile.imwrite(r'" + _source.string() + "', a, imagej=True, metadata={'axes': 'TZCYX'})\n");
    }
    test::TempDir _dir;
    test::TempDir _scratch;
    fs::path _source;
};

TEST_F(ExportCommandTest, PrintsThePlanWritesEveryPlaneAndReadsBack) {
    const fs::path destination = _dir / "out.tif";
    const CliRun run = run_cli(_scratch, {_source.string(), (_dir / "out").string()});  // ".tif" is added
    ASSERT_EQ(run.status, 0) << run.err;

    const auto out = lines_of(run.out);
    // Fatal on a mismatch, since the lines below index up to out[7].
    ASSERT_EQ(out.size(), 8u) << run.out;
    EXPECT_EQ(out[0], "Source: " + _source.string());
    EXPECT_EQ(out[1], "Source format: TIFF");
    EXPECT_EQ(out[2], "Destination TIFF: " + destination.string());
    EXPECT_EQ(out[3], "Output shape: 2 x 3 x 2 x 24 x 32 (TZCYX, uint16, minisblack)");
    EXPECT_EQ(out[4], "Planes: 12");
    // 9216 samples of 2 bytes are 18432 bytes, which is 18.0 KB at 1024 bytes each.
    EXPECT_EQ(out[5], "Estimated output size: 18.0 KB");
    EXPECT_EQ(out[6], "Exported TIFF: " + destination.string());
    EXPECT_EQ(out[7], "Conversion completed successfully.");

    // Not a terminal: one plain line per report, no bar.
    std::vector<std::string> expected_err = {"Preparing TIFF container..."};
    for (int i = 1; i <= 12; ++i) expected_err.push_back("Writing plane " + std::to_string(i) + " of 12...");
    // Comparing the whole list also fixes the order and rules out extra lines; the 12 planes are 2
    // time points x 3 Z x 2 channels.
    EXPECT_EQ(lines_of(run.err), expected_err);

    // The exact listing also shows that no partial file remains after success.
    EXPECT_EQ(names_in(_dir.path()), (std::vector<std::string>{"out.tif", "stack.tif"}));
    auto original = create_loader(_source.string());
    auto exported = create_loader(destination.string());
    const Dimensions d = original->get_dimensions();
    ASSERT_EQ(exported->get_dimensions(), d);
    for (int64_t t = 0; t < d.t; ++t)
        for (int64_t z = 0; z < d.z; ++z)
            for (int64_t c = 0; c < d.c; ++c)
                EXPECT_TRUE(test::same_plane(exported->get_slice(t, z, c), original->get_slice(t, z, c))) << t << z << c;

    // An existing destination is replaced only when asked to.
    const CliRun again = run_cli(_scratch, {_source.string(), destination.string(), "--overwrite"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(names_in(_dir.path()), (std::vector<std::string>{"out.tif", "stack.tif"}));
}

TEST_F(ExportCommandTest, BadInputGivesAClearErrorAndLeavesNothing) {
    test::write_bytes(_dir / "broken.tif", "this is not a TIFF file");
    test::write_bytes(_dir / "notes.txt", "hello");
    test::write_bytes(_dir / "kept.tif", "the user's file");
    // Rows are filled by position, so the order of these fields matters; the two flags come last
    // and can be left out of a row.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;        // exact, or with `prefix_only` its beginning
        bool prefix_only = false;
        // True only where the failure comes after planning, when the plan is already on stdout.
        // Everything refused earlier must leave stdout without it.
        bool plan_printed = false;
    };
    // Building this table already opens the bad sources through loader_error(), so the files
    // written above must exist by now. The expected text thus follows the loader's own wording.
    // Status 2 is for malformed command lines, 1 for requests that were understood but failed.
    const std::vector<Case> cases = {
        {"missing source", {(_dir / "missing.tif").string(), (_dir / "o.tif").string()}, 1,
         "Error: " + one_line(loader_error(_dir / "missing.tif")) + "\n"},
        {"broken source", {(_dir / "broken.tif").string(), (_dir / "o.tif").string()}, 1,
         "Error: " + one_line(loader_error(_dir / "broken.tif")) + "\n"},
        {"unsupported source", {(_dir / "notes.txt").string(), (_dir / "o.tif").string()}, 1,
         "Error: " + one_line(loader_error(_dir / "notes.txt")) + "\n"},
        {"destination exists", {_source.string(), (_dir / "kept.tif").string()}, 1,
         "Error: The destination file already exists: " + (_dir / "kept.tif").string() +
             " (add --overwrite to replace it)\n"},
        {"destination is the source", {_source.string(), (_dir / "stack").string(), "--overwrite"}, 1,
         "Error: Choose a different destination file. Lumenfield will not overwrite the source image in place.\n"},
        {"destination folder missing", {_source.string(), (_dir / "nowhere" / "o.tif").string()}, 1,
         "Preparing TIFF container...\nError: Conversion failed: ",
         true, true},
        {"one argument", {_source.string()}, 2, USAGE},
        {"unknown option", {_source.string(), (_dir / "o.tif").string(), "--force"}, 2,
         "lumenfield-cli: unknown option --force\n" + USAGE},
        {"bad compression", {_source.string(), (_dir / "o.tif").string(), "--pyramid", "--compression", "lzw"}, 2,
         "lumenfield-cli: --compression takes jpeg, deflate, zstd or none\n" + USAGE},
        {"bad region", {_source.string(), (_dir / "o.tif").string(), "--region", "1,2,3"}, 2,
         "lumenfield-cli: --region takes X,Y,WIDTH,HEIGHT in pixels (width and height above 0)\n" + USAGE},
        {"tile without pyramid", {_source.string(), (_dir / "o.tif").string(), "--tile", "256"}, 2,
         "lumenfield-cli: --compression, --quality and --tile go with --pyramid\n" + USAGE},
        {"region outside", {_source.string(), (_dir / "o.tif").string(), "--region", "0,0,33,10"}, 1,
         "Error: The region 0,0,33,10 is not inside the image (32 x 24 pixels at level 0).\n"},
        {"JPEG of 16-bit samples", {_source.string(), (_dir / "o.ome.tif").string(), "--pyramid", "--compression", "jpeg"}, 1,
         "Error: JPEG compression needs 8-bit grey or colour samples; choose deflate, zstd or none.\n"},
    };
    // Taken after all inputs are in place; each row must leave exactly this set, so a leftover
    // from one row cannot hide behind the next.
    const auto before = names_in(_dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = run_cli(_scratch, c.args);
        EXPECT_EQ(run.status, c.status);
        if (c.prefix_only) {
            // rfind() with position 0 can match only at the start, which makes this a "begins
            // with" test.
            EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
        } else {
            EXPECT_EQ(run.err, c.err);
        }
        EXPECT_EQ(run.out.rfind("Source: ", 0) == 0, c.plan_printed) << run.out;
        EXPECT_EQ(run.out.find("Exported TIFF"), std::string::npos);
        EXPECT_EQ(names_in(_dir.path()), before);
    }
    // The listing compares names only, so the content of the existing destination needs its own
    // check.
    EXPECT_EQ(test::read_bytes(_dir / "kept.tif"), "the user's file");
}

TEST_F(ExportCommandTest, PyramidOfARegionWithChannelColours) {
    const fs::path destination = _dir / "part.ome.tif";
    // The region is X, Y, width, height: columns 2 to 21 and rows 3 to 20. At 20 x 18 it is larger
    // than one 16 x 16 tile, while its half, 10 x 9, fits in one, which agrees with the two levels
    // expected below.
    const CliRun run = run_cli(_scratch, {_source.string(), destination.string(), "--pyramid", "--tile", "16",
                                          "--region", "2,3,20,18", "--channel", "1:magenta"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto out = lines_of(run.out);
    EXPECT_NE(std::find(out.begin(), out.end(), "Region: 2,3,20,18 of level 0"), out.end()) << run.out;
    EXPECT_NE(std::find(out.begin(), out.end(), "Pyramid: 2 levels, 16 x 16 tiles, deflate"), out.end()) << run.out;
    EXPECT_EQ(names_in(_dir.path()), (std::vector<std::string>{"part.ome.tif", "stack.tif"}));
    auto original = create_loader(_source.string());
    auto exported = create_loader(destination.string());
    const Dimensions d = original->get_dimensions();
    // Height comes before width in Dimensions, so the 20 x 18 region is written 18, 20.
    ASSERT_EQ(exported->get_dimensions(), (Dimensions{d.t, d.z, d.c, 18, 20}));
    // The original is cut to the same region with half-open ranges: rows 3 to 3 + 18 = 21 on axis
    // 0, columns 2 to 2 + 20 = 22 on axis 1.
    for (int64_t t = 0; t < d.t; ++t)
        for (int64_t z = 0; z < d.z; ++z)
            for (int64_t c = 0; c < d.c; ++c)
                EXPECT_TRUE(test::same_plane(exported->get_slice(t, z, c),
                                             original->get_slice(t, z, c).slice(0, 3, 21).slice(1, 2, 22).contiguous()))
                    << t << z << c;
    // Channel numbers on the command line start at 0, so `1:magenta` is Channel:0:1, whose default
    // name is "Channel 2". OME stores a colour as RGBA in a signed 32-bit number: opaque magenta
    // is 0xFF00FFFF, which reads as -16711681.
    test::run_python("import tifffile\n"
                     "with tifffile.TiffFile(r'''" + destination.string() + "''') as f:\n"
                     "    assert '<Channel ID=\"Channel:0:1\" SamplesPerPixel=\"1\" Name=\"Channel 2\" Color=\"-16711681\">' in f.ome_metadata, f.ome_metadata\n"
                     "    assert len(f.series[0].levels) == 2\n");
}

// Ctrl-C in the middle of one plane: the run stops, says so, exits 130 and leaves no file.
TEST_F(ExportCommandTest, CtrlCInsideAPlaneExits130AndLeavesNothing) {
    const fs::path big = _dir / "big.tif";
    // Random samples hardly compress, and 3000 x 3000 pixels in 16-pixel tiles make 188 x 188 =
    // 35344 tiles at full size, so there is plenty of work left when the signal arrives.
    test::run_python("import numpy, tifffile\n"
                     "a = numpy.random.default_rng(2).integers(0, 65535, (3000, 3000), dtype=numpy.uint16)\n"
                     "tifffile.imwrite(r'" + big.string() + "', a)\n");
    const fs::path destination = _dir / "big.ome.tif";
    // The program's working name puts `.lumenfield-partial` before the last extension; the wait
    // below depends on this exact name.
    const fs::path partial = _dir / "big.ome.lumenfield-partial.tif";
    const fs::path err = _scratch / "err.txt";
    const std::string cli = LUMENFIELD_CLI;
    std::vector<std::string> argv_strings = {cli, "export", big.string(), destination.string(), "--pyramid", "--tile", "16"};
    std::vector<char*> argv;
    // The pointers refer into `argv_strings`, which must not grow or go away before the spawn. The
    // list needs a closing null pointer.
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // Starting the program without a shell makes `pid` the program itself, so the signal reaches
    // it and the status is its own.
    ASSERT_EQ(posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The partial file exists from the first tile on; the whole run takes far longer.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The deadline keeps the test from hanging if the partial file never appears; the signal is
    // sent in either case and the checks below decide.
    while (!fs::exists(partial) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // A process killed by SIGINT's default action would not count as exited, so this demands that
    // the program handles the signal and ends by itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const auto lines = lines_of(test::read_bytes(err));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Export cancelled: Conversion canceled. No file was written.");
    // Neither the destination nor the partial file seen during the wait may remain.
    EXPECT_EQ(names_in(_dir.path()), (std::vector<std::string>{"big.tif", "stack.tif"}));
}

}  // namespace
}  // namespace lumenfield
