// CziLoader: normalisation, colour, per-subblock fallback, on-demand planes for images beyond the
// memory budget, calibration and acquisition details, errors, and the real samples.
#include <gtest/gtest.h>

#include <array>

#include <cmath>

#include "core/errors.h"
#include "core/file_handler.h"
#include "fixtures/czi_writer.h"
#include "fixtures/peak_memory.h"
#include "fixtures/test_support.h"
#include "formats/czi/czi_loader.h"
#include "formats/czi/czi_metadata.h"

namespace lumenfield {
namespace {

using test::CziDim;
using test::CziFileSpec;
using test::CziSubblockSpec;
using test::czi_bytes_of;
using test::TempDir;
namespace fs = std::filesystem;

CziSubblockSpec flat(int pixel_type, std::vector<CziDim> dims, std::vector<uint8_t> pixel_bytes) {
    CziSubblockSpec sb;
    sb.pixel_type = pixel_type;
    sb.dims = std::move(dims);
    int w = 1, h = 1;
    for (const auto& d : sb.dims) {
        if (d.letter == "X") w = d.size;
        if (d.letter == "Y") h = d.size;
    }
    std::vector<uint8_t> v;
    for (int i = 0; i < w * h; ++i) v.insert(v.end(), pixel_bytes.begin(), pixel_bytes.end());
    sb.pixels = czi_bytes_of(v);
    return sb;
}

CziSubblockSpec flat16(std::vector<CziDim> dims, uint16_t value) {
    return flat(1, std::move(dims), {static_cast<uint8_t>(value & 0xff), static_cast<uint8_t>(value >> 8)});
}

// T x Z x C planes of 6 x 5 pixels with the value t * 100 + z * 10 + c, dimensions stored in the
// given order (the letters X and Y first).
CziFileSpec stack_spec(const std::vector<std::string>& order, int nt, int nz, int nc) {
    CziFileSpec spec;
    for (int t = 0; t < nt; ++t)
        for (int z = 0; z < nz; ++z)
            for (int c = 0; c < nc; ++c) {
                std::vector<CziDim> dims = {{"X", 0, 5}, {"Y", 0, 6}};
                for (const auto& l : order) dims.push_back({l, l == "T" ? t : (l == "Z" ? z : (l == "C" ? c : 0)), 1});
                spec.subblocks.push_back(flat16(dims, static_cast<uint16_t>(t * 100 + z * 10 + c)));
            }
    return spec;
}

fs::path write(const TempDir& dir, const CziFileSpec& spec, const std::string& name = "image.czi") {
    const fs::path p = dir / name;
    test::write_czi(p, spec);
    return p;
}

// ------------------------------------------------------------------------------------------------
// Normalisation

TEST(CziNormalisation, ShapesBecomeFiveAxesByPosition) {
    struct Case {
        Shape shape;
        Dimensions expected;
    };
    const Case cases[] = {
        {{1, 1, 4, 12, 2, 512, 512, 1}, {4, 12, 2, 512, 512}},
        {{1, 1, 1, 12, 2, 512, 512, 1}, {1, 12, 2, 512, 512}},
        {{1, 3, 512, 512, 1}, {1, 1, 3, 512, 512}},
        {{512, 256, 1}, {1, 1, 1, 512, 256}},
        {{3, 512, 256, 1}, {1, 1, 3, 512, 256}},
        {{4, 3, 512, 256, 1}, {4, 1, 3, 512, 256}},
        {{2, 3, 4, 5, 6, 7, 8}, {24, 5, 6, 7, 8}},
        {{1, 1, 1, 1, 1, 1, 9, 1}, {1, 1, 1, 1, 9}},
    };
    for (const Case& c : cases) EXPECT_EQ(czi_normalized_dimensions(c.shape), c.expected) << shape_to_string(c.shape);
}

// ------------------------------------------------------------------------------------------------
// Planes

struct StackCase {
    const char* name;
    std::vector<std::string> order;  // after X, Y
    bool on_demand;
};

class CziStacks : public ::testing::TestWithParam<StackCase> {};

TEST_P(CziStacks, EveryPlaneHoldsItsOwnValues) {
    const StackCase& c = GetParam();
    TempDir dir;
    const auto path = write(dir, stack_spec(c.order, 2, 3, 4));
    // 2 x 3 x 4 planes of 30 uint16 pixels are 1440 bytes: a budget of 1000 forces planes on demand.
    CziLoader loader(path.string(), c.on_demand ? std::optional<int64_t>(1000) : std::nullopt);
    EXPECT_EQ(loader.get_dimensions(), (Dimensions{2, 3, 4, 6, 5}));
    EXPECT_EQ(loader.reads_planes_on_demand(), c.on_demand);
    EXPECT_EQ(loader.get_dtype(), DType::u16);
    for (int t = 0; t < 2; ++t)
        for (int z = 0; z < 3; ++z)
            for (int c2 = 0; c2 < 4; ++c2) {
                Plane p = loader.get_slice(t, z, c2);
                ASSERT_EQ(p.shape(), (Shape{6, 5}));
                EXPECT_EQ(p.at<uint16_t>({5, 4}), t * 100 + z * 10 + c2) << t << z << c2;
                EXPECT_EQ(p.at<uint16_t>({0, 0}), t * 100 + z * 10 + c2);
            }
    const SliceInfo info = loader.get_slice_info(1, 2, 3);
    EXPECT_EQ(info.shape, (Shape{6, 5}));
    EXPECT_EQ(info.dtype, DType::u16);
    if (c.on_demand) {
        EXPECT_THROW_PREFIX(loader.load_image(), ImageLoadError, "Failed to read image data from CZI file: the whole image");
    } else {
        EXPECT_EQ(loader.load_image().shape(), (Shape{2, 3, 4, 6, 5}));
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, CziStacks,
                         ::testing::Values(StackCase{"CZT", {"C", "Z", "T"}, false},
                                           StackCase{"ZCT_as_ZEN_writes", {"Z", "C", "T", "B"}, false},
                                           StackCase{"CZT_on_demand", {"C", "Z", "T"}, true},
                                           StackCase{"ZCT_on_demand", {"Z", "C", "T", "B"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CziLoaderPlanes, MosaicTilesOnDemandMatchTheWholeImage) {
    TempDir dir;
    CziFileSpec spec;
    for (int c = 0; c < 2; ++c)
        for (int m = 0; m < 4; ++m)
            spec.subblocks.push_back(flat16({{"X", (m % 2) * 8 - 3, 10}, {"Y", (m / 2) * 5 - 7, 6}, {"C", c, 1}, {"M", m, 1}},
                                            static_cast<uint16_t>(c * 10 + m)));
    const auto path = write(dir, spec);
    CziLoader whole(path.string());
    CziLoader lazy(path.string(), 400);  // one 11 x 18 plane of uint16, not two
    ASSERT_FALSE(whole.reads_planes_on_demand());
    ASSERT_TRUE(lazy.reads_planes_on_demand());
    EXPECT_EQ(whole.get_dimensions(), (Dimensions{1, 1, 2, 11, 18}));
    EXPECT_EQ(lazy.get_dimensions(), whole.get_dimensions());
    for (int c = 0; c < 2; ++c) EXPECT_TRUE(lazy.get_slice(0, 0, c).same_values(whole.get_slice(0, 0, c).copy()));
    EXPECT_EQ(whole.get_slice(0, 0, 1).at<uint16_t>({10, 17}), 13);
    // A rectangle across the four tiles, and one inside a single tile.
    for (int c = 0; c < 2; ++c)
        for (const auto& [x, y, w, h] : {std::array<int64_t, 4>{5, 3, 9, 6}, {0, 0, 4, 3}, {17, 10, 1, 1}})
            EXPECT_TRUE(lazy.read_region(0, x, y, w, h, 0, 0, c)
                            .same_values(whole.get_slice(0, 0, c).slice(0, y, y + h).slice(1, x, x + w).copy()))
                << c << ": " << x << "," << y << " " << w << "x" << h;
    EXPECT_THROW(lazy.read_region(0, 15, 0, 4, 1), std::invalid_argument);
}

TEST(CziLoaderPlanes, ColourChannelsArePlanesOfRgb) {
    TempDir dir;
    CziFileSpec spec;
    for (int c = 0; c < 3; ++c)  // stored B, G, R
        spec.subblocks.push_back(flat(3, {{"X", 0, 4}, {"Y", 0, 2}, {"C", c, 1}, {"S", 0, 1}, {"M", 0, 1}},
                                      {static_cast<uint8_t>(c), 100, 200}));
    CziSubblockSpec bgra = flat(9, {{"X", 0, 4}, {"Y", 0, 2}, {"C", 0, 1}}, {1, 2, 3, 255});
    CziFileSpec spec4;
    spec4.subblocks.push_back(bgra);
    for (auto budget : {std::optional<int64_t>{}, std::optional<int64_t>{32}}) {  // 32: one RGB plane
        CziLoader loader(write(dir, spec).string(), budget);
        EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 3, 2, 4}));
        for (int c = 0; c < 3; ++c) {
            Plane p = loader.get_slice(0, 0, c);
            ASSERT_EQ(p.shape(), (Shape{2, 4, 3}));
            EXPECT_EQ(p.at<uint8_t>({1, 3, 0}), 200);
            EXPECT_EQ(p.at<uint8_t>({1, 3, 1}), 100);
            EXPECT_EQ(p.at<uint8_t>({1, 3, 2}), c);
        }
        EXPECT_EQ(loader.get_slice_info(0, 0, 2).shape, (Shape{2, 4, 3}));

        CziLoader alpha(write(dir, spec4, "bgra.czi").string(), budget);
        Plane p = alpha.get_slice();
        ASSERT_EQ(p.shape(), (Shape{2, 4, 3}));
        EXPECT_EQ(p.at<uint8_t>({0, 0, 0}), 3);
        EXPECT_EQ(p.at<uint8_t>({0, 0, 2}), 1);
    }
}

TEST(CziLoaderPlanes, MixedRankViewsFallBackToPerSubblockPlanes) {
    TempDir dir;
    CziFileSpec spec;
    // Multi-view light-sheet style: channels 0/1 x views 0/1, plus one odd subblock of lower rank.
    for (int c = 0; c < 2; ++c)
        for (int v = 0; v < 2; ++v)
            spec.subblocks.push_back(flat16({{"X", 100 * v, 5}, {"Y", 0, 4}, {"C", c, 1}, {"V", v, 1}},
                                            static_cast<uint16_t>(10 * c + v + 1)));
    spec.subblocks.push_back(flat16({{"X", 0, 5}, {"Y", 0, 4}}, 77));
    const auto path = write(dir, spec);
    for (auto budget : {std::optional<int64_t>{}, std::optional<int64_t>{100}}) {
        std::vector<std::string> steps;
        CziLoader loader(path.string(), budget);
        loader.set_progress_callback([&](int pct, const std::string& msg) { steps.push_back(std::to_string(pct) + " " + msg); });
        EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 4, 4, 5}));
        EXPECT_NE(std::find(steps.begin(), steps.end(), "40 Assembling sub-blocks..."), steps.end());
        const uint16_t expected[] = {1, 2, 11, 12};  // c0v0, c0v1, c1v0, c1v1
        for (int c = 0; c < 4; ++c) EXPECT_EQ(loader.get_slice(0, 0, c).at<uint16_t>({3, 4}), expected[c]) << c;
    }
}

TEST(CziLoaderPlanes, ProgressFollowsTheDocumentedSteps) {
    TempDir dir;
    std::vector<std::string> steps;
    CziLoader loader(write(dir, stack_spec({"C"}, 1, 1, 2)).string());
    loader.set_progress_callback([&](int pct, const std::string& msg) { steps.push_back(std::to_string(pct) + " " + msg); });
    loader.get_dimensions();
    EXPECT_EQ(steps, (std::vector<std::string>{"10 Opening CZI file...", "25 CZI file opened", "30 Reading image data...",
                                               "60 Normalizing dimensions...", "70 Image data loaded"}));
    loader.close();
    EXPECT_EQ(loader.get_dimensions().c, 2);  // opens again after close
}

// ------------------------------------------------------------------------------------------------
// Metadata

TEST(CziLoaderMetadata, RecordHoldsTheDocumentedKeysInOrder) {
    TempDir dir;
    CziFileSpec spec = stack_spec({"C", "Z", "T"}, 2, 3, 4);
    spec.metadata_xml =
        "<ImageDocument><Scaling><Items><Distance Id=\"X\"><Value>1.6E-06</Value><DefaultUnitFormat>\xc2\xb5m"
        "</DefaultUnitFormat></Distance></Items></Scaling><UserName>jdoe</UserName></ImageDocument>";
    const auto path = write(dir, spec);
    CziLoader loader(path.string());
    const MetadataRecord& m = loader.get_metadata();
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"file_path", "format", "dimensions", "dimensions_str",
                                              "spatial_calibration", "acquisition"}));
    EXPECT_EQ(m["format"], "CZI");
    EXPECT_EQ(m["file_path"], path.string());
    EXPECT_EQ(m["dimensions_str"], "2\xc3\x97" "3\xc3\x97" "4\xc3\x97" "6\xc3\x97" "5");
    EXPECT_EQ(m["dimensions"]["channels"], 4);
    EXPECT_EQ(m["spatial_calibration"]["source"], "CZI XML metadata");
    EXPECT_NEAR(m["spatial_calibration"]["pixel_size_x_um"].get<double>(), 1.6, 1e-9);
    EXPECT_EQ(m["acquisition"]["User"], "jdoe");
    EXPECT_EQ(&loader.get_metadata(), &m);  // built once

    CziLoader bare(write(dir, stack_spec({"C"}, 1, 1, 1), "bare.czi").string());
    EXPECT_FALSE(bare.get_metadata().contains("spatial_calibration"));
    EXPECT_FALSE(bare.get_metadata().contains("acquisition"));
}

TEST(CziLoaderMetadata, CalibrationFromDistanceElements) {
    auto distance = [](const char* id, const char* value, const char* unit) {
        std::string s = std::string("<Distance Id=\"") + id + "\"><Value>" + value + "</Value>";
        if (unit) s += std::string("<DefaultUnitFormat>") + unit + "</DefaultUnitFormat>";
        return s + "</Distance>";
    };
    struct Case {
        std::string xml;
        std::optional<double> x, y, z;
    };
    const std::string micro = "\xc2\xb5m";
    const std::vector<Case> cases = {
        {distance("X", "0.2", "um"), 0.2, 0.2, {}},
        {distance("X", "0.2", micro.c_str()), {}, {}, {}},       // micro sign: no size for 0.2
        {distance("X", "200", "nm") + distance("Y", "0.3", "micrometers"), 0.2, 0.3, {}},
        {distance("X", "0.0002", "mm"), 0.2, 0.2, {}},
        {distance("X", "2e-7", "m") + distance("Z", "1", "Meters"), 0.2, 0.2, 1e6},
        // As ZEN writes it: metres, with the micro sign as display unit or no unit at all.
        {distance("X", "1.6E-06", micro.c_str()) + distance("Y", "1.6E-06", micro.c_str()) +
             distance("Z", "1E-06", micro.c_str()), 1.6, 1.6, 1.0},
        {distance("X", "4E-07", nullptr), 0.4, 0.4, {}},
        {distance("X", "abc", "um"), {}, {}, {}},
        {distance("X", "0.2", "furlong"), {}, {}, {}},
        {distance("X", "0.2", "um") + distance("X", "0.5", "um"), 0.5, 0.5, {}},  // later wins
        {distance("Q", "0.2", "um"), {}, {}, {}},
        {distance("X", "0", "um"), {}, {}, {}},
        {"<Distance Id=\"X\"/><Value>0.2</Value>", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        auto cal = czi_spatial_calibration("<ImageDocument>" + c.xml + "</ImageDocument>");
        if (!c.x && !c.z) {
            EXPECT_FALSE(cal.has_value());
            continue;
        }
        ASSERT_TRUE(cal.has_value());
        EXPECT_EQ((*cal)["source"], "CZI XML metadata");
        EXPECT_NEAR((*cal)["pixel_size_x_um"].get<double>(), *c.x, 1e-9);
        EXPECT_NEAR((*cal)["pixel_size_y_um"].get<double>(), *c.y, 1e-9);
        if (c.z) EXPECT_NEAR((*cal)["pixel_size_z_um"].get<double>(), *c.z, 1e-9);
        else EXPECT_FALSE(cal->contains("pixel_size_z_um"));
    }
    EXPECT_FALSE(czi_spatial_calibration("not xml at all <<<").has_value());
}

TEST(CziLoaderMetadata, AcquisitionDetailsInTheDocumentedOrder) {
    const std::string xml = R"(<ImageDocument><Metadata><Information>
  <Instrument>
    <MicroscopeSystem>Axio Observer 7</MicroscopeSystem>
    <Objectives><Objective Id="Objective:1"><ObjectiveName>Plan-Apochromat 63x/1.40 Oil</ObjectiveName>
      <NominalMagnification>63</NominalMagnification><LensNA>1.4</LensNA><Immersion>Oil</Immersion>
      <WorkingDistance>0.00019</WorkingDistance></Objective></Objectives>
    <Detectors><Detector Id="Detector:1"><DetectorName>Axiocam 506</DetectorName><Type>CCD</Type><Gain>2</Gain></Detector></Detectors>
    <LightSources><LightSource Id="LS:1"><LightSourceName>Colibri 7</LightSourceName><LightSourceType>LED</LightSourceType><Power>50%</Power></LightSource></LightSources>
    <Filters><Filter Id="F1"><Name>FS 49</Name></Filter><Filter Id="F2"><Name>FS 38</Name></Filter><Filter Id="F3"><Name>FS 49</Name></Filter></Filters>
  </Instrument>
  <Image><ComponentBitCount>14</ComponentBitCount>
    <AcquisitionDateAndTime>2021-03-04T05:06:07.1234567Z</AcquisitionDateAndTime>
    <Dimensions><Channels>
      <Channel Id="Channel:0" Name="DAPI"><Name>DAPI</Name><ExcitationWavelength>353</ExcitationWavelength>
        <EmissionWavelength>465</EmissionWavelength><DyeName>DAPI</DyeName><ExposureTime>20000000</ExposureTime></Channel>
      <Channel Id="Channel:1" Name="AF488"><Name>AF488</Name><ExcitationWavelength>493</ExcitationWavelength>
        <EmissionWavelength>517</EmissionWavelength><DyeName>Alexa Fluor 488</DyeName><ExposureTime>20000000</ExposureTime></Channel>
    </Channels></Dimensions></Image>
  <User><UserName>jdoe</UserName></User>
  <Application><SoftwareName>ZEN</SoftwareName><SoftwareVersion>3.4</SoftwareVersion></Application>
</Information>
<Experiment><ZStackSetup><Interval>3.2E-07</Interval></ZStackSetup><TimeSeriesSetup><Interval>5000000</Interval></TimeSeriesSetup></Experiment>
<Temperature>37</Temperature><CO2Percent>5</CO2Percent><Humidity>80</Humidity><BinningX>2</BinningX>
</Metadata></ImageDocument>)";
    const OrderedJson a = czi_acquisition_details(xml);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Microscope", "Axio Observer 7"},
        {"Objective", "Plan-Apochromat 63x/1.40 Oil / 63x / NA 1.4 / Oil"},
        {"Working distance", "0.19 mm"},
        {"Channels", "DAPI (Ex 353 nm, Em 465 nm), AF488 (Ex 493 nm, Em 517 nm, Alexa Fluor 488)"},
        {"Exposure", "20.0 ms"},
        {"Detector", "Axiocam 506 / CCD"},
        {"Detector gain", "2"},
        {"Light source", "Colibri 7 / LED"},
        {"Light power", "50%"},
        {"Filters", "FS 49, FS 38"},
        {"Temperature", "37 \xc2\xb0" "C"},
        {"CO2", "5%"},
        {"Humidity", "80%"},
        {"Acquired", "2021-03-04 05:06:07"},
        {"Bit depth", "14-bit"},
        {"Binning", "2x2"},
        {"User", "jdoe"},
        {"Software", "ZEN 3.4"},
        {"Z interval", "0.32 \xc2\xb5m"},
        {"Time interval", "5.00 s"},
    };
    std::vector<std::pair<std::string, std::string>> got;
    for (auto it = a.begin(); it != a.end(); ++it) got.emplace_back(it.key(), it.value().get<std::string>());
    EXPECT_EQ(got, expected);
}

TEST(CziLoaderMetadata, AcquisitionEdgeCases) {
    struct Case {
        std::string xml;
        std::string label;
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        {"<ExposureTime>20000000</ExposureTime><ExposureTime>x</ExposureTime>", "Exposure", {}},
        {"<ExposureTime>20000000</ExposureTime><ExposureTime>5000000</ExposureTime>", "Exposure", "20.0 ms, 5.0 ms"},
        {"<CreationDate>2016-02-12T10:00:00</CreationDate>", "Acquired", "2016-02-12 10:00:00"},
        {"<Binning>1,1</Binning>", "Binning", "1x1"},
        {"<ValidBitsPerPixel>12</ValidBitsPerPixel>", "Bit depth", "12-bit"},
        {"<Channel Name=\"Cy5\"/><Channel Name=\"DAPI\"/><Channel Name=\"Cy5\"/>", "Channels", "Cy5, DAPI"},
        {"<Channel><Name>A</Name></Channel><Channel><Name>B</Name></Channel>", "Channels", "A, B"},
        {"<ApplicationName>ZEN</ApplicationName>", "Software", "ZEN"},
        {"<Objective><Name>" + std::string(90, 'n') + "</Name><LensNA>0.8</LensNA></Objective>", "Objective", "NA 0.8"},
        {"<TimeInterval>2.5</TimeInterval>", "Time interval", "2.50 s"},
        {"<Microscope>Axio &amp; Co</Microscope>", "Microscope", "Axio & Co"},
        {"<UserName><First>x</First></UserName>", "User", {}},
        // Whole numbers are micrometres as ZEN writes them; below 1 the value is in metres.
        {"<Objective><WorkingDistance>1400</WorkingDistance></Objective>", "Working distance", "1.40 mm"},
        {"<Objective><WorkingDistance>12500</WorkingDistance></Objective>", "Working distance", "12.50 mm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        const OrderedJson a = czi_acquisition_details("<ImageDocument>" + c.xml + "</ImageDocument>");
        if (c.value) {
            ASSERT_TRUE(a.contains(c.label));
            EXPECT_EQ(a[c.label], *c.value);
        } else {
            EXPECT_FALSE(a.contains(c.label));
        }
    }
    EXPECT_TRUE(czi_acquisition_details("").empty());
}

// ------------------------------------------------------------------------------------------------
// Errors

TEST(CziLoaderErrors, DocumentedMessages) {
    TempDir dir;
    test::write_bytes(dir / "junk.czi", std::string(200, 'j'));
    CziFileSpec bad_type = stack_spec({"C"}, 1, 1, 1);
    bad_type.subblocks[0].pixel_type = 7;
    CziFileSpec empty;
    const auto junk = (dir / "junk.czi").string();
    const auto bad = write(dir, bad_type, "bad.czi").string();
    const auto none = write(dir, empty, "none.czi").string();
    const std::string read_fail = "Failed to read image data from CZI file: ";

    EXPECT_THROW_MSG(CziLoader(junk).get_dimensions(), ImageLoadError, "Failed to load CZI file: not a CZI file");
    EXPECT_THROW_MSG(CziLoader(junk).get_metadata(), ImageLoadError, "Failed to load CZI file: not a CZI file");
    EXPECT_THROW_MSG(CziLoader(junk).load_image(), ImageLoadError, "Failed to load CZI file: not a CZI file");
    EXPECT_THROW_PREFIX(CziLoader((dir / "missing.czi").string()).get_slice(), ImageLoadError, "Failed to load CZI file: ");

    EXPECT_THROW_MSG(CziLoader(bad).load_image(), ImageLoadError, read_fail + "unsupported CZI pixel type 7");
    EXPECT_THROW_MSG(CziLoader(bad).get_dimensions(), CorruptedFileError,
                     "Failed to read dimensions from CZI file: " + read_fail + "unsupported CZI pixel type 7");
    EXPECT_THROW_MSG(CziLoader(bad).get_metadata(), CorruptedFileError,
                     "Failed to extract metadata from CZI file: Failed to read dimensions from CZI file: " + read_fail +
                         "unsupported CZI pixel type 7");
    EXPECT_THROW_MSG(CziLoader(none).load_image(), ImageLoadError, read_fail + "CZI file contains no sub-blocks");

    CziLoader ok(write(dir, stack_spec({"C", "Z", "T"}, 2, 3, 4)).string());
    EXPECT_THROW_MSG(ok.get_slice(2, 0, 0), std::invalid_argument, "Time index 2 out of range [0, 1]");
    EXPECT_THROW_MSG(ok.get_slice(0, 3, 0), std::invalid_argument, "Z index 3 out of range [0, 2]");
    EXPECT_THROW_MSG(ok.get_slice(0, 0, -1), std::invalid_argument, "Channel index -1 out of range [0, 3]");
    EXPECT_THROW_MSG(ok.get_slice_info(0, 0, 4), std::invalid_argument, "Channel index 4 out of range [0, 3]");
}

TEST(CziLoaderErrors, APlaneBeyondTheBudgetIsRefusedNotAllocated) {
    TempDir dir;
    CziFileSpec spec;
    // Two tiles 40000 pixels apart: a 40004 x 2 plane of 2 channels.
    spec.subblocks.push_back(flat16({{"X", 0, 2}, {"Y", 0, 2}, {"C", 0, 1}, {"M", 0, 1}}, 1));
    spec.subblocks.push_back(flat16({{"X", 40002, 2}, {"Y", 0, 2}, {"C", 1, 1}, {"M", 1, 1}}, 1));
    CziLoader loader(write(dir, spec).string(), 1000);
    EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 2, 2, 40004}));
    EXPECT_THROW_PREFIX(loader.get_slice(), ImageLoadError, "Failed to read image data from CZI file: one plane needs");
}

// Directories built to overflow a product of sizes or to make assembly run for hours.
TEST(CziLoaderErrors, HostileDirectories) {
    TempDir dir;
    const int32_t big = 2147483647;
    // Four axes of 2^31 - 1 elements: their product wraps around in 64 bits.
    CziFileSpec overflow;
    overflow.subblocks.push_back(flat16({{"X", 0, 2}, {"Y", 0, 2}, {"C", 0, big}, {"Z", 0, big}, {"T", 0, big},
                                         {"B", 0, big}}, 1));
    EXPECT_THROW_PREFIX(CziLoader(write(dir, overflow, "overflow.czi").string()).get_dimensions(), CorruptedFileError,
                        "Failed to read dimensions from CZI file: Failed to read image data from CZI file: the image's "
                        "dimensions");

    // One stored pixel enlarged to size x size.
    auto enlarged = [](int32_t x, int32_t size, int32_t m, uint16_t value) {
        CziSubblockSpec sb;
        sb.dims = {{"X", x, size, 1}, {"Y", 0, size, 1}, {"M", m, 1}};
        sb.pixels = czi_bytes_of(std::vector<uint16_t>{value});
        return sb;
    };
    // 2,000 entries that each enlarge the same 1 x 1 subblock to 4000 x 4000: the last one wins.
    CziFileSpec repeated;
    for (int i = 0; i < 2000; ++i) repeated.subblocks.push_back(enlarged(0, 4000, i, static_cast<uint16_t>(i)));
    CziLoader same(write(dir, repeated, "repeated.czi").string());
    EXPECT_EQ(same.get_dimensions(), (Dimensions{1, 1, 1, 4000, 4000}));
    EXPECT_EQ(same.get_slice().at<uint16_t>({3999, 3999}), 1999);

    // 300 enlarged subblocks one pixel apart paint their region about 170 times over.
    CziFileSpec overdraw;
    for (int i = 0; i < 300; ++i) overdraw.subblocks.push_back(enlarged(i, 400, i, 1));
    // The dimensions come from the directory; the plane is refused.
    CziLoader overdrawn(write(dir, overdraw, "overdraw.czi").string());
    EXPECT_EQ(overdrawn.get_dimensions(), (Dimensions{1, 1, 1, 400, 699}));
    EXPECT_THROW_MSG(overdrawn.get_slice(), ImageLoadError,
                     "Failed to read image data from CZI file: the sub-blocks of the image overlap 171 times over");
}

// Metadata built to make a reader loop for hours (each Distance or Channel once rescanned the
// document): read in one pass, with the documented results.
TEST(CziLoaderMetadata, HugeElementCountsAreReadInOnePass) {
    std::string xml = "<ImageDocument>";
    for (int i = 0; i < 100000; ++i) xml += "<Distance Id=\"X\"><Value>2e-7</Value>";  // never closed
    xml += "</ImageDocument>";
    const auto unclosed = czi_spatial_calibration(xml);
    ASSERT_TRUE(unclosed.has_value());
    EXPECT_NEAR((*unclosed)["pixel_size_x_um"].get<double>(), 0.2, 1e-12);

    xml = "<ImageDocument><Distance Id=\"X\"><Value>0.2</Value><DefaultUnitFormat>um</DefaultUnitFormat></Distance>";
    for (int i = 0; i < 100000; ++i) xml += "<Distance Id=\"Y\"><Value>x</Value></Distance>";
    xml += "<Channels>";
    for (int i = 0; i < 100000; ++i) xml += "<Channel Id=\"c\"><Name>c" + std::to_string(i % 1000) + "</Name></Channel>";
    xml += "</Channels></ImageDocument>";
    const auto cal = czi_spatial_calibration(xml);
    ASSERT_TRUE(cal.has_value());
    EXPECT_NEAR((*cal)["pixel_size_x_um"].get<double>(), 0.2, 1e-12);
    const std::string channels = czi_acquisition_details(xml)["Channels"].get<std::string>();
    EXPECT_EQ(channels.rfind("c0, c1, ", 0), 0u);
    EXPECT_EQ(channels.substr(channels.size() - 6), ", c999");
}

TEST(CziLoaderErrors, RoutedByExtension) {
    ASSERT_TRUE(CZI_AVAILABLE());
    TempDir dir;
    auto loader = create_loader(write(dir, stack_spec({"C"}, 1, 1, 1), "x.CZI").string());
    EXPECT_EQ(loader->class_name(), "CziLoader");
    EXPECT_EQ(loader->get_dimensions(), (Dimensions{1, 1, 1, 6, 5}));
}

// ------------------------------------------------------------------------------------------------
// Real samples

struct SampleCase {
    const char* file;
    Dimensions dims;
    DType dtype;
    bool colour;
    double pixel_um;
    double max_value;
};

class CziLoaderSamples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(CziLoaderSamples, OpenWithTheirDimensionsAndSanePlanes) {
    const SampleCase& c = GetParam();
    LUMENFIELD_REQUIRE_SAMPLE(path, std::string("czi/") + c.file);
    CziLoader loader(path.string());
    EXPECT_EQ(loader.get_dimensions(), c.dims);
    const MetadataRecord& m = loader.get_metadata();
    ASSERT_TRUE(m.contains("spatial_calibration"));
    EXPECT_NEAR(m["spatial_calibration"]["pixel_size_x_um"].get<double>(), c.pixel_um, c.pixel_um * 1e-3);
    ASSERT_TRUE(m.contains("acquisition"));

    // Every plane is in range; the file as a whole is not empty.
    double total = 0;
    for (int64_t t = 0; t < c.dims.t; ++t)
        for (int64_t z = 0; z < c.dims.z; ++z)
            for (int64_t ch = 0; ch < c.dims.c; ++ch) {
                Plane p = loader.get_slice(t, z, ch).contiguous();
                ASSERT_EQ(p.dtype(), c.dtype);
                ASSERT_EQ(p.ndim(), c.colour ? 3 : 2);
                double max = 0;
                for (int64_t i = 0; i < p.size(); ++i) {
                    const double v = c.dtype == DType::u16 ? reinterpret_cast<const uint16_t*>(p.data())[i]
                                                           : reinterpret_cast<const uint8_t*>(p.data())[i];
                    max = std::max(max, v);
                    total += v;
                }
                EXPECT_LT(max, c.max_value);
            }
    EXPECT_GT(total, 0);

    // The plane-by-plane path (a budget of one plane) gives the same planes.
    if (c.dims.t * c.dims.z * c.dims.c == 1) return;
    const int64_t plane_bytes = c.dims.y * c.dims.x * (c.colour ? 3 : 1) * static_cast<int64_t>(dtype_size(c.dtype));
    CziLoader lazy(path.string(), plane_bytes);
    ASSERT_TRUE(lazy.reads_planes_on_demand());
    EXPECT_EQ(lazy.get_dimensions(), c.dims);
    const int64_t last_c = c.dims.c - 1;
    EXPECT_TRUE(lazy.get_slice(0, 0, last_c).same_values(loader.get_slice(0, 0, last_c).copy()));
    // Rectangles read only the subblocks they touch and equal the same cut of the plane.
    const int64_t w = c.dims.x, h = c.dims.y;
    for (int64_t ch : {int64_t{0}, last_c}) {
        const Plane plane = loader.get_slice(0, 0, ch).copy();
        for (const auto& [x, y, rw, rh] : {std::array<int64_t, 4>{0, 0, w, h}, {w - 5, h - 3, 5, 3}, {w / 3, h / 4, w / 2, h / 2}})
            EXPECT_TRUE(lazy.read_region(0, x, y, rw, rh, 0, 0, ch).same_values(plane.slice(0, y, y + rh).slice(1, x, x + rw).copy()))
                << "channel " << ch << " " << x << "," << y << " " << rw << "x" << rh;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, CziLoaderSamples,
    ::testing::Values(SampleCase{"CD_s_1_t_3_c_2_z_5.czi", {3, 5, 2, 170, 240}, DType::u16, false, 0.0905767, 32768},
                      SampleCase{"tiles_z.czi", {1, 2, 2, 512, 510}, DType::u8, false, 0.830266, 256},
                      SampleCase{"LSM880_AiryScan.czi", {1, 32, 8, 36, 38}, DType::u16, false, 0.0352980, 4096},
                      SampleCase{"RGB-multichannel.czi", {1, 1, 7, 81, 147}, DType::u8, true, 2.95849, 256},
                      SampleCase{"S3_1Pos_2Mosaic_T1_Z1_CH1.czi", {1, 1, 3, 237, 352}, DType::u16, false, 1.6, 16384},
                      SampleCase{"WellD6-7_S2.czi", {2, 1, 1, 440, 544}, DType::u16, false, 0.1, 16384},
                      SampleCase{"1_tileregion.czi", {1, 1, 1, 570, 1480}, DType::u16, false, 0.4, 16384}),
    [](const auto& info) {
        std::string n = info.param.file;
        n = n.substr(0, n.find('.'));
        std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return n;
    });

TEST(CziLoaderSampleDetails, CellDivisionCarriesZAndAcquisition) {
    LUMENFIELD_REQUIRE_SAMPLE(path, "czi/CD_s_1_t_3_c_2_z_5.czi");
    CziLoader loader(path.string());
    const MetadataRecord& m = loader.get_metadata();
    EXPECT_NEAR(m["spatial_calibration"]["pixel_size_z_um"].get<double>(), 0.32, 1e-6);
    EXPECT_EQ(m["acquisition"]["Bit depth"], "14-bit");
    EXPECT_EQ(m["acquisition"]["Exposure"], "100.0 ms, 200.0 ms");
}

// A subblock of 2 x 2 stored pixels that claims a 16384 x 16384 box (an "upscale bomb"): the
// image is what the file says, but the enlarged subblock is written straight into it, never held
// as a second copy of the image.
TEST(CziLoaderCrafted, EnlargedSubblockIsNotHeldTwice) {
    TempDir dir;
    CziFileSpec spec;
    CziSubblockSpec sb;
    sb.dims = {{"X", 0, 16384, 2}, {"Y", 0, 16384, 2}, {"C", 0, 1}};
    sb.pixels = czi_bytes_of(std::vector<uint16_t>{1, 2, 3, 4});
    spec.subblocks.push_back(sb);
    const fs::path path = dir / "bomb.czi";
    test::write_czi(path, spec);
    test::reset_peak_resident();
    {
        CziLoader loader(path.string(), int64_t{1} << 30);
        EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 1, 16384, 16384}));
        const Plane p = loader.get_slice();
        const auto at = [&](int64_t y, int64_t x) { return p.ptr<uint16_t>()[y * 16384 + x]; };
        EXPECT_EQ(at(0, 0), 1);
        EXPECT_EQ(at(0, 16383), 2);
        EXPECT_EQ(at(16383, 0), 3);
        EXPECT_EQ(at(8192, 8192), 4);
        EXPECT_EQ(loader.read_region(0, 8190, 8190, 4, 4).ptr<uint16_t>()[0], 1);
    }
    const auto peak = test::peak_resident_bytes();
    ASSERT_TRUE(peak.has_value());
    EXPECT_LT(*peak, int64_t{768} << 20);  // the image is 512 MiB
}

}  // namespace
}  // namespace lumenfield
