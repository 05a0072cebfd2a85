#pragma once
// What the window says when a call to the Lumenfield service fails: the transport's own text
// (addresses, ports, library wording) goes to standard error, the person reads these words.
#include <QString>
#include <exception>

namespace lumenfield {

// A sentence for the user about a failed service call.
QString service_failure_text(const std::exception& error);

// True when the failure means the service did not answer at all (no connection, time-out, a
// server error), so trying again later may succeed without anything changing here.
bool service_failure_is_transient(const std::exception& error);

}  // namespace lumenfield
