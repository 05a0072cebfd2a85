#pragma once
// The telemetry client: fire-and-forget usage events and error reports. The window sends through
// ui/app_telemetry.h (namespace lumenfield::telemetry) and describes files with the context
// helpers below; this is the plain C++ part, lumenfield::telemetry::client. Its sources: telemetry_sanitizer.cpp (what may leave
// the machine), telemetry_sender.cpp (context, queue and sender threads), telemetry_context.cpp
// (descriptions of files and links) and device_id.cpp (the device identifier).
//
// Every call returns at once and never throws: the event is merged over the base properties,
// sanitised on the calling thread and queued; background threads send it to the service's
// "/events" endpoint and drop it silently on any failure. Nothing is sent before `init`, nor in
// a build or run without a service API base URL. Keys that could carry personal or secret data
// are dropped and texts that hold an e-mail address, a file path or a credential become
// "[redacted]".
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumenfield::telemetry::client {

using Properties = nlohmann::ordered_json;

inline constexpr int SEND_TIMEOUT_MS = 5000;
inline constexpr int DEBOUNCE_DELAY_MS = 1000;
inline constexpr std::size_t MAX_TEXT_LENGTH = 512;
inline constexpr std::size_t MAX_MAP_ENTRIES = 64;
inline constexpr std::size_t MAX_LIST_ITEMS = 16;
inline constexpr std::size_t MAX_KEY_LENGTH = 64;
inline constexpr std::size_t FILE_SIGNATURE_BYTES = 8;
// Events waiting to be sent beyond this are dropped (the service is unreachable or slow).
inline constexpr std::size_t MAX_QUEUED_EVENTS = 256;
// Maps and lists nested deeper than this are sent as "...".
inline constexpr int MAX_DEPTH = 8;

// Names whose events are debounced: "zoom", "navigate_z", "navigate_channel".
bool is_debounced_event(std::string_view event_name);

// Sets the context ("machine_id", "app_version", "os") and builds the base properties with a fresh
// session identifier. `extra_base_properties` adds what only the caller knows, e.g.
// {"qt_version": qVersion()}; it is merged in and sanitised with the rest.
void init(const std::string& machine_id, const std::string& app_version,
          const Properties& extra_base_properties = Properties::object());

// Sends one event (debounced names are scheduled 1 s after the last call of the burst).
void track(std::string_view event_name, const Properties& properties = Properties::object());

// Sends the event "error": `context` plus "error_type", "handled", "fatal", and from the
// arguments "error_kind" (see error_kind: never the message itself, which may name files, hosts
// or people), "exception_class" and "stack_hash" (never the stack text). Empty texts count as not
// given.
void report_error(std::string_view error_type, const std::exception* exception = nullptr,
                  std::string_view message = {}, const Properties& context = Properties::object(),
                  bool handled = true, bool fatal = false, std::string_view stack = {});

// "loader" (when given), "file_size_bytes" and "magic_bytes" (first 8 bytes, upper-case hex) of a
// readable regular file; failures leave keys out.
Properties describe_file(const std::filesystem::path& file_path, const std::string& loader_name = {});

// The device identifier: 32 random lower-case hexadecimal digits, made once and stored in the
// per-user configuration folder (so kept across updates; every home folder is its own device).
// Nothing about the machine goes into it.
std::string get_machine_id();

// What kind of failure an error text describes, from a fixed list: "cancelled", "timeout",
// "disk_space", "network", "integrity", "permission", "not_found", "too_large",
// "unsupported_format", "corrupt_file", "server_error", "out_of_memory", "disk_write", "other".
// Error texts go out as their kind only (also under the keys "message", "reason", "error",
// "error_message" and "detail" of any event).
std::string error_kind(std::string_view text);

// Event-context building blocks for the main window's helpers.
// "remote_host", "remote_scheme", "format" of a link. The host only when it is a public file
// service's (Google Drive, Dropbox, OneDrive, SharePoint), else "other".
Properties remote_event_context(const std::string& source_url);
// "format", "file_source", the describe_file keys, then (for a link) the remote keys.
Properties load_file_event_context(const std::filesystem::path& file_path, const std::string& source_url,
                                   const std::string& loader_name);
// For an image known only by its display name: "format", "file_source", and the remote keys.
Properties display_name_event_context(const std::string& display_name, const std::string& source_url);

// The sanitiser, exposed for tests and for callers that want to see what would be sent.
Properties sanitize_properties(const Properties& properties);
std::string sanitize_text(std::string_view text);
// Key made safe: ASCII letters, digits and "_" only, "_" stripped at both ends, at most 64 long;
// "" means the entry is dropped.
std::string safe_key(std::string_view key);
bool is_sensitive_key(std::string_view key);

// The body that would be posted for an event now (context members, "event_name",
// "properties"); empty object before init. For tests and diagnostics.
nlohmann::ordered_json build_event_body(std::string_view event_name, const Properties& properties);

}  // namespace lumenfield::telemetry::client
