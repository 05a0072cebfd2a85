// Deep zoom in the viewer: the level chosen for a zoom, the tile cache's bound, tiles read off the
// window's thread with coarser ones standing in, coordinates that stay in source pixels at every
// level, a stalled source that never holds the window, and the overview map.
#include <QImage>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <mutex>

#include "core/errors.h"
#include "formats/base_loader.h"
#include "ui/display_controller.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "ui/plane_tile_source.h"
#include "ui/tile_cache.h"
#include "ui/tile_source.h"
#include "ui/workers/background_open.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

// A 4096 x 3072 slide in three levels (1, 4, 16) of 256-pixel tiles; every pixel of level L has
// the grey value 40 + 60 L, so a grab of the view tells which level is drawn. With `hold` set,
// reads wait until released or cancelled.
class PatternSource : public TileSource {
public:
    static constexpr int64_t W = 4096, H = 3072;
    static int value_of(int level) { return 40 + 60 * level; }

    PatternSource() : _levels{{W, H, 1.0}, {W / 4, H / 4, 4.0}, {W / 16, H / 16, 16.0}} {}
    const std::vector<TileLevel>& levels() const override { return _levels; }
    int tile_size() const override { return 256; }
    QImage read_tile(int level, int64_t col, int64_t row) override {
        {
            std::unique_lock lock(_mutex);
            _woken.wait(lock, [&] { return !_hold || _cancelled; });
            if (_cancelled) return QImage();
        }
        ++reads;
        const TileLevel& l = _levels[static_cast<std::size_t>(level)];
        const int w = static_cast<int>(std::min<int64_t>(256, l.width - col * 256));
        const int h = static_cast<int>(std::min<int64_t>(256, l.height - row * 256));
        if (textured && level == 0) {
            // Red and green count the level-0 pixel's column and row (modulo 256).
            QImage tile(w, h, QImage::Format_RGB888);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) tile.setPixel(x, y, qRgb(x, y, value_of(0)));
            return tile;
        }
        QImage tile(w, h, QImage::Format_Grayscale8);
        tile.fill(QColor(value_of(level), value_of(level), value_of(level)));
        return tile;
    }
    void cancel() override {
        std::lock_guard lock(_mutex);
        _cancelled = true;
        _woken.notify_all();
    }
    void hold(bool on) {
        std::lock_guard lock(_mutex);
        _hold = on;
        _woken.notify_all();
    }
    std::atomic<int> reads{0};
    std::atomic<bool> textured{false};

private:
    std::vector<TileLevel> _levels;
    std::mutex _mutex;
    std::condition_variable _woken;
    bool _hold = false;
    bool _cancelled = false;
};

constexpr int OVERVIEW_VALUE = 250;

class DeepZoomTest : public ::testing::Test {
protected:
    void SetUp() override {
        viewer.resize(800, 600);
        viewer.show();
        // The overview the window hands over first: the slide at 1/16, in a grey no level has.
        NdArray overview = NdArray::zeros(DType::u8, {PatternSource::H / 16, PatternSource::W / 16});
        std::fill_n(overview.ptr<uint8_t>(), overview.size(), uint8_t{OVERVIEW_VALUE});
        viewer.set_image(overview);
        source = std::make_shared<PatternSource>();
        viewer.set_tile_source(source);
    }

    // The grey at the centre of the view once everything asked for has arrived.
    int settled_centre_grey() {
        EXPECT_TRUE(QTest::qWaitFor([&] {
            QApplication::processEvents();
            return viewer.tiles_outstanding() == 0;
        }));
        QApplication::processEvents();
        return centre_grey();
    }
    int centre_grey() {
        const QImage shot = viewer.viewport()->grab().toImage();
        if (qEnvironmentVariableIsSet("DEEP_ZOOM_SHOTS")) {
            static int n = 0;
            shot.save(QStringLiteral("/tmp/deep_%1.png").arg(n++));
        }
        return qGray(shot.pixel(shot.width() / 2, shot.height() / 2));
    }
    void set_zoom(double zoom) {
        while (viewer.get_zoom_level() * ImageViewer::ZOOM_STEP <= zoom) viewer.zoom_in();
    }

    ImageViewer viewer;
    std::shared_ptr<PatternSource> source;
};

TEST(TileLevelChoice, CoarsestLevelNoCoarserThanTheScreen) {
    const std::vector<TileLevel> levels = {{4096, 3072, 1.0}, {1024, 768, 4.0}, {256, 192, 16.0}};
    const struct {
        double source_per_screen;
        int level;
    } cases[] = {{0.25, 0}, {1.0, 0}, {3.9, 0}, {3.97, 1}, {4.0, 1}, {15.0, 1}, {16.0, 2}, {100.0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source_per_screen);
        EXPECT_EQ(choose_tile_level(levels, c.source_per_screen), c.level);
    }
}

TEST(TileCacheBound, LeastRecentlyUsedGoFirstAndTheBoundHolds) {
    TileCache cache(TileCache::MIN_BYTES);
    QImage tile(512, 512, QImage::Format_RGB888);  // 768 KiB: 21 fit in 16 MiB
    for (int i = 0; i < 100; ++i) {
        cache.insert(TileKey{0, i, 0}, tile);
        ASSERT_LE(cache.bytes(), cache.max_bytes());
        if (i >= 1) {
            ASSERT_NE(cache.find(TileKey{0, 0, 0}), nullptr) << "touched each time, so kept";
        }
    }
    EXPECT_EQ(cache.size(), 21u);
    EXPECT_TRUE(cache.contains(TileKey{0, 0, 0}));
    EXPECT_FALSE(cache.contains(TileKey{0, 1, 0}));
    EXPECT_TRUE(cache.contains(TileKey{0, 99, 0}));
    // A tile larger than the whole bound is not kept and evicts nothing.
    cache.insert(TileKey{1, 0, 0}, QImage(4096, 4096, QImage::Format_RGB888));
    EXPECT_EQ(cache.size(), 21u);

    // The machine's bound: the profile's size, capped by the memory profile's share for caches.
    EXPECT_EQ(TileCache::budget_bytes(OrderedJson{{"cache_size_mb", 1024}}, 100.0), int64_t{1024} << 20);
    EXPECT_EQ(TileCache::budget_bytes(OrderedJson{{"cache_size_mb", 1024}}, 1.0),
              static_cast<int64_t>(0.2 * 1073741824.0));
    EXPECT_EQ(TileCache::budget_bytes(OrderedJson{{"cache_size_mb", 1}}, 1.0), TileCache::MIN_BYTES);
}

TEST_F(DeepZoomTest, SourcePixelsAreLevelZeroAndTheZoomCountsThem) {
    ASSERT_TRUE(viewer.is_deep_zoom());
    EXPECT_EQ(viewer.source_width(), PatternSource::W);
    EXPECT_DOUBLE_EQ(viewer.display_scale_x(), 16.0);
    // Fitted: about 800 / 4096 screen pixels per source pixel, drawn from level 2's pixels
    // (5 source pixels per screen pixel: level 1 is as fine as needed, coarser than 1:1).
    EXPECT_LT(viewer.get_zoom_level(), 0.2);
    EXPECT_EQ(viewer.current_tile_level(), 1);

    viewer.actual_pixels();
    EXPECT_DOUBLE_EQ(viewer.get_zoom_level(), 1.0);
    EXPECT_EQ(viewer.current_tile_level(), 0);
    const QRectF visible = viewer.visible_source_rect();
    EXPECT_NEAR(visible.width(), viewer.viewport()->width(), 1.0);
    const auto [crop, info] = viewer.get_visible_image_crop();
    EXPECT_EQ(info["source_width"], PatternSource::W);
    EXPECT_EQ(info["scope"], "visible_viewport_crop");
    EXPECT_NEAR(info["crop_width"].get<double>(), viewer.viewport()->width(), 2.0);
    ASSERT_TRUE(crop.has_value());

    // Zoom goes on past 1:1 up to the limit.
    set_zoom(ImageViewer::MAX_ZOOM);
    EXPECT_GT(viewer.get_zoom_level(), 8.0);
    EXPECT_EQ(viewer.current_tile_level(), 0);
}

TEST_F(DeepZoomTest, AnUnevenlyPreSampledOverviewIsStretchedBackToSquarePixels) {
    // The display pre-samples each axis with its own step: an overview of 96 x 256 for a 3072 x
    // 4096 slide. Source pixels must still look square, and 1:1 show as much height as width.
    viewer.set_image(NdArray::zeros(DType::u8, {96, 256}));
    viewer.set_tile_source(source);
    ASSERT_TRUE(viewer.is_deep_zoom());
    EXPECT_DOUBLE_EQ(viewer.display_scale_x(), 16.0);
    EXPECT_DOUBLE_EQ(viewer.display_scale_y(), 16.0);
    EXPECT_DOUBLE_EQ(viewer.sceneRect().height(), 192.0);
    viewer.actual_pixels();
    const QRectF visible = viewer.visible_source_rect();
    EXPECT_NEAR(visible.height(), viewer.viewport()->height(), 2.0);
    EXPECT_NEAR(visible.width(), viewer.viewport()->width(), 2.0);
    // Back to the picture alone: its own scales and rectangle again.
    viewer.set_tile_source(nullptr);
    EXPECT_DOUBLE_EQ(viewer.sceneRect().height(), 96.0);
}

TEST_F(DeepZoomTest, TilesArriveOffTheWindowThreadAndCoarserOnesStandIn) {
    viewer.zoom_in();  // level 1 in view
    ASSERT_EQ(viewer.current_tile_level(), 1);
    EXPECT_EQ(settled_centre_grey(), PatternSource::value_of(1));
    EXPECT_GT(source->reads.load(), 0);

    // Level 0 held back: its tiles are wanted, level 1's cached tiles are drawn meanwhile.
    source->hold(true);
    viewer.actual_pixels();
    QApplication::processEvents();
    ASSERT_EQ(viewer.current_tile_level(), 0);
    EXPECT_GT(viewer.tiles_outstanding(), 0u);
    EXPECT_EQ(centre_grey(), PatternSource::value_of(1));
    source->hold(false);
    EXPECT_EQ(settled_centre_grey(), PatternSource::value_of(0));

}

TEST_F(DeepZoomTest, TilesAreKeptReadyToDrawAndShowTheirOwnPixels) {
    source->textured = true;
    // Nothing read yet at 1:1: the overview shows, not the background.
    source->hold(true);
    viewer.actual_pixels();
    QApplication::processEvents();
    ASSERT_EQ(viewer.current_tile_level(), 0);
    EXPECT_EQ(centre_grey(), OVERVIEW_VALUE);
    source->hold(false);
    settled_centre_grey();

    // Kept in the format the painter draws as it is, counted at their real size.
    const TileCache* cache = viewer.tile_cache();
    ASSERT_NE(cache, nullptr);
    const QImage* tile = cache->peek(TileKey{0, 8, 6});
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->format(), QImage::Format_RGB32);
    EXPECT_EQ(tile->pixel(3, 5), qRgb(3, 5, PatternSource::value_of(0)));
    EXPECT_EQ(cache->bytes(), static_cast<int64_t>(cache->size()) * 256 * 256 * 4);

    // Every pixel of the view is the level-0 pixel under it: `at` gives the shown colour of a
    // viewport pixel.
    const auto check = [&](const std::function<QRgb(int, int)>& at, const QRect& covered = QRect()) {
        const QSize port = viewer.viewport()->size();
        for (int y = 1; y < port.height() - 1; y += 37) {
            for (int x = 1; x < port.width() - 1; x += 29) {
                if (covered.contains(x, y)) continue;
                const QPointF scene = viewer.mapToScene(QPoint(x, y)) + QPointF(0.5, 0.5) / viewer.transform().m11();
                const int sx = static_cast<int>(std::floor(scene.x() * viewer.display_scale_x()));
                const int sy = static_cast<int>(std::floor(scene.y() * viewer.display_scale_y()));
                ASSERT_EQ(at(x, y), qRgb(sx % 256, sy % 256, PatternSource::value_of(0)))
                    << "at " << x << ", " << y << " (source " << sx << ", " << sy << ")";
            }
        }
    };
    // Painted afresh, at half-pixel offsets as well.
    for (const QPointF centre : {QPointF(2048, 1536), QPointF(1000.5, 700.5)}) {
        viewer.center_on_source(centre);
        settled_centre_grey();
        const QImage shot = viewer.viewport()->grab().toImage();
        check([&](int x, int y) { return shot.pixel(x, y); });
    }
    // On screen after scroll steps, where only the uncovered strips are painted again.
    for (const QPoint step : {QPoint(64, 0), QPoint(0, 64), QPoint(-64, -64)}) {
        viewer.horizontalScrollBar()->setValue(viewer.horizontalScrollBar()->value() + step.x());
        viewer.verticalScrollBar()->setValue(viewer.verticalScrollBar()->value() + step.y());
        settled_centre_grey();
        QApplication::processEvents();
        const QImage screen = viewer.screen()->grabWindow(0).toImage();
        // The overview map sits over the top-left corner.
        const QWidget* map = viewer.findChild<QWidget*>(QStringLiteral("overviewMap"));
        ASSERT_NE(map, nullptr);
        const QRect under_map(viewer.viewport()->mapFromGlobal(map->mapToGlobal(QPoint(0, 0))), map->size());
        check([&](int x, int y) { return screen.pixel(viewer.viewport()->mapToGlobal(QPoint(x, y)) - viewer.screen()->geometry().topLeft()); },
              map->isVisible() ? under_map : QRect());
    }
}

TEST_F(DeepZoomTest, PanningAcrossTheSlideKeepsTheCacheWithinItsBound) {
    viewer.actual_pixels();
    const TileCache* cache = viewer.tile_cache();
    ASSERT_NE(cache, nullptr);
    for (int64_t y = 0; y < PatternSource::H; y += 500) {
        for (int64_t x = 0; x < PatternSource::W; x += 700) {
            viewer.center_on_source(QPointF(x, y));
            settled_centre_grey();
            ASSERT_LE(cache->bytes(), cache->max_bytes());
        }
    }
    // Nothing was read twice while it fitted in the cache: the 192 tiles of level 0 (256 KiB each)
    // and the 12 of level 1 the fitted view asked for first.
    EXPECT_LE(source->reads.load(), 192 + 12);
}

TEST_F(DeepZoomTest, RulerAtOneToOneOnLevelZeroMeasuresWhatTheOverviewMeasures) {
    viewer.set_spatial_calibration(OrderedJson{{"pixel_size_x_um", 0.5}, {"pixel_size_y_um", 0.5}});
    viewer.set_measurement_enabled(true);
    const QPointF a(1000, 1000), b(1300, 1400);  // 500 source pixels apart
    auto measure = [&] {
        auto at = [&](QPointF source_point) {
            return viewer.mapFromScene(
                QPointF(source_point.x() / viewer.display_scale_x(), source_point.y() / viewer.display_scale_y()));
        };
        auto send = [&](QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
            QMouseEvent event(type, QPointF(pos), viewer.viewport()->mapToGlobal(QPointF(pos)), Qt::LeftButton,
                              buttons, Qt::NoModifier);
            QApplication::sendEvent(viewer.viewport(), &event);
        };
        send(QEvent::MouseButtonPress, at(a), Qt::LeftButton);
        send(QEvent::MouseMove, at(b), Qt::LeftButton);
        send(QEvent::MouseButtonRelease, at(b), Qt::NoButton);
        return viewer.current_measurement();
    };
    // Fitted: a screen pixel spans about five source pixels, so the ends land within that.
    const OrderedJson overview = measure();
    const double per_screen = 1.0 / viewer.get_zoom_level();
    EXPECT_NEAR(overview["length_px"].get<double>(), 500.0, 2 * per_screen);
    EXPECT_NEAR(overview["length_um"].get<double>(), 250.0, per_screen);

    viewer.actual_pixels();
    viewer.center_on_source((a + b) / 2);
    const OrderedJson full = measure();
    EXPECT_NEAR(full["length_px"].get<double>(), 500.0, 1.5);
    EXPECT_NEAR(full["length_um"].get<double>(), 250.0, 0.75);
    // The region tools report level-0 pixels too.
    viewer.set_measurement_enabled(false);
    viewer.set_region_selection_enabled(true);
    const QPoint from = viewer.mapFromScene(QPointF(1000 / 16.0, 1000 / 16.0));
    const QPoint to = viewer.mapFromScene(QPointF(1200 / 16.0, 1100 / 16.0));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(from), viewer.viewport()->mapToGlobal(QPointF(from)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), viewer.viewport()->mapToGlobal(QPointF(to)), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(to), viewer.viewport()->mapToGlobal(QPointF(to)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewer.viewport(), &press);
    QApplication::sendEvent(viewer.viewport(), &move);
    QApplication::sendEvent(viewer.viewport(), &release);
    const OrderedJson region = viewer.selected_region_info();
    EXPECT_NEAR(region["crop_x"].get<double>(), 1000, 1.0);
    EXPECT_NEAR(region["crop_width"].get<double>(), 200, 2.0);
    EXPECT_EQ(region["source_width"], PatternSource::W);
}

TEST_F(DeepZoomTest, AStalledSourceNeverHoldsTheWindow) {
    source->hold(true);
    viewer.actual_pixels();
    QApplication::processEvents();
    ASSERT_GT(viewer.tiles_outstanding(), 0u);
    // A new plane (or closing) while reads hang: the source is told to give up and the viewer
    // goes on at once.
    viewer._clear_image();
    EXPECT_FALSE(viewer.is_deep_zoom());
    EXPECT_EQ(viewer.tile_cache(), nullptr);
    QApplication::processEvents();
}

TEST_F(DeepZoomTest, OverviewMapShowsWhileThePlaneDoesNotFitAndMovesTheView) {
    QWidget* map = viewer.overview_map();
    ASSERT_NE(map, nullptr);
    QApplication::processEvents();
    EXPECT_FALSE(map->isVisible()) << "the whole plane is in view";

    viewer.actual_pixels();
    ASSERT_TRUE(QTest::qWaitFor([&] { return map->isVisible(); }));
    // A click on the map's lower right corner brings the slide's lower right corner into view.
    QTest::mouseClick(map, Qt::LeftButton, Qt::NoModifier, QPoint(map->width() - 3, map->height() - 3));
    const QRectF visible = viewer.visible_source_rect();
    EXPECT_NEAR(visible.right(), PatternSource::W, 20.0);
    EXPECT_NEAR(visible.bottom(), PatternSource::H, 20.0);

    viewer.fit_to_view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !map->isVisible(); }));
}

TEST(OpeningInTheBackground, CancelAnswersWhileTheOpenStallsAndTheWindowKeepsRunning) {
    // An open that stalls until let go, like a slow network drive.
    struct Gate {
        std::mutex mutex;
        std::condition_variable woken;
        bool open = false;
        std::atomic<bool> ended{false};
    };
    auto gate = std::make_shared<Gate>();
    QProgressDialog progress(QStringLiteral("Loading"), QStringLiteral("Cancel"), 0, 100);
    progress.setMinimumDuration(0);
    progress.show();
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);
    QTimer::singleShot(100, &progress, [&] {
        EXPECT_GT(ticks, 3) << "the window's thread runs while the file opens";
        EXPECT_EQ(progress.labelText(), "Reading header");
        EXPECT_EQ(progress.value(), 40);
        QPushButton* cancel = progress.findChild<QPushButton*>();
        ASSERT_NE(cancel, nullptr);
        cancel->click();
    });
    const auto opened = open_in_background(
        [gate](const ProgressCallback& report) {
            report(40, "Reading header");
            std::unique_lock lock(gate->mutex);
            gate->woken.wait(lock, [&] { return gate->open; });
            gate->ended = true;
            return OpenedImage{};
        },
        progress, [](const std::string& message) { return QString::fromStdString(message); });
    EXPECT_FALSE(opened.has_value());
    EXPECT_FALSE(gate->ended) << "Cancel did not wait for the stalled open";
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->woken.notify_all();
    EXPECT_TRUE(QTest::qWaitFor([&] { return gate->ended.load(); }));

    // Errors of the open reach the caller; a finished open hands over its result.
    QProgressDialog again(QStringLiteral("Loading"), QStringLiteral("Cancel"), 0, 100);
    EXPECT_THROW(open_in_background([](const ProgressCallback&) -> OpenedImage { throw ImageLoadError("bad"); }, again,
                                    [](const std::string& m) { return QString::fromStdString(m); }),
                 ImageLoadError);
    const auto done = open_in_background(
        [](const ProgressCallback&) { return OpenedImage{nullptr, NdArray::zeros(DType::u8, {2, 3})}; }, again,
        [](const std::string& m) { return QString::fromStdString(m); });
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->first_plane.dim(1), 3);
}

TEST(PlaneTileSources, TilesShowWhatThePictureShows) {
    // A plane without levels, larger than the display: tiles are cut from the plane in hand and
    // stretched with the whole plane's range, not each tile's own.
    test::TempDir dir;
    const auto file = dir.path() / "wide.tif";
    test::run_python("import numpy, tifffile\n"
                     "a = numpy.zeros((100, 1200), numpy.uint16); a[:, 600:] = 1000; a[0, 0] = 2000\n"
                     "tifffile.imwrite(r'" + file.string() + "', a)\n");
    ImageLoader loader(file.string());
    loader.load();
    const Plane plane = loader.get_current_slice();
    EXPECT_EQ(make_plane_tile_source(loader, plane, {}, 2000), nullptr) << "fits the display";
    const auto held = make_plane_tile_source(loader, plane, {}, 256);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held->levels().size(), 1u);
    EXPECT_EQ(held->levels()[0].width, 1200);
    const int t = held->tile_size();
    const QImage right = held->read_tile(0, 1100 / t, 0);
    ASSERT_EQ(right.format(), QImage::Format_Grayscale8);
    EXPECT_NEAR(qGray(right.pixel(1100 % t, 50)), 127, 1) << "1000 of 0..2000";

    // A slide: tiles are the loader's region reads at level 0, colours as they are.
    LUMENFIELD_REQUIRE_SAMPLE(svs, "svs/CMU-1-Small-Region.svs");
    ImageLoader slide(svs.string());
    slide.load();
    const Plane shown = slide.get_current_slice();
    const auto levels = make_plane_tile_source(slide, shown, {}, 256);
    ASSERT_NE(levels, nullptr);
    const QImage tile = levels->read_tile(0, 1, 1);
    ASSERT_FALSE(tile.isNull());
    const int side = levels->tile_size();
    PyramidAccess* pyramid = loader_pyramid(*slide.loader());
    ASSERT_NE(pyramid, nullptr);
    const NdArray expected = pyramid->read_region(0, side, side, tile.width(), tile.height());
    const uint8_t* e = expected.ptr<uint8_t>();
    for (int y = 0; y < tile.height(); y += 37) {
        for (int x = 0; x < tile.width(); x += 41) {
            const QRgb p = tile.pixel(x, y);
            const int64_t i = (int64_t{y} * tile.width() + x) * 3;
            ASSERT_EQ(qRed(p), e[i]);
            ASSERT_EQ(qGreen(p), e[i + 1]);
            ASSERT_EQ(qBlue(p), e[i + 2]);
        }
    }
    levels->cancel();
    EXPECT_TRUE(levels->read_tile(0, 0, 0).isNull()) << "a cancelled source reads no more";
}

// A two-channel OME-TIFF pyramid larger than the display size, written tile by tile: level k of
// channel c is filled with 20 + 10 k + 100 c, so a plane tells which level and channel it is.
struct MarkedPyramid {
    static constexpr int LEVELS = 6;
    static int value(int level, int channel) { return 20 + 10 * level + 100 * channel; }

    explicit MarkedPyramid(const std::filesystem::path& file, int64_t display_side)
        : path(file), width((2 * display_side / 512 + 1) * 512), height(width / 4 * 3) {
        test::run_python("import numpy, tifffile\n"
                         "W, H, T = " + std::to_string(width) + ", " + std::to_string(height) + ", 512\n"
                         "def tiles(k):\n"
                         "    w, h = W >> k, H >> k\n"
                         "    for c in range(2):\n"
                         "        tile = numpy.full((T, T), 20 + 10 * k + 100 * c, numpy.uint8)\n"
                         "        for _ in range(-(-h // T) * -(-w // T)): yield tile\n"
                         "with tifffile.TiffWriter(r'" + file.string() + "', ome=True, bigtiff=True) as w:\n"
                         "    kw = dict(dtype='uint8', tile=(T, T), compression='zlib')\n"
                         "    w.write(tiles(0), shape=(2, H, W), subifds=" + std::to_string(LEVELS - 1) +
                         ", metadata={'axes': 'CYX'}, **kw)\n"
                         "    for k in range(1, " + std::to_string(LEVELS) + "):\n"
                         "        w.write(tiles(k), shape=(2, H >> k, W >> k), subfiletype=1, **kw)\n");
    }
    // The level a plane in hand is, from its width.
    int level_of(const Plane& plane) const {
        for (int k = 0; k < LEVELS; ++k)
            if ((width >> k) == plane.dim(1)) return k;
        return -1;
    }

    std::filesystem::path path;
    int64_t width, height;
};

}  // namespace

class MainWindowTestAccess {
public:
    explicit MainWindowTestAccess(MainWindow& w) : w(w) {}
    ImageLoader* loader() { return w._image_loader.get(); }
    MainWindow& w;
};

namespace {

TEST(DeepZoomWindow, ASlideOpensAtASmallLevelInFullResolutionCoordinates) {
    test::ModalCatcher catcher;
    MainWindow window;
    window.resize(1200, 800);
    window.show();
    ImageViewer* viewer = window.viewer();
    const int64_t display_side = viewer->get_quality_settings().value("max_display_size", int64_t{4096});
    test::TempDir dir;
    const MarkedPyramid slide(dir / "slide.ome.tif", display_side);
    window._load_file(QString::fromStdString(slide.path.string()));
    ASSERT_TRUE(window.has_image());
    EXPECT_TRUE(catcher.seen().empty());

    // The plane in hand is a whole reduced level of the file, read as it is, within the display size.
    const Plane& plane = viewer->current_plane();
    const int level = slide.level_of(plane);
    ASSERT_GT(level, 0) << "plane " << shape_to_string(plane.shape());
    EXPECT_EQ(plane.dim(0), slide.height >> level);
    EXPECT_LE(std::max(plane.dim(0), plane.dim(1)), display_side);
    EXPECT_EQ(plane.at<uint8_t>({plane.dim(0) - 1, plane.dim(1) - 1}), MarkedPyramid::value(level, 0));
    // ...and no coarser than the fitted view shows it: the picture alone is sharp there.
    viewer->fit_to_view();
    EXPECT_EQ(viewer->current_tile_level(), -1);
    EXPECT_LE(std::hypot(viewer->transform().m11(), viewer->transform().m12()), 1.0);

    // Everything the view hands out counts full-resolution pixels.
    ASSERT_TRUE(viewer->is_deep_zoom());
    EXPECT_EQ(viewer->source_width(), slide.width);
    EXPECT_EQ(viewer->source_height(), slide.height);
    const OrderedJson info = viewer->get_visible_image_crop().second;
    EXPECT_EQ(info["source_width"], slide.width);
    EXPECT_NEAR(info["crop_width"].get<double>(), static_cast<double>(slide.width), 2.0 * (1 << level));
    viewer->set_measurement_enabled(true);
    const QPointF a(slide.width * 0.25, slide.height * 0.25), b(slide.width * 0.75, slide.height * 0.75);
    auto send = [&](QEvent::Type type, QPointF source_point, Qt::MouseButtons buttons) {
        const QPoint pos = viewer->mapFromScene(
            QPointF(source_point.x() / viewer->display_scale_x(), source_point.y() / viewer->display_scale_y()));
        QMouseEvent event(type, QPointF(pos), viewer->viewport()->mapToGlobal(QPointF(pos)), Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(viewer->viewport(), &event);
    };
    send(QEvent::MouseButtonPress, a, Qt::LeftButton);
    send(QEvent::MouseMove, b, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, b, Qt::NoButton);
    const double per_screen = 1.0 / viewer->get_zoom_level();
    EXPECT_NEAR(viewer->current_measurement()["length_px"].get<double>(), std::hypot(b.x() - a.x(), b.y() - a.y()),
                3 * per_screen);
    viewer->set_measurement_enabled(false);

    // A channel step reads the same level of the other channel; the view still counts full resolution.
    window._on_channel_changed(1);
    EXPECT_EQ(MainWindowTestAccess(window).loader()->current_c(), 1);
    EXPECT_EQ(viewer->current_plane().shape(), plane.shape());
    EXPECT_EQ(viewer->current_plane().at<uint8_t>({0, 0}), MarkedPyramid::value(level, 1));
    EXPECT_EQ(viewer->source_width(), slide.width);

    // A composite reads the other channel at that level too, and still counts full resolution: the
    // read-out at the far corner shows both channels' values of that level.
    DisplayController& display = window.display_controller();
    display.set_composite(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.channels_pending(); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !viewer->redraw_pending(); }, 10000));
    EXPECT_EQ(viewer->source_width(), slide.width);
    EXPECT_TRUE(display.readout_text(slide.width - 1, slide.height - 1)
                    .endsWith(QStringLiteral("Channel 1: %1  |  Channel 2: %2")
                                  .arg(MarkedPyramid::value(level, 0))
                                  .arg(MarkedPyramid::value(level, 1))))
        << display.readout_text(slide.width - 1, slide.height - 1).toStdString();
    EXPECT_TRUE(catcher.seen().empty());
}

// For looking at by eye: LUMENFIELD_DEEP_ZOOM_SLIDE names a large slide, LUMENFIELD_UI_SCREENSHOTS
// a folder for the pictures (run under xvfb-run with QT_QPA_PLATFORM=xcb). Prints how long the
// open took and the median of warm pan steps, for the record (not checked).
TEST(DeepZoomWindow, PicturesOfASlide) {
    const QString slide = qEnvironmentVariable("LUMENFIELD_DEEP_ZOOM_SLIDE");
    if (slide.isEmpty() || qEnvironmentVariableIsEmpty("LUMENFIELD_UI_SCREENSHOTS")) GTEST_SKIP() << "not asked for";
    test::ModalCatcher catcher;
    MainWindow window;
    window.resize(1400, 900);
    window.show();
    QElapsedTimer clock;
    clock.start();
    window._load_file(slide);
    ImageViewer* viewer = window.viewer();
    viewer->viewport()->repaint();
    std::cout << "open to first paint: " << clock.elapsed() << " ms, deep zoom " << viewer->is_deep_zoom() << "\n";
    std::cout << "plane " << shape_to_string(viewer->current_plane().shape()) << " picture "
              << viewer->current_pixmap().width() << " x " << viewer->current_pixmap().height() << "\n";
    (void)QTest::qWaitFor([&] { return viewer->tiles_outstanding() == 0; }, 10000);
    test::save_screenshot(&window, "deep_zoom_fit");
    viewer->actual_pixels();
    (void)QTest::qWaitFor([&] { QApplication::processEvents(); return viewer->tiles_outstanding() == 0; }, 10000);
    QApplication::processEvents();
    test::save_screenshot(&window, "deep_zoom_actual_pixels");
    // Warm pan: back and forth over tiles already read.
    std::vector<double> steps;
    for (int i = 0; i < 40; ++i) {
        const QPointF centre = viewer->visible_source_rect().center();
        QElapsedTimer step;
        step.start();
        viewer->center_on_source(centre + QPointF(i % 2 ? -64 : 64, 0));
        viewer->viewport()->repaint();
        steps.push_back(step.nsecsElapsed() / 1e6);
    }
    std::sort(steps.begin(), steps.end());
    std::cout << "warm pan step median: " << steps[steps.size() / 2] << " ms\n";
}

}  // namespace
}  // namespace lumenfield
