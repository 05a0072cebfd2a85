#pragma once
// The window's support drawer: the "Support" launcher, the SupportPanel that slides in over the
// viewer area (220 ms) and closes by itself 2.2 s after a successful send, the remembered contact
// profile, and the question prepared for a file that would not open. The window places the
// launcher pair (floating_geometry.h) and asks this object to place the drawer.
#include <QObject>
#include <QRect>
#include <QString>
#include <functional>

#include "core/metadata.h"
#include "ui/support_panel.h"

class QPropertyAnimation;
class QPushButton;
class QTimer;
class QWidget;

namespace lumenfield {

class FeatureHost;

class SupportController : public QObject {
    Q_OBJECT
public:
    static constexpr int DRAWER_ANIMATION_MS = 220;
    static constexpr int AUTO_CLOSE_MS = 2200;
    static constexpr int SENT_STATUS_MS = 7000;
    static constexpr int BUSY_STATUS_MS = 5000;

    struct Hooks {
        SupportPanel::SlideContextProvider slide_context;  // null while no image is open
        std::function<int()> navigation_height;           // the bar's height while it shows, else 0
        std::function<void()> place_launchers;            // the launcher pair, as the drawer's state asks
    };

    // The panel and the launcher are made without a parent; the window puts them into the viewer
    // area when it completes its set-up.
    SupportController(FeatureHost& host, QString machine_id, Hooks hooks, QObject* parent = nullptr);

    SupportPanel* panel() const { return _panel; }
    QPushButton* launcher() const { return _launcher; }
    QTimer* auto_close_timer() const { return _auto_close; }
    // Whether the drawer is meant to be shown (it may still be sliding).
    bool drawer_open() const { return _target_visible; }
    // A question typed but not sent, or one being sent.
    bool has_pending_work() const { return _panel->has_unsent_work(); }

    void _show_support_panel();
    void _hide_support_panel();
    // Settles the drawer at its place for the drawer's state (the window's repositioning).
    void place_drawer();
    void _handle_support_request_submitted(const OrderedJson& answer);
    // Opens the drawer with a question about a file Lumenfield could not open.
    void open_for_file_issue(const QString& file_path, const QString& issue_summary);
    static QString file_issue_question(const QString& file_path, const QString& issue_summary);

signals:
    // The sender's name and address were stored after a successful send.
    void contact_profile_saved();

private:
    QRect _drawer_rect(bool shown) const;
    void _animate_to(const QRect& from, const QRect& to);
    void _on_animation_finished();

    FeatureHost& _host;
    Hooks _hooks;
    SupportPanel* _panel = nullptr;
    QPushButton* _launcher = nullptr;
    QPropertyAnimation* _animation = nullptr;
    QTimer* _auto_close = nullptr;
    bool _target_visible = false;
    bool _placed = false;
    // The question text last filled in for a file that would not open (not typed by the person).
    QString _filled_question;  // the drawer has had a rectangle of its own
};

}  // namespace lumenfield
