#pragma once
// Notes and saved selections in the window: the annotation and selection panels' handlers, the
// viewer's markers and outlines, the account calls (or the developer store), and the per-plane
// reloads, which run off the window's thread and are applied only while their plane is shown.
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/metadata.h"
#include "core/ndarray.h"
#include "services/annotation_workflow.h"
#include "services/image_keys.h"

class QAction;
class QTimer;
class QPushButton;

namespace lumenfield {

class AccountAccessManager;
class AnnotationPanel;
class FeatureHost;
class ImageViewer;
class SelectionPanel;

class AnnotationsController : public QObject {
    Q_OBJECT
public:
    struct Controls {
        QPushButton* annotate_button = nullptr;    // navigation bar "Annotate"
        QAction* annotate_action = nullptr;        // View menu "Annotate"
        QPushButton* selections_button = nullptr;  // navigation bar "Selections"
        QAction* selection_panel_action = nullptr; // View menu "Selection Tools Panel"
        QPushButton* measure_button = nullptr;
        QAction* measure_action = nullptr;
    };

    AnnotationsController(FeatureHost& host, AccountAccessManager& account, ImageViewer* viewer,
                          AnnotationPanel* annotation_panel, SelectionPanel* selection_panel, Controls controls,
                          QObject* parent);
    // Cancels the reloads still running and joins them.
    ~AnnotationsController() override;

    // After every plane is shown: the plane (for a note's preview), the display metadata and the indices.
    void plane_shown(const Plane& plane, const MetadataRecord& display_metadata, int64_t t, int64_t z, int64_t c);
    void image_closed();
    // After the account dialog closes.
    void account_changed();

    // The window's handlers.
    void _toggle_annotation_mode(bool enabled);
    void _on_annotation_requested(const OrderedJson& request);
    void _annotate_selected_region();
    void _on_annotation_marker_selected(const OrderedJson& annotation);
    void _on_annotation_panel_selected(const QString& id);
    void _select_annotation(const QString& id, bool center_marker);
    void _on_annotation_edit_requested(const QString& id, const QString& note);
    void _on_annotation_delete_requested(const QString& id);
    void _reload_cloud_annotations();
    void _update_annotation_panel_context();
    void _export_geojson();

    void _start_region_selection(const QString& shape);
    void _clear_region_selection();
    void _save_current_selection();
    void _activate_saved_selection(const QString& id);
    void _delete_saved_selection(const QString& id);
    void _on_region_selection_changed(const OrderedJson& info);
    void _toggle_selection_overlays(bool visible);
    void _toggle_selection_panel(bool visible);
    void _refresh_selection_controls();
    void _reload_saved_selections(const QString& selected_id = QString());
    void _refresh_selection_visibility_button();

    bool annotations_available() const;
    bool sync_available() const;
    const Json& annotations() const { return _annotations; }
    const Json& saved_selections() const { return _saved; }
    int note_limit() const { return _note_limit; }
    int selection_limit() const { return _selection_limit; }
    // Reloads still waiting for their answer.
    int pending_reloads() const { return _pending; }

    // Stand-ins for the modal dialogs in tests: return the note and project (nullopt: cancelled),
    // and whether a deletion was confirmed.
    std::function<std::optional<std::pair<QString, QString>>(int64_t marker, const QStringList& projects,
                                                             const QString& default_project)>
        _ask_note;
    std::function<bool(const QString& title, const QString& text)> _confirm;

    // A note the service did not take: offered again in its dialog (prefilled, with the reason)
    // until it is saved or the person discards it.
    struct NoteDraft {
        QString note, project, error;
        bool empty() const { return note.isEmpty(); }
    };
    const NoteDraft& note_draft() const { return _draft; }
    // A list that could not be loaded is asked for again by itself, first after this many
    // milliseconds, then at doubling intervals up to a minute.
    int retry_first_delay_ms = 5000;
    // Whether the notes (0) or saved selections (1) of the shown plane are unknown.
    bool list_failed(int which) const { return _failed[which]; }

signals:
    void reload_finished();
    // The service ended the session (a 401); the account is signed out.
    void signed_out();

private:
    bool _has_image() const { return _scope.has_value(); }
    std::string _scope_key() const;
    void _new_generation();
    void _after_account_failure();
    void _set_annotation_ui(bool enabled);
    void _end_measuring();
    void _apply_annotations(const Json& items, int limit);
    void _apply_saved_selections(const Json& items, const QString& selected_id);
    void _reload_local_annotations();
    void _show_limit_refusal();
    std::vector<std::string> _project_history() const;
    void _remember_project(const std::string& project);
    QStringList _project_options() const;
    QString _default_project() const;
    void _run_list(bool annotations, const std::string& path, uint64_t generation);
    void _schedule_retry();
    void _retry_failed_lists();
    std::optional<std::pair<QString, QString>> _ask_for_note(int64_t marker);
    void _on_list_answer(bool annotations, uint64_t generation, uint64_t request, std::optional<Json> answer, QString error,
                         std::optional<int> status);

    FeatureHost& _host;
    AccountAccessManager& _account;
    ImageViewer* _viewer;
    AnnotationPanel* _panel;
    SelectionPanel* _selection_panel;
    Controls _controls;

    std::optional<AnnotationScope> _scope;
    std::string _display_name;
    Plane _plane;
    Json _calibration;  // the shown image's "spatial_calibration" (null: none)
    SlideFingerprintCache _fingerprints;
    std::string _fingerprint_path;

    Json _annotations = Json::array();
    QString _selected_annotation_id;
    bool _center_selected_after_reload = false;
    int _note_limit = ANNOTATION_NOTES_PER_SCOPE_LIMIT;
    Json _saved = Json::array();
    QString _selected_saved_id;
    int _selection_limit = SELECTIONS_PER_SCOPE_LIMIT;
    // The latest list of each kind (notes, selections) for the shown plane is still on its way; the
    // status message a save leaves for when the selections have been applied.
    bool _loading[2] = {false, false};
    QString _status_after_selection_reload;
    // The panels were last set up for a signed-in account (so a 401 must take that back).
    bool _panels_offer_account = false;
    // The last list of each kind could not be loaded: it is unknown, not empty.
    bool _failed[2] = {false, false};
    QTimer* _retry_timer = nullptr;
    int _retry_delay_ms = 0;
    NoteDraft _draft;

    // Developer annotation mode's store, by scope key.
    std::map<std::string, std::vector<OrderedJson>> _local_annotations, _local_selections;

    // Each plane shown starts a new generation; an answer for an older one is dropped.
    uint64_t _generation = 0;
    // The latest list request of each kind (notes, selections); earlier answers are dropped.
    uint64_t _requests = 0;
    uint64_t _latest_request[2] = {0, 0};
    int _pending = 0;
    std::shared_ptr<std::atomic<bool>> _cancel = std::make_shared<std::atomic<bool>>(false);
    struct Reload {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Reload> _threads;
};

}  // namespace lumenfield
