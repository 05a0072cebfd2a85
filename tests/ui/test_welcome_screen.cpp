// The welcome screen (greeting, name cleaning, the three ways in) and the style functions.
#include <QLabel>
#include <QPalette>
#include <QPushButton>

#include "ui/modern_styles.h"
#include "ui/welcome_screen.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

// Pins the cleaning rules through the static function, with no widget. Brackets and semicolons
// around a name vanish while the full stop in "Dr. Ana" stays, an at sign between words ends up as
// one space, and runs of blanks or tabs shrink to a single space. Input with nothing left after
// cleaning gives an empty string, and the result is capped at 32 characters.
TEST(WelcomeScreenText, NamesAreCleaned) {
    struct Case {
        QString raw;
        QString cleaned;
    };
    // The emoji row has 31 letters plus one emoji, which is 32 characters but 33 UTF-16 units. A
    // cut at 32 units would split the surrogate pair, so the expected text keeps the emoji and
    // drops only "zz".
    const std::vector<Case> cases = {
        {"  (Ana)  ", "Ana"},
        {"Ana@Maria", "Ana Maria"},
        {"Ana   \t Maria", "Ana Maria"},
        {"[{<Dr. Ana>}];", "Dr. Ana"},
        {"", ""},
        {"   ", ""},
        {"@", ""},
        {QString(40, QChar('a')), QString(32, QChar('a'))},
        // Cut by characters, not UTF-16 units: 31 letters and an emoji stay whole.
        {QString(31, QChar('b')) + QString::fromUtf8("\xF0\x9F\x94\xAC") + "zz",
         QString(31, QChar('b')) + QString::fromUtf8("\xF0\x9F\x94\xAC")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WelcomeScreen::clean_user_name(c.raw), c.cleaned) << c.raw.toStdString();
    }
}

// Each row is an edge of a span, so a boundary moved by one hour fails: 5 to 11 is morning, 12 to
// 16 afternoon, 17 to 21 evening. Night wraps past midnight, from 22 to 4.
TEST(WelcomeScreenText, TimeOfDayWords) {
    const std::vector<std::pair<int, const char*>> cases = {
        {0, "night"},  {4, "night"},      {5, "morning"},  {11, "morning"}, {12, "afternoon"},
        {16, "afternoon"}, {17, "evening"}, {21, "evening"}, {22, "night"},   {23, "night"}};
    for (const auto& [hour, word] : cases) EXPECT_EQ(WelcomeScreen::time_of_day_word(hour), word) << hour;
}

TEST(WelcomeScreenText, GreetingsWithAndWithoutAName) {
    // Without a name the greeting is the neutral pair even though a choice of 2 is passed; with a
    // name, 2 would select "Ready when you are".
    const auto anonymous = WelcomeScreen::greeting("", 9, 2);
    EXPECT_EQ(anonymous.first, "Open a microscopy slide");
    EXPECT_EQ(anonymous.second, "Choose a file, folder, or shared link to begin.");

    // Row order matters, because the index is the choice passed to greeting. Hour 18 lies in the
    // evening span, which is where "Good evening" and "this evening" in the first two rows come
    // from.
    const std::vector<std::pair<QString, QString>> named = {
        {"Good evening, Ana", "What are you about to explore today?"},
        {"Hi, Ana", "What would you like to inspect this evening?"},
        {"Ready when you are, Ana", "Open a slide, folder, or shared link to begin."},
        {"Welcome back, Ana", "Choose a microscopy file and pick up the thread."},
    };
    for (int choice = 0; choice < 4; ++choice) {
        EXPECT_EQ(WelcomeScreen::greeting("Ana", 18, choice), named[choice]) << choice;
    }
    EXPECT_EQ(WelcomeScreen::subtitle_for("Go."),
              "Go.\nA focused microscopy viewer for SVS, CZI, ND2, DICOM, and TIFF files");
}

// No user name is set on this screen, so the labels must show the neutral greeting, with the
// subtitle already joined to the product line by a newline.
TEST(WelcomeScreenWidget, ObjectNamesTextsAndSignals) {
    WelcomeScreen screen;
    EXPECT_EQ(screen.objectName(), "welcomeScreen");
    auto* title = screen.findChild<QLabel*>("welcomeTitle");
    auto* subtitle = screen.findChild<QLabel*>("welcomeSubtitle");
    auto* instructions = screen.findChild<QLabel*>("welcomeInstructions");
    // findChild returns null for an unknown object name; the fatal assertion ends the test here,
    // before the pointers are used.
    ASSERT_TRUE(title && subtitle && instructions);
    EXPECT_EQ(title->text(), "Open a microscopy slide");
    EXPECT_EQ(subtitle->text(), "Choose a file, folder, or shared link to begin.\n"
                                "A focused microscopy viewer for SVS, CZI, ND2, DICOM, and TIFF files");
    EXPECT_EQ(instructions->text(), "Drag in a file, choose a folder, or paste a public slide link.\n"
                                    "Supported formats: .svs, .czi, .nd2, .tif, .tiff, .dcm, .dicom");
    EXPECT_TRUE(title->wordWrap());
    EXPECT_TRUE(subtitle->wordWrap());

    struct Way {
        const char* object_name;
        const char* text;
        // A pointer to the signal lets one loop connect to three different signals, which works
        // because they share the same signature without arguments.
        void (WelcomeScreen::*signal)();
    };
    const Way ways[] = {
        {"welcomeOpenFileButton", "Open File", &WelcomeScreen::open_file_clicked},
        {"welcomeOpenUrlButton", "Open from Link", &WelcomeScreen::open_url_clicked},
        {"welcomeOpenFolderButton", "Open Folder", &WelcomeScreen::open_folder_clicked},
    };
    for (const Way& way : ways) {
        auto* button = screen.findChild<QPushButton*>(way.object_name);
        ASSERT_NE(button, nullptr) << way.object_name;
        EXPECT_EQ(button->text(), way.text);
        int count = 0;
        const auto connection = QObject::connect(&screen, way.signal, [&count] { ++count; });
        button->click();
        // The lambda refers to this iteration's counter, so the connection has to go before the
        // counter leaves scope.
        QObject::disconnect(connection);
        // Exactly one is required: zero means the button is not wired to this signal, and two
        // means it is wired twice.
        EXPECT_EQ(count, 1) << way.object_name;
    }

    // A disabled way in sends nothing.
    screen.set_open_folder_enabled(false, "later");
    int count = 0;
    QObject::connect(&screen, &WelcomeScreen::open_folder_clicked, [&count] { ++count; });
    // QAbstractButton::click does nothing on a disabled button, so a count of zero shows that the
    // setter really disabled it.
    screen.findChild<QPushButton*>("welcomeOpenFolderButton")->click();
    EXPECT_EQ(count, 0);
}

// The test passes neither the hour nor the choice here, so any of the four titles is accepted, and
// "Good " is matched as a prefix because the word after it depends on the time of day.
TEST(WelcomeScreenWidget, NamedGreetingIsOneOfTheFour) {
    WelcomeScreen screen;
    screen.set_user_name("  (Ana)  ");
    // The setter must store the cleaned name, not the raw text with its blanks and parentheses.
    EXPECT_EQ(screen.user_name(), "Ana");
    const QString title = screen.findChild<QLabel*>("welcomeTitle")->text();
    const bool known = title.startsWith("Good ") || title == "Hi, Ana" || title == "Ready when you are, Ana" ||
                       title == "Welcome back, Ana";
    EXPECT_TRUE(known) << title.toStdString();
    EXPECT_TRUE(title.endsWith("Ana"));
    // The first subtitle line varies with the greeting, so only the fixed second line is compared.
    EXPECT_TRUE(screen.findChild<QLabel*>("welcomeSubtitle")
                    ->text()
                    .endsWith("\nA focused microscopy viewer for SVS, CZI, ND2, DICOM, and TIFF files"));
}

// The appearance follows the palette's window lightness (Qt 6.4 has no colour-scheme query).
class AppearanceTest : public ::testing::Test {
protected:
    // The palette belongs to the whole application, so a change left in place would leak into
    // later tests of the same process.
    void TearDown() override { QApplication::setPalette(_original); }
    static void set_window_lightness(int lightness) {
        QPalette palette = QApplication::palette();
        // With zero saturation the colour is a plain grey whose lightness is exactly the given
        // number, from 0 to 255. The other palette roles keep their current values.
        palette.setColor(QPalette::Window, QColor::fromHsl(0, 0, lightness));
        QApplication::setPalette(palette);
    }
    // Read while the fixture is constructed, which GoogleTest does anew for each test, so it holds
    // the palette from before the test body changes it.
    QPalette _original = QApplication::palette();
};

TEST_F(AppearanceTest, LightnessBelow128IsDark) {
    // 127 and 128 are the two sides of the threshold, and the dialog colours must switch together
    // with the dark-mode answer.
    set_window_lightness(127);
    EXPECT_TRUE(is_dark_mode());
    EXPECT_EQ(get_dialog_colors().value("surface"), "#20242c");
    set_window_lightness(128);
    EXPECT_FALSE(is_dark_mode());
    EXPECT_EQ(get_dialog_colors().value("surface"), "#ffffff");

    // The application is still light at 128 here, so a true result can only come from the widget's
    // own palette, with its window lightness of 20.
    QWidget dark_widget;
    QPalette palette = dark_widget.palette();
    palette.setColor(QPalette::Window, QColor::fromHsl(0, 0, 20));
    dark_widget.setPalette(palette);
    EXPECT_TRUE(is_dark_mode(&dark_widget));
}

TEST_F(AppearanceTest, PalettesHaveAllFourteenRoles) {
    const QStringList roles = {"surface", "surface_alt", "surface_muted", "border",  "text",
                               "text_muted", "placeholder", "accent",     "accent_hover", "success",
                               "warning", "error",       "info",          "progress_track"};
    // The palette is asked for by flag, so the application's current lightness plays no part in
    // these checks.
    for (bool dark : {false, true}) {
        const auto colors = dialog_palette(dark);
        // Equal size together with the lookups below means exactly these roles: a missing one
        // fails the lookup, an extra one fails the size.
        EXPECT_EQ(colors.keys().size(), roles.size());
        for (const QString& role : roles) EXPECT_TRUE(colors.contains(role)) << role.toStdString();
    }
    EXPECT_EQ(dialog_palette(false).value("accent"), "#2563eb");
    EXPECT_EQ(dialog_palette(true).value("accent"), "#4c8dff");
    EXPECT_EQ(dialog_palette(true).value("progress_track"), "#394150");
}

TEST_F(AppearanceTest, SheetsAreFilledFromTheCurrentPalette) {
    set_window_lightness(30);
    for (const QString& sheet : {get_dialog_stylesheet(), get_message_box_stylesheet(), get_progress_dialog_stylesheet()}) {
        // indexOf gives -1 when the text is absent, so this requires that no "%{" placeholder
        // remains in the finished sheet.
        EXPECT_EQ(sheet.indexOf("%{"), -1) << "unfilled role";
        // A lightness of 30 selects the dark palette, so its surface colour must appear and the
        // light surface must not be used as a background.
        EXPECT_NE(sheet.indexOf("#20242c"), -1);
        EXPECT_EQ(sheet.indexOf("background-color: #ffffff"), -1);
    }
    // The sheets are asked for again after the switch to light, which shows that they follow the
    // palette at the time of the call.
    set_window_lightness(240);
    EXPECT_NE(get_message_box_stylesheet().indexOf("QMessageBox { background-color: #ffffff; }"), -1);
    EXPECT_NE(get_progress_dialog_stylesheet().indexOf("min-width: 300px"), -1);
}

// Widgets pick up their style through their object name, so renaming one on either side loses its
// styling without any error. A name used by the sheet belongs in this list.
TEST(ModernStylesheet, StylesEveryDocumentedObjectName) {
    const QString sheet = get_modern_stylesheet();
    const char* names[] = {
        "fileListContainer", "sidebarTitle", "fileList", "viewerContainer", "navContainer", "navLabel",
        "zoomLabel", "positionLabel", "separator", "navButton", "zoomButton", "arrowButton",
        "spinArrowButton", "metadataPanel", "metadataTitle", "measurementSummary", "metadataText",
        "selectionPanel", "selectionPanelTitle", "selectionToolsContainer", "selectionActionsContainer",
        "selectionSectionLabel", "selectionShapeButton", "selectionStatusLabel", "selectionSavedList",
        "selectionSyncLabel", "selectionSaveButton", "selectionAnalyzeButton", "selectionAnnotateButton",
        "selectionDeleteButton", "selectionClearButton", "annotationPanel", "annotationPanelTitle",
        "annotationControls", "annotationContext", "annotationModeHint", "annotationCountBadge",
        "annotationPrimaryButton", "annotationList", "annotationEmptyState", "annotationDetail",
        "annotationDetailTitle", "annotationDetailMeta", "annotationNoteEdit", "annotationSaveButton",
        "annotationDeleteButton", "aiPanel", "aiPanelTitle", "aiSettingsContainer", "aiResultToolbar",
        "aiFieldLabel", "aiKeyInput", "aiLangCombo", "aiAnalyzeBtn", "aiActionButton", "aiZoomButton",
        "aiZoomValueButton", "aiResultText", "aiCostHint", "aiProgressBar", "aiStatusLabel",
        "aiLauncherButton", "supportLauncherButton", "supportPanel", "supportScrollArea", "supportBadge",
        "supportCloseButton", "supportTitle", "supportSubtitle", "supportInfoCard", "supportScrollHint",
        "supportFieldLabel", "supportNameInput", "supportEmailInput", "supportQuestionInput",
        "supportCounter", "supportFooter", "supportSendButton", "supportSecondaryButton", "supportStatus"};
    for (const char* name : names) {
        EXPECT_NE(sheet.indexOf(QStringLiteral("#") + name), -1) << name;
    }
    // These selectors match dynamic properties. Qt does not reapply them by itself when a property
    // changes later; the widget has to be polished again.
    for (const char* zoom : {"100", "150", "200", "250", "300"}) {
        EXPECT_NE(sheet.indexOf(QStringLiteral("[zoomLevel=\"%1\"]").arg(zoom)), -1) << zoom;
    }
    EXPECT_NE(sheet.indexOf("[limitState=\"warning\"]"), -1);
    EXPECT_NE(sheet.indexOf("[state=\"error\"]"), -1);
    EXPECT_NE(sheet.indexOf("[state=\"success\"]"), -1);
}

}  // namespace
}  // namespace lumenfield
