#pragma once
// The window's single way to the telemetry client. Every usage event and error report of the
// user interface goes through these three calls, so the client is wired in exactly one place.
// Like the client, they never raise and never block.
#include <exception>
#include <functional>
#include <string>

#include "core/metadata.h"

namespace lumenfield::telemetry {

// Starts (or restarts, with a new session) the client with the device identifier and APP_VERSION.
void init();
void track(const std::string& event_name, const OrderedJson& properties = OrderedJson::object());
// `error` may be empty; `message` overrides the error's own text when not empty.
void report_error(const std::string& error_type, std::exception_ptr error,
                  const std::string& message, const OrderedJson& context, bool handled,
                  bool fatal, const std::string& stack);
// Whether a telemetry client is part of this build.
bool client_available();

namespace testing_seam {
struct Event {
    std::string kind;  // "init", "track" or "report_error"
    std::string name;  // event name or error type
    OrderedJson properties;
    bool handled = true;
    bool fatal = false;
    std::string stack;
};
// Every call is also handed to `observer` (none: stop observing).
void observe(std::function<void(const Event&)> observer);
}  // namespace testing_seam

}  // namespace lumenfield::telemetry
