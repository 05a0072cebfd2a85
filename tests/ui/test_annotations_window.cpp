// Notes in the window end to end: developer annotation mode (memory only), and the signed-in
// account on the development service, with reloads that finish off the window's thread and are
// dropped when their plane is no longer shown.
#include <QPushButton>
#include <QSignalSpy>
#include <QListWidget>
#include <QStatusBar>

#include "fixtures/devserver_account.h"
#include "fixtures/devserver_process.h"
#include "ui/annotation_panel.h"
#include "ui/annotations_controller.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "ui/selection_panel.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

using test::ScopedEnv;

class AnnotationsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        _stack = _dir.path() / "stack.tif";
        test::run_python("import numpy, tifffile\n"
                         "tifffile.imwrite(r'" + _stack.string() + "', numpy.ones((3, 24, 32), numpy.uint16) * 7,"
                         " imagej=True, metadata={'axes': 'ZYX'})\n");
    }
    static void answer_notes(AnnotationsController& c, int* asked) {
        c._ask_note = [asked](int64_t marker, const QStringList&, const QString&) {
            ++*asked;
            return std::optional<std::pair<QString, QString>>({QStringLiteral(" note %1 ").arg(marker), "Tumour"});
        };
        c._confirm = [](const QString&, const QString&) { return true; };
    }
    static OrderedJson at(double x, double y) { return {{"x_px", x}, {"y_px", y}, {"scene_x", x}, {"scene_y", y}}; }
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
    window.show();
    window._load_file(QString::fromStdString(_stack.string()));
    ASSERT_TRUE(window.has_image());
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
    ScopedEnv target("LUMENFIELD_DEV_ANNOTATIONS", "account");
    test::DevServerProcess server({"--auto-approve"});
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    test::sign_in_to_devserver(server.url());
    MainWindow window;
    window.show();
    window._load_file(QString::fromStdString(_stack.string()));
    ASSERT_TRUE(window.has_image());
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

}  // namespace
}  // namespace lumenfield
