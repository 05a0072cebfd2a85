// ImageConverter: planning, the BigTIFF it writes (read back by our TIFF reader and by
// python3-tifffile), cancellation, failures and what they leave on disk.
#include "core/image_converter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/file_handler.h"
#include "core/memory_detector.h"
#include "formats/svs_loader.h"
#include "formats/tiff/tiff_loader.h"
#if LUMENFIELD_TEST_WITH_CZI
#include "fixtures/czi_writer.h"
#endif
#if LUMENFIELD_TEST_WITH_DICOM
#include "fixtures/dicom_fixtures.h"
#endif
#if LUMENFIELD_TEST_WITH_ND2
#include "fixtures/nd2_writer.h"
#endif
#include "fixtures/svs_fixtures.h"
#include "fixtures/test_support.h"
#include "fixtures/tiff_fixtures.h"

using namespace lumenfield;
using test::TempDir;
namespace fs = std::filesystem;

namespace {

// A detector whose safe limit is exactly `bytes` (no floor from the machine's memory).
std::shared_ptr<MemoryDetector> budget_of(double bytes) {
    return std::make_shared<MemoryDetector>(0.5, bytes / MemoryDetector::GB, bytes / MemoryDetector::GB);
}

void write_python_tiff(const fs::path& path, const std::string& statements) {
    test::run_python("import numpy as np, tifffile\npath = r'''" + path.string() + "'''\n" + statements);
}

// T x Z x C x Y x X uint16 stack whose every sample differs.
fs::path grey_stack(const TempDir& dir, const std::string& name, int t, int z, int c, int y, int x) {
    const fs::path p = dir / name;
    write_python_tiff(p, "a = (np.arange(" + std::to_string(t * z * c * y * x) +
                             ", dtype=np.uint64) % 65521).astype(np.uint16).reshape((" + std::to_string(t) + "," +
                             std::to_string(z) + "," + std::to_string(c) + "," + std::to_string(y) + "," +
                             std::to_string(x) + "))\ntifffile.imwrite(path, a, metadata={'axes': 'TZCYX'})\n");
    return p;
}

fs::path svs_slide(const TempDir& dir) {
    const fs::path p = dir / "slide.svs";
    const NdArray level0 = test::synthetic_rgb(200, 240, 3);
    const NdArray level1 = test::synthetic_rgb(50, 60, 4);
    test::write_tiff_pages(p, {test::uncompressed_tiled_page(
                                   level0, 64, test::aperio_description(240, 200, 64, "", "AppMag = 20|MPP = 0.5")),
                               test::uncompressed_tiled_page(level1, 32)});
    return p;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// ---- planning ------------------------------------------------------------------------------

TEST(ConversionPlanning, Cases) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::function<fs::path()> source;
        double budget_bytes;  // 0: a roomy budget
        Shape output_shape;
        std::string axes;
        Shape plane_shape;
        int64_t planes;
        int64_t bytes;
        std::string photometric;
        std::string dtype;
        int64_t svs_level;
        std::string note;
        std::string format;
    };
    const std::string level_note =
        "Using SVS pyramid level 1 for export so conversion stays within the safe memory budget.";
    const Case cases[] = {
        {"grey 2 x 3 x 4 stack", [&] { return grey_stack(tmp, "stack.tif", 2, 3, 4, 512, 512); }, 0,
         {2, 3, 4, 512, 512}, "TZCYX", {512, 512}, 24, 12582912, "minisblack", "uint16", 0, "", "TIFF"},
        {"RGBA TIFF",
         [&] {
             const fs::path p = tmp / "rgba.tiff";
             write_python_tiff(p, "a = np.zeros((800, 1000, 4), np.uint8)\n"
                                  "tifffile.imwrite(path, a, photometric='rgb', extrasamples=['unassalpha'])\n");
             return p;
         },
         0, {1, 1, 800, 1000, 3}, "TZYXS", {800, 1000, 3}, 1, 2400000, "rgb", "uint8", 0, "", "TIFF"},
        {"SVS level 0 fits", [&] { return svs_slide(tmp); }, 0, {1, 1, 200, 240, 3}, "TZYXS", {200, 240, 3}, 1,
         144000, "rgb", "uint8", 0, "", "SVS"},
        {"SVS level fallback", [&] { return svs_slide(tmp); }, 200000, {1, 1, 50, 60, 3}, "TZYXS", {50, 60, 3}, 1,
         9000, "rgb", "uint8", 1, level_note, "SVS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = c.source();
        ImageConverter converter(c.budget_bytes > 0 ? budget_of(c.budget_bytes) : budget_of(4.0 * MemoryDetector::GB));
        const fs::path dest = tmp / "out.tif";
        const ConversionPlan plan = converter.plan_conversion(source.string(), dest.string());
        EXPECT_EQ(plan.source_path, source.string());
        EXPECT_EQ(plan.destination_path, dest.string());
        EXPECT_EQ(plan.output_shape, c.output_shape);
        EXPECT_EQ(plan.axes, c.axes);
        EXPECT_EQ(plan.plane_shape, c.plane_shape);
        EXPECT_EQ(plan.total_planes, c.planes);
        EXPECT_EQ(plan.estimated_output_bytes, c.bytes);
        EXPECT_EQ(plan.photometric, c.photometric);
        EXPECT_EQ(plan.dtype_name, c.dtype);
        EXPECT_EQ(plan.svs_level, c.svs_level);
        EXPECT_EQ(plan.note, c.note);
        EXPECT_EQ(plan.source_format, c.format);
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_FALSE(fs::exists(ImageConverter::partial_path_for(dest.string())));
    }
}

TEST(ConversionPlanning, SliceAboveTheBudgetIsRefusedBeforeWriting) {
    TempDir tmp;
    const fs::path source = grey_stack(tmp, "big.tif", 1, 1, 1, 1024, 1024);  // 2 MiB plane, 4 MiB working set
    ImageConverter converter(budget_of(3.0 * 1048576));
    const std::string message =
        "A single source slice is larger than the safe working-memory budget.\n\nRequired: ~4 MB\n"
        "Safe budget: ~3 MB\n\nLumenfield stopped before allocating the slice to avoid exhausting memory.";
    EXPECT_THROW_MSG(converter.plan_conversion(source.string(), (tmp / "o.tif").string()), ConversionError, message);
    EXPECT_THROW_MSG(converter.convert(source.string(), (tmp / "o.tif").string()), ConversionError, message);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"big.tif"});
    EXPECT_EQ(format_megabytes(1234.0 * 1048576), "1,234");
    EXPECT_EQ(format_megabytes(1234567.0 * 1048576), "1,234,567");
    EXPECT_EQ(format_megabytes(0), "0");
}

TEST(ConversionPlanning, ByteSizesForPeople) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048576, "1.0 MB"},
        {1610612736, "1.5 GB"},
        {5 * (int64_t{1} << 50), "5,120.0 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

TEST(ConversionPlanning, UnreadableSourcePropagatesTheLoaderError) {
    TempDir tmp;
    EXPECT_THROW(ImageConverter().plan_conversion((tmp / "missing.tif").string(), (tmp / "o.tif").string()),
                 FileNotFoundError);
}

TEST(ConversionPlanning, DestinationsThatWouldDestroyTheSourceAreRefused) {
    TempDir tmp;
    const fs::path source = grey_stack(tmp, "scan.lumenfield-partial.tif", 1, 2, 1, 8, 8);
    fs::create_directory(tmp / "sub");
    fs::create_directory_symlink(tmp.path(), tmp / "alias");
    const std::string before = test::read_bytes(source);
    const std::string in_place =
        "Choose a different destination file. Lumenfield will not overwrite the source image in place.";
    const std::string partial_clash =
        "Choose a different destination file. The export's temporary file scan.lumenfield-partial.tif would "
        "replace the source image.";
    const std::pair<fs::path, std::string> cases[] = {
        {source, in_place},
        {tmp / "sub" / ".." / source.filename(), in_place},
        {tmp / "alias" / source.filename(), in_place},
        {tmp / "scan.tif", partial_clash},  // its partial file is the source
        {tmp / "alias" / "scan.tif", partial_clash},
    };
    for (const auto& [destination, message] : cases) {
        SCOPED_TRACE(destination.string());
        EXPECT_THROW_MSG(ImageConverter().plan_conversion(source.string(), destination.string()), ConversionError,
                         message);
        EXPECT_THROW_MSG(ImageConverter().convert(source.string(), destination.string()), ConversionError, message);
        EXPECT_EQ(test::read_bytes(source), before);
    }
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"alias", "scan.lumenfield-partial.tif", "sub"}));
}

TEST(ConversionPaths, PartialNameKeepsTheSuffix) {
    const std::pair<const char*, const char*> cases[] = {
        {"/d/scan_converted.tif", "/d/scan_converted.lumenfield-partial.tif"},
        {"/d/a.b.TIFF", "/d/a.b.lumenfield-partial.TIFF"},
        {"/d/scan", "/d/scan.lumenfield-partial"},
        {"scan.tif", "scan.lumenfield-partial.tif"},
    };
    for (const auto& [dest, partial] : cases) EXPECT_EQ(ImageConverter::partial_path_for(dest), partial) << dest;
}

// ---- round trips ---------------------------------------------------------------------------

namespace {

struct Expected {
    std::vector<NdArray> planes;  // in output page order
};

// The source's planes as the export should hold them.
std::vector<NdArray> source_planes(const std::string& path, const ConversionPlan& plan) {
    auto loader = create_loader(path);
    std::vector<NdArray> out;
    auto* svs = dynamic_cast<SvsLoader*>(loader.get());
    const Dimensions d = svs ? svs->get_dimensions(plan.svs_level) : loader->get_dimensions();
    const int64_t nc = plan.axes == "TZYXS" ? 1 : d.c;
    for (int64_t t = 0; t < d.t; ++t)
        for (int64_t z = 0; z < d.z; ++z)
            for (int64_t c = 0; c < nc; ++c) {
                NdArray p = svs ? svs->get_level_slice(plan.svs_level, t, z, 0) : loader->get_slice(t, z, c);
                if (p.ndim() == 3 && p.dim(2) == 4) p = p.slice(2, 0, 3);
                out.push_back(p.contiguous());
            }
    loader->close();
    return out;
}

void check_round_trip(const TempDir& tmp, const fs::path& source) {
    const fs::path dest = tmp / (source.stem().string() + "_converted.tif");
    std::vector<std::pair<int64_t, std::string>> reports;
    std::vector<int64_t> totals;
    const ConversionPlan plan = ImageConverter(budget_of(1.0 * MemoryDetector::GB))
                                    .convert(source.string(), dest.string(), [&](int64_t cur, int64_t total, const std::string& m) {
                                        totals.push_back(total);
                                        reports.emplace_back(cur, m);
                                    });
    ASSERT_TRUE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(ImageConverter::partial_path_for(dest.string())));
    EXPECT_EQ(fs::file_size(dest) >= static_cast<uintmax_t>(plan.estimated_output_bytes), true);
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(plan.total_planes + 1));
    EXPECT_EQ(totals, std::vector<int64_t>(totals.size(), plan.total_planes));
    EXPECT_EQ(reports.front(), std::make_pair(int64_t{0}, std::string("Preparing TIFF container...")));
    EXPECT_EQ(reports.back(), std::make_pair(plan.total_planes, "Writing plane " + std::to_string(plan.total_planes) +
                                                                    " of " + std::to_string(plan.total_planes) + "..."));

    const std::vector<NdArray> expected = source_planes(source.string(), plan);
    ASSERT_EQ(static_cast<int64_t>(expected.size()), plan.total_planes);

    // Our reader: same series axes and shape, every plane.
    TiffLoader back(dest.string());
    const Dimensions d = back.get_dimensions();
    EXPECT_EQ(back.axes(), plan.axes);
    EXPECT_EQ(back.shape(), plan.output_shape);
    int64_t k = 0;
    const int64_t nc = plan.axes == "TZYXS" ? 1 : d.c;
    for (int64_t t = 0; t < d.t; ++t)
        for (int64_t z = 0; z < d.z; ++z)
            for (int64_t c = 0; c < nc; ++c, ++k) EXPECT_TRUE(test::same_plane(back.get_slice(t, z, c), expected[k]))
                << "plane " << k;
    EXPECT_EQ(k, plan.total_planes);
    back.close();

    // tifffile: a BigTIFF whose one shaped series has the same axes and shape; its pixels as .npy.
    const fs::path npy = tmp / (source.stem().string() + "_back.npy");
    test::run_python("import numpy as np, tifffile\n"
                     "with tifffile.TiffFile(r'''" + dest.string() + "''') as f:\n"
                     "    assert f.is_bigtiff and f.is_shaped and len(f.series) == 1, (f.flags, len(f.series))\n"
                     "    s = f.series[0]\n"
                     "    assert s.get_axes(False) == '" + plan.axes + "', s.get_axes(False)\n"
                     "    assert list(s.get_shape(False)) == " + nlohmann::json(plan.output_shape).dump() + ", s.get_shape(False)\n"
                     "    assert all(p.compression == 1 for p in f.pages)\n"
                     "    np.save(r'''" + npy.string() + "''', s.asarray().reshape(s.get_shape(False)))\n");
    const NdArray all = test::load_npy(npy);
    ASSERT_EQ(all.shape(), plan.output_shape);
    const Shape flat_shape = plan.axes == "TZYXS"
                                 ? Shape{plan.total_planes, plan.output_shape[2], plan.output_shape[3], plan.output_shape[4]}
                                 : Shape{plan.total_planes, plan.output_shape[3], plan.output_shape[4]};
    const NdArray pages = all.reshape(flat_shape);
    for (int64_t i = 0; i < plan.total_planes; ++i)
        EXPECT_TRUE(test::same_plane(pages[i].contiguous(), expected[i])) << "tifffile page " << i;
}

}  // namespace

TEST(ConversionRoundTrip, TiffSources) {
    TempDir tmp;
    const std::pair<const char*, std::string> cases[] = {
        {"grey.tif", "a = (np.arange(2*3*4*24*32) % 60000).astype(np.uint16).reshape(2, 3, 4, 24, 32)\n"
                     "tifffile.imwrite(path, a, metadata={'axes': 'TZCYX'})\n"},
        {"float.tif", "a = np.linspace(-1, 1, 3*20*16, dtype=np.float32).reshape(3, 20, 16)\n"
                      "tifffile.imwrite(path, a, metadata={'axes': 'ZYX'})\n"},
        {"rgb.tif", "a = (np.arange(2*17*19*3) % 251).astype(np.uint8).reshape(2, 17, 19, 3)\n"
                    "tifffile.imwrite(path, a, photometric='rgb', metadata={'axes': 'TYXS'})\n"},
        {"rgba.tif", "a = (np.arange(11*13*4) % 253).astype(np.uint8).reshape(11, 13, 4)\n"
                     "tifffile.imwrite(path, a, photometric='rgb', extrasamples=['unassalpha'])\n"},
        {"ome.ome.tif", "a = (np.arange(2*3*9*7) * 7 % 4093).astype(np.int16).reshape(2, 3, 9, 7)\n"
                        "tifffile.imwrite(path, a, ome=True, metadata={'axes': 'ZCYX'})\n"},
    };
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        const fs::path source = tmp / name;
        write_python_tiff(source, script);
        check_round_trip(tmp, source);
    }
}

TEST(ConversionRoundTrip, SvsSourceAtLevelZero) {
    TempDir tmp;
    check_round_trip(tmp, svs_slide(tmp));
}

TEST(ConversionRoundTrip, CziSource) {
    if (!CZI_AVAILABLE()) GTEST_SKIP() << "built without the CZI reader";
#if LUMENFIELD_TEST_WITH_CZI  // the fixture writer is left out with the reader
    TempDir tmp;
    test::CziFileSpec spec;
    for (int t = 0; t < 2; ++t)
        for (int z = 0; z < 3; ++z)
            for (int c = 0; c < 2; ++c) {
                test::CziSubblockSpec sb;
                sb.pixel_type = 1;
                sb.dims = {{"X", 0, 7}, {"Y", 0, 5}, {"C", c, 1}, {"Z", z, 1}, {"T", t, 1}};
                std::vector<uint16_t> v;
                for (int i = 0; i < 35; ++i) v.push_back(static_cast<uint16_t>(t * 1000 + z * 100 + c * 50 + i));
                sb.pixels = test::czi_bytes_of(v);
                spec.subblocks.push_back(sb);
            }
    const fs::path source = tmp / "stack.czi";
    test::write_czi(source, spec);
    check_round_trip(tmp, source);
#endif
}

TEST(ConversionRoundTrip, Nd2Source) {
    if (!ND2_AVAILABLE()) GTEST_SKIP() << "built without the ND2 reader";
#if LUMENFIELD_TEST_WITH_ND2  // the fixture writer is left out with the reader
    TempDir tmp;
    test::Nd2Fixture f;
    f.loops = {{'T', 2, 100.0}, {'Z', 3, 0, 0.5}};
    f.channels = {{"DAPI"}, {"GFP"}};
    const fs::path source = tmp / "stack.nd2";
    test::write_nd2_fixture(source, f);
    check_round_trip(tmp, source);
#endif
}

TEST(ConversionRoundTrip, DicomSources) {
    if (!DICOM_AVAILABLE()) GTEST_SKIP() << "built without the DICOM reader";
#if LUMENFIELD_TEST_WITH_DICOM  // the fixture writer is left out with the reader
    TempDir tmp;
    test::write_dicom_fixtures(tmp.path(), "save(new_ds(12, 10, frames=3), pattern(3, 12, 10), 'multi.dcm')\n"
                                           "save(new_ds(9, 7, spp=3, bits=8, photometric='RGB'), "
                                           "pattern(1, 9, 7, spp=3, dtype=np.uint8), 'colour.dcm')\n");
    for (const char* name : {"multi.dcm", "colour.dcm"}) {
        SCOPED_TRACE(name);
        check_round_trip(tmp, tmp / name);
    }
#endif
}

// ---- cancellation and failures ---------------------------------------------------------------

class ConversionOutcome : public ::testing::Test {
protected:
    void SetUp() override {
        source = grey_stack(tmp, "stack.tif", 2, 3, 4, 16, 16);
        dest = tmp / "scan.tif";
        partial = ImageConverter::partial_path_for(dest.string());
    }
    void TearDown() override { testing_seam::fail_conversion_rename(std::nullopt); }
    std::vector<std::string> leftovers() { return names_in(tmp.path()); }

    TempDir tmp;
    fs::path source, dest, partial;
    const std::string old_bytes = "the user's old file, which must survive";
};

TEST_F(ConversionOutcome, StalePartialFileIsReplaced) {
    test::write_bytes(partial, "left by a crashed run");
    ImageConverter().convert(source.string(), dest.string());
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"scan.tif", "stack.tif"}));
    EXPECT_EQ(TiffLoader(dest.string()).get_dimensions(), (Dimensions{2, 3, 4, 16, 16}));
}

TEST_F(ConversionOutcome, ExistingDestinationIsReplacedWhenComplete) {
    test::write_bytes(dest, old_bytes);
    ImageConverter().convert(source.string(), dest.string());
    EXPECT_EQ(TiffLoader(dest.string()).get_dimensions(), (Dimensions{2, 3, 4, 16, 16}));
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"scan.tif", "stack.tif"}));
}

TEST_F(ConversionOutcome, CancelAfterPlaneFiveOfTwentyFour) {
    test::write_bytes(dest, old_bytes);
    int64_t written = 0;
    bool partial_seen = false;
    std::vector<std::string> messages;
    auto progress = [&](int64_t cur, int64_t total, const std::string& m) {
        EXPECT_EQ(total, 24);
        written = cur;
        messages.push_back(m);
        partial_seen = partial_seen || fs::exists(partial);
    };
    int asked = 0;
    auto cancel = [&] {
        ++asked;
        return written >= 5;
    };
    EXPECT_THROW_MSG(ImageConverter().convert(source.string(), dest.string(), progress, cancel),
                     ConversionCancelledError, "Conversion canceled.");
    EXPECT_EQ(asked, 6);  // before each of planes 1 ... 6
    EXPECT_TRUE(partial_seen);
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0], "Preparing TIFF container...");
    EXPECT_EQ(messages[5], "Writing plane 5 of 24...");
    EXPECT_EQ(test::read_bytes(dest), old_bytes);
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"scan.tif", "stack.tif"}));
}

TEST_F(ConversionOutcome, FailuresLeaveNothingAndKeepTheOldDestination) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message_prefix;
        std::vector<std::string> left;
    };
    const fs::path dir_dest = tmp / "folder.tif";
    const Case cases[] = {
        {"the final move fails",
         [&] {
             test::write_bytes(dest, old_bytes);
             testing_seam::fail_conversion_rename(EACCES);
         },
         "Conversion failed: cannot move into place '" + dest.string() + "': Permission denied",
         {"scan.tif", "stack.tif"}},
        {"a damaged plane fails the read",
         [&] {
             test::write_bytes(dest, old_bytes);
             // zlib pages; the last one's data overwritten with junk.
             write_python_tiff(source, "a = np.ones((2, 3, 4, 16, 16), np.uint16)\n"
                                       "tifffile.imwrite(path, a, compression='zlib', metadata={'axes': 'TZCYX'})\n"
                                       "with tifffile.TiffFile(path) as f:\n"
                                       "    off = f.pages[-1].dataoffsets[0]\n"
                                       "with open(path, 'r+b') as fh:\n"
                                       "    fh.seek(off); fh.write(b'\\xff' * 16)\n");
         },
         "Conversion failed: ", {"scan.tif", "stack.tif"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_THROW_PREFIX(ImageConverter().convert(source.string(), dest.string()), ConversionError,
                            c.message_prefix);
        testing_seam::fail_conversion_rename(std::nullopt);
        EXPECT_EQ(test::read_bytes(dest), old_bytes);
        EXPECT_EQ(leftovers(), c.left);
    }
    // A folder where the file should go: the move fails and the folder stays.
    fs::create_directory(dir_dest);
    test::write_bytes(dir_dest / "inside.txt", "x");
    source = grey_stack(tmp, "stack.tif", 2, 3, 4, 16, 16);
    EXPECT_THROW_PREFIX(ImageConverter().convert(source.string(), dir_dest.string()), ConversionError,
                        "Conversion failed: cannot move into place");
    EXPECT_EQ(test::read_bytes(dir_dest / "inside.txt"), "x");
    EXPECT_FALSE(fs::exists(ImageConverter::partial_path_for(dir_dest.string())));
}

namespace {
// Runs `body` in a child process; returns its wait status. The child writes what it has to say
// to `report`.
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}
}  // namespace

TEST_F(ConversionOutcome, FileSizeLimitFailsCleanly) {
    test::write_bytes(dest, old_bytes);
    const fs::path report = tmp.path().parent_path() / (tmp.path().filename().string() + "_report.txt");
    const int status = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16384, 16384};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            ImageConverter().convert(source.string(), dest.string());
        } catch (const ConversionCancelledError&) {
            return 3;
        } catch (const ConversionError& e) {
            std::ofstream(report) << e.what();
            return 0;
        }
        return 2;
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string message = test::read_bytes(report);
    fs::remove(report);
    EXPECT_EQ(message.rfind("Conversion failed: ", 0), 0u) << message;
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    EXPECT_EQ(test::read_bytes(dest), old_bytes);
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"scan.tif", "stack.tif"}));
}

TEST_F(ConversionOutcome, KilledRunLeavesTheDestinationAndTheNextRunCleansUp) {
    test::write_bytes(dest, old_bytes);
    const int status = in_child([&] {
        ImageConverter().convert(source.string(), dest.string(), [](int64_t cur, int64_t, const std::string&) {
            if (cur == 5) ::raise(SIGKILL);
        });
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(test::read_bytes(dest), old_bytes);
    EXPECT_TRUE(fs::exists(partial));
    ImageConverter().convert(source.string(), dest.string());
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"scan.tif", "stack.tif"}));
    EXPECT_EQ(TiffLoader(dest.string()).get_dimensions(), (Dimensions{2, 3, 4, 16, 16}));
}
