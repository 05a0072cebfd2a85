// Format routing: the extension table, detection, refusals, missing readers and case-insensitive
// routing.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "core/file_handler.h"
#include "fixtures/dicom_fixtures.h"
#include "fixtures/svs_fixtures.h"
#include "fixtures/test_support.h"

using namespace lumenfield;
using lumenfield::test::TempDir;

// Pins down how a file path becomes a loader: what the name alone says, what the first bytes say,
// and which error comes back when neither helps. create_loader is the centre; detect_format,
// is_supported_file and the availability list are checked against it so that they cannot drift
// apart. Content wins over the name, and the name decides only when the content matches no known
// format. Tests that switch a reader off do so through a shared override, which has to be cleared
// again with nullopt before the test ends.
TEST(Routing, DetectFormat) {
    struct Case { const char* path; std::optional<std::string> ext; };
    // Only the last suffix of the file name counts, lower-cased. "scan.tif.bak" therefore ends in
    // the unknown ".bak", and the dot in "dir.tif/file" belongs to the folder. None of these paths
    // exist, so the answer comes from the text alone.
    const Case cases[] = {
        {"slide.ome.tif", ".tif"}, {"SLIDE.SVS", ".svs"},   {"/a/b.c/scan.TIFF", ".tiff"},
        {"x.dicom", ".dicom"},     {"scan.tif.bak", std::nullopt}, {"noext", std::nullopt},
        {"dir.tif/file", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_format(c.path), c.ext) << c.path;
    // The order is part of the contract: later tests index this list and the refusal message
    // prints it as it stands.
    EXPECT_EQ(get_supported_extensions(),
              (std::vector<std::string>{".svs", ".czi", ".nd2", ".tif", ".tiff", ".dcm", ".dicom"}));
}

TEST(Routing, RefusalMessages) {
    TempDir dir;
    // A single "x" matches no format's content, so the refusal below depends on the name.
    lumenfield::test::write_bytes(dir / "scan.tif.bak", "x");
    lumenfield::test::write_bytes(dir / "noext", "x");
    std::filesystem::create_directory(dir / "folder.tif");
    const std::string list = "\nSupported formats: .svs, .czi, .nd2, .tif, .tiff, .dcm, .dicom";

    EXPECT_THROW_MSG(create_loader((dir / "scan.tif.bak").string()), UnsupportedFormatError,
                     "Unsupported file format: .bak" + list);
    // With no extension the message has nothing after the colon and space, and the list follows on
    // its own line.
    EXPECT_THROW_MSG(create_loader((dir / "noext").string()), UnsupportedFormatError,
                     "Unsupported file format: " + list);
    const auto folder = (dir / "folder.tif").string();
    // A folder is refused as a path problem even though its name ends in a supported extension.
    EXPECT_THROW_MSG(create_loader(folder), FileNotFoundError, "Path is not a file: " + folder);
    const auto missing = (dir / "missing.tif").string();
    EXPECT_THROW_MSG(create_loader(missing), FileNotFoundError, "File not found: " + missing);
}

TEST(Routing, MissingReaderIsRefusedButStillListed) {
    TempDir dir;
    lumenfield::test::write_bytes(dir / "a.nd2", "x");
    // Makes the ND2 reader report itself as absent, whatever this build contains.
    testing_seam::override_reader_available("nd2", false);
    EXPECT_FALSE(ND2_AVAILABLE());
    auto info = get_available_formats_info();
    // Index 2 is .nd2 in the table order. The entry stays in the list and only its flag turns
    // false.
    EXPECT_EQ(info[2], (std::pair<std::string, bool>{".nd2", false}));
    EXPECT_EQ(get_supported_extensions()[2], ".nd2");
    try {
        create_loader((dir / "a.nd2").string());
        // Reached only if create_loader returns; without it a call that throws nothing would pass
        // unnoticed.
        ADD_FAILURE() << "expected UnsupportedFormatError";
    } catch (const UnsupportedFormatError& e) {
        EXPECT_NE(std::string(e.what()).find("ND2"), std::string::npos);
    }
    EXPECT_TRUE(is_reader_missing(".nd2"));
    // nullopt removes the override, so later tests see the build's real answer again.
    testing_seam::override_reader_available("nd2", std::nullopt);
}

TEST(Routing, TiffExtensionInAnyCaseGoesToTheTiffLoader) {
    TempDir dir;
    // The text matches no known content, so the upper-case name has to lead to the loader.
    // Creating it succeeds because the file is not parsed at this point.
    lumenfield::test::write_bytes(dir / "scan.TIF", "not a tiff");
    // The ".." collapses during normalisation.
    auto loader = create_loader((dir / "sub" / ".." / "scan.TIF").string());
    EXPECT_EQ(loader->class_name(), "TiffLoader");
    // Normalising changes the folders but keeps the case of the file name; only the extension
    // lookup ignores case.
    EXPECT_EQ(loader->file_path, (dir / "scan.TIF").string());
}

TEST(Routing, EveryFormatsAvailabilityComesFromTheTable) {
    TempDir dir;
    lumenfield::test::write_bytes(dir / "a.svs", "x");
    // SVS is as optional as the others: the list and create_loader agree when it is missing.
    testing_seam::override_reader_available("svs", false);
    EXPECT_EQ(get_available_formats_info()[0], (std::pair<std::string, bool>{".svs", false}));
    // The lookup ignores case here too, as it does for file names.
    EXPECT_TRUE(is_reader_missing(".SVS"));
    try {
        create_loader((dir / "a.svs").string());
        ADD_FAILURE() << "expected UnsupportedFormatError";
    } catch (const UnsupportedFormatError& e) {
        EXPECT_EQ(std::string(e.what()), "SVS files need the SVS reader component, which this build of Lumenfield lacks.");
    }
    testing_seam::override_reader_available("svs", std::nullopt);
    std::vector<std::string> listed;
    // Compares two answers with each other instead of with fixed values, so it holds whichever
    // readers the build has.
    for (const auto& [ext, available] : get_available_formats_info()) {
        listed.push_back(ext);
        EXPECT_EQ(available, !is_reader_missing(ext)) << ext;
    }
    EXPECT_EQ(listed, get_supported_extensions());
}

// ---- content over names -------------------------------------------------------------------------

namespace {

// The smallest files of each kind that their readers open: a tiled uncompressed page is enough
// for TIFF and (with an Aperio description) for SVS.
void write_tiff(const std::filesystem::path& path, const std::string& description) {
    // Rows come first: 64 high and 80 wide, which is why the TIFF cases below expect a width of
    // 80.
    const NdArray rgb = test::synthetic_rgb(64, 80);
    test::write_tiff_pages(path, {test::uncompressed_tiled_page(rgb, 16, description)});
}

}  // namespace

TEST(Routing, ContentChoosesTheReaderWhateverTheName) {
    TempDir dir;
    // This description is the only thing that sets aperio.tif apart from the plain TIFF files.
    const std::string aperio = test::aperio_description(80, 64, 16, "JPEG/RGB Q=70", "AppMag = 20|MPP = 0.5");
    write_tiff(dir / "aperio.tif", aperio);
    write_tiff(dir / "plain.svs", "");
    write_tiff(dir / "plain.tif", "");
    write_tiff(dir / "plain", "");
    // OME metadata does not make a separate format: the file still goes to the TIFF loader, with
    // no note.
    const std::string ome = R"(<?xml version="1.0"?><OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06">)"
                            R"(<Image ID="Image:0"><Pixels DimensionOrder="XYCZT" Type="uint8" SizeX="80" SizeY="64")"
                            R"( SizeC="3" SizeZ="1" SizeT="1"/></Image></OME>)";
    write_tiff(dir / "ome.tif", ome);
    // The data set is 8 rows by 6 columns, so the expected width is 6. The copies below carry the
    // same bytes under names that say nothing of DICOM.
    test::write_dicom_fixtures(dir.path(), "save(new_ds(8, 6), pattern(1, 8, 6), 'scan.dcm')\n");
    std::filesystem::copy_file(dir / "scan.dcm", dir / "IM000001");
    std::filesystem::copy_file(dir / "scan.dcm", dir / "scan.bin");
    test::write_bytes(dir / "notes.czi", "This is a text file, not a CZI file.\n");
    test::write_bytes(dir / "empty.tif", "");
    test::write_bytes(dir / "one.dcm", "D");

    struct Case {
        const char* file;
        const char* loader;  // the reader that opens it
        const char* note;    // what routing says about the name
        int64_t width;       // what that reader then reads, 0: it reports the file as unreadable
    };
    const Case cases[] = {
        {"aperio.tif", "SvsLoader", "Opened as Aperio SVS (the file is named .tif)", 80},
        {"plain.svs", "TiffLoader", "Opened as TIFF (the file is named .svs)", 80},
        {"plain.tif", "TiffLoader", "", 80},
        {"plain", "TiffLoader", "Opened as TIFF (the file name has no extension)", 80},
        {"ome.tif", "TiffLoader", "", 80},
        {"scan.dcm", "DicomLoader", "", 6},
        {"IM000001", "DicomLoader", "Opened as DICOM (the file name has no extension)", 6},
        {"scan.bin", "DicomLoader", "Opened as DICOM (the file is named .bin)", 6},
        // Content that names no format: the name's reader opens it and says what is wrong.
        {"notes.czi", "CziLoader", "", 0},
        {"empty.tif", "TiffLoader", "", 0},
        {"one.dcm", "DicomLoader", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::unique_ptr<BaseLoader> loader;
        // Creation has to succeed even for the three unreadable files. ASSERT stops the test here,
        // since the lines below dereference the loader.
        ASSERT_NO_THROW(loader = create_loader((dir / c.file).string()));
        EXPECT_EQ(loader->class_name(), c.loader);
        EXPECT_EQ(loader->routing_note(), c.note);
        if (c.width > 0) {
            EXPECT_EQ(loader->get_dimensions().x, c.width);
        } else {
            // Bad content shows up at the first read, not when the loader is created.
            EXPECT_THROW(loader->get_dimensions(), std::exception);
        }
    }
    // Neither a name nor a content the program knows.
    test::write_bytes(dir / "readme", "hello");
    EXPECT_THROW(create_loader((dir / "readme").string()), UnsupportedFormatError);
    // A name without an extension is judged by its content, so IM000001 passes and readme does
    // not. An unknown extension such as .bin is turned down here, although create_loader opens the
    // same file.
    EXPECT_TRUE(is_supported_file((dir / "IM000001").string()));
    EXPECT_FALSE(is_supported_file((dir / "readme").string()));
    EXPECT_FALSE(is_supported_file((dir / "scan.bin").string())) << "the folder list goes by known names";
}

TEST(Routing, DicomMarkerNamesFilesWithoutAKnownExtension) {
    TempDir dir;
    // A DICOM file has a 128-byte preamble followed by "DICM". The 16 bytes after it are filler,
    // enough because only the marker is looked at when choosing the loader.
    const std::string dicom = std::string(128, '\0') + "DICM" + std::string(16, 'x');
    struct Case { const char* name; std::string bytes; bool dicom; };
    // The last two cases miss narrowly: one has a wrong fourth letter, the other ends at byte 130,
    // two bytes into the place of the marker.
    const Case cases[] = {
        {"IM0001", dicom, true},
        {"IM.0001", dicom, true},
        {"series.bak", dicom, true},
        {"noext", std::string(128, '\0') + "DICX", false},
        {"short", std::string(130, '\0'), false},
    };
    for (const Case& c : cases) {
        lumenfield::test::write_bytes(dir / c.name, c.bytes);
        if (c.dicom) {
            // Without the DICOM reader the positive cases cannot give a loader, so they are
            // skipped; the refusals are still checked.
            if (!DICOM_AVAILABLE()) continue;
            EXPECT_EQ(create_loader((dir / c.name).string())->class_name(), "DicomLoader") << c.name;
        } else {
            EXPECT_THROW(create_loader((dir / c.name).string()), UnsupportedFormatError) << c.name;
        }
    }
}
