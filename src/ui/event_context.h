#pragma once
// The telemetry contexts that describe the open image or a link (empty without a telemetry client).
#include <QString>

#include "core/metadata.h"

namespace lumenfield {

class FeatureHost;

// The open image: "format", "file_source", what the file looks like, and for a link the remote keys.
OrderedJson _current_file_event_context(const FeatureHost& host);
// A link: "remote_host", "remote_scheme", "format".
OrderedJson _remote_event_context(const QString& source_url);

}  // namespace lumenfield
