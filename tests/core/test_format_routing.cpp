// Format routing: the extension table, detection, refusals, missing readers and case-insensitive
// routing.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "core/file_handler.h"
#include "fixtures/test_support.h"

using namespace lumenfield;
using lumenfield::test::TempDir;

TEST(Routing, DetectFormat) {
    struct Case { const char* path; std::optional<std::string> ext; };
    const Case cases[] = {
        {"slide.ome.tif", ".tif"}, {"SLIDE.SVS", ".svs"},   {"/a/b.c/scan.TIFF", ".tiff"},
        {"x.dicom", ".dicom"},     {"scan.tif.bak", std::nullopt}, {"noext", std::nullopt},
        {"dir.tif/file", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_format(c.path), c.ext) << c.path;
    EXPECT_EQ(get_supported_extensions(),
              (std::vector<std::string>{".svs", ".czi", ".nd2", ".tif", ".tiff", ".dcm", ".dicom"}));
}

TEST(Routing, RefusalMessages) {
    TempDir dir;
    lumenfield::test::write_bytes(dir / "scan.tif.bak", "x");
    lumenfield::test::write_bytes(dir / "noext", "x");
    std::filesystem::create_directory(dir / "folder.tif");
    const std::string list = "\nSupported formats: .svs, .czi, .nd2, .tif, .tiff, .dcm, .dicom";

    EXPECT_THROW_MSG(create_loader((dir / "scan.tif.bak").string()), UnsupportedFormatError,
                     "Unsupported file format: .bak" + list);
    EXPECT_THROW_MSG(create_loader((dir / "noext").string()), UnsupportedFormatError,
                     "Unsupported file format: " + list);
    const auto folder = (dir / "folder.tif").string();
    EXPECT_THROW_MSG(create_loader(folder), FileNotFoundError, "Path is not a file: " + folder);
    const auto missing = (dir / "missing.tif").string();
    EXPECT_THROW_MSG(create_loader(missing), FileNotFoundError, "File not found: " + missing);
}

TEST(Routing, MissingReaderIsRefusedButStillListed) {
    TempDir dir;
    lumenfield::test::write_bytes(dir / "a.nd2", "x");
    testing_seam::override_reader_available("nd2", false);
    EXPECT_FALSE(ND2_AVAILABLE());
    auto info = get_available_formats_info();
    EXPECT_EQ(info[2], (std::pair<std::string, bool>{".nd2", false}));
    EXPECT_EQ(get_supported_extensions()[2], ".nd2");
    try {
        create_loader((dir / "a.nd2").string());
        ADD_FAILURE() << "expected UnsupportedFormatError";
    } catch (const UnsupportedFormatError& e) {
        EXPECT_NE(std::string(e.what()).find("ND2"), std::string::npos);
    }
    EXPECT_TRUE(is_reader_missing(".nd2"));
    testing_seam::override_reader_available("nd2", std::nullopt);
}

TEST(Routing, TiffExtensionInAnyCaseGoesToTheTiffLoader) {
    TempDir dir;
    lumenfield::test::write_bytes(dir / "scan.TIF", "not a tiff");
    // The ".." collapses during normalisation.
    auto loader = create_loader((dir / "sub" / ".." / "scan.TIF").string());
    EXPECT_EQ(loader->class_name(), "TiffLoader");
    EXPECT_EQ(loader->file_path, (dir / "scan.TIF").string());
}

TEST(Routing, EveryFormatsAvailabilityComesFromTheTable) {
    TempDir dir;
    lumenfield::test::write_bytes(dir / "a.svs", "x");
    // SVS is as optional as the others: the list and create_loader agree when it is missing.
    testing_seam::override_reader_available("svs", false);
    EXPECT_EQ(get_available_formats_info()[0], (std::pair<std::string, bool>{".svs", false}));
    EXPECT_TRUE(is_reader_missing(".SVS"));
    try {
        create_loader((dir / "a.svs").string());
        ADD_FAILURE() << "expected UnsupportedFormatError";
    } catch (const UnsupportedFormatError& e) {
        EXPECT_EQ(std::string(e.what()), "SVS files need the SVS reader component, which this build of Lumenfield lacks.");
    }
    testing_seam::override_reader_available("svs", std::nullopt);
    std::vector<std::string> listed;
    for (const auto& [ext, available] : get_available_formats_info()) {
        listed.push_back(ext);
        EXPECT_EQ(available, !is_reader_missing(ext)) << ext;
    }
    EXPECT_EQ(listed, get_supported_extensions());
}

TEST(Routing, DicomMarkerNamesFilesWithoutAKnownExtension) {
    TempDir dir;
    const std::string dicom = std::string(128, '\0') + "DICM" + std::string(16, 'x');
    struct Case { const char* name; std::string bytes; bool dicom; };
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
            if (!DICOM_AVAILABLE()) continue;
            EXPECT_EQ(create_loader((dir / c.name).string())->class_name(), "DicomLoader") << c.name;
        } else {
            EXPECT_THROW(create_loader((dir / c.name).string()), UnsupportedFormatError) << c.name;
        }
    }
}
