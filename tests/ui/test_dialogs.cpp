// The About and System Information dialogs.
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

#include "core/hardware_detector.h"
#include "ui/dialogs/about_dialog.h"
#include "ui/dialogs/system_info_dialog.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

// The search descends into nested frames, so labels inside a card are found along with those
// directly on the dialog. The callers only test whether a text is in the list, so order and
// duplicates do not matter.
QStringList label_texts(const QWidget& widget) {
    QStringList texts;
    for (const QLabel* label : widget.findChildren<QLabel*>()) texts << label->text();
    return texts;
}

// Builds a record with the nested keys that HardwareDetector::detect() also supplies to the
// dialog. The frequency and percent_used stay fixed whatever the arguments, so percent_used need
// not agree with the two memory figures. The is_hidpi flag is derived with a strict comparison:
// 109.6 and 96 DPI both give false.
OrderedJson capabilities(int physical, int logical, double total_gb, double available_gb, int width, int height,
                         double dpi) {
    return {{"cpu", {{"physical_cores", physical}, {"logical_cores", logical}, {"frequency_mhz", 0.0},
                     {"architecture", "x86_64"}}},
            {"memory", {{"total_gb", total_gb}, {"available_gb", available_gb}, {"percent_used", 40.0}}},
            {"screen", {{"width", width}, {"height", height}, {"dpi", dpi}, {"is_hidpi", dpi > 120}}},
            {"platform", {{"system", "Linux"}, {"release", "6.1.0-18-amd64"}, {"machine", "x86_64"}}}};
}

// The factor is a fraction, not a percentage: 0.9 is expected on screen as "90%".
OrderedJson settings(int max_display_size, double factor, bool lanczos, int cache_mb, bool progressive) {
    return {{"max_display_size", max_display_size}, {"zoom_quality_factor", factor}, {"use_lanczos", lanczos},
            {"cache_size_mb", cache_mb}, {"progressive_rendering", progressive}};
}

TEST(SystemInfoRows, HardwareValuesInTheDocumentedFormats) {
    // The inputs carry more digits than the rows show, so rounding is tested too: 31.26 becomes
    // 31.3, 12.04 becomes 12.0 and 109.6 DPI becomes 110. Cutting the digits off would give 31.2
    // and 109 and fail.
    const auto rows = SystemInfoDialog::hardware_rows(capabilities(8, 16, 31.26, 12.04, 2560, 1440, 109.6));
    const SystemInfoDialog::Rows want = {
        {"CPU", "8 cores (16 threads)"},
        {"Memory", "31.3 GB total, 12.0 GB available"},
        {"Screen", "2560 x 1440 @ 110 DPI"},
        {"Platform", "Linux 6.1.0-18-amd64"},
    };
    EXPECT_EQ(rows, want);
}

TEST(SystemInfoRows, RenderingValuesInTheDocumentedFormats) {
    struct Case {
        OrderedJson settings;
        SystemInfoDialog::Rows rows;
    };
    // Between them the cases take both values of each flag and display sizes on either side of the
    // first thousands separator (800 and 3,000). The cache size is expected without a separator
    // even at 1024.
    const std::vector<Case> cases = {
        {settings(20000, 0.9, true, 1024, true),
         {{"Max Display Size", "20,000 pixels"},
          {"Quality Factor", "90%"},
          {"Resampling", "High Quality (Lanczos)"},
          {"Cache Size", "1024 MB"},
          {"Progressive", "Enabled"}}},
        {settings(3000, 0.75, false, 128, false),
         {{"Max Display Size", "3,000 pixels"},
          {"Quality Factor", "75%"},
          {"Resampling", "Fast (Bilinear)"},
          {"Cache Size", "128 MB"},
          {"Progressive", "Disabled"}}},
        {settings(800, 0.5, false, 256, true),
         {{"Max Display Size", "800 pixels"},
          {"Quality Factor", "50%"},
          {"Resampling", "Fast (Bilinear)"},
          {"Cache Size", "256 MB"},
          {"Progressive", "Enabled"}}},
    };
    // The settings are streamed into the failure message because the loop would otherwise not show
    // which case failed.
    for (const Case& c : cases) EXPECT_EQ(SystemInfoDialog::rendering_rows(c.settings), c.rows) << c.settings.dump();
    // Seven digits need two separators, which a single insertion would miss; 999 is the largest
    // value that needs none.
    EXPECT_EQ(SystemInfoDialog::with_thousands_separators(1234567), "1,234,567");
    EXPECT_EQ(SystemInfoDialog::with_thousands_separators(999), "999");
}

TEST(SystemInfoDialogWidget, QualityCardTakesTheLevelColour) {
    const std::vector<std::pair<QualityLevel, const char*>> levels = {
        {QualityLevel::ultra, "#28a745"}, {QualityLevel::high, "#17a2b8"},
        {QualityLevel::medium, "#ffc107"}, {QualityLevel::low, "#dc3545"}};
    for (const auto& [level, colour] : levels) {
        // Hardware and settings are the same on each pass, so the level alone accounts for a
        // different card colour.
        SystemInfoDialog dialog(capabilities(4, 8, 16, 8, 1920, 1080, 96), level,
                                settings(8000, 0.75, false, 512, true));
        // One name serves both checks: as it stands it looks up the colour, and in upper case it
        // is the text on the card.
        const QString name = QString::fromStdString(to_string(level));
        EXPECT_EQ(SystemInfoDialog::quality_color(name), colour);
        EXPECT_TRUE(label_texts(dialog).contains("Quality Level: " + name.toUpper()));
        // The match includes the opening brace, so background-color has to stay the first
        // declaration of the card's rule.
        EXPECT_NE(dialog.styleSheet().indexOf(QStringLiteral("QFrame#qualityCard { background-color: %1;").arg(colour)),
                  -1);
    }
    // A name outside the four levels gets a grey of its own rather than an empty string or a
    // level's colour.
    EXPECT_EQ(SystemInfoDialog::quality_color("unknown"), "#6c757d");
}

TEST(SystemInfoDialogWidget, ShowsTheMeasuredProfile) {
    // Replacing the probe's functions makes the expected texts independent of the machine running
    // the test.
    SystemProbe probe;
    // Sizes are in bytes: 8ull << 30 is 8 x 1024^3 and must read "8.0 GB", whereas dividing by
    // 10^9 would give 8.6. The ull suffix keeps the shift from overflowing a 32-bit int.
    probe.memory_status = [] { return std::optional<MemoryStatus>(MemoryStatus{8ull << 30, 4ull << 30, 50.0}); };
    probe.physical_cores = [] { return std::optional<int>(4); };
    probe.logical_cores = [] { return std::optional<int>(8); };
    probe.cpu_frequency_mhz = [] { return std::optional<double>(2400.0); };
    probe.platform_names = [] { return PlatformNames{"Linux", "6.1.0", "x86_64"}; };
    HardwareDetector detector(probe);
    // Screen values are handed to the detector directly and must be set before detect() for the
    // Screen row to show them.
    detector.set_screen_info(2560, 1440, 109.6);

    // C++ does not fix the order in which these three arguments are evaluated, so the detector's
    // calls must give the same results whichever runs first.
    SystemInfoDialog dialog(detector.detect(), detector.get_quality_level(), detector.get_recommended_settings());
    EXPECT_EQ(dialog.windowTitle(), "System Information");
    EXPECT_EQ(dialog.minimumWidth(), 480);
    EXPECT_EQ(dialog.maximumWidth(), 560);
    const QStringList texts = label_texts(dialog);
    for (const char* expected :
         {"System Information", "Hardware capabilities and rendering settings",
          "Automatically detected based on your hardware", "Hardware", "Rendering Settings", "CPU:",
          "4 cores (8 threads)", "Memory:", "8.0 GB total, 4.0 GB available", "Screen:", "2560 x 1440 @ 110 DPI",
          "Platform:", "Linux 6.1.0", "Max Display Size:", "Quality Factor:", "Resampling:", "Cache Size:",
          "Progressive:"}) {
        // Membership in a QStringList compares whole strings, so a label with extra text around
        // the expected words does not count.
        EXPECT_TRUE(texts.contains(expected)) << expected;
    }
    // The level and display size are taken from the detector, so this test keeps passing if its
    // thresholds change.
    const QString level = QString::fromStdString(to_string(detector.get_quality_level()));
    EXPECT_TRUE(texts.contains("Quality Level: " + level.toUpper()));
    const auto settings_record = detector.get_recommended_settings();
    EXPECT_TRUE(texts.contains(
        SystemInfoDialog::with_thousands_separators(settings_record["max_display_size"].get<long long>()) +
        " pixels"));
    auto* ok = dialog.findChild<QPushButton*>("systemInfoOkButton");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "OK");
    EXPECT_EQ(ok->width(), 110);
    EXPECT_TRUE(ok->isDefault());
}

// The palette belongs to the whole application, so it has to be put back after each test or later
// dialogs would be built dark as well.
class DarkPalette : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the Window role changes on this copy, so that colour alone must lead the dialogs to
        // their dark style.
        QPalette palette = _original;
        palette.setColor(QPalette::Window, QColor("#1b1d22"));
        QApplication::setPalette(palette);
    }
    void TearDown() override { QApplication::setPalette(_original); }
    // Initialised when the fixture is constructed, which is before SetUp() replaces the palette.
    QPalette _original = QApplication::palette();
};

TEST_F(DarkPalette, BothDialogsUseTheDarkPaletteAndTheCardKeepsItsColour) {
    AboutDialog about;
    EXPECT_NE(about.styleSheet().indexOf("QDialog { background-color: #20242c;"), -1);
    SystemInfoDialog info(capabilities(2, 2, 4, 1, 1280, 800, 96), QualityLevel::medium,
                          settings(8000, 0.75, false, 512, true));
    EXPECT_NE(info.styleSheet().indexOf("QDialog { background-color: #20242c;"), -1);
    EXPECT_NE(info.styleSheet().indexOf("QFrame#qualityCard { background-color: #ffc107;"), -1);
}

TEST(AboutDialogWidget, PresentsTheProduct) {
    AboutDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "About Lumenfield");
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.minimumWidth(), 460);
    EXPECT_EQ(dialog.maximumWidth(), 540);
    // Several labels may share an object name, so this returns a list; comparing it whole also
    // catches a missing or repeated label.
    auto text_of = [&](const char* name) {
        QStringList texts;
        for (const QLabel* label : dialog.findChildren<QLabel*>(name)) texts << label->text();
        return texts;
    };
    EXPECT_EQ(text_of("aboutTitle"), QStringList{"Lumenfield"});
    EXPECT_EQ(text_of("aboutSubtitle"), QStringList{"Desktop microscopy image viewer"});
    EXPECT_EQ(text_of("aboutVersion"), QStringList{"Version 1.5.34"});
    EXPECT_EQ(text_of("aboutSection"), QStringList({"Supported Formats", "What It Does"}));
    // Stops the test here if the count is wrong, since the next check indexes the list.
    ASSERT_EQ(text_of("aboutBody").size(), 1);
    EXPECT_NE(text_of("aboutBody")[0].indexOf("Lumenfield is a desktop app for opening large microscopy images"),
              -1);
    ASSERT_EQ(text_of("aboutList").size(), 2);
    EXPECT_NE(text_of("aboutList")[0].indexOf("SVS, CZI, ND2, DICOM, and TIFF"), -1);
    auto* ok = dialog.findChild<QPushButton*>("aboutOkButton");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->width(), 110);
    EXPECT_TRUE(ok->isDefault());
}

TEST(AboutDialogWidget, LinksBoxNamesOnlyWhatTheDeploymentHas) {
    EXPECT_EQ(AboutDialog::links_html("", "", "#2563eb"), "");
    // With no support address, neither the line break nor the Support entry may appear.
    EXPECT_EQ(AboutDialog::links_html("https://lumenfield.example", "", "#2563eb"),
              "Website: <a href=\"https://lumenfield.example\" style=\"color:#2563eb; text-decoration:none;\">"
              "https://lumenfield.example</a>");
    const QString both = AboutDialog::links_html("https://w.example", "help@w.example", "#4c8dff");
    EXPECT_NE(both.indexOf("<br>Support: <a href=\"mailto:help@w.example\""), -1);
    // Configured values are data, never markup.
    EXPECT_EQ(AboutDialog::links_html("https://x.example/\"><script>", "", "#000").indexOf("<script>"), -1);
}

}  // namespace
}  // namespace lumenfield
