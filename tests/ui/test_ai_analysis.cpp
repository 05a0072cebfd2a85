// The AI panel, its worker and the window's AI controls, against the development service and a
// server that never answers; and the one mechanism that stops every worker when the window closes.
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTextBrowser>
#include <atomic>
#include <mutex>

#include "fixtures/devserver_account.h"
#include "fixtures/devserver_process.h"
#include "fixtures/stalled_server.h"
#include "services/ai_analyzer.h"
#include "ui/ai_panel.h"
#include "ui/app_telemetry.h"
#include "ui/main_window.h"
#include "ui/settings_keys.h"
#include "ui/workers/worker_shutdown.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

using test::ScopedEnv;

// Runs the AI panel alone and inside the main window, with the dev service or a silent server at
// the other end. On a click the panel asks its frame provider for a plane and starts a worker
// registered with WorkerShutdown; the result comes back through the event loop, so tests that need
// it must wait with events running. The fixture gives each test its own home folder, an emptied
// settings store and a list of telemetry events. A separate test without the fixture checks the
// shutdown mechanism with threads that ignore or obey their cancel step.
class AIAnalysisTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps a stored value, such as the language the window test writes, from reaching the
        // next test. Fixture members are built before SetUp() runs, so HOME already names the
        // temporary folder.
        open_settings_store()->clear();
        telemetry::testing_seam::observe([this](const telemetry::testing_seam::Event& e) {
            std::lock_guard lock(_mutex);
            // Events of every kind are stored here; events() picks them out by name.
            _events.push_back(e);
        });
    }
    // The observer captures this fixture, so it has to go before the members it writes to.
    void TearDown() override { telemetry::testing_seam::observe(nullptr); }

    // Returns copies, so callers can index the result without holding the lock.
    std::vector<telemetry::testing_seam::Event> events(const std::string& name) {
        std::lock_guard lock(_mutex);
        std::vector<telemetry::testing_seam::Event> out;
        for (const auto& e : _events)
            if (e.name == name) out.push_back(e);
        return out;
    }

    // Waits (events running) until the panel's run has ended; false when it did not in time.
    static bool wait_for_run(AIPanel& panel) {
        // Both conditions are needed for a settled panel: the run is over and the button accepts a
        // new click. A plain sleep would not do, since the worker's signals reach the panel only
        // while events are processed.
        return QTest::qWaitFor([&] { return !panel.is_analyzing() && panel.analyze_button()->isEnabled(); }, 30000);
    }

    // Declared before home_env, which reads this path while it is being built, and therefore also
    // destroyed after it.
    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv dev{"LUMENFIELD_DEV", "1"};
    std::mutex _mutex;
    std::vector<telemetry::testing_seam::Event> _events;
};

// The shape is rows first, so the default is 40 rows of 60 columns. The sizes are captured by
// value because the provider is called after this function has returned.
AIFrameProvider plane_provider(int64_t h = 40, int64_t w = 60) {
    return [h, w] { return AIFrame{NdArray::zeros(DType::u16, {h, w}), std::string("Format: TIFF")}; };
}

// ------------------------------------------------------------------ the stop mechanism

// A thread that ignores its cancel step until released.
class StubbornThread : public QThread {
public:
    // Atomic because the test thread writes it while run() reads it.
    std::atomic<bool> release{false};
    std::atomic<int> cancels{0};
    // There is no event loop here, so quit() would not end the thread. Only release does, and it
    // is noticed within about 5 ms.
    void run() override {
        while (!release) QThread::msleep(5);
    }
};

// One thread only counts its cancel calls and keeps running, the other ends when cancelled.
// Together they show that stop_all() cancels both, waits for a limited time and returns the number
// still running.
TEST(WorkerShutdownTest, CancelsAllThenWaitsAndNeverDestroysARunningThread) {
    WorkerShutdown workers;
    QObject owner;
    auto* stubborn = new StubbornThread;
    stubborn->setParent(&owner);  // a parent would destroy it while it runs
    QObject::connect(stubborn, &QThread::finished, stubborn, &QObject::deleteLater);
    auto* willing = new StubbornThread;
    QObject::connect(willing, &QThread::finished, willing, &QObject::deleteLater);
    // This cancel step does not release the thread, so it outlasts the waiting time below.
    workers.track(stubborn, [stubborn] { ++stubborn->cancels; });
    workers.track(willing, [willing] { willing->release = true; });
    stubborn->start();
    willing->start();
    ASSERT_EQ(workers.running_count(), 2);

    // A QPointer turns null when its object is destroyed, which a raw pointer could not show.
    QPointer<QThread> left = stubborn;
    // Of the two running threads the willing one ends within the 200 ms, so one is left.
    EXPECT_EQ(workers.stop_all(std::chrono::milliseconds(200)), 1);
    EXPECT_EQ(stubborn->cancels.load(), 1);
    // The thread must have lost its parent by now: owner would otherwise delete it on destruction,
    // and Qt aborts the program when a running QThread is destroyed.
    EXPECT_EQ(stubborn->parent(), nullptr);
    // Asked once only, however often the window asks.
    EXPECT_EQ(workers.stop_all(std::chrono::milliseconds(10)), 1);
    EXPECT_EQ(stubborn->cancels.load(), 1);

    stubborn->release = true;
    // wait() processes no events, so the object still exists when it returns. The deferred delete
    // happens while qWaitFor() runs them.
    ASSERT_TRUE(stubborn->wait(10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return left.isNull(); }, 5000));  // it deleted itself
    EXPECT_EQ(workers.running_count(), 0);
    EXPECT_EQ(workers.stop_all(), 0);
}

TEST_F(AIAnalysisTest, ClosingTheWindowDuringAStalledAnalysisEndsTheWorker) {
    test::StalledServer stalled;
    ScopedEnv url("LUMENFIELD_API_BASE_URL", stalled.url().c_str());
    // A stored session lets the run get past the signed-in check and as far as the request. The
    // token's value does not matter, as this server never answers.
    ASSERT_TRUE(write_file_atomically(account_session_path(), R"({"app_token": "tok"})", true));
    // Held by pointer so that the window can be destroyed in the middle of the test, after it was
    // closed.
    auto window = std::make_unique<MainWindow>();
    AIPanel* panel = window->ai_panel();
    // Supplies a plane directly, so no image file has to be loaded.
    panel->set_frame_provider(plane_provider());
    panel->analyze_button()->click();
    // No events have run since the click, so the panel must enter this state within the click
    // itself.
    ASSERT_TRUE(panel->is_analyzing());
    EXPECT_FALSE(panel->analyze_button()->isEnabled());
    EXPECT_EQ(panel->analyze_button()->text(), "Analyzing...");

    // The request would wait 60 s for the silent server; closing cancels it and waits for it.
    EXPECT_TRUE(window->close());
    // Read straight after close() without processing events, so close() itself must have waited
    // for the worker.
    EXPECT_EQ(window->workers().running_count(), 0);
    EXPECT_FALSE(panel->is_analyzing());
    window.reset();
    QTest::qWait(50);  // queued signals of the ended worker reach nobody
}

// ------------------------------------------------------------------ the panel

TEST_F(AIAnalysisTest, AnalysisAgainstTheDevServerShowsCopiesAndSaves) {
    test::DevServerProcess server({"--auto-approve"});
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    test::sign_in_to_devserver(server.url());
    // Declared before the panel that refers to it, so it is destroyed after the panel.
    WorkerShutdown workers;
    AIPanel panel(workers);
    EXPECT_FALSE(panel.copy_button()->isEnabled());
    EXPECT_FALSE(panel.share_button()->isEnabled());
    ASSERT_TRUE(panel.set_language("German"));
    EXPECT_FALSE(panel.set_language("Klingon"));
    // The refused language must leave the earlier choice in place.
    EXPECT_EQ(panel.current_language(), "German");
    panel.set_frame_provider(plane_provider(500, 1000));
    // Connected before the click so that the end of the run cannot be missed.
    QSignalSpy ended(&panel, &AIPanel::analysis_finished);
    panel.analyze_button()->click();
    // The panel is not shown yet, so isVisible() would be false. isVisibleTo() asks whether the
    // bar would appear if the panel did.
    EXPECT_TRUE(panel.progress_bar()->isVisibleTo(&panel));
    EXPECT_EQ(panel.status_label()->text(), "Preparing image...");
    ASSERT_TRUE(wait_for_run(panel));
    ASSERT_EQ(ended.count(), 1);
    EXPECT_TRUE(ended.at(0).at(0).toBool());
    // The plane has 500 rows and 1000 columns, and the text reports it scaled by 0.896: 1000
    // becomes 896 and 500 becomes 448, width first and with the 2:1 ratio kept.
    EXPECT_TRUE(panel.analysis_text().contains("896 x 448 pixels")) << panel.analysis_text().toStdString();
    EXPECT_TRUE(panel.analysis_text().contains("Requested language: German."));
    EXPECT_EQ(panel.status_label()->text(), "Analysis ready");
    EXPECT_EQ(panel.analyze_button()->text(), "Analyze Current View");
    EXPECT_TRUE(panel.copy_button()->isEnabled());
    panel.resize(360, 560);
    panel.show();
    test::save_screenshot(&panel, "ai_panel");

    const auto started = events("ai_analysis_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].properties["language"], "German");
    // Telemetry reports the plane's own shape, rows first, not the scaled 896 x 448.
    EXPECT_EQ(started[0].properties["image_shape"], (OrderedJson{500, 1000}));
    const auto completed = events("ai_analysis_completed");
    ASSERT_EQ(completed.size(), 1u);
    // Both sides count QString units (UTF-16), not the bytes of the UTF-8 text.
    EXPECT_EQ(completed[0].properties["response_length"], panel.analysis_text().size());

    panel.copy_button()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), panel.analysis_text());
    EXPECT_EQ(panel.status_label()->text(), "Analysis copied");

    // A name without extension is saved as .txt, whole.
    const QString chosen = QString::fromStdString((home.path() / "report").string());
    QString proposed;
    // Replaces the file dialog. It captures locals by reference, so it may only be called while
    // they exist; a second chooser replaces it below.
    panel.set_save_path_chooser([&](const QString& p) {
        proposed = p;
        return chosen;
    });
    panel.share_button()->click();
    EXPECT_TRUE(proposed.startsWith(QDir::homePath() + "/lumenfield-ai-analysis-")) << proposed.toStdString();
    EXPECT_TRUE(proposed.endsWith(".txt"));
    const std::string saved = test::read_bytes(home.path() / "report.txt");
    EXPECT_EQ(saved.rfind("Lumenfield AI Analysis\nGenerated: ", 0), 0u) << saved;
    // The time after "Generated: " varies, so the file is checked in two pieces: its beginning
    // above, and here the language line, a blank line and the complete analysis text.
    EXPECT_NE(saved.find("\nLanguage: German\n\n" + panel.analysis_text().toStdString() + "\n"), std::string::npos);
    EXPECT_EQ(panel.status_label()->text(), "Saved analysis: report.txt");
    // A folder that cannot be written leaves the result as it was.
    panel.set_save_path_chooser([](const QString&) { return QStringLiteral("/proc/no/such/folder/x.txt"); });
    panel.share_button()->click();
    EXPECT_TRUE(panel.status_label()->text().startsWith("Could not save: "));
    EXPECT_TRUE(panel.copy_button()->isEnabled());
}

TEST_F(AIAnalysisTest, FailuresAndMissingFramesAreShownInTheResultView) {
    WorkerShutdown workers;
    AIPanel panel(workers);
    panel.analyze_button()->click();  // no provider
    EXPECT_EQ(panel.result_view()->toPlainText(), "Open an image before running AI Analysis.");
    panel.set_frame_provider([] { return AIFrame{std::nullopt, std::nullopt}; });
    panel.analyze_button()->click();
    EXPECT_EQ(panel.result_view()->toPlainText(), "Open an image before running AI Analysis.");
    // The provider's exception must be caught by the panel, and its text goes on a line of its
    // own.
    panel.set_frame_provider([]() -> AIFrame { throw std::runtime_error("plane unreadable"); });
    panel.analyze_button()->click();
    EXPECT_EQ(panel.result_view()->toPlainText(), "Could not read current frame:\nplane unreadable");
    // A missing provider, an empty frame and a throwing provider all stop before a worker starts.
    // That is why none of these clicks needed a wait.
    EXPECT_TRUE(events("ai_analysis_started").empty());

    // Signed out: the worker's refusal is shown, with its telemetry.
    panel.set_frame_provider(plane_provider());
    // The fresh home folder holds no session, so the user counts as signed out. The refusal comes
    // from the worker, so this time the test has to wait.
    panel.analyze_button()->click();
    ASSERT_TRUE(wait_for_run(panel));
    EXPECT_EQ(panel.result_view()->toPlainText(),
              "Analysis failed:\n\nSign in to your Lumenfield account to use AI Analysis.");
    EXPECT_EQ(panel.status_label()->text(), "Analysis failed");
    EXPECT_FALSE(panel.copy_button()->isEnabled());
    const auto failed = events("ai_analysis_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].properties["error"], "Sign in to your Lumenfield account to use AI Analysis.");

    // Server texts are shown through the status-first, whole-word mapping.
    EXPECT_EQ(AIPanel::_user_error_message("Could not generate analysis", 500), "Could not generate analysis");
    // Without a status the wording decides; in the next case status 429 decides although the text
    // names no limit.
    EXPECT_EQ(AIPanel::_user_error_message("Rate limit exceeded", 0), ai_analysis::LIMIT_MESSAGE);
    EXPECT_EQ(AIPanel::_user_error_message("Slow down", 429), ai_analysis::LIMIT_MESSAGE);
}

TEST_F(AIAnalysisTest, ResultRendering) {
    struct Case {
        const char* text;
        const char* heading;  // nullptr: none
        const char* body;
    };
    // A heading is a short opening before a colon, or a first line that ends in one. The body is
    // expected escaped, with its line breaks as <br>.
    const Case cases[] = {
        {"Findings: two nuclei visible", "Findings", "two nuclei visible"},
        {"Fig. 2: left panel", nullptr, "Fig. 2: left panel"},
        // Six words before the colon: a sentence, not a heading.
        {"The image shows many small cells: mostly round", nullptr, "The image shows many small cells: mostly round"},
        {"Impression:\nBenign tissue\nno atypia", "Impression", "Benign tissue<br>no atypia"},
        {"Next checks: confirm <b>stain</b> & focus", "Next checks", "confirm &lt;b&gt;stain&lt;/b&gt; &amp; focus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const QString html = AIPanel::_render_analysis_html(QString::fromUtf8(c.text), "English", 100);
        // Bold type is used as the sign of a heading, so the cases without one must not contain it
        // at all.
        EXPECT_EQ(html.contains("font-weight:700"), c.heading != nullptr) << html.toStdString();
        if (c.heading) EXPECT_TRUE(html.contains(QString(">%1</div>").arg(c.heading))) << html.toStdString();
        // The closing tag is part of the search, so nothing may follow the body inside its block.
        EXPECT_TRUE(html.contains(QString::fromUtf8(c.body) + "</div>")) << html.toStdString();
    }
    // A first line ending in ":" but longer than 80 characters is not a heading by that rule.
    const QString long_line = QString(81, 'x') + ":";
    EXPECT_FALSE(AIPanel::_render_analysis_html(long_line, "English", 100).contains("font-weight:700"));
    // Blocks at blank lines; sizes follow the zoom; right to left for Arabic and Hebrew.
    const QString two = AIPanel::_render_analysis_html("Quality: good\n \n\nSecond block", "Hebrew", 300);
    // The line holding only a space counts as blank, and the run of blank lines makes a single
    // break. Two blocks result, and each margin appears once.
    EXPECT_EQ(two.count("margin-bottom:16px"), 1);
    EXPECT_EQ(two.count("margin-bottom:14px"), 1);
    EXPECT_TRUE(two.contains("dir=\"rtl\"") && two.contains("text-align:right"));
    EXPECT_TRUE(two.contains("font-size:35.25pt"));
    // The product wins here, 36.3075 against 35.95, and is rounded to 36.31. Below about 23.3 pt
    // the added 0.7 would give the larger heading.
    EXPECT_TRUE(two.contains("font-size:36.31pt"));  // heading: max(35.25 x 1.03, 35.25 + 0.7)
    EXPECT_TRUE(AIPanel::_render_analysis_html("x", "English", 100).contains("dir=\"ltr\""));
}

TEST_F(AIAnalysisTest, TextZoomSteps) {
    WorkerShutdown workers;
    AIPanel panel(workers);
    // The zoom starts at its lowest step, so there is nothing to zoom out to.
    EXPECT_FALSE(panel.zoom_out_button()->isEnabled());
    // Clicks left over once 300 is reached do nothing, because click() ignores a disabled button.
    for (int i = 0; i < 6; ++i) panel.zoom_in_button()->click();
    EXPECT_EQ(panel.zoom_level(), 300);
    EXPECT_FALSE(panel.zoom_in_button()->isEnabled());
    EXPECT_EQ(panel.zoom_value_button()->text(), "300%");
    EXPECT_EQ(panel.result_view()->property("zoomLevel").toString(), "300");
    panel.zoom_out_button()->click();
    EXPECT_EQ(panel.zoom_value_button()->text(), "250%");
    // The value button doubles as a reset to 100 percent.
    panel.zoom_value_button()->click();
    EXPECT_EQ(panel.zoom_value_button()->text(), "100%");
    EXPECT_FALSE(panel.zoom_out_button()->isEnabled());
}

// ------------------------------------------------------------------ the window's controls

TEST_F(AIAnalysisTest, WindowControlsFollowTheImage) {
    test::TempDir dir;
    const auto tiff = dir.path() / "stack.tif";
    // Writes 12 Z-slices of 3 channels, each 40 x 60. The first two sizes return in the frame's
    // hint as "5/12" and "1/3".
    test::run_python("import numpy, tifffile\n"
                     "tifffile.imwrite(r'" + tiff.string() + "', numpy.ones((12, 3, 40, 60), numpy.uint16),"
                     " imagej=True, metadata={'axes': 'ZCYX'})\n");
    // Stored before the window is built, because the panel is expected to have the language as
    // soon as the window exists.
    open_settings_store()->setValue("ai_analysis_language", "Hindi");
    MainWindow window;
    EXPECT_EQ(window.ai_panel()->current_language(), "Hindi");
    EXPECT_FALSE(window.ai_panel_action()->isEnabled());
    EXPECT_FALSE(window.ai_panel_action()->isChecked());
    EXPECT_FALSE(window.ai_launcher()->isEnabled());
    EXPECT_EQ(window.ai_launcher()->toolTip(), "Open an image before running AI Analysis");
    EXPECT_EQ(window.ai_panel_action()->shortcut(), QKeySequence("Ctrl+I"));
    // Called directly because the launcher is disabled and a click on it would do nothing. The
    // handler still has to cope with having no image.
    window._run_ai_analysis_from_launcher();
    EXPECT_EQ(window.statusBar()->currentMessage(), "Open an image before running AI Analysis.");
    EXPECT_EQ(window._get_ai_frame().first, std::nullopt);

    window._load_file(QString::fromStdString(tiff.string()));
    ASSERT_TRUE(window.has_image());
    EXPECT_TRUE(window.ai_panel_action()->isEnabled());
    EXPECT_TRUE(window.ai_launcher()->isEnabled());
    EXPECT_EQ(window.ai_launcher()->toolTip(), "Analyze the current frame with AI");
    // Loading an image enables the controls but does not open the panel.
    EXPECT_TRUE(window.ai_panel()->isHidden());

    window.ai_panel()->set_language("Korean");
    window.show();
    QApplication::processEvents();
    window.ai_launcher()->click();
    EXPECT_FALSE(window.ai_panel()->isHidden());
    EXPECT_TRUE(window.ai_panel_action()->isChecked());
    // The choice made in the panel has replaced the "Hindi" stored at the start.
    EXPECT_EQ(open_settings_store()->value("ai_analysis_language").toString(), "Korean");
    EXPECT_EQ(window.statusBar()->currentMessage(),
              "Analyze the current view here, or use Selection Tools for a specific area.");
    test::save_screenshot(&window, "ai_window");
    const auto toggled = events("ai_panel_toggled");
    // Exactly one event: building the window and loading the file must not count as toggling the
    // panel.
    ASSERT_EQ(toggled.size(), 1u);
    EXPECT_EQ(toggled[0].properties["visible"], true);
    window.ai_panel_action()->setChecked(false);
    EXPECT_TRUE(window.ai_panel()->isHidden());

    // The frame: the plane at its own grid, with the plane position in the hint.
    window._on_z_changed(4);
    const AIFrame frame = window._get_ai_frame();
    ASSERT_TRUE(frame.first.has_value());
    EXPECT_GT(frame.first->size(), 0);
    ASSERT_TRUE(frame.second.has_value());
    EXPECT_NE(frame.second->find("Current view: Z-slice 5/12, Channel 1/3"), std::string::npos) << *frame.second;
    // The hint belongs to the frame meant for analysis, so it must not reveal the local folder of
    // the image.
    EXPECT_EQ(frame.second->find(dir.path().string()), std::string::npos) << *frame.second;

    // No region selected.
    window._analyze_selected_region();
    EXPECT_EQ(window.statusBar()->currentMessage(), "Select an area before analyzing it.");
    // Without a selection there is no frame, even though an image is loaded; the whole plane is
    // not used in its place.
    EXPECT_EQ(window._get_selected_ai_frame().first, std::nullopt);
}

}  // namespace
}  // namespace lumenfield
