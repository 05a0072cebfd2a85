// The window's update workflow against a stand-in release host: checks, silent downloads, the
// ready prompt, retries, mandatory enforcement, the install hand-over and stopping at close.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <filesystem>

#include "fixtures/test_support.h"
#include "fixtures/update_host.h"
#include "ui_test_support.h"
#include "services/update_install.h"
#include "ui/feature_host.h"
#include "ui/settings_keys.h"
#include "ui/update_controller.h"
#include "ui/workers/worker_shutdown.h"

using namespace lumenfield;
using namespace lumenfield::testing;
namespace fs = std::filesystem;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Drives an UpdateController through its checks, downloads and installs, with the desktop, the
// process launcher and the release host replaced by recorders that the tests read afterwards.
// SetUp builds the host environment and an old program file, a test publishes and announces a
// release, make() creates the controller, and check_and_wait() runs the event loop until both
// workers are idle. Dialogs never open in the workflow tests: the answerer stores the
// specification and takes the next queued answer, so answers must be queued before the step that
// asks. Two further tests cover the real dialog and the disk-image check by themselves.
class FakeHost : public FeatureHost {
public:
    explicit FakeHost(const fs::path& settings_file)
        : store(QString::fromStdString(settings_file.string()), QSettings::IniFormat) {}
    std::optional<OpenImage> open_image() const override { return std::nullopt; }
    QWidget* dialog_parent() override { return &parent; }
    QSettings& settings() override { return store; }
    // Keeps only the title and returns at once, because a real message box would block the test
    // inside its own event loop.
    int _show_styled_message(const QString& title, const QString&, QMessageBox::Icon, const QString&, bool) override {
        boxes << title;
        return 0;
    }
    void show_status_message(const QString& text, int) override { statuses << text; }
    // The controller's workers are registered with this object, which is how a test can stop them
    // the way a closing window does.
    WorkerShutdown& workers() override { return shutdown; }

    QWidget parent;
    QSettings store;
    WorkerShutdown shutdown;
    QStringList boxes, statuses;
};

}  // namespace

class UpdateWorkflow : public ::testing::Test {
protected:
    // Runs before make(), which relies on both the fake host and the program file under dir/app.
    // The cache and the settings file live in the same temporary directory, so no state passes
    // from one test to the next.
    void SetUp() override {
        run = std::make_unique<UpdateDevRun>(host, signer.public_key_line(), dir / "cache");
        fake = std::make_unique<FakeHost>(dir / "settings.ini");
        fs::create_directories(dir / "app");
        test::write_bytes(dir / "app" / "lumenfield.exe", "MZ old");
    }
    // The controller goes first because it holds a reference to the fake host. Stopping the
    // workers afterwards keeps a transfer from outliving the temporary directory and the release
    // host, which are destroyed later with the fixture.
    void TearDown() override {
        controller.reset();
        fake->shutdown.stop_all();
    }
    // A controller on a packaged Windows installation at dir/app (installs are recorded, not run).
    UpdateController& make(UpdateController::Hooks hooks = {}) {
        // Only hooks the test left empty are filled in, so a test can replace one and keep the
        // recording versions of the others.
        if (!hooks.quit_application) hooks.quit_application = [this] { ++quits; };
        if (!hooks.open_url) hooks.open_url = [this](const QString& url) { opened << url; };
        // The last activity lies at the epoch, so the user counts as idle for decades and recent
        // input does not hold back an automatic restart.
        if (!hooks.last_user_activity) hooks.last_user_activity = [] { return QDateTime::fromSecsSinceEpoch(0, Qt::UTC); };
        UpdateController::Platform platform;
        platform.system = QStringLiteral("Windows");
        platform.packaged = true;
        platform.executable = QString::fromStdString((dir / "app" / "lumenfield.exe").string());
        // A fixed number that the install test expects to find again in the environment of the
        // started script.
        platform.process_id = 4242;
        platform.start_detached = [this](const QString& program, const QStringList& args, const QString& wd,
                                         const std::map<QString, QString>& env) {
            started.push_back({program, args, wd, env});
            // Reports a successful launch although nothing was started, so the controller goes on
            // to quit, which is only counted.
            return true;
        };
        controller = std::make_unique<UpdateController>(*fake, hooks, &check_action, nullptr, platform);
        controller->dialog_answerer = [this](const UpdateDialogSpec& spec) {
            dialogs.push_back(spec);
            // With no answer queued the dialog behaves as if it had been closed. Answers are used
            // in order, one for each dialog.
            return answers.empty() ? spec.close_action : answers.takeFirst();
        };
        return *controller;
    }
    // Runs one unrequested check and returns when the controller is idle again. A failed assertion
    // here leaves only this helper, not the calling test, so the test's own expectations still run
    // afterwards.
    void check_and_wait(bool expect_download) {
        // Both spies exist before the check starts, so a signal sent early is still counted.
        QSignalSpy checked(controller.get(), &UpdateController::check_finished);
        QSignalSpy downloaded(controller.get(), &UpdateController::download_finished);
        controller->_start_update_check(false);
        ASSERT_TRUE(checked.wait(20000));
        if (expect_download) {
            // The download can finish while the line above is still waiting for the check. Waiting
            // again for a signal that has already come would run into the timeout, hence the look
            // at the count first.
            ASSERT_TRUE(downloaded.count() > 0 || downloaded.wait(20000));
        }
        // The signals can arrive before the running flags are cleared, and a check started in
        // between would be refused as already in progress.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !controller->download_running() && !controller->check_running(); }, 20000));
    }
    void announce_mandatory(const std::string& name, nlohmann::json extra_policy = nlohmann::json::object()) {
        nlohmann::json policy = {{"mandatory", {{"enabled", true}}}};
        // The merge replaces whole top-level keys. An extra policy with its own "mandatory" entry
        // must therefore repeat "enabled", or the flag set above is lost.
        policy.update(extra_policy);
        host.announce("1.6.0", "Windows", name, policy);
    }

    // Filled by position in make(), so the field order must stay program, arguments, working
    // directory, environment.
    struct Started {
        QString program;
        QStringList args;
        QString working_dir;
        std::map<QString, QString> env;
    };
    // The order of these members matters: they are destroyed from the bottom up. The controller
    // goes before the action and the fake host it points to, and the development run goes before
    // the directory and the release host it was built on.
    MinisignSigner signer{"UIKEY001"};
    UpdateHost host;
    test::TempDir dir;
    std::unique_ptr<UpdateDevRun> run;
    std::unique_ptr<FakeHost> fake;
    QAction check_action{QStringLiteral("Check for Updates...")};
    std::unique_ptr<UpdateController> controller;
    std::vector<UpdateDialogSpec> dialogs;
    QStringList answers;
    std::vector<Started> started;
    QStringList opened;
    int quits = 0;
};

TEST_F(UpdateWorkflow, GoodUpdateInstallsThroughTheReadyPrompt) {
    host.publish("lumenfield.exe", "MZ new program", signer);
    host.announce("1.6.0", "Windows", "lumenfield.exe");
    auto& c = make();
    // Queued before the check, because the ready prompt opens as soon as the download has been
    // verified.
    answers << QStringLiteral("restart");
    check_and_wait(true);

    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Update ready");
    EXPECT_EQ(dialogs[0].actions.front().label, "Later");
    EXPECT_EQ(dialogs[0].details.front(), "Lumenfield 1.6.0 has been downloaded and verified.");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, "cmd");
    // The script is named without a directory, so it is found only through the working directory.
    // That is why the file is read back from working_dir below.
    EXPECT_EQ(started[0].args, (QStringList{"/d", "/c", "lumenfield-1.6.0.update.bat"}));
    EXPECT_EQ(started[0].env.at(UPDATE_ENV_PID), "4242");
    EXPECT_EQ(started[0].env.at(UPDATE_ENV_SOURCE), c.downloaded_path());
    EXPECT_EQ(test::read_bytes(fs::path(started[0].working_dir.toStdString()) / "lumenfield-1.6.0.update.bat"),
              windows_update_script());
    EXPECT_EQ(quits, 1);
    // The pending-install record is on disk before the program quits.
    QSettings reread(QString::fromStdString((dir / "settings.ini").string()), QSettings::IniFormat);
    EXPECT_EQ(reread.value(settings_keys::UPDATES_PENDING_INSTALL_VERSION).toString(), "1.6.0");
    EXPECT_FALSE(reread.value(settings_keys::UPDATES_PENDING_INSTALL_STARTED_AT).toString().isEmpty());

    // The next start of 1.5.34 leaves the record; a start of the new version confirms and clears it.
    c._track_completed_update_if_any();
    // The running program is 1.5.34 and the record names 1.6.0, so the update has not taken effect
    // yet and the record must stay.
    EXPECT_EQ(fake->store.value(settings_keys::UPDATES_PENDING_INSTALL_VERSION).toString(), "1.6.0");
    // The running version cannot change inside a test, so the record is changed to match it
    // instead. To the controller this looks like the first start after a finished update.
    fake->store.setValue(settings_keys::UPDATES_PENDING_INSTALL_VERSION, "1.5.34");
    c._track_completed_update_if_any();
    EXPECT_FALSE(fake->store.contains(settings_keys::UPDATES_PENDING_INSTALL_VERSION));
}

TEST_F(UpdateWorkflow, FileChangedAfterDownloadFallsBackAndClearsTheRecord) {
    host.publish("lumenfield.exe", "MZ new program", signer);
    host.announce("1.6.0", "Windows", "lumenfield.exe");
    auto& c = make();
    // Declining the prompt keeps the verified file and its path without starting an install, which
    // leaves time to alter the file.
    answers << QStringLiteral("later");
    check_and_wait(true);
    ASSERT_TRUE(c.downloaded_update());
    // Changes the bytes after the download was verified. The install step has to hash the file
    // again, since the earlier result no longer describes what is on disk.
    test::write_bytes(c.downloaded_path().toStdString(), "MZ swapped");
    // This answer is for the failure dialog that replaces the hand-over.
    answers << QStringLiteral("later");
    c._restart_to_update(*c.downloaded_update(), c.downloaded_path(), false);
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(dialogs.back().title, "Update failed");
    EXPECT_EQ(dialogs.back().details.front(), "Downloaded update failed SHA-256 integrity validation.");
    EXPECT_FALSE(fake->store.contains(settings_keys::UPDATES_PENDING_INSTALL_VERSION));
}

TEST_F(UpdateWorkflow, MandatoryEnforcementFollowsTheClock) {
    auto& c = make();
    // First seen on 10 December at 12:00, 72 hours of grace end on 13 December at 12:00.
    UpdateInfo update{.version = "1.6.0", .mandatory = true, .grace_period_hours = 72};
    // The controller reads its clock from this variable in a development run, so days can pass
    // without waiting.
    run->set("LUMENFIELD_DEV_NOW", "2026-12-10T12:00:00Z");
    c._remember_mandatory_update(update);
    c._remember_mandatory_update(update);  // never overwritten
    // The version is part of the key, so a later mandatory release gets a grace period of its own.
    EXPECT_EQ(fake->store.value("updates/mandatory_first_seen/1.6.0").toString(), "2026-12-10T12:00:00+00:00");
    const struct {
        const char* now;
        // The cases lie 48 hours, one second less than 72 hours, and exactly 72 hours after first
        // sight. The last one shows that the limit itself already counts as enforced.
        bool enforced;
    } cases[] = {{"2026-12-12T12:00:00Z", false}, {"2026-12-13T11:59:59Z", false}, {"2026-12-13T12:00:00Z", true}};
    for (const auto& k : cases) {
        run->set("LUMENFIELD_DEV_NOW", k.now);
        EXPECT_EQ(c._mandatory_update_is_enforced(update), k.enforced) << k.now;
    }
    // enforce_after in the past: enforced at first sight.
    UpdateInfo urgent{.version = "1.7.0", .mandatory = true};
    // The clock still stands at 13 December from the last case, twelve days past this date. No
    // first sight was remembered for 1.7.0, so the date alone decides.
    urgent.enforce_after = parse_iso_time("2026-12-01T00:00:00Z", false);
    EXPECT_TRUE(c._mandatory_update_is_enforced(urgent));
    // A passed date has no force by itself; the update must also be marked mandatory.
    urgent.mandatory = false;
    EXPECT_FALSE(c._mandatory_update_is_enforced(urgent));
}

TEST_F(UpdateWorkflow, AutomaticRestartWaitsForTheUsersWork) {
    bool support_busy = true;
    bool image = false;
    // The hooks capture the local flags by reference, so the test changes the user's situation
    // without building a new controller. The empty ones at the end are left for make() to fill.
    auto& c = make({[&] { return image; }, [] { return false; }, [&] { return support_busy; }, {}, {}, {}});
    UpdateInfo update{.version = "1.6.0", .mandatory = true};
    // Support work in progress is enough to hold back the restart, even with no image open.
    EXPECT_FALSE(c._should_restart_update_automatically(update));
    support_busy = false;
    EXPECT_TRUE(c._should_restart_update_automatically(update));
    image = true;
    EXPECT_FALSE(c._should_restart_update_automatically(update));
}

TEST_F(UpdateWorkflow, RetriesCountPerVersionAndStopAtTheCap) {
    // The program file is announced but never hosted, so its download fails on each pass while the
    // check itself succeeds.
    host.announce("1.6.0", "Windows", "missing.exe", {{"retry_after_minutes", 30}},
                  {{"checksum_sha256", std::string(64, 'a')}});
    host.files().put("/files/missing.exe.minisig", HostedFile{.body = signer.sign("x")});
    auto& c = make();
    std::vector<int> delays;
    for (int i = 0; i < 6; ++i) {
        check_and_wait(true);
        // The interval is in milliseconds, so 60000 gives minutes; 0 stands for no retry planned.
        delays.push_back(c.retry_timer()->isActive() ? c.retry_timer()->interval() / 60000 : 0);
        // Stopped so that the timer cannot start a check of its own; the loop makes the next
        // attempt at once.
        c.retry_timer()->stop();
    }
    // The delay is the number of failures so far times the announced 30 minutes, so the fifth
    // gives 5 * 30 = 150. The sixth failure plans nothing more.
    EXPECT_EQ(delays, (std::vector<int>{30, 60, 90, 120, 150, 0}));
    EXPECT_TRUE(dialogs.empty());
}

// A refused transfer is not retried by the retry timer; the next check fetches the file afresh,
// so a transfer damaged on the way does not keep the right file out for good.
TEST_F(UpdateWorkflow, IntegrityFailureIsNotRetriedButTheNextCheckFetchesAfresh) {
    host.publish("lumenfield.exe", "MZ new program", signer);
    // Replaces the program's bytes only. The signature and the announced checksum still belong to
    // the first content, so the transfer completes and is then refused.
    host.files().put("/files/lumenfield.exe", HostedFile{.body = "MZ something else"});
    host.announce("1.6.0", "Windows", "lumenfield.exe");
    auto& c = make();
    check_and_wait(true);
    EXPECT_FALSE(c.retry_timer()->isActive());
    EXPECT_FALSE(c.downloaded_update());
    host.files().put("/files/lumenfield.exe", HostedFile{.body = "MZ new program"});
    // Forgets the requests of the first attempt, so the count below covers the second check alone.
    host.files().clear_log();
    check_and_wait(true);
    // Exactly one request: the refused bytes were not reused, and the good file was fetched once.
    EXPECT_EQ(host.files().count("GET", "/files/lumenfield.exe"), 1);
    EXPECT_TRUE(c.downloaded_update());
}

TEST_F(UpdateWorkflow, ClosingDuringASilentDownloadKeepsThePartial) {
    const std::string bytes(2 * 1024 * 1024, 'z');
    host.publish("lumenfield.exe", bytes, signer);
    // Set by the release host while the test polls it, hence atomic.
    std::atomic<bool> stalled{false};
    // The host sends a quarter of the file, 512 KiB of 2 MiB, and then holds the connection open
    // until release().
    host.files().put("/files/lumenfield.exe", HostedFile{.body = bytes, .stall_after = 512 * 1024, .set_when_stalled = &stalled});
    host.announce("1.6.0", "Windows", "lumenfield.exe");
    auto& c = make();
    // check_and_wait() cannot be used here: it waits for the download to end, and this one stays
    // stalled until it is stopped.
    QSignalSpy checked(&c, &UpdateController::check_finished);
    c._start_update_check(false);
    ASSERT_TRUE(checked.wait(20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stalled.load(); }, 20000));
    QTest::qWait(200);
    // The workers are stopped while the host is still stalled. release() comes only after the
    // download has ended, so it cannot have ended by running to completion.
    EXPECT_EQ(fake->shutdown.stop_all(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.download_running(); }, 5000));
    host.files().release();
    const fs::path partial = dir / "cache" / "Lumenfield" / "Updates" / "lumenfield-1.6.0.exe.part";
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_FALSE(c.retry_timer()->isActive());  // a cancellation is not a failure
}

TEST_F(UpdateWorkflow, AutomaticChecksAndManualRefusal) {
    auto& c = make();
    // Development runs never check on their own.
    c._auto_check_for_updates();
    EXPECT_FALSE(c.check_running());
    run->set("LUMENFIELD_DEV", "");
    // Without a set clock the controller uses the real time, against which the two stored times
    // below are chosen.
    run->set("LUMENFIELD_DEV_NOW", "");
    // A check three hours ago is too recent for an automatic one to run again.
    fake->store.setValue(settings_keys::UPDATES_LAST_CHECKED_AT,
                         QString::fromStdString(format_iso_time(std::chrono::time_point_cast<std::chrono::seconds>(
                                                                    std::chrono::system_clock::now()) -
                                                                std::chrono::hours(3))));
    c._auto_check_for_updates();
    EXPECT_FALSE(c.check_running());
    fake->store.setValue(settings_keys::UPDATES_LAST_CHECKED_AT, "2020-01-01T00:00:00");
    QSignalSpy checked(&c, &UpdateController::check_finished);
    c._auto_check_for_updates();
    EXPECT_TRUE(c.check_running());
    // The menu action is disabled while a check runs, but the handler can still be called
    // directly, so it needs the refusal tested next.
    EXPECT_FALSE(check_action.isEnabled());
    c._check_for_updates();
    EXPECT_TRUE(fake->statuses.contains("An update check is already in progress."));
    ASSERT_TRUE(checked.wait(30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return check_action.isEnabled(); }, 5000));
}

// With no update source set up, an automatic check says nothing and a requested one says so in
// one sentence; a failed check names one reason, not every source it tried.
TEST_F(UpdateWorkflow, NothingSetUpSaysNothingOnItsOwn) {
    run->set("LUMENFIELD_API_BASE_URL", "");
    run->set("LUMENFIELD_DEV_RELEASE_REPOSITORY", "");
    // A build with its own update source would contact it here, and the silence expected below
    // would prove nothing, so the test stops at this point.
    ASSERT_FALSE(UpdateController::updates_configured()) << "this build has an update source compiled in";
    auto& c = make();
    QSignalSpy checked(&c, &UpdateController::check_finished);
    c._start_update_check(false);
    // With nothing to contact, the check may finish inside the call above; waiting alone would
    // then miss the signal.
    ASSERT_TRUE(checked.count() > 0 || checked.wait(30000));
    EXPECT_TRUE(fake->boxes.isEmpty());
    EXPECT_TRUE(fake->statuses.isEmpty()) << fake->statuses.join(" | ").toStdString();
    // A request made while the first check is still winding down would get the "already in
    // progress" message instead of the box.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.check_running(); }, 5000));
    c._check_for_updates();
    // The request is refused before any worker starts.
    EXPECT_FALSE(c.check_running());
    EXPECT_EQ(fake->boxes, QStringList{"Updates are not set up"});

    struct Case {
        const char *raw, *shown;
    };
    // The raw text can hold one line per source tried. An HTTP status becomes a service error with
    // its number, a failed connection becomes network advice, and a plain sentence passes through
    // unchanged.
    for (const Case& k : std::vector<Case>{
             {"App config check failed: HTTP 503\nGitHub fallback failed: No release repository is configured for "
              "this build.",
              "The update service is not working right now (error 503). Try again later."},
             {"App config check failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server\n"
              "GitHub fallback failed: Could not resolve host: api.github.com",
              "The update service could not be reached. Check the network connection and try again later."},
             {"App config did not include a latest desktop version.",
              "App config did not include a latest desktop version."},
         }) {
        EXPECT_EQ(UpdateController::update_check_failure_text(QString::fromLatin1(k.raw)), QString::fromLatin1(k.shown));
    }
}

TEST(UpdateActionDialog, ButtonsAndClosing) {
    UpdateDialogSpec spec;
    spec.title = QStringLiteral("Update ready");
    spec.heading = QStringLiteral("Update ready. Restart now?");
    spec.details << QStringLiteral("Lumenfield 1.6.0 has been downloaded and verified.") << QString()
                 << QStringLiteral("You are currently running 1.5.34.");
    spec.actions = {{QStringLiteral("quit"), QStringLiteral("Quit")},
                    {QStringLiteral("release_notes"), QStringLiteral("Release notes")},
                    {QStringLiteral("restart"), QStringLiteral("Restart now"), QStringLiteral("primary"), 0, true}};
    spec.severity = QStringLiteral("warning");
    spec.close_action = QStringLiteral("quit");
    test::ModalCatcher catcher;
    // Starts at -1 so that a dialog that was never inspected cannot pass for one with no details.
    int details = -1;
    QString default_key, variant;
    // Runs while run_update_action_dialog() blocks in the modal dialog, so what it finds is copied
    // out and compared after the call returns.
    catcher.inspect = [&](QWidget* dialog) {
        EXPECT_EQ(dialog->objectName(), "updateActionDialog");
        details = dialog->findChildren<QLabel*>(QStringLiteral("updateDialogDetail")).size();
        for (auto* button : dialog->findChildren<QPushButton*>()) {
            EXPECT_EQ(button->height(), 38);
            if (button->isDefault()) {
                default_key = button->text();
                variant = button->property("variant").toString();
            }
        }
        test::save_screenshot(dialog, "update_ready_dialog");
    };
    // Closed without a button: the close action.
    EXPECT_EQ(run_update_action_dialog(nullptr, spec), "quit");
    EXPECT_EQ(details, 2);  // the empty detail is left out
    EXPECT_EQ(default_key, "Restart now");
    EXPECT_EQ(variant, "primary");
    // Without a close action, closing returns the key of the action marked as default.
    spec.close_action.clear();
    EXPECT_EQ(run_update_action_dialog(nullptr, spec), "restart");
}

// The disk-image check with stand-in hdiutil and codesign on the search path: the first system
// entity with a mount point is used, its bundle is verified, and the image is always detached.
TEST(UpdateDiskImage, VerifiedWithTheSystemTools) {
    test::TempDir dir;
    const fs::path bin = dir / "bin";
    // The space in the path shows that the mount point reaches codesign as one unbroken path.
    const fs::path mount = dir / "mnt point";
    fs::create_directories(bin);
    fs::create_directories(mount / "Lumenfield.app" / "Contents" / "MacOS");
    const fs::path log = dir / "calls.log";
    // Writes a shell script that logs its name and arguments before running the given body. The
    // log therefore shows which tools were called and how.
    auto tool = [&](const char* name, const std::string& body) {
        test::write_bytes(bin / name, "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> '" + log.string() + "'\n" + body);
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    // Only "attach" prints a property list; "detach" is just logged. The first entity has no mount
    // point and must be skipped, so disk7s1 is the one to verify and detach.
    tool("hdiutil",
         "if [ \"$1\" = attach ]; then cat <<'PLIST'\n"
         "<?xml version=\"1.0\"?><plist><dict><key>system-entities</key><array>"
         "<dict><key>dev-entry</key><string>/dev/disk7</string></dict>"
         "<dict><key>dev-entry</key><string>/dev/disk7s1</string><key>mount-point</key><string>" +
             (mount).string() +
             "</string></dict></array></dict></plist>\nPLIST\nfi\n");
    // The test succeeds while the variable is empty or unset, so the script's exit status follows
    // the environment and one script serves both outcomes.
    tool("codesign", "[ -z \"${STANDIN_CODESIGN_FAIL:-}\" ]\n");
    const QByteArray old_path = qgetenv("PATH");
    // Put in front of the old path, so the scripts are found before real tools while the shell
    // still finds cat.
    qputenv("PATH", QByteArray::fromStdString(bin.string()) + ":" + old_path);
    // The image file need not exist, because the hdiutil script never opens its argument.
    EXPECT_TRUE(UpdateController::_verify_macos_dmg_update(QStringLiteral("/tmp/x.dmg")));
    std::string calls = test::read_bytes(log);
    EXPECT_NE(calls.find("codesign --verify --deep --strict " + (mount / "Lumenfield.app").string()), std::string::npos) << calls;
    EXPECT_NE(calls.find("hdiutil detach /dev/disk7s1"), std::string::npos) << calls;

    qputenv("STANDIN_CODESIGN_FAIL", "1");
    EXPECT_FALSE(UpdateController::_verify_macos_dmg_update(QStringLiteral("/tmp/x.dmg")));
    qunsetenv("STANDIN_CODESIGN_FAIL");
    // An image without a program bundle must be refused before codesign is called, yet still be
    // detached.
    fs::remove_all(mount / "Lumenfield.app");
    // Removes the earlier calls, or the search for codesign below would find them.
    fs::remove(log);
    EXPECT_FALSE(UpdateController::_verify_macos_dmg_update(QStringLiteral("/tmp/x.dmg")));
    calls = test::read_bytes(log);
    EXPECT_EQ(calls.find("codesign"), std::string::npos);
    EXPECT_NE(calls.find("hdiutil detach /dev/disk7s1"), std::string::npos) << calls;
    qputenv("PATH", old_path);
}
