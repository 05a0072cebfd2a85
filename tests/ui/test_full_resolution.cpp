// Full-resolution data in deep zoom while the plane in hand is a coarser level: the AI crops of a
// zoomed-in view and of a selected region are the file's own pixels at the level the crop rule
// picks (their size is the one their information states), a zoomed-out crop is cut from the plane
// in hand without a read, and the read-out at 1:1 shows level 0's value, read off the window's
// thread and kept.
#include <QTest>
#include <QThread>
#include <atomic>

#include "core/analysis_crop.h"
#include "core/image_loader.h"
#include "fixtures/svs_fixtures.h"
#include "formats/base_loader.h"
#include "ui/display_controller.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "ui/plane_tile_source.h"
#include "ui/tile_source.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

bool same_pixels(const NdArray& a, const NdArray& b) {
    if (a.shape() != b.shape() || a.dtype() != b.dtype()) return false;
    const NdArray ca = a.copy(), cb = b.copy();
    return std::equal(ca.data(), ca.data() + ca.nbytes(), cb.data());
}

std::vector<std::pair<int64_t, int64_t>> level_sizes(const ImageViewer& viewer, PyramidAccess& pyramid) {
    std::vector<std::pair<int64_t, int64_t>> sizes;
    for (int64_t l = 0; l < pyramid.get_level_count(); ++l) {
        const Dimensions d = pyramid.get_level_dimensions(l);
        sizes.emplace_back(d.x, d.y);
    }
    EXPECT_EQ(sizes.front().first, viewer.source_width());
    return sizes;
}

// The crop's rectangle in level-0 pixels, from its information.
std::array<int64_t, 4> crop_box(const OrderedJson& info) {
    const int64_t x = info["crop_x"], y = info["crop_y"], w = info["crop_width"], h = info["crop_height"];
    return {x, y, x + w, y + h};
}

TEST(FullResolutionCrops, AreTheFilesPixelsAtTheChosenLevel) {
    // A slide of two levels (2048 x 1536 and a 512 x 384 level of other pixels), shown from its
    // small level as the window does for a large slide.
    test::TempDir dir;
    const auto file = dir.path() / "slide.svs";
    const NdArray level0 = test::synthetic_rgb(1536, 2048, 3);
    test::write_tiff_pages(file, {test::uncompressed_tiled_page(level0, 256, test::aperio_description(2048, 1536, 256, "RAW", "|AppMag = 20")),
                                  test::uncompressed_tiled_page(test::synthetic_rgb(384, 512, 9), 128)});
    ImageLoader slide(file.string());
    slide.load();
    PyramidAccess* pyramid = loader_pyramid(*slide.loader());
    ASSERT_NE(pyramid, nullptr);
    ASSERT_EQ(pyramid->get_level_count(), 2);
    const Plane in_hand = pyramid->get_level_slice(1);

    ImageViewer viewer;
    viewer.resize(800, 600);
    viewer.show();
    viewer.set_image(in_hand);
    viewer.set_tile_source(make_plane_tile_source(slide, in_hand, {}, 256));
    ASSERT_TRUE(viewer.is_deep_zoom());
    const auto sizes = level_sizes(viewer, *pyramid);

    viewer.actual_pixels();
    viewer.center_on_source(QPointF(1100, 700));
    auto [crop, info] = viewer.get_visible_image_crop();
    ASSERT_TRUE(crop.has_value());
    ASSERT_EQ(info["scope"], "visible_viewport_crop");
    auto [x1, y1, x2, y2] = crop_box(info);
    const LevelRect at = analysis_crop_rect(sizes, x1, y1, x2, y2);
    EXPECT_EQ(at.level, 0);
    EXPECT_EQ(crop->shape(), (std::vector<int64_t>{y2 - y1, x2 - x1, 3})) << "the size its information states";
    EXPECT_TRUE(same_pixels(*crop, pyramid->read_region(0, x1, y1, x2 - x1, y2 - y1)));
    EXPECT_TRUE(same_pixels(*crop, level0.slice(0, y1, y2).slice(1, x1, x2)));

    // A selected region, restored from a saved selection, at full resolution too.
    const OrderedJson region = {{"scope", "selected_region"}, {"shape", "ellipse"}, {"crop_x", 1500},
                                {"crop_y", 1200},            {"crop_width", 548},  {"crop_height", 336},
                                {"source_width", 2048},      {"source_height", 1536}, {"zoom", 1.0}};
    viewer.set_saved_selections({OrderedJson{{"id", "s1"}, {"label", "cells"}, {"color", "#ff0000"}, {"region", region}}});
    ASSERT_TRUE(viewer.activate_saved_selection(QStringLiteral("s1")));
    auto [selected, selected_info] = viewer.get_selected_region_crop();
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(selected_info, region) << "the stored information is handed on unchanged";
    EXPECT_TRUE(same_pixels(*selected, level0.slice(0, 1200, 1536).slice(1, 1500, 2048)));
}

// Level 0 of a slide four times finer than the plane in hand (1000 x 750, values x + 3y + 1 of
// the plane's own pixel), with samples (x * 7 + y * 13) mod 60000; level 1 is the plane in hand.
class FinerSource : public TileSource {
public:
    static constexpr int64_t W = 4000, H = 3000;
    static uint16_t value(int64_t x, int64_t y) { return static_cast<uint16_t>((x * 7 + y * 13) % 60000); }

    const std::vector<TileLevel>& levels() const override { return _levels; }
    int tile_size() const override { return 256; }
    QImage read_tile(int level, int64_t col, int64_t row) override {
        const TileLevel& l = _levels[static_cast<std::size_t>(level)];
        QImage tile(static_cast<int>(std::min<int64_t>(256, l.width - col * 256)),
                    static_cast<int>(std::min<int64_t>(256, l.height - row * 256)), QImage::Format_Grayscale8);
        tile.fill(Qt::gray);
        return tile;
    }
    bool has_raw_samples() const override { return true; }
    NdArray read_raw(int level, int64_t x, int64_t y, int64_t w, int64_t h) override {
        ++reads;
        if (level != 0) ++coarse_reads;
        reader_threads_differ = reader_threads_differ && QThread::currentThread() != qApp->thread();
        NdArray out = NdArray::empty(DType::u16, {h, w});
        for (int64_t r = 0; r < h; ++r)
            for (int64_t c = 0; c < w; ++c) out.ptr<uint16_t>()[r * w + c] = value(x + c, y + r);
        return out;
    }
    std::atomic<int> reads{0}, coarse_reads{0};
    std::atomic<bool> reader_threads_differ{true};

private:
    std::vector<TileLevel> _levels{{W, H, 1.0}, {W / 4, H / 4, 4.0}};
};

TEST(FullResolutionWindow, ReadoutAtOneToOneAndCropsOfTheView) {
    test::TempDir dir;
    const auto file = dir.path() / "plane.tif";
    test::run_python("import numpy, tifffile\n"
                     "y, x = numpy.mgrid[0:750, 0:1000]\n"
                     "tifffile.imwrite(r'" + file.string() + "', (x + 3 * y + 1).astype(numpy.uint16))\n");
    MainWindow window;
    window.resize(1000, 700);
    window.show();
    window._load_file(QString::fromStdString(file.string()));
    ImageViewer* viewer = window.viewer();
    auto source = std::make_shared<FinerSource>();
    viewer->set_tile_source(source);
    ASSERT_TRUE(viewer->is_deep_zoom());
    DisplayController& display = window.display_controller();

    // Fitted, coarser than 1:1: the plane in hand's pixel under the point, nothing read.
    EXPECT_EQ(display.readout_text(29, 10), "x 29  y 10 px  |  Channel 1: 14");
    // The crop of the whole view is the plane in hand itself (the level the rule picks).
    auto [whole, whole_info] = viewer->get_visible_image_crop();
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole_info["scope"], "full_image");
    EXPECT_TRUE(same_pixels(*whole, viewer->current_plane()));
    EXPECT_EQ(source->reads, 0);

    // At 1:1: level 0's own value, once its block has been read off the window's thread.
    viewer->actual_pixels();
    viewer->center_on_source(QPointF(2000, 1500));
    EXPECT_EQ(display.readout_text(2001, 1502), "") << "being read";
    const QString expected = QStringLiteral("x 2001  y 1502 px  |  Channel 1: %1").arg(FinerSource::value(2001, 1502));
    ASSERT_TRUE(QTest::qWaitFor([&] { return display.readout_text(2001, 1502) == expected; }, 10000))
        << display.readout_text(2001, 1502).toStdString();
    const int reads = source->reads;
    EXPECT_EQ(display.readout_text(2002, 1503),
              QStringLiteral("x 2002  y 1503 px  |  Channel 1: %1").arg(FinerSource::value(2002, 1503)));
    EXPECT_EQ(source->reads, reads) << "a neighbour comes from the block kept";
    EXPECT_TRUE(source->reader_threads_differ);

    // The AI frame of the 1:1 view: level 0's samples, as large as the information says.
    auto [crop, info] = viewer->get_visible_image_crop();
    ASSERT_TRUE(crop.has_value());
    auto [x1, y1, x2, y2] = crop_box(info);
    EXPECT_EQ(crop->shape(), (std::vector<int64_t>{y2 - y1, x2 - x1}));
    EXPECT_EQ(crop->ptr<uint16_t>()[0], FinerSource::value(x1, y1));
    EXPECT_EQ(crop->ptr<uint16_t>()[crop->size() - 1], FinerSource::value(x2 - 1, y2 - 1));
    EXPECT_EQ(source->coarse_reads, 0);
    const AIFrame frame = window._get_ai_frame();
    ASSERT_TRUE(frame.first.has_value());
    EXPECT_EQ(frame.first->shape(), crop->shape());
    ASSERT_TRUE(frame.second.has_value());
    EXPECT_NE(frame.second->find("visible viewport crop " + std::to_string(x2 - x1) + " x " + std::to_string(y2 - y1) +
                                 " px from source 4000 x 3000 px"),
              std::string::npos)
        << *frame.second;
}

}  // namespace
}  // namespace lumenfield
