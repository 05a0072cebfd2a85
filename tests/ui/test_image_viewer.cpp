// The viewer's display pipeline (reduction, 8-bit stretch, colour), zoom limits, fit and the
// visible-crop query.
#include <QFile>
#include <QImage>
#include <QWheelEvent>
#include <cstring>

#include "ui/image_viewer.h"
#include "ui/opengl_check.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

// The visitor receives a value whose type is the element type, so one loop serves each real type.
// The number is cast to that type, which cuts a fraction towards zero for integer planes. A
// complex plane skips the loop and stays all zero, whatever value was asked for.
NdArray filled(DType dtype, Shape shape, double value) {
    NdArray a = NdArray::zeros(dtype, shape);
    visit_dtype(dtype, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (!std::is_same_v<T, std::complex<float>>) {
            T* p = a.ptr<T>();
            for (int64_t i = 0; i < a.size(); ++i) p[i] = static_cast<T>(value);
        }
    });
    return a;
}

// Shapes are given as (rows, columns[, samples]), while scale_x belongs to the columns and scale_y
// to the rows. A scale is the number of source pixels per display pixel, measured against the
// plane as passed in and not against the pre-sampled one.
struct PipelineCase {
    const char* name;
    Shape shape;
    int max_size;
    Shape expected_shape;
    double scale_x, scale_y;
};

// The planes are constant, so this table pins down shapes and scales only. For 65 x 64 with a
// limit of 64, the rows shrink to 64 and the columns to 64 * 64 / 65, about 63, which is why the
// two scales differ slightly. In the last row, 300 columns taken by 3 give 100, while the 10 rows
// and the 3 samples are untouched.
TEST(DisplayPipeline, ReductionTable) {
    const PipelineCase cases[] = {
        {"exactly M x M is kept", {64, 64}, 64, {64, 64}, 1.0, 1.0},
        {"one over M is resampled", {65, 64}, 64, {64, 63}, 64.0 / 63.0, 65.0 / 64.0},
        // 2M + 1 rows: every second row (step 2) gives 65 x 64, then 64 x 63.
        {"2M+1 rows pre-sampled with step 2", {129, 64}, 64, {64, 63}, 64.0 / 63.0, 129.0 / 64.0},
        // Each axis has its own step: columns by 3, rows kept.
        {"wide colour plane", {10, 300, 3}, 100, {10, 100, 3}, 3.0, 1.0},
    };
    for (const PipelineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = ImageViewer::prepare_display_array(filled(DType::u16, c.shape, 7), c.max_size, true);
        EXPECT_EQ(out.pixels.shape(), c.expected_shape);
        EXPECT_DOUBLE_EQ(out.scale_x, c.scale_x);
        EXPECT_DOUBLE_EQ(out.scale_y, c.scale_y);
    }
}

TEST(DisplayPipeline, PreSamplingKeepsEveryStepThRowStartingWithTheFirst) {
    // 2M + 1 rows whose value is the row number: after step-2 skipping only even rows remain, so
    // the 8-bit stretch maps row 0 to 0 and row 128 to 255 with nothing from odd rows.
    NdArray rows = NdArray::zeros(DType::u16, {129, 4});
    for (int64_t y = 0; y < 129; ++y)
        for (int64_t x = 0; x < 4; ++x) rows.ptr<uint16_t>()[y * 4 + x] = static_cast<uint16_t>(y % 2 ? 60000 : y);
    // The last display row comes from near row 128, the largest value among the kept rows, so it
    // must be bright. With 60000 in the range it would map to 128 / 60000 * 255, which is under 1.
    // The bound is 200 and not 255 because 65 kept rows are still resampled to 64.
    const auto out = ImageViewer::prepare_display_array(rows, 64, false);
    // Odd rows hold 60000; had they survived, even rows would all be near black.
    EXPECT_GT(out.pixels.at<uint8_t>({out.pixels.dim(0) - 1, 0}), 200);
}

// A constant plane has no range to stretch, so the result is decided by its sign: a value above
// zero becomes 255, zero or below becomes 0. Planes that are already 8-bit are not stretched, so
// 77 stays 77.
TEST(DisplayPipeline, ConstantPlanesAndStretch) {
    struct ConstCase {
        DType dtype;
        double value;
        uint8_t expected;
    };
    for (const ConstCase& c : {ConstCase{DType::u16, 1000, 255}, ConstCase{DType::u16, 0, 0},
                               ConstCase{DType::f32, -2.5, 0}, ConstCase{DType::f32, 0.25, 255},
                               ConstCase{DType::u8, 77, 77}}) {
        const auto out = ImageViewer::prepare_display_array(filled(c.dtype, {8, 8}, c.value), 64, true);
        EXPECT_EQ(out.pixels.at<uint8_t>({3, 3}), c.expected) << dtype_name(c.dtype) << " " << c.value;
    }
}

TEST(DisplayPipeline, ColourIsStretchedOverAllSamplesAndAlphaIsIgnored) {
    NdArray rgb = NdArray::zeros(DType::u16, {2, 2, 3});
    NdArray rgba = NdArray::zeros(DType::u16, {2, 2, 4});
    const uint16_t px[3] = {1000, 2000, 3000};
    // Pixel i holds (i + 1) quarters of the base colour: the first is 250, 500, 750 and the last
    // 1000, 2000, 3000. The smallest and largest samples therefore lie in different channels,
    // which tells one common range from a range per channel.
    for (int64_t i = 0; i < 4; ++i) {
        for (int c = 0; c < 3; ++c) {
            rgb.ptr<uint16_t>()[i * 3 + c] = static_cast<uint16_t>(px[c] * (i + 1) / 4);
            rgba.ptr<uint16_t>()[i * 4 + c] = static_cast<uint16_t>(px[c] * (i + 1) / 4);
        }
        rgba.ptr<uint16_t>()[i * 4 + 3] = 65535;
    }
    const auto a = ImageViewer::prepare_display_array(rgb, 64, true);
    const auto b = ImageViewer::prepare_display_array(rgba, 64, true);
    // Alpha is 65535 throughout. If it counted towards the range, the blue of 3000 would come out
    // near 10 instead of 255 and the two results would differ.
    EXPECT_TRUE(a.pixels.same_values(b.pixels));
    // One range over all samples: the last pixel's blue is the maximum, its red a third of it.
    EXPECT_EQ(a.pixels.at<uint8_t>({1, 1, 2}), 255);
    // The minimum is the first pixel's red, 250, so this is 750 / 2750 * 255 = 69.5, cut to 69 by
    // the cast. A range per channel would give 255 here.
    EXPECT_EQ(a.pixels.at<uint8_t>({1, 1, 0}), static_cast<uint8_t>((1000 - 250.0) / (3000 - 250.0) * 255));
}

// Four dimensions fit neither a grey plane (rows, columns) nor a colour plane (rows, columns,
// samples). The message must name the shape that was refused.
TEST(DisplayPipeline, OtherRanksAreRefused) {
    EXPECT_THROW_MSG(ImageViewer::prepare_display_array(NdArray::zeros(DType::u8, {2, 2, 2, 2}), 64, true),
                     std::runtime_error, "Unsupported array shape: (2, 2, 2, 2)");
}

class ImageViewerTest : public ::testing::Test {
protected:
    // The size is set and the viewer shown before any plane arrives, because the fit divides the
    // viewport's size by the plane's.
    void SetUp() override {
        viewer.resize(400, 300);
        viewer.show();
    }
    // The event goes to the viewport, where a scroll area receives its wheel input, and sendEvent
    // delivers it before returning, so the zoom can be read on the next line. A delta of 120 is
    // one notch of an ordinary wheel; positive dy zooms in.
    void wheel(int dy, int dx = 0) {
        QWheelEvent event(QPointF(100, 100), viewer.mapToGlobal(QPoint(100, 100)), QPoint(), QPoint(dx, dy),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewer.viewport(), &event);
    }
    ImageViewer viewer;
};

TEST_F(ImageViewerTest, EmptyPlaneClearsWithoutSignal) {
    viewer.set_image(filled(DType::u8, {10, 10}, 5));
    std::vector<double> zooms;
    // Connected after the first plane, so the list can only hold signals caused by the two empty
    // ones: an array without data and one with zero rows.
    QObject::connect(&viewer, &ImageViewer::zoom_changed, [&](double z) { zooms.push_back(z); });
    viewer.set_image(NdArray());
    viewer.set_image(NdArray::zeros(DType::u8, {0, 5}));
    EXPECT_FALSE(viewer.has_image());
    EXPECT_TRUE(zooms.empty());
}

TEST_F(ImageViewerTest, EveryPlaneIsFittedAndAnnounced) {
    std::vector<double> zooms;
    QObject::connect(&viewer, &ImageViewer::zoom_changed, [&](double z) { zooms.push_back(z); });
    viewer.set_image(filled(DType::u8, {100, 200}, 5));
    viewer.zoom_in();
    viewer.set_image(filled(DType::u8, {100, 200}, 9));
    // One signal for the first fit, one for the zoom step and one for the second fit. The step in
    // between matters: without it, a viewer that kept its old zoom would pass as well.
    ASSERT_EQ(zooms.size(), 3u);
    const QRect vp = viewer.viewport()->rect();
    // The plane has 100 rows and 200 columns, so the width is divided by 200 and the height by
    // 100. The smaller ratio wins, so that the whole plane is visible.
    EXPECT_DOUBLE_EQ(viewer.get_zoom_level(), std::min(vp.width() / 200.0, vp.height() / 100.0));
    EXPECT_DOUBLE_EQ(zooms.back(), viewer.get_zoom_level());
}

TEST_F(ImageViewerTest, PixmapHoldsTheDisplayPixels) {
    // Odd widths: image rows are padded to four bytes, the display array's are not.
    NdArray grey = NdArray::zeros(DType::u16, {7, 13});
    NdArray rgb = NdArray::zeros(DType::u8, {5, 11, 3});
    // Neither pattern repeats from row to row, so a row read with the wrong stride shows up as
    // wrong pixels. Rows of 13 grey bytes are padded to 16 in the image, and rows of 33 colour
    // bytes to 36.
    for (int64_t i = 0; i < grey.size(); ++i) grey.ptr<uint16_t>()[i] = static_cast<uint16_t>(i * 37 % 1000);
    for (int64_t i = 0; i < rgb.size(); ++i) rgb.ptr<uint8_t>()[i] = static_cast<uint8_t>(i * 7 + 3);
    for (const NdArray& plane : {grey, rgb}) {
        viewer.set_image(plane);
        const QImage shown = viewer.current_pixmap().toImage();
        // The limit of 1 << 20 is far above these sizes, so nothing is reduced and display pixels
        // can be compared with image pixels one to one.
        const auto expected = ImageViewer::prepare_display_array(plane, 1 << 20, true);
        ASSERT_EQ(shown.width(), plane.dim(1));
        ASSERT_EQ(shown.height(), plane.dim(0));
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                const QRgb px = shown.pixel(x, y);
                if (plane.ndim() == 2) {
                    const int v = expected.pixels.at<uint8_t>({y, x});
                    EXPECT_EQ(QColor(px), QColor(v, v, v)) << x << "," << y;
                } else {
                    EXPECT_EQ(QColor(px), QColor(expected.pixels.at<uint8_t>({y, x, 0}), expected.pixels.at<uint8_t>({y, x, 1}),
                                                 expected.pixels.at<uint8_t>({y, x, 2})))
                        << x << "," << y;
                }
            }
        }
    }
}

TEST_F(ImageViewerTest, ZoomLimitsForCommandsAndWheel) {
    viewer.set_image(filled(DType::u8, {100, 100}, 5));
    // Walk up to 9.0 exactly by wheel steps would not hit it; set it through steps from the fit.
    while (viewer.get_zoom_level() * ImageViewer::ZOOM_STEP <= 9.0) viewer.zoom_in();
    const double before = viewer.get_zoom_level();
    viewer.zoom_in();
    // The check depends on where the steps from the fit ended. Only if one more step would pass 10
    // must the command leave the zoom as it was; otherwise the step was valid and there is nothing
    // to compare.
    if (before * ImageViewer::ZOOM_STEP > 10.0) {
        EXPECT_DOUBLE_EQ(viewer.get_zoom_level(), before);  // the step is not shortened
    }
    // The wheel behaves differently from the command: a notch that would pass a limit lands on the
    // limit itself, so the zoom ends at exactly 10.0 here and at 0.1 below.
    for (int i = 0; i < 5; ++i) wheel(120);
    EXPECT_DOUBLE_EQ(viewer.get_zoom_level(), 10.0);
    viewer.zoom_in();
    EXPECT_DOUBLE_EQ(viewer.get_zoom_level(), 10.0);

    for (int i = 0; i < 60; ++i) wheel(-120);
    EXPECT_DOUBLE_EQ(viewer.get_zoom_level(), 0.1);
    viewer.zoom_out();
    EXPECT_DOUBLE_EQ(viewer.get_zoom_level(), 0.1);

    // Back to the fit first, since at the lower limit a further step out could not be seen.
    viewer.fit_to_view();
    const double fitted = viewer.get_zoom_level();
    wheel(0, 120);  // horizontal only: one step out
    EXPECT_DOUBLE_EQ(viewer.get_zoom_level(), fitted / ImageViewer::ZOOM_STEP);
}

TEST_F(ImageViewerTest, VisibleCropScope) {
    NdArray plane = NdArray::zeros(DType::u16, {80, 120});
    // Each sample holds its own index, y * 120 + x, at most 9599, so no value occurs twice. The
    // first sample of a crop therefore tells where the crop was taken from.
    for (int64_t i = 0; i < plane.size(); ++i) plane.ptr<uint16_t>()[i] = static_cast<uint16_t>(i);
    viewer.set_image(plane);
    auto [whole, info] = viewer.get_visible_image_crop();
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(info["scope"], "full_image");
    EXPECT_EQ(info["crop_width"], 120);
    EXPECT_EQ(info["crop_height"], 80);
    EXPECT_EQ(info["source_width"], 120);
    EXPECT_TRUE(whole->same_values(plane));

    // The eight steps enlarge the plane beyond the viewport, which turns the scope from the full
    // image into a part of it. Centring then moves the crop's origin away from the plane's corner.
    for (int i = 0; i < 8; ++i) viewer.zoom_in();
    viewer.centerOn(60, 40);
    auto [part, part_info] = viewer.get_visible_image_crop();
    EXPECT_EQ(part_info["scope"], "visible_viewport_crop");
    const int64_t x = part_info["crop_x"], y = part_info["crop_y"];
    EXPECT_GT(x, 1);
    EXPECT_EQ(part->at<uint16_t>({0, 0}), plane.at<uint16_t>({y, x}));
    EXPECT_EQ(part->dim(1), part_info["crop_width"].get<int64_t>());

    // Without an image the query gives no array and an empty information object, so callers must
    // test the array before reading fields.
    viewer._clear_image();
    auto [none, none_info] = viewer.get_visible_image_crop();
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(none_info.empty());
}

// The remembered OpenGL verdict: which stored records spare the probe and which do not.
TEST(OpenGLCheck, OnlyARecentNoForTheSameSetUpSparesTheProbe) {
    // The time is handed to the function, so the records can be aged to the second without waiting
    // or touching the real clock.
    constexpr int64_t NOW = 1'800'000'000;
    constexpr int64_t WEEK = 7 * 24 * 3600;
    struct Case {
        const char* name;
        const char* stored;  // nullptr: no file
        bool probe_answer;
        bool expect_probe;
        bool expect_verdict;
    };
    // The second placeholder stands without quotes, so the verdict is stored as a JSON boolean and
    // not as text.
    const QString rec = QStringLiteral(R"({"key":"%1","usable":%2,"checked_at":%3})");
    auto record = [&](const char* key, const char* usable, int64_t at) {
        return rec.arg(QLatin1String(key), QLatin1String(usable)).arg(at).toStdString();
    };
    const std::string recent_no = record("K", "false", NOW - 60);
    const std::string recent_yes = record("K", "true", NOW - 60);
    const std::string other_key = record("other", "false", NOW - 60);
    // Exactly one week is already too old; a record must be younger than that to count.
    const std::string week_old = record("K", "false", NOW - WEEK);
    // A record from the future has a negative age. If it were taken as recent, a clock that was
    // once wrong could keep the stored no in force long after.
    const std::string future = record("K", "false", NOW + 3600);
    const Case cases[] = {
        {"no file: probed", nullptr, true, true, true},
        {"recent no: not probed", recent_no.c_str(), true, false, false},
        {"a yes is always checked again", recent_yes.c_str(), false, true, false},
        {"another set-up: probed", other_key.c_str(), true, true, true},
        {"a week old: probed", week_old.c_str(), true, true, true},
        {"dated in the future: probed", future.c_str(), false, true, false},
        {"damaged file: probed", "{\"key\":", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // The cache folder is created only for rows with a stored record, so the first row starts
        // with neither folder nor file.
        const QString file = QString::fromStdString((dir / "cache" / "opengl-check.json").string());
        if (c.stored != nullptr) {
            std::filesystem::create_directories(dir / "cache");
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(c.stored);
        }
        int probes = 0;
        const auto probe = [&] {
            ++probes;
            return c.probe_answer;
        };
        EXPECT_EQ(opengl_check_detail::remembered_verdict(file, QStringLiteral("K"), NOW, probe), c.expect_verdict);
        EXPECT_EQ(probes, c.expect_probe ? 1 : 0);
        // Whatever was probed is what the next start finds.
        probes = 0;
        // The second call reads what the first one left behind, one second later. A no is now
        // remembered and spares the probe; a yes is probed again. For the recent yes with a
        // failing probe, the first call probes and returns false, and the second returns false
        // with no probe.
        EXPECT_EQ(opengl_check_detail::remembered_verdict(file, QStringLiteral("K"), NOW + 1, probe), c.expect_verdict);
        EXPECT_EQ(probes, c.expect_verdict ? 1 : 0);
    }
}

TEST(OpenGLCheck, SetUpKeyFollowsTheDisplayEnvironment) {
    const QString before = opengl_check_detail::setup_key(4096);
    EXPECT_NE(before, opengl_check_detail::setup_key(8192));
    // A null array means that the variable was not set, which differs from set but empty. The two
    // are restored differently at the end, so later tests see the environment they would have had.
    const QByteArray saved = qgetenv("LIBGL_ALWAYS_SOFTWARE");
    qputenv("LIBGL_ALWAYS_SOFTWARE", "1-test");
    EXPECT_NE(before, opengl_check_detail::setup_key(4096));
    if (saved.isNull()) {
        qunsetenv("LIBGL_ALWAYS_SOFTWARE");
    } else {
        qputenv("LIBGL_ALWAYS_SOFTWARE", saved);
    }
    // Besides checking the restoration, this shows that the key is stable: the same number and the
    // same environment give the same text, without which a remembered verdict would never match.
    EXPECT_EQ(before, opengl_check_detail::setup_key(4096));
}

}  // namespace
}  // namespace lumenfield
