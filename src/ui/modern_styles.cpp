/*
 * Builds the style sheets and colour maps of the interface and fits dialogs, message boxes and
 * buttons to their text. For dialogs, is_dark_mode() selects the light or dark column of one
 * colour table, and fill() puts those colours into a template that is kept for the life of the
 * program; the finished sheet is worked out anew on each call. The main window's sheet takes no
 * part in this and carries fixed colours. The fitting helpers measure polished widgets, so a sheet
 * has to be set on a widget before the widget is fitted.
 */
#include "ui/modern_styles.h"

#include <QApplication>
#include <QColor>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <QPalette>
#include <QStyleHints>
#include <QWidget>

namespace lumenfield {

namespace {

// Fills %{role} placeholders from the palette, so the sheets read like the finished CSS.
QString fill(QString sheet, const QMap<QString, QString>& colors) {
    // The sheet arrives by value, so the shared template of the caller keeps its placeholders and
    // can be filled again with other colours. The colours contain no placeholders themselves, so
    // the order of the replacements does not matter. A role that is missing from the map leaves
    // its placeholder in the text.
    for (auto it = colors.constBegin(); it != colors.constEnd(); ++it) {
        // The closing brace is part of the search text, so "%{text}" does not match inside
        // "%{text_muted}" and "%{accent}" does not match inside "%{accent_hover}". In light mode
        // "%{border}" becomes "#d1d5db".
        sheet.replace(QStringLiteral("%{") + it.key() + QStringLiteral("}"), it.value());
    }
    return sheet;
}

}  // namespace

// Asks three sources in turn: without a widget application the answer is light, then the colour
// scheme reported by the platform decides, and only if that is unknown or not available does the
// brightness of the window colour. The widget matters for that last step alone and may be null.
bool is_dark_mode(const QWidget* widget) {
    // A plain QCoreApplication is not enough, because the palette used below belongs to
    // QApplication. The cast gives null for any other application type, so a console program gets
    // the light colours instead of touching GUI state that does not exist.
    if (QCoreApplication::instance() == nullptr || qobject_cast<QApplication*>(qApp) == nullptr) {
        return false;
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    // QStyleHints::colorScheme() exists from Qt 6.5 on, hence the version check around this block;
    // older versions go straight to the palette.
    if (const QStyleHints* hints = QGuiApplication::styleHints()) {
        // A definite answer from the platform is final, even if the widget has a palette of its
        // own that looks different. An unknown scheme leaves the switch and falls through to the
        // palette.
        switch (hints->colorScheme()) {
            case Qt::ColorScheme::Dark: return true;
            case Qt::ColorScheme::Light: return false;
            default: break;
        }
    }
#endif
    // With a widget its own palette is judged, which can differ from that of the application. A
    // null widget stands for the application as a whole.
    const QPalette palette = widget != nullptr ? widget->palette() : QApplication::palette();
    // Lightness runs from 0 for black to 255 for white and is the mean of the largest and the
    // smallest colour channel. The dark surface #20242c has (44 + 32) / 2 = 38, white has 255. The
    // comparison is strict, so a window colour exactly at the limit counts as light.
    return palette.color(QPalette::Window).lightness() < DARK_LIGHTNESS_LIMIT;
}

// Returns the colours by role name, without asking the application or the platform, so either set
// can be had at any time. Both modes have the same keys, because each table row holds a light and
// a dark value; a template that works in one mode therefore finds its roles in the other as well.
// "accent", for example, gives #2563eb in light and #4c8dff in dark mode.
QMap<QString, QString> dialog_palette(bool dark) {
    struct Role {
        const char* name;
        const char* light;
        const char* dark;
    };
    // A role must have a row here before a template can use it as %{name}, since fill() replaces
    // only what the map contains. The roles success, warning, error and info appear in none of the
    // templates below; they are there for callers that take the map itself and colour things on
    // their own.
    static constexpr Role roles[] = {
        {"surface", "#ffffff", "#20242c"},
        {"surface_alt", "#f8fafc", "#2a2f39"},
        {"surface_muted", "#f1f5f9", "#313744"},
        {"border", "#d1d5db", "#3a4250"},
        {"text", "#111827", "#eef2f7"},
        {"text_muted", "#667085", "#aab4c3"},
        {"placeholder", "#8a94a6", "#7f8898"},
        {"accent", "#2563eb", "#4c8dff"},
        {"accent_hover", "#1d4ed8", "#6aa0ff"},
        {"success", "#28a745", "#4fd17f"},
        {"warning", "#d39b00", "#f2c14f"},
        {"error", "#dc3545", "#ff7b88"},
        {"info", "#0d6efd", "#7db4ff"},
        {"progress_track", "#e5e7eb", "#394150"},
    };
    QMap<QString, QString> colors;
    for (const Role& role : roles) {
        colors.insert(QString::fromLatin1(role.name), QString::fromLatin1(dark ? role.dark : role.light));
    }
    return colors;
}

// The mode is determined on each call and nothing is remembered, so a call after a theme change
// returns the new colours. A sheet that was already set on a widget keeps its old colours until it
// is fetched and set again.
QMap<QString, QString> get_dialog_colors(const QWidget* widget) {
    return dialog_palette(is_dark_mode(widget));
}

// Returns the finished sheet for input dialogs. The general rules style plain fields and buttons,
// and the rules with an object name refine the widgets of the annotation dialog. Those are the
// more specific selectors, so they win over the general ones wherever both set the same property,
// and a widget whose name is changed falls back to the general look.
QString get_dialog_stylesheet(const QWidget* widget) {
    // The template is created once and filled again on each call. Not all colours are
    // placeholders: the white text on accent buttons and the red of the danger button are the same
    // in both modes. The project combo box has its own arrow shrunk to nothing, because the tool
    // button styled after it takes that role; its right corners use the same 7 px radius as the
    // frame of the picker, so the two must change together.
    static const QString sheet = QStringLiteral(R"(
QDialog { background-color: %{surface}; color: %{text}; }
QLabel { background: transparent; color: %{text}; }
QLineEdit, QTextEdit, QPlainTextEdit {
    background-color: %{surface_alt}; color: %{text}; border: 1px solid %{border};
    border-radius: 12px; padding: 10px 12px; selection-background-color: %{accent};
}
QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border: 1px solid %{accent}; }
QLineEdit:disabled, QTextEdit:disabled, QPlainTextEdit:disabled {
    background-color: %{surface_muted}; color: %{text_muted};
}
QLineEdit { min-height: 40px; }
QLineEdit[echoMode="0"] { color: %{text}; }
QLineEdit { placeholder-text-color: %{placeholder}; }
QPushButton {
    background-color: %{accent}; color: #ffffff; border: none; border-radius: 12px;
    padding: 10px 18px; min-height: 40px; font-weight: 600;
}
QPushButton:hover { background-color: %{accent_hover}; }
QPushButton:disabled { background-color: %{surface_muted}; color: %{text_muted}; }
QLabel#annotationDialogTitle { font-size: 13pt; font-weight: 800; color: %{text}; }
QLabel#annotationDialogHelper { font-size: 10.5pt; color: %{text_muted}; line-height: 1.4; }
QTextEdit#annotationDialogNote, QPlainTextEdit#annotationDialogNote { min-height: 130px; font-size: 11.5pt; }
QWidget#annotationDialogProjectPicker {
    background-color: %{surface}; border: 1px solid %{border}; border-radius: 7px;
}
QComboBox#annotationDialogProject {
    background: transparent; border: none; border-radius: 0px; color: %{text};
    font-size: 11pt; min-height: 34px; padding: 5px 9px;
}
QComboBox#annotationDialogProject::drop-down { width: 0px; border: none; }
QComboBox#annotationDialogProject::down-arrow { image: none; width: 0px; height: 0px; }
QComboBox#annotationDialogProject QAbstractItemView {
    background-color: %{surface}; border: 1px solid %{border}; color: %{text};
    selection-background-color: %{accent}; outline: none;
}
QToolButton#annotationDialogProjectArrow {
    background-color: %{surface_muted}; border: none; border-left: 1px solid %{border};
    border-top-right-radius: 7px; border-bottom-right-radius: 7px; color: %{text};
    min-width: 36px; max-width: 36px; min-height: 34px; padding: 0px;
}
QToolButton#annotationDialogProjectArrow:hover { background-color: %{surface_alt}; }
QLineEdit#annotationDialogNewProject {
    background-color: %{surface}; border: 1px solid %{border}; border-radius: 7px; color: %{text};
    font-size: 11pt; min-height: 34px; padding: 5px 9px; selection-background-color: %{accent};
}
QLineEdit#annotationDialogNewProject:focus { border: 1px solid %{accent}; }
QLabel#annotationDialogFieldHint { color: %{text_muted}; font-size: 9pt; }
QPushButton#annotationDialogPrimaryButton { background-color: %{accent}; color: #ffffff; }
QPushButton#annotationDialogPrimaryButton:hover { background-color: %{accent_hover}; }
QPushButton#annotationDialogSecondaryButton {
    background-color: %{surface_muted}; color: %{text}; border: 1px solid %{border};
}
QPushButton#annotationDialogSecondaryButton:hover { background-color: %{surface_alt}; }
QPushButton#annotationDialogDangerButton { background-color: #dc2626; color: #ffffff; }
QPushButton#annotationDialogDangerButton:hover { background-color: #b91c1c; }
QProgressBar {
    background-color: %{progress_track}; border: none; border-radius: 4px; height: 8px;
    max-height: 8px;
}
QProgressBar::chunk { background-color: %{accent}; border-radius: 4px; }
)");
    // The widget is used only to find out the mode. The sheet is returned, not set, so the caller
    // has to apply it, and before fit_dialog_to_contents() if the dialog is to be fitted.
    return fill(sheet, get_dialog_colors(widget));
}

// Returns the compact sheet for message boxes. The main window's sheet gives their text 15pt; Qt
// prefers the sheet set on the widget itself to an inherited one, so with this sheet on the box
// the text is shown at 9pt. The buttons get sizes but no colours here, so their colours come from
// whatever other sheet or style applies to them.
QString get_message_box_stylesheet(const QWidget* widget) {
    // qt_msgbox_label and qt_msgbox_informativelabel are the names Qt itself gives to the two text
    // labels of a QMessageBox. fit_message_box_to_text() looks for the same names and takes the
    // 200 and 360 px set here as its limits, so a change to these widths also changes how the box
    // is fitted. Text added by a caller, such as the compact rules in MainWindow, has to use the
    // same selectors to replace them.
    static const QString sheet = QStringLiteral(R"(
QMessageBox { background-color: %{surface}; }
QMessageBox QLabel { font-size: 9pt; color: %{text}; background: transparent; }
QMessageBox QLabel#qt_msgbox_label, QMessageBox QLabel#qt_msgbox_informativelabel {
    min-width: 200px; max-width: 360px; padding: 2px 4px;
}
QMessageBox QPushButton {
    min-width: 80px; font-size: 9pt; padding: 5px 12px; min-height: 24px;
}
)");
    // Colours that a caller appends after this point are not filled in any more, so added rules
    // must contain finished values and no placeholders.
    return fill(sheet, get_dialog_colors(widget));
}

// Returns the sheet for progress dialogs. All of its selectors start with QProgressDialog, so even
// if it is set on a parent widget, progress bars and buttons outside such a dialog keep their
// look.
QString get_progress_dialog_stylesheet(const QWidget* widget) {
    // The bar has a radius of 8 px and a border of 1 px, so the chunk inside it gets 8 - 1 = 7 px
    // to follow the inner edge. Its minimum height of 14 px leaves room for the percentage text,
    // unlike the 8 px bar of the dialog sheet, which is too low for text. If the border or the
    // radius changes, the chunk's radius has to follow.
    static const QString sheet = QStringLiteral(R"(
QProgressDialog { background-color: %{surface}; color: %{text}; min-width: 300px; }
QProgressDialog QLabel { font-size: 10pt; color: %{text}; padding: 8px; }
QProgressDialog QProgressBar {
    background-color: %{progress_track}; border: 1px solid %{border}; border-radius: 8px;
    text-align: center; font-size: 9pt; font-weight: bold; color: %{text}; min-height: 14px;
}
QProgressDialog QProgressBar::chunk { background-color: %{accent}; border-radius: 7px; }
QProgressDialog QPushButton {
    background-color: %{accent}; color: #ffffff; border: none; border-radius: 6px;
    padding: 6px 18px; font-size: 10pt; font-weight: 600; margin-top: 8px;
}
QProgressDialog QPushButton:hover { background-color: %{accent_hover}; }
)");
    return fill(sheet, get_dialog_colors(widget));
}

// Returns the sheet of the main window, which has fixed colours and does not depend on
// is_dark_mode(): its panels stay light, and the file list and the viewer stay dark, whatever the
// platform's scheme. It holds no placeholders and so does not pass through fill(); a %{role} added
// here would reach Qt as it stands. General rules for a widget type, such as the 38 px minimum
// height of a QPushButton, also apply to named widgets unless their own rule sets the same
// property.
QString get_modern_stylesheet() {
    // Some rules depend on dynamic properties: compact, zoomLevel, limitState and state. Qt
    // evaluates them when a widget is polished, so code that changes one must polish the widget
    // again, as _place_floating_launchers() does. The zoomLevel sizes are multiples of 11.75pt:
    // 150 gives 17.625, written as 17.6, 200 gives 23.5 and 300 gives 35.25. A level without a
    // rule, such as 120, stays at 11.75pt, so a new zoom step needs a line here. The negative
    // margins of the slider handles let them stand out above and below the thinner groove.
    static const QString sheet = QStringLiteral(R"(
QMainWindow { background-color: #f0f2f5; }
QWidget {
    font-family: ".AppleSystemUIFont", "Segoe UI", Roboto, Arial, sans-serif;
    font-size: 15pt; color: #1a1a2e;
}
QLabel { background: transparent; color: #1a1a2e; }

QMenuBar {
    background-color: #ffffff; border-bottom: 1px solid #e2e4e9; padding: 3px 8px;
    font-size: 15pt; color: #1a1a2e;
}
QMenuBar::item { background: transparent; padding: 6px 14px; border-radius: 5px; }
QMenuBar::item:selected { background-color: #f0f2f5; }
QMenuBar::item:pressed { background-color: #e2e4e9; }
QMenu {
    background-color: #ffffff; border: 1px solid #e2e4e9; border-radius: 8px; padding: 5px;
    font-size: 15pt;
}
QMenu::item { padding: 9px 28px 9px 14px; border-radius: 5px; color: #1a1a2e; }
QMenu::item:selected { background-color: #2563eb; color: #ffffff; }
QMenu::item:disabled { color: #9ca3af; }
QMenu::separator { height: 1px; background-color: #e2e4e9; margin: 4px 8px; }

QStatusBar {
    background-color: #ffffff; border-top: 1px solid #e2e4e9; color: #374151;
    font-size: 14pt; font-weight: 500; padding: 5px 14px;
}
QStatusBar::item { border: none; }

QWidget#fileListContainer { background-color: #1e2128; border-right: 1px solid #2a2d36; }
QWidget#fileListContainer QScrollBar:vertical { width: 6px; background: transparent; margin: 0px; }
QWidget#fileListContainer QScrollBar::handle:vertical {
    background-color: #3a3f4b; border-radius: 3px; min-height: 24px;
}
QWidget#fileListContainer QScrollBar::handle:vertical:hover { background-color: #565e6e; }
QWidget#fileListContainer QScrollBar::add-line:vertical,
QWidget#fileListContainer QScrollBar::sub-line:vertical { height: 0px; border: none; }
QWidget#fileListContainer QScrollBar::add-page:vertical,
QWidget#fileListContainer QScrollBar::sub-page:vertical { background: transparent; }
QLabel#sidebarTitle {
    background: transparent; font-size: 10.5pt; font-weight: 700; color: #8b95a5;
    letter-spacing: 1.2px; padding: 10px 10px 6px 10px; border-bottom: 1px solid #2a2d36;
}
QListWidget#fileList {
    background: transparent; border: none; padding: 4px 3px; font-size: 11pt; color: #ccd3dd;
    outline: none;
}
QListWidget#fileList::item { padding: 6px 10px; margin: 1px 0px; border-radius: 4px; }
QListWidget#fileList::item:hover { background-color: #272b34; color: #edf0f4; }
QListWidget#fileList::item:selected { background-color: #2563eb; color: #ffffff; font-weight: 600; }

QWidget#viewerContainer { background-color: #12141a; }
QGraphicsView { background-color: #12141a; border: none; }

QWidget#navContainer { background-color: #ffffff; border-top: 1px solid #e2e4e9; }
QScrollArea#navScrollArea { background-color: #ffffff; border: none; }
QScrollArea#navScrollArea QScrollBar:horizontal { background-color: #ffffff; }
QLabel#navLabel {
    background: transparent; font-size: 14pt; font-weight: 600; color: #374151; padding: 2px 3px;
}
QLabel#zoomLabel {
    background: transparent; font-size: 15pt; font-weight: 700; color: #2563eb; padding: 2px 6px;
}
QLabel#positionLabel {
    background: transparent; font-size: 15pt; font-weight: 600; color: #111827; padding: 2px 6px;
}
QLabel#separator { background: transparent; font-size: 15pt; color: #d1d5db; padding: 0px 4px; }
QPushButton#navButton, QPushButton#zoomButton, QPushButton#arrowButton {
    background-color: #f3f4f6; color: #111827; border: 1px solid #d1d5db; min-height: 32px;
    font-size: 14pt; font-weight: 600; padding: 4px 14px; border-radius: 5px;
}
QPushButton#navButton:hover, QPushButton#zoomButton:hover, QPushButton#arrowButton:hover {
    background-color: #e5e7eb; border: 1px solid #9ca3af;
}
QPushButton#navButton:pressed, QPushButton#zoomButton:pressed, QPushButton#arrowButton:pressed {
    background-color: #d1d5db;
}
QPushButton#navButton:disabled { background-color: #f9fafb; border: 1px solid #e5e7eb; color: #d1d5db; }
QPushButton#zoomButton:disabled { background-color: #f9fafb; border: 1px solid #e5e7eb; color: #d1d5db; }
QPushButton#zoomButton:checked { background-color: #0f766e; border: 1px solid #0f766e; color: #ffffff; }
QPushButton#zoomButton:checked:hover { background-color: #0d9488; border: 1px solid #0d9488; }
QPushButton#zoomButton:checked:disabled { background-color: #99c7c2; border: 1px solid #99c7c2; color: #ffffff; }
QPushButton#arrowButton {
    min-width: 32px; max-width: 32px; min-height: 32px; max-height: 32px; padding: 2px;
}
QWidget#navContainer QSpinBox {
    background-color: #f9fafb; border: 1px solid #d1d5db; border-radius: 4px; padding: 2px 4px;
    font-size: 9pt; color: #111827; min-width: 36px; max-width: 48px; min-height: 24px;
}
QWidget#navContainer QSpinBox:focus { border: 1px solid #2563eb; background-color: #ffffff; }
QPushButton#spinArrowButton {
    background-color: #f3f4f6; border: 1px solid #d1d5db; border-radius: 4px; font-size: 12pt;
    font-weight: 700; color: #374151; min-width: 26px; max-width: 26px; min-height: 26px;
    max-height: 26px; padding: 0px;
}
QPushButton#spinArrowButton:hover { background-color: #e5e7eb; border: 1px solid #9ca3af; }
QPushButton#spinArrowButton:pressed { background-color: #d1d5db; }
QWidget#navContainer QSlider::groove:horizontal {
    height: 4px; background-color: #e5e7eb; border-radius: 2px;
}
QWidget#navContainer QSlider::handle:horizontal {
    width: 14px; height: 14px; background-color: #2563eb; border: 2px solid #ffffff;
    border-radius: 7px; margin: -6px 0px;
}
QWidget#navContainer QSlider::handle:horizontal:hover { background-color: #1d4ed8; }
QWidget#navContainer QSlider::sub-page:horizontal { background-color: #2563eb; border-radius: 2px; }

QWidget#metadataPanel { background-color: #f7f8fa; border-left: 1px solid #e2e4e9; }
QWidget#metadataPanel QScrollBar:vertical { width: 6px; background: transparent; }
QWidget#metadataPanel QScrollBar::handle:vertical { background-color: #d1d5db; border-radius: 3px; }
QWidget#metadataPanel QScrollBar::handle:vertical:hover { background-color: #9ca3af; }
QLabel#metadataTitle {
    background: transparent; font-size: 12.5pt; font-weight: 700; color: #374151;
    letter-spacing: 1.2px; padding: 10px 10px 6px 10px; border-bottom: 1px solid #e2e4e9;
}
QLabel#measurementSummary {
    background-color: #eef6ff; border-bottom: 1px solid #d7e6fb; padding: 8px 10px;
    font-size: 11.5pt; font-weight: 500; color: #17406d; line-height: 1.4;
}
QPlainTextEdit#metadataText, QTextEdit#metadataText {
    background-color: #f7f8fa; border: none; border-radius: 0px; padding: 8px 10px;
    font-size: 12pt; font-family: "Menlo", "Consolas", monospace; color: #1a1a2e; line-height: 1.5;
}

QSplitter::handle { background: transparent; }
QSplitter::handle:horizontal { width: 1px; background-color: #2a2d36; }

QPushButton {
    background-color: #2563eb; color: #ffffff; border: none; border-radius: 7px;
    padding: 9px 20px; font-size: 15pt; font-weight: 600; min-height: 38px;
}
QPushButton:hover { background-color: #1d4ed8; }
QPushButton:pressed { background-color: #1e40af; }
QPushButton:disabled { background-color: #e5e7eb; color: #9ca3af; }

QSpinBox, QComboBox {
    background-color: #ffffff; border: 1px solid #d1d5db; border-radius: 6px; padding: 7px 10px;
    font-size: 15pt; color: #111827; min-height: 36px;
}
QSpinBox:focus, QComboBox:focus { border: 1px solid #2563eb; }
QSpinBox::up-button, QSpinBox::down-button { border: none; background: transparent; width: 16px; }
QSpinBox::up-arrow {
    image: none; width: 0px; height: 0px; border-left: 5px solid transparent;
    border-right: 5px solid transparent; border-bottom: 5px solid #6b7280;
}
QSpinBox::down-arrow, QComboBox::down-arrow {
    image: none; width: 0px; height: 0px; border-left: 5px solid transparent;
    border-right: 5px solid transparent; border-top: 5px solid #6b7280;
}
QComboBox::drop-down { width: 24px; border: none; }
QComboBox QAbstractItemView {
    background-color: #ffffff; border: 1px solid #e2e4e9; border-radius: 6px; padding: 4px;
    selection-background-color: #2563eb; selection-color: #ffffff;
}

QSlider::groove:horizontal { height: 6px; background-color: #e5e7eb; border-radius: 3px; }
QSlider::handle:horizontal {
    width: 18px; height: 18px; background-color: #2563eb; border: 2px solid #ffffff;
    border-radius: 9px; margin: -7px 0px;
}
QSlider::handle:horizontal:hover { background-color: #1d4ed8; }
QSlider::sub-page:horizontal { background-color: #2563eb; border-radius: 3px; }

QScrollBar:vertical { width: 8px; background: transparent; margin: 0px; }
QScrollBar:horizontal { height: 8px; background: transparent; margin: 0px; }
QScrollBar::handle:vertical { background-color: #d1d5db; border-radius: 4px; min-height: 24px; }
QScrollBar::handle:horizontal { background-color: #d1d5db; border-radius: 4px; min-width: 24px; }
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background-color: #9ca3af; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }

QTextEdit, QPlainTextEdit {
    background-color: #ffffff; border: 1px solid #e2e4e9; border-radius: 6px; padding: 10px 12px;
    font-size: 15pt; color: #111827;
}
QTextEdit:focus, QPlainTextEdit:focus { border: 1px solid #2563eb; }
QLineEdit {
    background-color: #ffffff; border: 1px solid #d1d5db; border-radius: 6px; padding: 8px 12px;
    font-size: 15pt; color: #111827; min-height: 36px;
}
QLineEdit:focus { border: 1px solid #2563eb; }

QMessageBox { background-color: #ffffff; }
QMessageBox QLabel { font-size: 15pt; color: #111827; }
QMessageBox QLabel#qt_msgbox_label, QMessageBox QLabel#qt_msgbox_informativelabel { padding: 10px; }
QMessageBox QPushButton {
    min-width: 80px; font-size: 14pt; font-weight: 600; padding: 8px 18px; min-height: 34px;
}

QProgressBar {
    background-color: #e5e7eb; border: none; border-radius: 4px; min-height: 6px; max-height: 6px;
    color: transparent; font-size: 1pt;
}
QProgressBar::chunk { background-color: #2563eb; border-radius: 4px; }
QProgressDialog { background-color: #ffffff; }

QToolTip {
    background-color: #1f2937; color: #f9fafb; border: none; border-radius: 5px;
    padding: 6px 11px; font-size: 13pt;
}

QWidget#selectionPanel { background-color: #f8fafc; border-left: 1px solid #e2e4e9; }
QLabel#selectionPanelTitle, QLabel#annotationPanelTitle {
    background: transparent; font-size: 12.5pt; font-weight: 800; color: #374151;
    letter-spacing: 1.2px; padding: 10px 10px 6px 10px; border-bottom: 1px solid #e2e4e9;
}
QWidget#selectionToolsContainer { background-color: #f8fafc; }
QWidget#selectionActionsContainer { background-color: #f1f5f9; }
QLabel#selectionSectionLabel { color: #475569; font-size: 10.5pt; font-weight: bold; }
QPushButton#selectionShapeButton {
    background-color: #ffffff; color: #1e293b; border: 1px solid #cbd5e1; min-height: 48px;
    text-align: left; font-size: 11pt; padding: 6px 12px;
}
QPushButton#selectionShapeButton:hover { background-color: #f1f5f9; border: 1px solid #94a3b8; }
QPushButton#selectionShapeButton:checked { background-color: #dbeafe; border: 2px solid #2563eb; }
QPushButton#selectionShapeButton:disabled { background-color: #f1f5f9; color: #94a3b8; border: 1px solid #e2e8f0; }
QLabel#selectionStatusLabel {
    background-color: #ffffff; border: 1px solid #e2e8f0; border-radius: 7px; padding: 8px 10px;
    color: #1e293b; font-size: 10.5pt;
}
QListWidget#selectionSavedList {
    background-color: #ffffff; border: 1px solid #e2e8f0; border-radius: 7px; font-size: 10.5pt;
    outline: none;
}
QListWidget#selectionSavedList::item:selected { background-color: #ccfbf1; color: #115e59; }
QLabel#selectionSyncLabel { color: #64748b; font-size: 9.5pt; }
/* Narrow padding and 10pt: "Delete Saved Selection" fits the panel at its narrowest (220 px). */
QPushButton#selectionSaveButton, QPushButton#selectionAnalyzeButton, QPushButton#selectionAnnotateButton,
QPushButton#selectionDeleteButton, QPushButton#selectionClearButton { font-size: 10pt; padding: 9px 6px; }
QPushButton#selectionSaveButton { background-color: #0f766e; color: #ffffff; }
QPushButton#selectionSaveButton:hover { background-color: #0d9488; }
QPushButton#selectionAnalyzeButton { background-color: #2563eb; color: #ffffff; }
QPushButton#selectionAnalyzeButton:hover { background-color: #1d4ed8; }
QPushButton#selectionAnnotateButton, QPushButton#selectionDeleteButton,
QPushButton#selectionClearButton {
    background-color: #ffffff; color: #1e293b; border: 1px solid #cbd5e1;
}
QPushButton#selectionAnnotateButton:hover, QPushButton#selectionDeleteButton:hover,
QPushButton#selectionClearButton:hover { background-color: #f1f5f9; }
QPushButton#selectionSaveButton:disabled, QPushButton#selectionAnalyzeButton:disabled,
QPushButton#selectionAnnotateButton:disabled, QPushButton#selectionDeleteButton:disabled,
QPushButton#selectionClearButton:disabled {
    background-color: #e2e8f0; color: #94a3b8; border: none;
}

QWidget#annotationPanel { background-color: #f8fafc; border-left: 1px solid #e2e4e9; }
QWidget#annotationControls { background-color: #eef6ff; }
QLabel#annotationContext { color: #475569; font-size: 10.5pt; }
QLabel#annotationModeHint {
    background-color: rgba(37, 99, 235, 20); border: 1px solid rgba(37, 99, 235, 46);
    border-radius: 7px; color: #1e3a8a; padding: 6px 8px; font-size: 10pt;
}
QLabel#annotationCountBadge {
    background-color: #dbeafe; color: #1d4ed8; border-radius: 12px; min-height: 24px;
    max-height: 24px; min-width: 30px; max-width: 42px; font-size: 10pt; font-weight: 700;
}
QPushButton#annotationPrimaryButton {
    background-color: #ffffff; color: #0f766e; border: 1px solid #99f6e4; font-size: 11pt;
}
QPushButton#annotationPrimaryButton:hover { background-color: #f0fdfa; }
QPushButton#annotationPrimaryButton:checked { background-color: #0f766e; color: #ffffff; border: 1px solid #0f766e; }
QPushButton#annotationPrimaryButton:disabled { background-color: #e2e8f0; color: #94a3b8; border: none; }
QListWidget#annotationList { background-color: #f8fafc; border: none; outline: none; font-size: 10.5pt; }
QListWidget#annotationList::item {
    background-color: #ffffff; border: 1px solid #e2e8f0; border-radius: 7px; margin-bottom: 7px;
    padding: 6px 8px; color: #1e293b;
}
QListWidget#annotationList::item:selected {
    background-color: #dbeafe; border: 1px solid #2563eb; color: #1e3a8a; font-weight: bold;
}
QLabel#annotationEmptyState { color: #64748b; font-size: 10.5pt; }
QWidget#annotationDetail { background-color: #ffffff; }
QLabel#annotationDetailTitle { color: #111827; font-weight: bold; font-size: 11pt; }
QLabel#annotationDetailMeta { color: #64748b; font-size: 10pt; }
QPlainTextEdit#annotationNoteEdit, QTextEdit#annotationNoteEdit {
    background-color: #f8fafc; min-height: 96px; font-size: 11pt;
}
QPushButton#annotationSaveButton { background-color: #2563eb; color: #ffffff; font-size: 11pt; }
QPushButton#annotationSaveButton:hover { background-color: #1d4ed8; }
QPushButton#annotationDeleteButton {
    background-color: #ffffff; color: #b91c1c; border: 1px solid #fecaca; font-size: 11pt;
}
QPushButton#annotationDeleteButton:hover { background-color: #fef2f2; }
QPushButton#annotationSaveButton:disabled, QPushButton#annotationDeleteButton:disabled {
    background-color: #e2e8f0; color: #94a3b8; border: none;
}

QWidget#aiPanel { background-color: #f7f8fa; border-left: 1px solid #e2e4e9; }
QLabel#aiPanelTitle {
    background: transparent; font-size: 12.5pt; font-weight: 700; color: #374151;
    letter-spacing: 1.2px; padding: 10px 10px 6px 10px; border-bottom: 1px solid #e2e4e9;
}
QWidget#aiSettingsContainer { background-color: #eef6ff; }
QWidget#aiResultToolbar { background-color: #f7f8fa; }
QLabel#aiFieldLabel { color: #374151; font-size: 10.5pt; font-weight: 600; }
QLineEdit#aiKeyInput {
    background-color: #ffffff; font-family: "Menlo", "Consolas", monospace; font-size: 10.5pt;
}
QComboBox#aiLangCombo { background-color: #ffffff; font-size: 10.5pt; min-height: 28px; padding: 3px 8px; }
QPushButton#aiAnalyzeBtn { background-color: #3b82f6; color: #ffffff; font-size: 11pt; }
QPushButton#aiAnalyzeBtn:hover { background-color: #2563eb; }
QPushButton#aiAnalyzeBtn:pressed { background-color: #1d4ed8; }
QPushButton#aiAnalyzeBtn:disabled { background-color: #93c5fd; color: #ffffff; }
QPushButton#aiActionButton, QPushButton#aiZoomButton, QPushButton#aiZoomValueButton {
    background-color: #ffffff; color: #111827; border: 1px solid #d1d5db; font-size: 10.5pt;
    min-height: 30px; padding: 4px 10px;
}
QPushButton#aiActionButton:hover, QPushButton#aiZoomButton:hover,
QPushButton#aiZoomValueButton:hover { background-color: #f3f4f6; }
QPushButton#aiActionButton:disabled, QPushButton#aiZoomButton:disabled,
QPushButton#aiZoomValueButton:disabled { background-color: #f9fafb; color: #d1d5db; border: 1px solid #e5e7eb; }
QPushButton#aiZoomButton { min-width: 56px; max-width: 72px; }
QPushButton#aiZoomValueButton { min-width: 72px; }
QTextEdit#aiResultText, QTextBrowser#aiResultText {
    background-color: #f7f8fa; border: none; font-size: 11.75pt;
}
QTextEdit#aiResultText[zoomLevel="100"], QTextBrowser#aiResultText[zoomLevel="100"] { font-size: 11.75pt; }
QTextEdit#aiResultText[zoomLevel="150"], QTextBrowser#aiResultText[zoomLevel="150"] { font-size: 17.6pt; }
QTextEdit#aiResultText[zoomLevel="200"], QTextBrowser#aiResultText[zoomLevel="200"] { font-size: 23.5pt; }
QTextEdit#aiResultText[zoomLevel="250"], QTextBrowser#aiResultText[zoomLevel="250"] { font-size: 29.4pt; }
QTextEdit#aiResultText[zoomLevel="300"], QTextBrowser#aiResultText[zoomLevel="300"] { font-size: 35.25pt; }
QLabel#aiCostHint { color: #9ca3af; font-size: 10pt; }
QProgressBar#aiProgressBar {
    background-color: #e5e7eb; border: none; border-radius: 2px; min-height: 4px; max-height: 4px;
}
QProgressBar#aiProgressBar::chunk {
    border-radius: 2px;
    background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #3b82f6, stop:1 #60a5fa);
}
QLabel#aiStatusLabel { color: #6b7280; font-size: 10pt; }

QPushButton#aiLauncherButton {
    border-radius: 24px; font-size: 10.5pt; font-weight: 800;
    color: #ffffff; border: 1px solid rgba(153, 246, 228, 217); padding: 0px 18px;
    background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #0f766e, stop:0.55 #2563eb, stop:1 #111827);
}
QPushButton#aiLauncherButton:pressed { background: #115e59; }
QPushButton#aiLauncherButton:disabled { background: #94a3b8; color: #f8fafc; }
QPushButton#supportLauncherButton {
    border-radius: 24px; font-size: 10.5pt; font-weight: 700;
    color: #ffffff; border: none; padding: 0px 18px;
    background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #0f172a, stop:1 #2563eb);
}
QPushButton#supportLauncherButton:pressed { background: #1e3a8a; }
QPushButton#supportLauncherButton:disabled { background: #94a3b8; color: #f8fafc; }
QPushButton#aiLauncherButton[compact="true"], QPushButton#supportLauncherButton[compact="true"] {
    border-radius: 16px; padding: 0px 6px; font-size: 10pt; min-height: 0px; min-width: 0px;
}

QWidget#supportPanel {
    background-color: rgba(255, 255, 255, 250); border: 1px solid #d8e1ee; border-radius: 24px;
}
QScrollArea#supportScrollArea { background: transparent; border: none; }
QScrollArea#supportScrollArea QScrollBar:vertical { width: 12px; background-color: #eef4fb; }
QLabel#supportBadge {
    background-color: #dbeafe; color: #1d4ed8; border-radius: 10px; padding: 3px 10px;
    font-size: 9pt; font-weight: 700;
}
QPushButton#supportCloseButton {
    background: transparent; color: #334155; border: 1px solid #cbd5e1; border-radius: 16px;
    min-width: 32px; max-width: 32px; min-height: 32px; max-height: 32px; padding: 0px;
    font-size: 11pt;
}
QPushButton#supportCloseButton:hover { background-color: #f1f5f9; }
QLabel#supportTitle { font-size: 16pt; font-weight: 700; color: #0f172a; }
QLabel#supportSubtitle { font-size: 11pt; color: #475569; }
QLabel#supportInfoCard {
    background-color: #f8fbff; color: #1e3a8a; border: 1px solid #dbeafe; border-radius: 12px;
    padding: 10px 12px; font-size: 10.5pt;
}
QLabel#supportContextLine { font-size: 9.5pt; color: #64748b; }
QLabel#supportScrollHint {
    background-color: #eff6ff; border: 1px dashed #bfdbfe; border-radius: 8px; color: #1d4ed8;
    font-size: 9.5pt; padding: 4px;
}
QLabel#supportFieldLabel { color: #334155; font-weight: bold; font-size: 10.5pt; }
QLineEdit#supportNameInput, QLineEdit#supportEmailInput {
    background-color: #fbfdff; border-radius: 14px; font-size: 11pt;
}
QPlainTextEdit#supportQuestionInput, QTextEdit#supportQuestionInput {
    background-color: #fbfdff; border-radius: 14px; min-height: 140px; max-height: 200px;
    font-size: 11pt;
}
QLabel#supportCounter { color: #64748b; font-size: 10pt; }
QLabel#supportCounter[limitState="warning"] { color: #c2410c; }
QWidget#supportFooter {
    background-color: rgba(255, 255, 255, 245); border-bottom-left-radius: 24px;
    border-bottom-right-radius: 24px;
}
QPushButton#supportSendButton { background-color: #0f766e; color: #ffffff; font-size: 11pt; }
QPushButton#supportSendButton:hover { background-color: #0d9488; }
QPushButton#supportSendButton:disabled { background-color: #dbe4ec; color: #94a3b8; }
QPushButton#supportSecondaryButton {
    background-color: #f8fafc; color: #1e293b; border: 1px solid #d7dee9; font-size: 11pt;
}
QPushButton#supportSecondaryButton:hover { background-color: #eef2f7; }
QLabel#supportStatus {
    background-color: #eff6ff; border: 1px solid #bfdbfe; color: #1d4ed8; border-radius: 10px;
    padding: 8px 10px; font-size: 10pt;
}
QLabel#supportStatus[state="error"] { background-color: #fff1f2; border: 1px solid #fecdd3; color: #be123c; }
QLabel#supportStatus[state="success"] { background-color: #ecfdf3; border: 1px solid #bbf7d0; color: #166534; }
)");
    // QString shares its data between copies, so returning the long text by value does not
    // duplicate it.
    return sheet;
}

// Gives a widget a soft shadow so that it seems to float over what lies behind it. Only the blur
// and the vertical distance can be chosen; the colour is the same for all callers. A null widget
// is ignored.
void apply_floating_effect(QWidget* widget, qreal blur_radius, qreal y_offset) {
    if (widget == nullptr) return;
    // A new effect is made on each call because a QGraphicsEffect can serve only one widget at a
    // time; installing a shared one elsewhere would take it away from the first.
    auto* shadow = new QGraphicsDropShadowEffect(widget);
    shadow->setBlurRadius(blur_radius);
    // Without a horizontal offset the shadow falls straight down by y_offset, as if lit from
    // above.
    shadow->setOffset(0, y_offset);
    // A dark blue, #0f172a, at an opacity of 58 out of 255, which is about 23 percent, so the
    // background still shows through.
    shadow->setColor(QColor(15, 23, 42, 58));
    // The widget takes ownership of the effect and deletes the one it had before. Repeated calls
    // therefore replace the shadow instead of adding to it, but any other graphics effect on the
    // widget is lost as well.
    widget->setGraphicsEffect(shadow);
}

}  // namespace lumenfield

namespace lumenfield {

// Sizes a dialog to what its layout needs with the final fonts and paddings. The width is settled
// first, because the height of wrapped text depends on it. To be called once the dialog has its
// contents and its style sheet; without a layout there is nothing to measure and the dialog keeps
// its size.
void fit_dialog_to_contents(QWidget* dialog) {
    if (dialog == nullptr || dialog->layout() == nullptr) return;
    // Qt normally applies a style sheet when a widget is first shown. Polishing now brings in the
    // sheet's fonts, paddings and minimum sizes before the dialog appears, so it does not have to
    // change size in front of the user.
    dialog->ensurePolished();
    QLayout* layout = dialog->layout();
    // Redoes a layout that was marked as out of date, for instance after a label got a new text,
    // so that the hints read below match the present contents.
    layout->activate();
    // The preferred width is kept within the dialog's own limits: a hint of 250 with a minimum of
    // 300 gives 300. A dialog without a set maximum has Qt's very large default, so then only the
    // minimum has an effect.
    const int width = std::clamp(layout->sizeHint().width(), dialog->minimumWidth(), dialog->maximumWidth());
    // A layout with word-wrapped labels gets taller as it gets narrower, so it is asked for the
    // height at exactly the width chosen above. Its plain size hint is meant for the hint's own
    // width and could cut off the last lines. Layouts without such content have one preferred
    // height.
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->sizeHint().height();
    // The minimum keeps the user from dragging the dialog so low that its text is cut off. It is
    // set from the current contents, so the function has to be called again when they grow or
    // shrink.
    dialog->setMinimumHeight(height);
    dialog->resize(width, height);
}

// Widens the text labels and buttons of a message box so that lines break less often than the
// sheet's maximum width alone would cause. The sheet must be set before, since the limits it gives
// the labels are read back from them. A null box is ignored.
void fit_message_box_to_text(QMessageBox* box) {
    if (box == nullptr) return;
    box->ensurePolished();  // the sheet's widths and fonts are in place from here on
    // findChildren() searches the whole tree below the box and also returns labels that hold no
    // message text, such as the one for the icon. The names decide, so those other labels keep
    // their size.
    for (QLabel* label : box->findChildren<QLabel*>()) {
        const QString name = label->objectName();
        if (name != QLatin1String("qt_msgbox_label") && name != QLatin1String("qt_msgbox_informativelabel")) continue;
        // With word wrap on, a label's size hint is a compromise between width and height.
        // Wrapping is switched off for the moment of measuring, so the hint gives the width of the
        // longest line, and the former setting is put back right after.
        const bool wrap = label->wordWrap();
        label->setWordWrap(false);
        const int natural = label->sizeHint().width();
        label->setWordWrap(wrap);
        // After polishing, the label's limits are those of the style sheet: 200 and 360 px, or 220
        // and 320 px with the compact rules of MainWindow.
        const int low = label->minimumWidth();
        const int high = label->maximumWidth();
        // The upper bound is the sheet's maximum or, for longer lines, the line's own width up to
        // MESSAGE_LINE_LIMIT, whichever is larger. With limits of 200 and 360, a natural width of
        // 150 gives 200 and one of 300 stays 300. A width of 500 becomes the smaller of 500 and
        // MESSAGE_LINE_LIMIT, but not less than 360; what does not fit is left to wrapping.
        const int width = std::clamp(natural, low, std::max(high, std::min(natural, MESSAGE_LINE_LIMIT)));
        // As a minimum the width is binding for the layout of the box, which could otherwise
        // squeeze the label and wrap its text early.
        label->setMinimumWidth(width);
        // The maximum is raised when the new width needs it and is never lowered. A second call
        // starts from these limits, so unless they are reset a label can get wider but not
        // narrower again.
        label->setMaximumWidth(std::max(high, width));
    }
    // The buttons sit deeper in the box, inside its button row, and the recursive search finds
    // them there too, whether they are standard or added ones.
    for (QPushButton* button : box->findChildren<QPushButton*>()) fit_button_to_text(button);
}

// Makes sure that a button cannot become narrower than its caption needs. It expects a valid
// button, and it has to be called again after the caption or the font changes.
void fit_button_to_text(QPushButton* button) {
    // The size hint includes the font and padding of the style sheet only once the button is
    // polished.
    button->ensurePolished();
    // The minimum only goes up: with 80 px from the sheet, a hint of 95 gives 95 and a hint of 60
    // leaves 80, so short captions such as "OK" keep the common width.
    button->setMinimumWidth(std::max(button->minimumWidth(), button->sizeHint().width()));
}

}  // namespace lumenfield
