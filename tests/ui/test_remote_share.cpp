// Opening slides from links and sharing them, through the window: the download behind its
// progress dialog against a stand-in file host, cancelling, a second link, closing during a
// download, shared folders, dropped links, and the share command with its outcomes.
#include <QTest>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fixtures/file_host.h"
#include "fixtures/tiff_fixtures.h"
#include "ui/app_telemetry.h"
#include "ui/display_controller.h"
#include "ui/main_window.h"
#include "ui/remote_open.h"
#include "ui/settings_keys.h"
#include "ui/share_controller.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;
using test::ModalCatcher;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Drives the main window through remote downloads and share packages, with a local HTTP host in
// place of the network. The fixture points the home folder and the provider hosts at test
// resources, and each test starts work through a controller or an event sent to the window.
// Downloads finish asynchronously, so tests pump the event loop through the wait helper before
// they look at the window. Message boxes are collected by a modal catcher and telemetry names by a
// recorder, which lets a test check both what the user saw and what was reported.
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Processes events until `done` or a generous limit (the limit only ends a broken test).
bool wait_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before the clock, so a state already reached returns true at once,
    // without processing any events.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // Queued signals to the window's objects are delivered here. A plain sleep on this thread
        // would leave a finished download unnoticed until the limit.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Records the names of telemetry events for as long as it lives. The observer captures this
// object, so the destructor has to unregister it before the list goes away. The mutex lets an
// event be reported from another thread while the test is asking.
class Events {
public:
    Events() {
        telemetry::testing_seam::observe([this](const telemetry::testing_seam::Event& e) {
            std::lock_guard<std::mutex> lock(_mutex);
            _names.push_back(e.name);
        });
    }
    ~Events() { telemetry::testing_seam::observe(nullptr); }
    bool has(const std::string& name) {
        std::lock_guard<std::mutex> lock(_mutex);
        return std::find(_names.begin(), _names.end(), name) != _names.end();
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _names;
};

// Gives each test a fresh home folder, a running file host and a small TIFF that the host serves.
// The TIFF exists on disk too, so the same image can be opened locally or through a link.
class RemoteWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cache goes below this test's own home folder; loopback counts as public.
        setenv("HOME", home.path().c_str(), 1);
        setenv("LUMENFIELD_DEV", "1", 1);
        setenv("LUMENFIELD_DEV_ALLOW_LOOPBACK", "1", 1);
        const std::string hosts = R"({"scheme":"http","google_drive_web":"127.0.0.1:)" + std::to_string(host.port()) + "\"}";
        setenv("LUMENFIELD_DEV_PROVIDER_HOSTS", hosts.c_str(), 1);
        // Three planes of 40 x 50 pixels, filled with a running count modulo 251 so that the
        // values fit in 8 bits.
        const fs::path tif = home / "small.tif";
        test::run_python("import numpy, tifffile\n"
                         "tifffile.imwrite(r'" + tif.string() + "', (numpy.arange(3*40*50) % 251).astype(numpy.uint8)"
                         ".reshape(3, 40, 50), imagej=True, metadata={'axes': 'ZYX'})\n");
        // Read back from disk, so the host delivers byte for byte the file that was written.
        tiff_bytes = test::read_bytes(tif);
        host.put("/files/small.tif", {.body = tiff_bytes});
    }
    void TearDown() override {
        unsetenv("LUMENFIELD_DEV");
        unsetenv("LUMENFIELD_DEV_ALLOW_LOOPBACK");
        unsetenv("LUMENFIELD_DEV_PROVIDER_HOSTS");
    }
    fs::path cache_root() const { return home.path() / ".cache" / "Lumenfield" / "remote-slides"; }
    // Looks for a download's partial file at any depth below the cache. The error code overloads
    // turn a cache folder that does not exist into a plain false instead of an exception.
    bool partial_exists() const {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(cache_root(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() == "download.part") return true;
        return false;
    }
    // A download held by the stand-in after its first bytes, until the test releases it.
    QString stalled_link() {
        // The pixel data alone is 3 * 40 * 50 = 6000 bytes, so a stall after 1000 leaves the file
        // clearly incomplete. The flag tells the test when that point is reached.
        host.put("/files/stall.tif", {.body = tiff_bytes, .stall_after = 1000, .set_when_stalled = &stalled});
        return QString::fromStdString(host.url("/files/stall.tif"));
    }

    test::TempDir home;
    testing::FileHost host;
    std::string tiff_bytes;
    // Atomic because the host sets it while serving and the test thread polls it.
    std::atomic<bool> stalled{false};
};

}  // namespace

TEST_F(RemoteWindowTest, LinkDownloadsAndOpens) {
    MainWindow window;
    Events events;
    ModalCatcher catcher;
    const QString url = QString::fromStdString(host.url("/files/small.tif"));
    // The blanks around the link must be trimmed: the source URL and the remembered URL are later
    // compared with the bare link.
    window.remote_open()._url_prompt = [&] { return QStringLiteral("  ") + url + QStringLiteral(" "); };
    window.remote_open()._open_url();
    // The call returns while the transfer is still running, so the dialog can be examined before
    // any event is processed.
    ASSERT_TRUE(window.remote_open().is_downloading());
    ASSERT_NE(window.remote_open().progress_dialog(), nullptr);
    EXPECT_EQ(window.remote_open().progress_dialog()->windowTitle(), "Downloading Slide");
    ASSERT_TRUE(wait_until([&] { return window.has_image(); }));
    EXPECT_TRUE(catcher.seen().empty());
    EXPECT_EQ(window.remote_open().progress_dialog(), nullptr);
    const auto image = window.open_image();
    // Stops the test here if there is no image, since the lines below dereference the optional.
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->display_name, "small.tif");
    EXPECT_EQ(image->source_url.value_or(QString()), url);
    // The cached copy has a fixed base name, while the name shown to the user still comes from the
    // link.
    EXPECT_TRUE(image->file_path.endsWith("payload.tif")) << image->file_path.toStdString();
    EXPECT_EQ(window.settings().value(settings_keys::LAST_REMOTE_URL).toString(), url);
    EXPECT_TRUE(events.has("remote_download_started"));
    EXPECT_TRUE(events.has("remote_download_complete"));
}

TEST_F(RemoteWindowTest, CancelKeepsThePartialAndASecondLinkWaits) {
    MainWindow window;
    Events events;
    ModalCatcher catcher;
    RemoteOpenController& remote = window.remote_open();
    remote._start_remote_download(stalled_link());
    // Waiting for the stall guarantees that a transfer is under way, so neither the second link
    // nor the cancel can race with its end.
    ASSERT_TRUE(wait_until([&] { return stalled.load(); }));
    // Leaves time for progress to be reported, then delivers it, so the screenshot shows a dialog
    // with content.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    QApplication::processEvents();
    test::save_screenshot(remote.progress_dialog(), "download_progress");

    // A second link is turned down with a message. The first download goes on, and its dialog is
    // still there to be cancelled below.
    remote._start_remote_download(QString::fromStdString(host.url("/files/small.tif")));
    ASSERT_EQ(catcher.seen().size(), 1u);
    EXPECT_EQ(catcher.seen()[0].title, "Download in progress");

    // Emits the signal the dialog's own Cancel button sends, without having to find and click that
    // button.
    emit remote.progress_dialog()->canceled();
    // Cancelling is a request: the worker needs a moment to stop, and the status message is
    // checked after it has.
    ASSERT_TRUE(wait_until([&] { return !remote.is_downloading(); }));
    EXPECT_EQ(window.statusBar()->currentMessage(), "Download canceled.");
    EXPECT_TRUE(events.has("remote_download_canceled"));
    EXPECT_TRUE(partial_exists());
    EXPECT_FALSE(window.has_image());
    EXPECT_EQ(catcher.seen().size(), 1u);  // cancelling is no failure
}

TEST_F(RemoteWindowTest, ClosingWaitsForTheDownload) {
    MainWindow window;
    window.show();
    ModalCatcher catcher;
    window.remote_open()._start_remote_download(stalled_link());
    ASSERT_TRUE(wait_until([&] { return stalled.load(); }));
    // The first close is refused because a download is running. The window has to close by itself
    // once that download has ended: the test neither releases the host nor calls close again.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    ASSERT_TRUE(wait_until([&] { return !window.isVisible(); }));
    EXPECT_TRUE(catcher.seen().empty());
}

TEST_F(RemoteWindowTest, FailuresAndFolders) {
    MainWindow window;
    Events events;
    ModalCatcher catcher;
    RemoteOpenController& remote = window.remote_open();
    // The scheme is refused by the download itself, so the error arrives through the event loop
    // like any other failure and has to be waited for.
    remote._start_remote_download(QStringLiteral("ftp://example.org/a.svs"));
    ASSERT_TRUE(wait_until([&] { return !remote.is_downloading(); }));
    ASSERT_EQ(catcher.seen().size(), 1u);
    EXPECT_EQ(catcher.seen()[0].title, "Download failed");
    EXPECT_EQ(catcher.seen()[0].text,
              "Lumenfield could not download this slide.\n\nOnly HTTP and HTTPS slide URLs are supported.");
    EXPECT_TRUE(events.has("remote_download_failed"));

    // A folder that cannot be listed.
    remote._url_prompt = [] { return QStringLiteral("https://contoso.sharepoint.com/sites/x/folder/y"); };
    // The message is checked without waiting, so it must have appeared before this call returns.
    // The catcher's list keeps growing through the test, which is why the expected size is now 2.
    remote._open_url();
    ASSERT_EQ(catcher.seen().size(), 2u);
    EXPECT_EQ(catcher.seen()[1].title, "No supported files found");

    // A Drive folder: the picker's choice is downloaded and opened.
    const std::string id = "1AbCdEfGhIjKlMnOpQrStUvWx";
    // A minimal folder page: one element carrying the file's id, with the file's name inside it.
    host.server().Get("/drive/folders/F1", [&](const httplib::Request&, httplib::Response& r) {
        r.set_content("<div data-id=\"" + id + "\"><strong class=\"DNoYtb\">small.tif</strong></div>", "text/html");
    });
    // The name comes from the Content-Disposition header, as the path of this address says nothing
    // about the file.
    host.server().Get("/uc", [&](const httplib::Request&, httplib::Response& r) {
        r.set_header("Content-Disposition", "attachment; filename=\"small.tif\"");
        r.set_content(tiff_bytes, "application/octet-stream");
    });
    std::vector<std::string> offered;
    // Stands in for the picker. It notes the names on offer and returns index 0, the first entry.
    remote._folder_choice = [&](const std::vector<CloudFileEntry>& entries) {
        for (const auto& e : entries) offered.push_back(e.name);
        return 0;
    };
    // The address is the local host's, which the fixture has declared to be the Drive host.
    remote._url_prompt = [&] { return QString::fromStdString(host.url("/drive/folders/F1?usp=sharing")); };
    remote._open_url();
    // No wait is needed: the folder is listed and the picker asked before _open_url returns. The
    // download that follows does need one.
    EXPECT_EQ(offered, std::vector<std::string>{"small.tif"});
    ASSERT_TRUE(wait_until([&] { return window.has_image(); }));
    EXPECT_TRUE(events.has("cloud_folder_file_opened"));
    // Still the two messages from the earlier failures, so opening from the folder added none.
    EXPECT_EQ(catcher.seen().size(), 2u);
}

TEST_F(RemoteWindowTest, DroppedLinkDownloads) {
    MainWindow window;
    ModalCatcher catcher;
    QMimeData mime;
    // The link is dropped as plain text and not as a URL list, so the window has to recognise it
    // in the text.
    mime.setText(QString::fromStdString(host.url("/files/small.tif")));
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers the event before it returns, so the accepted state can be read on the
    // next line.
    QApplication::sendEvent(&window, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &drop);
    EXPECT_TRUE(drop.isAccepted());
    // Ends on an image or on the end of the download. A failed download then reports its status
    // message promptly instead of using up the whole limit.
    ASSERT_TRUE(wait_until([&] { return window.has_image() || !window.remote_open().is_downloading(); }))
        << window.statusBar()->currentMessage().toStdString();
    ASSERT_TRUE(window.has_image()) << window.statusBar()->currentMessage().toStdString() << catcher.seen().size();
    EXPECT_EQ(window.open_image()->display_name, "small.tif");
}

TEST_F(RemoteWindowTest, LinkDialogFollowsTheLink) {
    MainWindow window;
    ModalCatcher catcher;
    QStringList captions;
    // Runs while the dialog is open, since the prompt below blocks until it is closed. An ASSERT
    // in here leaves just this lambda, but the captions would then be incomplete and fail the
    // comparison at the end.
    catcher.inspect = [&](QWidget* modal) {
        test::save_screenshot(modal, "open_from_link");
        auto* input = modal->findChild<QLineEdit*>();
        ASSERT_NE(input, nullptr);
        QPushButton* open = nullptr;
        // The button is found by its default flag because its text changes with the link, which is
        // what is being tested.
        for (auto* b : modal->findChildren<QPushButton*>())
            if (b->isDefault()) open = b;
        ASSERT_NE(open, nullptr);
        input->setText("");
        // Records "0" for a disabled button, so an empty link must not be accepted.
        captions << QString::number(open->isEnabled());
        input->setText(QString::fromStdString(host.url("/drive/folders/abc")));
        captions << open->text();
        input->setText("https://example.org/a.svs");
        captions << open->text();
    };
    // A dialog that is closed without being accepted gives an empty string, which callers can take
    // as no link.
    EXPECT_EQ(window.remote_open()._prompt_for_image_url(), QString());
    // The doubled ampersand is Qt's escape for a literal one in a button text. A single one would
    // mark a keyboard shortcut.
    EXPECT_EQ(captions, (QStringList{"0", "Browse Folder", "Download && Open"}));
}

TEST_F(RemoteWindowTest, ShareCommand) {
    MainWindow window;
    Events events;
    ModalCatcher catcher;
    const fs::path local = home / "small.tif";
    window._load_file(q(local));
    ASSERT_TRUE(window.has_image());
    ShareController& share = window.share_controller();
    QString proposed;
    // Chosen without an extension on purpose: the archive must end up as package.zip.
    const fs::path out = home / "shared" / "package";
    share._share_destination_chooser = [&](const QString& title, const QString& start, const QString& filter) {
        EXPECT_EQ(title, "Create Share Package");
        EXPECT_EQ(filter, "ZIP Archive (*.zip)");
        proposed = start;
        return q(out);
    };
    fs::create_directories(out.parent_path());
    std::optional<SharePackageResult> shown;
    share._share_success_presenter = [&](const SharePackageResult& r) { shown = r; };
    share._share_current_image();
    // The proposal is built from the file's name and the plane on view: small.tif at its first Z
    // plane becomes small-Z001-share.zip.
    EXPECT_EQ(proposed, q(home / "small-Z001-share.zip"));
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->archive_path, fs::path(out.string() + ".zip"));
    EXPECT_TRUE(fs::exists(out.string() + ".zip"));
    EXPECT_EQ(window.statusBar()->currentMessage(), "Share package created: package.zip");
    EXPECT_EQ(window.settings().value(settings_keys::LAST_SHARE_DIRECTORY).toString(), q(out.parent_path()));
    EXPECT_TRUE(events.has("share_package_created"));
    EXPECT_TRUE(catcher.seen().empty());

    // The success dialog's cards: the archive's name and its size.
    QStringList values;
    // Set only now, so that it sees the success dialog opened below. The earlier share went to the
    // presenter and showed no dialog.
    catcher.inspect = [&](QWidget* modal) {
        test::save_screenshot(modal, "share_success");
        for (auto* label : modal->findChildren<QLabel*>("shareStatValue")) values << label->text();
        EXPECT_NE(modal->findChild<QLabel*>("shareTitle"), nullptr);
    };
    share._show_share_success_dialog(*shown);
    EXPECT_EQ(values.size(), 2);
    EXPECT_EQ(values.value(0), "package.zip");
    catcher.inspect = nullptr;
    // The success dialog may have been recorded too, so the failure is counted relative to this
    // number.
    const std::size_t boxes_before_failure = catcher.seen().size();

    // A failure keeps the earlier archive and says so.
    const std::string before = test::read_bytes(out.string() + ".zip");
    // Puts a folder where the partial archive would be written, which makes the write fail. The
    // folder inside keeps it from being empty, so a simple remove cannot clear it out of the way.
    fs::create_directories(home / "shared" / "package.lumenfield-partial.zip" / "x");
    // Cleared because it still holds the first result, which would hide whether the presenter ran
    // again.
    shown.reset();
    share._share_current_image();
    EXPECT_FALSE(shown.has_value());
    ASSERT_EQ(catcher.seen().size(), boxes_before_failure + 1);
    EXPECT_EQ(catcher.seen().back().title, "Share package failed");
    // The fixed sentence is 35 characters long and the two line breaks make 37. What follows is
    // the reason, which is not compared.
    EXPECT_EQ(catcher.seen().back().text.left(37), "Could not create the share package.\n\n");
    EXPECT_EQ(window.statusBar()->currentMessage(), "Share package could not be created");
    // Identical bytes show that the failed attempt never touched the finished archive.
    EXPECT_EQ(test::read_bytes(out.string() + ".zip"), before);
    EXPECT_TRUE(events.has("share_package_failed"));
}

TEST_F(RemoteWindowTest, ShareOfASlideIsMadeFromAReducedLevel) {
    MainWindow window;
    ModalCatcher catcher;
    const fs::path slide = home / "slide.tif";
    // The pattern differs between levels, so the quadrants of the preview reveal which level it
    // was made from.
    test::write_patterned_slide(slide);
    window._load_file(q(slide));
    ASSERT_TRUE(window.has_image());
    ShareController& share = window.share_controller();
    const fs::path out = home / "slide-share.zip";
    share._share_destination_chooser = [&](const QString&, const QString&, const QString&) { return q(out); };
    std::optional<SharePackageResult> shown;
    share._share_success_presenter = [&](const SharePackageResult& r) { shown = r; };
    share._share_current_image();
    ASSERT_TRUE(shown.has_value());
    // Level 1 (its top half bright) is the coarsest still 1600 px wide; the summary keeps the
    // full-resolution size.
    test::run_python(std::string(test::PATTERNED_SLIDE_QUADRANTS_PY) +
                     "import zipfile\n"
                     "z = zipfile.ZipFile(r'" + out.string() + "')\n"
                     "got = quadrants(z.read('slide/preview.jpg'), (1200, 1600))\n"
                     "assert got == (1, 1, 0, 0), got\n"
                     "assert 'Dimensions: 1x1x1x3000x4000' in z.read('slide/summary.txt').decode()\n");
}

}  // namespace lumenfield
