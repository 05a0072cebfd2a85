#pragma once
// "Share Current Image...": where to save, the share package built behind a busy dialog, and the
// success dialog with buttons to open the folder or the archive.
#include <QObject>
#include <QString>
#include <array>
#include <functional>
#include <optional>

#include "core/metadata.h"
#include "core/ndarray.h"
#include "services/share_package.h"

class QWidget;

namespace lumenfield {

class FeatureHost;

class ShareController : public QObject {
    Q_OBJECT
public:
    // What the window gives the command about its image (each may throw).
    struct Inputs {
        std::function<std::optional<MetadataRecord>()> display_metadata;
        std::function<NdArray()> current_plane;
        std::function<std::array<std::int64_t, 3>()> current_indices;  // t, z, c
    };

    ShareController(FeatureHost& host, Inputs inputs, QObject* parent);

    void _share_current_image();
    static QString _build_share_archive_name(const MetadataRecord& metadata, const QString& source_path,
                                             std::int64_t t, std::int64_t z, std::int64_t c);
    void _show_share_success_dialog(const SharePackageResult& result);
    static QWidget* _create_share_stat_card(const QString& label, const QString& value, QWidget* parent);
    // Opens a file or folder with the system's handler; a warning when that fails.
    void _open_local_path(const QString& path);
    static QString _format_bytes(qint64 byte_count);

    // Stand-ins for the save dialog (title, start path, filter -> chosen path, "" when cancelled)
    // and the success dialog, so that tests never block on a modal dialog. Empty: the real ones.
    std::function<QString(const QString&, const QString&, const QString&)> _share_destination_chooser;
    std::function<void(const SharePackageResult&)> _share_success_presenter;

private:
    FeatureHost& _host;
    Inputs _inputs;
};

}  // namespace lumenfield
