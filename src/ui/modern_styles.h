#pragma once
// The program's look: one light style sheet for the main window and smaller sheets for dialogs,
// message boxes and progress dialogs that follow the system's light or dark appearance.
//
// The functions keep no state; each call reads the current appearance, so a dialog opened after
// the system switches to dark mode comes up dark while the main window keeps its light sheet.
#include <QMap>
#include <QString>

class QMessageBox;
class QPushButton;
class QWidget;

namespace lumenfield {

// Whether `widget` (or, without one, the application) is shown in a dark appearance.
bool is_dark_mode(const QWidget* widget = nullptr);

// The fourteen colour roles ("surface", "text", "accent", ...) for the current appearance.
QMap<QString, QString> get_dialog_colors(const QWidget* widget = nullptr);
// The palette of one appearance, whatever the system shows.
QMap<QString, QString> dialog_palette(bool dark);

QString get_dialog_stylesheet(const QWidget* widget = nullptr);
QString get_message_box_stylesheet(const QWidget* widget = nullptr);
QString get_progress_dialog_stylesheet(const QWidget* widget = nullptr);
// The main window's sheet (always light).
QString get_modern_stylesheet();

// The floating drop shadow of launchers and drawers: colour (15, 23, 42, 58), no horizontal offset.
void apply_floating_effect(QWidget* widget, qreal blur_radius, qreal y_offset);

// Lightness (0 ... 255) below which a palette's window colour counts as dark.
inline constexpr int DARK_LIGHTNESS_LIMIT = 128;

}  // namespace lumenfield

namespace lumenfield {

// Sizes a dialog with word-wrapped text: its width within its minimum and maximum, then the height
// that width needs. (Qt's own first sizing measures the height at the unwrapped width and then
// narrows the dialog, which leaves wrapped text and the rows below it clipped.)
void fit_dialog_to_contents(QWidget* dialog);

// Call after the message-box style sheet is set: its labels take the width their longest line
// needs within the sheet's minimum and maximum (an unbroken line such as a file path may widen a
// label up to MESSAGE_LINE_LIMIT px), and buttons at least their text's width. (A style sheet
// minimum width otherwise becomes the box's fixed width, clipping text and buttons.)
inline constexpr int MESSAGE_LINE_LIMIT = 560;
void fit_message_box_to_text(QMessageBox* box);
// Keeps a button at least as wide as its styled text needs, so a crowded row never clips it.
void fit_button_to_text(QPushButton* button);

}  // namespace lumenfield
