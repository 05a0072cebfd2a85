// What happens to errors nobody caught, and how the program ends: the last-resort handlers, the
// shutdown signals, and the real program started with a file argument and stopped with SIGTERM.
#include <QThread>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/errors.h"
#include "ui/app_telemetry.h"
#include "ui/error_handlers.h"
#include "ui/shutdown_signals.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

// Expected type names carry no namespace: lumenfield::ImageLoadError becomes "ImageLoadError" and
// std::runtime_error becomes "runtime_error". The thrown 42 is no std::exception, so it has a
// type, "int", but an empty message.
TEST(LastResort, DescribesErrorsByShortClassName) {
    struct Case {
        std::exception_ptr error;
        const char* type;
        const char* message;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(ImageLoadError("Image loader not ready")), "ImageLoadError", "Image loader not ready"},
        {std::make_exception_ptr(std::runtime_error("boom")), "runtime_error", "boom"},
        {std::make_exception_ptr(42), "int", ""},
    };
    for (const Case& c : cases) {
        const ErrorDescription d = describe_exception(c.error);
        EXPECT_EQ(d.type_name, c.type);
        EXPECT_EQ(d.message, c.message);
    }
    // Only the end of the text is compared: a line break, then type, colon and message on the last
    // line.
    const std::string stack = format_exception_stack(std::make_exception_ptr(CorruptedFileError("bad")));
    EXPECT_TRUE(stack.ends_with("\nCorruptedFileError: bad")) << stack;
}

// Fixture that diverts telemetry events and error dialogs into vectors, so a test can run an event
// loop or a thread and then inspect what was reported.
class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        telemetry::testing_seam::observe([this](const telemetry::testing_seam::Event& e) {
            // The observer can be called from a worker thread, as in the thread test below, so
            // each access to _events takes the lock.
            std::lock_guard<std::mutex> lock(_mutex);
            _events.push_back(e);
        });
        testing_seam::set_error_dialog([this](const QString& title, const QString& text) {
            _dialogs.emplace_back(title, text);
        });
    }
    // Both callbacks capture this, so they must be removed before the fixture is destroyed; a
    // later report would otherwise write into dead members.
    void TearDown() override {
        telemetry::testing_seam::observe(nullptr);
        testing_seam::set_error_dialog(nullptr);
    }
    // Filters out other kinds of event and returns copies, so the assertions run without holding
    // the lock.
    std::vector<telemetry::testing_seam::Event> errors() {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<telemetry::testing_seam::Event> out;
        for (const auto& e : _events) {
            if (e.kind == "report_error") out.push_back(e);
        }
        return out;
    }
    std::mutex _mutex;
    std::vector<telemetry::testing_seam::Event> _events;
    std::vector<std::pair<QString, QString>> _dialogs;
};

TEST_F(RecordingTest, AnErrorInASlotEndsOnlyThatSlot) {
    bool later_ran = false;
    QTimer::singleShot(0, [] { throw ImageLoadError("Slice data is empty"); });
    // Due after the throwing timer, this one shows that the loop still dispatches, and its exit(0)
    // is what lets exec() return.
    QTimer::singleShot(5, [&later_ran] {
        later_ran = true;
        QCoreApplication::exit(0);
    });
    QCoreApplication::exec();
    EXPECT_TRUE(later_ran);

    // ASSERT rather than EXPECT, because the lines below index element 0.
    ASSERT_EQ(_dialogs.size(), 1u);
    EXPECT_EQ(_dialogs[0].first, "Application Error");
    EXPECT_EQ(_dialogs[0].second,
              "An unexpected error occurred:\n\nImageLoadError: Slice data is empty\n\n"
              "Please check the console for details.");
    const auto reported = errors();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].name, "unhandled_exception");
    EXPECT_EQ(reported[0].properties, OrderedJson({{"source", EXCEPTION_HOOK_SOURCE}}));
    EXPECT_FALSE(reported[0].handled);
    // Fatal is set here although the loop carries on; the worker thread's report below expects
    // false.
    EXPECT_TRUE(reported[0].fatal);
    EXPECT_TRUE(reported[0].stack.ends_with("ImageLoadError: Slice data is empty"));
}

TEST_F(RecordingTest, AnErrorEndingAWorkerThreadIsReportedWithoutADialog) {
    QThread* worker = QThread::create([] {
        // The guard has to sit inside the thread's own function: an exception leaving a thread
        // uncaught terminates the whole process.
        run_guarded_thread_body([] { throw std::runtime_error("decoder failed"); });
    });
    // Named before start(), since the report is expected to carry this name as thread_name.
    worker->setObjectName("ConversionWorker");
    worker->start();
    // Waiting first ensures the report is recorded before errors() reads it, and a QThread must
    // not be deleted while it runs.
    worker->wait();
    delete worker;

    EXPECT_TRUE(_dialogs.empty());
    const auto reported = errors();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].name, "thread_exception");
    EXPECT_EQ(reported[0].properties,
              OrderedJson({{"source", THREAD_EXCEPTION_HOOK_SOURCE}, {"thread_name", "ConversionWorker"}}));
    EXPECT_FALSE(reported[0].handled);
    EXPECT_FALSE(reported[0].fatal);
}

TEST(ShutdownSignals, TerminationArrivesOnTheMainThreadAsASignal) {
    ShutdownSignalWatcher watcher;
    // Stops here if the handlers are not installed, because the raise below would then kill the
    // test program by SIGTERM's default action.
    ASSERT_TRUE(watcher.is_active());
    int received = 0;
    QObject::connect(&watcher, &ShutdownSignalWatcher::shutdown_requested, [&received](int number) {
        received = number;
        QCoreApplication::exit(0);
    });
    // Queued so that the signal is raised once exec() is running; an exit() called before the loop
    // starts has no effect.
    QTimer::singleShot(0, [] { std::raise(SIGTERM); });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });  // hang guard
    const int code = QCoreApplication::exec();
    alarm(0);  // the watcher's hard-exit backstop is not wanted inside a test
    EXPECT_EQ(code, 0);
    EXPECT_EQ(received, SIGTERM);
}

// The real program, next to this test in the build tree.
std::filesystem::path program_path() {
    // Linux only. Two parent steps leave the test's folder: /b/ui/tests gives /b, hence
    // /b/app/lumenfield.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path() / "app" / "lumenfield";
}

// A normal exit sets exit_code and leaves term_signal 0; death by a signal sets term_signal and
// leaves exit_code -1.
struct ProgramRun {
    int exit_code = -1;
    int term_signal = 0;
    std::string stderr_text;
};

// Starts the program with `args`, waits `settle` for it to come up, sends `signal_number` and
// waits for it to end (a hang guard kills it after 30 s).
ProgramRun run_and_signal(const std::vector<std::string>& args, std::chrono::milliseconds settle, int signal_number) {
    test::TempDir dir;
    const std::string err_path = (dir / "stderr.txt").string();
    // Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
    const std::string program = program_path().string();
    // These pointers borrow from program and args, which must stay unchanged until execve has run.
    // The list ends with a null pointer, as execve requires.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_storage = {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + dir.path().string(),
                                            "HOME=" + dir.path().string()};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // rfind with position 0 tests for a prefix. Inherited copies of the three overridden
        // variables are dropped, as duplicate names would leave it unclear which value the program
        // sees.
        if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
            entry.rfind("HOME=", 0) != 0) {
            env_storage.push_back(entry);
        }
    }
    // Filled only once env_storage is complete, since a push_back that reallocates would leave
    // earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err_fd, STDERR_FILENO);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only if execve fails. _exit skips the exit handlers and stream flushing copied
        // from the test process, and 127 fails the callers' check for 0.
        _exit(127);
    }
    close(err_fd);
    // A signal that arrives before the program has installed its handlers would end it by default
    // action and show up as term_signal.
    std::this_thread::sleep_for(settle);
    kill(pid, signal_number);
    ProgramRun run;
    int status = 0;
    // 300 polls of 100 ms make the 30 s limit. WNOHANG returns 0 while the child runs; after the
    // last poll it is killed and reaped with a blocking wait, so term_signal reads SIGKILL.
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (i == 299) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.term_signal = WTERMSIG(status);
    // Read after the child has ended, so the text is complete for the failure messages.
    run.stderr_text = test::read_bytes(err_path);
    return run;
}

TEST(Program, SigtermClosesTheWindowAndExitsCleanly) {
    if (!std::filesystem::exists(program_path())) LUMENFIELD_MISSING_PEER("program not built: " + program_path().string());
    for (int signal_number : {SIGTERM, SIGINT}) {
        const ProgramRun run = run_and_signal({}, std::chrono::milliseconds(3000), signal_number);
        // Zero means the program handled the signal and left by itself instead of being ended by
        // it.
        EXPECT_EQ(run.term_signal, 0) << run.stderr_text;
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    }
}

TEST(Program, MissingCommandLineFileWarnsAndStillShutsDownOnSigterm) {
    if (!std::filesystem::exists(program_path())) LUMENFIELD_MISSING_PEER("program not built: " + program_path().string());
    // The "File Not Found" box is modal; the shutdown request dismisses it and closes the window.
    const ProgramRun run = run_and_signal({"/nonexistent/slide.svs", "/second/ignored.tif"},
                                   std::chrono::milliseconds(3000), SIGTERM);
    EXPECT_EQ(run.term_signal, 0) << run.stderr_text;
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.stderr_text.find("Fatal error"), std::string::npos) << run.stderr_text;
}

}  // namespace
}  // namespace lumenfield
