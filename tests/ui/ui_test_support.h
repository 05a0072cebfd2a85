#pragma once
// Shared set-up of the user-interface tests: one offscreen application per test process with a
// private settings folder, and a catcher that answers modal dialogs so tests never block.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/test_support.h"
#include "ui/error_handlers.h"

namespace lumenfield::test {

class QtTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        _settings_dir = std::make_unique<TempDir>();
        // The settings store must never touch the real user's preferences.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(_settings_dir->path().string()));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                           QString::fromStdString(_settings_dir->path().string()));
        static int argc = 1;
        static char name[] = "lumenfield-ui-test";
        static char* argv[] = {name, nullptr};
        _app = std::make_unique<LumenfieldApplication>(argc, argv);
        // LUMENFIELD_UI_DARK=1: a dark system palette, for looking at the dark style by eye.
        if (!qEnvironmentVariableIsEmpty("LUMENFIELD_UI_DARK")) {
            QPalette dark;
            dark.setColor(QPalette::Window, QColor(0x20, 0x24, 0x2c));
            dark.setColor(QPalette::WindowText, QColor(0xee, 0xf2, 0xf7));
            dark.setColor(QPalette::Base, QColor(0x2a, 0x2f, 0x39));
            dark.setColor(QPalette::Text, QColor(0xee, 0xf2, 0xf7));
            dark.setColor(QPalette::Button, QColor(0x31, 0x37, 0x44));
            dark.setColor(QPalette::ButtonText, QColor(0xee, 0xf2, 0xf7));
            QApplication::setPalette(dark);
        }
    }
    void TearDown() override { _app.reset(); }

    static std::string settings_dir() { return _settings_dir ? _settings_dir->path().string() : std::string(); }

private:
    std::unique_ptr<LumenfieldApplication> _app;
    static inline std::unique_ptr<TempDir> _settings_dir;
};

inline ::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new QtTestEnvironment);

// Saves a picture of `widget` as NAME.png in the folder named by LUMENFIELD_UI_SCREENSHOTS, for
// looking at by eye (run under xvfb-run with QT_QPA_PLATFORM=xcb); does nothing when unset.
inline void save_screenshot(QWidget* widget, const char* name) {
    const QString folder = qEnvironmentVariable("LUMENFIELD_UI_SCREENSHOTS");
    if (folder.isEmpty() || widget == nullptr) return;
    QApplication::processEvents();
    widget->grab().save(folder + QStringLiteral("/") + QString::fromLatin1(name) + QStringLiteral(".png"));
}

// Answers every modal dialog that opens while it lives: records its title and text (and, for
// message boxes, the style sheet), then rejects it.
class ModalCatcher {
public:
    struct Seen {
        QString title;
        QString text;
        QString informative_text;
        QString style_sheet;
        int icon = 0;
    };

    ModalCatcher() {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] { _poll(); });
        _timer.start();
    }
    // Called with the dialog before it is dismissed (to inspect its widgets).
    std::function<void(QWidget*)> inspect;
    const std::vector<Seen>& seen() const { return _seen; }

private:
    void _poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) return;
        // A progress dialog is the program's own; it closes itself when the work is done.
        if (modal->inherits("QProgressDialog")) return;
        Seen entry;
        entry.title = modal->windowTitle();
        entry.style_sheet = modal->styleSheet();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            entry.text = box->text();
            entry.informative_text = box->informativeText();
            entry.icon = static_cast<int>(box->icon());
        }
        if (inspect) inspect(modal);
        _seen.push_back(entry);
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->done(QDialog::Rejected);
        } else {
            modal->close();
        }
    }

    QTimer _timer;
    std::vector<Seen> _seen;
};

}  // namespace lumenfield::test
