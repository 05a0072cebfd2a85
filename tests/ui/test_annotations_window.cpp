// Notes in the window end to end: developer annotation mode (memory only), and the signed-in
// account on the development service, with reloads that finish off the window's thread and are
// dropped when their plane is no longer shown.
#include <QPushButton>
#include <QSignalSpy>
#include <QLabel>
#include <QListWidget>
#include <QStatusBar>
#include <QTest>

#include "fixtures/devserver_account.h"
#include "fixtures/devserver_process.h"
#include "fixtures/stalled_server.h"
#include "ui/annotation_panel.h"
#include "ui/annotations_controller.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "services/account_session.h"
#include "services/app_paths.h"
#include "services/image_keys.h"
#include "ui/selection_panel.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

using test::ScopedEnv;

// The dev service as the account the window keeps its notes and selections in.
struct AccountService {
    explicit AccountService(std::vector<std::string> args = {"--auto-approve"}) : server(std::move(args)) {}
    ScopedEnv target{"LUMENFIELD_DEV_ANNOTATIONS", "account"};
    test::DevServerProcess server;
    ScopedEnv url{"LUMENFIELD_API_BASE_URL", server.url().c_str()};
};

class AnnotationsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        _stack = _dir.path() / "stack.tif";
        test::run_python("import numpy, tifffile\n"
                         "tifffile.imwrite(r'" + _stack.string() + "', numpy.ones((3, 24, 32), numpy.uint16) * 7,"
                         " imagej=True, metadata={'axes': 'ZYX'})\n");
    }
    // Shows the window with the stack open; false when it shows no image.
    bool open_stack(MainWindow& window) {
        window.show();
        window._load_file(QString::fromStdString(_stack.string()));
        return window.has_image();
    }
    static void answer_notes(AnnotationsController& c, int* asked) {
        c._ask_note = [asked](int64_t marker, const QStringList&, const QString&) {
            ++*asked;
            return std::optional<std::pair<QString, QString>>({QStringLiteral(" note %1 ").arg(marker), "Tumour"});
        };
        c._confirm = [](const QString&, const QString&) { return true; };
    }
    static OrderedJson at(double x, double y) { return {{"x_px", x}, {"y_px", y}, {"scene_x", x}, {"scene_y", y}}; }
    // A drag on the viewer from one source pixel to another, as the mouse makes it (the plane is
    // small enough to be shown at its own scale).
    static void drag(ImageViewer* viewer, QPointF from, QPointF to) {
        viewer->resetTransform();
        const QPoint a = viewer->mapFromScene(from), b = viewer->mapFromScene(to);
        for (auto [type, pos, button, buttons] :
             {std::tuple{QEvent::MouseButtonPress, a, Qt::LeftButton, Qt::MouseButtons(Qt::LeftButton)},
              std::tuple{QEvent::MouseMove, b, Qt::NoButton, Qt::MouseButtons(Qt::LeftButton)},
              std::tuple{QEvent::MouseButtonRelease, b, Qt::LeftButton, Qt::MouseButtons(Qt::NoButton)}}) {
            QMouseEvent event(type, QPointF(pos), viewer->viewport()->mapToGlobal(QPointF(pos)), button, buttons,
                              Qt::NoModifier);
            QApplication::sendEvent(viewer->viewport(), &event);
        }
    }
    // A saved selection made elsewhere (another device), straight at the service.
    void post_selection(const std::string& base_url, const std::string& token, int n) {
        HttpClient client;
        auto post = HttpRequest::make("POST", base_url + "/me/selections");
        post.with_timeout(std::chrono::seconds(10));
        post.headers.set("Authorization", "Bearer " + token);
        const std::string key = SlideFingerprintCache().quick_slide_fingerprint(_stack.string());
        post.with_json(nlohmann::json{{"image_key", key}, {"t_index", 0}, {"z_index", 0}, {"c_index", 0},
                                      {"label", "Rectangle " + std::to_string(n)}, {"shape", "rectangle"},
                                      {"region", {{"shape", "rectangle"}, {"crop_x", 2}, {"crop_y", 2}, {"crop_width", 10},
                                                  {"crop_height", 8}, {"scope", "selected_region"}}}});
        ASSERT_EQ(client.send(post).status, 201);
    }
    // Ends the session at the service only: the window still holds the token.
    static void revoke_at_service(const std::string& base_url, const std::string& token) {
        HttpClient client;
        auto revoke = HttpRequest::make("DELETE", base_url + "/me/session");
        revoke.with_timeout(std::chrono::seconds(10));
        revoke.headers.set("Authorization", "Bearer " + token);
        const int status = client.send(revoke).status;
        ASSERT_TRUE(status >= 200 && status < 300) << status;
    }
    static void settle(AnnotationsController& c) {
        QSignalSpy done(&c, &AnnotationsController::reload_finished);
        for (int i = 0; i < 200 && c.pending_reloads() > 0; ++i) done.wait(100);
    }

    test::TempDir _dir;
    test::TempDir _home;
    ScopedEnv _home_env{"HOME", _home.path().c_str()};
    ScopedEnv _bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumenfield-test-bus"};
    ScopedEnv _dev{"LUMENFIELD_DEV", "1"};
    std::filesystem::path _stack;
};

TEST_F(AnnotationsWindowTest, DeveloperModeKeepsNotesInMemory) {
    ScopedEnv target("LUMENFIELD_DEV_ANNOTATIONS", nullptr);
    // No service answers at this address: every note must stay in the window.
    ScopedEnv url("LUMENFIELD_API_BASE_URL", "http://127.0.0.1:9");
    MainWindow window;
    ASSERT_TRUE(open_stack(window));
    AnnotationsController& c = window.annotations_controller();
    int asked = 0;
    answer_notes(c, &asked);
    EXPECT_EQ(c.pending_reloads(), 0);
    c._toggle_annotation_mode(true);
    EXPECT_TRUE(window.viewer()->is_annotation_enabled());
    for (int i = 0; i < 3; ++i) c._on_annotation_requested(at(10 + i, 5));
    ASSERT_EQ(c.annotations().size(), 3u);
    EXPECT_EQ(c.annotations()[0]["note_text"], "note 1");
    EXPECT_TRUE(c.annotations()[0]["metadata"].contains("slide_preview"));
    EXPECT_EQ(window.statusBar()->currentMessage(), "Annotation #3 saved locally for this dev session.");
    test::save_screenshot(&window, "annotations_window");

    // Deleting #1 selects #2; the next note takes number 4.
    const QString second = QString::fromStdString(c.annotations()[1]["id"].get<std::string>());
    c._on_annotation_delete_requested(QString::fromStdString(c.annotations()[0]["id"].get<std::string>()));
    EXPECT_EQ(window.viewer()->selected_annotation_id(), second);
    EXPECT_EQ(window.statusBar()->currentMessage(), "Annotation #1 deleted locally.");
    c._on_annotation_requested(at(1, 1));
    EXPECT_EQ(c.annotations().back()["marker_number"], 4);
    EXPECT_EQ(c.pending_reloads(), 0);
}

TEST_F(AnnotationsWindowTest, SignedInAccountAndStaleReloads) {
    AccountService account;
    test::sign_in_to_devserver(account.server.url());
    MainWindow window;
    ASSERT_TRUE(open_stack(window));
    AnnotationsController& c = window.annotations_controller();
    int asked = 0;
    answer_notes(c, &asked);
    settle(c);
    ASSERT_TRUE(c.sync_available());
    c._on_annotation_requested(at(3, 4));
    settle(c);
    ASSERT_EQ(c.annotations().size(), 1u);
    EXPECT_EQ(window.statusBar()->currentMessage(), "Annotation #1 saved.");
    EXPECT_EQ(window.viewer()->selected_annotation_id().toStdString(), c.annotations()[0]["id"]);

    // Moving on before the answers arrive: only the plane still shown keeps its answer.
    window._on_z_changed(1);
    window._on_z_changed(0);
    window._on_z_changed(2);
    settle(c);
    EXPECT_TRUE(c.annotations().empty());
    window._on_z_changed(0);
    settle(c);
    EXPECT_EQ(c.annotations().size(), 1u);
    EXPECT_EQ(window.findChild<AnnotationPanel*>() == nullptr, false);
}


// The service goes away and comes back: the unknown list is never shown as an empty one nor
// exported as such, a note that could not be saved comes back in its dialog (and is offered
// again after a cancel), errors are in the program's words, and the lists reload by themselves.
TEST_F(AnnotationsWindowTest, AStoppedServiceLosesNoNoteAndShowsNoEmptyList) {
    ScopedEnv target("LUMENFIELD_DEV_ANNOTATIONS", "account");
    const std::string db = (_dir.path() / "service.db").string();
    auto server = std::make_unique<test::DevServerProcess>(std::vector<std::string>{"--auto-approve", "--db", db});
    const std::string base = server->url();
    ScopedEnv url("LUMENFIELD_API_BASE_URL", base.c_str());
    test::sign_in_to_devserver(base);
    MainWindow window;
    ASSERT_TRUE(open_stack(window));
    AnnotationsController& c = window.annotations_controller();
    c.retry_first_delay_ms = 50;
    int asked = 0;
    answer_notes(c, &asked);
    settle(c);
    c._on_annotation_requested(at(3, 4));
    settle(c);
    ASSERT_EQ(c.annotations().size(), 1u);
    AnnotationPanel* panel = window.findChild<AnnotationPanel*>();
    ASSERT_NE(panel, nullptr);

    // Saving while the service is down: the dialog comes back with the note and a plain reason.
    server->stop();
    std::vector<AnnotationsController::NoteDraft> drafts;
    c._ask_note = [&](int64_t marker, const QStringList&, const QString&) -> std::optional<std::pair<QString, QString>> {
        drafts.push_back(c.note_draft());
        if (drafts.size() == 1) return std::make_pair(QStringLiteral("note %1").arg(marker), QStringLiteral("Tumour"));
        return std::nullopt;  // the person gives up for now
    };
    c._on_annotation_requested(at(5, 6));
    ASSERT_EQ(drafts.size(), 2u);
    EXPECT_TRUE(drafts[0].empty());
    EXPECT_EQ(drafts[1].note, "note 2");
    EXPECT_EQ(drafts[1].project, "Tumour");
    EXPECT_TRUE(drafts[1].error.contains("could not be reached")) << drafts[1].error.toStdString();
    for (const char* raw : {"127.0.0.1", "port", "Failed to connect"})
        EXPECT_FALSE(drafts[1].error.contains(raw)) << drafts[1].error.toStdString();
    EXPECT_EQ(c.note_draft().note, "note 2");

    // The plane's list cannot be loaded now: unknown, not empty.
    c._reload_cloud_annotations();
    settle(c);
    ASSERT_TRUE(c.list_failed(0));
    EXPECT_TRUE(panel->list_unavailable());
    EXPECT_FALSE(panel->count_badge()->isVisibleTo(panel));
    EXPECT_FALSE(panel->empty_label()->isVisibleTo(panel));
    EXPECT_TRUE(panel->retry_button()->isVisibleTo(panel));
    EXPECT_FALSE(panel->export_button()->isEnabled());
    EXPECT_FALSE(panel->add_button()->isEnabled());
    EXPECT_TRUE(panel->failure_label()->text().startsWith("Could not load annotations: "));
    EXPECT_FALSE(panel->failure_label()->text().contains("127.0.0.1"));
    EXPECT_FALSE(panel->hint_label()->text().contains("No annotations"));
    {
        // An export now writes nothing and says so.
        test::ModalCatcher catcher;
        c._export_geojson();
        ASSERT_EQ(catcher.seen().size(), 1u);
        EXPECT_EQ(catcher.seen()[0].title, "Nothing exported");
    }

    // The service comes back at the same address: the list returns by itself, and the kept note
    // is offered in the next note's dialog and saved.
    const std::string port = base.substr(base.rfind(':') + 1);
    server = std::make_unique<test::DevServerProcess>(
        std::vector<std::string>{"--auto-approve", "--db", db, "--port", port});
    ASSERT_EQ(server->url(), base);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.list_failed(0) && c.annotations().size() == 1u; }, 30000));
    EXPECT_FALSE(panel->list_unavailable());
    EXPECT_EQ(panel->count_badge()->text(), "1/50");
    EXPECT_TRUE(panel->export_button()->isEnabled());
    drafts.clear();
    c._ask_note = [&](int64_t, const QStringList&, const QString&) -> std::optional<std::pair<QString, QString>> {
        drafts.push_back(c.note_draft());
        return std::make_pair(c.note_draft().note, c.note_draft().project);
    };
    c._on_annotation_requested(at(5, 6));
    settle(c);
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].note, "note 2");
    ASSERT_EQ(c.annotations().size(), 2u);
    EXPECT_EQ(c.annotations()[1]["note_text"], "note 2");
    EXPECT_TRUE(c.note_draft().empty());
}

TEST_F(AnnotationsWindowTest, SavedSelectionsFollowTheServicesLimit) {
    AccountService account({"--auto-approve", "--limit-per-slide", "1"});
    const std::string token = test::sign_in_to_devserver(account.server.url());
    MainWindow window;
    ASSERT_TRUE(open_stack(window));
    AnnotationsController& c = window.annotations_controller();
    int asked = 0;
    answer_notes(c, &asked);
    settle(c);
    // One saved selection on this plane, made elsewhere.
    HttpClient client;
    auto post = HttpRequest::make("POST", account.server.url() + "/me/selections");
    post.with_timeout(std::chrono::seconds(10));
    post.headers.set("Authorization", "Bearer " + token);
    const std::string key = SlideFingerprintCache().quick_slide_fingerprint(_stack.string());
    post.with_json(nlohmann::json{{"image_key", key}, {"t_index", 0}, {"z_index", 0}, {"c_index", 0},
                                  {"label", "Rectangle 1"}, {"shape", "rectangle"},
                                  {"region", {{"shape", "rectangle"}, {"crop_x", 2}, {"crop_y", 2}, {"crop_width", 10},
                                              {"crop_height", 8}, {"scope", "selected_region"}}}});
    ASSERT_EQ(client.send(post).status, 201);
    c.account_changed();  // reload
    settle(c);
    ASSERT_EQ(c.saved_selections().size(), 1u);
    EXPECT_EQ(c.selection_limit(), 1);  // the service lowered it
    auto* panel = window.findChild<SelectionPanel*>();
    EXPECT_EQ(panel->sync_label()->text(), "1 saved selection synced to your account.");

    // Reopened: not saved again; the lowered limit refuses another one.
    const QString id = QString::fromStdString(c.saved_selections()[0]["id"].get<std::string>());
    c._activate_saved_selection(id);
    EXPECT_EQ(window.viewer()->active_saved_selection_id(), id);
    EXPECT_FALSE(panel->save_button()->isEnabled());
    EXPECT_TRUE(panel->delete_button()->isEnabled());
    {
        test::ModalCatcher catcher;
        c._save_current_selection();
        ASSERT_EQ(catcher.seen().size(), 1u);
        EXPECT_EQ(catcher.seen()[0].title, "Selection limit reached");
    }
    // Deleting the open selection clears it from the viewer.
    c._delete_saved_selection(id);
    settle(c);
    EXPECT_TRUE(c.saved_selections().empty());
    EXPECT_TRUE(window.viewer()->selected_region_info().is_null() || window.viewer()->selected_region_info().empty());
    EXPECT_EQ(window.statusBar()->currentMessage(), "Rectangle 1 deleted.");
}


TEST_F(AnnotationsWindowTest, SelectionDrawnWithTheMouseIsSavedAndANoteSitsAtItsCentre) {
    AccountService account;
    test::sign_in_to_devserver(account.server.url());
    MainWindow window;
    ASSERT_TRUE(open_stack(window));
    AnnotationsController& c = window.annotations_controller();
    int asked = 0;
    answer_notes(c, &asked);
    settle(c);
    auto* panel = window.findChild<SelectionPanel*>();
    ASSERT_TRUE(panel->isVisible());

    panel->shape_button("rectangle")->click();
    EXPECT_TRUE(window.viewer()->is_region_selection_enabled());
    drag(window.viewer(), QPointF(4, 4), QPointF(20, 16));
    // The pointer rests on the image: its read-out arrives once the point's full-resolution block
    // is read in the background. Let it land first, so that it cannot replace the save's message.
    (void)QTest::qWaitFor([&] { return window.statusBar()->currentMessage().startsWith("x "); }, 2000);
    // With its area and perimeter (pixels: the stack carries no pixel size).
    EXPECT_EQ(panel->status_label()->text(), "Rectangle selected\n16 x 12 px\nArea 192 px\u00B2 \u00B7 perimeter 56 px");
    ASSERT_TRUE(panel->save_button()->isEnabled());
    panel->save_button()->click();
    settle(c);
    ASSERT_EQ(c.saved_selections().size(), 1u);
    const Json& saved = c.saved_selections()[0];
    EXPECT_EQ(saved["label"], "Rectangle 1");
    EXPECT_EQ(saved["region"]["crop_width"], 16);
    EXPECT_EQ(saved["region"]["crop_height"], 12);
    EXPECT_EQ(window.statusBar()->currentMessage(), "Rectangle 1 saved and ready to sync across devices.");
    // Saved, it is reopened as the saved one: not saved twice, and it can be deleted.
    EXPECT_EQ(window.viewer()->active_saved_selection_id().toStdString(), saved["id"]);
    EXPECT_FALSE(panel->save_button()->isEnabled());
    EXPECT_TRUE(panel->delete_button()->isEnabled());
    EXPECT_EQ(panel->sync_label()->text(), "1 saved selection synced to your account.");

    // A note on the selected region sits at its centre and carries the region.
    ASSERT_TRUE(panel->annotate_button()->isEnabled());
    panel->annotate_button()->click();
    settle(c);
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(c.annotations().size(), 1u);
    const Json& note = c.annotations()[0];
    EXPECT_DOUBLE_EQ(note["x_px"].get<double>(), 12.0);
    EXPECT_DOUBLE_EQ(note["y_px"].get<double>(), 10.0);
    EXPECT_EQ(note["metadata"]["selected_region"]["shape"], "rectangle");
    EXPECT_EQ(note["metadata"]["selected_region"]["crop_width"], 16);
    test::save_screenshot(&window, "selection_saved_with_note");
    EXPECT_EQ(window.findChild<AnnotationPanel*>()->detail_meta()->text(), "x 12, y 10\nAttached rectangle: 16 x 12 px");
}

TEST_F(AnnotationsWindowTest, TheFiftyFirstSelectionIsRefused) {
    AccountService account;
    const std::string token = test::sign_in_to_devserver(account.server.url());
    for (int n = 1; n <= SELECTIONS_PER_SCOPE_LIMIT; ++n) post_selection(account.server.url(), token, n);
    MainWindow window;
    ASSERT_TRUE(open_stack(window));
    AnnotationsController& c = window.annotations_controller();
    settle(c);
    ASSERT_EQ(c.saved_selections().size(), 50u);
    EXPECT_EQ(c.selection_limit(), 50);
    auto* panel = window.findChild<SelectionPanel*>();
    panel->shape_button("ellipse")->click();
    drag(window.viewer(), QPointF(2, 2), QPointF(12, 12));
    ASSERT_TRUE(panel->save_button()->isEnabled());
    test::ModalCatcher catcher;
    panel->save_button()->click();
    ASSERT_EQ(catcher.seen().size(), 1u);
    EXPECT_EQ(catcher.seen()[0].title, "Selection limit reached");
    EXPECT_EQ(catcher.seen()[0].text, "This slice already has 50 saved selections. Delete one before saving another.");
    settle(c);
    EXPECT_EQ(c.saved_selections().size(), 50u);
}

TEST_F(AnnotationsWindowTest, ASessionTheServiceEndedSignsOutAndBothPanelsSaySo) {
    AccountService account;
    const QString file = QString::fromStdString(_stack.string());

    // Ended while the window reloads a plane.
    {
        const std::string token = test::sign_in_to_devserver(account.server.url());
        MainWindow window;
        window.show();
        window._load_file(file);
        AnnotationsController& c = window.annotations_controller();
        settle(c);
        ASSERT_TRUE(c.sync_available());
        auto* panel = window.findChild<SelectionPanel*>();
        EXPECT_EQ(panel->sync_label()->text(), "0 saved selections synced to your account.");
        revoke_at_service(account.server.url(), token);
        window._on_z_changed(1);
        settle(c);
        EXPECT_FALSE(c.sync_available());
        EXPECT_TRUE(panel->sync_label()->text().startsWith("Could not load saved selections: ")) << panel->sync_label()->text().toStdString();
        EXPECT_FALSE(window.findChild<AnnotationPanel*>()->add_button()->isEnabled());
        panel->shape_button("rectangle")->click();
        drag(window.viewer(), QPointF(4, 4), QPointF(20, 16));
        EXPECT_FALSE(panel->save_button()->isEnabled());
        EXPECT_FALSE(panel->annotate_button()->isEnabled());
        window._on_z_changed(0);
        settle(c);
        EXPECT_EQ(panel->sync_label()->text(), "Sign in to save and sync selections.");
    }
    // Ended before a note is placed: the note is refused with the service's words, and the
    // selection panel stops offering to save at once.
    {
        const std::string token = test::sign_in_to_devserver(account.server.url());
        MainWindow window;
        window.show();
        window._load_file(file);
        AnnotationsController& c = window.annotations_controller();
        int asked = 0;
        answer_notes(c, &asked);
        settle(c);
        ASSERT_TRUE(c.sync_available());
        auto* panel = window.findChild<SelectionPanel*>();
        panel->shape_button("rectangle")->click();
        drag(window.viewer(), QPointF(4, 4), QPointF(20, 16));
        ASSERT_TRUE(panel->save_button()->isEnabled());
        revoke_at_service(account.server.url(), token);
        test::ModalCatcher catcher;
        c._on_annotation_requested(at(3, 4));
        ASSERT_EQ(catcher.seen().size(), 1u);
        EXPECT_EQ(catcher.seen()[0].title, "Annotation could not be saved");
        EXPECT_EQ(catcher.seen()[0].text, "Lumenfield could not save this annotation.\n\n"
                                          "Your Lumenfield session is no longer valid. Please sign in again.\n\n"
                                          "Your note is kept and offered again with the next note you place.");
        EXPECT_EQ(c.note_draft().note, "note 1");
        EXPECT_FALSE(c.sync_available());
        EXPECT_EQ(panel->sync_label()->text(), "Sign in to save and sync selections.");
        EXPECT_FALSE(panel->save_button()->isEnabled());
        EXPECT_FALSE(window.findChild<AnnotationPanel*>()->add_button()->isEnabled());
    }
}

TEST_F(AnnotationsWindowTest, TheWindowKeepsPaintingWhileTheServiceStalls) {
    ScopedEnv target("LUMENFIELD_DEV_ANNOTATIONS", "account");
    test::StalledServer stalled;
    ScopedEnv url("LUMENFIELD_API_BASE_URL", stalled.url().c_str());
    ASSERT_TRUE(write_file_atomically(account_session_path(), nlohmann::json{{"app_token", "stalled-test-token"}}.dump(), true));
    MainWindow window;
    ASSERT_TRUE(open_stack(window));
    AnnotationsController& c = window.annotations_controller();
    ASSERT_TRUE(c.sync_available());
    EXPECT_EQ(c.pending_reloads(), 2);
    auto* notes = window.findChild<AnnotationPanel*>();
    auto* selections = window.findChild<SelectionPanel*>();
    EXPECT_EQ(notes->hint_label()->text(), "Loading annotations for this slice...");
    EXPECT_EQ(selections->sync_label()->text(), "Loading saved selections...");
    // Until the plane's notes and selections are known, none is numbered or labelled.
    int asked = 0;
    answer_notes(c, &asked);
    c._on_annotation_requested(at(3, 4));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(window.statusBar()->currentMessage(), "Annotations for this slice are still loading. Try again in a moment.");
    selections->shape_button("rectangle")->click();
    drag(window.viewer(), QPointF(4, 4), QPointF(20, 16));
    selections->save_button()->click();
    EXPECT_EQ(window.statusBar()->currentMessage(),
              "Saved selections for this slice are still loading. Try again in a moment.");
    c._export_geojson();  // no file dialog: refused first
    EXPECT_EQ(window.statusBar()->currentMessage(), "This slice's notes are still loading. Export again in a moment.");

    // The viewer repaints and plane changes are handled while both lists wait for their answer.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            return false;
        }
    } counter;
    window.viewer()->viewport()->installEventFilter(&counter);
    window.viewer()->viewport()->update();
    QTest::qWait(200);
    EXPECT_GT(counter.paints, 0);
    window._on_z_changed(2);
    EXPECT_TRUE(notes->context_label()->text().endsWith("Z 3 | C 1")) << notes->context_label()->text().toStdString();
    window.viewer()->viewport()->update();
    const int before = counter.paints;
    QTest::qWait(200);
    EXPECT_GT(counter.paints, before);
    EXPECT_EQ(c.pending_reloads(), 4);  // still waiting; closing the window cancels them
    window.viewer()->viewport()->removeEventFilter(&counter);
}

}  // namespace
}  // namespace lumenfield
