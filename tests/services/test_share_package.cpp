// The share package: what it contains, what it never contains, and that a failure keeps the old one.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "fixtures/test_support.h"
#include "services/share_package.h"

using namespace lumenfield;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

NdArray gradient(std::int64_t h, std::int64_t w, std::int64_t samples) {
    NdArray a = samples == 1 ? NdArray::zeros(DType::u16, {h, w}) : NdArray::zeros(DType::u8, {h, w, samples});
    if (samples == 1) {
        auto* p = a.ptr<std::uint16_t>();
        for (std::int64_t i = 0; i < h * w; ++i) p[i] = static_cast<std::uint16_t>(i % 4096);
    } else {
        auto* p = a.ptr<std::uint8_t>();
        for (std::int64_t i = 0; i < h * w * samples; ++i) p[i] = static_cast<std::uint8_t>(i % 251);
    }
    return a;
}

std::map<std::string, std::string> read_zip(const fs::path& path) {
    int error = 0;
    zip_t* z = zip_open(path.string().c_str(), ZIP_RDONLY, &error);
    EXPECT_NE(z, nullptr);
    std::map<std::string, std::string> out;
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        std::string bytes(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        zip_fread(f, bytes.data(), st.size);
        zip_fclose(f);
        out[st.name] = bytes;
    }
    zip_close(z);
    return out;
}

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(SharePackage, ContentsAndSizes) {
    test::TempDir dir;
    const fs::path slide = dir / "My Slide (2).svs";
    std::ofstream(slide) << std::string(5000, 'x');
    MetadataRecord record = {{"file_path", slide.string()},
                             {"format", "SVS"},
                             {"dimensions", {{"time", 1}, {"z", 12}, {"channels", 3}, {"height", 1000}, {"width", 2000}}},
                             {"dimensions_str", "1×12×3×1000×2000"},
                             {"pyramid_levels", 3},
                             {"spatial_calibration", {{"pixel_size_x_um", 0.25}, {"pixel_size_y_um", 0.25}, {"source", "svs"}}},
                             {"raw_metadata", std::string(4001, 'r')},
                             {"display_name", "My Slide (2).svs"},
                             {"source_url", "https://example.org/private/My%20Slide.svs?token=secret"}};
    const auto result = create_share_package(dir / "out" / "package.zip", gradient(1000, 2000, 3), record, 0, 4, 1);
    EXPECT_EQ(result.preview_width, 1600);
    EXPECT_EQ(result.preview_height, 800);
    EXPECT_EQ(result.thumbnail_width, 512);
    EXPECT_EQ(result.thumbnail_height, 256);
    EXPECT_EQ(result.archive_size_bytes, static_cast<std::int64_t>(fs::file_size(dir / "out" / "package.zip")));

    const auto entries = read_zip(result.archive_path);
    ASSERT_EQ(entries.size(), 4u);
    ASSERT_TRUE(entries.count("My-Slide-2/metadata.json"));
    ASSERT_TRUE(entries.count("My-Slide-2/preview.jpg"));
    ASSERT_TRUE(entries.count("My-Slide-2/thumbnail.jpg"));
    const json meta = json::parse(entries.at("My-Slide-2/metadata.json"));
    EXPECT_EQ(meta["source"]["file_name"], "My Slide (2).svs");
    EXPECT_EQ(meta["source"]["file_size_bytes"], 5000);
    EXPECT_EQ(meta["source"]["dimensions"]["z"], 12);
    EXPECT_EQ(meta["current_selection"]["z_number"], 5);
    EXPECT_EQ(meta["metadata_excerpt"]["raw_metadata_excerpt"].get<std::string>().size(), 4000u);
    EXPECT_EQ(meta["metadata_excerpt"]["raw_metadata_truncated"], true);
    EXPECT_EQ(meta["preview_assets"]["preview_jpg"]["width"], 1600);
    const std::string summary = entries.at("My-Slide-2/summary.txt");
    EXPECT_NE(summary.find("Current selection: T1 | Z5 | C2\nOriginal file size: 4.9 KB\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("  X: 0.25 um/px\n  Y: 0.25 um/px\n  Z: unknown um/px\n  Source: svs\n"), std::string::npos);
    EXPECT_NE(summary.find("  preview.jpg (1600x800, max edge 1600 px)"), std::string::npos);
    const std::string last = "\n  Raw metadata is stored only as a short excerpt.";  // no final line break
    EXPECT_EQ(summary.substr(summary.size() - last.size()), last);

    // Neither the local path nor the link appears anywhere: not in an entry, not in the archive.
    const std::string raw = read_all(result.archive_path);
    for (const std::string& secret : {dir.path().string(), std::string("example.org"), std::string("token=secret")}) {
        EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
        for (const auto& [name, bytes] : entries) EXPECT_EQ(bytes.find(secret), std::string::npos) << name << " " << secret;
    }

    // Small planes keep their size; grey planes work too.
    const auto small = create_share_package(dir / "small.zip", gradient(200, 300, 1), std::nullopt);
    EXPECT_EQ(small.preview_width, 300);
    EXPECT_EQ(small.thumbnail_height, 200);
    EXPECT_TRUE(read_zip(small.archive_path).count("small/summary.txt"));
}

TEST(SharePackage, Names) {
    const struct {
        const char* source;
        const char* root;
    } roots[] = {{"My Slide (2).svs", "My-Slide-2"}, {"###.svs", "lumenfield-share"}, {"/a/b/.hidden", "hidden"},
                 {"..x..tif", "x"}, {"", "lumenfield-share"}, {"Präparat_1.czi", "Pr-parat_1"}};
    for (const auto& r : roots) EXPECT_EQ(share_package_root(r.source), r.root) << r.source;
    const OrderedJson dims = {{"time", 1}, {"z", 12}, {"channels", 3}};
    EXPECT_EQ(build_share_archive_name("slide.svs", "", dims, 0, 4, 1), "slide-Z005-C002-share.zip");
    EXPECT_EQ(build_share_archive_name("", "/x/y/img.tif", OrderedJson::object(), 0, 0, 0), "img-share.zip");
    EXPECT_EQ(build_share_archive_name("", "", {{"time", 3}}, 2, 0, 0), "lumenfield-image-T003-share.zip");
}

TEST(SharePackage, FailureKeepsThePreviousArchive) {
    test::TempDir dir;
    const fs::path out = dir / "keep.zip";
    create_share_package(out, gradient(50, 60, 3), std::nullopt);
    const std::string before = read_all(out);
    // Bad image data: nothing written.
    EXPECT_THROW(create_share_package(out, NdArray(), std::nullopt), std::invalid_argument);
    EXPECT_EQ(read_all(out), before);
    // The archive cannot be written (its partial name is taken by a folder).
    fs::create_directories(dir / "keep.lumenfield-partial.zip" / "x");
    EXPECT_THROW(create_share_package(out, gradient(50, 60, 3), std::nullopt), std::exception);
    EXPECT_EQ(read_all(out), before);
}
