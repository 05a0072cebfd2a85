// Opening files and folders end to end: tifffile-written stacks through _load_file and the
// command-line road, T / Z / C controls, error dialogs, folder scan limits, search and Prev/Next,
// the recent-files menu and drag and drop.
#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QMenuBar>
#include <QtTest/QTest>
#include <fstream>

#include "ui/app_telemetry.h"
#include "ui/features.h"
#include "ui/image_viewer.h"
#include "ui/folder_browser.h"
#include "ui/main_window.h"
#include "ui/navigation_bar.h"
#include "ui/metadata_panel.h"
#include "ui/welcome_screen.h"
#include "ui_test_support.h"

namespace lumenfield {

// Gives the tests a way into the window's own widgets and state, fetched through the navigation
// bar, the folder browser and the window's members. It holds a reference only, so it must not
// outlive the window. Nothing is cached: each call looks the widget or value up again. It sits
// outside the anonymous namespace below, because a class in there could not be named by a friend
// declaration in a header.
class MainWindowTestAccess {
public:
    explicit MainWindowTestAccess(MainWindow& w) : w(w) {}
    QSpinBox* time_spin() { return w._nav_bar->time_spin(); }
    QSlider* z_slider() { return w._nav_bar->z_slider(); }
    QSpinBox* channel_spin() { return w._nav_bar->channel_spin(); }
    QLabel* z_position() { return w._nav_bar->z_position_label(); }
    QLabel* channel_total() { return w._nav_bar->channel_total_label(); }
    QLabel* position() { return w._nav_bar->position_label(); }
    QPushButton* prev() { return w._nav_bar->prev_button(); }
    QPushButton* next() { return w._nav_bar->next_button(); }
    QPushButton* z_plus() { return w._nav_bar->z_plus(); }
    QLineEdit* search() { return w._folder_browser->search_field(); }
    QListWidget* list() { return w._folder_browser->list(); }
    MetadataPanel* metadata() { return w._metadata_panel; }
    QLabel* zoom_label() { return w._nav_bar->zoom_label(); }
    int index() { return w._folder_browser->current_index(); }
    // A reference to the browser's live list, as recent() is to the window's, so an accessor made
    // before an action sees the list as it stands after it.
    const QStringList& folder() { return w._folder_browser->folder_image_paths(); }
    // Empty until a path is set. An empty optional compares unequal to every QString, so the
    // equality checks below fail, rather than crash, when nothing has been opened.
    std::optional<QString> current_path() { return w._current_file_path; }
    void open_folder(const QString& path) { w._folder_browser->_open_folder_path(path); }
    void prev_image() { w._folder_browser->_load_previous_image(); }
    void next_image() { w._folder_browser->_load_next_image(); }
    const QStringList& recent() { return w._recent_files; }
    QMenu* recent_menu() { return w._recent_menu; }
    // Non-owning pointer taken out of the window's smart pointer, null when that holds nothing.
    // Ask for it again after each open instead of keeping it.
    ImageLoader* loader() { return w._image_loader.get(); }
    // Calls the zoom handler directly, so the label can be checked with an exact factor and
    // without wheel or key events.
    void zoom(double z) { w._on_zoom_changed(z); }
    MainWindow& w;
};

namespace {

using test::ModalCatcher;

// Converts the shown pixmap to a QImage because QImage's == compares the pixels. The result keeps
// its own content, so it can be held and compared after the window has moved to another plane or
// file.
QImage shown(MainWindow& window) { return window.viewer()->current_pixmap().toImage(); }

// The texts of the recent-files menu, a separator as "-".
QStringList menu_texts(QMenu* menu) {
    QApplication::processEvents();  // the menu's old entries go once control is back in the loop
    QStringList texts;
    for (QAction* action : menu->actions()) texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

// Matches the full text, mnemonic marker included, so a recent file has to be asked for as "&1
// stack.tif". The result is null when no entry has that text.
QAction* menu_entry(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions())
        if (action->text() == text) return action;
    return nullptr;
}

// Reads what has been stored, as opposed to the list in memory. An absent key gives an empty list,
// so a cleared history and one that was not yet written look the same here.
QStringList stored_recent_files(MainWindow& window) { return window.settings().value("recent_files").toStringList(); }

// Sends a drag entering the window, then (when asked) the drop; returns whether the drag was taken.
bool drag_and_drop(MainWindow& window, QMimeData& mime, bool drop) {
    // Sends synthetic events straight to the window, so no real drag or mouse is needed. The enter
    // goes first as in a real drag, where a drop follows only a drag that was taken. Both events
    // only point at the mime data, which the caller therefore keeps alive for the whole call.
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    if (drop) {
        QDropEvent event(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window, &event);
    }
    // Reports the answer to the enter event even when a drop was sent too; whether the drop did
    // its work is judged by the caller from the window's state.
    return enter.isAccepted();
}

// GoogleTest builds a new fixture for each test, so each one has its own temporary folder with
// stack.tif in it. Tests that count the files of a folder must allow for that stack or work in a
// subfolder.
class FileOpeningTest : public ::testing::Test {
protected:
    // The settings are emptied before a test creates a window, because a new window reads its
    // recent files from them. Without this, entries left by one test would show up in the next.
    void SetUp() override {
        QSettings settings;
        settings.clear();
        // T=2, Z=3, C=2 stack whose every plane has its own constant-free gradient offset.
        _stack = _dir.path() / "stack.tif";
        // The factor 1 + t * 6 + z * 2 + c runs from 1 to 12 without repeating: t=0, z=0, c=0
        // gives 1 and t=1, z=2, c=1 gives 12. Pixel 1 of each plane holds that factor, so no two
        // planes are equal. The path goes into a raw Python string to keep backslashes as they
        // are.
        test::run_python("import numpy, tifffile\n"
                         "a = numpy.zeros((2, 3, 2, 24, 32), numpy.uint16)\n"
                         "for t in range(2):\n"
                         "  for z in range(3):\n"
                         "    for c in range(2):\n"
                         "      a[t, z, c] = numpy.arange(24 * 32).reshape(24, 32) * (1 + t * 6 + z * 2 + c) % 997\n"
                         "tifffile.imwrite(r'" + _stack.string() + "', a, imagej=True, metadata={'axes': 'TZCYX'})\n");
    }
    // Only builds a path inside the temporary folder and creates nothing, which is why the tests
    // also use it for files that are meant to be missing.
    QString path(const std::string& name) { return QString::fromStdString((_dir.path() / name).string()); }
    test::TempDir _dir;
    std::filesystem::path _stack;
};

// Loads the stack, checks the starting state of the controls, then walks through all 2 x 3 x 2 =
// 12 planes using only the controls. It checks both the loader's indices and the picture itself,
// since correct indices alone would not show that the viewer was redrawn.
TEST_F(FileOpeningTest, EveryPlaneIsReachableThroughTheControls) {
    MainWindow window;
    window.show();
    MainWindowTestAccess access(window);
    std::vector<std::string> events;
    telemetry::testing_seam::observe([&](const telemetry::testing_seam::Event& e) { events.push_back(e.name); });
    window._load_file(QString::fromStdString(_stack.string()));
    ASSERT_TRUE(window.has_image());
    EXPECT_EQ(window.statusBar()->currentMessage(), "Loaded: stack.tif");
    EXPECT_FALSE(window.welcome_screen()->isVisible());
    EXPECT_TRUE(window.viewer()->isVisible());
    // Searches the whole list, so other events may come before or after the one wanted.
    EXPECT_NE(std::find(events.begin(), events.end(), "file_open"), events.end());
    EXPECT_EQ(access.z_position()->text(), "1/3");
    EXPECT_EQ(access.channel_total()->text(), "/ 2");
    // The channel spin box counts from 1 in its value as well, unlike the time spin box, whose
    // value is the index and only its text counts from 1. The loops below therefore run c from 1
    // to 2 and compare the loader with c - 1.
    EXPECT_EQ(access.channel_spin()->value(), 1);
    EXPECT_TRUE(access.metadata()->isVisible());
    EXPECT_TRUE(access.metadata()->text().contains("Current Position:\n  Time: 1 / 2\n  Z: 1 / 3\n  Channel: 1 / 2"));
    // Every plane number a person reads counts from 1; the spin box still reports the index.
    EXPECT_EQ(access.time_spin()->text(), "1 / 2");
    EXPECT_EQ(access.time_spin()->value(), 0);

    std::vector<QImage> images;
    for (int t = 0; t < 2; ++t) {
        // On the first pass the three controls already hold these values, and Qt sends no change
        // signal for an unchanged value. The first picture is thus the one the load itself put up.
        access.time_spin()->setValue(t);
        for (int z = 0; z < 3; ++z) {
            access.z_slider()->setValue(z);
            for (int c = 1; c <= 2; ++c) {
                access.channel_spin()->setValue(c);
                ASSERT_EQ(access.loader()->current_t(), t);
                ASSERT_EQ(access.loader()->current_z(), z);
                ASSERT_EQ(access.loader()->current_c(), c - 1);
                const QImage image = shown(window);
                // Compares with each earlier picture, not just the last one: 0 + 1 + ... + 11 = 66
                // pairs for the 12 planes. A control that silently fell back to a plane seen
                // before would be caught here.
                for (const QImage& other : images) EXPECT_NE(image, other) << t << z << c;
                images.push_back(image);
            }
        }
    }
    EXPECT_EQ(access.z_position()->text(), "3/3");
    access.z_plus()->click();  // at the last plane: nothing
    EXPECT_EQ(access.z_slider()->value(), 2);
    EXPECT_TRUE(access.metadata()->text().contains("  Time: 2 / 2\n  Z: 3 / 3\n  Channel: 2 / 2"));
    EXPECT_EQ(access.time_spin()->text(), "2 / 2");
    // The observer holds the local event list by reference, so it has to be taken out before that
    // list goes out of scope.
    telemetry::testing_seam::observe(nullptr);

    // The label shows whole percent: 0.333 is 33.3 percent and has to read 33%.
    access.zoom(0.333);
    EXPECT_EQ(access.zoom_label()->text(), "33%");
}

// Opens a stack and then a single-plane file in the same window. The slider is moved off its start
// first, so the second open meets controls that really have something to reset.
TEST_F(FileOpeningTest, CommandLineRoadAndASecondImageResetsTheControls) {
    MainWindow window;
    MainWindowTestAccess access(window);
    window._load_file(QString::fromStdString(_stack.string()));
    access.z_slider()->setValue(2);
    // Written after the first load on purpose: the folder list can only reach two files if the
    // folder is scanned again after that point.
    const auto single = _dir.path() / "single.tif";
    test::run_python("import numpy, tifffile\n"
                     "tifffile.imwrite(r'" + single.string() + "', numpy.arange(100, dtype=numpy.uint8).reshape(10, 10))\n");
    window._load_file(QString::fromStdString(single.string()));
    // This window is never shown, so isVisible() would be false for each of its children and prove
    // nothing. isHidden() is true only for a child that was itself hidden.
    EXPECT_TRUE(access.z_slider()->isHidden());
    EXPECT_TRUE(access.time_spin()->isHidden());
    EXPECT_TRUE(access.channel_spin()->isHidden());
    // Pixel (3, 0) is column 3 of the first row, which arange filled with 3. Stretching the file's
    // range of 0 to 99 over 0 to 255 would turn it into about 8, so the value also shows that no
    // contrast was applied.
    EXPECT_EQ(shown(window).pixel(3, 0) & 0xff, 3u);  // an 8-bit plane is shown as it is
    // Both files are in the same folder: flat list, search disabled.
    EXPECT_EQ(access.folder().size(), 2);
    EXPECT_FALSE(access.search()->isEnabled());
    EXPECT_EQ(access.recent().front(), QString::fromStdString(single.string()));
}

// Runs failing opens against two starting points: a window with nothing open, then one that
// already shows the stack. The first window is gone before the second is created.
TEST_F(FileOpeningTest, FailedOpensShowTheirDialogAndKeepThePreviousState) {
    test::write_bytes(_dir.path() / "broken.tif", "not a tiff at all");
    test::write_bytes(_dir.path() / "notes.txt", "hello");
    {
        // Nothing shown before: back to the welcome screen, nothing added to recent files.
        MainWindow window;
        window.show();
        // The catcher has to exist before the call that raises the dialog. The size of its seen()
        // list is then the number of dialogs the open produced.
        ModalCatcher catcher;
        window._load_file(path("broken.tif"));
        ASSERT_EQ(catcher.seen().size(), 1u);
        EXPECT_FALSE(window.has_image());
        EXPECT_TRUE(window.welcome_screen()->isVisible());
        EXPECT_FALSE(window.viewer()->isVisible());
        EXPECT_TRUE(MainWindowTestAccess(window).recent().isEmpty());
    }
    MainWindow window;
    window.show();
    MainWindowTestAccess access(window);
    window._load_file(QString::fromStdString(_stack.string()));
    const QImage before = shown(window);
    ModalCatcher catcher;
    window._load_file(path("missing.tif"));
    window._load_file(path("notes.txt"));
    window._load_file(path("broken.tif"));
    // The order of the dialogs follows the three calls above, so index 0 is the missing file, 1
    // the unsupported one and 2 the broken one. The check on the count must stop the test, because
    // the lines below index into the list.
    ASSERT_EQ(catcher.seen().size(), 3u);
    EXPECT_EQ(catcher.seen()[0].title, "File Not Found");
    // The dialog text carries zero-width spaces (U+200B) as break points in the path. They are
    // removed from a copy, as remove() changes the string it is called on, and only then does the
    // text equal the plain path.
    EXPECT_EQ(QString(catcher.seen()[0].text).remove(QChar(0x200B)), "File does not exist:\n" + path("missing.tif"));
    EXPECT_EQ(catcher.seen()[1].title, "Unsupported format");
    EXPECT_TRUE(catcher.seen()[1].text.startsWith("Lumenfield cannot open this file format yet.\n\n"));
    EXPECT_TRUE(catcher.seen()[2].title == "We Couldn't Open This File" || catcher.seen()[2].title == "Could not open image")
        << catcher.seen()[2].title.toStdString();
    // The status bar holds one message, so this is the one that belongs to the last failure,
    // broken.tif.
    EXPECT_EQ(window.statusBar()->currentMessage(), "File could not be opened");
    EXPECT_EQ(access.current_path(), QString::fromStdString(_stack.string()));
    EXPECT_TRUE(window.viewer()->isVisible());
    EXPECT_EQ(shown(window), before);
    access.z_slider()->setValue(1);  // the previous image still answers: no dialog
    EXPECT_EQ(catcher.seen().size(), 3u);
}

// Scans a small tree of four images and one text file, then checks the order of the list, the
// search and moving with Prev and Next up to both ends.
TEST_F(FileOpeningTest, FolderScanOrderSearchAndPrevNext) {
    const auto root = _dir.path() / "tree";
    test::run_python("import numpy, tifffile, os\n"
                     "root = r'" + root.string() + "'\n"
                     "os.makedirs(os.path.join(root, 'sub'))\n"
                     "for name in ['c.tif', 'a.tif', 'B.tif', os.path.join('sub', 'x.tif')]:\n"
                     "  tifffile.imwrite(os.path.join(root, name), numpy.full((8, 8), len(name), numpy.uint8))\n"
                     "open(os.path.join(root, 'readme.txt'), 'w').write('x')\n");
    MainWindow window;
    MainWindowTestAccess access(window);
    access.open_folder(QString::fromStdString(root.string()));
    ASSERT_EQ(access.folder().size(), 4);
    QStringList labels;
    for (int i = 0; i < access.list()->count(); ++i) labels << access.list()->item(i)->text();
    // The order ignores case: plain character order would put "B.tif" first. The file in the
    // subfolder comes after those of the root and is labelled with its path relative to the opened
    // folder. readme.txt is left out.
    EXPECT_EQ(labels, (QStringList{"a.tif", "B.tif", "c.tif", "sub/x.tif"}));
    EXPECT_EQ(access.index(), 0);
    EXPECT_EQ(access.position()->text(), "1 / 4");
    EXPECT_FALSE(access.prev()->isEnabled());
    // Opening a folder enables the search, whereas opening a single file leaves it disabled, as
    // the test above expects for a flat folder.
    EXPECT_TRUE(access.search()->isEnabled());

    // The spaces around the words and their case must not matter: "  X.TIF " finds "sub/x.tif".
    // The match may also lie inside the label, since the entry begins with "sub/".
    access.search()->setText("  X.TIF ");
    ASSERT_EQ(access.list()->count(), 1);
    EXPECT_EQ(access.list()->item(0)->text(), "sub/x.tif");
    access.search()->clear();

    access.prev_image();  // at the first: nothing
    EXPECT_EQ(access.index(), 0);
    for (int i = 1; i < 4; ++i) access.next_image();
    EXPECT_EQ(access.index(), 3);
    EXPECT_FALSE(access.next()->isEnabled());
    access.next_image();  // at the last: no wrap
    EXPECT_EQ(access.index(), 3);
    EXPECT_TRUE(access.current_path()->endsWith("x.tif"));
    access.prev_image();
    // The position counts from 1: going back from index 3 leads to index 2, shown as "3 / 4".
    EXPECT_EQ(access.position()->text(), "3 / 4");
    EXPECT_TRUE(access.search()->isEnabled());  // moving inside the list keeps the selected state
}

// Adds twelve paths to a list that keeps ten, checks the order, the stored copy and the menu
// texts, then creates a second window on the same settings to see which entries survive.
TEST_F(FileOpeningTest, RecentFilesKeepTheTenNewestWithShortenedNames) {
    const std::string long51(47, 'n');  // + ".tif" = 51 characters
    const std::string long50(46, 'm');  // + ".tif" = 50 characters
    QStringList added;
    for (int i = 0; i < 10; ++i) added << path("r" + std::to_string(i) + ".tif");
    // The list now holds r0 to r9 at indices 0 to 9, the 50-character name at 10 and the
    // 51-character name at 11.
    added << path(long50 + ".tif") << path(long51 + ".tif");
    // Three of them exist; the next window keeps only those.
    for (const std::string& name : {std::string("r5.tif"), std::string("r7.tif"), long51 + ".tif"}) {
        // One byte is enough, because these files are never opened; only their existence counts.
        test::write_bytes(_dir.path() / name, "x");
    }
    {
        MainWindow window;
        MainWindowTestAccess access(window);
        EXPECT_EQ(menu_texts(access.recent_menu()), QStringList{"No recent files"});
        EXPECT_FALSE(access.recent_menu()->actions().front()->isEnabled());
        for (const QString& p : added) window._add_to_recent_files(p);
        window._add_to_recent_files(added[5]);  // again: moves to the front, no second entry
        // Twelve additions leave indices 11 down to 2, newest first. Adding 5 again gives 5, 11,
        // 10, 9, 8, 7, 6, 4, 3, 2: still ten entries, with 2 last.
        ASSERT_EQ(access.recent().size(), 10);
        EXPECT_EQ(access.recent()[0], added[5]);
        EXPECT_EQ(access.recent()[1], added[11]);
        EXPECT_EQ(access.recent().back(), added[2]);  // r0 and r1 fell off the end
        EXPECT_EQ(access.recent().count(added[5]), 1);
        // Checked while the window is still alive, so the list must be stored with each change and
        // not only on closing.
        EXPECT_EQ(stored_recent_files(window), access.recent());

        const QStringList texts = menu_texts(access.recent_menu());
        // Ten files, the separator and the clear entry.
        ASSERT_EQ(texts.size(), 12);
        EXPECT_EQ(texts[0], "&1 r5.tif");
        // A name over 50 characters is cut to its first 47 plus three dots, which makes 50 again.
        // Here those 47 characters are exactly the run of "n", so only the suffix is lost.
        EXPECT_EQ(texts[1], QString::fromStdString("&2 " + long51.substr(0, 47) + "..."));
        EXPECT_EQ(texts[2], QString::fromStdString("&3 " + long50 + ".tif"));  // 50 characters: whole
        EXPECT_EQ(texts[3], "&4 r9.tif");
        EXPECT_EQ(texts[10], "-");
        EXPECT_EQ(texts[11], "Clear Recent Files");
    }
    MainWindow window;
    // Of the ten stored entries only 5, 11 and 7 exist on disk, and they keep their order. The
    // next line requires the shortened list to be written back as the window is created, not
    // merely filtered in memory.
    EXPECT_EQ(MainWindowTestAccess(window).recent(), (QStringList{added[5], added[11], added[7]}));
    EXPECT_EQ(stored_recent_files(window), (QStringList{added[5], added[11], added[7]}));
}

TEST_F(FileOpeningTest, RecentEntriesOpenTheirFileOrLeaveTheListWhenItIsGone) {
    MainWindow window;
    window.show();
    MainWindowTestAccess access(window);
    const QString stack = QString::fromStdString(_stack.string());
    window._load_file(stack);
    ASSERT_EQ(access.recent(), QStringList{stack});
    const QString gone = path("gone.tif");
    // Added by a direct call, because opening a missing file through _load_file would not put it
    // in the list.
    window._add_to_recent_files(gone);
    {
        ModalCatcher catcher;
        window._load_file(path("missing-too.tif"));  // a failed open adds nothing
        EXPECT_EQ(catcher.seen().size(), 1u);
    }
    ASSERT_EQ(menu_texts(access.recent_menu()), (QStringList{"&1 gone.tif", "&2 stack.tif", "-", "Clear Recent Files"}));

    {
        ModalCatcher catcher;
        // trigger() runs the action before it returns, so the dialog has been raised and recorded
        // by the next line.
        menu_entry(access.recent_menu(), "&1 gone.tif")->trigger();
        ASSERT_EQ(catcher.seen().size(), 1u);
        EXPECT_EQ(catcher.seen()[0].title, "File Not Found");
        EXPECT_EQ(QString(catcher.seen()[0].text).remove(QChar(0x200B)),
                  "The file no longer exists:\n" + gone + "\n\nIt will be removed from recent files.");
    }
    // The entry has to vanish from three places: the list in memory, the stored settings and the
    // menu, where the remaining file moves up to number 1.
    EXPECT_EQ(access.recent(), QStringList{stack});
    EXPECT_EQ(stored_recent_files(window), QStringList{stack});
    EXPECT_EQ(menu_texts(access.recent_menu()), (QStringList{"&1 stack.tif", "-", "Clear Recent Files"}));

    // Moves off the first plane, so that the value 0 after the reopen shows a real load of the
    // file, even though it is already the current one.
    access.z_slider()->setValue(2);
    menu_entry(access.recent_menu(), "&1 stack.tif")->trigger();  // reopens: first plane again
    EXPECT_EQ(access.current_path(), stack);
    EXPECT_EQ(access.z_slider()->value(), 0);

    menu_entry(access.recent_menu(), "Clear Recent Files")->trigger();
    EXPECT_TRUE(access.recent().isEmpty());
    EXPECT_TRUE(stored_recent_files(window).isEmpty());
    EXPECT_EQ(menu_texts(access.recent_menu()), QStringList{"No recent files"});
}

// Runs a table of drags, each in a window of its own, so an image opened by one row cannot make
// the next row pass.
TEST_F(FileOpeningTest, DropsOpenTheFirstSupportedLocalFile) {
    test::write_bytes(_dir.path() / "notes.txt", "hello");
    std::filesystem::copy_file(_stack, _dir.path() / "UPPER.TIF");
    const QUrl notes = QUrl::fromLocalFile(path("notes.txt"));
    const QUrl stack = QUrl::fromLocalFile(QString::fromStdString(_stack.string()));
    const QUrl upper = QUrl::fromLocalFile(path("UPPER.TIF"));
    const QUrl web = QUrl(QStringLiteral("https://example.org/slides/a.svs"));
    struct DropCase {
        const char* name;
        QList<QUrl> urls;
        QString text;  // used when there are no URLs
        bool accepted;
        QString opens;  // empty: nothing is opened
    };
    // Web links start a download only once opening from links is part of the build.
    const bool links = features::REMOTE_OPEN;
    // The first row shows that an unsupported file ahead of a supported one is skipped instead of
    // ending the search. The rows with text have no URLs, so their address has to be recognised
    // after trimming and without regard to case.
    const std::vector<DropCase> table = {
        {"text file, then a TIFF", {notes, stack}, {}, true, stack.toLocalFile()},
        {"suffix in capitals", {upper}, {}, true, upper.toLocalFile()},
        {"only a text file", {notes}, {}, false, {}},
        {"a web link", {web}, {}, links, {}},
        {"web text in capitals", {}, QStringLiteral("  HTTPS://example.org/a.tif "), links, {}},
        {"other text", {}, QStringLiteral("just words"), false, {}},
    };
    for (const DropCase& c : table) {
        MainWindow window;
        MainWindowTestAccess access(window);
        QMimeData mime;
        if (!c.urls.isEmpty()) mime.setUrls(c.urls);
        else mime.setText(c.text);
        // The enter is tried alone first, so that taking the drag is checked in every build,
        // including for the rows that are skipped below.
        EXPECT_EQ(drag_and_drop(window, mime, false), c.accepted) << c.name;
        // In a build with links this passes over every row that opens nothing, the plain text rows
        // included; their enter event has been checked just above.
        if (links && c.opens.isEmpty()) continue;  // a download would start: not for this test
        // Sent even for drags that were refused, to check that such a drop leaves the window
        // without an image.
        drag_and_drop(window, mime, true);
        if (c.opens.isEmpty()) {
            EXPECT_FALSE(window.has_image()) << c.name;
        } else {
            EXPECT_TRUE(window.has_image()) << c.name;
            EXPECT_EQ(access.current_path(), c.opens) << c.name;
        }
    }
}

// Checks the scan limits from both sides: exactly 5,000 files and 999 subfolders pass, one more of
// either throws. It uses no fixture, as the scan is a static method and needs neither a window nor
// the stack.
TEST(FolderScan, LimitsOnFilesAndFolders) {
    test::TempDir dir;
    const auto files = dir.path() / "files";
    const auto folders = dir.path() / "folders";
    test::run_python("import os\n"
                     "f = r'" + files.string() + "'\n"
                     "os.makedirs(f)\n"
                     "for i in range(5000): open(os.path.join(f, 'img%05d.tif' % i), 'w').close()\n"
                     "d = r'" + folders.string() + "'\n"
                     "for i in range(999): os.makedirs(os.path.join(d, 'd%04d' % i))\n");
    EXPECT_EQ(MainWindow::_collect_supported_files(QString::fromStdString(files.string()), true).size(), 5000);
    EXPECT_EQ(MainWindow::_collect_supported_files(QString::fromStdString(files.string()), false).size(), 5000);
    // Folders without a supported file give an empty list, not an error.
    EXPECT_TRUE(MainWindow::_collect_supported_files(QString::fromStdString(folders.string()), true).isEmpty());

    // The 5,001st file. Its suffix in capitals has to count as supported too, or the limit would
    // not be passed. Like the others it is empty, since the scan goes by name.
    std::ofstream((files / "one_more.TIF").string()).close();
    std::filesystem::create_directory(folders / "d_extra");
    // The limit on files holds for the flat scan and the recursive one alike; the limit on folders
    // is checked with the recursive scan only.
    for (bool recursive : {true, false}) {
        EXPECT_THROW_MSG(MainWindow::_collect_supported_files(QString::fromStdString(files.string()), recursive),
                         std::runtime_error,
                         "This folder contains more than 5,000 supported files. Choose a smaller folder before "
                         "opening it in Lumenfield.");
    }
    EXPECT_THROW_MSG(MainWindow::_collect_supported_files(QString::fromStdString(folders.string()), true),
                     std::runtime_error,
                     "This folder has too many subfolders to scan safely. Choose a smaller folder or keep the scan "
                     "under 1,000 folders.");
}

TEST_F(FileOpeningTest, AFailedSecondOpenLeavesThePreviousImageFullyWorking) {
    test::write_bytes(_dir.path() / "broken.tif", "not a tiff at all");
    MainWindow window;
    window.show();
    MainWindowTestAccess access(window);
    window._load_file(QString::fromStdString(_stack.string()));
    ASSERT_TRUE(window.has_image());
    const QImage first = shown(window);
    ModalCatcher catcher;
    window._load_file(path("broken.tif"));
    ASSERT_EQ(catcher.seen().size(), 1u);
    EXPECT_TRUE(window.has_image());
    EXPECT_EQ(access.current_path(), QString::fromStdString(_stack.string()));
    EXPECT_TRUE(access.metadata()->text().contains("stack.tif"));

    // The plane controls still move the shown image, without a word of error.
    QTest::mouseClick(access.z_plus(), Qt::LeftButton);
    EXPECT_EQ(access.z_slider()->value(), 1);
    ASSERT_NE(access.loader(), nullptr);
    EXPECT_EQ(access.loader()->current_z(), 1);
    EXPECT_NE(shown(window), first);
    EXPECT_EQ(catcher.seen().size(), 1u);
}

TEST_F(FileOpeningTest, AFailedOpenLeavesNoStaleState) {
    // A file whose header reads but whose pixels are cut off: it fails only at its first plane.
    const auto cut = _dir.path() / "cut.tif";
    // The pixels take 512 * 512 * 2 = 524,288 bytes. Cutting 400,000 bytes off the end leaves less
    // than a quarter of them, while the start of the file with its header stays.
    test::run_python("import numpy, tifffile, os\n"
                     "tifffile.imwrite(r'" + cut.string() + "', numpy.ones((512, 512), numpy.uint16), "
                     "description='cut')\n"
                     "size = os.path.getsize(r'" + cut.string() + "')\n"
                     "os.truncate(r'" + cut.string() + "', size - 400000)\n");
    {
        MainWindow window;
        window.show();
        MainWindowTestAccess access(window);
        ModalCatcher catcher;
        window._load_file(QString::fromStdString(cut.string()));
        ASSERT_EQ(catcher.seen().size(), 1u);
        EXPECT_FALSE(window.has_image());
        EXPECT_TRUE(window.welcome_screen()->isVisible());
        EXPECT_FALSE(access.metadata()->isVisible());
        EXPECT_FALSE(access.metadata()->text().contains("cut.tif"));
        // With nothing open, these View entries have no image to act on and must be disabled. A
        // renamed entry is reported by the null check below instead of being passed over.
        for (const char* entry : {"Zoom In", "Zoom Out", "Fit to Window", "Measure", "Clear Measurement"}) {
            QAction* action = nullptr;
            for (QAction* top : window.menuBar()->actions()) {
                if (top->text() == "View") action = menu_entry(top->menu(), entry);
            }
            ASSERT_NE(action, nullptr) << entry;
            EXPECT_FALSE(action->isEnabled()) << entry;
        }
    }

    // Open Folder whose first file fails, while an image of another folder is shown: the list,
    // the position and Prev / Next all describe the new folder, and Next moves on in it.
    const auto folder = _dir.path() / "new";
    std::filesystem::create_directories(folder);
    test::write_bytes(folder / "a_broken.tif", "not a tiff at all");
    std::filesystem::copy_file(_stack, folder / "b_good.tif");
    MainWindow window;
    window.show();
    MainWindowTestAccess access(window);
    window._load_file(QString::fromStdString(_stack.string()));
    ModalCatcher catcher;
    access.open_folder(QString::fromStdString(folder.string()));
    ASSERT_EQ(catcher.seen().size(), 1u);
    // Two things differ here on purpose: the current path still names the image on screen, while
    // the list and the position belong to the new folder. Next below must start from the failed
    // first entry.
    EXPECT_EQ(access.current_path(), QString::fromStdString(_stack.string()));
    EXPECT_EQ(access.position()->text(), "1 / 2");
    EXPECT_FALSE(access.prev()->isEnabled());
    EXPECT_TRUE(access.next()->isEnabled());
    ASSERT_NE(access.list()->currentItem(), nullptr);
    EXPECT_EQ(access.list()->currentItem()->text(), "a_broken.tif");
    QTest::mouseClick(access.next(), Qt::LeftButton);
    EXPECT_EQ(access.current_path(), QString::fromStdString((folder / "b_good.tif").string()));
    EXPECT_EQ(access.position()->text(), "2 / 2");
    EXPECT_EQ(access.list()->currentItem()->text(), "b_good.tif");
}

// Next onto a file that fails in the folder of the shown image: the image stays, and so does the
// list's highlight and the position (they follow what is shown, not what failed).
TEST_F(FileOpeningTest, AFailedNextKeepsTheListOnTheShownImage) {
    const auto folder = _dir.path() / "pair";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(_stack, folder / "a_good.tif");
    test::write_bytes(folder / "b_broken.tif", "not a tiff at all");
    MainWindow window;
    window.show();
    MainWindowTestAccess access(window);
    access.open_folder(QString::fromStdString(folder.string()));
    ASSERT_TRUE(window.has_image());
    ModalCatcher catcher;
    // The good file has index 0 and was opened by the folder scan, so this click tries the broken
    // one at index 1. Position and highlight must be back on the first entry afterwards.
    QTest::mouseClick(access.next(), Qt::LeftButton);
    ASSERT_EQ(catcher.seen().size(), 1u);
    EXPECT_TRUE(window.has_image());
    ASSERT_NE(access.list()->currentItem(), nullptr);
    EXPECT_EQ(access.list()->currentItem()->text(), "a_good.tif");
    EXPECT_EQ(access.position()->text(), "1 / 2");
    EXPECT_TRUE(access.next()->isEnabled());
}

// The Display menu takes the window's style like the other menus (it used to be left without it).
TEST_F(FileOpeningTest, TheDisplayMenuIsStyledLikeTheOthers) {
    MainWindow window;
    QMenu* display = nullptr;
    QMenu* view = nullptr;
    for (QAction* top : window.menuBar()->actions()) {
        if (top->text() == "Display") display = top->menu();
        if (top->text() == "View") view = top->menu();
    }
    ASSERT_NE(display, nullptr);
    ASSERT_NE(view, nullptr);
    // Style sheets are inherited from parent to child, so two menus with the same parent take the
    // same rules.
    EXPECT_EQ(display->parentWidget(), view->parentWidget());
    // Polishing is when a widget gets its style, and it normally happens on first show. These
    // menus are not shown, so it is asked for before the fonts are compared.
    display->ensurePolished();
    view->ensurePolished();
    EXPECT_EQ(display->font(), view->font());
}

TEST_F(FileOpeningTest, UpAndDownMoveThroughTheFolderFromTheViewerAndTheList) {
    const auto folder = _dir.path() / "three";
    std::filesystem::create_directories(folder);
    for (const char* name : {"a.tif", "b.tif", "c.tif"}) std::filesystem::copy_file(_stack, folder / name);
    MainWindow window;
    window.show();
    MainWindowTestAccess access(window);
    access.open_folder(QString::fromStdString(folder.string()));
    ASSERT_EQ(access.index(), 0);
    window.activateWindow();  // back from the loading dialog
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // The user clicks into the image, then uses the keys the Next and Prev tips promise. Each
    // opening shows the loading dialog; the window then takes the focus back where it was.
    QTest::mouseClick(window.viewer()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
    window.viewer()->setFocus();
    // Presses a key only after the window is active again and the focus is on the widget given,
    // which also checks that the focus came back after the previous open. The assertions return
    // from the lambda alone, so the test itself goes on after a failure in here.
    auto press = [&](QWidget* focused, Qt::Key key) {
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        ASSERT_EQ(QApplication::focusWidget(), focused);
        QTest::keyClick(focused, key);
    };
    QWidget* viewer = window.viewer();
    press(viewer, Qt::Key_Down);
    EXPECT_EQ(access.index(), 1);
    press(viewer, Qt::Key_Down);
    EXPECT_EQ(access.index(), 2);
    press(viewer, Qt::Key_Down);  // the last: nothing to go to
    EXPECT_EQ(access.index(), 2);
    press(viewer, Qt::Key_Right);  // the viewer keeps Left / Right
    EXPECT_EQ(access.index(), 2);
    press(viewer, Qt::Key_Up);
    EXPECT_EQ(access.index(), 1);

    access.list()->setFocus();
    // A list widget handles Up and Down itself too, so one press must still move by one file. Up
    // goes from 1 to 0; Down then has to stop at 1, where a step counted twice would give 2. The
    // path shows that the file was opened, not just highlighted.
    press(access.list(), Qt::Key_Up);
    EXPECT_EQ(access.index(), 0);
    EXPECT_EQ(access.current_path(), QString::fromStdString((folder / "a.tif").string()));
    press(access.list(), Qt::Key_Down);
    EXPECT_EQ(access.index(), 1);
    EXPECT_EQ(access.current_path(), QString::fromStdString((folder / "b.tif").string()));
}

TEST_F(FileOpeningTest, DamagedFileDialogFitsItsButtonsAndEnterCloses) {
    MainWindow window;
    window.show();
    ModalCatcher catcher;
    auto expect_buttons_fit = [](QWidget* dialog) {
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            // Hidden buttons are skipped, as their size need not have been laid out.
            if (!button->isVisible()) continue;
            EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
            EXPECT_GE(button->contentsRect().width(), button->fontMetrics().horizontalAdvance(button->text()))
                << button->text().toStdString();
        }
    };
    // This runs while the dialog is open, which is the only time its buttons can be measured,
    // clicked and typed into.
    catcher.inspect = [&](QWidget* dialog) {
        expect_buttons_fit(dialog);
        test::save_screenshot(dialog, "damaged-file-dialog");
        auto* first_focus = qobject_cast<QPushButton*>(dialog->focusWidget());
        ASSERT_NE(first_focus, nullptr);
        EXPECT_EQ(first_focus->text(), "Close");
        QPushButton* toggle = nullptr;
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            if (button->text() == "Show Technical Details") toggle = button;
        }
        ASSERT_NE(toggle, nullptr);
        QTest::mouseClick(toggle, Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_EQ(toggle->text(), "Hide Technical Details");
        // Measured a second time because the toggle's text has changed and the dialog has grown by
        // the details.
        expect_buttons_fit(dialog);
        test::save_screenshot(dialog, "damaged-file-dialog-details");
        // Enter, with the focus on the button just clicked: still the default, "Close".
        QTest::keyClick(dialog->focusWidget() != nullptr ? dialog->focusWidget() : dialog, Qt::Key_Return);
    };
    // Called directly with a made-up message, so slide.svs need not exist. The result has to be
    // false once the dialog was closed with "Close".
    EXPECT_FALSE(window._show_corrupted_file_message(path("slide.svs"), "TIFF directory is damaged"));
    ASSERT_EQ(catcher.seen().size(), 1u);
    EXPECT_EQ(catcher.seen()[0].title, "We Couldn't Open This File");
}

// One tile of the file cannot be decoded: the image still opens, the tile is hatched, and the
// status bar names its level and tile. The rest of the picture is the file's own.
TEST_F(FileOpeningTest, ADamagedTileIsHatchedAndTheRestOfTheImageOpens) {
    const std::string file = (_dir.path() / "damaged.tif").string();
    // Overwrites the sixth tile, index 5, with as many bytes as it had, so the offsets and sizes
    // in the file stay valid and only this tile fails. A zlib stream cannot start with 0xff, so
    // decoding it must fail.
    test::run_python("import numpy, tifffile\n"
                     "p = r'" + file + "'\n"
                     "a = (numpy.arange(256 * 256) % 251).astype(numpy.uint8).reshape(256, 256)\n"
                     "tifffile.imwrite(p, a, tile=(64, 64), compression='zlib')\n"
                     "with tifffile.TiffFile(p) as t:\n"
                     "    off, n = t.pages[0].dataoffsets[5], t.pages[0].databytecounts[5]\n"
                     "with open(p, 'r+b') as f:\n"
                     "    f.seek(off); f.write(b'\\xff' * n)\n");
    MainWindow window;
    window.show();
    ModalCatcher catcher;
    window._load_file(QString::fromStdString(file));
    ASSERT_TRUE(window.has_image()) << (catcher.seen().empty() ? std::string() : catcher.seen()[0].text.toStdString());
    EXPECT_TRUE(catcher.seen().empty());
    // Tile 5 of a 4 x 4 grid: column 1, row 1.
    EXPECT_EQ(window.viewer()->damaged_areas(), (std::vector<QRect>{QRect(64, 64, 64, 64)}));
    const QString status = window.statusBar()->currentMessage();
    EXPECT_TRUE(status.startsWith("Level 0, tile (1, 1) could not be read")) << status.toStdString();
    EXPECT_TRUE(status.endsWith("Damaged areas are shown hatched.")) << status.toStdString();
    test::save_screenshot(&window, "damaged-tile");
    // The hatching goes with the next image.
    window._load_file(QString::fromStdString(_stack.string()));
    EXPECT_TRUE(window.viewer()->damaged_areas().empty());
}

// Every format's failure gets the same dialog, in words that say what to do; a long missing path
// can wrap instead of being cut off.
TEST_F(FileOpeningTest, FailuresOfEveryFormatGetTheSameDialog) {
    const std::string tiff_as_czi = (_dir.path() / "scan.czi").string();
    std::filesystem::copy_file(_stack, tiff_as_czi);
    {
        // Two kinds of damage: the .nd2 file has nothing but filler, while the .czi file starts
        // with the format's proper signature and has only zeros after it. The streams are
        // temporaries, so both files are closed at the end of their statements.
        std::ofstream(_dir.path() / "broken.nd2", std::ios::binary) << std::string(4096, 'x');
        std::ofstream(_dir.path() / "broken.czi", std::ios::binary) << "ZISRAWFILE" << std::string(200, '\0');
    }
    struct Case {
        std::string name;
        const char* says;
    };
    for (const Case& c : std::vector<Case>{
             {"broken.nd2", "This file does not look like a valid ND2 image."},
             {"broken.czi", "This file does not look like a valid CZI image."},
         }) {
        SCOPED_TRACE(c.name);
        MainWindow window;
        window.show();
        ModalCatcher catcher;
        QString explanation, default_button;
        // Picks the texts up while the dialog is open, since its widgets cannot be relied on after
        // _load_file returns. Both expected sentences begin with "This file", which is how the
        // right label is found.
        catcher.inspect = [&](QWidget* dialog) {
            for (QLabel* label : dialog->findChildren<QLabel*>())
                if (label->text().startsWith("This file")) explanation = label->text();
            for (QPushButton* b : dialog->findChildren<QPushButton*>())
                if (b->isDefault()) default_button = b->text();
        };
        window._load_file(path(c.name));
        ASSERT_EQ(catcher.seen().size(), 1u);
        EXPECT_EQ(catcher.seen()[0].title, "We Couldn't Open This File");
        EXPECT_TRUE(explanation.startsWith(QString::fromLatin1(c.says))) << explanation.toStdString();
        EXPECT_EQ(default_button, "Close");
    }
    // A TIFF named .czi is no failure: its content chooses the reader, and the status bar says so.
    {
        MainWindow window;
        window.show();
        ModalCatcher catcher;
        window._load_file(QString::fromStdString(tiff_as_czi));
        EXPECT_TRUE(catcher.seen().empty());
        EXPECT_TRUE(window.statusBar()->currentMessage().contains("Opened as TIFF (the file is named .czi)"))
            << window.statusBar()->currentMessage().toStdString();
    }
    // A missing file far down a folder tree: the whole path is in the message, breakable.
    const QString deep = QStringLiteral("/data/") + QString(12, 'a') + QStringLiteral("/") + QString(60, 'b') +
                         QStringLiteral("/slide-with-a-rather-long-name-from-the-scanner-0001.svs");
    MainWindow window;
    ModalCatcher catcher;
    window._load_file(deep);
    ASSERT_EQ(catcher.seen().size(), 1u);
    EXPECT_EQ(catcher.seen()[0].title, "File Not Found");
    QString text = catcher.seen()[0].text;
    // First the break points must be there, then, with them removed, the path must be complete.
    // The folder of 60 equal letters offers no natural place to wrap.
    EXPECT_TRUE(text.contains(QChar(0x200B)));
    text.remove(QChar(0x200B));
    EXPECT_TRUE(text.contains(deep)) << text.toStdString();
}

}  // namespace
}  // namespace lumenfield
