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

// Runs a Python script that has already imported numpy as np and tifffile and bound path to the
// target file; the statements passed in rely on exactly those three names. The path sits in a raw
// triple-quoted string, so a backslash in it stays literal.
void write_python_tiff(const fs::path& path, const std::string& statements) {
    test::run_python("import numpy as np, tifffile\npath = r'''" + path.string() + "'''\n" + statements);
}

// T x Z x C x Y x X uint16 stack whose every sample differs.
fs::path grey_stack(const TempDir& dir, const std::string& name, int t, int z, int c, int y, int x) {
    const fs::path p = dir / name;
    // Samples count up in T, Z, C, Y, X order, modulo 65521 so that they fit uint16. A 2 x 3 x 4 x
    // 16 x 16 stack has 6144 samples and never wraps. With 512 x 512 planes the count does wrap,
    // but one plane is 262144 = 4 x 65521 + 60 samples, so the next plane starts 60 higher and
    // neighbouring planes still differ.
    write_python_tiff(p, "a = (np.arange(" + std::to_string(t * z * c * y * x) +
                             ", dtype=np.uint64) % 65521).astype(np.uint16).reshape((" + std::to_string(t) + "," +
                             std::to_string(z) + "," + std::to_string(c) + "," + std::to_string(y) + "," +
                             std::to_string(x) + "))\ntifffile.imwrite(path, a, metadata={'axes': 'TZCYX'})\n");
    return p;
}

// Level 0 is 240 wide by 200 high in 64-pixel tiles; level 1 is 60 x 50 in 32-pixel tiles, a
// quarter on each side, with no half-size level between them. Level 1 comes from its own generator
// call, not from shrinking level 0, so a test can tell whether an exported level was copied from
// the source or computed from the level before.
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
    // directory_iterator returns entries in no fixed order, so the names are sorted before tests
    // compare them with a literal list. Subfolders and symlinks are listed by name too, but not
    // entered.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// ---- planning ------------------------------------------------------------------------------

TEST(ConversionPlanning, Cases) {
    TempDir tmp;
    struct Case {
        const char* name;
        // A callback rather than a path, so that the fixture is written inside the loop, under the
        // SCOPED_TRACE of its own case.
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
    // The byte counts are shape times sample size: 24 x 512 x 512 x 2 = 12582912 for the grey
    // stack, 800 x 1000 x 3 = 2400000 for RGBA because alpha is dropped, 200 x 240 x 3 = 144000
    // and 50 x 60 x 3 = 9000 for the two slide levels. The fallback budget of 200000 would hold
    // the 144000-byte level 0 plane once but not twice, so it also pins that the working set is
    // counted as more than the plane.
    const Case cases[] = {
        {"grey 2 x 3 x 4 stack", [&] { return grey_stack(tmp, "stack.tif", 2, 3, 4, 512, 512); }, 0,
         {2, 3, 4, 512, 512}, "TZCYX", {512, 512}, 24, 12582912, "minisblack", "uint16", 0, "", "TIFF"},
        {"RGBA TIFF",
         [&] {
             // The fourth sample is declared as unassociated alpha. The expected shapes end in 3,
             // so the plan has to describe the file after alpha is removed, not the source layout.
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
        // Planning must leave the disk alone: neither the destination nor its temporary file may
        // appear until convert runs.
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_FALSE(fs::exists(ImageConverter::partial_path_for(dest.string())));
    }
}

TEST(ConversionPlanning, SliceAboveTheBudgetIsRefusedBeforeWriting) {
    TempDir tmp;
    const fs::path source = grey_stack(tmp, "big.tif", 1, 1, 1, 1024, 1024);  // 2 MiB plane, 4 MiB working set
    // 3 MiB lies between the plane and its working set, so the refusal must come from comparing
    // the 4 MiB need, not the 2 MiB plane, with the budget.
    ImageConverter converter(budget_of(3.0 * 1048576));
    const std::string message =
        "A single source slice is larger than the safe working-memory budget.\n\nRequired: ~4 MB\n"
        "Safe budget: ~3 MB\n\nLumenfield stopped before allocating the slice to avoid exhausting memory.";
    // Both entry points are held to the same text, so convert has to meet the same check as
    // planning, and the directory listing below shows that it does so before creating a file.
    EXPECT_THROW_MSG(converter.plan_conversion(source.string(), (tmp / "o.tif").string()), ConversionError, message);
    EXPECT_THROW_MSG(converter.convert(source.string(), (tmp / "o.tif").string()), ConversionError, message);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"big.tif"});
    // The message groups thousands with commas, which the small numbers above cannot show, so the
    // formatter is checked here on its own.
    EXPECT_EQ(format_megabytes(1234.0 * 1048576), "1,234");
    EXPECT_EQ(format_megabytes(1234567.0 * 1048576), "1,234,567");
    EXPECT_EQ(format_megabytes(0), "0");
}

TEST(ConversionPlanning, ByteSizesForPeople) {
    // Units step by 1024. Plain bytes carry no decimal, larger units carry one: 1536 / 1024 gives
    // 1.5 KB, and 1610612736 is 1.5 x 2^30. TB is the last unit, so 5 x 2^50 bytes stays in it as
    // 5,120.0 TB, which also shows the thousands comma.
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
    // The loader's own exception type must reach the caller, so that a missing file can be told
    // apart from a failed conversion.
    EXPECT_THROW(ImageConverter().plan_conversion((tmp / "missing.tif").string(), (tmp / "o.tif").string()),
                 FileNotFoundError);
}

TEST(ConversionPlanning, DestinationsThatWouldDestroyTheSourceAreRefused) {
    TempDir tmp;
    // The source carries the very name that an export to scan.tif would use for its temporary
    // file. Writing that export would truncate the source before a plane had been read from it.
    const fs::path source = grey_stack(tmp, "scan.lumenfield-partial.tif", 1, 2, 1, 8, 8);
    fs::create_directory(tmp / "sub");
    // The link points back at the folder that holds it, so alias/x and x are one file under two
    // spellings. Comparing path strings alone would miss that.
    fs::create_directory_symlink(tmp.path(), tmp / "alias");
    const std::string before = test::read_bytes(source);
    const std::string in_place =
        "Choose a different destination file. Lumenfield will not overwrite the source image in place.";
    const std::string partial_clash =
        "Choose a different destination file. The export's temporary file scan.lumenfield-partial.tif would "
        "replace the source image.";
    // The first three destinations are the source itself: spelled directly, through sub/.. and
    // through the link. The last two are different files whose temporary name lands on the source,
    // again once directly and once through the link.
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
        // The bytes are compared inside the loop, so a case that damages the source is named by
        // its trace.
        EXPECT_EQ(test::read_bytes(source), before);
    }
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"alias", "scan.lumenfield-partial.tif", "sub"}));
}

TEST(ConversionPaths, PartialNameKeepsTheSuffix) {
    // The marker goes in front of the last extension only, whose case is kept: a.b.TIFF becomes
    // a.b.lumenfield-partial.TIFF. Without an extension it goes at the end. The folder part is
    // unchanged, so the temporary file sits beside the destination and the closing rename does not
    // have to cross file systems, where rename fails.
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
    // The source is opened again with a loader of its own, independent of the converter, so the
    // expected pixels do not come from the code under test. An SVS source is read at the level the
    // plan chose, which need not be level 0.
    auto loader = create_loader(path);
    std::vector<NdArray> out;
    auto* svs = dynamic_cast<SvsLoader*>(loader.get());
    const Dimensions d = svs ? svs->get_dimensions(plan.svs_level) : loader->get_dimensions();
    // With axes TZYXS the colour samples travel together in one page, so channels must not be
    // counted as pages. Otherwise each channel of TZCYX has a page of its own.
    const int64_t nc = plan.axes == "TZYXS" ? 1 : d.c;
    // T is the outer loop and C the inner one, which is the page order of a TZCYX file. Callers
    // match planes to pages by index, so this nesting has to stay as it is.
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

// Exports the source with a 1 GB budget, then compares the file twice with planes read straight
// from the source: once through TiffLoader and once through tifffile. Two readers are used so that
// a mistake shared by our writer and our reader still shows. The destination name is built from
// the source's stem, so several sources can share one temporary directory.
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
    // The pages are uncompressed and the estimate counts pixel bytes, so the file cannot be
    // smaller than it; headers and tags come on top.
    EXPECT_EQ(fs::file_size(dest) >= static_cast<uintmax_t>(plan.estimated_output_bytes), true);
    // One report comes before the first plane and one after each plane, so 24 planes give 25
    // reports with the current value running from 0 to 24.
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
    // Counts pages across the three loops so that it indexes the expected planes in the same T, Z,
    // C order. Its final value also proves that the dimensions read back multiply out to the
    // planned number of planes.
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
    // The False passed to get_axes and get_shape turns off squeezing, so axes of length 1 are
    // compared as well. The pixel array is reshaped to that full shape before saving, since
    // asarray may return it squeezed. Compression 1 is the TIFF code for uncompressed data.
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
    // Folds the leading axes into one page axis. A colour shape is T, Z, Y, X, S and keeps entries
    // 2 to 4; a grey shape is T, Z, C, Y, X and keeps entries 3 and 4. Page i then lines up with
    // expected plane i.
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
    // The sources cover uint16, float32, uint8 colour with and without alpha, and int16 in
    // OME-TIFF, with some axes left out of the file. The moduli keep the values inside the sample
    // type: at most 250 and 252 for uint8 and 4092 for int16.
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
    // The runtime skip and the preprocessor guard are both needed. The guard keeps calls to an
    // absent fixture writer from being compiled, and the skip makes such a build report the test
    // as skipped instead of passing with an empty body.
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
                // The offsets give all 12 planes separate value ranges: i stays below 35, so c *
                // 50 + i is at most 84, under the Z step of 100, and z * 100 adds at most 200,
                // under the T step of 1000. The last sample of t=1, z=2, c=1 is 1284. Planes
                // swapped along an axis therefore cannot compare equal.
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
    // The script calls new_ds, pattern and save, which are not defined here and have to come from
    // the fixture helper. One file has three grey frames, the other a single 8-bit RGB frame, so
    // both the grey and the colour page layouts are exercised.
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
        // 2 x 3 x 4 gives 24 planes of 16 x 16, enough to stop a run in the middle. Only the
        // source exists when a test starts; the destination and the temporary path are just names
        // until a test writes them.
        source = grey_stack(tmp, "stack.tif", 2, 3, 4, 16, 16);
        dest = tmp / "scan.tif";
        partial = ImageConverter::partial_path_for(dest.string());
    }
    // The injected rename error outlives the call that set it. It is cleared here because TearDown
    // also runs when an assertion has ended the test early, and later tests would otherwise fail
    // at their final move.
    void TearDown() override { testing_seam::fail_conversion_rename(std::nullopt); }
    // Comparing the complete listing shows both that the expected files are there and that no
    // temporary file stayed behind, whatever its name.
    std::vector<std::string> leftovers() { return names_in(tmp.path()); }

    TempDir tmp;
    fs::path source, dest, partial;
    const std::string old_bytes = "the user's old file, which must survive";
};

TEST_F(ConversionOutcome, StalePartialFileIsReplaced) {
    // The leftover holds junk that is not a TIFF. It must neither stop the new run nor end up in
    // its output, which is why the result is opened and its dimensions checked.
    test::write_bytes(partial, "left by a crashed run");
    ImageConverter().convert(source.string(), dest.string());
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"scan.tif", "stack.tif"}));
    EXPECT_EQ(TiffLoader(dest.string()).get_dimensions(), (Dimensions{2, 3, 4, 16, 16}));
}

TEST_F(ConversionOutcome, ExistingDestinationIsReplacedWhenComplete) {
    // The counterpart of the failure tests below: an old destination gives way once a run
    // succeeds, while a run that fails or is cancelled has to leave it as it was.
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
    // The two callbacks talk through written: progress stores the last finished plane and cancel
    // reads it. The temporary file is looked for here because it exists only while the conversion
    // is running.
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
    // The converter asks before a plane is begun. The first five questions see written at 0 to 4
    // and get no; the sixth sees 5 and gets yes. So plane 6 is never written, and the last message
    // is the one for plane 5.
    EXPECT_EQ(asked, 6);  // before each of planes 1 ... 6
    EXPECT_TRUE(partial_seen);
    // The preparing message plus five plane messages, which is why the report for plane 5 is at
    // index 5.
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
             // Makes the rename at the very end fail with EACCES, after the planes have been
             // written. The system's text for that error has to appear in the message.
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
        // Runs after the table is built. The message prefix of the first case is already fixed by
        // then, so an arrange step must not change dest.
        c.arrange();
        EXPECT_THROW_PREFIX(ImageConverter().convert(source.string(), dest.string()), ConversionError,
                            c.message_prefix);
        // The error has to be cleared before the next case. If it stayed set, the damaged plane
        // case could fail at the move instead, and its short prefix would still match.
        testing_seam::fail_conversion_rename(std::nullopt);
        EXPECT_EQ(test::read_bytes(dest), old_bytes);
        EXPECT_EQ(leftovers(), c.left);
    }
    // A folder where the file should go: the move fails and the folder stays.
    fs::create_directory(dir_dest);
    test::write_bytes(dir_dest / "inside.txt", "x");
    // The last case of the loop left a damaged source behind. A fresh stack is written so that the
    // read succeeds and the failure can only come from moving a file onto a folder.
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
        // 99 is left in place when the body throws, which keeps an unexpected exception apart from
        // the codes the body returns itself.
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status, not an exit code. Callers have to test it with WIFEXITED or
    // WIFSIGNALED before extracting a value.
    return status;
}
}  // namespace

TEST_F(ConversionOutcome, FileSizeLimitFailsCleanly) {
    test::write_bytes(dest, old_bytes);
    // The report is kept outside the test's directory so that it does not appear in the leftovers
    // listing. The directory's own name is part of it, which keeps reports of different runs
    // apart.
    const fs::path report = tmp.path().parent_path() / (tmp.path().filename().string() + "_report.txt");
    const int status = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the
        // process, so the converter can handle it. The pixels take 24 x 16 x 16 x 2 = 12288 bytes,
        // so the 16384-byte limit is passed only once headers and page tags are added. A smaller
        // source stack would no longer reach it.
        rlimit limit{16384, 16384};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The exit codes tell the parent what happened: 0 for the expected error, 2 for a
        // conversion that succeeded, 3 for one reported as cancelled. The cancellation handler
        // comes first so that a cancellation cannot be taken for the expected failure.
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
    // The operating system's reason must survive into the message, so that the user learns more
    // than that the conversion failed.
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    EXPECT_EQ(test::read_bytes(dest), old_bytes);
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"scan.tif", "stack.tif"}));
}

TEST_F(ConversionOutcome, KilledRunLeavesTheDestinationAndTheNextRunCleansUp) {
    test::write_bytes(dest, old_bytes);
    const int status = in_child([&] {
        ImageConverter().convert(source.string(), dest.string(), [](int64_t cur, int64_t, const std::string&) {
            // SIGKILL cannot be caught, so no cleanup code runs and the temporary file stays on
            // disk after plane 5. The old destination survives because the new data goes to that
            // file until the final move.
            if (cur == 5) ::raise(SIGKILL);
        });
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(test::read_bytes(dest), old_bytes);
    EXPECT_TRUE(fs::exists(partial));
    // The second run uses the same temporary name, so it replaces the abandoned file and then
    // moves it away. Nothing else has to look for leftovers.
    ImageConverter().convert(source.string(), dest.string());
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"scan.tif", "stack.tif"}));
    EXPECT_EQ(TiffLoader(dest.string()).get_dimensions(), (Dimensions{2, 3, 4, 16, 16}));
}

// ---- whole-slide planes by bands, calibration, regions ---------------------------------------

namespace {

// A source's plane (t, z, c) at a level as the export holds it (alpha dropped, grey without a
// sample axis), cropped to a region when one is given.
NdArray source_level_plane(BaseLoader& loader, int64_t level, int64_t t, int64_t z, int64_t c, bool colour,
                           const std::optional<ExportRegion>& region = std::nullopt) {
    // A loader without pyramid access is read through get_slice, and level is then ignored. For
    // colour the channel index passed to the pyramid is 0, because all samples of a pixel arrive
    // in one plane.
    PyramidAccess* pyramid = loader_pyramid(loader);
    NdArray p = pyramid ? pyramid->get_level_slice(level, t, z, colour ? 0 : c) : loader.get_slice(t, z, c);
    if (p.ndim() == 3 && p.dim(2) == 4) p = p.slice(2, 0, 3);
    if (p.ndim() == 3 && p.dim(2) == 1) p = p.take(2, 0);
    // The crop comes after the level has been read, so region coordinates are pixels of that
    // level, not of level 0. Rows are axis 0 and columns axis 1, and the end of each slice is
    // exclusive.
    if (region) p = p.slice(0, region->y, region->y + region->height).slice(1, region->x, region->x + region->width);
    return p.contiguous();
}

// Restores the band size of the converter when a test ends.
struct BandBytes {
    // The band size is a setting that stays until it is cleared. Tying it to a local object
    // restores the default even when an ASSERT returns early, so later tests do not run with tiny
    // bands.
    explicit BandBytes(int64_t bytes) { testing_seam::export_band_bytes(bytes); }
    ~BandBytes() { testing_seam::export_band_bytes(std::nullopt); }
};

std::optional<double> calibration_of(const fs::path& path, const char* key) {
    auto loader = create_loader(path.string());
    const MetadataRecord& m = loader->get_metadata();
    auto cal = m.find("spatial_calibration");
    // A missing record, a missing key and a value that is not a number all give nullopt. Callers
    // turn that into 0, so an absent calibration fails the numeric comparison instead of throwing.
    if (cal == m.end() || !cal->is_object() || !cal->contains(key) || !(*cal)[key].is_number()) return std::nullopt;
    return (*cal)[key].get<double>();
}

}  // namespace

TEST(StackExportByBands, SlidePlaneIsReadByRegionsAndCancelAnswersInsideThePlane) {
    TempDir tmp;
    const fs::path source = svs_slide(tmp);  // one 240 x 200 plane in 64-pixel tiles, MPP 0.5
    // 64 rows x 240 pixels x 3 samples is 46080 bytes. The 200 rows then split into bands of 64,
    // 64, 64 and 8.
    const BandBytes bands(64 * 240 * 3);     // bands of one tile row: four of them
    const fs::path dest = tmp / "slide.tif";

    std::vector<std::pair<int64_t, int64_t>> reports;
    const ConversionPlan plan = ImageConverter().convert(source.string(), dest.string(),
                                                         [&](int64_t cur, int64_t total, const std::string&) {
                                                             reports.emplace_back(cur, total);
                                                         });
    EXPECT_TRUE(plan.read_by_regions);
    EXPECT_EQ(plan.band_rows, 64);
    // There is only one plane, yet the total is 4: with banded reading, progress counts bands.
    // This is also what lets a cancel take effect inside a plane.
    EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    {
        auto back = create_loader(dest.string());
        auto src = create_loader(source.string());
        EXPECT_TRUE(test::same_plane(source_level_plane(*back, 0, 0, 0, 0, true),
                                     source_level_plane(*src, 0, 0, 0, 0, true)));
    }
    // The exported file measures like its source: resolution tags in centimetres.
    EXPECT_NEAR(calibration_of(dest, "pixel_size_x_um").value_or(0), 0.5, 1e-6);
    EXPECT_NEAR(calibration_of(dest, "pixel_size_y_um").value_or(0), 0.5, 1e-6);
    test::run_python("import tifffile\n"
                     "with tifffile.TiffFile(r'''" + dest.string() + "''') as f:\n"
                     "    p = f.pages[0]\n"
                     "    assert p.tags['ResolutionUnit'].value == 3, p.tags['ResolutionUnit'].value\n"
                     "    x = p.tags['XResolution'].value\n"
                     "    assert abs(x[0] / x[1] - 20000) < 1e-3, x\n");

    // Cancel after the second band of the one plane: nothing is left, and the cancellation is
    // what the caller hears.
    fs::remove(dest);
    // The small bands are still in force here. The cancel callback turns true once band 2 is
    // reported, so a final count of 2 means that the third band was not written.
    int64_t written = 0;
    EXPECT_THROW_MSG(ImageConverter().convert(
                         source.string(), dest.string(), [&](int64_t cur, int64_t, const std::string&) { written = cur; },
                         [&] { return written >= 2; }),
                     ConversionCancelledError, "Conversion canceled.");
    EXPECT_EQ(written, 2);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"slide.svs"});
}

TEST(StackExportByBands, RegionsAndLevelsKeepTheirCalibration) {
    TempDir tmp;
    const fs::path source = svs_slide(tmp);
    struct Case {
        const char* name;
        ExportOptions options;
        int64_t level;
        double pixel_um;
    };
    ExportOptions region0, region1, whole1;
    // The fields are x, y, width and height. For region1 they refer to the 60 x 50 grid of level
    // 1, so 5, 6, 30, 20 covers columns 5 to 34 and rows 6 to 25 of that level.
    region0.region = ExportRegion{10, 20, 100, 70};
    region1.region = ExportRegion{5, 6, 30, 20};
    region1.level = 1;
    whole1.level = 1;
    const Case cases[] = {
        {"region of level 0", region0, 0, 0.5},
        {"region of level 1", region1, 1, 2.0},  // level 1 is a quarter of level 0 on each side
        {"all of level 1", whole1, 1, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dest = tmp / "part.tif";
        const ConversionPlan plan = ImageConverter().convert(source.string(), dest.string(), nullptr, nullptr, c.options);
        auto src = create_loader(source.string());
        // The expected crop is read from the source at the level named in the table, and the
        // output shape is then checked against its size. A region changes the size but not the
        // pixel size, so both level 1 cases expect 2.0 micrometres.
        const NdArray expected = source_level_plane(*src, c.level, 0, 0, 0, true, c.options.region);
        EXPECT_EQ(plan.svs_level, c.level);
        EXPECT_EQ(plan.output_shape, (Shape{1, 1, expected.dim(0), expected.dim(1), 3}));
        auto back = create_loader(dest.string());
        EXPECT_TRUE(test::same_plane(back->get_slice(0, 0, 0), expected));
        EXPECT_NEAR(calibration_of(dest, "pixel_size_x_um").value_or(0), c.pixel_um, 1e-6);
        fs::remove(dest);
    }
    ExportOptions outside;
    // The start is inside the image but the end is not: 200 + 100 = 300 exceeds the width of 240.
    // It is refused rather than clipped.
    outside.region = ExportRegion{200, 0, 100, 10};
    EXPECT_THROW_MSG(ImageConverter().plan_conversion(source.string(), (tmp / "x.tif").string(), outside),
                     ConversionError, "The region 200,0,100,10 is not inside the image (240 x 200 pixels at level 0).");
    ExportOptions no_level;
    // The two levels are 0 and 1, so 5 is past the end. The planner has to refuse it instead of
    // falling back to another level.
    no_level.level = 5;
    EXPECT_THROW_MSG(ImageConverter().plan_conversion(source.string(), (tmp / "x.tif").string(), no_level),
                     ConversionError, "Level 5 does not exist: the image has 2 levels.");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"slide.svs"});
}

// ---- pyramidal OME-TIFF ------------------------------------------------------------------------

namespace {

// What every level of an exported pyramid should hold: the source's own level where it has one of
// half the size before it (within a pixel), else the 2 x 2 means of the level before.
std::vector<NdArray> expected_levels(const fs::path& source, const ConversionPlan& plan, int64_t t, int64_t z,
                                     int64_t c) {
    // Mirrors the rule for choosing levels. For the slide fixture with 64-pixel tiles, level 0 is
    // 240 x 200 and the next should be 120 x 100. The source's 60 x 50 is too small for that, so
    // means are used; the step after that wants 60 x 50 and takes the source's own level. 60 fits
    // in a tile, so the result is three levels.
    auto loader = create_loader(source.string());
    PyramidAccess* pyramid = loader_pyramid(*loader);
    std::vector<NdArray> out{source_level_plane(*loader, plan.svs_level, t, z, c, plan.is_colour(), plan.region)};
    int64_t next = plan.svs_level + 1;
    // Levels are added until the longer side fits in one tile, so an image that already fits
    // yields just its first level.
    while (std::max(out.back().dim(0), out.back().dim(1)) > plan.tile) {
        const double hw = out.back().dim(1) / 2.0, hh = out.back().dim(0) / 2.0;
        bool found = false;
        // next is kept between rounds of the outer loop, so the source levels are walked once,
        // from large to small. With a region the source's levels are not used at all, and
        // everything below the first level is computed.
        for (; pyramid && !plan.region && next < pyramid->get_level_count() && !found; ++next) {
            const Dimensions d = pyramid->get_level_dimensions(next);
            // Half sizes are compared with one pixel of slack, because halving an odd side can
            // round either way: for a width of 75 the half is 37.5, and both 37 and 38 are
            // accepted.
            if (std::abs(d.x - hw) <= 1 && std::abs(d.y - hh) <= 1) {
                out.push_back(source_level_plane(*loader, next, t, z, c, plan.is_colour()));
                found = true;
            } else if (d.x < hw - 1 || d.y < hh - 1) {
                // This level is already smaller than the half wanted now. Leaving without
                // advancing next keeps it available for a later, smaller step. A level that is
                // still too large falls through and is passed over.
                break;
            }
        }
        if (!found) out.push_back(halve_plane(out.back()).contiguous());
    }
    return out;
}

// Our reader, tifffile's series[0].levels and (for single-plane files) libvips' SubIFDs all give
// the expected pixels at every level. `exact` false: JPEG, compared by the mean difference.
void check_pyramid(const TempDir& tmp, const fs::path& source, const fs::path& dest, const ConversionPlan& plan,
                   bool exact) {
    SCOPED_TRACE(source.filename().string());
    ASSERT_TRUE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(ImageConverter::partial_path_for(dest.string())));
    TiffLoader back(dest.string());
    EXPECT_EQ(back.get_level_count(), static_cast<int64_t>(plan.levels.size()));
    const Dimensions d = back.get_dimensions();
    const int64_t nc = plan.is_colour() ? 1 : d.c;
    EXPECT_EQ(d.t * d.z * nc, plan.total_planes);
    // JPEG is lossy, so its pixels are judged by the mean absolute difference, which must stay
    // below 4 sample steps. Shapes are compared first because the loop walks both arrays with a
    // single index.
    auto close_enough = [&](const NdArray& a, const NdArray& b) -> ::testing::AssertionResult {
        if (exact) return test::same_plane(a, b);
        if (a.shape() != b.shape()) return ::testing::AssertionFailure() << shape_to_string(a.shape()) << " vs " << shape_to_string(b.shape());
        double sum = 0;
        const NdArray x = a.astype(DType::f64), y = b.astype(DType::f64);
        for (int64_t i = 0; i < x.size(); ++i) sum += std::abs(x.ptr<double>()[i] - y.ptr<double>()[i]);
        const double mean = sum / static_cast<double>(x.size());
        if (mean < 4.0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "mean difference " << mean;
    };
    // Indexed by plane, then by level. The expected pixels are kept so that the tifffile and
    // libvips comparisons below need not read the source again.
    std::vector<std::vector<NdArray>> all;
    for (int64_t t = 0; t < d.t; ++t)
        for (int64_t z = 0; z < d.z; ++z)
            for (int64_t c = 0; c < nc; ++c) {
                const std::vector<NdArray> expected = expected_levels(source, plan, t, z, c);
                ASSERT_EQ(expected.size(), plan.levels.size());
                for (std::size_t k = 0; k < expected.size(); ++k) {
                    NdArray got = back.get_level_slice(static_cast<int64_t>(k), t, z, c);
                    if (got.ndim() == 3 && got.dim(2) == 1) got = got.take(2, 0);
                    EXPECT_TRUE(close_enough(got.contiguous(), expected[k])) << "plane " << t << z << c << " level " << k;
                }
                all.push_back(expected);
            }
    // tifffile: one series, its levels, every plane of every level.
    const bool tifffile_decodes = plan.compression == "deflate" || plan.compression == "none";
    const fs::path npy_dir = tmp / "levels";
    fs::create_directories(npy_dir);
    // The height and width of a level are the two axes before the sample axis when its axes end in
    // S, otherwise the last two. They are compared with a Python list of (height, width) pairs
    // generated from the plan. Each level is saved under its index, the name the loop below loads.
    test::run_python("import numpy as np, tifffile\n"
                     "with tifffile.TiffFile(r'''" + dest.string() + "''') as f:\n"
                     "    assert f.is_ome and len(f.series) == 1, (f.flags, len(f.series))\n"
                     "    s = f.series[0]\n"
                     "    assert len(s.levels) == " + std::to_string(plan.levels.size()) + ", len(s.levels)\n"
                     "    for k, l in enumerate(s.levels):\n"
                     "        assert l.shape[-3 if l.axes.endswith('S') else -2:][:2] == " + "tuple(" +
                     "[" + [&] {
                         std::string list;
                         for (const auto& l : plan.levels)
                             list += "(" + std::to_string(l.height) + ", " + std::to_string(l.width) + "),";
                         return list;
                     }() + "][k])" + ", (k, l.shape)\n"
                     // Debian's tifffile decodes Deflate itself; JPEG and Zstandard need imagecodecs.
                     "        if " + (tifffile_decodes ? "True" : "False") + ":\n"
                     "            np.save(r'''" + npy_dir.string() + "''' + '/%d.npy' % k, l.asarray())\n");
    for (std::size_t k = 0; tifffile_decodes && k < plan.levels.size(); ++k) {
        const NdArray level = test::load_npy(npy_dir / (std::to_string(k) + ".npy"));
        const int64_t planes = static_cast<int64_t>(all.size());
        const int64_t rows = all[0][k].dim(0), cols = all[0][k].dim(1);
        // tifffile returns a level with its leading axes still separate or squeezed. Folding them
        // into one plane axis makes the comparison independent of that, as long as planes come in
        // the T, Z, C order in which they were collected.
        const NdArray flat = level.reshape(plan.is_colour() ? Shape{planes, rows, cols, 3} : Shape{planes, rows, cols});
        for (int64_t p = 0; p < planes; ++p)
            EXPECT_TRUE(close_enough(flat[p].contiguous(), all[static_cast<std::size_t>(p)][k])) << "tifffile level " << k;
    }
    // libvips: the SubIFDs of the first page.
    if (plan.total_planes == 1) {
        ASSERT_TRUE(test::have_program("vips")) << "vips (libvips-tools) is needed for this comparison";
        // Starts at 1 because level 0 is the page itself. Its reduced levels are numbered from 0
        // as SubIFDs, so level k is subifd k - 1.
        for (std::size_t k = 1; k < plan.levels.size(); ++k) {
            const fs::path out = npy_dir / ("vips" + std::to_string(k) + ".tif");
            ASSERT_EQ(test::run_command("vips copy " + test::shell_quoted(dest.string() + "[subifd=" + std::to_string(k - 1) + "]") +
                                        " " + test::shell_quoted(out.string()) + " >/dev/null 2>&1"),
                      0);
            TiffLoader level(out.string());
            NdArray got = level.get_slice(0, 0, 0);
            if (got.ndim() == 3 && got.dim(2) == 1) got = got.take(2, 0);
            EXPECT_TRUE(close_enough(got.contiguous(), all[0][k])) << "vips subifd " << k - 1;
        }
    }
    // The folder is removed so that the next case cannot load a level file left by this one, and
    // so that directory listings stay clear of it.
    fs::remove_all(npy_dir);
}

fs::path vips_pyramid(const TempDir& tmp) {
    const fs::path p = tmp / "vips.tif";
    // EXPECT is used here because the ASSERT macros return without a value and do not compile in a
    // function that returns a path. A missing program is therefore reported, and the function
    // still goes on.
    EXPECT_TRUE(test::have_program("vips")) << "vips (libvips-tools) is needed to write this fixture";
    // Writes a 300 x 260 colour image whose three bands hold the same noise, with a pyramid halved
    // at each step. Its levels match the half sizes the export wants, which makes this the case
    // where source levels are reused directly. libvips takes resolution in pixels per millimetre,
    // so 2000 stands for 0.5 micrometres.
    EXPECT_EQ(test::run_command("cd " + test::shell_quoted(tmp.path().string()) +
                                " && vips gaussnoise noise.v 300 260 --mean 128 --sigma 60 && vips bandjoin "
                                "'noise.v noise.v noise.v' rgb.v && vips cast rgb.v u8.v uchar && vips tiffsave u8.v "
                                "vips.tif --tile --tile-width 64 --tile-height 64 --pyramid --compression deflate "
                                "--xres 2000 --yres 2000 >/dev/null 2>&1 && rm noise.v rgb.v u8.v"),
              0);
    return p;
}

}  // namespace

TEST(PyramidExport, LevelsReadBackAsTheSourcesLevelsOrTheirMeans) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::function<fs::path()> source;
        std::string compression;
        bool exact;
    };
    // The sources vary in what the level search meets: a slide that skips the half size, one that
    // halves regularly, and plain images with no smaller levels at all. exact is false just for
    // the JPEG case, where pixels cannot come back unchanged.
    std::vector<Case> cases = {
        {"SVS (level 1 a quarter: the half level is made)", [&] { return svs_slide(tmp); }, "deflate", true},
        {"SVS as JPEG", [&] { return svs_slide(tmp); }, "", false},
        {"vips pyramid", [&] { return vips_pyramid(tmp); }, "zstd", true},
        {"16-bit three-channel OME-TIFF",
         [&] {
             const fs::path p = tmp / "fluo.ome.tif";
             write_python_tiff(p, "rng = np.random.default_rng(3)\n"
                                  "a = rng.integers(0, 65535, (2, 3, 150, 170), dtype=np.uint16)\n"
                                  "tifffile.imwrite(path, a, ome=True, photometric='minisblack', "
                                  "metadata={'axes': 'ZCYX', 'PhysicalSizeX': 0.25, 'PhysicalSizeY': 0.25, "
                                  "'Channel': {'Name': ['DAPI', 'FITC', 'TRITC']}})\n");
             return p;
         },
         "", true},
        {"float plane", [&] {
             const fs::path p = tmp / "float.tif";
             write_python_tiff(p, "a = np.linspace(-3, 3, 140 * 130, dtype=np.float32).reshape(140, 130)\n"
                                  "tifffile.imwrite(path, a)\n");
             return p;
         },
         "deflate", true},
    };
#if LUMENFIELD_TEST_WITH_CZI
    cases.push_back({"CZI mosaic with a pyramid layer",
                     [&] {
                         // 3 x 3 tiles of 64 x 48 make a mosaic of 192 x 144, the size repeated in
                         // the layer entry. If the tile grid changes, that entry has to change
                         // with it.
                         test::CziMosaic m;
                         m.tiles_x = 3, m.tiles_y = 3, m.tile_width = 64, m.tile_height = 48;
                         m.layers = {{2, 0, 0, 192, 144}};
                         const fs::path p = tmp / "mosaic.czi";
                         test::write_czi(p, test::czi_mosaic_spec(m));
                         return p;
                     },
                     "deflate", true});
#endif
#if LUMENFIELD_TEST_WITH_DICOM
    cases.push_back({"DICOM whole-slide series",
                     [&] {
                         // Each level is cut into whole tiles, row by row, with edge tiles padded
                         // by zeros: 200 x 150 at tile 64 needs 4 columns and 3 rows, so 12
                         // frames. TILED_FULL relies on this order, as no frame positions are
                         // stored. Both files share one series UID, which ties them together as
                         // levels, and the spacing grows with w0 / w, from 0.0005 to 0.001 mm.
                         test::write_dicom_fixtures(tmp.path(), R"PY(
from pydicom.uid import generate_uid
WSI = '1.2.840.10008.5.1.4.1.1.77.1.6'
def rgb(w, h, s):
    y, x = np.mgrid[0:h, 0:w]
    return np.stack([(x * s) % 256, (y * s) % 256, (x * 7 + y * 13) % 256], -1).astype(np.uint8)
def level(name, img, tile, series):
    h, w = img.shape[:2]
    frames = []
    for r in range(-(-h // tile)):
        for c in range(-(-w // tile)):
            t = np.zeros((tile, tile, 3), np.uint8)
            part = img[r * tile:(r + 1) * tile, c * tile:(c + 1) * tile]
            t[:part.shape[0], :part.shape[1]] = part
            frames.append(t)
    ds = new_ds(tile, tile, frames=len(frames), spp=3, bits=8, sop_class=WSI)
    ds.SeriesInstanceUID = series
    ds.Modality = 'SM'
    ds.ImageType = ['ORIGINAL', 'PRIMARY', 'VOLUME', 'NONE']
    ds.TotalPixelMatrixColumns = w
    ds.TotalPixelMatrixRows = h
    ds.TotalPixelMatrixFocalPlanes = 1
    ds.NumberOfOpticalPaths = 1
    ds.DimensionOrganizationType = 'TILED_FULL'
    ds.OpticalPathSequence = seq(item(OpticalPathIdentifier='1'))
    ds.SharedFunctionalGroupsSequence = seq(item(PixelMeasuresSequence=seq(item(
        PixelSpacing=[0.0005 * w0 / w, 0.0005 * w0 / w]))))
    save(ds, np.stack(frames), os.path.join('wsi', name))
import os
os.makedirs(os.path.join(OUT, 'wsi'), exist_ok=True)
S = generate_uid()
w0 = 200
level('level0.dcm', rgb(200, 150, 1), 64, S)
level('level1.dcm', rgb(100, 75, 2), 64, S)
)PY");
                         return tmp / "wsi" / "level0.dcm";
                     },
                     "deflate", true});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = c.source();
        const fs::path dest = tmp / "out.ome.tif";
        ExportOptions options;
        options.pyramid = true;
        options.tile = 64;
        options.compression = c.compression;
        std::vector<int64_t> seen;
        int64_t total = 0;
        const ConversionPlan plan =
            ImageConverter().convert(source.string(), dest.string(),
                                     [&](int64_t cur, int64_t all, const std::string&) {
                                         seen.push_back(cur);
                                         total = all;
                                     },
                                     nullptr, options);
        // With a single level the comparison below would say nothing about reduced levels, so the
        // fixtures have to be larger than the 64-pixel tile.
        EXPECT_GE(plan.levels.size(), 2u);
        EXPECT_EQ(seen.back(), total);  // progress counts tiles up to the whole
        check_pyramid(tmp, source, dest, plan, c.exact);
        fs::remove(dest);
    }
}

TEST(PyramidExport, OmeMetadataKeepsChannelsColoursAndCalibration) {
    TempDir tmp;
    const fs::path source = tmp / "fluo.ome.tif";
    write_python_tiff(source, "a = np.arange(2 * 3 * 40 * 50, dtype=np.uint16).reshape(2, 3, 40, 50)\n"
                              "tifffile.imwrite(path, a, ome=True, photometric='minisblack', "
                              "metadata={'axes': 'ZCYX', 'PhysicalSizeX': 0.25, 'PhysicalSizeY': 0.5, "
                              "'PhysicalSizeZ': 2.0})\n");
    ExportOptions options;
    options.pyramid = true;
    options.tile = 16;
    // One entry per channel, the middle one left unset, which must produce no Color attribute at
    // all. OME stores a colour as a signed 32-bit RGBA number: blue is 0x0000ffff, or 65535, while
    // red is 0xff0000ff, which exceeds the signed range and reads as -16776961.
    options.channel_colours = {std::array<uint8_t, 3>{0, 0, 255}, std::nullopt, std::array<uint8_t, 3>{255, 0, 0}};
    const fs::path dest = tmp / "out.ome.tif";
    const ConversionPlan plan = ImageConverter().convert(source.string(), dest.string(), nullptr, nullptr, options);
    EXPECT_EQ(plan.compression, "deflate");  // not 8-bit colour
    EXPECT_EQ(plan.axes, "TZCYX");           // three channels stay three channels
    // The plan's axes keep T, but tifffile squeezes the length-1 axis and reports ZCYX.
    // Compression 8 is Deflate, and predictor 2 is horizontal differencing, which stores each
    // sample as the difference from its left neighbour.
    test::run_python("import tifffile, xml.etree.ElementTree as ET\n"
                     "with tifffile.TiffFile(r'''" + dest.string() + "''') as f:\n"
                     "    s = f.series[0]\n"
                     "    assert s.axes == 'ZCYX', s.axes\n"
                     "    assert s.shape == (2, 3, 40, 50), s.shape\n"
                     "    assert f.pages[0].predictor == 2 and f.pages[0].compression == 8\n"
                     "    ns = {'o': 'http://www.openmicroscopy.org/Schemas/OME/2016-06'}\n"
                     "    px = ET.fromstring(f.ome_metadata).find('o:Image/o:Pixels', ns)\n"
                     "    assert px.get('SizeC') == '3' and px.get('SizeZ') == '2' and px.get('Type') == 'uint16'\n"
                     "    assert float(px.get('PhysicalSizeX')) == 0.25 and float(px.get('PhysicalSizeY')) == 0.5\n"
                     "    assert float(px.get('PhysicalSizeZ')) == 2.0\n"
                     "    ch = px.findall('o:Channel', ns)\n"
                     "    assert [c.get('Color') for c in ch] == [str(0x0000ffff), None, str(-16776961)], [c.get('Color') for c in ch]\n");
    // X and Y are given different sizes in the source, so swapping them would show. The resolution
    // tag below follows from the X size: 10000 / 0.25 = 40000 pixels per centimetre.
    EXPECT_NEAR(calibration_of(dest, "pixel_size_x_um").value_or(0), 0.25, 1e-9);
    EXPECT_NEAR(calibration_of(dest, "pixel_size_y_um").value_or(0), 0.5, 1e-9);
    // Resolution tags say the same for readers that do not read OME-XML.
    test::run_python("import tifffile\n"
                     "with tifffile.TiffFile(r'''" + dest.string() + "''') as f:\n"
                     "    p = f.pages[0]\n"
                     "    assert p.tags['ResolutionUnit'].value == 3\n"
                     "    x = p.tags['XResolution'].value\n"
                     "    assert abs(x[0] / x[1] - 40000) < 1e-2, x\n");
}

TEST(PyramidExport, OptionsThatCannotBeWrittenAreRefusedBeforeWriting) {
    TempDir tmp;
    const fs::path source = grey_stack(tmp, "grey.tif", 1, 1, 1, 40, 40);
    struct Case {
        const char* name;
        std::function<void(ExportOptions&)> set;
        std::string message;
    };
    // Each case spoils one option and leaves the others valid, so the message can be traced to
    // that option. The quality case does not ask for JPEG, and the source is 16-bit, so the range
    // is checked whichever compression is used. A tile of 100 is within the limits but is not a
    // multiple of 16, as TIFF requires.
    const Case cases[] = {
        {"JPEG of 16-bit samples", [](ExportOptions& o) { o.compression = "jpeg"; },
         "JPEG compression needs 8-bit grey or colour samples; choose deflate, zstd or none."},
        {"unknown compression", [](ExportOptions& o) { o.compression = "lzw"; },
         "Unknown compression 'lzw': choose jpeg, deflate, zstd or none."},
        {"quality", [](ExportOptions& o) { o.quality = 0; }, "The JPEG quality must be between 1 and 100."},
        {"tile", [](ExportOptions& o) { o.tile = 100; }, "The tile size must be a multiple of 16 between 16 and 4096."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportOptions o;
        o.pyramid = true;
        c.set(o);
        EXPECT_THROW_MSG(ImageConverter().convert(source.string(), (tmp / "o.ome.tif").string(), nullptr, nullptr, o),
                         ConversionError, c.message);
    }
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"grey.tif"});
}

TEST(PyramidExport, CancelInTheMiddleOfASlideLeavesNothing) {
    TempDir tmp;
    const fs::path source = svs_slide(tmp);
    const fs::path dest = tmp / "slide.ome.tif";
    test::write_bytes(dest, "the user's old file");
    ExportOptions options;
    options.pyramid = true;
    options.tile = 64;
    int64_t tiles = 0;
    EXPECT_THROW_MSG(ImageConverter().convert(
                         source.string(), dest.string(), [&](int64_t cur, int64_t, const std::string&) { tiles = cur; },
                         [&] { return tiles > 0; }, options),
                     ConversionCancelledError, "Conversion canceled.");
    EXPECT_EQ(tiles, 4);  // one row of four tiles, then the cancel
    EXPECT_EQ(test::read_bytes(dest), "the user's old file");
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"slide.ome.tif", "slide.svs"}));
}

TEST(PyramidExport, ARegionOfALevelKeepsItsCalibration) {
    TempDir tmp;
    const fs::path source = svs_slide(tmp);
    ExportOptions options;
    options.pyramid = true;
    options.tile = 32;
    options.compression = "none";
    // Tiles of 32 force several reductions of the 150 x 90 region. Odd sides round up, 75 to 38
    // and 45 to 23, and 19 fits in a tile, which ends the pyramid. Because a region is set, the
    // reduced levels are means and none is taken from the slide.
    options.region = ExportRegion{30, 40, 150, 90};
    const fs::path dest = tmp / "part.ome.tif";
    const ConversionPlan plan = ImageConverter().convert(source.string(), dest.string(), nullptr, nullptr, options);
    EXPECT_EQ(plan.levels.size(), 4u);  // 150 x 90, 75 x 45, 38 x 23, 19 x 12
    check_pyramid(tmp, source, dest, plan, true);
    // Cropping level 0 does not change its scale, so the pixel size must equal that of the whole
    // slide.
    EXPECT_NEAR(calibration_of(dest, "pixel_size_x_um").value_or(0), 0.5, 1e-9);
}

// A full disk fails cleanly: a clear error, no partial file, an old destination untouched.
TEST(ExportOnAFullDisk, FailsCleanlyInEitherFormat) {
    TempDir tmp;
    const fs::path disk = tmp / "disk";
    fs::create_directory(disk);
    ASSERT_EQ(test::run_command("mount -t tmpfs -o size=2m tmpfs " + test::shell_quoted(disk.string()) + " 2>&1"), 0)
        << "this test mounts a 2 MiB tmpfs and needs to run as root";
    // Unmounts when the test ends, also after a failed assertion. It is declared after tmp and so
    // destroyed before it, which matters because the temporary directory cannot be removed while a
    // file system is mounted inside it.
    struct Unmount {
        fs::path path;
        ~Unmount() { test::run_command("umount " + test::shell_quoted(path.string())); }
    } unmount{disk};
    // 3 MiB of noise: no compression makes it fit.
    const fs::path source = tmp / "noise.tif";
    write_python_tiff(source, "a = np.random.default_rng(1).integers(0, 65535, (1200, 1300), dtype=np.uint16)\n"
                              "tifffile.imwrite(path, a)\n");
    test::write_bytes(disk / "old.tif", "old");
    for (const bool pyramid : {false, true}) {
        SCOPED_TRACE(pyramid ? "pyramid" : "stack");
        ExportOptions options;
        options.pyramid = pyramid;
        // Written out as a try block because three outcomes must be told apart: success, a
        // cancellation, and the expected failure, whose text is then checked. A write error must
        // not be reported as though the user had cancelled.
        try {
            ImageConverter().convert(source.string(), (disk / "old.tif").string(), nullptr, nullptr, options);
            ADD_FAILURE() << "the export fitted a 2 MiB disk";
        } catch (const ConversionCancelledError&) {
            ADD_FAILURE() << "reported as cancelled";
        } catch (const ConversionError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Conversion failed: ", 0), 0u) << e.what();
        }
        // Checked after each format, so that a temporary file left by the stack export cannot use
        // up the space, and thereby cause the failure, of the pyramid export that follows.
        EXPECT_EQ(names_in(disk), std::vector<std::string>{"old.tif"});
        EXPECT_EQ(test::read_bytes(disk / "old.tif"), "old");
    }
}
