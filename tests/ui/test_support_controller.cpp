// The support drawer in the window: its geometry, the launcher and the Help entry, a question
// sent through the development service (contact profile stored, drawer closing by itself), the
// question prepared for a damaged file, and a request that stalls while the user closes the
// drawer and then the window.
#include <gtest/gtest.h>

#include <fstream>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <httplib.h>
#include <thread>
#include <vector>

#include "fixtures/devserver_process.h"
#include "fixtures/stalled_server.h"
#include "ui/floating_geometry.h"
#include "ui/main_window.h"
#include "ui/settings_keys.h"
#include "ui/support_controller.h"
#include "ui/support_panel.h"
#include "ui/workers/worker_shutdown.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

using test::ScopedEnv;

// Tests the support drawer at three depths: the pure geometry functions, the panel alone, and the
// panel inside a main window. Requests go to local servers reached through an environment
// variable, so the address has to be set before a question is sent. Sending and sliding both take
// time, so the tests wait for a state such as not submitting, or visible at the expected
// rectangle. The window tests share a fixture that clears the stored settings and gathers the
// drawer's widgets by object name.
TEST(SupportDrawerGeometry, DocksRightAndCentresOnShortAreas) {
    using namespace floating_geometry;
    struct Case {
        QSize area;
        int nav;
        QRect shown;
    };
    // Width 380 leaves x = 900 - 18 - 380 = 502. In the first row the height is 500 - 2 * 18 =
    // 464. The third row takes the navigation bar's 60 px off the available height, so y = 18 +
    // 384 / 5 = 94 in integer division. In the last row x is 12, where 320 - 18 - 300 would give
    // 2.
    const Case table[] = {
        {{900, 500}, 0, {900 - 18 - 380, 18, 380, 464}},             // max height 464, under the cap
        {{900, 1000}, 0, {900 - 18 - 380, 18 + (964 - 520) / 5, 380, 520}},  // y = 106
        {{900, 1000}, 60, {900 - 18 - 380, 18 + (904 - 520) / 5, 380, 520}},
        {{320, 200}, 0, {12, 18, 300, 300}},                          // never below 300 x 300
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.area.height());
        EXPECT_EQ(support_drawer_rect(c.area, c.nav, true), c.shown);
        const QRect hidden = support_drawer_rect(c.area, c.nav, false);
        // Hidden means parked 24 px beyond the right edge, at x = 924 for an area 900 wide. The
        // size stays the same, so sliding in moves the drawer without laying it out again.
        EXPECT_EQ(hidden.left(), c.area.width() + 24);
        EXPECT_EQ(hidden.size(), c.shown.size());
    }
    EXPECT_EQ(support_drawer_rect({900, 1000}, 0, true).top(), 106);
    // The navigation bar's height lifts the launcher: with 50 px of bar the bottom distance is 68,
    // so the button starts at x = 750, y = 484.
    EXPECT_EQ(support_launcher_rect({900, 600}, 50), QRect(900 - 22 - 128, 600 - 68 - 48, 128, 48));
    // The AI launcher sits above the support launcher, right edges aligned; beside it when short.
    const QRect support = support_launcher_rect({900, 600}, 0);
    const QRect ai = ai_launcher_rect({900, 600}, 0);
    EXPECT_EQ(ai.right(), support.right());
    // QRect::bottom() is the last row inside the rectangle, hence the + 1 before the gap of 10 px.
    EXPECT_EQ(ai.bottom() + 1 + 10, support.top());
    // An area 70 px high has no room for a second button above the 48 px one, so the two share a
    // top edge.
    const QRect ai_short = ai_launcher_rect({900, 70}, 0);
    EXPECT_EQ(ai_short.top(), support_launcher_rect({900, 70}, 0).top());
    EXPECT_LT(ai_short.right(), support_launcher_rect({900, 70}, 0).left());
}

// What the drawer's status line says for the service's refusals, through the worker and back.
TEST(SupportPanelAnswers, RefusalsInTheUsersWords) {
    // Declared before the variables that use its path, so the folder is removed after HOME has
    // been restored.
    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv dev{"LUMENFIELD_DEV", "1"};
    struct Case {
        int status;
        std::string body, content_type;
        QString shown;
    };
    // A refusal with an "error" text is shown in the service's own words. Without one, 409 and 429
    // have a sentence of their own, and a 500 with an HTML body falls back to a message that names
    // the status.
    const std::vector<Case> table = {
        {409, "{}", "application/json",
         "That question was already sent recently. Please wait for the email reply."},
        {409, R"({"error": "Already received."})", "application/json", "Already received."},
        {429, "{}", "application/json", "Support is temporarily rate-limited. Please try again a bit later."},
        {429, R"({"error": "Slow down."})", "application/json", "Slow down."},
        {500, "<html>oops</html>", "text/html", "Support request failed (HTTP 500)."},
    };
    // The handler reads this by reference on the server's thread. It moves on only after the panel
    // has finished with the previous answer.
    std::size_t current = 0;
    httplib::Server server;
    server.Post("/support-request", [&](const httplib::Request&, httplib::Response& r) {
        r.status = table[current].status;
        r.set_content(table[current].body, table[current].content_type.c_str());
    });
    // Binding first yields the free port, so the address is known before the thread starts to
    // serve.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    ScopedEnv url("LUMENFIELD_API_BASE_URL", base.c_str());
    // Declared before the panel that is given its address, so it outlives the panel.
    WorkerShutdown workers;
    SupportPanel panel(QStringLiteral("0123456789abcdef0123456789abcdef"), nullptr, {}, &workers);
    auto* status = panel.findChild<QLabel*>("supportStatus");
    auto* question = panel.findChild<QPlainTextEdit*>("supportQuestionInput");
    // Set once for all the cases, so a refusal must also leave the name and address in place for
    // the next send.
    panel.set_contact_profile("Ana Lima", "ana@lab.example");
    for (current = 0; current < table.size(); ++current) {
        SCOPED_TRACE(table[current].body);
        panel.set_question_text("Where are exported files written?");
        panel.findChild<QPushButton*>("supportSendButton")->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.is_submitting(); }, 15000));
        EXPECT_EQ(status->text(), table[current].shown);
        EXPECT_EQ(status->property("state").toString(), "error");
        // The question survives a refusal, so the user can send it again without retyping.
        EXPECT_EQ(question->toPlainText(), "Where are exported files written?");
    }
    // Must come before the join: the thread sits in listen_after_bind until the server is stopped.
    server.stop();
    serving.join();
}

class SupportWindowTest : public ::testing::Test {
protected:
    // The members are initialised before this runs, so HOME already points at the temporary folder
    // when the store is opened. Clearing it keeps a stored contact profile from filling in the
    // fields.
    void SetUp() override { open_settings_store()->clear(); }

    // Borrowed pointers to the drawer's widgets. They belong to the window's panel and must not be
    // used after the window is destroyed.
    struct Parts {
        SupportController& support;
        SupportPanel* panel;
        QLineEdit* name;
        QLineEdit* email;
        QPlainTextEdit* question;
        QLabel* status;
        QLabel* context_line;
        QPushButton* send;
        QPushButton* close;
    };
    // Looks the widgets up by object name, so renaming one in the panel gives a null pointer here
    // instead of a compile error.
    static Parts parts(MainWindow& window) {
        SupportController& s = window.support_controller();
        SupportPanel* p = s.panel();
        return {s,
                p,
                p->findChild<QLineEdit*>("supportNameInput"),
                p->findChild<QLineEdit*>("supportEmailInput"),
                p->findChild<QPlainTextEdit*>("supportQuestionInput"),
                p->findChild<QLabel*>("supportStatus"),
                p->findChild<QLabel*>("supportContextLine"),
                p->findChild<QPushButton*>("supportSendButton"),
                p->findChild<QPushButton*>("supportSecondaryButton")};
    }
    // Computes the open drawer's place from the current sizes of the widgets, so it stays right
    // while the layout settles or after a resize. A hidden navigation bar counts as height 0.
    static QRect shown_rect(MainWindow& window) {
        QWidget* area = window.findChild<QWidget*>("viewerContainer");
        QWidget* nav = window.findChild<QWidget*>("navScrollArea");
        return floating_geometry::support_drawer_rect(area->contentsRect().size(),
                                                      nav->isVisible() ? nav->height() : 0, true);
    }
    // Waits until the drawer has slid in and settled.
    static bool wait_open(MainWindow& window) {
        SupportPanel* panel = window.support_controller().panel();
        // Visibility alone is not enough, since the drawer is visible while it slides. The
        // rectangle is recomputed on each poll because the area may still change.
        return QTest::qWaitFor([&] { return panel->isVisible() && panel->geometry() == shown_rect(window); }, 5000);
    }
    static bool wait_closed(MainWindow& window) {
        SupportPanel* panel = window.support_controller().panel();
        return QTest::qWaitFor([&] { return !panel->isVisible(); }, 5000);
    }

    // These three depend on their order: the folder must exist before HOME is set to it, and HOME
    // is restored before the folder goes.
    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv dev{"LUMENFIELD_DEV", "1"};
};

TEST_F(SupportWindowTest, LauncherAndHelpEntryOpenTheDrawerWhichFollowsTheWindow) {
    MainWindow window;
    window.show();
    auto p = parts(window);
    QPushButton* launcher = p.support.launcher();
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher->isVisible(); }, 5000));
    EXPECT_TRUE(launcher->isEnabled());
    // With no image open the drawer says that no slide details go along.
    EXPECT_EQ(p.context_line->toolTip(), "No slide is open, so no slide details are sent.");
    test::save_screenshot(&window, "support_launcher_window");
    // Its size is the geometry's, not widened by the style sheet past the edge.
    QWidget* area = window.findChild<QWidget*>("viewerContainer");
    // (The window's layout may still settle: the launcher follows each resize of the area.)
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return launcher->geometry() == floating_geometry::support_launcher_rect(area->contentsRect().size(), 0); },
        5000));
    EXPECT_EQ(launcher->size(), QSize(128, 48));

    launcher->click();
    // The open state changes at once with the click, while the drawer's arrival at its place has
    // to be waited for.
    EXPECT_TRUE(p.support.drawer_open());
    EXPECT_FALSE(launcher->isVisible());
    EXPECT_FALSE(window.ai_launcher()->isVisible());
    ASSERT_TRUE(wait_open(window));

    // Resizing keeps it docked 18 px from the right edge.
    window.resize(1100, 700);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.panel->geometry() == shown_rect(window); }, 5000));
    // right() is the last column inside the rectangle, so the free space is width - right - 1. In
    // an area 900 wide the drawer's right() is 881, and 900 - 881 - 1 = 18.
    EXPECT_EQ(area->contentsRect().width() - p.panel->geometry().right() - 1, 18);

    p.close->click();
    EXPECT_FALSE(p.support.drawer_open());
    ASSERT_TRUE(wait_closed(window));
    EXPECT_TRUE(QTest::qWaitFor([&] { return launcher->isVisible(); }, 5000));

    QAction* entry = nullptr;
    // The entry is found by its text, and triggering it does what choosing it from the menu would
    // do.
    for (QAction* a : window.findChildren<QAction*>())
        if (a->text() == "Contact Support...") entry = a;
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->isEnabled());
    entry->trigger();
    ASSERT_TRUE(wait_open(window));
    window.close();
}

TEST_F(SupportWindowTest, DamagedFileDialogFillsInTheQuestion) {
    MainWindow window;
    window.show();
    window.complete_setup();
    auto p = parts(window);
    test::ModalCatcher catcher;
    // Presses the support button while the dialog is open. The call below blocks until the dialog
    // closes, so the click cannot come after it.
    catcher.inspect = [](QWidget* dialog) {
        for (auto* b : dialog->findChildren<QPushButton*>())
            if (b->text() == "Ask Lumenfield Support") b->click();
    };
    EXPECT_TRUE(window._show_corrupted_file_message("/data/scans/Broken Slide.SVS", "bad header"));
    EXPECT_TRUE(p.support.drawer_open());
    // The name keeps its spelling while the extension in brackets is lower-cased: "Broken
    // Slide.SVS (.svs)".
    EXPECT_EQ(p.question->toPlainText(),
              "I tried to open Broken Slide.SVS (.svs) and Lumenfield said the file may be incomplete, damaged, or "
              "mislabeled. Can you help me figure out whether the file is supported or how to recover it?");
    // With an empty path the question says "my file" and names no extension.
    EXPECT_EQ(SupportController::file_issue_question("", "it failed"),
              "I tried to open my file and it failed. Can you help me figure out whether the file is supported or "
              "how to recover it?");
    ASSERT_TRUE(wait_open(window));
    window.close();
}

// A damaged file while a question is half written and the service is away: Enter on the
// dialog closes it (Support stays shut), and asking for Support on purpose keeps the question.
TEST_F(SupportWindowTest, EnterOnTheDamagedFileDialogClosesAndAnUnsentQuestionIsKept) {
    // Started and stopped again at once, which leaves a well-formed address where nothing answers.
    test::DevServerProcess server;
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    server.stop();
    const auto broken = home.path() / "broken.svs";
    {
        std::ofstream out(broken, std::ios::binary);
        // The first four bytes are a little-endian TIFF header and the rest is not a TIFF. The
        // zero byte is added as a one-character string because a literal would end at it when
        // streamed.
        out << "II*" << std::string(1, '\0') << "not really a slide";
    }
    MainWindow window;
    window.show();
    window.complete_setup();
    auto p = parts(window);
    p.support._show_support_panel();
    ASSERT_TRUE(wait_open(window));
    p.name->setText("Ana Lima");
    p.email->setText("ana@lab.example");
    p.question->setPlainText("Why does my CZI export look dark?");
    // Closing the drawer must not discard what was typed, which the checks after each dialog rely
    // on.
    p.support._hide_support_panel();
    ASSERT_TRUE(wait_closed(window));

    test::ModalCatcher catcher;
    catcher.inspect = [](QWidget* dialog) {
        // The key goes to whatever has the focus, as it would for a user, so this tests which
        // button Enter really reaches.
        QTest::keyClick(dialog->focusWidget() != nullptr ? dialog->focusWidget() : dialog, Qt::Key_Return);
    };
    window._load_file(QString::fromStdString(broken.string()));
    ASSERT_EQ(catcher.seen().size(), 1u);
    EXPECT_EQ(catcher.seen()[0].title, "We Couldn't Open This File");
    EXPECT_FALSE(p.support.drawer_open());
    EXPECT_EQ(p.question->toPlainText(), "Why does my CZI export look dark?");

    catcher.inspect = [](QWidget* dialog) {
        for (auto* b : dialog->findChildren<QPushButton*>())
            if (b->text() == "Ask Lumenfield Support") b->click();
    };
    // The same file fails a second time, now with the support button pressed, so the two answers
    // to the dialog are compared under equal conditions.
    window._load_file(QString::fromStdString(broken.string()));
    EXPECT_TRUE(p.support.drawer_open());
    // The prepared question about the damaged file must not overwrite the unsent one. The status
    // bar tells the user why the expected text is not there.
    EXPECT_EQ(p.question->toPlainText(), "Why does my CZI export look dark?");
    EXPECT_EQ(window.statusBar()->currentMessage(), "Your unsent question is kept in the Support panel.");
}

// "Send Question" says why it is disabled, beside it.
TEST(SupportPanelAnswers, DisabledSendSaysWhy) {
    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    WorkerShutdown workers;
    SupportPanel panel(QStringLiteral("0123456789abcdef0123456789abcdef"), nullptr, {}, &workers);
    // The panel has to be shown, because isVisible() is false for a child of a hidden parent and
    // the last check would fail.
    panel.show();
    auto* name = panel.findChild<QLineEdit*>("supportNameInput");
    auto* email = panel.findChild<QLineEdit*>("supportEmailInput");
    auto* question = panel.findChild<QPlainTextEdit*>("supportQuestionInput");
    auto* send = panel.findChild<QPushButton*>("supportSendButton");
    struct Case {
        const char *name, *email, *question, *reason;
    };
    // Each of the first four rows has one thing wrong and the last has none. The address "ana@lab"
    // is refused for lacking a dot in its domain, and a question of blanks counts as empty.
    for (const Case& c : std::vector<Case>{
             {"", "ana@lab.example", "Hello?", "Enter your name to send."},
             {"Ana", "", "Hello?", "Enter your e-mail address to send."},
             {"Ana", "ana@lab", "Hello?", "Enter a valid e-mail address (like name@example.org) to send."},
             {"Ana", "ana@lab.example", "  ", "Type your question to send."},
             {"Ana", "ana@lab.example", "Hello?", ""},
         }) {
        SCOPED_TRACE(c.reason);
        name->setText(c.name);
        email->setText(c.email);
        question->setPlainText(c.question);
        // The button and the reason must agree: enabled with no reason shown, or disabled with
        // one.
        EXPECT_EQ(send->isEnabled(), std::string(c.reason).empty());
        EXPECT_EQ(panel.send_reason_label()->text(), c.reason);
        EXPECT_EQ(panel.send_reason_label()->isVisible(), !std::string(c.reason).empty());
    }
}

TEST_F(SupportWindowTest, SentQuestionStoresTheProfileAndTheDrawerClosesByItself) {
    test::DevServerProcess server;
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    const auto tiff = home.path() / "cells.tif";
    // A stack of three planes, 40 x 60 pixels each, is enough for the drawer to have slide details
    // to send.
    test::run_python("import numpy, tifffile\n"
                     "tifffile.imwrite(r'" + tiff.string() + "', numpy.zeros((3, 40, 60), numpy.uint16))\n");
    MainWindow window;
    window.show();
    window._load_file(QString::fromStdString(tiff.string()));
    ASSERT_TRUE(window.has_image());
    auto p = parts(window);
    window.support_controller()._show_support_panel();
    ASSERT_TRUE(wait_open(window));
    EXPECT_TRUE(p.context_line->toolTip().startsWith("Slide details sent: cells.tif (format, size, plane"))
        << p.context_line->toolTip().toStdString();
    test::save_screenshot(&window, "support_drawer_window");

    p.name->setText("  Ana   Lima ");
    p.email->setText("Ana@Lab.example");
    p.question->setPlainText("How do I export the current plane as TIFF?");
    // An unsent question counts as pending work for both the controller and the window. Both must
    // drop it once the question has gone out.
    EXPECT_TRUE(p.support.has_pending_work());
    EXPECT_TRUE(window.has_pending_user_work());  // an automatic restart waits for it
    ASSERT_TRUE(p.send->isEnabled());
    p.send->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p.panel->is_submitting(); }, 15000));
    EXPECT_EQ(p.status->text(), "Question sent. We will reply by email within 24 hours.");
    test::save_screenshot(&window, "support_drawer_sent");
    EXPECT_EQ(p.question->toPlainText(), "");
    EXPECT_FALSE(p.support.has_pending_work());
    EXPECT_FALSE(window.has_pending_user_work());
    EXPECT_EQ(window.statusBar()->currentMessage(),
              "Support request sent. Lumenfield will reply by email within 24 hours.");
    {
        // Opens the store afresh, so the values come from what was saved and not from the text
        // fields.
        auto store = open_settings_store();
        EXPECT_EQ(store->value(settings_keys::SUPPORT_NAME).toString(), "Ana Lima");
        EXPECT_EQ(store->value(settings_keys::SUPPORT_EMAIL).toString(), "ana@lab.example");
    }
    QTimer* auto_close = p.support.auto_close_timer();
    EXPECT_TRUE(auto_close->isActive());
    // The drawer stays for 2.2 seconds after a successful send so the confirmation can be read.
    // The wait below allows 5 seconds, which covers the delay and the slide out.
    EXPECT_EQ(auto_close->interval(), 2200);
    ASSERT_TRUE(wait_closed(window));
    EXPECT_FALSE(p.support.drawer_open());
    // The launcher pair is back, each at its own rectangle: compact, as over every image.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.ai_launcher()->isVisible(); }, 5000));
    QWidget* area = window.findChild<QWidget*>("viewerContainer");
    QWidget* nav = window.findChild<QWidget*>("navScrollArea");
    // Both rectangles are compared in one condition, since the area may still be resizing and the
    // two launchers have to be right at the same moment.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const QSize size = area->contentsRect().size();
            return window.ai_launcher()->geometry() == floating_geometry::compact_ai_launcher_rect(size, nav->height()) &&
                   p.support.launcher()->geometry() ==
                       floating_geometry::compact_support_launcher_rect(size, nav->height());
        },
        5000));
    EXPECT_EQ(window.ai_launcher()->size(), QSize(52, 32));
    EXPECT_EQ(window.ai_launcher()->text(), "AI");

    // The service got the slide's details with the question.
    httplib::Client client(server.url());
    // Asks the development server for what it received, which proves the details left the program
    // and were not merely shown in the drawer.
    auto listed = client.Get("/dev/support-requests");
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->body.find("cells.tif"), std::string::npos) << listed->body;
    EXPECT_NE(listed->body.find("Ana Lima"), std::string::npos);
    window.close();
}

TEST_F(SupportWindowTest, StalledRequestKeepsTheDrawerUntilTheWindowCloses) {
    test::StalledServer stalled;
    ScopedEnv url("LUMENFIELD_API_BASE_URL", stalled.url().c_str());
    // Held by pointer so that the test can destroy the window itself and still run the event loop
    // afterwards.
    auto window = std::make_unique<MainWindow>();
    window->show();
    auto p = parts(*window);
    window->support_controller()._show_support_panel();
    ASSERT_TRUE(wait_open(*window));
    p.panel->set_contact_profile("Ana Lima", "ana@lab.example");
    p.panel->set_question_text("Why does the remote slide never finish loading?");
    p.send->click();
    // Submission starts within the click, so the state can be checked without waiting. The server
    // never completes the answer, which keeps it in this state.
    ASSERT_TRUE(p.panel->is_submitting());
    EXPECT_TRUE(window->has_pending_user_work());
    EXPECT_EQ(window->workers().running_count(), 1);

    // Neither close control nor the auto-close path lets it go while the request is in flight.
    EXPECT_FALSE(p.close->isEnabled());
    // Calls the controller directly, because the disabled close button cannot be clicked. It must
    // refuse and say why.
    window->support_controller()._hide_support_panel();
    EXPECT_EQ(window->statusBar()->currentMessage(), "Wait for the current support request to finish sending.");
    EXPECT_TRUE(p.support.drawer_open());
    // Gives a slide out time to happen, so a drawer that was merely late to hide would be caught
    // here.
    QTest::qWait(300);
    EXPECT_TRUE(p.panel->isVisible());

    // Closing the window ends the request through the worker register.
    EXPECT_TRUE(window->close());
    EXPECT_EQ(window->workers().running_count(), 0);
    window.reset();
    QTest::qWait(50);  // queued signals of the ended worker reach nobody
}

}  // namespace
}  // namespace lumenfield
