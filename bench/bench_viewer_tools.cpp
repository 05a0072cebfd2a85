// Redraw cost of the viewer's overlays while zooming: a 12000-pixel pixmap carrying 50 annotation
// markers (with their regions) and 50 saved-selection outlines, zoomed with repeated wheel steps,
// each step painted at once. Prints frames per second with and without the overlays as JSON.
// Run under a real X server (xvfb-run) so painting goes through the platform's backing store.
//
//   lumenfield-bench-viewer-tools [--steps N] [--plane SIZE] [--screenshot out.png]
#include <QApplication>
#include <QElapsedTimer>
#include <QWheelEvent>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/hardware_detector.h"
#include "ui/image_viewer.h"

using namespace lumenfield;

namespace {

// Builds a checkerboard of 64-pixel squares in grey 60 and 200. Integer division picks the square
// and the parity of the sum picks the shade: (64, 0) gives 1 + 0, odd, so 200, while (64, 64)
// gives 2, even, so 60.
NdArray test_plane(int64_t size) {
    NdArray plane = NdArray::zeros(DType::u8, {size, size});
    uint8_t* p = plane.ptr<uint8_t>();
    for (int64_t y = 0; y < size; ++y)
        for (int64_t x = 0; x < size; ++x) p[y * size + x] = static_cast<uint8_t>((x / 64 + y / 64) % 2 ? 200 : 60);
    return plane;
}

// Spreads the markers without a random generator, so each run draws the same scene. With count 50,
// the multipliers 37 and 53 share no factor with it, so no two markers have the same x or the same
// y. For i = 1 and extent 12000, x = 12000 * (0.05 + 0.9 * 37 / 50) = 8592 and y = 12000 * (0.05 +
// 0.9 * 3 / 50) = 1248. The 0.9 comes first in the product, which keeps the division by count in
// floating point.
std::vector<OrderedJson> annotations(int count, double extent) {
    std::vector<OrderedJson> list;
    for (int i = 0; i < count; ++i) {
        const double x = extent * (0.05 + 0.9 * ((i * 37) % count) / count);
        const double y = extent * (0.05 + 0.9 * ((i * 53) % count) / count);
        list.push_back({{"id", "note-" + std::to_string(i)}, {"marker_number", i + 1}, {"x_px", x}, {"y_px", y},
                        {"note_text", "Note " + std::to_string(i + 1)},
                        {"metadata", {{"selected_region", {{"crop_x", x - 200}, {"crop_y", y - 150}, {"crop_width", 400},
                                                           {"crop_height", 300}, {"shape", i % 2 ? "ellipse" : "rectangle"}}}}}});
    }
    return list;
}

std::vector<OrderedJson> saved_selections(int count, double extent) {
    std::vector<OrderedJson> list;
    for (int i = 0; i < count; ++i) {
        const double x = extent * (0.02 + 0.9 * ((i * 29) % count) / count);
        const double y = extent * (0.02 + 0.9 * ((i * 41) % count) / count);
        OrderedJson region = {{"crop_x", x}, {"crop_y", y}, {"crop_width", 600}, {"crop_height", 450}};
        // For 50 selections this gives 17 polygons, 17 ellipses and 16 rectangles.
        if (i % 3 == 0) {
            region["shape"] = "polygon";
            OrderedJson points = OrderedJson::array();
            for (int k = 0; k < 40; ++k) {
                // Forty vertices, 9 degrees apart. The doubled angle in y makes a figure of eight
                // that crosses itself at the box centre (k = 10 and k = 30), and the radii 280 and
                // 200 keep it inside the 600 x 450 box. The first point is not repeated at the
                // end.
                const double a = k * 6.283185307179586 / 40;
                points.push_back({{"x_px", x + 300 + 280 * std::cos(a)}, {"y_px", y + 225 + 200 * std::sin(a * 2)}});
            }
            region["points"] = points;
        } else {
            region["shape"] = i % 3 == 1 ? "ellipse" : "rectangle";
        }
        list.push_back({{"id", "sel-" + std::to_string(i)}, {"label", "Selection " + std::to_string(i + 1)},
                        {"region", region}});
    }
    return list;
}

// Alternating runs of wheel steps in and out keep the zoom inside its limits; every step is painted.
double frames_per_second(ImageViewer& viewer, int steps) {
    const QPointF centre(viewer.viewport()->width() / 2.0, viewer.viewport()->height() / 2.0);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < steps; ++i) {
        // Ten notches in, then ten out; 120 is one wheel notch in Qt. A multiple of 20 steps
        // therefore has as many notches in as out.
        const int direction = (i / 10) % 2 == 0 ? 120 : -120;
        QWheelEvent wheel(centre, viewer.viewport()->mapToGlobal(centre), QPoint(), QPoint(0, direction), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // sendEvent returns after the handler has run, so the repaint below shows this step's
        // zoom.
        QApplication::sendEvent(viewer.viewport(), &wheel);
        viewer.viewport()->repaint();
    }
    // Must precede the clock reading, so that drawing still queued for the window system counts in
    // the time.
    QApplication::sync();
    return steps / (static_cast<double>(timer.nsecsElapsed()) / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    int steps = 200;
    std::string screenshot;
    int64_t size = 12000;
    for (int i = 1; i < argc; ++i) {
        // Text that is not a number becomes 0 and is raised to 20, one full run in and out.
        if (std::strcmp(argv[i], "--steps") == 0 && i + 1 < argc) steps = std::max(20, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--plane") == 0 && i + 1 < argc) size = std::max(64, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) screenshot = argv[++i];
    }
    QApplication app(argc, argv);
    // A 4K screen gives this machine's memory and processor the "high" level: a 12000-pixel pixmap.
    get_hardware_detector().set_screen_info(3840, 2160, 96);

    ImageViewer viewer;
    viewer.resize(1400, 900);
    viewer.show();
    viewer.set_image(test_plane(size));
    const QSize pixmap = viewer.current_pixmap().size();
    QApplication::processEvents();

    // Both timed runs start from the fitted zoom, so their rates compare like with like.
    viewer.fit_to_view();
    // The bare run has to come first, since the overlays stay on the viewer once set.
    const double bare = frames_per_second(viewer, steps);

    // Positions are in plane pixels, not pixmap pixels. "note-7" is the id of the eighth marker.
    viewer.set_annotations(annotations(50, static_cast<double>(size)), "note-7");
    viewer.set_saved_selections(saved_selections(50, static_cast<double>(size)));
    viewer.fit_to_view();
    QApplication::processEvents();
    const double with_overlays = frames_per_second(viewer, steps);

    // The counts are asked of the viewer, not copied from the 50 requested, so the output shows
    // what it really held.
    std::printf("{\"pixmap\": [%d, %d], \"quality_level\": \"%s\", \"opengl_viewport\": %s, \"steps\": %d, "
                "\"markers\": %d, \"outlines\": %d, \"fps_bare\": %.1f, \"fps_with_overlays\": %.1f}\n",
                pixmap.width(), pixmap.height(), viewer.get_quality_level().toStdString().c_str(),
                viewer.uses_opengl_viewport() ? "true" : "false", steps, viewer.marker_count(),
                viewer.saved_outline_count(), bare, with_overlays);

    // Runs after the results are printed, so it cannot affect the timings.
    if (!screenshot.empty()) {
        viewer.fit_to_view();
        for (int i = 0; i < 6; ++i) viewer.zoom_in();
        // Divides by the display scale to turn plane pixels into scene coordinates: at a scale of
        // 2, 12000 * 0.3 = 3600 becomes 1800.
        viewer.centerOn(QPointF(size * 0.3 / viewer.display_scale_x(), size * 0.3 / viewer.display_scale_y()));
        QApplication::processEvents();
        viewer.grab().save(QString::fromStdString(screenshot));
    }
    return 0;
}
