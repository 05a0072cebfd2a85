// lumenfield-bench-display: the viewer's display work, timed in-process; prints one JSON line.
//   lumenfield-bench-display pipeline KIND [REPEATS]  set_image of a synthetic plane on a viewer
//       KIND: u16 (30000 x 30000 uint16), rgb (20000 x 20000 x 3 uint8), f32 (8000 x 8000 float32)
//   lumenfield-bench-display switch FILE [REPEATS]    Z changes through the main window's Z slider
//       on an opened Z stack, against one memory copy of a plane
// The machine profile is measured as for a screen of LUMENFIELD_BENCH_SCREEN (default 3840x2160
// at 96 dpi; "WxH" or "WxH@dpi"), which decides the maximum display size and the filter; both are
// printed so that bench/compare_display gives the peer the same reduction.
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QSlider>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "core/hardware_detector.h"
#include "ui/error_handlers.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "bench_util.h"

using namespace lumenfield;
using namespace lumenfield::bench;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double min_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// Fixes the machine profile before anything reads it (the window would otherwise hand in the
// offscreen platform's small screen).
void fix_machine_profile() {
    int w = 3840, h = 2160;
    double dpi = 96.0;
    if (const char* e = std::getenv("LUMENFIELD_BENCH_SCREEN"); e && *e) {
        std::sscanf(e, "%dx%d@%lf", &w, &h, &dpi);
    }
    HardwareDetector& detector = get_hardware_detector();
    detector.set_screen_info(w, h, dpi);
    detector.detect();
}

// The same synthetic planes as bench/compare_display writes with numpy (values wrap around).
Plane synthetic_plane(const std::string& kind) {
    if (kind == "u16") {
        const int64_t n = 30000;
        NdArray a = NdArray::empty(DType::u16, {n, n});
        auto* p = a.ptr<uint16_t>();
        for (int64_t y = 0; y < n; ++y)
            for (int64_t x = 0; x < n; ++x) p[y * n + x] = static_cast<uint16_t>(13 * y + 7 * x);
        return a;
    }
    if (kind == "rgb") {
        const int64_t n = 20000;
        NdArray a = NdArray::empty(DType::u8, {n, n, 3});
        auto* p = a.ptr<uint8_t>();
        for (int64_t y = 0; y < n; ++y)
            for (int64_t x = 0; x < n; ++x)
                for (int64_t c = 0; c < 3; ++c) p[(y * n + x) * 3 + c] = static_cast<uint8_t>(3 * y + 5 * x + 80 * c);
        return a;
    }
    if (kind == "f32") {
        const int64_t n = 8000;
        NdArray a = NdArray::empty(DType::f32, {n, n});
        auto* p = a.ptr<float>();
        for (int64_t y = 0; y < n; ++y)
            for (int64_t x = 0; x < n; ++x) p[y * n + x] = static_cast<float>(y) * 0.5f + static_cast<float>(x) * 0.25f;
        return a;
    }
    return {};
}

double mean_u8(const NdArray& a) {
    const NdArray c = a.contiguous();
    const auto* p = c.ptr<uint8_t>();
    const int64_t n = c.size();
    uint64_t sum = 0;
    for (int64_t i = 0; i < n; ++i) sum += p[i];
    return n ? static_cast<double>(sum) / static_cast<double>(n) : 0.0;
}

std::string shape_json(const Shape& s) {
    std::string out = "[";
    for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
    return out + "]";
}

int run_pipeline(const std::string& kind, int repeats) {
    const Plane plane = synthetic_plane(kind);
    if (!plane.valid()) {
        std::fprintf(stderr, "unknown plane kind %s (u16, rgb, f32)\n", kind.c_str());
        return 2;
    }
    const double baseline_mib = status_mib("VmHWM");
    ImageViewer viewer;
    viewer.resize(1200, 800);
    const OrderedJson settings = viewer.get_quality_settings();
    const int max_display = settings.value("max_display_size", 4096);
    const bool lanczos = settings.value("use_lanczos", true);

    // The pipeline alone (plane to 8-bit display array), then the whole set_image.
    std::vector<double> pipeline_ms, set_image_ms;
    ImageViewer::DisplayImage display;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        display = ImageViewer::prepare_display_array(plane, max_display, lanczos);
        pipeline_ms.push_back(ms_since(start));
    }
    const double out_mean = mean_u8(display.pixels);
    const Shape out_shape = display.pixels.shape();
    display = {};
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        viewer.set_image(plane);
        set_image_ms.push_back(ms_since(start));
    }
    std::printf(
        "{\"kind\": \"%s\", \"shape\": %s, \"quality_level\": \"%s\", \"max_display_size\": %d, "
        "\"use_lanczos\": %s, \"out_shape\": %s, \"out_mean\": %.4f, \"median_ms\": %.3f, \"min_ms\": %.3f, "
        "\"pipeline_median_ms\": %.3f, \"plane_mib\": %.1f, \"baseline_rss_mib\": %.1f, \"peak_rss_mib\": %.1f}\n",
        kind.c_str(), shape_json(plane.shape()).c_str(), viewer.get_quality_level().toStdString().c_str(), max_display,
        lanczos ? "true" : "false", shape_json(out_shape).c_str(), out_mean, median(set_image_ms), min_of(set_image_ms),
        median(pipeline_ms), static_cast<double>(plane.nbytes()) / (1 << 20), baseline_mib, status_mib("VmHWM"));
    return 0;
}

int run_switch(const std::string& path, int repeats) {
    MainWindow window;
    window.show();
    QApplication::processEvents();
    const double baseline_mib = status_mib("VmHWM");
    window._load_file(QString::fromStdString(path), std::nullopt, false);
    QApplication::processEvents();
    ImageViewer* viewer = window.viewer();
    auto* slider = window.findChild<QSlider*>();
    if (!window.has_image() || slider == nullptr || slider->maximum() < 1 || !viewer->has_image()) {
        std::fprintf(stderr, "%s did not open as a Z stack\n", path.c_str());
        return 1;
    }
    const Plane& first = viewer->current_plane();
    const double plane_mib = static_cast<double>(first.nbytes()) / (1 << 20);
    const QPixmap pixmap = viewer->current_pixmap();
    const double pixmap_mib = static_cast<double>(pixmap.width()) * pixmap.height() * pixmap.depth() / 8 / (1 << 20);
    const double shown_peak_mib = status_mib("VmHWM");

    // One plane copy: memcpy of the plane's bytes into a buffer that is already in memory.
    const NdArray source = first.contiguous();
    std::vector<std::byte> target(source.nbytes(), std::byte{1});
    std::vector<double> copy_ms, fresh_copy_ms;
    for (int i = 0; i < std::max(repeats, 20); ++i) {
        auto start = Clock::now();
        std::memcpy(target.data(), source.data(), source.nbytes());
        copy_ms.push_back(ms_since(start));
        // The same into a new array, as numpy's plane.copy() would (allocation included).
        start = Clock::now();
        const NdArray fresh = source.copy();
        fresh_copy_ms.push_back(ms_since(start));
    }

    // Every plane once (its pages are touched for the first time), then `repeats` more rounds.
    const int planes = slider->maximum() + 1;
    std::vector<double> first_ms, again_ms;
    QPixmap previous = viewer->current_pixmap();
    bool changed = true;
    for (int round = 0; round <= std::max(repeats, 1); ++round) {
        for (int step = 1; step <= planes; ++step) {
            const int z = step % planes;
            const auto start = Clock::now();
            slider->setValue(z);
            const double ms = ms_since(start);
            (round == 0 ? first_ms : again_ms).push_back(ms);
            const QPixmap now = viewer->current_pixmap();
            changed = changed && now.cacheKey() != previous.cacheKey();
            previous = now;
            QApplication::processEvents();  // the repaint happens here, outside the timing
        }
    }
    // Where the time goes, on the plane now shown: the pipeline alone, set_image alone, a repaint.
    const Plane shown = viewer->current_plane();
    const OrderedJson settings = viewer->get_quality_settings();
    std::vector<double> pipeline_ms, set_image_ms, paint_ms;
    for (int i = 0; i < std::max(repeats, 5) * 4; ++i) {
        const auto start = Clock::now();
        const auto display = ImageViewer::prepare_display_array(shown, settings.value("max_display_size", 4096),
                                                                settings.value("use_lanczos", true));
        pipeline_ms.push_back(ms_since(start));
    }
    for (int i = 0; i < std::max(repeats, 5) * 4; ++i) {
        auto start = Clock::now();
        viewer->set_image(shown);
        set_image_ms.push_back(ms_since(start));
        start = Clock::now();
        viewer->viewport()->repaint();
        paint_ms.push_back(ms_since(start));
    }
    std::printf(
        "{\"planes\": %d, \"plane_mib\": %.2f, \"pixmap_mib\": %.2f, \"pixmaps_changed\": %s, "
        "\"pipeline_median_ms\": %.3f, \"set_image_median_ms\": %.3f, \"paint_median_ms\": %.3f, "
        "\"first_visit_median_ms\": %.3f, \"median_ms\": %.3f, \"min_ms\": %.3f, \"copy_median_ms\": %.3f, \"fresh_copy_median_ms\": %.3f, "
        "\"baseline_rss_mib\": %.1f, \"shown_peak_rss_mib\": %.1f, \"end_peak_rss_mib\": %.1f, "
        "\"end_rss_anon_mib\": %.1f, \"end_rss_file_mib\": %.1f}\n",
        planes, plane_mib, pixmap_mib, changed ? "true" : "false", median(pipeline_ms), median(set_image_ms),
        median(paint_ms), median(first_ms), median(again_ms),
        min_of(again_ms), median(copy_ms), median(fresh_copy_ms), baseline_mib, shown_peak_mib, status_mib("VmHWM"), status_mib("RssAnon"),
        status_mib("RssFile"));
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: lumenfield-bench-display pipeline u16|rgb|f32 [REPEATS]\n"
                 "       lumenfield-bench-display switch FILE [REPEATS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1], what = argv[2];
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    fix_machine_profile();
    LumenfieldApplication app(argc, argv);
    try {
        if (mode == "pipeline") return run_pipeline(what, repeats);
        if (mode == "switch") return run_switch(what, repeats);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return usage();
}
