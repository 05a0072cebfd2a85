/*
 * Ties the annotation panel, the selection panel, the slide viewer and the account service
 * together for the plane on show. plane_shown() sets the scope, which names the image and its T, Z
 * and C; both lists are then loaded on worker threads, or from memory in developer mode. Answers
 * return to the window's thread and count only while their generation and request number are the
 * latest. Saves, edits and deletions change the store first and then reload the list. Slot 0 of
 * _loading, _failed and _latest_request belongs to notes, slot 1 to saved selections.
 */
#include "ui/annotations_controller.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/partial_file.h"
#include "core/preview_encoding.h"
#include "core/region_measure.h"
#include "services/account_access.h"
#include "services/annotation_geojson.h"
#include "services/annotation_text.h"
#include "services/local_annotations.h"
#include "services/service_api.h"
#include "ui/annotation_panel.h"
#include "ui/app_info.h"
#include "ui/features.h"
#include "ui/dialogs/annotation_dialogs.h"
#include "ui/feature_host.h"
#include "ui/image_viewer.h"
#include "ui/selection_panel.h"
#include "ui/service_messages.h"

namespace lumenfield {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The viewer takes ordered records while the reload path works on plain Json, so lists are
// converted at that border. plain() is the way back for records kept in memory.
std::vector<OrderedJson> ordered_list(const Json& list) {
    std::vector<OrderedJson> out;
    for (const Json& item : list) out.push_back(OrderedJson(item));
    return out;
}

Json plain(const std::vector<OrderedJson>& list) {
    Json out = Json::array();
    for (const OrderedJson& item : list) out.push_back(Json(item));
    return out;
}

// Marker 0 stands for a record without a number: 0 gives Annotation, 7 gives Annotation #7.
QString marker_title(int64_t marker) {
    return marker != 0 ? QStringLiteral("Annotation #%1").arg(marker) : QStringLiteral("Annotation");
}

const char* LOCAL_SYNC_LINE = "Developer demo: saved selections last until this app closes.";
const char* SIGN_IN_SYNC_LINE = "Sign in to save and sync selections.";
const char* NOT_MATCHED = "This slide could not be matched for cloud sync.";
const char* NOTES_UNKNOWN =
    "This slice's notes could not be loaded, so a new note cannot be numbered yet. Click Retry in the Annotations panel.";

}  // namespace

// The host, account, panels and viewer are used for as long as signals arrive, so they must stay
// alive that long. An entry of controls may be null; it is then not connected, and later code
// checks it again before use.
AnnotationsController::AnnotationsController(FeatureHost& host, AccountAccessManager& account, ImageViewer* viewer,
                                             AnnotationPanel* annotation_panel, SelectionPanel* selection_panel,
                                             Controls controls, QObject* parent)
    : QObject(parent),
      _host(host),
      _account(account),
      _viewer(viewer),
      _panel(annotation_panel),
      _selection_panel(selection_panel),
      _controls(controls) {
    connect(_panel, &AnnotationPanel::add_mode_toggled, this, &AnnotationsController::_toggle_annotation_mode);
    connect(_panel, &AnnotationPanel::annotation_selected, this, &AnnotationsController::_on_annotation_panel_selected);
    connect(_panel, &AnnotationPanel::edit_requested, this, &AnnotationsController::_on_annotation_edit_requested);
    connect(_panel, &AnnotationPanel::delete_requested, this, &AnnotationsController::_on_annotation_delete_requested);
    connect(_panel, &AnnotationPanel::export_requested, this, &AnnotationsController::_export_geojson);
    connect(_viewer, &ImageViewer::annotation_requested, this, &AnnotationsController::_on_annotation_requested);
    connect(_viewer, &ImageViewer::annotation_selected, this, &AnnotationsController::_on_annotation_marker_selected);
    connect(_viewer, &ImageViewer::selection_changed, this, &AnnotationsController::_on_region_selection_changed);
    connect(_selection_panel, &SelectionPanel::shape_requested, this, &AnnotationsController::_start_region_selection);
    connect(_selection_panel, &SelectionPanel::clear_requested, this, &AnnotationsController::_clear_region_selection);
    connect(_selection_panel, &SelectionPanel::annotate_requested, this,
            &AnnotationsController::_annotate_selected_region);
    connect(_selection_panel, &SelectionPanel::save_requested, this, &AnnotationsController::_save_current_selection);
    connect(_selection_panel, &SelectionPanel::saved_selection_requested, this,
            &AnnotationsController::_activate_saved_selection);
    connect(_selection_panel, &SelectionPanel::delete_saved_requested, this,
            &AnnotationsController::_delete_saved_selection);
    // This button, the menu action and the panel's own button lead to the same handler.
    // _set_annotation_ui() brings the three to one state with their signals blocked.
    if (_controls.annotate_button)
        connect(_controls.annotate_button, &QPushButton::toggled, this, &AnnotationsController::_toggle_annotation_mode);
    if (_controls.annotate_action)
        connect(_controls.annotate_action, &QAction::toggled, this, &AnnotationsController::_toggle_annotation_mode);
    if (_controls.selections_button)
        connect(_controls.selections_button, &QPushButton::toggled, this,
                &AnnotationsController::_toggle_selection_overlays);
    if (_controls.selection_panel_action)
        connect(_controls.selection_panel_action, &QAction::toggled, this,
                &AnnotationsController::_toggle_selection_panel);
    _retry_timer = new QTimer(this);
    _retry_timer->setSingleShot(true);
    connect(_retry_timer, &QTimer::timeout, this, &AnnotationsController::_retry_failed_lists);
    // A click puts the waiting time back to its start and asks at once, without waiting for the
    // timer.
    connect(_panel, &AnnotationPanel::retry_requested, this, [this] {
        _retry_delay_ms = 0;
        _retry_failed_lists();
    });
}

// Cancel is set before the joins, so a worker can stop early and posts no answer once it sees the
// flag. The joins are needed because destroying a std::thread that is still joinable ends the
// program.
AnnotationsController::~AnnotationsController() {
    _cancel->store(true);
    for (Reload& r : _threads)
        if (r.thread.joinable()) r.thread.join();
}

bool AnnotationsController::sync_available() const {
    return !developer_annotation_mode() && _account.is_signed_in();
}

// Wider than sync_available(): developer mode offers notes without an account, and it keeps them
// away from the cloud even when somebody is signed in.
bool AnnotationsController::annotations_available() const {
    return developer_annotation_mode() || _account.is_signed_in();
}

// The key of the in-memory stores for notes and selections. It is empty while there is no scope.
std::string AnnotationsController::_scope_key() const {
    if (!_scope) return {};
    return annotation_scope_key(_scope->image_key, _scope->t_index, _scope->z_index, _scope->c_index);
}

// Sets what a reload reads, which is the scope, generation, name, plane and calibration, before it
// starts one. If the host has no open image, the call counts as closing it.
void AnnotationsController::plane_shown(const Plane& plane, const MetadataRecord& metadata, int64_t t, int64_t z,
                                        int64_t c) {
    const auto image = _host.open_image();
    if (!image) return image_closed();
    ImageIdentity identity;
    identity.file_path = image->file_path.toStdString();
    if (image->source_url) identity.source_url = image->source_url->toStdString();
    identity.display_name = image->display_name.toStdString();
    identity.take_metadata(metadata);
    AnnotationScope scope;
    scope.image_key = build_annotation_image_key(_fingerprints.quick_slide_fingerprint(identity.file_path), identity);
    scope.legacy_image_key = build_legacy_annotation_image_key(identity);
    // Without a display name the last part of the path is used: /data/a/slide.tif gives slide.tif.
    // The same name is later shown in the panel and offered for the export.
    scope.file_name = identity.display_name.empty()
                          ? std::filesystem::path(identity.file_path).filename().string()
                          : identity.display_name;
    scope.t_index = t;
    scope.z_index = z;
    scope.c_index = c;
    // Width and height are set together or not at all. A local note writes 0 for a size that is
    // not set.
    if (identity.width > 0 && identity.height > 0) {
        scope.image_width = identity.width;
        scope.image_height = identity.height;
    }
    scope.source_url = identity.source_url;
    _scope = scope;
    // Answers still on their way are about the plane shown before: they are dropped when they come.
    _new_generation();
    _display_name = scope.file_name;
    _plane = plane;
    // Without a calibration object this becomes null Json, which also removes the calibration of
    // the plane shown before.
    _calibration = metadata.contains("spatial_calibration") && metadata["spatial_calibration"].is_object()
                       ? Json(metadata["spatial_calibration"])
                       : Json();
    _refresh_selection_controls();
    _reload_cloud_annotations();
    _reload_saved_selections();
}

// Answers still on their way are about what was shown before: they are dropped when they come.
void AnnotationsController::_new_generation() {
    ++_generation;
    // A dropped answer returns before it clears its loading slot, so the slots are cleared here.
    // Otherwise a plane that starts no request of its own would look as if it were loading for
    // good.
    _loading[0] = _loading[1] = false;
    _failed[0] = _failed[1] = false;
    _retry_timer->stop();
    _retry_delay_ms = 0;
    // This message belongs to a save made before the change, so it must not appear over what is
    // shown next.
    _status_after_selection_reload.clear();
}

void AnnotationsController::image_closed() {
    // The scope goes and the generation rises before the reloads, so an answer still on its way
    // finds nothing to fill.
    _scope.reset();
    _new_generation();
    _plane = Plane();
    _reload_cloud_annotations();
    _refresh_selection_controls();
    _reload_saved_selections();
}

// The plane stays, but its lists depend on the account, so both are loaded again for the new
// sign-in state. The new generation keeps out an answer that was fetched for the former one.
void AnnotationsController::account_changed() {
    if (!_has_image()) return;
    _new_generation();
    _refresh_selection_controls();
    _reload_cloud_annotations();
    _reload_saved_selections();
}

// ---------------------------------------------------------------- reloads off the window's thread

void AnnotationsController::_run_list(bool annotations, const std::string& path, uint64_t generation) {
    // Counts answers not yet delivered, stale ones included; _on_list_answer() takes one off
    // before it checks anything else.
    ++_pending;
    // Only the latest list of each kind is applied: the answer to an earlier reload of the same
    // plane (before a save or a deletion) may come after it.
    const uint64_t request = ++_requests;
    // With note requests 7 and 8 both out, answer 7 finds 8 in slot 0 and is dropped. Both kinds
    // share the counter, but a selection request 9 writes slot 1 and leaves slot 0 alone.
    _latest_request[annotations ? 0 : 1] = request;
    _loading[annotations ? 0 : 1] = true;
    // The worker carries copies and shared flags instead of this. self is tested in the queued
    // call on the window's thread, so an answer that comes after the controller is gone does
    // nothing.
    QPointer<AnnotationsController> self(this);
    auto cancel = _cancel;
    // Finished threads are joined here, so the list does not grow with every plane.
    std::erase_if(_threads, [](Reload& r) {
        // The join is short here, because setting done is the last thing a worker does.
        if (!r.done->load()) return false;
        r.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    _threads.push_back({std::thread([self, cancel, done, annotations, path, generation, request] {
        std::optional<Json> answer;
        QString error;
        std::optional<int> status;
        try {
            answer = fetch_account_list(path, cancel.get());
        } catch (const ServiceCallFailure& e) {
            // This kind of failure also carries the service's status, which _on_list_answer()
            // needs to tell a 401 from other failures. In the general case below the status stays
            // unset.
            std::cerr << "Warning: Service list request failed: " << e.what() << "\n";
            error = service_failure_text(e);
            status = e.status();
        } catch (const std::exception& e) {
            std::cerr << "Warning: Service list request failed: " << e.what() << "\n";
            error = service_failure_text(e);
        }
        // The queued call runs from the event loop, so _run_list() has returned before its answer
        // is handled. That is why _loading is still true right after a reload that asked the
        // service.
        if (!cancel->load())
            QMetaObject::invokeMethod(
                qApp,
                [self, annotations, generation, request, answer = std::move(answer), error, status] {
                    if (self) self->_on_list_answer(annotations, generation, request, answer, error, status);
                },
                Qt::QueuedConnection);
        done->store(true);
    }),
                        done});
}

// An answer without a value is a failure. The account is dealt with before the panels are filled,
// so the branches below already see whether the session has ended.
void AnnotationsController::_on_list_answer(bool annotations, uint64_t generation, uint64_t request, std::optional<Json> answer,
                                            QString error, std::optional<int> status) {
    --_pending;
    // Another plane (or image) is shown now, or a later list was asked for: this answer is stale.
    if (generation != _generation || request != _latest_request[annotations ? 0 : 1] || !_has_image()) {
        // A stale answer still reports that it is finished, so a listener waiting for it is not
        // left hanging. The loading slot is left alone, because it may belong to a later request
        // that is still out.
        emit reload_finished();
        return;
    }
    _loading[annotations ? 0 : 1] = false;
    QString status_after;
    // Taken out here and shown near the end, so the message appears once, after the list has been
    // dealt with, whether it loaded or not.
    if (!annotations) status_after = std::exchange(_status_after_selection_reload, QString());
    // A list is fetched on a worker, where the session is not ended by the call itself, so a 401
    // signs the account out here.
    if (status && *status == 401 && _account.is_signed_in()) _account.sign_out();
    _after_account_failure();
    _failed[annotations ? 0 : 1] = !answer;
    if (annotations) {
        if (answer) {
            _apply_annotations(normalize_annotation_items(*answer), annotation_note_limit(*answer));
        } else {
            std::cerr << "Warning: Failed to sync annotations: " << error.toStdString() << "\n";
            // Unknown is not empty: no count, no "no annotations", nothing to export.
            _annotations = Json::array();
            _viewer->clear_annotations();
            _set_annotation_ui(false);
            _viewer->set_annotation_enabled(false);
            // After the session has ended Retry could not help, because _retry_failed_lists()
            // needs sync_available(). The panel then gets an empty list instead of the failure
            // box.
            if (_account.is_signed_in())
                _panel->set_list_unavailable(QStringLiteral("Could not load annotations: %1\nThey are loaded again "
                                                            "by themselves when the service answers.")
                                                 .arg(error));
            else _panel->set_annotations(Json::array(), QString());
        }
    } else if (answer) {
        _selection_limit = lumenfield::selection_limit(*answer);
        const Json items = saved_selection_items(*answer);
        _apply_saved_selections(items, _selected_saved_id);
        const auto n = items.size();
        // The plural follows the count: 1 gives 1 saved selection, while 0 and 3 give saved
        // selections.
        _selection_panel->set_sync_status(
            QStringLiteral("%1 saved selection%2 synced to your account.").arg(n).arg(n == 1 ? "" : "s"));
    } else {
        std::cerr << "Warning: Failed to sync selections: " << error.toStdString() << "\n";
        _selection_panel->set_saved_selections(Json::array());
        _selection_panel->set_sync_status(QStringLiteral("Could not load saved selections: %1 They are loaded again "
                                                         "by themselves when the service answers.")
                                              .arg(error));
        _refresh_selection_visibility_button();
    }
    if (!status_after.isEmpty()) _host.show_status_message(status_after, 5000);
    // One failed list is enough to keep the timer going. The waiting time goes back to its start
    // once neither slot is marked as failed.
    if (_failed[0] || _failed[1]) _schedule_retry();
    else _retry_delay_ms = 0;
    emit reload_finished();
}

// Lists that could not be loaded are asked for again by themselves, less often the longer the
// service stays away; a plane change or a successful answer starts over.
void AnnotationsController::_schedule_retry() {
    if (!_has_image() || !sync_available()) return;
    // Doubles from the first delay up to one minute: if retry_first_delay_ms were 5000, calls in a
    // row would wait 5000, 10000, 20000, 40000 and then 60000 ms. The lower bound of 1 matters
    // because 0 means that no wait has been set yet, so a delay of 0 would never grow.
    _retry_delay_ms = _retry_delay_ms <= 0 ? std::max(1, retry_first_delay_ms) : std::min(_retry_delay_ms * 2, 60000);
    // Starting a timer that is already running restarts it, so two failed lists share one retry.
    _retry_timer->start(_retry_delay_ms);
}

// Runs from the timer and from the Retry button. A list that is already being loaded is skipped,
// so a click during a retry sends no second request for it.
void AnnotationsController::_retry_failed_lists() {
    _retry_timer->stop();
    if (!_has_image() || !sync_available()) return;
    if (_failed[0] && !_loading[0]) _reload_cloud_annotations();
    if (_failed[1] && !_loading[1]) _reload_saved_selections(_selected_saved_id);
}

// ---------------------------------------------------------------- annotations

// A 401 ends the session: the account signs out (the account client does so itself for the calls
// made on this thread). Both panels then stop offering what needs the account at once, rather than
// at the next reload; the caller's failure text is shown after this.
void AnnotationsController::_after_account_failure() {
    // Once only: a second failure of the same ending (the other list's answer) keeps its own text.
    if (!_panels_offer_account || _account.is_signed_in()) return;
    // This sets _panels_offer_account to false once the account is signed out, and that is what
    // lets the check above pass just once for the end of a session.
    _refresh_selection_controls();
    _update_annotation_panel_context();
    emit signed_out();
}

// Sets the window's button, the menu action and the panel's button together, with signals blocked
// because a toggle would run _toggle_annotation_mode() again. The viewer is not touched, so
// callers switch its annotation mode themselves.
void AnnotationsController::_set_annotation_ui(bool enabled) {
    if (_controls.annotate_button) {
        const QSignalBlocker block(_controls.annotate_button);
        _controls.annotate_button->setChecked(enabled);
    }
    if (_controls.annotate_action) {
        const QSignalBlocker block(_controls.annotate_action);
        _controls.annotate_action->setChecked(enabled);
    }
    _panel->set_annotation_mode(enabled);
}

void AnnotationsController::_update_annotation_panel_context() {
    const bool can = _has_image() && annotations_available();
    QString reason;
    if (!_has_image()) reason = QStringLiteral("Open a slide to review annotations.");
    else if (!sync_available() && developer_annotation_mode())
        reason = QStringLiteral("Developer annotation mode is on. Notes are stored only until this app closes.");
    else if (!sync_available()) reason = QStringLiteral("Sign in with a Lumenfield account to save and sync annotations.");
    else reason = QString::fromLatin1(AnnotationPanel::DEFAULT_HINT);
    _panel->set_can_annotate(can, reason);
    if (_has_image()) {
        _panel->set_context(q(_display_name), _scope->t_index, _scope->z_index, _scope->c_index);
    } else {
        // Without an image the panel is emptied as well as hidden, so the former notes are not
        // there when it is opened again.
        _panel->clear();
        _panel->hide();
    }
    // The account or the image can go while the mode is on, so the viewer must also stop placing
    // notes.
    if (!can) {
        _set_annotation_ui(false);
        _viewer->set_annotation_enabled(false);
    }
}

// Local records and the service's answer both end up here. The limit is set before the list,
// because the panel compares the two while it takes the notes in.
void AnnotationsController::_apply_annotations(const Json& items, int limit) {
    _note_limit = limit;
    _panel->set_note_limit(limit);
    _annotations = items;
    // A selected id that is missing from the new list is dropped before the viewer and the panel
    // are filled, so a note that has gone does not stay selected.
    bool found = false;
    for (const Json& a : _annotations)
        if (q(record_id(a)) == _selected_annotation_id) found = true;
    if (!found) _selected_annotation_id.clear();
    _viewer->set_annotations(ordered_list(_annotations), _selected_annotation_id);
    _panel->set_annotations(_annotations, _selected_annotation_id);
    _refresh_selection_visibility_button();
    const int count = static_cast<int>(_annotations.size());
    // Written after set_annotations(), which may put its own text in the hint line.
    if (count == 0) _panel->set_status(QStringLiteral("No annotations on this slice yet. Click Add note, then click the slide."));
    else if (count >= limit) _panel->set_status(_panel->limit_message());
    else if (developer_annotation_mode())
        _panel->set_status(QStringLiteral("Local developer annotations are not synced. Click a marker or note to select it."));
    else _panel->set_status(QStringLiteral("Click a note in this panel or click a marker on the slide to select it."));
    if (!_selected_annotation_id.isEmpty()) {
        _viewer->select_annotation(_selected_annotation_id, _center_selected_after_reload);
        _panel->select_annotation(_selected_annotation_id);
    }
    // Centring is asked for by a save and used up by one reload, so later reloads do not move the
    // view.
    _center_selected_after_reload = false;
}

void AnnotationsController::_reload_local_annotations() {
    // find() is used so that looking at a plane without local notes adds no empty entry for it.
    const auto it = _local_annotations.find(_scope_key());
    const Json items = it == _local_annotations.end() ? Json::array() : plain(it->second);
    _apply_annotations(items, ANNOTATION_NOTES_PER_SCOPE_LIMIT);
}

// The way in for both sources, despite its name: developer mode goes on to the local records and a
// signed-in account to the service. The old notes are cleared first, so they do not stand on the
// new plane while the answer is out.
void AnnotationsController::_reload_cloud_annotations() {
    _annotations = Json::array();
    _viewer->clear_annotations();
    _update_annotation_panel_context();
    if (_has_image() && developer_annotation_mode()) return _reload_local_annotations();
    if (!_has_image() || !sync_available()) {
        _set_annotation_ui(false);
        _viewer->set_annotation_enabled(false);
        _panel->set_annotations(Json::array(), QString());
        return;
    }
    // Without an image key there is nothing to ask the service for, so the list is shown empty and
    // no request starts.
    if (_scope->image_key.empty()) return _panel->set_annotations(Json::array(), QString());
    // Comes after _update_annotation_panel_context(), which writes the hint line too.
    _panel->set_status(QStringLiteral("Loading annotations for this slice..."));
    _run_list(true, annotation_list_path(*_scope), _generation);
}

// Turning the mode off rewrites the panel's hint, so the limit message is set after that.
void AnnotationsController::_show_limit_refusal() {
    _set_annotation_ui(false);
    _viewer->set_annotation_enabled(false);
    _panel->set_status(_panel->limit_message());
    _host.show_status_message(QStringLiteral("This slide has reached the %1-note limit.").arg(_note_limit), 5000);
}

// The control that fired has already changed its check mark, so a refusal has to set the controls
// back with _set_annotation_ui(false).
void AnnotationsController::_toggle_annotation_mode(bool enabled) {
    if (!_has_image()) return _set_annotation_ui(false);
    if (enabled && !annotations_available()) {
        _set_annotation_ui(false);
        _host._show_styled_message(QStringLiteral("Sign in required"),
                                   QStringLiteral("Cloud annotations are available after you sign in to a Lumenfield account."));
        return;
    }
    // _failed[0] stays set while a retry runs, so the mode is refused until the notes have
    // arrived. A first load still under way does not stop the mode; _on_annotation_requested()
    // checks for that when the click comes.
    if (enabled && _failed[0]) {
        _set_annotation_ui(false);
        _viewer->set_annotation_enabled(false);
        _host.show_status_message(QString::fromLatin1(NOTES_UNKNOWN), 5000);
        return;
    }
    if (enabled && static_cast<int>(_annotations.size()) >= _note_limit) return _show_limit_refusal();
    if (enabled) {
        _end_measuring();
        // Drawing in the viewer and the marked shape in the panel go together. A shape left marked
        // would show a tool that is no longer active.
        _viewer->set_region_selection_enabled(false);
        _selection_panel->set_active_shape(QString());
    }
    _set_annotation_ui(enabled);
    _viewer->set_annotation_enabled(enabled);
    _panel->show();
    _panel->set_can_annotate(true, QString());
    _host.show_status_message(
        enabled ? QStringLiteral("Annotation mode is on. Click the image to place a numbered note, or click an existing "
                                 "marker to select it.")
                : QStringLiteral("Annotation mode off."),
        enabled ? 5000 : 2500);
}

// The remembered project names live in the window's settings (most recent first); the rules that
// pick from them are shared with the command line.
std::vector<std::string> AnnotationsController::_project_history() const {
    const QSettings& settings = _host.settings();
    return annotation_project_history(settings.value(QStringLiteral("annotation_project_names_json")).toString().toStdString(),
                                      settings.value(QStringLiteral("annotation_project_name")).toString().toStdString());
}

// Writes nothing when the helper returns no new history. Otherwise the last name and the list are
// stored together, since _project_history() reads both, and sync() writes them out at once.
void AnnotationsController::_remember_project(const std::string& project) {
    const auto history = remember_annotation_project_name(Json(project), _project_history());
    if (!history) return;
    QSettings& settings = _host.settings();
    settings.setValue(QStringLiteral("annotation_project_name"), q(normalize_annotation_project_name(Json(project))));
    settings.setValue(QStringLiteral("annotation_project_names_json"), q(Json(*history).dump()));
    settings.sync();
}

QStringList AnnotationsController::_project_options() const {
    // The local notes of every plane are gathered, not just those of the current one, so a project
    // used elsewhere in this session is offered too.
    Json local_notes = Json::array();
    for (const auto& [key, records] : _local_annotations)
        for (const OrderedJson& r : records) local_notes.push_back(Json(r));
    QStringList out;
    for (const std::string& n :
         annotation_project_options(_annotations, _project_history(), _account.get_cached_portal_snapshot(), local_notes))
        out << q(n);
    return out;
}

// Also supplies the project of a saved selection, which is stored without a dialog that could ask
// for one.
QString AnnotationsController::_default_project() const {
    const QSettings& settings = _host.settings();
    return q(default_annotation_project(_annotations, _project_history(),
                                        settings.value(QStringLiteral("annotation_project_name")).toString().toStdString()));
}

// Takes a click on the slide, or a region through _annotate_selected_region(), as far as a saved
// note. Availability is checked again here, because the session may have ended since the mode was
// turned on.
void AnnotationsController::_on_annotation_requested(const OrderedJson& request) {
    if (!_has_image() || !annotations_available()) {
        _set_annotation_ui(false);
        _viewer->set_annotation_enabled(false);
        return;
    }
    // Marker numbers and the limit count the plane's notes: none is placed before they are known.
    if (_loading[0]) {
        _host.show_status_message(QStringLiteral("Annotations for this slice are still loading. Try again in a moment."), 5000);
        return;
    }
    if (_failed[0]) {
        _set_annotation_ui(false);
        _viewer->set_annotation_enabled(false);
        _host.show_status_message(QString::fromLatin1(NOTES_UNKNOWN), 5000);
        return;
    }
    if (static_cast<int>(_annotations.size()) >= _note_limit) return _show_limit_refusal();
    // The number is taken once, before the dialog, and kept through repeated tries, so the number
    // shown is the one that is sent.
    const int64_t marker = next_annotation_marker_number(_annotations);
    std::optional<std::pair<QString, QString>> answer = _ask_for_note(marker);
    if (!answer) return;
    std::optional<Json> region;
    if (request.contains("selected_region") && request["selected_region"].is_object())
        region = Json(request["selected_region"]);
    std::optional<OrderedJson> preview;
    // The preview is an extra: if it cannot be made, the note is saved without one.
    try {
        if (_plane.valid()) preview = create_jpeg_data_url(_plane, 420, 42).to_json();
    } catch (const std::exception& e) {
        std::cerr << "Warning: No slide preview for the note: " << e.what() << "\n";
    }
    const double x = request.value("x_px", 0.0), y = request.value("y_px", 0.0);
    // Until the service takes the note, it is kept: a failed save brings the dialog back with the
    // text as typed, and a dialog closed then still leaves the draft for the next note.
    for (;;) {
        // The normalized values are the ones checked and stored. If either the note or the project
        // comes out empty, the method ends with nothing saved.
        const std::string note = normalize_annotation_note_text(Json(answer->first.toStdString()));
        const std::string project = normalize_annotation_project_name(Json(answer->second.toStdString()));
        if (note.empty() || project.empty()) return;
        // Remembered before the save, so the chosen project is offered again even if the save
        // fails.
        _remember_project(project);
        const OrderedJson metadata = build_annotation_metadata(*_scope, project, _note_limit, APP_VERSION, region, preview);
        // A local save is tried once and leaves the loop on success and on failure alike.
        if (developer_annotation_mode()) {
            try {
                const std::string key = _scope_key();
                // An empty key would file the note under no plane, so it is turned into a failure
                // that the handler below shows.
                if (key.empty()) throw std::runtime_error("No current slide scope is available.");
                LocalAnnotationInput in;
                in.image_key = _scope->image_key;
                in.file_name = _scope->file_name;
                in.project_name = project;
                in.t_index = _scope->t_index;
                in.z_index = _scope->z_index;
                in.c_index = _scope->c_index;
                in.x_px = x;
                in.y_px = y;
                in.marker_number = marker;
                in.note_text = note;
                in.image_width = _scope->image_width.value_or(0);
                in.image_height = _scope->image_height.value_or(0);
                in.source_url = _scope->source_url;
                in.metadata = metadata;
                const OrderedJson record = build_local_annotation_record(in);
                _local_annotations[key].push_back(record);
                // The draft is dropped once the record is stored. The new id and the wish to
                // centre are set before the reload, because _apply_annotations() reads both.
                _draft = {};
                _selected_annotation_id = q(record["id"].get<std::string>());
                _center_selected_after_reload = true;
                _reload_cloud_annotations();
                _host.show_status_message(QStringLiteral("Annotation #%1 saved locally for this dev session.").arg(marker), 4000);
            } catch (const std::exception& e) {
                _host._show_styled_message(QStringLiteral("Annotation could not be saved"),
                                           QStringLiteral("Lumenfield could not save this local annotation.\n\n%1").arg(e.what()),
                                           QMessageBox::Warning);
            }
            return;
        }
        try {
            const Json created =
                _account.create_annotation(Json(build_annotation_create_body(*_scope, x, y, marker, note, metadata)));
            // The answer may hold the record under annotation or be the record itself.
            const Json record =
                created.contains("annotation") && created["annotation"].is_object() ? created["annotation"] : created;
            _draft = {};
            _selected_annotation_id = q(record_id(record));
            // Without an id there is no marker to find, so centring is not asked for.
            _center_selected_after_reload = !_selected_annotation_id.isEmpty();
            _reload_cloud_annotations();
            _host.show_status_message(QStringLiteral("Annotation #%1 saved.").arg(marker), 4000);
            return;
        } catch (const std::exception& e) {
            std::cerr << "Warning: Failed to save annotation: " << e.what() << "\n";
            // Runs before the failure is shown, so the panels already match the session when the
            // person reads the reason.
            _after_account_failure();
            const QString reason = service_failure_text(e);
            // _ask_for_note() puts this draft back into the dialog together with the failure text.
            // It outlasts a cancelled dialog and a sign-out, and a successful save clears it.
            _draft = {q(note), q(project),
                      QStringLiteral("Not saved: %1 Your note is kept here; Save note tries again.").arg(reason)};
            if (!_account.is_signed_in()) {
                // The session ended: no save can succeed until the person signs in again.
                _host._show_styled_message(
                    QStringLiteral("Annotation could not be saved"),
                    QStringLiteral("Lumenfield could not save this annotation.\n\n%1\n\nYour note is kept and "
                                   "offered again with the next note you place.")
                        .arg(reason),
                    QMessageBox::Warning);
                _update_annotation_panel_context();
                return;
            }
            // Asks again with the same marker number. An accepted dialog goes round the loop once
            // more with the text as it is then.
            answer = _ask_for_note(marker);
            if (!answer) {
                _host.show_status_message(QStringLiteral("Note not saved. It is kept and offered again with the next "
                                                         "note you place."),
                                          8000);
                return;
            }
        }
    }
}

std::optional<std::pair<QString, QString>> AnnotationsController::_ask_for_note(int64_t marker) {
    // When _ask_note is set, it answers in place of the dialog and is not given the draft.
    if (_ask_note) return _ask_note(marker, _project_options(), _default_project());
    AnnotationNoteDialog dialog(marker, _project_options(), _default_project(), _host.dialog_parent());
    if (!_draft.empty()) dialog.restore_draft(_draft.note, _draft.project, _draft.error);
    // The zero timer fires once exec() runs the event loop, when the dialog is open and can take
    // the focus. The dialog is also the timer's context, so the call is dropped if the dialog is
    // gone by then.
    QTimer::singleShot(0, &dialog, [&dialog] { dialog.focus_note(); });
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return std::make_pair(dialog.note_text(), dialog.project_name());
}

// The viewer's payload goes the same way as a click, so the rules for the limit, loading and
// drafts hold for a region note too. An empty payload means that no area is selected.
void AnnotationsController::_annotate_selected_region() {
    const OrderedJson payload = _viewer->selected_region_annotation_payload();
    if (!payload.is_object() || payload.empty()) {
        _host.show_status_message(QStringLiteral("Select an area before adding a note to it."), 5000);
        return;
    }
    _panel->show();
    _on_annotation_requested(payload);
}

// A choice in the list and a click on a marker meet here, and the viewer and the panel are set to
// the same note. The panel emits nothing when set by code, so the choice does not come back as a
// new one. An unknown or empty id changes nothing.
void AnnotationsController::_select_annotation(const QString& id, bool center_marker) {
    const QString wanted = id.trimmed();
    for (const Json& a : _annotations) {
        if (q(record_id(a)) != wanted || wanted.isEmpty()) continue;
        _selected_annotation_id = wanted;
        _viewer->select_annotation(wanted, center_marker);
        _panel->select_annotation(wanted);
        _panel->show();
        _host.show_status_message(
            QStringLiteral("%1 selected. Edit or delete it in the Annotations panel.").arg(marker_title(annotation_marker_number(a))),
            5000);
        return;
    }
}

// A clicked marker is already in view, so the slide is not moved. A note chosen in the panel may
// lie out of sight, so that path asks for centring.
void AnnotationsController::_on_annotation_marker_selected(const OrderedJson& annotation) {
    _select_annotation(q(record_id(Json(annotation))), false);
}

void AnnotationsController::_on_annotation_panel_selected(const QString& id) { _select_annotation(id, true); }

void AnnotationsController::_on_annotation_edit_requested(const QString& id, const QString& note_text) {
    const QString wanted = id.trimmed();
    std::optional<Json> found;
    for (const Json& a : _annotations)
        if (q(record_id(a)) == wanted) found = a;
    if (!found || wanted.isEmpty()) return;
    // The panel already sends normalized text, but it is normalized and checked again, so this
    // handler does not depend on its sender.
    const std::string note = normalize_annotation_note_text(Json(note_text.toStdString()));
    if (note.empty()) {
        _host._show_styled_message(QStringLiteral("Annotation note required"),
                                   QStringLiteral("Enter note text before saving this annotation."));
        return;
    }
    const int64_t marker = annotation_marker_number(*found);
    try {
        if (developer_annotation_mode()) {
            // The edit goes into the local store and not into _annotations, which is a copy that
            // the reload makes anew.
            for (OrderedJson& r : _local_annotations[_scope_key()])
                if (q(r.value("id", std::string())) == wanted) {
                    update_local_annotation_record(r, note);
                    break;
                }
        } else {
            _account.update_annotation(wanted.toStdString(), Json(build_annotation_update_body(note)));
        }
        // Set before the reload, so the edited note is still the selected one when the list comes
        // back.
        _selected_annotation_id = wanted;
        _reload_cloud_annotations();
        _host.show_status_message(developer_annotation_mode()
                                      ? QStringLiteral("Annotation #%1 updated locally.").arg(marker)
                                      : QStringLiteral("Annotation #%1 updated.").arg(marker),
                                  4000);
    } catch (const std::exception& e) {
        // If the failure ended the session, the panels are brought up to date before the message
        // is shown.
        _after_account_failure();
        _host._show_styled_message(QStringLiteral("Annotation could not be updated"),
                                   QStringLiteral("Lumenfield could not update this annotation.\n\n%1").arg(service_failure_text(e)),
                                   QMessageBox::Warning);
    }
}

void AnnotationsController::_on_annotation_delete_requested(const QString& id) {
    const QString wanted = id.trimmed();
    std::optional<Json> found;
    for (const Json& a : _annotations)
        if (q(record_id(a)) == wanted) found = a;
    if (!found || wanted.isEmpty()) return;
    // Worked out while the list still holds the note, since its place among the others is lost
    // after the reload.
    const std::string next = next_annotation_after_delete(_annotations, wanted.toStdString());
    const int64_t marker = annotation_marker_number(*found);
    const QString title = marker != 0 ? QStringLiteral("Annotation #%1").arg(marker) : QStringLiteral("Selected annotation");
    bool confirmed = false;
    // When _confirm is set, it answers in place of the dialog. Either way the deletion goes on
    // only after a yes.
    if (_confirm) {
        confirmed = _confirm(title, QString());
    } else {
        AnnotationDeleteDialog dialog(title, _host.dialog_parent());
        confirmed = dialog.exec() == QDialog::Accepted;
    }
    if (!confirmed) return;
    try {
        if (developer_annotation_mode()) {
            auto& records = _local_annotations[_scope_key()];
            std::erase_if(records, [&](const OrderedJson& r) { return q(r.value("id", std::string())) == wanted; });
        } else {
            _account.delete_annotation(wanted.toStdString());
        }
        // The reload keeps this choice if the note is in the new list and drops it otherwise.
        _selected_annotation_id = q(next);
        _reload_cloud_annotations();
        _host.show_status_message(developer_annotation_mode() ? QStringLiteral("%1 deleted locally.").arg(title)
                                                              : QStringLiteral("%1 deleted.").arg(title),
                                  4000);
    } catch (const std::exception& e) {
        _after_account_failure();
        _host._show_styled_message(QStringLiteral("Annotation could not be deleted"),
                                   QStringLiteral("Lumenfield could not delete this annotation.\n\n%1").arg(service_failure_text(e)),
                                   QMessageBox::Warning);
    }
}

void AnnotationsController::_export_geojson() {
    if (!_has_image()) return;
    // An export of lists not yet loaded would be an empty file that looks complete.
    if (_loading[0] || _loading[1]) {
        _host.show_status_message(QStringLiteral("This slice's notes are still loading. Export again in a moment."), 5000);
        return;
    }
    // Nor of lists that could not be loaded: the file would look complete and hold nothing.
    if (_failed[0] || _failed[1]) {
        // When both lists have failed, the text names the notes.
        _host._show_styled_message(QStringLiteral("Nothing exported"),
                                   QStringLiteral("This slice's %1 could not be loaded from the Lumenfield service, so "
                                                  "an export now would leave them out. Nothing was written. Try again "
                                                  "once they have loaded.")
                                       .arg(_failed[0] ? QStringLiteral("notes") : QStringLiteral("saved selections")),
                                   QMessageBox::Warning);
        return;
    }
    // The last suffix alone is replaced: liver.ome.tif is offered as liver.ome.geojson.
    const QString stem = QString::fromStdString(std::filesystem::path(_display_name).stem().string());
    const QString path = QFileDialog::getSaveFileName(_host.dialog_parent(), QStringLiteral("Export annotations"),
                                                      stem + QStringLiteral(".geojson"),
                                                      QStringLiteral("GeoJSON (*.geojson *.json)"));
    if (path.isEmpty()) return;
    // Bytes that are not valid UTF-8 are replaced, where the default setting would make dump()
    // throw. The call stands before the try block, so the handler below covers just the writing.
    const std::string text = annotations_geojson(_annotations, _saved, _calibration).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
    try {
        write_file_through_partial(path.toStdString(), text + "\n");
    } catch (const std::exception&) {
        _host._show_styled_message(QStringLiteral("Export failed"), QStringLiteral("Could not write %1.").arg(path),
                                   QMessageBox::Warning);
        return;
    }
    _host.show_status_message(QStringLiteral("Annotations exported to %1").arg(path), 5000);
}

// ---------------------------------------------------------------- saved selections

void AnnotationsController::_refresh_selection_controls() {
    // Derives what the selection panel offers from the image, the mode and the account. The sync
    // line is rewritten as well, so a caller with a line of its own must write it after this call.
    const bool select = _has_image();
    const bool annotate = select && annotations_available();
    const bool save = select && (developer_annotation_mode() || _account.is_signed_in());
    // The window sends the selected region to the AI panel (MainWindow::_analyze_selected_region).
    const bool analyse = select && features::AI_ANALYSIS;
    // Records whether the panels offer what needs the account. _after_account_failure() compares
    // this with the live state to notice that a session has ended.
    _panels_offer_account = select && sync_available();
    _selection_panel->set_capabilities(select, analyse, annotate, save,
                                       select ? QStringLiteral("Selection tools are unavailable.")
                                              : QString::fromLatin1(SelectionPanel::NO_IMAGE_REASON));
    _selection_panel->set_sync_status(sync_available()             ? QStringLiteral("Saved selections sync with your Lumenfield account.")
                                      : developer_annotation_mode() ? QString::fromLatin1(LOCAL_SYNC_LINE)
                                                                    : QString::fromLatin1(SIGN_IN_SYNC_LINE));
    if (_controls.selection_panel_action) {
        _controls.selection_panel_action->setEnabled(select);
        // The action keeps the person's choice while no image is open. The panel shows when both
        // that choice and an image are there.
        _selection_panel->setVisible(select && _controls.selection_panel_action->isChecked());
    }
    if (!select) {
        _viewer->set_region_selection_enabled(false);
        _selection_panel->set_active_shape(QString());
        // The region is cleared only if there is one, so repeated calls without an image do not
        // clear it again.
        if (!_viewer->selected_region_info().is_null()) _viewer->clear_region_selection();
    }
    _refresh_selection_visibility_button();
}

// Called after steps that may add or remove outlines, since the button is enabled only while there
// are some on an open image. The signal is blocked so that setting the check mark does not run
// _toggle_selection_overlays().
void AnnotationsController::_refresh_selection_visibility_button() {
    QPushButton* b = _controls.selections_button;
    if (!b) return;
    const bool visible = _viewer->selection_overlays_visible();
    {
        const QSignalBlocker block(b);
        b->setChecked(visible);
    }
    const bool any = _viewer->has_selection_overlays();
    b->setEnabled(_has_image() && any);
    b->setToolTip(!any ? QStringLiteral("No selection outlines on this slide")
                  : visible ? QStringLiteral("Hide selection outlines on the slide")
                            : QStringLiteral("Show selection outlines on the slide"));
}

// Hiding the outlines also ends drawing, so no region is drawn unseen. _start_region_selection()
// turns them on again.
void AnnotationsController::_toggle_selection_overlays(bool visible) {
    _viewer->set_selection_overlays_visible(visible);
    if (!visible) {
        _viewer->set_region_selection_enabled(false);
        _selection_panel->set_active_shape(QString());
    }
    _refresh_selection_visibility_button();
    _host.show_status_message(visible ? QStringLiteral("Selection outlines shown.")
                                      : QStringLiteral("Selection outlines hidden."),
                              2500);
}

// Without an image the menu entry is unchecked again under a blocker, because its signal would
// call this method a second time. Closing the panel ends drawing, since the shape controls go with
// it.
void AnnotationsController::_toggle_selection_panel(bool visible) {
    if (visible && !_has_image()) {
        if (_controls.selection_panel_action) {
            const QSignalBlocker block(_controls.selection_panel_action);
            _controls.selection_panel_action->setChecked(false);
        }
        _selection_panel->hide();
        return;
    }
    _selection_panel->setVisible(visible);
    if (!visible) {
        _viewer->set_region_selection_enabled(false);
        _selection_panel->set_active_shape(QString());
    }
}

// Notes and region selections take the pointer from the ruler: its button and menu entry are
// unchecked without firing their handlers.
void AnnotationsController::_end_measuring() {
    // The casts give the button and the action one common type for the list, and qobject_cast then
    // tells which is which. A missing control is skipped.
    for (QObject* o : {static_cast<QObject*>(_controls.measure_button), static_cast<QObject*>(_controls.measure_action)}) {
        if (!o) continue;
        const QSignalBlocker block(o);
        if (auto* b = qobject_cast<QPushButton*>(o)) b->setChecked(false);
        if (auto* a = qobject_cast<QAction*>(o)) a->setChecked(false);
    }
    // The blocked signals do not reach the ruler's own handlers, so the viewer is told directly.
    _viewer->set_measurement_enabled(false);
}

// The counterpart of _toggle_annotation_mode(): note placing and measuring end before drawing
// starts. Hidden outlines are turned on first, so that the new shape can be seen.
void AnnotationsController::_start_region_selection(const QString& shape) {
    if (!_has_image()) {
        _host.show_status_message(QStringLiteral("Open an image before selecting an area."), 5000);
        return;
    }
    _set_annotation_ui(false);
    _viewer->set_annotation_enabled(false);
    _end_measuring();
    _viewer->set_selection_overlays_visible(true);
    _viewer->set_region_selection_enabled(true, shape);
    _selection_panel->set_active_shape(shape);
    _refresh_selection_visibility_button();
    _host.show_status_message(QStringLiteral("Drag on the slide to draw a %1 selection.").arg(shape), 5000);
}

void AnnotationsController::_on_region_selection_changed(const OrderedJson& info) {
    // The viewer knows which saved selection, if there is one, is open. This class and the panel
    // both take its answer, so the three agree after a change.
    _selected_saved_id = _viewer->active_saved_selection_id();
    _selection_panel->set_selected_saved_selection(_selected_saved_id);
    const bool has = info.is_object() && !info.empty();
    std::optional<Json> region;
    if (has) {
        // The measurements go into a copy made for the panel, and the viewer's record stays as it
        // is. If measure_region() gives no result, the key is left out.
        region = Json(info);
        // Its area and perimeter go with it (in um when the image is calibrated).
        if (const auto m = measure_region(*region, _calibration)) (*region)["measurements"] = region_measurement_json(*m);
    }
    _selection_panel->update_selection(region);
    _refresh_selection_visibility_button();
    if (has) {
        // Takes text or numbers and uses the fallback for the rest: shape box, crop_width 512 and
        // no crop_height read as Selected box area: 512 x ? px.
        auto text = [&](const char* key, const QString& fallback) {
            if (!info.contains(key)) return fallback;
            const OrderedJson& v = info[key];
            if (v.is_string()) return q(v.get<std::string>());
            if (v.is_number()) return QString::number(v.get<double>());
            return fallback;
        };
        _host.show_status_message(QStringLiteral("Selected %1 area: %2 x %3 px")
                                      .arg(text("shape", QStringLiteral("area")), text("crop_width", QStringLiteral("?")),
                                           text("crop_height", QStringLiteral("?"))),
                                  5000);
    }
}

// Ends the open region and its mark in the list, while the saved entries stay. The panel is set
// here directly, so the result does not depend on the viewer reporting the change.
void AnnotationsController::_clear_region_selection() {
    _viewer->clear_region_selection();
    _selected_saved_id.clear();
    _selection_panel->set_selected_saved_selection(QString());
    _selection_panel->update_selection(std::nullopt);
    _refresh_selection_visibility_button();
}

// Entries without a region object are left out, so they are neither drawn, exported nor counted
// towards the limit. The wanted id is kept only if it is among the entries that remain.
void AnnotationsController::_apply_saved_selections(const Json& items, const QString& selected_id) {
    Json kept = Json::array();
    QString selected;
    for (const Json& s : items) {
        if (!s.is_object() || !s.contains("region") || !s["region"].is_object()) continue;
        kept.push_back(s);
        if (!selected_id.trimmed().isEmpty() && q(record_id(s)) == selected_id.trimmed()) selected = selected_id.trimmed();
    }
    _saved = kept;
    _selected_saved_id = selected;
    _selection_panel->set_saved_selections(_saved, selected);
    _viewer->set_saved_selections(ordered_list(_saved), selected);
    _refresh_selection_visibility_button();
}

// Loads the list again and passes on the id that should be open afterwards. A cloud answer comes
// later and reads that id from _selected_saved_id, so it is stored before the request starts.
void AnnotationsController::_reload_saved_selections(const QString& selected_id) {
    _saved = Json::array();
    _selected_saved_id = selected_id;
    // The old outlines and rows go at once, so nothing of the former list stays on show when no
    // request follows or its answer fails.
    _viewer->clear_saved_selections();
    _selection_panel->set_saved_selections(Json::array());
    if (!_has_image()) return _refresh_selection_visibility_button();
    if (developer_annotation_mode()) {
        const auto it = _local_selections.find(_scope_key());
        _apply_saved_selections(it == _local_selections.end() ? Json::array() : plain(it->second), selected_id);
        _selection_panel->set_sync_status(QString::fromLatin1(LOCAL_SYNC_LINE));
        return;
    }
    if (!sync_available()) {
        _selection_panel->set_sync_status(QString::fromLatin1(SIGN_IN_SYNC_LINE));
        return _refresh_selection_visibility_button();
    }
    // Without an image key no request starts, so the panel gives the reason instead of a loading
    // line that would stay.
    if (_scope->image_key.empty()) return _selection_panel->set_sync_status(QString::fromLatin1(NOT_MATCHED));
    _selection_panel->set_sync_status(QStringLiteral("Loading saved selections..."));
    _run_list(false, selection_list_path(*_scope), _generation);
}

// Stores the open region under the next free label and then reloads the list. Each refusal before
// the save leaves the region on the slide, so the person can try again once the reason is gone.
void AnnotationsController::_save_current_selection() {
    const OrderedJson region = _viewer->selected_region_info();
    if (!region.is_object() || region.empty()) {
        _host.show_status_message(QStringLiteral("Select an area before saving it."), 5000);
        return;
    }
    if (!developer_annotation_mode() && !_account.is_signed_in()) {
        _host._show_styled_message(QStringLiteral("Sign in required"),
                                   QStringLiteral("Sign in with a Lumenfield account to save and sync selections."));
        return;
    }
    // Labels and the limit count the plane's saved selections: nothing is saved before they are known.
    if (_loading[1]) {
        _host.show_status_message(QStringLiteral("Saved selections for this slice are still loading. Try again in a moment."),
                                  5000);
        return;
    }
    if (_failed[1]) {
        _host.show_status_message(QStringLiteral("This slice's saved selections could not be loaded, so a new one cannot "
                                                 "be saved yet. It is tried again by itself."),
                                  5000);
        return;
    }
    // With a limit of 10 and 10 kept entries, the next one is refused. In the cloud case the limit
    // was read from the list answer.
    if (static_cast<int>(_saved.size()) >= _selection_limit) {
        _host._show_styled_message(
            QStringLiteral("Selection limit reached"),
            QStringLiteral("This slice already has %1 saved selections. Delete one before saving another.").arg(_selection_limit));
        return;
    }
    if (!_scope || _scope->image_key.empty()) {
        _host.show_status_message(QString::fromLatin1(NOT_MATCHED), 5000);
        return;
    }
    Json plain_region(region);
    // Measured again here, because the figures made for the panel went into a copy and are not
    // part of the viewer's record.
    if (const auto m = measure_region(plain_region, _calibration)) plain_region["measurements"] = region_measurement_json(*m);
    const std::string label = next_selection_label(_saved, region_shape(plain_region));
    OrderedJson record = build_selection_record(*_scope, plain_region, label, _default_project().toStdString(), APP_VERSION);
    _selection_panel->set_sync_status(QStringLiteral("Saving selection..."));
    try {
        QString new_id;
        if (developer_annotation_mode()) {
            // A local record needs an id made here, since no service answers with one. Both times
            // come from one clock reading, so they are equal for a new record.
            const std::string now = iso_utc_timestamp(std::chrono::system_clock::now());
            record["id"] = new_local_selection_id();
            record["created_at"] = now;
            record["updated_at"] = now;
            _local_selections[_scope_key()].push_back(record);
            new_id = q(record["id"].get<std::string>());
        } else {
            const Json answer = _account.create_selection(Json(record));
            const Json saved = answer.value("selection", Json::object());
            // An answer without a text id gives an empty one. The selection is saved all the same,
            // but there is no id to reopen it by.
            new_id = saved.is_object() && saved.contains("id") && saved["id"].is_string() ? q(saved["id"].get<std::string>())
                                                                                          : QString();
        }
        // In the cloud case this starts a request and leaves _loading[1] true. In developer mode
        // the list is applied at once and the slot stays false. The choice of when to show the
        // message rests on this.
        _reload_saved_selections(new_id);
        // In developer annotation mode the selection lives in this session's memory only.
        const QString saved = developer_annotation_mode()
                                  ? QStringLiteral("%1 saved for this session.").arg(q(label))
                                  : QStringLiteral("%1 saved and ready to sync across devices.").arg(q(label));
        // Reopening the saved selection when the list comes back announces the selected area; the
        // saved message is shown after that, so it is the one left standing.
        if (_loading[1]) _status_after_selection_reload = saved;
        else _host.show_status_message(saved, 5000);
    } catch (const std::exception& e) {
        // Runs first because it may rewrite the sync line, which is set to the failure below.
        _after_account_failure();
        std::cerr << "Warning: Failed to save selection: " << e.what() << "\n";
        _selection_panel->set_sync_status(QStringLiteral("Could not save selection: %1").arg(service_failure_text(e)));
        _host._show_styled_message(QStringLiteral("Selection not saved"), service_failure_text(e), QMessageBox::Warning);
    }
}

// Drawing ends and the outlines are shown before the viewer opens the region. The message that it
// is ready appears only if the viewer reports success. An unknown or empty id changes nothing.
void AnnotationsController::_activate_saved_selection(const QString& id) {
    const QString wanted = id.trimmed();
    for (const Json& s : _saved) {
        if (q(record_id(s)) != wanted || wanted.isEmpty()) continue;
        _viewer->set_region_selection_enabled(false);
        _viewer->set_selection_overlays_visible(true);
        _selection_panel->set_active_shape(QString());
        _selected_saved_id = wanted;
        _selection_panel->set_selected_saved_selection(wanted);
        if (_viewer->activate_saved_selection(wanted)) {
            // A label that is missing, not text or empty falls back to a general name.
            QString label = s.contains("label") && s["label"].is_string() ? q(s["label"].get<std::string>()) : QString();
            if (label.isEmpty()) label = QStringLiteral("Saved selection");
            _host.show_status_message(QStringLiteral("%1 is ready for AI analysis or annotation.").arg(label), 5000);
        }
        _refresh_selection_visibility_button();
        return;
    }
}

void AnnotationsController::_delete_saved_selection(const QString& id) {
    const QString wanted = id.trimmed();
    std::optional<Json> found;
    for (const Json& s : _saved)
        if (q(record_id(s)) == wanted && !wanted.isEmpty()) found = s;
    if (!found) return;
    QString label = found->contains("label") && (*found)["label"].is_string() ? q((*found)["label"].get<std::string>()) : QString();
    if (label.isEmpty()) label = QStringLiteral("this saved selection");
    const QString question = QStringLiteral("Delete %1? This removes it from every signed-in device.").arg(label);
    bool confirmed = false;
    if (_confirm) {
        confirmed = _confirm(QStringLiteral("Delete saved selection"), question);
    } else {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Delete saved selection"), question,
                        QMessageBox::Yes | QMessageBox::Cancel, _host.dialog_parent());
        // With Cancel as the default button, pressing Enter deletes nothing.
        box.setDefaultButton(QMessageBox::Cancel);
        confirmed = box.exec() == QMessageBox::Yes;
    }
    if (!confirmed) return;
    try {
        if (developer_annotation_mode()) {
            std::erase_if(_local_selections[_scope_key()],
                          [&](const OrderedJson& r) { return q(r.value("id", std::string())) == wanted; });
        } else {
            _account.delete_selection(wanted.toStdString());
        }
        // Checked after the deletion has gone through, so a failed one leaves the region open. If
        // the deleted selection is the open one, its region goes from the slide and from the panel
        // too.
        if (_viewer->active_saved_selection_id() == wanted) {
            _viewer->clear_region_selection();
            _selection_panel->update_selection(std::nullopt);
        }
        _reload_saved_selections();
        _host.show_status_message(QStringLiteral("%1 deleted.").arg(label), 4000);
    } catch (const std::exception& e) {
        // A failed deletion skips the reload above, so it does not itself take the entry out of
        // the list. The panels are brought in line with the session before the reason is shown.
        _after_account_failure();
        std::cerr << "Warning: Failed to delete selection: " << e.what() << "\n";
        _host._show_styled_message(QStringLiteral("Selection not deleted"), service_failure_text(e), QMessageBox::Warning);
    }
}

}  // namespace lumenfield
