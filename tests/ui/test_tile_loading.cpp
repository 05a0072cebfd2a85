// Deep-zoom tiles that stay right and safe: composites of several channels drawn at every level
// exactly as the display model draws them, failed tiles asked for again a few times (and never
// endlessly), and reads stalled past the view's end that own what they use and end on their own.
#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/display_model.h"
#include "formats/base_loader.h"
#include "ui/display_controller.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "ui/plane_tile_source.h"
#include "ui/tile_cache.h"
#include "ui/tile_source.h"
#include "ui/workers/worker_shutdown.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

using namespace std::chrono_literals;

// Processes events until `done` holds (false when it never did within the time).
template <class Done>
bool settles(Done done, int timeout_ms = 20000) {
    return QTest::qWaitFor(done, timeout_ms);
}

// ---------------------------------------------------------------------------------------------
// Composites

// The bytes of a tile, row by row without padding.
std::vector<uint8_t> tile_bytes(const QImage& image) {
    const int per_row = image.width() * (image.format() == QImage::Format_Grayscale8 ? 1 : 3);
    std::vector<uint8_t> bytes;
    for (int y = 0; y < image.height(); ++y) bytes.insert(bytes.end(), image.constScanLine(y), image.constScanLine(y) + per_row);
    return bytes;
}

// The part [x, x + w) x [y, y + h) of the composite the display model makes of whole planes.
std::vector<uint8_t> composite_part(const std::vector<DisplayLayer>& layers, int64_t x, int64_t y, int64_t w, int64_t h) {
    const RenderedDisplay whole = render_layers(layers, int64_t{1} << 20, ResampleFilter::bilinear);
    EXPECT_DOUBLE_EQ(whole.scale_x, 1.0) << "drawn at full size";
    const int64_t width = whole.pixels.dim(1);
    const uint8_t* p = whole.pixels.ptr<uint8_t>();
    std::vector<uint8_t> bytes;
    for (int64_t row = y; row < y + h; ++row) bytes.insert(bytes.end(), p + (row * width + x) * 3, p + (row * width + x + w) * 3);
    return bytes;
}

class CompositeTiles : public ::testing::Test {
protected:
    // Two uint16 channels of 1024 x 1536 with a level of half the size in SubIFDs (256-pixel
    // tiles), and the same channels as a plane without levels.
    static void SetUpTestSuite() {
        _dir = new test::TempDir();
        test::run_python("import numpy, tifffile\n"
                         "d = r'" + _dir->path().string() + "'\n"
                         "y, x = numpy.mgrid[0:1024, 0:1536]\n"
                         "c = numpy.stack([(x * 2 + y) % 3001 + 500, (x * y) % 4093]).astype(numpy.uint16)\n"
                         "with tifffile.TiffWriter(d + '/levels.tif') as tif:\n"
                         "  tif.write(c, subifds=1, tile=(256, 256), metadata={'axes': 'CYX'}, photometric='minisblack')\n"
                         "  tif.write(c[:, ::2, ::2], subfiletype=1, tile=(256, 256), photometric='minisblack')\n"
                         "tifffile.imwrite(d + '/plain.tif', c, metadata={'axes': 'CYX'}, photometric='minisblack')\n");
    }
    static void TearDownTestSuite() {
        delete _dir;
        _dir = nullptr;
    }
    static std::string path(const char* name) { return (_dir->path() / name).string(); }

    // Channel 0 red on the documented stretch, channel 1 in inferno with limits and gamma.
    static std::vector<DisplayLayer> layers_of(BaseLoader& loader) {
        ChannelDisplay red;
        red.colour = ColourTable::red;
        ChannelDisplay inferno;
        inferno.colour = ColourTable::inferno;
        inferno.limits = DisplayLimits{200, 3000};
        inferno.gamma = 0.7;
        return {DisplayLayer{loader.get_slice(0, 0, 0), red, 0}, DisplayLayer{loader.get_slice(0, 0, 1), inferno, 1}};
    }

    static test::TempDir* _dir;
};

test::TempDir* CompositeTiles::_dir = nullptr;

TEST_F(CompositeTiles, TilesAreThePartsOfTheDisplayModelsCompositeAtEveryLevel) {
    for (const char* name : {"levels.tif", "plain.tif"}) {
        SCOPED_TRACE(name);
        ImageLoader loader(path(name));
        loader.load();
        ASSERT_EQ(loader.get_dimensions().c, 2);
        std::vector<DisplayLayer> layers = layers_of(*loader.loader());
        const auto source = make_plane_tile_source(loader, loader.get_current_slice(), layers, 256);
        ASSERT_NE(source, nullptr);
        const int t = source->tile_size();

        // Level 0: a tile inside and the last partial one of the first row.
        const int64_t last = (1536 - 1) / t;
        for (int64_t col : {int64_t{1}, last}) {
            const QImage tile = source->read_tile(0, col, 1);
            ASSERT_EQ(tile.format(), QImage::Format_RGB888);
            const int64_t w = std::min<int64_t>(t, 1536 - col * t), h = std::min<int64_t>(t, 1024 - t);
            ASSERT_EQ(tile.width(), w);
            EXPECT_EQ(tile_bytes(tile), composite_part(layers, col * t, t, w, h)) << "column " << col;
        }

        // A channel's new colour and limits show in tiles read afterwards.
        layers[0].display.colour = ColourTable::cyan;
        layers[1].display.limits = DisplayLimits{0, 1000};
        layers[1].display.invert = true;
        const QImage before = source->read_tile(0, 0, 0);
        source->set_layers(layers);
        const QImage after = source->read_tile(0, 0, 0);
        EXPECT_NE(tile_bytes(after), tile_bytes(before));
        EXPECT_EQ(tile_bytes(after), composite_part(layers, 0, 0, after.width(), after.height()));
    }

    // The coarser level: each channel's own level read and drawn with the same settings, a
    // channel on the documented stretch keeping the range of its whole plane.
    ImageLoader loader(path("levels.tif"));
    loader.load();
    const std::vector<DisplayLayer> layers = layers_of(*loader.loader());
    const auto source = make_plane_tile_source(loader, loader.get_current_slice(), layers, 256);
    ASSERT_EQ(source->levels().size(), 2u);
    PyramidAccess* pyramid = loader_pyramid(*loader.loader());
    std::vector<DisplayLayer> level1 = layers;
    for (DisplayLayer& layer : level1) {
        if (!layer.display.limits) layer.display.limits = documented_limits(layer.plane);
        layer.plane = pyramid->get_level_slice(1, 0, 0, layer.channel);
    }
    const int t = source->tile_size();
    const QImage tile = source->read_tile(1, 1, 0);
    EXPECT_EQ(tile_bytes(tile), composite_part(level1, t, 0, tile.width(), tile.height()));
}

TEST_F(CompositeTiles, ChannelsJoiningTheCompositeJoinItsTiles) {
    // The window shows the current channel first and the others as they arrive.
    ImageLoader loader(path("levels.tif"));
    loader.load();
    std::vector<DisplayLayer> layers = layers_of(*loader.loader());
    const auto source = make_plane_tile_source(loader, layers[0].plane, {layers[0]}, 256);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(tile_bytes(source->read_tile(0, 0, 0)), composite_part({layers[0]}, 0, 0, 512, 512));
    source->set_layers(layers);
    EXPECT_EQ(tile_bytes(source->read_tile(0, 0, 0)), composite_part(layers, 0, 0, 512, 512));

    // A composite whose layers do not say their channels cannot be drawn from tiles.
    for (DisplayLayer& layer : layers) layer.channel = -1;
    EXPECT_EQ(make_plane_tile_source(loader, layers[0].plane, layers, 256), nullptr);
    source->set_layers(layers);
    EXPECT_THROW(source->read_tile(0, 0, 0), std::runtime_error);
}

TEST(CompositeInTheWindow, AWideCompositeIsDrawnFromCompositeTiles) {
    test::TempDir dir;
    const auto file = dir.path() / "wide.tif";
    // Wider than any display size: shown reduced, with tiles of the plane in hand at 1:1. The
    // second channel in stripes of 2 pixels, which the reduced picture blurs.
    test::run_python("import numpy, tifffile\n"
                     "c = numpy.zeros((2, 64, 20000), numpy.uint16)\n"
                     "c[0] = 1000; c[1] = (numpy.arange(20000) // 2 % 2 == 0) * 1000; c[:, 0, 0] = 2000; c[:, 1, 0] = 0\n"
                     "tifffile.imwrite(r'" + file.string() + "', c, metadata={'axes': 'CYX'}, photometric='minisblack')\n");
    MainWindow window;
    window.resize(1000, 700);
    window.show();
    window._load_file(QString::fromStdString(file.string()));
    ImageViewer* viewer = window.viewer();
    ASSERT_TRUE(viewer->is_deep_zoom());
    DisplayController& display = window.display_controller();
    display.set_composite(true);  // green and magenta
    ASSERT_TRUE(settles([&] { return !display.channels_pending(); }));
    ASSERT_TRUE(viewer->is_deep_zoom()) << "a composite keeps deep zoom";
    viewer->actual_pixels();
    viewer->center_on_source(QPointF(15000, 32));
    ASSERT_TRUE(settles([&] {
        return viewer->tile_cache() != nullptr && viewer->tile_cache()->size() > 0 && viewer->tiles_outstanding() == 0;
    }));
    QApplication::processEvents();
    const QImage shot = viewer->viewport()->grab().toImage();
    const auto at = [&](double x) {
        return shot.pixelColor(viewer->mapFromScene(QPointF(x / viewer->display_scale_x(), 32.5 / viewer->display_scale_y())));
    };
    // Channels at 1000 of 0..2000: green 127, plus magenta (127, 0, 127) in the second's stripes.
    for (const auto& [x, magenta] : {std::pair{15008.5, true}, std::pair{15010.5, false}}) {
        SCOPED_TRACE(x);
        const QColor colour = at(x);
        EXPECT_NEAR(colour.red(), magenta ? 127 : 0, 1);
        EXPECT_NEAR(colour.green(), 127, 1);
        EXPECT_NEAR(colour.blue(), magenta ? 127 : 0, 1);
    }
    test::save_screenshot(&window, "deep-zoom-composite");
}

// ---------------------------------------------------------------------------------------------
// Failed tiles

TEST(TileFailureRecord, PausesDoubleAndATileIsGivenUpAfterItsLastAttempt) {
    using Clock = TileFailures::Clock;
    TileFailures failures(100ms);
    const TileKey key{0, 1, 2};
    const Clock::time_point t0{};
    EXPECT_TRUE(failures.may_read(key, t0));
    EXPECT_FALSE(failures.next_retry(t0).has_value());
    // Failure n at time `at`: the tile may be read again `pause` later.
    const struct {
        std::chrono::milliseconds at, pause;
    } steps[] = {{0ms, 100ms}, {100ms, 200ms}, {300ms, 400ms}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        EXPECT_FALSE(failures.failed(key, t0 + step.at));
        EXPECT_FALSE(failures.may_read(key, t0 + step.at + step.pause - 1ms));
        EXPECT_TRUE(failures.may_read(key, t0 + step.at + step.pause));
        EXPECT_EQ(failures.next_retry(t0 + step.at), t0 + step.at + step.pause);
        EXPECT_FALSE(failures.next_retry(t0 + step.at + step.pause).has_value()) << "nothing left to wait for";
    }
    EXPECT_TRUE(failures.failed(key, t0 + 700ms)) << "the last attempt";
    EXPECT_TRUE(failures.given_up(key));
    EXPECT_EQ(failures.given_up_count(), 1u);
    EXPECT_FALSE(failures.may_read(key, t0 + 24h));
    EXPECT_FALSE(failures.next_retry(t0 + 700ms).has_value());

    // A read that succeeds wipes the slate.
    const TileKey other{1, 0, 0};
    failures.failed(other, t0);
    failures.forget(other);
    EXPECT_TRUE(failures.may_read(other, t0));
    EXPECT_EQ(failures.given_up_count(), 1u);
}

// A 2048 x 1536 slide in two levels (1, 4) of 256-pixel tiles, level L grey 40 + 60 L. Each tile
// fails (throws) its first `fail_first` reads and comes back null (given up) its next
// `null_next` reads, then is read. Reads are counted per tile.
class FlakySource : public TileSource {
public:
    static constexpr int64_t W = 2048, H = 1536;
    FlakySource(int fail_first, int null_next) : _fail_first(fail_first), _null_next(null_next) {}

    const std::vector<TileLevel>& levels() const override { return _levels; }
    int tile_size() const override { return 256; }
    QImage read_tile(int level, int64_t col, int64_t row) override {
        int n;
        {
            std::lock_guard lock(_mutex);
            n = ++_reads[{level, col, row}];
        }
        if (n <= _fail_first) throw std::runtime_error("the network drive did not answer");
        if (n <= _fail_first + _null_next) return QImage();
        const TileLevel& l = _levels[static_cast<std::size_t>(level)];
        QImage tile(static_cast<int>(std::min<int64_t>(256, l.width - col * 256)),
                    static_cast<int>(std::min<int64_t>(256, l.height - row * 256)), QImage::Format_Grayscale8);
        tile.fill(QColor(40 + 60 * level, 40 + 60 * level, 40 + 60 * level));
        return tile;
    }
    std::map<std::tuple<int, int64_t, int64_t>, int> reads() {
        std::lock_guard lock(_mutex);
        return _reads;
    }

private:
    std::vector<TileLevel> _levels{{W, H, 1.0}, {W / 4, H / 4, 4.0}};
    int _fail_first, _null_next;
    std::mutex _mutex;
    std::map<std::tuple<int, int64_t, int64_t>, int> _reads;
};

class FailedTiles : public ::testing::Test {
protected:
    void show(std::shared_ptr<TileSource> source) {
        viewer.resize(800, 600);
        viewer.show();
        viewer.set_tile_retry_pause(20ms);
        NdArray overview = NdArray::zeros(DType::u8, {FlakySource::H / 16, FlakySource::W / 16});
        std::fill_n(overview.ptr<uint8_t>(), overview.size(), uint8_t{250});
        viewer.set_image(overview);
        viewer.set_tile_source(std::move(source));
        ASSERT_TRUE(viewer.is_deep_zoom());
        viewer.actual_pixels();
        ASSERT_EQ(viewer.current_tile_level(), 0);
    }
    int centre_grey() {
        QApplication::processEvents();
        const QImage shot = viewer.viewport()->grab().toImage();
        return qGray(shot.pixel(shot.width() / 2, shot.height() / 2));
    }
    // Moves the view a little: the tiles in view are asked for again (those not in the cache).
    void nudge(int i) { viewer.center_on_source(QPointF(FlakySource::W / 2 + (i % 2 ? 3 : -3), FlakySource::H / 2)); }

    ImageViewer viewer;
};

TEST_F(FailedTiles, ATileThatFailsAFewTimesArrivesInTheEnd) {
    const int fails = TileFailures::MAX_ATTEMPTS - 1;
    auto source = std::make_shared<FlakySource>(fails, 0);
    show(source);
    // Nothing moves: the tiles are asked for again by themselves after their pauses.
    ASSERT_TRUE(settles([&] { return centre_grey() == 40; }));
    EXPECT_EQ(viewer.tiles_given_up(), 0u);
    const auto reads = source->reads();
    EXPECT_EQ(reads.at({0, FlakySource::W / 2 / 256, FlakySource::H / 2 / 256}), fails + 1);
    for (const auto& [key, n] : reads) EXPECT_LE(n, fails + 1);
}

TEST_F(FailedTiles, AReadGivenUpIsNotAFailure) {
    // More null answers than attempts a failing tile has: each is asked for again at the next
    // request, and still arrives.
    auto source = std::make_shared<FlakySource>(0, TileFailures::MAX_ATTEMPTS + 1);
    show(source);
    int i = 0;
    ASSERT_TRUE(settles([&] {
        nudge(i++);
        return centre_grey() == 40;
    }));
    EXPECT_EQ(viewer.tiles_given_up(), 0u);
}

TEST_F(FailedTiles, ATileThatAlwaysFailsIsGivenUpAndMarked) {
    auto source = std::make_shared<FlakySource>(1 << 30, 0);
    QSignalSpy damaged(&viewer, &ImageViewer::tile_damaged);
    show(source);
    const auto all_given_up = [&] {
        const auto reads = source->reads();
        return !reads.empty() && viewer.tiles_given_up() == reads.size() && viewer.tiles_outstanding() == 0;
    };
    ASSERT_TRUE(settles(all_given_up));
    const auto reads = source->reads();
    for (const auto& [key, n] : reads) EXPECT_EQ(n, TileFailures::MAX_ATTEMPTS);
    // Moving over them again and waiting past every pause reads none of them again.
    for (int i = 0; i < 10; ++i) {
        nudge(i);
        QTest::qWait(40);
    }
    EXPECT_EQ(source->reads(), reads);
    // Marked (hatched) where the tile is missing, not passed off as the blurry overview, and said.
    EXPECT_NE(centre_grey(), 250);
    EXPECT_EQ(static_cast<std::size_t>(damaged.count()), reads.size());
}

// ---------------------------------------------------------------------------------------------
// Reads stalled past the view's end

int thread_count() { return static_cast<int>(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

// Reads that hang, deaf to cancel, until the gate opens (a drive that stopped answering). The gate
// outlives the source so the test can open it after letting the source go.
struct Gate {
    std::mutex mutex;
    std::condition_variable woken;
    bool open = false;
    std::atomic<int> inside{0};
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        woken.notify_all();
    }
};

class StalledSource : public TileSource {
public:
    explicit StalledSource(std::shared_ptr<Gate> gate) : _gate(std::move(gate)) {}
    const std::vector<TileLevel>& levels() const override { return _levels; }
    int tile_size() const override { return 256; }
    QImage read_tile(int, int64_t, int64_t) override {
        ++_gate->inside;
        {
            std::unique_lock lock(_gate->mutex);
            _gate->woken.wait(lock, [&] { return _gate->open; });
        }
        // Touches the source's own state after the stall: the source must still exist.
        QImage tile(_pixels, _pixels, QImage::Format_Grayscale8);
        tile.fill(Qt::gray);
        --_gate->inside;
        return tile;
    }
    void cancel() override { cancelled = true; }
    std::atomic<bool> cancelled{false};

private:
    std::shared_ptr<Gate> _gate;
    std::vector<TileLevel> _levels{{4096, 4096, 1.0}};
    int _pixels = 256;
};

TEST(StalledTileReads, ClosingDoesNotWaitAndTheReadsEndAloneOwningWhatTheyUse) {
    auto gate = std::make_shared<Gate>();
    WorkerShutdown workers;
    auto* viewer = new ImageViewer();
    viewer->set_worker_shutdown(&workers);
    viewer->resize(800, 600);
    viewer->show();
    viewer->set_image(NdArray::zeros(DType::u8, {256, 256}));
    QApplication::processEvents();
    const int baseline = thread_count();

    std::weak_ptr<StalledSource> stalled;
    {
        auto source = std::make_shared<StalledSource>(gate);
        stalled = source;
        viewer->set_tile_source(source);
    }
    viewer->actual_pixels();
    ASSERT_TRUE(settles([&] { return gate->inside.load() > 0; }));

    // Another plane while the read hangs: the window goes on with it at once.
    viewer->set_image(NdArray::zeros(DType::u8, {64, 64}));
    EXPECT_FALSE(viewer->is_deep_zoom());
    if (auto old = stalled.lock()) {
        EXPECT_TRUE(old->cancelled.load()) << "the old source was asked to give up";
    }
    viewer->set_tile_source(std::make_shared<FlakySource>(0, 0));
    viewer->actual_pixels();
    ASSERT_TRUE(settles([&] { return viewer->tile_cache()->size() > 0; }));

    // Closing: the window's close sequence waits a bounded time for the stalled read and goes on;
    // the viewer is destroyed while the read still hangs.
    EXPECT_EQ(workers.stop_all(50ms), 1);
    delete viewer;
    EXPECT_GT(gate->inside.load(), 0) << "closing did not wait for the stalled read";
    EXPECT_FALSE(stalled.expired()) << "the stalled read keeps its source";

    // Let go: the read ends on its own, drops its source, and its thread ends.
    gate->release();
    EXPECT_TRUE(settles([&] { return stalled.expired(); }));
    EXPECT_TRUE(settles([&] { return thread_count() == baseline; })) << thread_count() << " threads, " << baseline << " before";
    EXPECT_EQ(workers.running_count(), 0);
}

}  // namespace
}  // namespace lumenfield
