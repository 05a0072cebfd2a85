/*
 * Passes usage events and error reports to the telemetry client when it is compiled in, then hands
 * the same call to an observer if one is set. Both steps share one try block, so callers need no
 * handling of their own, and a call on which the client throws does not reach the observer.
 */
#include "ui/app_telemetry.h"

#include <mutex>

#include "ui/app_info.h"

#ifdef LUMENFIELD_HAVE_TELEMETRY
#include <QtGlobal>

#include "services/telemetry.h"
#endif

namespace lumenfield::telemetry {

namespace {

std::mutex& observer_mutex() {
    // A function-local static is built on first use, so a call made during another file's static
    // initialisation still finds it ready.
    static std::mutex mutex;
    return mutex;
}

std::function<void(const testing_seam::Event&)>& observer() {
    static std::function<void(const testing_seam::Event&)> fn;
    return fn;
}

void notify(testing_seam::Event event) {
    std::function<void(const testing_seam::Event&)> fn;
    {
        // The observer is copied under the lock and run after its release, so it may itself call
        // track() or observe() without deadlocking on this non-recursive mutex. A copy already
        // taken can still run once after observe() has replaced it.
        std::lock_guard<std::mutex> lock(observer_mutex());
        fn = observer();
    }
    if (fn) fn(event);
}

}  // namespace

bool client_available() {
#ifdef LUMENFIELD_HAVE_TELEMETRY
    return true;
#else
    return false;
#endif
}

void init() {
    try {
#ifdef LUMENFIELD_HAVE_TELEMETRY
        telemetry::client::init(telemetry::client::get_machine_id(), APP_VERSION,
                        telemetry::client::Properties{{"qt_version", std::string(qVersion())}});
#endif
        notify({"init", APP_VERSION, OrderedJson::object(), true, false, ""});
    } catch (...) {
        // Telemetry never stops the program.
    }
}

void track(const std::string& event_name, const OrderedJson& properties) {
    try {
#ifdef LUMENFIELD_HAVE_TELEMETRY
        telemetry::client::track(event_name, properties);
#endif
        notify({"track", event_name, properties, true, false, ""});
    } catch (...) {
    }
}

void report_error(const std::string& error_type, std::exception_ptr error,
                  const std::string& message, const OrderedJson& context, bool handled,
                  bool fatal, const std::string& stack) {
    try {
#ifdef LUMENFIELD_HAVE_TELEMETRY
        // The client reads the error's class and text from the error object itself.
        bool sent = false;
        // An exception_ptr can only be inspected by rethrowing it. The client is called inside the
        // handler, where the reference to the error is valid. Something thrown that is not a
        // std::exception leaves `sent` false and is reported below with a null error object.
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                telemetry::client::report_error(error_type, &e, message, context, handled, fatal, stack);
                sent = true;
            } catch (...) {
            }
        }
        if (!sent) telemetry::client::report_error(error_type, nullptr, message, context, handled, fatal, stack);
#else
        (void)error;
        (void)message;
#endif
        notify({"report_error", error_type, context, handled, fatal, stack});
    } catch (...) {
    }
}

namespace testing_seam {
void observe(std::function<void(const Event&)> fn) {
    std::lock_guard<std::mutex> lock(observer_mutex());
    observer() = std::move(fn);
}
}  // namespace testing_seam

}  // namespace lumenfield::telemetry
