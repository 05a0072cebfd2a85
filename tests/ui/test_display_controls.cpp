// The display controls in the window: settings kept per channel across Z and reset by a new file,
// composites, the raw read-out under the pointer (also on a reduced plane), keyboard stepping,
// playback, the scale bar and snapshots.
#include <QAction>
#include <QDockWidget>
#include <QGraphicsPixmapItem>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QSignalSpy>
#include <QTest>

#include "core/display_model.h"
#include "ui/display_controller.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "ui/navigation_bar.h"
#include "ui/tile_source.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

class DisplayControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings().clear();
        // Z=2, C=3 uint16 with a calibration; a float plane; an RGB image; a plane wider than any
        // display size, so it is shown reduced.
        test::run_python("import numpy, tifffile\n"
                         "d = r'" + _dir.path().string() + "'\n"
                         "a = numpy.zeros((2, 3, 30, 40), numpy.uint16)\n"
                         "for z in range(2):\n"
                         "  for c in range(3):\n"
                         "    a[z, c] = numpy.arange(30 * 40).reshape(30, 40) * (c + 1) + z * 1000\n"
                         "tifffile.imwrite(d + '/stack.tif', a, imagej=True, resolution=(4.0, 4.0),"
                         " metadata={'axes': 'ZCYX', 'unit': 'um'})\n"
                         "tifffile.imwrite(d + '/float.tif', (numpy.arange(12 * 10, dtype=numpy.float32).reshape(12, 10) - 7) / 8)\n"
                         "r = numpy.zeros((20, 30, 3), numpy.uint8); r[5, 6] = (11, 22, 33)\n"
                         "tifffile.imwrite(d + '/rgb.tif', r, photometric='rgb')\n"
                         "w = numpy.zeros((4, 50000), numpy.uint16); w[2, 45001] = 4242\n"
                         "tifffile.imwrite(d + '/wide.tif', w)\n");
    }
    QString path(const char* name) { return QString::fromStdString((_dir.path() / name).string()); }

    // Moves the pointer over the viewer to the given scene position and returns the status text.
    static QString hover(MainWindow& window, QPointF scene_pos) {
        ImageViewer* viewer = window.viewer();
        const QPoint at = viewer->mapFromScene(scene_pos);
        QMouseEvent move(QEvent::MouseMove, QPointF(at), viewer->viewport()->mapToGlobal(QPointF(at)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewer->viewport(), &move);
        return window.statusBar()->currentMessage();
    }
    static void wait_redraw(ImageViewer* viewer) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !viewer->redraw_pending(); }, 10000));
    }
    static QImage shown(MainWindow& window) { return window.viewer()->current_pixmap().toImage(); }

    test::TempDir _dir;
};

TEST_F(DisplayControlsTest, SettingsSurviveZAndResetWithANewFile) {
    MainWindow window;
    window.resize(1000, 700);
    window.show();
    window._load_file(path("stack.tif"));
    ASSERT_TRUE(window.has_image());
    DisplayController& display = window.display_controller();
    const QImage documented = shown(window);

    ChannelDisplay d;
    d.limits = DisplayLimits{0, 600};
    d.gamma = 2.0;
    d.colour = ColourTable::green;
    display.set_channel_display(0, d);
    wait_redraw(window.viewer());
    const QImage changed = shown(window);
    EXPECT_NE(changed, documented);
    EXPECT_EQ(changed.pixelColor(0, 0).red(), 0);  // green table

    window.navigation_bar()->z_slider()->setValue(1);
    EXPECT_EQ(display.channel_display(0), d);  // kept across Z
    EXPECT_EQ(shown(window).pixelColor(39, 29).green(), 255);  // z=1 values exceed the kept maximum

    display.reset_channel(0);
    wait_redraw(window.viewer());
    EXPECT_FALSE(display.channel_display(0).limits.has_value());
    display.set_channel_display(0, d);
    window._load_file(path("stack.tif"));
    EXPECT_EQ(display.channel_display(0), ChannelDisplay{});
    EXPECT_EQ(shown(window), documented);
}

TEST_F(DisplayControlsTest, CompositeAndReadoutOfEveryShownChannel) {
    MainWindow window;
    window.resize(1000, 700);
    window.show();
    window._load_file(path("stack.tif"));
    DisplayController& display = window.display_controller();
    EXPECT_EQ(display.channel_names().size(), 3u);

    // Single channel: source pixel, micrometres (0.25 um per pixel) and the file's value.
    EXPECT_EQ(display.readout_text(7, 2), "x 7  y 2 px (1.75, 0.50 um)  |  Channel 1: 87");

    display.set_composite(true);
    ASSERT_TRUE(display.composite());
    // The other channels are read off the window's thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.channels_pending(); }, 10000));
    wait_redraw(window.viewer());
    EXPECT_EQ(shown(window).format(), QImage::Format_RGB888);
    EXPECT_EQ(display.readout_text(7, 2),
              "x 7  y 2 px (1.75, 0.50 um)  |  Channel 1: 87  |  Channel 2: 174  |  Channel 3: 261");
    display.set_channel_visible(1, false);
    EXPECT_EQ(display.readout_text(7, 2), "x 7  y 2 px (1.75, 0.50 um)  |  Channel 1: 87  |  Channel 3: 261");
    // Three channels start red, green, blue: with green off, no green anywhere.
    const QImage two = shown(window);
    EXPECT_EQ(two.pixelColor(39, 29).green(), 0);
    EXPECT_GT(two.pixelColor(39, 29).red(), 200);

    window.viewer()->fit_to_view();
    const QString text = hover(window, QPointF(7.5, 2.5));
    EXPECT_EQ(text, display.readout_text(7, 2));
    test::save_screenshot(&window, "display-composite");
}

// The read-out follows what is under a pointer that does not move: after Actual Pixels (Ctrl+1)
// and after a plane step from the keyboard it is what a fresh move at the same place would say.
TEST_F(DisplayControlsTest, TheReadOutFollowsTheViewAndThePlaneUnderAStillPointer) {
    MainWindow window;
    window.resize(1000, 700);
    window.show();
    window._load_file(path("stack.tif"));
    ASSERT_TRUE(window.has_image());
    ImageViewer* viewer = window.viewer();
    const QString before = hover(window, QPointF(30.5, 20.5));
    ASSERT_TRUE(before.startsWith("x 30  y 20 px")) << before.toStdString();
    QPoint pointer = viewer->mapFromScene(QPointF(30.5, 20.5));
    auto fresh = [&] {
        QMouseEvent move(QEvent::MouseMove, QPointF(pointer), viewer->viewport()->mapToGlobal(QPointF(pointer)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewer->viewport(), &move);
        return window.statusBar()->currentMessage();
    };

    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_1, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.statusBar()->currentMessage() != before; }, 5000));
    const QString after_zoom = window.statusBar()->currentMessage();
    EXPECT_EQ(after_zoom, fresh());

    viewer->fit_to_view();
    QApplication::processEvents();
    // The pointer moves back over the picture, then rests while the plane changes.
    pointer = viewer->mapFromScene(QPointF(30.5, 20.5));
    const QString at_fit = fresh();
    ASSERT_TRUE(at_fit.startsWith("x 30  y 20 px")) << at_fit.toStdString();
    QTest::keyClick(&window, Qt::Key_Period);  // "Next Z Plane"
    // Z 2 adds 1000 to every sample: the same place reads the new plane's values at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.statusBar()->currentMessage() != at_fit; }, 5000));
    const QString after_step = window.statusBar()->currentMessage();
    EXPECT_EQ(after_step.section(QStringLiteral(" px"), 0, 0), at_fit.section(QStringLiteral(" px"), 0, 0));
    EXPECT_EQ(after_step, fresh());
}

TEST_F(DisplayControlsTest, TheHistogramIsCountedWhenThePanelShows) {
    // Opening does not count it for a hidden panel; showing the panel draws the plane's counts.
    MainWindow window;
    window.resize(1000, 700);
    window.show();
    window._load_file(path("stack.tif"));
    QWidget* histogram = nullptr;
    for (QWidget* w : window.display_controller().dock()->findChildren<QWidget*>())
        if (w->inherits("lumenfield::HistogramView")) histogram = w;
    ASSERT_NE(histogram, nullptr);
    window.display_controller().dock()->show();
    QApplication::processEvents();
    const QImage drawn = histogram->grab().toImage();
    int bars = 0;
    for (int x = 0; x < drawn.width(); ++x)
        for (int y = 0; y < drawn.height(); ++y) bars += drawn.pixelColor(x, y) != QColor(30, 30, 33);
    EXPECT_GT(bars, drawn.width());
}

// A slide whose full resolution is four times the plane in hand, in one level of blank tiles.
class FourTimesFinerSource : public TileSource {
public:
    explicit FourTimesFinerSource(int64_t plane_w, int64_t plane_h) : _levels{{plane_w * 4, plane_h * 4, 1.0}} {}
    const std::vector<TileLevel>& levels() const override { return _levels; }
    int tile_size() const override { return 256; }
    QImage read_tile(int, int64_t, int64_t) override { return QImage(); }

private:
    std::vector<TileLevel> _levels;
};

TEST_F(DisplayControlsTest, ReadoutInDeepZoomGivesTheValueOfThePlanePixelUnderTheFullResolutionPoint) {
    MainWindow window;
    window.show();
    window._load_file(path("stack.tif"));
    window.viewer()->set_tile_source(std::make_shared<FourTimesFinerSource>(40, 30));
    ASSERT_TRUE(window.viewer()->is_deep_zoom());
    // Full-resolution pixel (29, 10) lies in the plane's pixel (7, 2).
    EXPECT_EQ(window.display_controller().readout_text(29, 10), "x 29  y 10 px (7.25, 2.50 um)  |  Channel 1: 87");
}

TEST_F(DisplayControlsTest, CompositeChannelsOfANewPlaneAreReadOffTheWindowThread) {
    MainWindow window;
    window.show();
    window._load_file(path("stack.tif"));
    DisplayController& display = window.display_controller();
    display.set_composite(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.channels_pending(); }, 10000));
    const QString z0 = "x 7  y 2 px (1.75, 0.50 um)  |  Channel 1: 87  |  Channel 2: 174  |  Channel 3: 261";
    ASSERT_EQ(display.readout_text(7, 2), z0);

    // Z moves: the window's thread reads only the current channel; the others follow.
    window.navigation_bar()->z_slider()->setValue(1);
    EXPECT_TRUE(display.channels_pending());
    EXPECT_EQ(display.readout_text(7, 2), "x 7  y 2 px (1.75, 0.50 um)  |  Channel 1: 1087");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.channels_pending(); }, 10000));
    EXPECT_EQ(display.readout_text(7, 2),
              "x 7  y 2 px (1.75, 0.50 um)  |  Channel 1: 1087  |  Channel 2: 1174  |  Channel 3: 1261");
    wait_redraw(window.viewer());
    EXPECT_GT(shown(window).pixelColor(39, 29).green(), 0);  // the other channels are drawn too

    // Back and forth before any answer lands: only the plane shown last gets channels.
    window.navigation_bar()->z_slider()->setValue(0);
    window.navigation_bar()->z_slider()->setValue(1);
    window.navigation_bar()->z_slider()->setValue(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.channels_pending(); }, 10000));
    QApplication::processEvents();
    EXPECT_EQ(display.readout_text(7, 2), z0);

    // A channel of the same plane checked again is read without reading the others anew.
    display.set_channel_visible(1, false);
    EXPECT_FALSE(display.channels_pending());
    EXPECT_EQ(display.readout_text(7, 2), "x 7  y 2 px (1.75, 0.50 um)  |  Channel 1: 87  |  Channel 3: 261");
    display.set_channel_visible(1, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.channels_pending(); }, 10000));
    EXPECT_EQ(display.readout_text(7, 2), z0);
}

TEST_F(DisplayControlsTest, ReadoutOfFloatRgbAndReducedPlanes) {
    MainWindow window;
    window.resize(1000, 700);
    window.show();
    DisplayController& display = window.display_controller();

    window._load_file(path("float.tif"));
    EXPECT_EQ(display.readout_text(3, 1), "x 3  y 1 px  |  Channel 1: 0.75");
    window._load_file(path("rgb.tif"));
    EXPECT_EQ(display.readout_text(6, 5), "x 6  y 5 px  |  Channel 1: 11, 22, 33");

    window._load_file(path("wide.tif"));
    ImageViewer* viewer = window.viewer();
    ASSERT_GT(viewer->display_scale_x(), 1.0);  // shown reduced
    // The scene point over source pixel 45001 reads that pixel's raw value.
    const double scene_x = (45001 + 0.5) / viewer->display_scale_x();
    const double scene_y = (2 + 0.5) / viewer->display_scale_y();
    QSignalSpy spy(viewer, &ImageViewer::pixel_hovered);
    const QString text = hover(window, QPointF(scene_x, scene_y));
    ASSERT_FALSE(spy.isEmpty());
    const qint64 x = spy.last().at(0).toLongLong();
    // Within one screen pixel of it (the fitted view shows many source pixels per screen pixel).
    const double per_screen_pixel = viewer->display_scale_x() / viewer->transform().m11();
    EXPECT_NEAR(static_cast<double>(x), 45001.0, per_screen_pixel + 1.0);
    EXPECT_GT(x, 44000);  // in source pixels, not scene units
    EXPECT_EQ(display.readout_text(45001, 2), "x 45001  y 2 px  |  Channel 1: 4242");
    EXPECT_TRUE(text.startsWith(QStringLiteral("x ")));
}

TEST_F(DisplayControlsTest, AutoOnAConstantPlaneIsNotWhite) {
    test::run_python("import numpy, tifffile\n"
                     "tifffile.imwrite(r'" + (_dir.path() / "flat.tif").string() + "', numpy.full((16, 16), 300, numpy.uint16))\n");
    MainWindow window;
    window.show();
    window._load_file(path("flat.tif"));
    EXPECT_EQ(qGray(shown(window).pixel(3, 3)), 255);  // the documented stretch of a positive constant
    window.display_controller().auto_limits_for(0);
    wait_redraw(window.viewer());
    EXPECT_LT(qGray(shown(window).pixel(3, 3)), 255);
}

TEST_F(DisplayControlsTest, KeyboardStepsAndPlaybackSkipsFrames) {
    MainWindow window;
    window.show();
    window._load_file(path("stack.tif"));
    QMenu* menu = nullptr;
    for (QAction* action : window.menuBar()->actions())
        if (action->text() == QStringLiteral("Display")) menu = action->menu();
    ASSERT_NE(menu, nullptr);
    auto action_named = [&](const QString& text) -> QAction* {
        for (QAction* a : menu->actions())
            if (a->text() == text) return a;
        return nullptr;
    };
    QAction* next_z = action_named(QStringLiteral("Next Z Plane"));
    ASSERT_NE(next_z, nullptr);
    EXPECT_EQ(next_z->shortcut(), QKeySequence(QStringLiteral(".")));
    next_z->trigger();
    EXPECT_EQ(window.navigation_bar()->z_slider()->value(), 1);
    action_named(QStringLiteral("Next Channel"))->trigger();
    EXPECT_EQ(window.navigation_bar()->channel_spin()->value(), 2);
    action_named(QStringLiteral("Next Time Point"))->trigger();  // no time axis: nothing happens
    EXPECT_EQ(window.navigation_bar()->time_spin()->value(), 0);

    DisplayController& display = window.display_controller();
    display.set_fps(20);
    display.set_playback(true);
    ASSERT_TRUE(display.playing());
    // Z plays (no time axis) and keeps moving.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.navigation_bar()->z_slider()->value() == 0; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.navigation_bar()->z_slider()->value() == 1; }, 5000));
    display.set_playback(false);
    EXPECT_FALSE(display.playing());
}

TEST_F(DisplayControlsTest, ScaleBarAndSnapshots) {
    MainWindow window;
    window.resize(1000, 700);
    window.show();
    window._load_file(path("stack.tif"));
    ImageViewer* viewer = window.viewer();
    viewer->set_scale_bar_visible(true);
    const auto bar = viewer->current_scale_bar();
    ASSERT_TRUE(bar.has_value());
    EXPECT_GT(bar->length_px, 0.0);
    const QImage view = window.display_controller().snapshot(false);
    EXPECT_EQ(view.size(), viewer->viewport()->size());
    const QImage full = window.display_controller().snapshot(true);
    EXPECT_EQ(full.size(), QSize(40, 30));
    // Nothing floats over the scale bar: not the launchers (small over an image), not the map.
    QApplication::processEvents();
    const QRect drawn = viewer->scale_bar_rect();
    ASSERT_FALSE(drawn.isEmpty());
    const QRect bar_in_window(viewer->viewport()->mapTo(&window, drawn.topLeft()), drawn.size());
    for (const char* name : {"supportLauncherButton", "aiLauncherButton", "overviewMap"}) {
        QWidget* w = window.findChild<QWidget*>(name);
        if (w == nullptr || !w->isVisible()) continue;
        const QRect r(w->mapTo(&window, QPoint(0, 0)), w->size());
        EXPECT_FALSE(r.intersects(bar_in_window)) << name;
        // The launchers keep clear of a corner of the picture; they are compact over an image.
        if (std::string(name) != "overviewMap") EXPECT_LE(w->height(), 32) << name;
    }
    test::save_screenshot(&window, "display-scale-bar");
}

}  // namespace
}  // namespace lumenfield

namespace lumenfield {
namespace {

TEST(DisplayControlsSample, FourChannelNd2Composite) {
    LUMENFIELD_REQUIRE_SAMPLE(file, "nd2/example-multichannel.nd2");
    MainWindow window;
    window.resize(1300, 800);
    window.show();
    window._load_file(QString::fromStdString(file.string()));
    ASSERT_TRUE(window.has_image());
    DisplayController& display = window.display_controller();
    EXPECT_EQ(display.channel_names(), (std::vector<std::string>{"Mono", "DAPI", "FITC BP", "TRITC BP"}));
    display.dock()->show();
    display.set_composite(true);
    display.set_channel_visible(0, false);
    EXPECT_EQ(display.edited_channel(), 1);  // the hidden channel is no longer the one edited
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.channels_pending(); }, 30000));
    for (int64_t c = 1; c < 4; ++c) display.auto_limits_for(c);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.viewer()->redraw_pending(); }, 10000));
    window.viewer()->set_scale_bar_visible(true);
    EXPECT_TRUE(display.readout_text(10, 10).contains(QStringLiteral("DAPI: ")));
    test::save_screenshot(&window, "display-nd2-composite");
}

}  // namespace
}  // namespace lumenfield

namespace lumenfield {
namespace {

TEST(DisplayViewer, LargeCompositesAreDrawnOffTheWindowThread) {
    ImageViewer viewer;
    viewer.resize(600, 400);
    viewer.show();
    const int64_t n = 2100;  // 4.4 million samples a channel
    std::vector<DisplayLayer> layers;
    for (int c = 0; c < 2; ++c) {
        NdArray plane = NdArray::empty(DType::u16, {n, n});
        for (int64_t i = 0; i < n * n; ++i) plane.ptr<uint16_t>()[i] = static_cast<uint16_t>((i % n) * (c + 1));
        layers.push_back({plane, {}});
        layers.back().display.colour = c == 0 ? ColourTable::red : ColourTable::green;
    }
    viewer.set_image(layers[0].plane, layers);
    ASSERT_TRUE(viewer.has_image());
    EXPECT_TRUE(viewer.redraw_pending());  // set_image returned before the picture was made
    ASSERT_TRUE(QTest::qWaitFor([&] { return !viewer.redraw_pending(); }, 30000));
    const QImage shown = viewer.current_pixmap().toImage().convertToFormat(QImage::Format_RGB888);
    const RenderedDisplay want = render_layers(layers, viewer.get_quality_settings()["max_display_size"].get<int>(),
                                               viewer.get_quality_settings()["use_lanczos"].get<bool>()
                                                   ? ResampleFilter::lanczos
                                                   : ResampleFilter::bilinear);
    ASSERT_EQ(shown.height(), want.pixels.dim(0));
    ASSERT_EQ(shown.width(), want.pixels.dim(1));
    for (int y = 0; y < shown.height(); y += 97)
        ASSERT_EQ(0, std::memcmp(shown.constScanLine(y), want.pixels.ptr<uint8_t>() + y * want.pixels.dim(1) * 3,
                                 static_cast<std::size_t>(shown.width() * 3)));

    // A new plane while a picture is being made: the old one never lands on the new plane.
    viewer.set_image(layers[0].plane, layers);
    viewer.set_image(layers[1].plane);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !viewer.redraw_pending(); }, 30000));
    QApplication::processEvents();
    EXPECT_EQ(viewer.current_pixmap().toImage().format(), QImage::Format_Grayscale8);
}

}  // namespace
}  // namespace lumenfield
