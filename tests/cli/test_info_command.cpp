// `lumenfield-cli info`, run as the real program: the level list of every pyramid format, from
// the headers alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/czi_writer.h"
#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;

// Writes small pyramids and one plain image to a scratch folder, runs `info` on each and compares
// the level list in its JSON with the sizes the test expects. info_of() runs the program and
// parses its standard output; text that is not JSON becomes a discarded value instead of throwing
// at the parse. sizes() builds the expected array with the same keys, so one comparison covers the
// order, numbering and dimensions of the levels.
nlohmann::json info_of(const fs::path& file) {
    std::string out;
    const int status =
        test::run_command(std::string("'") + LUMENFIELD_CLI + "' info '" + file.string() + "' 2>/dev/null </dev/null", &out);
    EXPECT_EQ(status, 0) << out;
    return nlohmann::json::parse(out, nullptr, false);
}

nlohmann::json sizes(std::initializer_list<std::pair<int, int>> wh) {
    nlohmann::json out = nlohmann::json::array();
    int level = 0;
    for (const auto& [w, h] : wh) out.push_back({{"level", level++}, {"width", w}, {"height", h}});
    return out;
}

TEST(InfoCli, ListsTheSizeOfEveryLevel) {
    test::TempDir dir;
    test::run_python("import numpy, tifffile\n"
                     "a = numpy.zeros((150, 203), numpy.uint8)\n"
                     "with tifffile.TiffWriter(r'" + (dir / "pyramid.tif").string() + "') as w:\n"
                     "    w.write(a, tile=(32, 32))\n"
                     "    w.write(a[::2, ::2], tile=(32, 32), subfiletype=1)\n"
                     "    w.write(a[::4, ::4], tile=(16, 16), subfiletype=1)\n");
    const nlohmann::json tiff = info_of(dir / "pyramid.tif");
    EXPECT_EQ(tiff["levels"], 3);
    // A stride rounds up: 203 columns leave 102 at step 2 and 51 at step 4, and 150 rows leave 75
    // and 38. numpy shapes put rows first, these pairs put width first.
    EXPECT_EQ(tiff["level_sizes"], sizes({{203, 150}, {102, 75}, {51, 38}}));

#if LUMENFIELD_TEST_WITH_CZI
    test::CziMosaic m;
    // Two tiles of 600x300 side by side make the 1200x300 base, and each further level halves both
    // sides.
    m.tiles_x = 2, m.tiles_y = 1, m.tile_width = 600, m.tile_height = 300;
    test::write_czi(dir / "wide.czi", test::czi_mosaic_spec(m));
    const nlohmann::json czi = info_of(dir / "wide.czi");
    EXPECT_EQ(czi["levels"], 3);
    EXPECT_EQ(czi["level_sizes"], sizes({{1200, 300}, {600, 150}, {300, 75}}));
#endif

    // A plain image is one level.
    test::run_python("import numpy, tifffile\n"
                     "tifffile.imwrite(r'" + (dir / "plain.tif").string() + "', numpy.zeros((4, 5), numpy.uint8))\n");
    EXPECT_EQ(info_of(dir / "plain.tif")["level_sizes"], sizes({{5, 4}}));
}

}  // namespace
}  // namespace lumenfield
