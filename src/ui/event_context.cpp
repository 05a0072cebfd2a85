/*
 * Builds the JSON telemetry contexts through the telemetry client and falls back to an empty
 * object when there is no client or the client throws, so callers can merge the result
 * unconditionally.
 */
#include "ui/event_context.h"

#include <QFile>

#include "ui/feature_host.h"
#ifdef LUMENFIELD_HAVE_TELEMETRY
#include "services/telemetry.h"
#endif

namespace lumenfield {

OrderedJson _current_file_event_context(const FeatureHost& host) {
    OrderedJson context = OrderedJson::object();
#ifdef LUMENFIELD_HAVE_TELEMETRY
    const auto image = host.open_image();
    if (!image.has_value()) return context;
    const std::string url = image->source_url.value_or(QString()).toStdString();
    try {
        // An image without a local path is described by its display name and link instead.
        // QFile::encodeName gives the path in the file system's own encoding.
        if (!image->file_path.isEmpty()) {
            context = telemetry::client::load_file_event_context(QFile::encodeName(image->file_path).toStdString(), url,
                                                                 image->loader_name);
        } else {
            context = telemetry::client::display_name_event_context(image->display_name.toStdString(), url);
        }
    } catch (...) {
    }
#else
    (void)host;
#endif
    return context;
}

OrderedJson _remote_event_context(const QString& source_url) {
    OrderedJson context = OrderedJson::object();
#ifdef LUMENFIELD_HAVE_TELEMETRY
    try {
        context = telemetry::client::remote_event_context(source_url.toStdString());
    } catch (...) {
    }
#else
    (void)source_url;
#endif
    return context;
}

}  // namespace lumenfield
