// "Export Current Image as TIFF..." through the window: destination and its checks, the plan
// question, the worker behind the progress dialog, cancelling, the outcome boxes and telemetry.
#include <QAction>
#include <QMouseEvent>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <future>
#include <thread>

#include "core/image_converter.h"
#include "core/image_loader.h"
#include "core/memory_detector.h"
#include "fixtures/tiff_fixtures.h"
#include "ui/app_telemetry.h"
#include "ui/export_controller.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "ui/settings_keys.h"
#include "ui/workers/conversion_worker.h"
#include "ui_test_support.h"

namespace lumenfield {

// Drives a real MainWindow over a small TIFF stack and checks what the export command shows,
// writes and records. The fixture clears the settings, writes the stack and observes telemetry;
// prepare() opens an image and replaces the file chooser and the question box with functions that
// record each call and return preset answers. ModalCatcher collects the message boxes, and Hold
// stops the worker at a chosen plane so that the running state can be examined. These hooks go in
// before the export starts, because the command runs up to the worker's start within the call. The
// accessor keeps a reference, so its window must outlive it.
class MainWindowTestAccess {
public:
    explicit MainWindowTestAccess(MainWindow& w) : w(w) {}
    QAction* export_action() { return w._export_action; }
    QProgressDialog* progress() { return w._export->_conversion_progress.data(); }
    bool export_running() { return w._export->is_running(); }
    std::optional<QString> current_path() { return w._current_file_path; }
    ImageLoader* loader() { return w._image_loader.get(); }
    void progress_report(int current, int total, const QString& message) {
        w._export->_on_conversion_progress(current, total, message);
    }
    void set_progress_dialog(QProgressDialog* dialog) { w._export->_conversion_progress = dialog; }
    MainWindow& w;
};

namespace {

namespace fs = std::filesystem;
using test::ModalCatcher;

constexpr auto GENEROUS = std::chrono::seconds(120);  // a guard against hanging, not a timing check
// The same 120 s as GENEROUS, as the int of milliseconds that QTest::qWaitFor takes.
constexpr int WAIT_MS = 120000;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Names are sorted because directory_iterator has no defined order and the tests compare against
// exact lists. An exact match also proves that no partial file was left behind. Subdirectories are
// listed too, but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct Question {
    QString title;
    QString text;
};

// A window with the stack open, the export's dialogs answered by the test, and telemetry recorded.
class ExportWorkflowTest : public ::testing::Test {
protected:
    // Stored settings would leak from one test to the next: a remembered folder changes where the
    // save dialog starts. sync() writes the cleared state out before a window reads it.
    void SetUp() override {
        auto store = open_settings_store();
        store->clear();
        store->sync();
        // T=2, Z=3, C=2 planes of 24 x 32 uint16, every sample different.
        _stack = _dir / "stack.tif";
        // The stack has 2 * 3 * 2 * 24 * 32 = 9216 samples. The largest is 9215 * 7 = 64505, below
        // 65521, so the modulus never wraps, no value repeats and all of them fit uint16. A
        // swapped plane or a shifted crop therefore shows up in the sample comparisons.
        test::run_python("import numpy, tifffile\n"
                         "a = (numpy.arange(2 * 3 * 2 * 24 * 32) * 7 % 65521).astype(numpy.uint16)"
                         ".reshape(2, 3, 2, 24, 32)\n"
                         "tifffile.imwrite(r'" + _stack.string() + "', a, imagej=True, metadata={'axes': 'TZCYX'})\n");
        // The lock lets events arrive from a thread other than the test's own.
        telemetry::testing_seam::observe([this](const telemetry::testing_seam::Event& e) {
            std::lock_guard lock(_events_mutex);
            _events.push_back(e);
        });
    }
    // These hooks belong to the process, not to the fixture, so one left set would act on the next
    // test, and the telemetry observer holds `this`. Undoing them here also covers a test that an
    // ASSERT ended early.
    void TearDown() override {
        telemetry::testing_seam::observe(nullptr);
        testing_seam::on_conversion_progress(nullptr);
        testing_seam::fail_conversion_rename(std::nullopt);
        set_memory_detector(nullptr);
    }

    // Opens `path` in `window` and routes the export's dialogs to this test.
    void prepare(MainWindow& window, const fs::path& path, const QString& answer) {
        window.show();
        window._load_file(q(path));
        ASSERT_TRUE(window.has_image());
        // `answer` is captured by value because the chooser runs long after prepare() has
        // returned. An empty QString plays the part of a cancelled save dialog.
        window.export_controller()._export_destination_chooser = [this, answer](const QString& title, const QString& start,
                                                            const QString& filter) {
            _chooser_calls.push_back({title, start, filter});
            return answer;
        };
        window.export_controller()._export_question = [this](const QString& title, const QString& text) {
            _questions.push_back({title, text});
            // The question was pushed just before, so the first one reads _answers[0]. A non-empty
            // list must cover each question asked: at() throws on one too many, so {false} also
            // guards against a further question after the refusal.
            return _answers.empty() ? true : _answers.at(_questions.size() - 1);
        };
    }

    // Returns copies, so the caller can walk them without holding the lock.
    std::vector<telemetry::testing_seam::Event> events(const std::string& kind) {
        std::lock_guard lock(_events_mutex);
        std::vector<telemetry::testing_seam::Event> out;
        for (const auto& e : _events) {
            if (e.kind == kind) out.push_back(e);
        }
        return out;
    }

    test::TempDir _dir;
    fs::path _stack;
    std::vector<std::array<QString, 3>> _chooser_calls;
    std::vector<Question> _questions;
    std::vector<bool> _answers;  // empty: answer Yes to everything
    std::mutex _events_mutex;
    std::vector<telemetry::testing_seam::Event> _events;
};

// Holds the worker after `plane` has been reported until `release` is set, or (with `until_cancel`)
// until the user's cancel has reached the worker.
class Hold {
public:
    // The hook must be set before the export starts, or the chosen plane may already have gone by.
    Hold(int plane, bool until_cancel) {
        testing_seam::on_conversion_progress([this, plane, until_cancel](ConversionWorker& worker, int current, int) {
            if (current != plane) return;
            // A promise can be fulfilled only once, so one Hold serves one export in which the
            // plane is reported a single time.
            _reached.set_value();
            const auto give_up = std::chrono::steady_clock::now() + GENEROUS;
            // The deadline frees the worker even if the awaited signal never comes. With
            // `until_cancel` the release flag is not read at all; only a cancel or the deadline
            // ends the wait.
            while (!(until_cancel ? worker.cancel_requested() : _release.load()) &&
                   std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    // Releasing first lets a held worker go on when an ASSERT has left the test before release()
    // was called.
    ~Hold() {
        _release = true;
        testing_seam::on_conversion_progress(nullptr);
    }
    // May be called once per Hold, since get_future() throws on a second call. It blocks the
    // test's thread without running the event loop, so queued reports are still undelivered when
    // it returns.
    bool wait_reached() { return _reached.get_future().wait_for(GENEROUS) == std::future_status::ready; }
    void release() { _release = true; }

private:
    std::promise<void> _reached;
    std::atomic<bool> _release{false};
};

TEST_F(ExportWorkflowTest, ExportsTheOpenImageEndToEnd) {
    MainWindow window;
    MainWindowTestAccess access(window);
    prepare(window, _stack, q(_dir / "out"));  // no extension: ".tif" is added
    ASSERT_TRUE(access.export_action()->isEnabled());
    ModalCatcher catcher;
    QStringList success_buttons;
    // Runs for the "Export in progress" box as well, hence the filter on the title. An ASSERT in
    // here leaves only the lambda, not the test.
    catcher.inspect = [&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr || box->windowTitle() != "TIFF export complete") return;
        for (QAbstractButton* button : box->buttons()) {
            // Drops the mnemonic marker so that the names compare as plain text.
            success_buttons << button->text().remove('&');
            EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
        }
        // The path is on one line: the label must be wide enough for it, not clipped at the
        // style sheet's minimum width.
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        ASSERT_NE(label, nullptr);
        int longest = 0;
        for (const QString& line : label->text().split('\n')) longest = std::max(longest, label->fontMetrics().horizontalAdvance(line));
        EXPECT_GE(label->contentsRect().width(), longest);
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == "Open Exported TIFF") button->click();
        }
    };
    // Plane 3 is well short of the 12, so the export is surely unfinished while the running state
    // is checked.
    Hold hold(3, false);

    access.export_action()->trigger();

    // No waiting is needed here: the chooser and the question are answered inside trigger().
    ASSERT_EQ(_chooser_calls.size(), 1u);
    EXPECT_EQ(_chooser_calls[0][0], "Export as TIFF");
    EXPECT_EQ(_chooser_calls[0][1], q(_dir / "stack_converted.tif"));  // the source's folder
    EXPECT_EQ(_chooser_calls[0][2],
              "TIFF Files (*.tif *.tiff);;Pyramidal OME-TIFF, tiled and compressed (*.ome.tif *.ome.tiff)");
    ASSERT_EQ(_questions.size(), 1u);
    EXPECT_EQ(_questions[0].title, "Export TIFF?");
    // 9216 samples of 2 bytes are 18432 bytes, which is 18.0 KB at 1024 bytes each. The ".tif"
    // added to "out" already shows in the plan.
    EXPECT_EQ(_questions[0].text,
              "Source: stack.tif\nDestination TIFF: out.tif\nEstimated output size: 18.0 KB\n\nStart the TIFF export?");
    // The folder of the chosen file is remembered, not the file itself.
    EXPECT_EQ(read_setting_text(window.settings(), settings_keys::LAST_DIRECTORY), q(_dir.path()));

    // Running: the window-modal dialog, the action off, the status line.
    QProgressDialog* dialog = access.progress();
    // Checked before the test runs the event loop, so the starting label and the maximum of 100
    // have not yet been replaced by the worker's reports.
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), "Exporting TIFF");
    EXPECT_EQ(dialog->labelText(), "Preparing TIFF export...");
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->minimumSize(), QSize(320, 140));
    EXPECT_EQ(dialog->maximum(), 100);
    EXPECT_FALSE(access.export_action()->isEnabled());
    EXPECT_EQ(window.statusBar()->currentMessage(), "Exporting stack.tif as TIFF...");

    // Held after plane 3 of 12: the reports so far reach the dialog.
    ASSERT_TRUE(hold.wait_reached());
    // Runs the event loop so that the reports of planes 1 to 3 get from the worker's thread to the
    // dialog. The total of 12 is T * Z * C = 2 * 3 * 2.
    QTest::qWait(20);
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(access.progress(), dialog);
    EXPECT_EQ(dialog->maximum(), 12);
    EXPECT_EQ(dialog->value(), 3);
    EXPECT_EQ(dialog->labelText(), "Writing plane 3 of 12...");
    // Output goes to a partial name beside the destination, with the marker placed before the
    // suffix, and takes its final name only when it is complete.
    EXPECT_TRUE(fs::exists(_dir / "out.lumenfield-partial.tif"));
    EXPECT_FALSE(fs::exists(_dir / "out.tif"));

    // A second export while this one runs is turned away.
    window._export_current_image_as_tiff();
    ASSERT_EQ(catcher.seen().size(), 1u);
    EXPECT_EQ(catcher.seen()[0].title, "Export in progress");
    EXPECT_EQ(catcher.seen()[0].text, "Wait for the current TIFF export to finish, or cancel it before starting another export.");
    EXPECT_EQ(_chooser_calls.size(), 1u);

    hold.release();
    // The refusal above was the first box, so the outcome is the second.
    ASSERT_TRUE(QTest::qWaitFor([&] { return catcher.seen().size() == 2; }, WAIT_MS));
    EXPECT_EQ(catcher.seen()[1].title, "TIFF export complete");
    EXPECT_EQ(catcher.seen()[1].text,
              "Saved the exported TIFF to:\n" + q(_dir / "out.tif") + "\n\nConversion completed successfully.");
    success_buttons.sort();
    EXPECT_EQ(success_buttons, (QStringList{"OK", "Open Exported TIFF"}));
    EXPECT_EQ(access.progress(), nullptr);
    EXPECT_FALSE(access.export_running());

    const auto tracked = events("track");
    const auto converted = std::find_if(tracked.begin(), tracked.end(), [](const auto& e) { return e.name == "convert_image"; });
    ASSERT_NE(converted, tracked.end());
    EXPECT_EQ(converted->properties, OrderedJson({{"source_format", ".tif"}, {"destination_format", ".tif"}}));
    EXPECT_TRUE(events("report_error").empty());
    EXPECT_EQ(names_in(_dir.path()), (std::vector<std::string>{"out.tif", "stack.tif"}));

    // "Open Exported TIFF" opened the output like any file: same structure, same samples.
    ASSERT_EQ(access.current_path(), q(_dir / "out.tif"));
    EXPECT_EQ(window.statusBar()->currentMessage(), "Loaded: out.tif");
    EXPECT_TRUE(access.export_action()->isEnabled());
    ImageLoader original(_stack.string());
    original.load();
    const Dimensions d = access.loader()->get_dimensions();
    EXPECT_EQ(d, original.get_dimensions());
    for (int t = 0; t < d.t; ++t) {
        for (int z = 0; z < d.z; ++z) {
            for (int c = 0; c < d.c; ++c) {
                EXPECT_TRUE(test::same_plane(access.loader()->loader()->get_slice(t, z, c),
                                             original.loader()->get_slice(t, z, c)))
                    << t << z << c;
            }
        }
    }
}

// The replacement is confirmed first and the plan second; both get Yes because _answers is empty.
// The old file must keep its bytes throughout, since nothing but the final move may touch it.
TEST_F(ExportWorkflowTest, CancelKeepsTheOldDestinationAndLeavesNoPartialFile) {
    const fs::path destination = _dir / "existing.TIFF";
    test::write_bytes(destination, "the user's earlier file");
    MainWindow window;
    MainWindowTestAccess access(window);
    prepare(window, _stack, q(destination));
    ModalCatcher catcher;
    // Keeps the worker at plane 5 until the cancel arrives, so a fast export cannot finish before
    // the button is clicked.
    Hold hold(5, true);

    window._export_current_image_as_tiff();
    ASSERT_EQ(_questions.size(), 2u);
    EXPECT_EQ(_questions[0].title, "Replace existing file?");
    EXPECT_EQ(_questions[0].text, "The destination file already exists:\n" + q(destination) + "\n\nReplace it?");
    EXPECT_EQ(_questions[1].title, "Export TIFF?");
    EXPECT_TRUE(_questions[1].text.contains("Destination TIFF: existing.TIFF\n"));  // the suffix is kept

    ASSERT_TRUE(hold.wait_reached());
    EXPECT_TRUE(fs::exists(_dir / "existing.lumenfield-partial.TIFF"));
    QProgressDialog* dialog = access.progress();
    ASSERT_NE(dialog, nullptr);
    // Takes the first push button found; the text check below confirms that it is the cancel
    // button.
    auto* cancel = dialog->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), "Cancel");
    cancel->click();
    // The dialog stays, saying so, until the worker has stopped.
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->labelText(), "Canceling TIFF export...");

    QStringList labels_while_cancelling;
    // The label is sampled on each poll because a report queued before the cancel could still put
    // "Writing plane..." back. An empty list is accepted too: the worker may have stopped before
    // the first sample.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        if (access.progress() != nullptr) labels_while_cancelling << access.progress()->labelText();
        return !access.export_running();
    }, WAIT_MS));
    labels_while_cancelling.removeDuplicates();
    EXPECT_TRUE(labels_while_cancelling.isEmpty() || labels_while_cancelling == QStringList{"Canceling TIFF export..."})
        << labels_while_cancelling.join(" | ").toStdString();
    EXPECT_EQ(window.statusBar()->currentMessage(), "TIFF export canceled");
    EXPECT_TRUE(catcher.seen().empty());  // no box for a cancel
    EXPECT_EQ(access.progress(), nullptr);
    EXPECT_TRUE(access.export_action()->isEnabled());
    // The same bytes and an exact listing together show that the destination was not replaced and
    // the partial file was removed.
    EXPECT_EQ(test::read_bytes(destination), "the user's earlier file");
    EXPECT_EQ(names_in(_dir.path()), (std::vector<std::string>{"existing.TIFF", "stack.tif"}));
    for (const auto& e : _events) EXPECT_NE(e.name, "convert_image");
    EXPECT_TRUE(events("report_error").empty());
}

TEST_F(ExportWorkflowTest, AFailedExportSaysSoAndReportsIt) {
    const fs::path destination = _dir / "out.tif";
    test::write_bytes(destination, "old");
    // Every plane gets written, and only the last step, moving the partial file into place, fails.
    // That is the latest point at which the old destination could be lost.
    testing_seam::fail_conversion_rename(EACCES);
    MainWindow window;
    MainWindowTestAccess access(window);
    prepare(window, _stack, q(destination));
    ModalCatcher catcher;

    window._export_current_image_as_tiff();
    ASSERT_TRUE(QTest::qWaitFor([&] { return catcher.seen().size() == 1; }, WAIT_MS));
    // "Permission denied" is the system's text for EACCES, so the error code has to travel from
    // the rename to the box.
    const QString message = "Conversion failed: cannot move into place '" + q(destination) + "': Permission denied";
    EXPECT_EQ(catcher.seen()[0].title, "TIFF export failed");
    EXPECT_EQ(catcher.seen()[0].text, "Lumenfield could not export the image as TIFF.\n\n" + message);
    EXPECT_EQ(catcher.seen()[0].icon, static_cast<int>(QMessageBox::Warning));
    EXPECT_EQ(window.statusBar()->currentMessage(), "TIFF export failed");
    EXPECT_FALSE(access.export_running());
    EXPECT_TRUE(access.export_action()->isEnabled());
    EXPECT_EQ(test::read_bytes(destination), "old");
    EXPECT_EQ(names_in(_dir.path()), (std::vector<std::string>{"out.tif", "stack.tif"}));

    const auto reports = events("report_error");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].name, "conversion_error");
    EXPECT_TRUE(reports[0].handled);
    EXPECT_FALSE(reports[0].fatal);
    const OrderedJson& context = reports[0].properties;
    EXPECT_EQ(context.value("source", ""), "tiff_export");
    // The expected value here is ".tiff" although the file is out.tif; the completion event in the
    // first test carries ".tif".
    EXPECT_EQ(context.value("destination_format", ""), ".tiff");
    // The details of the open image are expected only when a telemetry client is available; the
    // two keys above are expected either way.
    if (telemetry::client_available()) {
        EXPECT_EQ(context.value("format", ""), ".tif");
        EXPECT_EQ(context.value("file_source", ""), "local");
        EXPECT_EQ(context.value("loader", ""), "TiffLoader");
    }
    for (const auto& e : _events) EXPECT_NE(e.name, "convert_image");
}

// Everything that ends the command before a worker starts: nothing is written, nothing is sent.
TEST_F(ExportWorkflowTest, RefusalsAndDeclinedQuestionsWriteNothing) {
    test::write_bytes(_dir / "kept.tif", "keep me");
    fs::create_directory(_dir / "sub");
    // A real image whose name equals the partial name of an export to scan.tif. Writing that
    // export would overwrite its own source before any rename.
    fs::copy_file(_stack, _dir / "scan.lumenfield-partial.tif");
    struct Case {
        const char* name;
        fs::path source;
        QString chosen;
        std::vector<bool> answers;
        // Runs after the image is open and before the command, so it can change conditions that
        // would otherwise stop the image from opening.
        std::function<void()> arrange;
        QString title;        // of the one box shown; empty: none
        QString text_prefix;  // its text starts so
        // How many questions were asked before the command ended: 0 means it was refused before
        // any question, 1 that the first one was declined.
        size_t questions;
    };
    const QString in_place = "Choose a different destination file. Lumenfield will not overwrite the source image in place.";
    // In the second case "sub/../stack" becomes stack.tif only after the suffix is added and the
    // path resolved, so the comparison with the source must follow both. kept.tif exists, so its
    // one question is about replacing; new.tif does not, so its one question is the plan. For the
    // memory case, a plane takes 24 * 32 * 2 = 1536 bytes against the 1000 given to the detector.
    const std::vector<Case> cases = {
        {"the source itself", _stack, q(_stack), {}, nullptr, "Choose another destination", in_place, 0},
        {"the source by another way", _stack, q(_dir / "sub" / ".." / "stack"), {}, nullptr,
         "Choose another destination", in_place, 0},
        {"a partial name that is the source", _dir / "scan.lumenfield-partial.tif", q(_dir / "scan.tif"), {}, nullptr,
         "TIFF export unavailable",
         "Choose a different destination file. The export's temporary file scan.lumenfield-partial.tif would replace the source image.",
         0},
        {"save dialog cancelled", _stack, QString(), {}, nullptr, QString(), QString(), 0},
        {"replacing declined", _stack, q(_dir / "kept.tif"), {false}, nullptr, QString(), QString(), 1},
        {"plan declined", _stack, q(_dir / "new.tif"), {false}, nullptr, QString(), QString(), 1},
        {"plane above the memory budget", _stack, q(_dir / "new.tif"), {},
         [] { set_memory_detector(std::make_shared<MemoryDetector>(0.5, 1000.0 / MemoryDetector::GB, 1000.0 / MemoryDetector::GB)); },
         "TIFF export unavailable", "A single source slice is larger than the safe working-memory budget.\n\n", 0},
        {"source gone since it was opened", _stack, q(_dir / "new.tif"), {},
         [this] { fs::rename(_stack, _dir / "moved.tif"); }, "TIFF export unavailable",
         "Lumenfield could not prepare the TIFF export.\n\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _questions.clear();
        _answers = c.answers;
        // Two listings are kept because `arrange` may itself rename a file: `arranged` shows that
        // the command changed nothing, `before` that the clean-up below restored the folder for
        // the next case.
        const auto before = names_in(_dir.path());
        {
            // The inner scope destroys the window before the files are moved back and the detector
            // is reset.
            MainWindow window;
            prepare(window, c.source, c.chosen);
            if (c.arrange) c.arrange();
            const auto arranged = names_in(_dir.path());
            ModalCatcher catcher;
            // Drops what opening the image recorded, so that only the command's own events are
            // judged.
            _events.clear();
            window._export_current_image_as_tiff();
            EXPECT_FALSE(MainWindowTestAccess(window).export_running());
            EXPECT_EQ(_questions.size(), c.questions);
            if (c.title.isEmpty()) {
                EXPECT_TRUE(catcher.seen().empty());
            } else {
                ASSERT_EQ(catcher.seen().size(), 1u);
                EXPECT_EQ(catcher.seen()[0].title, c.title);
                EXPECT_TRUE(catcher.seen()[0].text.startsWith(c.text_prefix)) << catcher.seen()[0].text.toStdString();
            }
            EXPECT_EQ(names_in(_dir.path()), arranged);
            for (const auto& e : events("track")) EXPECT_NE(e.name, "convert_image");
            EXPECT_TRUE(events("report_error").empty());
            // Stays empty even when a destination was chosen and the plan declined, so the folder
            // is remembered only for an export that goes ahead.
            EXPECT_TRUE(read_setting_text(window.settings(), settings_keys::LAST_DIRECTORY).isEmpty());
        }
        EXPECT_EQ(test::read_bytes(_dir / "kept.tif"), "keep me");
        if (fs::exists(_dir / "moved.tif")) fs::rename(_dir / "moved.tif", _stack);
        // Without this the next case would be refused for memory and never reach its missing
        // source.
        set_memory_detector(nullptr);
        EXPECT_EQ(names_in(_dir.path()), before);
    }
}

// Checks the name and folder offered to the save dialog and the name made from the answer. A
// suffix other than TIFF is extended, not replaced: scan.png gives scan.png.tif. A remembered
// folder that no longer exists falls back to the source's folder, and an image from a link starts
// in the home folder under the link's name.
TEST_F(ExportWorkflowTest, DestinationNamesAndStartFolder) {
    const fs::path elsewhere = _dir / "elsewhere";
    fs::create_directory(elsewhere);
    struct Case {
        const char* name;
        QString last_directory;
        std::optional<QString> source_url;
        QString chosen;
        QString start_path;
        QString destination_name;
    };
    const std::vector<Case> cases = {
        {"no extension", "", std::nullopt, q(_dir / "scan"), q(_dir / "stack_converted.tif"), "scan.tif"},
        {"upper-case suffix kept", "", std::nullopt, q(_dir / "scan.TIFF"), q(_dir / "stack_converted.tif"), "scan.TIFF"},
        {"other suffix", "", std::nullopt, q(_dir / "scan.png"), q(_dir / "stack_converted.tif"), "scan.png.tif"},
        {"stored folder", q(elsewhere), std::nullopt, q(_dir / "a.tif"), q(elsewhere / "stack_converted.tif"), "a.tif"},
        {"stored folder gone", q(_dir / "gone"), std::nullopt, q(_dir / "a.tif"), q(_dir / "stack_converted.tif"), "a.tif"},
        {"from a link", "", QString("https://example.org/files/slide.tif"), q(_dir / "a.tif"),
         QDir::home().filePath("slide_converted.tif"), "a.tif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _questions.clear();
        _chooser_calls.clear();
        // One answer is enough, because none of the destinations exists and the plan is then the
        // first question.
        _answers = {false};  // decline the plan: only the names matter here
        {
            // The folder has to be stored and synced before the window is made, and the block
            // closes this store first.
            auto store = open_settings_store();
            store->clear();
            if (!c.last_directory.isEmpty()) write_setting(*store, settings_keys::LAST_DIRECTORY, c.last_directory);
            store->sync();
        }
        MainWindow window;
        prepare(window, _stack, c.chosen);
        // Opens the same file again, now with a link as its origin. prepare() is still needed
        // before it to install the chooser.
        if (c.source_url.has_value()) window._load_file(q(_stack), c.source_url, false, QString("slide.tif"));
        window._export_current_image_as_tiff();
        ASSERT_EQ(_chooser_calls.size(), 1u);
        EXPECT_EQ(_chooser_calls[0][1], c.start_path);
        ASSERT_EQ(_questions.size(), 1u);
        EXPECT_TRUE(_questions[0].text.contains("\nDestination TIFF: " + c.destination_name + "\n"))
            << _questions[0].text.toStdString();
    }
    EXPECT_EQ(names_in(_dir.path()), (std::vector<std::string>{"elsewhere", "stack.tif"}));
}

TEST_F(ExportWorkflowTest, KeysReachTheCommandWithNoImageOpen) {
    MainWindow window;
    MainWindowTestAccess access(window);
    window.show();
    window.activateWindow();
    // Qt delivers shortcuts only in the active window, so a key sent earlier could be lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_FALSE(access.export_action()->isEnabled());
    ModalCatcher catcher;
    // The menu action is disabled here and its shortcut with it, so the message shows that the
    // keys have a second route for this state.
    QTest::keyClick(&window, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(catcher.seen().size(), 1u);
    EXPECT_EQ(catcher.seen()[0].title, "No image open");
    EXPECT_EQ(catcher.seen()[0].text, "Open an image before exporting it as a TIFF.");

    // With an image open the keys go through the menu action (one live shortcut, no ambiguity).
    int chooser_calls = 0;
    // Counts the calls and answers like a cancelled dialog, so the command ends there without
    // starting a worker.
    window.export_controller()._export_destination_chooser = [&](const QString&, const QString&, const QString&) {
        ++chooser_calls;
        return QString();
    };
    window._load_file(q(_stack));
    ASSERT_TRUE(access.export_action()->isEnabled());
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    // Exactly one call: with two enabled shortcuts on the same keys Qt would report an ambiguity
    // and trigger neither, leaving 0.
    EXPECT_EQ(chooser_calls, 1);
    EXPECT_EQ(catcher.seen().size(), 1u);
}

TEST_F(ExportWorkflowTest, ClosingTheWindowCancelsARunningExport) {
    MainWindow window;
    MainWindowTestAccess access(window);
    prepare(window, _stack, q(_dir / "out.tif"));
    ModalCatcher catcher;
    // It must wait for the cancel and not for release(): close() blocks this thread until the
    // worker stops, so the test could not release it.
    Hold hold(2, true);
    window._export_current_image_as_tiff();
    ASSERT_TRUE(hold.wait_reached());
    // A QPointer turns null when its object is deleted, which lets the test see the dialog's end
    // without touching freed memory.
    QPointer<QProgressDialog> dialog = access.progress();

    window.close();  // cancels and waits for the worker, which stops at its next plane
    EXPECT_FALSE(access.export_running());
    EXPECT_EQ(access.progress(), nullptr);
    QTest::qWait(50);
    // Delivers pending deferred deletions now, so the check below does not depend on when the
    // event loop gets to them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
    EXPECT_TRUE(catcher.seen().empty());
    EXPECT_EQ(names_in(_dir.path()), std::vector<std::string>{"stack.tif"});
}

TEST(ExportProgress, ReportsAreClampedIntoTheDialog) {
    MainWindow window;
    MainWindowTestAccess access(window);
    access.progress_report(1, 2, "ignored without a dialog");  // no dialog: nothing happens
    QProgressDialog dialog;
    // With auto reset on, reaching the maximum would reset the dialog and lose the value that the
    // 24 of 24 step reads back.
    dialog.setAutoReset(false);
    dialog.setAutoClose(false);
    access.set_progress_dialog(&dialog);
    struct Step {
        int current, total;
        int maximum, value;
    };
    // A total of 0 becomes a maximum of 1, since a range of 0 to 0 would make Qt show a busy bar.
    // 30 of 24 is cut to 24 and -2 is raised to 0. Only the bar is clamped: the label keeps the
    // message as sent, "Writing plane 30 of 24..." included.
    const Step steps[] = {{0, 0, 1, 0}, {3, 24, 24, 3}, {30, 24, 24, 24}, {-2, 5, 5, 0}};
    for (const Step& s : steps) {
        access.progress_report(s.current, s.total, QString("Writing plane %1 of %2...").arg(s.current).arg(s.total));
        EXPECT_EQ(dialog.maximum(), s.maximum) << s.current << "/" << s.total;
        EXPECT_EQ(dialog.value(), s.value) << s.current << "/" << s.total;
        EXPECT_EQ(dialog.labelText(), QString("Writing plane %1 of %2...").arg(s.current).arg(s.total));
    }
    // The dialog lives on the stack and is destroyed before the window, so it is taken out of the
    // window's hands first.
    access.set_progress_dialog(nullptr);
}

// An .ome.tif name gives the pyramid; the selected rectangle and the channels' colours go with it.
TEST_F(ExportWorkflowTest, OmeTiffNameExportsThePyramidOfTheSelectedRectangle) {
    MainWindow window;
    MainWindowTestAccess access(window);
    prepare(window, _stack, q(_dir / "part.ome.tif"));
    window.export_controller().view_state = [] {
        ExportController::ViewState view;
        // The order is x, y, width, height, as the plan text below confirms: 20 x 18 pixels at (4,
        // 2).
        view.region = ExportRegion{4, 2, 20, 18};
        view.channel_colours = {std::array<uint8_t, 3>{0, 255, 0}, std::array<uint8_t, 3>{255, 0, 255}};
        return view;
    };
    ModalCatcher catcher;
    access.export_action()->trigger();
    ASSERT_EQ(_questions.size(), 1u);
    EXPECT_NE(_questions[0].text.indexOf("Format: pyramidal OME-TIFF, 1 level, deflate compression"), -1)
        << _questions[0].text.toStdString();
    EXPECT_NE(_questions[0].text.indexOf("Region: the selected rectangle, 20 x 18 pixels at (4, 2)"), -1)
        << _questions[0].text.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !catcher.seen().empty(); }, WAIT_MS));
    EXPECT_EQ(catcher.seen()[0].title, "TIFF export complete");
    EXPECT_EQ(names_in(_dir.path()), (std::vector<std::string>{"part.ome.tif", "stack.tif"}));
    ImageLoader original(_stack.string());
    original.load();
    ImageLoader exported((_dir / "part.ome.tif").string());
    exported.load();
    const Dimensions d = original.get_dimensions();
    // Height comes before width in Dimensions, hence 18 and then 20.
    ASSERT_EQ(exported.get_dimensions(), (Dimensions{d.t, d.z, d.c, 18, 20}));
    // Rows 2 to 2 + 18 = 20 and columns 4 to 4 + 20 = 24, with the ends excluded, are cut from the
    // source's last plane. An offset swapped between x and y would give other samples.
    EXPECT_TRUE(test::same_plane(exported.loader()->get_slice(1, 2, 1),
                                 original.loader()->get_slice(1, 2, 1).slice(0, 2, 20).slice(1, 4, 24).contiguous()));
    // OME stores a colour as a signed 32-bit RGBA number. Opaque green is 0x00FF00FF = 16711935;
    // opaque magenta is 0xFF00FFFF, which is -16711681 when read as signed.
    test::run_python("import tifffile\n"
                     "with tifffile.TiffFile(r'''" + (_dir / "part.ome.tif").string() + "''') as f:\n"
                     "    assert f.is_ome and f.pages[0].is_tiled\n"
                     "    assert 'Color=\"16711935\"' in f.ome_metadata and 'Color=\"-16711681\"' in f.ome_metadata\n");
}

// A rectangle selected in the viewer is what File › Export writes, through the window's own wiring.
TEST_F(ExportWorkflowTest, TheSelectedRectangleIsExported) {
    MainWindow window;
    MainWindowTestAccess access(window);
    prepare(window, _stack, q(_dir / "sel.tif"));
    ImageViewer* viewer = window.viewer();
    viewer->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    viewer->resetTransform();  // scene pixels are plane pixels and viewport pixels
    viewer->set_region_selection_enabled(true);
    // Events go straight to the viewport, the widget on which a scroll area receives its mouse
    // input. Positions are given in scene pixels and mapped.
    auto send = [&](QEvent::Type type, QPointF scene, Qt::MouseButton button, Qt::MouseButtons buttons) {
        const QPoint pos = viewer->mapFromScene(scene);
        QMouseEvent event(type, QPointF(pos), viewer->viewport()->mapToGlobal(QPointF(pos)), button, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(viewer->viewport(), &event);
    };
    send(QEvent::MouseButtonPress, {4, 2}, Qt::LeftButton, Qt::LeftButton);
    // By Qt's convention a move names no button of its own and reports the held one in `buttons`;
    // the release is the reverse.
    send(QEvent::MouseMove, {24, 20}, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {24, 20}, Qt::LeftButton, Qt::NoButton);
    const OrderedJson region = viewer->selected_region_info();
    ASSERT_TRUE(region.is_object());
    // The rectangle is read back and not assumed, because the viewer decides how the drag's ends
    // become whole pixels.
    const int64_t x = region["crop_x"].get<int64_t>(), y = region["crop_y"].get<int64_t>();
    const int64_t w = region["crop_width"].get<int64_t>(), h = region["crop_height"].get<int64_t>();
    // The selection must be smaller than the 32 x 24 plane, or an export that ignored it would
    // pass as well.
    ASSERT_LT(w, 32);
    ASSERT_LT(h, 24);

    ModalCatcher catcher;
    access.export_action()->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !catcher.seen().empty(); }, WAIT_MS));
    EXPECT_EQ(catcher.seen()[0].title, "TIFF export complete");
    ImageLoader original(_stack.string());
    original.load();
    ImageLoader exported((_dir / "sel.tif").string());
    exported.load();
    const Dimensions d = original.get_dimensions();
    ASSERT_EQ(exported.get_dimensions(), (Dimensions{d.t, d.z, d.c, h, w}));
    EXPECT_TRUE(test::same_plane(exported.loader()->get_slice(1, 0, 1),
                                 original.loader()->get_slice(1, 0, 1).slice(0, y, y + h).slice(1, x, x + w).contiguous()));
}

}  // namespace
}  // namespace lumenfield
