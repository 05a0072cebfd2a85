// "Continue with Lumenfield" against the dev service, with the browser intercepted: its states,
// the sign-in poll, sign-out, failures and telemetry; and the welcome name from the profile.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <mutex>

#include "fixtures/account_fixture.h"
#include "services/account_access.h"
#include "ui/account_controller.h"
#include "ui/app_telemetry.h"
#include "ui/dialogs/account_dialog.h"
#include <QClipboard>
#include <QGuiApplication>

#include "ui/main_window.h"
#include "ui/welcome_screen.h"
#include "ui_test_support.h"

using namespace lumenfield;
using lumenfield::test::ScopedEnv;
using nlohmann::json;

namespace {

// Clicks through the account dialog's states while a replacement URL opener takes the browser's
// place and the dev service answers over HTTP. The fixture gathers two records that the tests
// compare afterwards: tracked telemetry events, under a mutex, and the addresses handed to the
// opener. A test starts a sign-in, lets the service approve, deny or hold it, then checks labels,
// buttons, the poll timer and events. The pending sign-in lives in the account manager, so a
// second dialog on the same manager picks it up. The last two tests follow the profile into the
// main window and check how the welcome name is derived.
class AccountDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        telemetry::testing_seam::observe([this](const telemetry::testing_seam::Event& e) {
            // The lock keeps the list whole should an event be reported from another thread while
            // events() reads it.
            std::lock_guard lock(_mutex);
            if (e.kind == "track") _events.push_back(e);
        });
    }
    // The observer captures this fixture, so it must be removed before the fixture is destroyed;
    // an event reported later would write to dead members.
    void TearDown() override { telemetry::testing_seam::observe(nullptr); }

    // The dialog's events, each checked to name the dialog as its source.
    std::vector<std::string> events() {
        std::lock_guard lock(_mutex);
        std::vector<std::string> names;
        for (const auto& e : _events) {
            // With start position 0, rfind matches only at the beginning, so this is a starts-with
            // test. Events of other parts of the application are skipped and cannot disturb the
            // list comparisons.
            if (e.name.rfind("desktop_account_", 0) != 0) continue;
            // value() gives the default for a missing key instead of throwing, so the event is
            // still compared and listed. A mismatch is recorded without ending the loop.
            EXPECT_EQ(e.properties.value("source", ""), AccountDialog::TELEMETRY_SOURCE);
            names.push_back(e.name);
        }
        return names;
    }

    // The opener captures this fixture and must not outlive it. Returning true tells the dialog
    // that a browser took the address; the test without a browser passes an opener that returns
    // false.
    AccountDialog::UrlOpener recorder() {
        return [this](const QUrl& url) {
            opened.push_back(url.toString().toStdString());
            return true;
        };
    }

    // Uses isHidden() rather than isVisible() because it also runs on a dialog that was never
    // shown, where isVisible() would be false for its children too. The error label is left to the
    // callers: it is hidden at the start and after sign-out, but visible after a denial.
    static void expect_signed_out_state(const AccountDialog& d) {
        EXPECT_EQ(d.title_label()->text(), "Keep exploring Lumenfield");
        EXPECT_EQ(d.status_label()->text(), "One quick step");
        EXPECT_FALSE(d.sign_in_button()->isHidden());
        EXPECT_TRUE(d.sign_out_button()->isHidden());
        EXPECT_EQ(d.close_button()->text(), "Not Now");
        EXPECT_TRUE(d.progress_bar()->isHidden());
    }

    // Grows by one for each call of the opener, so its size also tells how often a browser would
    // have been opened.
    std::vector<std::string> opened;

private:
    std::mutex _mutex;
    std::vector<telemetry::testing_seam::Event> _events;
};

TEST_F(AccountDialogTest, SignInPollAndSignOut) {
    test::SignedInAccount account({}, /*sign_in=*/false);
    AccountDialog dialog(account.manager(), nullptr, recorder());
    // The dialog has to be on screen, because the end of the sign-in is later observed as it
    // ceasing to be visible. An unshown dialog would satisfy that wait at once.
    dialog.show();
    expect_signed_out_state(dialog);
    EXPECT_TRUE(dialog.check_button()->isHidden());
    EXPECT_TRUE(dialog.error_label()->isHidden());

    QTest::mouseClick(dialog.sign_in_button(), Qt::LeftButton);
    // Fatal on purpose: the next lines read element 0, which must not be touched in an empty
    // vector.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], account.manager().get_pending_desktop_auth_url());
    // The session id is not known beforehand, so only the part of the address before it is
    // compared.
    EXPECT_EQ(opened[0].rfind(account.base_url() + "/desktop-auth/page?session_id=", 0), 0u) << opened[0];
    EXPECT_EQ(dialog.info_label()->text(), "Finish sign-in in your browser. This window will check automatically.");
    EXPECT_FALSE(dialog.check_button()->isHidden());
    EXPECT_TRUE(dialog.poll_timer()->isActive());
    // In milliseconds. The test clicks the check button instead of waiting 2.5 s for a tick.
    EXPECT_EQ(dialog.poll_timer()->interval(), 2500);
    EXPECT_TRUE(dialog.progress_bar()->isHidden());

    // The dev service approved at once: the first check completes the sign-in.
    QTest::mouseClick(dialog.check_button(), Qt::LeftButton);
    EXPECT_FALSE(dialog.poll_timer()->isActive());
    EXPECT_EQ(dialog.title_label()->text(), "You're all set");
    // The expected address comes from the snapshot cached by the sign-in, so the test does not
    // depend on which account the service hands out.
    const std::string email = (*account.manager().get_cached_portal_snapshot())["account"]["email"];
    EXPECT_EQ(dialog.info_label()->text(),
              QString::fromStdString("This device is ready to use Lumenfield.<br>" + email));
    EXPECT_TRUE(dialog.sign_in_button()->isHidden());
    EXPECT_TRUE(dialog.check_button()->isHidden());
    EXPECT_FALSE(dialog.sign_out_button()->isHidden());
    EXPECT_EQ(dialog.close_button()->text(), "Done");
    // It closes itself shortly after.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog.isVisible(); }, 10000));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const std::string token = get_account_app_token();
    EXPECT_FALSE(token.empty());

    // The same object is shown again after it has accepted itself, so sign-out is tried on a
    // dialog that already went through a whole sign-in.
    dialog.show();
    QTest::mouseClick(dialog.sign_out_button(), Qt::LeftButton);
    expect_signed_out_state(dialog);
    EXPECT_TRUE(dialog.error_label()->isHidden());
    EXPECT_TRUE(get_account_app_token().empty());
    // Comparing the whole list fixes the order and the count, so a repeated or extra account event
    // fails here as well.
    EXPECT_EQ(events(), (std::vector<std::string>{"desktop_account_sign_in_started",
                                                  "desktop_account_sign_in_completed",
                                                  "desktop_account_signed_out"}));
}

TEST_F(AccountDialogTest, DeniedAndFailedSignIns) {
    test::SignedInAccount account({}, /*sign_in=*/false);
    {
        // Nobody listens: starting fails with the transport's message and nothing opens.
        ScopedEnv url("LUMENFIELD_API_BASE_URL", "http://127.0.0.1:9");
        // This dialog lives inside the block, so it is gone before the second service address is
        // set.
        AccountDialog dialog(account.manager(), nullptr, recorder());
        QTest::mouseClick(dialog.sign_in_button(), Qt::LeftButton);
        EXPECT_TRUE(opened.empty());
        EXPECT_FALSE(dialog.error_label()->isHidden());
        EXPECT_FALSE(dialog.error_label()->text().isEmpty());
        EXPECT_FALSE(dialog.poll_timer()->isActive());
        EXPECT_TRUE(dialog.progress_bar()->isHidden());
    }
    // A sign-in nobody approves, then denied in the browser.
    test::DevServerProcess manual;
    // The account manager already exists at this point, so the test relies on the changed address
    // being picked up after its construction.
    ScopedEnv url("LUMENFIELD_API_BASE_URL", manual.url().c_str());
    AccountDialog dialog(account.manager(), nullptr, recorder());
    QTest::mouseClick(dialog.sign_in_button(), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    QTest::mouseClick(dialog.check_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.info_label()->text(), "Still waiting for browser sign-in.");
    EXPECT_TRUE(dialog.poll_timer()->isActive());
    // A check that finds the sign-in still pending must leave the button usable for another try.
    EXPECT_TRUE(dialog.check_button()->isEnabled());

    // Reopening finds the pending sign-in; the page's deny button ends it.
    AccountDialog reopened(account.manager(), nullptr, recorder());
    // Nothing was clicked in this dialog: the check button shows because the shared manager still
    // holds the pending sign-in.
    EXPECT_FALSE(reopened.check_button()->isHidden());
    ASSERT_EQ(test::answer_sign_in_page(opened[0], "deny"), 200);
    // Started by hand so that finding it stopped after the check proves that the denial stopped
    // it.
    reopened.poll_timer()->start();
    QTest::mouseClick(reopened.check_button(), Qt::LeftButton);
    EXPECT_FALSE(reopened.poll_timer()->isActive());
    EXPECT_EQ(reopened.error_label()->text(), "Sign-in was declined in the browser.");
    EXPECT_FALSE(reopened.error_label()->isHidden());
    expect_signed_out_state(reopened);
    EXPECT_TRUE(reopened.check_button()->isHidden());
    // Closing stops the first dialog's timer.
    dialog.reject();
    EXPECT_FALSE(dialog.poll_timer()->isActive());
    // The unreachable service gives started and failed, the second service gives the last started.
    // The denial seen by the reopened dialog adds no event.
    EXPECT_EQ(events(), (std::vector<std::string>{"desktop_account_sign_in_started", "desktop_account_sign_in_failed",
                                                  "desktop_account_sign_in_started"}));
}

// No browser answers: the page's address stays in view, with a Copy button, while the dialog
// keeps waiting (its "still waiting" checks do not hide it).
TEST_F(AccountDialogTest, WithoutABrowserTheLinkStaysWhileWaiting) {
    test::SignedInAccount account({}, /*sign_in=*/false);
    test::DevServerProcess manual;
    ScopedEnv url("LUMENFIELD_API_BASE_URL", manual.url().c_str());
    AccountDialog dialog(account.manager(), nullptr, [](const QUrl&) { return false; });
    dialog.show();
    EXPECT_TRUE(dialog.link_row()->isHidden());
    QTest::mouseClick(dialog.sign_in_button(), Qt::LeftButton);
    const QString address = QString::fromStdString(account.manager().get_pending_desktop_auth_url());
    ASSERT_FALSE(address.isEmpty());
    // The first pass looks at the link right after the failed opening, the second after one "still
    // waiting" check. The line after the loop covers the state after the second check.
    for (int check = 0; check < 2; ++check) {
        SCOPED_TRACE(check);
        EXPECT_FALSE(dialog.link_row()->isHidden());
        // The label holds rich text, so the address is looked for in escaped form, where an &
        // would read &amp;. The clipboard below must get the plain address.
        EXPECT_TRUE(dialog.link_label()->text().contains(address.toHtmlEscaped()));
        QTest::mouseClick(dialog.check_button(), Qt::LeftButton);
        EXPECT_EQ(dialog.info_label()->text(), "Still waiting for browser sign-in.");
    }
    EXPECT_FALSE(dialog.link_row()->isHidden());
    QTest::mouseClick(dialog.copy_link_button(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), address);
    EXPECT_EQ(dialog.copy_link_button()->text(), "Copied");
    // Reopened while the sign-in waits: the link is there too.
    AccountDialog reopened(account.manager(), nullptr, [](const QUrl&) { return false; });
    EXPECT_FALSE(reopened.link_row()->isHidden());
    dialog.reject();
}

TEST_F(AccountDialogTest, WindowRefreshesAfterTheDialog) {
    test::SignedInAccount account({}, /*sign_in=*/false);
    MainWindow window;
    // Replaced before the menu entry is triggered, so that the dialog made by the controller
    // records the address instead of opening a browser.
    window.account_controller()._open_url = recorder();
    QAction* entry = nullptr;
    for (QAction* top : window.menuBar()->actions())
        if (top->menu() != nullptr && top->text() == "Help")
            for (QAction* action : top->menu()->actions())
                if (action->text() == "Lumenfield Account...") entry = action;
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->isEnabled());
    EXPECT_EQ(window.welcome_screen()->user_name(), "");

    // The user signs in from the dialog and closes it.
    test::ModalCatcher catcher;
    // Installed before trigger(), because the dialog is dealt with while that call runs. The
    // window checks after it need the dialog to be finished.
    catcher.inspect = [](QWidget* modal) {
        auto* dialog = qobject_cast<AccountDialog*>(modal);
        // A fatal assertion leaves only this lambda, not the test; here it prevents the calls
        // below on a null pointer.
        ASSERT_NE(dialog, nullptr);
        dialog->_start_sign_in();
        dialog->_check_sign_in();
    };
    entry->trigger();
    ASSERT_EQ(catcher.seen().size(), 1u);
    EXPECT_EQ(catcher.seen()[0].title, "Continue with Lumenfield");
    EXPECT_EQ(opened.size(), 1u);
    const auto profile = *window.account_controller().manager().get_cached_portal_snapshot();
    EXPECT_EQ(window.welcome_screen()->user_name(),
              AccountController::welcome_name_from_profile(profile));
    // The comparison above would also hold if both names were empty, so this rules that out.
    EXPECT_FALSE(window.welcome_screen()->user_name().isEmpty());
    EXPECT_EQ(entry->toolTip(),
              QString::fromStdString("Signed in as " + profile["account"]["email"].get<std::string>()));
}

// A usable first name wins, with its spaces tidied: "  Ada   Mae " gives "Ada Mae". A blank one
// gives way to the first word of the full name, and without names the email's first part is used,
// so "mary-ann.smith@..." gives "Mary". An address without an @, or with nothing before it, gives
// no name. Forty letters come back shortened, and values of the wrong type count as absent instead
// of throwing.
TEST(AccountWelcomeName, FromTheStoredProfile) {
    struct Case {
        json account;
        const char* name;
    };
    const Case cases[] = {
        {json{{"first_name", "  Ada   Mae "}, {"full_name", "Ada Lovelace"}}, "Ada Mae"},
        {json{{"first_name", " "}, {"full_name", "  Grace Brewster Hopper"}}, "Grace"},
        {json{{"email", "mary-ann.smith@example.org"}}, "Mary"},
        {json{{"email", "JOHN_doe@example.org"}}, "John"},
        {json{{"email", "no-at-sign"}}, ""},
        {json{{"email", "@example.org"}}, ""},
        {json{{"first_name", std::string(40, 'x')}}, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {json{{"first_name", 7}, {"full_name", nullptr}}, ""},
        {json::array(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AccountController::welcome_name_from_profile(json{{"account", c.account}}), QString(c.name))
            << c.account.dump();
    }
    // Having no stored profile is a valid state and gives an empty name.
    EXPECT_EQ(AccountController::welcome_name_from_profile(std::nullopt), QString());
}

}  // namespace
