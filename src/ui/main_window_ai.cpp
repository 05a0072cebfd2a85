// MainWindow: the window's side of AI analysis. Which pixels go (the visible part of the plane,
// or a selected region) and the text that describes them; the panel runs the request.
#include <QAction>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <iostream>

#include "services/ai_metadata_hint.h"
#include "ui/ai_panel.h"
#include "ui/app_telemetry.h"
#include "ui/features.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "ui/settings_keys.h"

namespace lumenfield {

namespace {

constexpr int AI_STATUS_MS = 5000;
const QString OPEN_IMAGE_FIRST = QStringLiteral("Open an image before running AI Analysis");

// Keeps the chosen language for the next start and brings the panel up; checking the toggle runs
// _toggle_ai_panel and its telemetry.
void open_panel_keeping_language(QSettings& settings, AIPanel* panel, QAction* toggle) {
    write_setting(settings, QString::fromLatin1(settings_keys::AI_ANALYSIS_LANGUAGE), panel->current_language());
    // setChecked emits nothing when the action is already checked, so a panel that was hidden
    // while its toggle stayed checked needs the direct show().
    if (!toggle->isChecked()) toggle->setChecked(true);
    else panel->show();
    panel->raise();
}

}  // namespace

void MainWindow::_toggle_ai_panel(bool checked) {
    _ai_panel->setVisible(checked);
    telemetry::track("ai_panel_toggled", OrderedJson{{"visible", checked}});
}

// Both controls need the feature in the build and an open image. Losing either one also closes the
// panel, so it is not left standing without an image to analyze.
void MainWindow::_refresh_ai_controls(bool image_loaded) {
    const bool enabled = features::AI_ANALYSIS && image_loaded;
    _ai_panel_action->setEnabled(enabled);
    _ai_launcher->setEnabled(enabled);
    if (!features::AI_ANALYSIS) {
        features::show_not_built(_ai_panel_action);
        features::show_not_built(_ai_launcher);
    } else {
        _ai_launcher->setToolTip(image_loaded ? QStringLiteral("Analyze the current frame with AI") : OPEN_IMAGE_FIRST);
    }
    if (!enabled) {
        // With signals live, setChecked(false) would run _toggle_ai_panel and track a toggle the
        // user never made. Blocking them means the panel has to be hidden by hand below.
        const QSignalBlocker block(_ai_panel_action);
        _ai_panel_action->setChecked(false);
        _ai_panel->hide();
    }
    _schedule_floating_tools_reposition();
}

void MainWindow::_run_ai_analysis_from_launcher() {
    if (!has_image()) return show_status_message(OPEN_IMAGE_FIRST + QStringLiteral("."), AI_STATUS_MS);
    // Refused before the language is written or the panel raised, so a running analysis is left as
    // it is.
    if (_ai_panel->is_analyzing())
        return show_status_message(QStringLiteral("AI Analysis is already running."), AI_STATUS_MS);
    open_panel_keeping_language(*_settings, _ai_panel, _ai_panel_action);
    show_status_message(QStringLiteral("Analyze the current view here, or use Selection Tools for a specific area."),
                        AI_STATUS_MS);
}

void MainWindow::_analyze_selected_region() {
    if (!has_image() || _viewer->selected_region_info().empty())
        return show_status_message(QStringLiteral("Select an area before analyzing it."), AI_STATUS_MS);
    if (_ai_panel->is_analyzing())
        return show_status_message(QStringLiteral("AI Analysis is already running."), AI_STATUS_MS);
    open_panel_keeping_language(*_settings, _ai_panel, _ai_panel_action);
    // The panel gets a function, not pixels: the crop is cut when the panel calls it, from the
    // selection as it is at that moment. The lambda holds this, so the window must outlive the
    // call.
    _ai_panel->analyze_with_provider([this] { return _get_selected_ai_frame(); });
    show_status_message(QStringLiteral("Analyzing the selected area..."), AI_STATUS_MS);
}

// Returns the pixels with their hint, both empty without an image. A crop of what is on screen is
// preferred, and its view_info goes into the hint.
AIFrame MainWindow::_get_ai_frame() {
    if (!has_image()) return {std::nullopt, std::nullopt};
    auto [crop, view_info] = _viewer->get_visible_image_crop();
    if (!crop.has_value()) {
        // Nothing on screen: the loader's plane, whole, as its own copy for the worker.
        return _prepare_ai_frame(_image_loader->get_current_slice().copy(), OrderedJson::object());
    }
    return _prepare_ai_frame(std::move(crop), view_info);
}

AIFrame MainWindow::_get_selected_ai_frame() {
    if (!has_image()) return {std::nullopt, std::nullopt};
    auto [crop, view_info] = _viewer->get_selected_region_crop();
    // No fallback to the whole plane as in _get_ai_frame: if the selection has gone since
    // _analyze_selected_region checked it, an empty frame goes back instead of pixels the user did
    // not choose.
    if (!crop.has_value()) return {std::nullopt, std::nullopt};
    return _prepare_ai_frame(std::move(crop), view_info);
}

AIFrame MainWindow::_prepare_ai_frame(std::optional<NdArray> image, const OrderedJson& view_info) {
    std::optional<std::string> hint;
    try {
        OrderedJson metadata = has_image() ? OrderedJson(_image_loader->get_metadata()) : OrderedJson::object();
        // The hint builder is handed JSON objects only: metadata of another kind, such as null or
        // a list, becomes an empty object, and view_info gets the same treatment below.
        if (!metadata.is_object()) metadata = OrderedJson::object();
        // The order is t, z, c, the position of the plane the loader is on now.
        const AIPlanePosition position{_image_loader->current_t(), _image_loader->current_z(),
                                       _image_loader->current_c()};
        hint = _build_ai_metadata_hint(metadata, view_info.is_object() ? view_info : OrderedJson::object(), position);
    } catch (const std::exception& e) {
        // Only the hint is lost; the image still goes.
        std::cerr << "Warning: Could not describe the image for AI Analysis: " << e.what() << "\n";
        hint.reset();
    }
    return {std::move(image), std::move(hint)};
}

}  // namespace lumenfield
