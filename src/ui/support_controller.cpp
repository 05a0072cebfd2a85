/*
 * Runs the support drawer as a small state machine around _target_visible, which says where the
 * drawer should end up, not where it is. Showing and hiding set that flag and start a slide from
 * the current rectangle; the end of the slide reads the flag to settle or hide the panel.
 * place_drawer skips the slide and puts the panel straight at its target. A successful send stores
 * the contact profile and starts the timer that closes the drawer.
 */
#include "ui/support_controller.h"

#include <QFileInfo>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include "services/support.h"
#include "ui/feature_host.h"
#include "ui/features.h"
#include "ui/floating_geometry.h"
#include "ui/modern_styles.h"
#include "ui/settings_keys.h"

namespace lumenfield {

namespace {

// A missing key and a value that is not a string both give an empty text, so callers need only one
// test.
QString trimmed_member(const OrderedJson& map, const char* key) {
    const auto it = map.find(key);
    return it != map.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()).trimmed() : QString();
}

}  // namespace

SupportController::SupportController(FeatureHost& host, QString machine_id, Hooks hooks, QObject* parent)
    : QObject(parent), _host(host), _hooks(std::move(hooks)) {
    // The provider is taken from the member, because the hooks argument has already been moved
    // from.
    _panel = new SupportPanel(std::move(machine_id), nullptr, _hooks.slide_context, &_host.workers());
    _panel->set_contact_profile(read_setting_text(_host.settings(), QString::fromLatin1(settings_keys::SUPPORT_NAME)),
                                read_setting_text(_host.settings(), QString::fromLatin1(settings_keys::SUPPORT_EMAIL)));
    _panel->hide();
    apply_floating_effect(_panel, 28, 10);
    connect(_panel, &SupportPanel::request_submitted, this, &SupportController::_handle_support_request_submitted);
    connect(_panel, &SupportPanel::close_requested, this, &SupportController::_hide_support_panel);

    _launcher = new QPushButton(QStringLiteral("Support"));
    _launcher->setObjectName(QStringLiteral("supportLauncherButton"));
    _launcher->setCursor(Qt::PointingHandCursor);
    apply_floating_effect(_launcher, 20, 6);
    _launcher->hide();
    connect(_launcher, &QPushButton::clicked, this, &SupportController::_show_support_panel);

    _animation = new QPropertyAnimation(_panel, "geometry", this);
    _animation->setDuration(DRAWER_ANIMATION_MS);
    _animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(_animation, &QPropertyAnimation::finished, this, &SupportController::_on_animation_finished);

    _auto_close = new QTimer(this);
    _auto_close->setSingleShot(true);
    connect(_auto_close, &QTimer::timeout, this, &SupportController::_hide_support_panel);
}

// Without a parent there is no area to measure, so the result is an empty rectangle. A missing
// height hook counts as a bar of height 0.
QRect SupportController::_drawer_rect(bool shown) const {
    const QWidget* area = _panel->parentWidget();
    if (area == nullptr) return {};
    return floating_geometry::support_drawer_rect(area->contentsRect().size(),
                                                  _hooks.navigation_height ? _hooks.navigation_height() : 0, shown);
}

void SupportController::place_drawer() {
    if (_panel->parentWidget() == nullptr) return;  // not in the window yet: it would show as a window
    // A running slide would overwrite the geometry set below. Stopping it midway does not emit
    // finished, so this method shows or hides the panel itself.
    _animation->stop();
    _panel->setGeometry(_drawer_rect(_target_visible));
    _placed = true;
    if (_target_visible) {
        _panel->show();
        _panel->raise();
    } else {
        _panel->hide();
    }
}

void SupportController::_animate_to(const QRect& from, const QRect& to) {
    // A slide that is interrupted emits no finished signal, so only the last one started reaches
    // _on_animation_finished.
    _animation->stop();
    _animation->setStartValue(from);
    _animation->setEndValue(to);
    _animation->start();
}

void SupportController::_show_support_panel() {
    if (!features::SUPPORT || _panel->parentWidget() == nullptr) return;
    // A timer left from an earlier send would otherwise close the drawer the user has just asked
    // for.
    _auto_close->stop();
    const auto [name, email] = _panel->contact_profile();
    // The stored profile is filled in only when both fields are empty, so a half-typed name or
    // address is not overwritten.
    if (name.isEmpty() && email.isEmpty()) {
        _panel->set_contact_profile(
            read_setting_text(_host.settings(), QString::fromLatin1(settings_keys::SUPPORT_NAME)),
            read_setting_text(_host.settings(), QString::fromLatin1(settings_keys::SUPPORT_EMAIL)));
    }
    if (_target_visible) {
        _panel->raise();
        _panel->focus_primary_input();
        return;
    }
    // Set before the hook runs, since the launchers are placed by the drawer's state.
    _target_visible = true;
    if (_hooks.place_launchers) _hooks.place_launchers();
    // Starting from the present geometry lets a drawer that is still sliding out turn round where
    // it is. Only a drawer never placed before starts from the hidden rectangle.
    const QRect from = _placed ? _panel->geometry() : _drawer_rect(false);
    _panel->setGeometry(from);
    _placed = true;
    _panel->show();
    _panel->raise();
    _animate_to(from, _drawer_rect(true));
}

void SupportController::_hide_support_panel() {
    _auto_close->stop();
    // The drawer stays open during a send, whether the close came from a button or the timer, so
    // the outcome can still be read in it.
    if (_panel->is_submitting()) {
        _host.show_status_message(QStringLiteral("Wait for the current support request to finish sending."),
                                  BUSY_STATUS_MS);
        return;
    }
    // With the target hidden but the panel still visible, a slide out is under way; it is started
    // again from where the panel is now.
    if (!_target_visible && !_panel->isVisible()) return;
    _target_visible = false;
    // It stays shown while it slides out; the end of the animation hides it.
    _animate_to(_placed ? _panel->geometry() : _drawer_rect(true), _drawer_rect(false));
}

// Serves both directions. The rectangle is worked out again because the viewer area may have
// changed size during the slide, which would leave the animation's end value out of date.
void SupportController::_on_animation_finished() {
    if (_target_visible) {
        _panel->setGeometry(_drawer_rect(true));
        _panel->show();
        _panel->raise();
        _panel->focus_primary_input();
        return;
    }
    _panel->hide();
    _panel->setGeometry(_drawer_rect(false));
    // Called once the panel is hidden, so the launchers are placed for a closed drawer.
    if (_hooks.place_launchers) _hooks.place_launchers();
}

void SupportController::_handle_support_request_submitted(const OrderedJson& answer) {
    const QString name = trimmed_member(answer, "name");
    const QString email = trimmed_member(answer, "email");
    // Name and address are stored as a pair or not at all, so a stored profile is not left with
    // one new and one old half.
    if (!name.isEmpty() && !email.isEmpty()) {
        QSettings& settings = _host.settings();
        write_setting(settings, QString::fromLatin1(settings_keys::SUPPORT_NAME), name);
        write_setting(settings, QString::fromLatin1(settings_keys::SUPPORT_EMAIL), email);
        settings.sync();
        emit contact_profile_saved();
    }
    const int hours = support_response_time_hours(nlohmann::json::parse(answer.dump()));
    _host.show_status_message(
        QStringLiteral("Support request sent. Lumenfield will reply by email within %1 hours.").arg(hours),
        SENT_STATUS_MS);
    // A drawer already closed or sliding out needs no timer.
    if (_target_visible) _auto_close->start(AUTO_CLOSE_MS);
}

// For "scan.ome.TIF" the name is "scan.ome.TIF" and the hint " (.tif)", as suffix() takes only
// what follows the last full stop. The three texts go into one arg() call, so a "%2" inside a file
// name is left as it is.
QString SupportController::file_issue_question(const QString& file_path, const QString& issue_summary) {
    const QFileInfo info(file_path);
    const QString name = file_path.isEmpty() ? QStringLiteral("my file") : info.fileName();
    // The extension as the supported-format list spells it, with its full stop.
    const QString suffix = info.suffix().toLower();
    const QString hint = suffix.isEmpty() ? QString() : QStringLiteral(" (.%1)").arg(suffix);
    return QStringLiteral("I tried to open %1%2 and %3. Can you help me figure out whether the file is supported "
                          "or how to recover it?")
        .arg(name, hint, issue_summary);
}

void SupportController::open_for_file_issue(const QString& file_path, const QString& issue_summary) {
    if (!features::SUPPORT) return;
    _show_support_panel();
    // A question already on its way keeps its text (a success would clear the new one), and so
    // does one the person typed and has not sent: only an empty box, or one still holding the
    // text filled in here before, takes the file's question.
    const QString typed = _panel->question_text().trimmed();
    // Both sides are trimmed, so added blanks or line ends do not turn the prepared question into
    // the person's own.
    const bool ours = typed.isEmpty() || typed == _filled_question;
    if (!_panel->is_submitting() && ours) {
        _filled_question = file_issue_question(file_path, issue_summary).trimmed();
        _panel->set_question_text(_filled_question);
    } else if (!_panel->is_submitting()) {
        _host.show_status_message(QStringLiteral("Your unsent question is kept in the Support panel."), 5000);
    }
    _panel->focus_primary_input();
}

}  // namespace lumenfield
