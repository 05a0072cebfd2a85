#pragma once
// "Export Current Image as TIFF...": destination, plan, confirmation, the conversion worker behind
// its progress dialog, and the outcome. It owns the menu command's enablement while an export
// runs and asks the window to open the result with open_requested.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "core/image_converter.h"
#include "core/metadata.h"

class QAction;
class QProgressDialog;

namespace lumenfield {

class FeatureHost;

class ExportController : public QObject {
    Q_OBJECT
public:
    // `export_action` is the File menu's command; its keys also reach the command while it is
    // disabled, so that the command can say why it cannot run.
    ExportController(FeatureHost& host, QAction* export_action, QObject* parent);

    void _export_current_image_as_tiff();
    // The window's image changed: the command is available whenever an image is shown and no
    // export runs.
    void image_changed(bool has_image);
    // The close sequence's step: no outcome box or progress dialog any more. The worker itself is
    // cancelled and waited for with the window's other workers (FeatureHost::workers()).
    void _stop_tiff_conversion_for_close();
    bool is_running() const { return _conversion_worker != nullptr; }
    static QString _format_byte_size(qint64 byte_count);

    // Stand-ins for the export's save dialog (title, start path, filter -> chosen path, "" when
    // cancelled) and its Yes/No questions (title, text -> true for Yes), so that tests never
    // block on a modal dialog. Empty: the real dialogs.
    std::function<QString(const QString&, const QString&, const QString&)> _export_destination_chooser;
    std::function<bool(const QString&, const QString&)> _export_question;

    // What the window shows that an export keeps: the selected rectangle (full-resolution source
    // pixels; none: the whole image) and the channels' display colours.
    struct ViewState {
        std::optional<ExportRegion> region;
        std::vector<std::optional<std::array<uint8_t, 3>>> channel_colours;
    };
    std::function<ViewState()> view_state;

    // A name ending in .ome.tif or .ome.tiff is written as a pyramidal OME-TIFF.
    static bool is_pyramid_name(const QString& path);

signals:
    void open_requested(const QString& file_path);

private:
    friend class MainWindowTestAccess;  // tests drive the progress dialog directly

    bool _ask_export_question(const QString& title, const QString& text, bool default_yes);
    void _start_tiff_conversion(const QString& source_path, const QString& destination_path,
                                const ExportOptions& options = {});
    void _cancel_tiff_conversion();
    void _on_conversion_progress(int current, int total, const QString& message);
    void _on_conversion_finished(bool success, const QString& message, const QString& output_path);
    OrderedJson _current_file_event_context() const;

    FeatureHost& _host;
    QAction* _export_action;
    QPointer<QThread> _conversion_worker;
    QPointer<QProgressDialog> _conversion_progress;
};

}  // namespace lumenfield
