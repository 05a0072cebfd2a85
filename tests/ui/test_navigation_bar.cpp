// The navigation bar as a user meets it with an image open: controls of features this build lacks
// stay off and say so, and at the default window size every control is on screen, none behind a
// scroll bar.
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QtTest/QTest>
#include <filesystem>

#include "ui/features.h"
#include "ui/folder_browser.h"
#include "ui/main_window.h"
#include "ui/navigation_bar.h"
#include "ui/settings_keys.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;
using test::ModalCatcher;

QAction* action_named(MainWindow& window, const QString& menu, const QString& text) {
    for (QAction* top : window.menuBar()->actions()) {
        if (top->menu() == nullptr || top->text() != menu) continue;
        for (QAction* action : top->menu()->actions()) {
            if (action->text() == text) return action;
        }
    }
    return nullptr;
}

class NavigationBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = open_settings_store();
        store->clear();
        store->sync();
        // Two T=2, Z=3, C=3 stacks: every plane control of the bar is shown.
        for (const char* name : {"a.tif", "b.tif"}) {
            test::run_python("import numpy, tifffile\n"
                             "tifffile.imwrite(r'" + (_dir / name).string() + "', "
                             "numpy.arange(2 * 3 * 3 * 24 * 32, dtype=numpy.uint16).reshape(2, 3, 3, 24, 32), "
                             "imagej=True, metadata={'axes': 'TZCYX'})\n");
        }
    }
    QString path(const char* name) const { return QString::fromStdString((_dir / name).string()); }
    test::TempDir _dir;
};

TEST_F(NavigationBarTest, ControlsOfFeaturesNotBuiltStayOffWithTheirTipOnceAnImageIsShown) {
    MainWindow window;
    window.show();
    window._load_file(path("a.tif"));
    ASSERT_TRUE(window.has_image());
    struct Control {
        QPushButton* button;
        QAction* entry;
        bool built;
    };
    const Control controls[] = {
        {window.navigation_bar()->share_button(), action_named(window, "File", "Share Current Image..."),
         features::SHARE_PACKAGE},
        {window.navigation_bar()->annotate_button(), action_named(window, "View", "Annotate"), features::ANNOTATIONS},
    };
    ModalCatcher catcher;
    for (const Control& c : controls) {
        SCOPED_TRACE(c.button->text().toStdString());
        ASSERT_NE(c.entry, nullptr);
        EXPECT_EQ(c.button->isEnabled(), c.built);
        EXPECT_EQ(c.entry->isEnabled(), c.built);
        if (c.built) continue;
        EXPECT_EQ(c.button->toolTip(), features::NOT_BUILT_TIP);
        EXPECT_EQ(c.entry->toolTip(), features::NOT_BUILT_TIP);
        QTest::mouseClick(c.button, Qt::LeftButton);
        EXPECT_FALSE(c.button->isChecked());
    }
    EXPECT_TRUE(catcher.seen().empty());
}

// Every shown control of the bar lies inside the scroll area's visible part, at its full width.
void expect_every_control_on_screen(MainWindow& window, const char* shot) {
    QApplication::processEvents();
    auto* area = window.findChild<QScrollArea*>("navScrollArea");
    ASSERT_NE(area, nullptr);
    ASSERT_TRUE(area->isVisible());
    EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
    NavigationBar* bar = window.navigation_bar();
    const QRect visible = area->viewport()->rect();
    int shown = 0;
    for (QWidget* control : bar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!control->isVisible()) continue;
        ++shown;
        const QRect where(control->mapTo(area->viewport(), QPoint(0, 0)), control->size());
        EXPECT_TRUE(visible.contains(where)) << control->objectName().toStdString() << " "
                                             << where.x() << "," << where.y() << " " << where.width() << "x"
                                             << where.height() << " in " << visible.width() << "x" << visible.height();
        EXPECT_GE(control->width(), std::min(control->sizeHint().width(), control->maximumWidth()))
            << control->objectName().toStdString();
    }
    EXPECT_GE(shown, 28);  // every documented control: T, Z and C are all shown for this image
    test::save_screenshot(&window, shot);
}

TEST_F(NavigationBarTest, FitsTheDefaultWindowWithTheFileListAndMetadataPanelOpen) {
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ModalCatcher catcher;
    window.folder_browser()._open_folder_path(QString::fromStdString(_dir.path().string()));
    ASSERT_TRUE(window.has_image());
    ASSERT_EQ(window.size(), QSize(1400, 900));
    ASSERT_TRUE(window.findChild<QWidget*>("fileListContainer")->isVisible());
    ASSERT_TRUE(window.findChild<QWidget*>("metadataPanel")->isVisible());
    expect_every_control_on_screen(window, "navigation-bar-1400");

    // Narrower still, the bar takes more rows instead of hiding controls.
    window.resize(1000, 800);
    expect_every_control_on_screen(window, "navigation-bar-1000");
    EXPECT_TRUE(catcher.seen().empty());
}

}  // namespace
}  // namespace lumenfield
