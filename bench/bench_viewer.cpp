// The deep-zoom viewer on a large slide, through the program's own window: MainWindow opens the
// file the way a user's open does (background open, first plane, tile source) and the viewer
// reads and draws its tiles on its own threads. One measurement a process:
//
//     lumenfield-bench-viewer SLIDE first-paint [--cold] [--window WxH] [--screenshot PNG]
//         from the open request in a running window to the end of the first paint of the view
//         that shows the slide's picture; --cold evicts the slide's pages from the page cache
//         first (posix_fadvise DONTNEED) and reports how much of the file was still cached;
//         --screenshot saves the window as it is then.
//     lumenfield-bench-viewer SLIDE pan [--steps N] [--step PX] [--window WxH]
//         at 1:1 in the middle of the slide, once the tiles around are cached: a drag of the
//         mouse by PX a move (right, down, left, up, round again), each timed from the move event
//         to the end of the repaint it causes.
//     lumenfield-bench-viewer SLIDE memory [--rows N] [--window WxH]
//         at 1:1, the view moved a viewport at a time along every row of the slide (N rows: the
//         first N only), each position waited for until all its tiles are drawn; the process's
//         anonymous and resident memory sampled every 5 ms against the tile cache's bound.
//
// Runs on Qt's offscreen platform with a 1920 x 1080 screen (the window's size when larger) unless
// QT_QPA_PLATFORM says otherwise. Prints one JSON line (times in ms, memory in MiB); exits 3 when the window did not
// get there (an error box, a timeout).
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "ui/app_info.h"
#include "ui/error_handlers.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "ui/screen_profile.h"
#include "ui/tile_cache.h"

using namespace lumenfield;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Processor time of the calling thread, in milliseconds (steadier than wall time on a busy machine).
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The run's settings folder, removed on the way out (the process ends without unwinding).
std::string g_settings_dir;

[[noreturn]] void finish(int code) {
    std::error_code ignored;
    if (!g_settings_dir.empty()) std::filesystem::remove_all(g_settings_dir, ignored);
    std::_Exit(code);
}

[[noreturn]] void fail(const std::string& message) {
    nlohmann::json out;
    out["error"] = message;
    std::cout << out.dump() << std::endl;
    finish(3);
}

// Ends the process when a phase takes longer than it may (a stalled read, a dialog nobody
// answers): the window's thread may be the one that is stuck.
class Watchdog {
public:
    Watchdog() : _thread([this] { _run(); }) {}
    ~Watchdog() {
        _stop = true;
        _thread.join();
    }
    void arm(const char* phase, double seconds) {
        _phase = phase;
        _deadline_ns = (Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)))
                           .time_since_epoch()
                           .count();
    }

private:
    void _run() {
        while (!_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto deadline = _deadline_ns.load();
            if (deadline != 0 && Clock::now().time_since_epoch().count() > deadline)
                fail(std::string("timed out: ") + _phase.load());
        }
    }
    std::atomic<bool> _stop{false};
    std::atomic<const char*> _phase{""};
    std::atomic<Clock::rep> _deadline_ns{0};
    std::thread _thread;
};

// Notes the end of every paint of the view (the viewport widget): the moment comes from an event
// posted at high priority when the paint event arrives, which is delivered once that paint pass,
// flush included, is over. `picture` says whether the viewer had the slide's picture then.
class PaintProbe : public QObject {
public:
    explicit PaintProbe(ImageViewer* viewer) : _viewer(viewer) { viewer->viewport()->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _viewer->viewport() && event->type() == QEvent::Paint)
            QCoreApplication::postEvent(this, new Done(_viewer->has_image() && !_viewer->current_pixmap().isNull()),
                                    Qt::HighEventPriority);
        return false;
    }
    bool event(QEvent* event) override {
        if (event->type() != Done::TYPE) return QObject::event(event);
        last = Clock::now();
        ++count;
        if (static_cast<Done*>(event)->picture && !first_picture.has_value()) first_picture = last;
        return true;
    }

    Clock::time_point last{};
    std::size_t count = 0;
    std::optional<Clock::time_point> first_picture;

private:
    struct Done : QEvent {
        static constexpr QEvent::Type TYPE = static_cast<QEvent::Type>(QEvent::User + 732);
        explicit Done(bool p) : QEvent(TYPE), picture(p) {}
        bool picture;
    };
    ImageViewer* _viewer;
};

// Fails at once when the window shows a message box (the open failed) instead of waiting for the
// watchdog.
void watch_for_message_boxes() {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(w);
            if (dialog == nullptr || !dialog->isVisible() || qobject_cast<QProgressDialog*>(dialog) != nullptr) continue;
            QString text = dialog->windowTitle();
            if (auto* box = qobject_cast<QMessageBox*>(dialog)) text += QStringLiteral(": ") + box->text();
            fail("the window showed a dialog: " + text.toStdString());
        }
    });
    timer->start(100);
}

// Runs the window's events until `done` holds (checked after every event and at least every 20 ms).
void run_until(const std::function<bool()>& done) {
    QTimer tick;
    tick.start(20);
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Runs the events until no tile is wanted any more and the view has painted since (the last tile
// that arrived asks for a paint). Returns whether any tile was being read on the way.
bool run_until_tiles_drawn(ImageViewer* viewer, PaintProbe& probe) {
    // The tiles of a move are asked for on the next turn of the event loop.
    QCoreApplication::processEvents();
    bool loaded = false;
    std::size_t painted_when_idle = 0;
    bool idle = false;
    run_until([&] {
        if (viewer->tiles_outstanding() != 0) {
            loaded = true;
            idle = false;
            return false;
        }
        if (!idle) {
            idle = true;
            painted_when_idle = probe.count;
            // A paint may already be on its way; one more is asked for so that the wait ends.
            viewer->viewport()->update();
        }
        return probe.count > painted_when_idle;
    });
    return loaded;
}

// Runs what the last step left queued (the overview map's refresh and its paint, the tile request)
// until a turn of the event loop paints nothing more, so that a step's time is its own.
void drain_events(PaintProbe& probe) {
    for (int turn = 0; turn < 50; ++turn) {
        const std::size_t before = probe.count;
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        if (probe.count == before) return;
    }
}

// The share of the file's pages in the page cache, 0..1 (-1 where it cannot be told).
double cached_fraction(int fd, off_t size) {
    if (size <= 0) return -1;
    void* map = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return -1;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t pages = (static_cast<size_t>(size) + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    double fraction = -1;
    if (mincore(map, static_cast<size_t>(size), resident.data()) == 0) {
        size_t in = 0;
        for (unsigned char r : resident) in += r & 1;
        fraction = static_cast<double>(in) / static_cast<double>(pages);
    }
    munmap(map, static_cast<size_t>(size));
    return fraction;
}

// Asks the kernel to drop the file's clean pages from the page cache (no privileges needed,
// unlike drop_caches); returns the share still cached afterwards.
double evict_from_page_cache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) fail("cannot open " + path);
    const off_t size = lseek(fd, 0, SEEK_END);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    const double left = cached_fraction(fd, size);
    ::close(fd);
    return left;
}

// The largest anonymous and resident sizes of the process, read from /proc every 5 ms.
class MemorySampler {
public:
    MemorySampler() : _thread([this] { _run(); }) {}
    ~MemorySampler() {
        _stop = true;
        _thread.join();
    }
    double peak_anon_mib() const { return _anon; }
    double peak_rss_mib() const { return _rss; }

private:
    void _run() {
        while (!_stop) {
            _anon = std::max<double>(_anon, bench::status_mib("RssAnon"));
            _rss = std::max<double>(_rss, bench::status_mib("VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::atomic<bool> _stop{false};
    std::atomic<double> _anon{0}, _rss{0};
    std::thread _thread;
};

void send_mouse(QWidget* target, QEvent::Type type, const QPoint& pos, Qt::MouseButtons buttons) {
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(pos), QPointF(target->mapToGlobal(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

struct Options {
    std::string path, mode;
    bool cold = false;
    int steps = 200;  // at least 1
    int step = 64;
    int rows = 0;  // 0: every row
    double timeout = 120;  // seconds the open, a position or the first view's tiles may take
    std::string screenshot;  // the window at its first paint showing the slide, to look at
    int window_w = 1920, window_h = 1080;
};

Options parse(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: lumenfield-bench-viewer SLIDE first-paint|pan|memory [--cold] [--steps N] [--step PX] "
                     "[--rows N] [--window WxH] [--timeout S] [--screenshot PNG]\n";
        std::exit(2);
    }
    Options o;
    o.path = argv[1];
    o.mode = argv[2];
    if (o.mode != "first-paint" && o.mode != "pan" && o.mode != "memory") {
        std::cerr << "unknown measurement: " << o.mode << "\n";
        std::exit(2);
    }
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--cold") {
            o.cold = true;
        } else if (a == "--steps") {
            o.steps = std::max(1, std::stoi(value()));
        } else if (a == "--step") {
            o.step = std::stoi(value());
        } else if (a == "--rows") {
            o.rows = std::stoi(value());
        } else if (a == "--screenshot") {
            o.screenshot = value();
        } else if (a == "--timeout") {
            o.timeout = std::stod(value());
        } else if (a == "--window") {
            const std::string v = value();
            if (std::sscanf(v.c_str(), "%dx%d", &o.window_w, &o.window_h) != 2) {
                std::cerr << "--window wants WxH\n";
                std::exit(2);
            }
        } else {
            std::cerr << "unknown option " << a << "\n";
            std::exit(2);
        }
    }
    return o;
}

// Qt's offscreen platform with a screen of a common desktop size, or the window's when larger (its
// own default is 800 x 600, which would give the machine profile a smaller display size than users
// have).
std::string use_offscreen_screen(int width, int height) {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return {};
    const std::string config = QDir::tempPath().toStdString() + "/lumenfield-bench-viewer-" + std::to_string(getpid()) + ".json";
    nlohmann::json screen = {{"name", "bench"}, {"x", 0}, {"y", 0}, {"width", std::max(width, 1920)},
                             {"height", std::max(height, 1080)}, {"logicalDpi", 96}, {"logicalBaseDpi", 96}, {"dpr", 1}};
    std::ofstream(config) << nlohmann::json{{"screens", {screen}}}.dump();
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QByteArray::fromStdString(config));
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    const std::string config = use_offscreen_screen(opt.window_w, opt.window_h);
    LumenfieldApplication app(argc, argv);
    if (!config.empty()) std::remove(config.c_str());
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setOrganizationName(QString::fromLatin1(APP_NAME));
    // The window's settings (recent files, last folder) go to a folder of the run's own, never to
    // the user's.
    QTemporaryDir settings_dir;
    settings_dir.setAutoRemove(false);
    g_settings_dir = settings_dir.path().toStdString();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_dir.path());
    hand_primary_screen_to_machine_profile();
    Watchdog watchdog;
    watch_for_message_boxes();
    nlohmann::json out;

    MainWindow window;
    window.resize(opt.window_w, opt.window_h);
    ImageViewer* viewer = window.viewer();
    PaintProbe probe(viewer);
    // The window up and idle first: the open is timed in a running program.
    watchdog.arm("showing the window", 60);
    window.show();
    QElapsedTimer settle;
    settle.start();
    run_until([&] { return settle.elapsed() > 300; });

    if (opt.cold) out["cached_before_open"] = evict_from_page_cache(opt.path);
    watchdog.arm("opening the slide", opt.timeout);
    const double cpu_at_request = bench::cpu_ms();
    const Clock::time_point requested = Clock::now();
    window._load_file(QString::fromStdString(opt.path));
    const Clock::time_point returned = Clock::now();
    run_until([&] { return probe.first_picture.has_value(); });
    out["first_paint_ms"] = ms_between(requested, *probe.first_picture);
    out["first_paint_cpu_ms"] = bench::cpu_ms() - cpu_at_request;
    if (!opt.screenshot.empty() && !window.grab().save(QString::fromStdString(opt.screenshot)))
        fail("cannot write " + opt.screenshot);
    out["open_call_ms"] = ms_between(requested, returned);
    out["deep_zoom"] = viewer->is_deep_zoom();
    out["opengl_viewport"] = viewer->uses_opengl_viewport();
    out["viewport"] = {viewer->viewport()->width(), viewer->viewport()->height()};
    out["source"] = {viewer->source_width(), viewer->source_height()};
    out["picture"] = {viewer->current_pixmap().width(), viewer->current_pixmap().height()};
    if (const TileCache* cache = viewer->tile_cache()) out["cache_bound_mib"] = cache->max_bytes() / 1048576.0;
    watchdog.arm("the first view's tiles", opt.timeout);
    run_until_tiles_drawn(viewer, probe);
    out["first_view_complete_ms"] = ms_between(requested, probe.last);

    if (opt.mode == "pan") {
        if (!viewer->is_deep_zoom()) fail("the slide did not open in deep zoom");
        watchdog.arm("the middle of the slide at 1:1", opt.timeout);
        viewer->actual_pixels();
        viewer->center_on_source(QPointF(viewer->source_width() / 2.0, viewer->source_height() / 2.0));
        run_until_tiles_drawn(viewer, probe);
        out["tile_level"] = viewer->current_tile_level();
        QWidget* port = viewer->viewport();
        const QPoint start = port->rect().center();
        const QPoint moves[] = {{opt.step, 0}, {0, opt.step}, {-opt.step, 0}, {0, -opt.step}};
        QPoint at = start;
        send_mouse(port, QEvent::MouseButtonPress, at, Qt::LeftButton);
        // One lap round the square to have every tile it shows cached, then the timed steps.
        for (const QPoint& m : moves) {
            at += m;
            send_mouse(port, QEvent::MouseMove, at, Qt::LeftButton);
            run_until_tiles_drawn(viewer, probe);
        }
        // Timed from the move event to the end of the paint it causes, each step after the
        // previous one has finished its work.
        watchdog.arm("the pan steps", 60 + opt.steps * 0.5);
        std::vector<double> steps, step_cpu;
        int loading = 0;
        const double cpu_before = bench::cpu_ms();
        for (int i = 0; i < opt.steps; ++i) {
            at += moves[i % 4];
            drain_events(probe);
            const std::size_t before = probe.count;
            const double cpu0 = thread_cpu_ms();
            const Clock::time_point t0 = Clock::now();
            send_mouse(port, QEvent::MouseMove, at, Qt::LeftButton);
            run_until([&] { return probe.count > before; });
            steps.push_back(ms_between(t0, probe.last));
            step_cpu.push_back(thread_cpu_ms() - cpu0);
            if (viewer->tiles_outstanding() != 0) ++loading;
        }
        const double cpu = bench::cpu_ms() - cpu_before;
        send_mouse(port, QEvent::MouseButtonRelease, at, Qt::NoButton);
        std::sort(steps.begin(), steps.end());
        out["pan_step_median_ms"] = bench::median(steps);
        out["pan_step_p90_ms"] = steps[steps.size() * 9 / 10];
        out["pan_step_max_ms"] = steps.back();
        out["pan_step_cpu_ms"] = cpu / static_cast<double>(steps.size());
        out["pan_step_window_thread_cpu_median_ms"] = bench::median(step_cpu);
        out["pan_steps_with_tiles_loading"] = loading;
        out["pan_steps"] = opt.steps;
        out["pan_step_px"] = opt.step;
    } else if (opt.mode == "memory") {
        if (!viewer->is_deep_zoom()) fail("the slide did not open in deep zoom");
        viewer->actual_pixels();
        QCoreApplication::processEvents();
        const QRectF visible = viewer->visible_source_rect();
        const double vw = std::floor(visible.width()), vh = std::floor(visible.height());
        const double sw = viewer->source_width(), sh = viewer->source_height();
        const int cols = static_cast<int>(std::ceil(sw / vw));
        const int all_rows = static_cast<int>(std::ceil(sh / vh));
        const int rows = opt.rows > 0 ? std::min(opt.rows, all_rows) : all_rows;
        out["anon_before_pan_mib"] = bench::status_mib("RssAnon");
        out["rss_before_pan_mib"] = bench::status_mib("VmRSS");
        std::vector<double> positions;
        // Positions whose tiles were all cached already: the last column and row, moved back
        // to end at the slide's edge, mostly overlap the one before.
        int without_reads = 0;
        double cache_peak = 0;
        const Clock::time_point pan_start = Clock::now();
        {
            MemorySampler sampler;
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    watchdog.arm("panning the slide", opt.timeout);
                    const double x = std::min(sw - vw / 2, c * vw + vw / 2), y = std::min(sh - vh / 2, r * vh + vh / 2);
                    const Clock::time_point t0 = Clock::now();
                    viewer->center_on_source(QPointF(x, y));
                    if (!run_until_tiles_drawn(viewer, probe)) ++without_reads;
                    positions.push_back(ms_between(t0, probe.last));
                    cache_peak = std::max(cache_peak, viewer->tile_cache()->bytes() / 1048576.0);
                }
            }
            out["peak_anon_mib"] = sampler.peak_anon_mib();
            out["peak_rss_sampled_mib"] = sampler.peak_rss_mib();
        }
        out["pan_seconds"] = ms_between(pan_start, Clock::now()) / 1000.0;
        out["tile_level"] = viewer->current_tile_level();
        out["positions"] = positions.size();
        out["positions_without_reads"] = without_reads;
        out["rows"] = rows;
        out["rows_in_slide"] = all_rows;
        out["columns"] = cols;
        out["position_to_drawn_median_ms"] = bench::median(positions);
        out["cache_peak_mib"] = cache_peak;
        out["cache_tiles_at_end"] = viewer->tile_cache()->size();
        out["vm_hwm_mib"] = bench::peak_rss_mib();
    }
    out["anon_mib"] = bench::status_mib("RssAnon");
    out["cpu_ms"] = bench::cpu_ms();
    std::cout << out.dump() << std::endl;
    // The window's own close sequence is not part of any figure.
    finish(0);
}
