#pragma once
// Former name of the telemetry client, kept while window code still says `analytics::`.
#include "services/telemetry.h"

namespace lumenfield {
namespace analytics = telemetry::client;
}  // namespace lumenfield
