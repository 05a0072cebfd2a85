#pragma once
// Slides named by web links, downloaded into a per-user cache so they open like local files.
//
// Every request of a download goes to a public internet host only: the link and every redirect
// target are checked by name and address before they are requested, and the address a connection
// actually reached is checked again before anything is sent on it (a name that answers with a
// public address first and a private one later gains nothing). Share links of Google Drive,
// OneDrive/SharePoint and Dropbox are rewritten into direct downloads and Drive's warning page is
// answered. A finished copy is reused only while the server still describes the same file; a
// partial download is resumed only from the same version of the file it was started on.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumenfield {

// Any refusal or failure of a download; the message is meant for the user.
class RemoteDownloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user cancelled; a partial file is kept for a resume.
class RemoteDownloadCancelled : public RemoteDownloadError {
public:
    using RemoteDownloadError::RemoteDownloadError;
};

struct RemoteDownloadResult {
    std::string source_url;  // normalised link
    std::string final_url;   // link after redirects
    std::filesystem::path local_path;
    std::string display_name;
    std::int64_t total_bytes = 0;
    bool from_cache = false;
    std::string etag;
    std::string last_modified;
    bool accept_ranges = false;
};

// The host names of the file services whose links are rewritten or listed. Each is a network
// location as it appears in a link (a host, or host:port). `scheme` is the scheme of the links
// the program builds for them ("https").
struct ProviderHosts {
    std::string scheme = "https";
    std::string google_drive_web = "drive.google.com";
    std::string google_drive_content = "drive.usercontent.google.com";
    std::string onedrive_short = "1drv.ms";
    std::string onedrive_web = "onedrive.live.com";
    std::string sharepoint = "sharepoint.com";
    std::string dropbox_domain = "dropbox.com";
    std::string dropbox_web = "dropbox.com";
    std::string dropbox_content = "dl.dropboxusercontent.com";
    std::string dropbox_api = "api.dropboxapi.com";
};

// The table in force. A development run (never a packaged build) may point entries at local
// stand-ins with "LUMENFIELD_DEV_PROVIDER_HOSTS": a JSON object whose members name entries of
// ProviderHosts ("scheme", "google_drive_web", ...) with their replacement values.
const ProviderHosts& provider_hosts();

// Pieces of a link as the rules about hosts and paths see them: the network location
// lower-cased, the path, the query (without "?") and the fragment.
struct LinkParts {
    std::string scheme;    // lower case
    std::string netloc;    // lower case, user information and port included
    std::string hostname;  // lower case, no port, no brackets, no trailing "."
    std::string path;
    std::string query;
    std::string fragment;
};
LinkParts split_link(std::string_view url);

// Public-link rules.
bool is_private_address(const std::string& ip);  // a numeric IPv4 or IPv6 address
// A name counts as private when any address it resolves to is. With `cancel`, a lookup that
// hangs is abandoned within 50 ms of the flag being set (RemoteDownloadCancelled).
bool is_private_host(const std::string& hostname, const std::atomic<bool>* cancel = nullptr);
// Throws RemoteDownloadError with the user's message when the link may not be requested.
void validate_public_url(const std::string& url, const std::atomic<bool>* cancel = nullptr);

std::string _normalize_google_drive_url(const std::string& url);
std::string _normalize_onedrive_url(const std::string& url);
std::string _normalize_dropbox_url(const std::string& url);
// Trim, validate, rewrite, validate again.
std::string normalize_remote_url(const std::string& url);

// A file name from a server or a link, made safe to show and to name a file by: its last path
// component only, every control character (C0, DEL, C1) and byte that is not UTF-8 replaced by
// "_", no leading dot (never a hidden name); "" when nothing usable is left.
std::string safe_remote_file_name(std::string_view name);

// The file name of a Content-Disposition header, made safe as above ("" when none).
std::string content_disposition_filename(const std::string& header);
std::string percent_decode(std::string_view text);
// "25.0 GB": divided by 1024 while at least 1024, one decimal, up to TB.
std::string format_size_text(double bytes);

// The supported extensions in their documented order, and the first of them `name` ends with
// ("" when none; compared lower-cased).
const std::vector<std::string>& remote_supported_extensions();
std::string supported_extension_of(const std::string& name);

class RemoteSlideCache {
public:
    static constexpr std::uint64_t CHUNK_SIZE = 8ull * 1024 * 1024;
    static constexpr int CONNECT_TIMEOUT_MS = 15000;
    static constexpr int READ_TIMEOUT_MS = 120000;
    static constexpr double PROGRESS_INTERVAL_SECONDS = 0.2;
    static constexpr std::uint64_t MAX_FILE_SIZE = 26843545600ull;  // 25 GiB
    static constexpr int REDIRECT_LIMIT = 8;
    static constexpr int CONFIRMATION_PAGE_LIMIT = 2;
    static constexpr std::size_t MAX_WARNING_PAGE_BYTES = 2u * 1024u * 1024u;
    // The HEAD probe only helps to decide, so it may not hold a download up for long.
    static constexpr int PROBE_TIMEOUT_MS = 10000;
    // A transfer slower than this on average over the window ends (a byte now and then would
    // otherwise keep it alive for ever).
    static constexpr std::uint64_t MIN_TRANSFER_RATE_BYTES_PER_SECOND = 1024;
    static constexpr int MIN_TRANSFER_RATE_WINDOW_MS = 30000;
    // Requests of one download that a server's unusable answers may cost, and the wait before the
    // second one (doubled for each further one).
    static constexpr int MAX_TRANSFER_ATTEMPTS = 3;
    static constexpr int RETRY_BACKOFF_MS = 250;
    // Free disk space a download always leaves.
    static constexpr std::uint64_t FREE_SPACE_RESERVE = 1024ull * 1024 * 1024;
    // Partial files untouched this long are removed when a cache is opened.
    static constexpr int STALE_PARTIAL_SECONDS = 7 * 24 * 3600;

    static constexpr const char* SIDECAR_NAME = "remote-file.json";
    static constexpr const char* PARTIAL_NAME = "download.part";
    // What the partial file was started on (its validators), so a resume joins only one version.
    static constexpr const char* PARTIAL_RECORD_NAME = "download.part.json";

    using ProgressCallback = std::function<void(std::int64_t current, std::int64_t total, const std::string& message)>;

    // The default cache root is the per-user cache folder's "Lumenfield/remote-slides". The root
    // and its entries are the owner's only (0700, files 0600: sidecars hold whole links with their
    // tokens); partial files older than STALE_PARTIAL_SECONDS are removed here.
    explicit RemoteSlideCache(std::optional<std::filesystem::path> cache_root = std::nullopt);

    static std::filesystem::path default_cache_root();
    const std::filesystem::path& cache_root() const { return _root; }
    // Largest file accepted; lowered only by tests, which cannot send 25 GiB.
    std::uint64_t max_file_size = MAX_FILE_SIZE;
    // The limits above as this cache applies them; tests shorten them rather than wait.
    int probe_timeout_ms = PROBE_TIMEOUT_MS;
    std::uint64_t min_transfer_rate = MIN_TRANSFER_RATE_BYTES_PER_SECOND;
    int min_transfer_rate_window_ms = MIN_TRANSFER_RATE_WINDOW_MS;
    int retry_backoff_ms = RETRY_BACKOFF_MS;
    std::uint64_t free_space_reserve = FREE_SPACE_RESERVE;
    // Free bytes on the disk of a folder (nullopt when unknown); tests stand in for a filling disk.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
    // The entry folder of a normalised link.
    std::filesystem::path entry_dir(const std::string& normalized_url) const;

    // Blocks until the file is in the cache. `cancel` is polled all along (every stage ends within
    // a second of it being set). Throws RemoteDownloadError / RemoteDownloadCancelled.
    RemoteDownloadResult download(const std::string& source_url, const ProgressCallback& progress = {},
                                  const std::atomic<bool>* cancel = nullptr);

private:
    void remove_stale_partials() const;
    std::filesystem::path _root;
};

class HttpClient;
struct HttpRequest;
struct HttpResponse;
// Sends a request to a link from outside: redirects followed by hand (at most REDIRECT_LIMIT),
// the link and every target validated as public, and the connected address checked before
// anything is sent. Throws RemoteDownloadError for a refusal (RemoteDownloadCancelled when the
// request's cancel flag is set) and HttpError for other transport failures.
HttpResponse send_public_request(HttpClient& client, HttpRequest request);

// The user agent every remote request sends: "Lumenfield/" + the program version.
std::string remote_user_agent();

}  // namespace lumenfield
