// The telemetry client's state and its way out: the context set by `init`, the debounce table,
// the queue and the background threads that post events to the service.
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>
#endif

#include "services/app_paths.h"
#include "services/digest.h"
#include "services/http_client.h"
#include "services/service_api.h"
#include "services/telemetry.h"
#include "services/telemetry_internal.h"

namespace lumenfield::telemetry::client {

using Clock = std::chrono::steady_clock;
using namespace detail;

namespace {

// ---------------------------------------------------------------------------------------------
// Module state. Created on first use and never destroyed, so late calls from other threads
// while the process exits find it intact.

struct QueuedEvent {
    std::string url;
    std::string body;
};

struct PendingEvent {
    Clock::time_point due;
    QueuedEvent event;
};

// mutex guards the other fields. track fills pending and queue; the sender threads move due
// entries from pending to queue and take events off its front.
struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool initialized = false;
    Json context = Json::object();
    Json base_properties = Json::object();
    std::string events_url;
    std::map<std::string, PendingEvent> pending;  // debounced, by event name
    std::deque<QueuedEvent> queue;
    int workers = 0;
};

constexpr int SENDER_THREADS = 2;

// C++ runs the initializer of a local static once, even if several threads make the first call
// together. The detached senders go on using this object's mutex, so it must not be freed.
State& state() {
    static State* s = new State();
    return *s;
}

void send_event(HttpClient& client, const QueuedEvent& event) {
    try {
        HttpRequest request = HttpRequest::make("POST", event.url);
        request.with_timeout(Milliseconds(SEND_TIMEOUT_MS));
        request.total_timeout = Milliseconds(SEND_TIMEOUT_MS);  // the whole send, not only each wait
        request.body = event.body;
        request.headers.set("Content-Type", "application/json");
        // Never the account token: events must not be tied to a person.
        request.max_body_bytes = 64 * 1024;
        client.send(request);
    } catch (...) {
        // Telemetry failures are never reported.
    }
}

void sender_loop() {
    State& s = state();
    // Each sender thread keeps its own client from one event to the next. Sending happens after
    // the lock is released, so a slow request holds up neither track nor the other sender.
    std::unique_ptr<HttpClient> client;
    for (;;) {
        QueuedEvent next;
        {
            std::unique_lock lock(s.mutex);
            for (;;) {
                // Due entries are moved on every pass, before the queue is checked, because no
                // separate timer does it. An entry that comes due while the queue is full is
                // erased unsent.
                auto now = Clock::now();
                for (auto it = s.pending.begin(); it != s.pending.end();) {
                    if (it->second.due <= now) {
                        if (s.queue.size() < MAX_QUEUED_EVENTS) s.queue.push_back(std::move(it->second.event));
                        it = s.pending.erase(it);
                    } else {
                        ++it;
                    }
                }
                if (!s.queue.empty()) break;
                if (s.pending.empty()) {
                    s.wake.wait(lock);
                } else {
                    // Copies the time out of the map, because wait_until releases the lock and
                    // another thread may replace or erase that entry meanwhile. After any wake-up
                    // the loop starts over, which covers spurious ones and an entry whose due time
                    // has moved.
                    auto earliest = std::min_element(s.pending.begin(), s.pending.end(), [](const auto& a, const auto& b) {
                                        return a.second.due < b.second.due;
                                    })->second.due;
                    s.wake.wait_until(lock, earliest);
                }
            }
            next = std::move(s.queue.front());
            s.queue.pop_front();
        }
        try {
            if (!client) client = std::make_unique<HttpClient>();
            send_event(*client, next);
        } catch (...) {
            // send_event swallows its own exceptions, so this is reached when creating the client
            // fails. The event is then lost, and the next one tries to create a client again.
            client.reset();
        }
    }
}

// Starts the sender threads on first need; called with the lock held.
void ensure_senders(State& s) {
    // The caller holds the mutex, so a new thread waits at its first lock until track is done. If
    // a thread cannot be started, events stay queued and a later track call tries again.
    while (s.workers < SENDER_THREADS) {
        try {
            std::thread(sender_loop).detach();
            ++s.workers;
        } catch (...) {
            return;
        }
    }
}

// Cuts the number out of a text such as "LIBTIFF, Version X.Y.Z" followed by a line break: find
// gives 9, the 8 characters of "Version " bring pos to 17, and the line break at 22 ends a
// substring of 5. Without that pattern the result is empty.
std::string tiff_library_version() {
    const char* v = TIFFGetVersion();
    if (!v) return {};
    std::string text(v);
    auto pos = text.find("Version ");
    if (pos == std::string::npos) return {};
    pos += 8;
    auto end = text.find_first_of(" \n\r", pos);
    return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// Clang defines __GNUC__ as well, so its branch has to be tested first.
std::string runtime_version() {
    std::string compiler;
#if defined(__clang__)
    compiler = "Clang " __clang_version__;
#elif defined(__GNUC__)
    compiler = "GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
               std::to_string(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
    compiler = "MSVC " + std::to_string(_MSC_VER);
#endif
    std::string out = "C++ " + std::to_string(__cplusplus);
    if (!compiler.empty()) out += " (" + compiler + ")";
    return out;
}

std::string exception_class_name(const std::exception& e) {
    std::string name = typeid(e).name();
#if defined(__GNUC__) || defined(__clang__)
    int status = 0;
    // __cxa_demangle returns a malloc buffer, so the text is copied into name before std::free
    // releases it. After a failure the pointer is null, which std::free accepts, and the mangled
    // name stays.
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled) name = demangled;
    std::free(demangled);
#endif
    // Drop ABI tags and namespaces: "lumenfield::ImageLoadError" -> "ImageLoadError".
    for (auto tag = name.find("[abi:"); tag != std::string::npos; tag = name.find("[abi:")) {
        auto close = name.find(']', tag);
        name.erase(tag, close == std::string::npos ? std::string::npos : close - tag + 1);
    }
    // last marks where the final name part starts, and a :: inside angle brackets is skipped:
    // "a::Wrap<b::C>" sets last to 3 and gives "Wrap<b::C>", not "C>".
    int angle = 0;
    std::size_t last = 0;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '<') ++angle;
        else if (name[i] == '>') --angle;
        else if (angle == 0 && name[i] == ':' && name[i + 1] == ':') last = i + 2;
    }
    return name.substr(last);
}


}  // namespace

// Each of these names has its own slot in State::pending, so a burst of zoom events does not
// displace a waiting navigate_z. Other names go straight to the queue.
bool is_debounced_event(std::string_view name) {
    return name == "zoom" || name == "navigate_z" || name == "navigate_channel";
}

// Gathers everything before taking the lock and then replaces the state in one step. If something
// throws on the way, the earlier state stays; without one, track keeps returning early.
void init(const std::string& machine_id, const std::string& app_version, const Properties& extra_base_properties) {
    try {
        Json context = Json::object();
        context["machine_id"] = machine_id;
        context["app_version"] = app_version;
        context["os"] = os_name();

        Json base = Json::object();
        // A lookup that throws costs only its own field, which becomes an empty string, and not
        // the whole init.
        auto guarded = [](auto fn) -> std::string {
            try {
                return fn();
            } catch (...) {
                return {};
            }
        };
        base["session_id"] = guarded([] { return uuid4_hex(); });
        base["os_version"] = guarded([] { return os_version(); });
        base["arch"] = guarded([] { return machine_arch(); });
        base["packaged"] = is_packaged_build();
        base["qt_version"] = "";
        base["runtime_version"] = guarded([] { return runtime_version(); });
        base["libtiff_version"] = guarded([] { return tiff_library_version(); });
        if (extra_base_properties.is_object())
            for (auto it = extra_base_properties.begin(); it != extra_base_properties.end(); ++it)
                base[it.key()] = it.value();
        // Extra properties were written last, so they replace built-in ones with the same key, and
        // the filter then sees the combined map.
        base = sanitize_properties(base);

        std::string url = service_api::api_url("/events");

        State& s = state();
        std::lock_guard lock(s.mutex);
        s.context = std::move(context);
        s.base_properties = std::move(base);
        s.events_url = std::move(url);
        s.initialized = true;
    } catch (...) {
    }
}

nlohmann::ordered_json build_event_body(std::string_view event_name, const Properties& properties) {
    try {
        State& s = state();
        Json context, base;
        {
            std::lock_guard lock(s.mutex);
            if (!s.initialized) return Json::object();
            context = s.context;
            base = s.base_properties;
        }
        // Base properties come first and the event's own override them by key. The map keeps
        // insertion order and sanitize_map stops at MAX_MAP_ENTRIES, so with too many entries it
        // is the last added keys that are lost.
        Json merged = base;
        if (properties.is_object())
            for (auto it = properties.begin(); it != properties.end(); ++it) merged[it.key()] = it.value();
        Json body = context;
        body["event_name"] = sanitize_text(event_name);
        body["properties"] = sanitize_properties(merged);
        return body;
    } catch (...) {
        return Json::object();
    }
}

void track(std::string_view event_name, const Properties& properties) {
    try {
        State& s = state();
        std::string url;
        {
            // This lock must be released before build_event_body runs, since that function locks
            // the same non-recursive mutex.
            std::lock_guard lock(s.mutex);
            if (!s.initialized || s.events_url.empty()) return;
            url = s.events_url;
        }
        Json body = build_event_body(event_name, properties);
        if (body.empty()) return;
        // The context strings do not pass through the sanitizer's decoder, so the replace handler
        // is what keeps dump from throwing on invalid UTF-8 in them.
        QueuedEvent event{std::move(url), body.dump(-1, ' ', false, Json::error_handler_t::replace)};

        std::lock_guard lock(s.mutex);
        if (is_debounced_event(event_name)) {
            // A burst sends only its last event, one delay after the last call.
            s.pending[std::string(event_name)] =
                PendingEvent{Clock::now() + Milliseconds(DEBOUNCE_DELAY_MS), std::move(event)};
        } else {
            // A full queue refuses the new event and keeps the older ones.
            if (s.queue.size() >= MAX_QUEUED_EVENTS) return;
            s.queue.push_back(std::move(event));
        }
        ensure_senders(s);
        // Needed for a pending entry too: a sender waiting without a time limit must wake up to
        // learn the new due time.
        s.wake.notify_all();
    } catch (...) {
    }
}

void report_error(std::string_view error_type, const std::exception* exception, std::string_view message,
                  const Properties& context, bool handled, bool fatal, std::string_view stack) {
    try {
        Json props = context.is_object() ? context : Json::object();
        props["error_type"] = std::string(error_type);
        props["handled"] = handled;
        props["fatal"] = fatal;
        // The kind of the failure only: its text may name a file, a host or a patient.
        props.erase("message");
        std::string_view text = message;
        if (exception) {
            props["exception_class"] = exception_class_name(*exception);
            if (text.empty()) text = exception->what();
            // C++ exceptions carry no stack trace of their own; only a given stack text is hashed.
        }
        if (!text.empty()) props["error_kind"] = error_kind(text);
        // Equal stack texts give the same 16 hex digits, so they can be grouped without the text
        // being sent.
        if (!stack.empty()) props["stack_hash"] = sha256_hex(stack).substr(0, 16);
        track("error", props);
    } catch (...) {
    }
}
}  // namespace lumenfield::telemetry::client
