#pragma once
// Finding, downloading and verifying new releases of the program.
//
// An update is trusted only when it is signed: besides its SHA-256 checksum (which comes from the
// same place as the file and so proves nothing about who made it), every release file carries a
// detached minisign signature "{asset}.minisig" made with the publisher's Ed25519 key, and the
// matching public key is built into the program (update_settings.h). Links must be https. A build
// without a public key still announces updates but never downloads one for installation.
#include <atomic>
#include <chrono>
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

class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file was refused by its checksum or signature.
class UpdateIntegrityError : public UpdateError {
public:
    using UpdateError::UpdateError;
};

using UtcTime = std::chrono::sys_seconds;

struct UpdateInfo {
    std::string version;
    std::string html_url;
    std::string asset_name;
    std::string asset_url;
    std::int64_t asset_size = 0;
    std::string checksum_sha256;
    std::string checksum_url;
    bool mandatory = false;
    std::string mandatory_reason;
    std::string mandatory_message;
    std::string mandatory_severity = "optional";
    std::string minimum_supported_version;
    std::string mandatory_minimum_version;
    int grace_period_hours = 72;
    std::optional<UtcTime> enforce_after;
    bool automatic_download = true;
    bool automatic_restart = true;
    int retry_after_minutes = 30;
};

// -1, 0 or 1. Versions are dot-separated whole numbers of ASCII digits; the shorter is padded with
// zeros (1.5.34 equals 1.5.34.0). Anything else throws UpdateError.
int compare_versions(std::string_view left, std::string_view right);
// The first run "digits(.digits)+" in a release tag ("v1.6.0" gives "1.6.0"), "" when none.
std::string version_from_tag(std::string_view tag);
// 64 lower-case hexadecimal digits, or "" (trimmed, case-folded, a "sha256:" prefix dropped).
std::string normalize_checksum(std::string_view value);
// An announced size: absent or "" is 0; throws UpdateError for a negative or non-numeric size and
// for one above MAX_UPDATE_SIZE.
std::int64_t bounded_asset_size(const nlohmann::json* value);
// "1,234,567".
std::string group_thousands(std::uint64_t value);
// An ISO 8601 time; "Z" or an offset, else `naive_is_local` decides between local time and UTC.
std::optional<UtcTime> parse_iso_time(std::string_view text, bool naive_is_local);
std::string format_iso_time(UtcTime time);

// The policy fields of `info` from an "update_policy" object (see UpdateInfo), for a running
// `current_version` and an announced `latest_version`.
void apply_update_policy(UpdateInfo& info, const nlohmann::json& policy, const std::string& current_version,
                         const std::string& latest_version, const std::string& minimum_supported_version);

// The platform updates are matched for.
struct UpdatePlatform {
    std::string system;     // "Windows", "Darwin", "Linux"
    std::string processor;  // normalised: "x86_64", "arm64", ...
};
// This machine; a development run may name another with "LUMENFIELD_DEV_PLATFORM"
// ("Darwin-arm64", "Windows-x86_64").
UpdatePlatform current_update_platform();
std::string normalize_processor(std::string_view machine);
std::vector<std::string> app_config_platform_keys(const UpdatePlatform& platform);
std::vector<std::string> release_asset_names(const UpdatePlatform& platform);

// The per-user update cache folder (not created here).
std::filesystem::path update_cache_dir();

// --- Signatures (minisign, Ed25519 over the file's BLAKE2b-512) ---

struct MinisignPublicKey {
    std::string key_id;  // 8 bytes
    std::string key;     // 32 bytes
};
// The base64 line of a minisign public key (a whole .pub file is accepted too); none when unreadable.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// What a release signature vouches for. Releases are signed with the trusted comment
// "lumenfield {version} {file name}" (further words may follow), so an old file signed with the
// same key cannot be announced as a newer version, nor one platform's file as another's.
struct SignedRelease {
    std::string version;
    std::string file_name;
};
// The trusted comment a release is signed with.
std::string release_trusted_comment(const SignedRelease& release);

// Throws UpdateIntegrityError unless `signature_text` (a .minisig file) is a valid prehashed
// signature of the file by one of `keys`, its trusted comment included, and, with `release`,
// unless the trusted comment names that version and file.
void verify_minisign_signature(const std::filesystem::path& file, const std::string& signature_text,
                               const std::vector<MinisignPublicKey>& keys, const SignedRelease* release = nullptr);

// The keys updates are checked against: the one built in, and in development runs the one in
// "LUMENFIELD_DEV_UPDATE_PUBLIC_KEY".
std::vector<MinisignPublicKey> trusted_update_keys();

// Lower-case SHA-256 of a file, read 1 MiB at a time; throws UpdateError when unreadable.
std::string file_sha256(const std::filesystem::path& path);

// Checks a finished download once more, right before it is installed: its SHA-256 against the
// checksum recorded beside it and its signature (kept beside it as "{file}.minisig"), whose
// trusted comment must name the version and file recorded beside it ("{file}.release"). Throws
// UpdateIntegrityError (or UpdateError when there is no key or no record).
void verify_downloaded_update(const std::filesystem::path& file);

class UpdateManager {
public:
    static constexpr int CHECK_INTERVAL_SECONDS = 14400;
    static constexpr int NETWORK_TIMEOUT_MS = 15000;
    static constexpr std::int64_t MAX_UPDATE_SIZE = 786432000;  // 750 MiB
    static constexpr std::size_t MAX_CHECKSUM_RESPONSE = 4096;
    static constexpr std::size_t MAX_SIGNATURE_RESPONSE = 4096;
    static constexpr std::size_t DOWNLOAD_CHUNK = 262144;

    using ProgressCallback = std::function<void(std::int64_t bytes_written, std::int64_t total_bytes)>;

    explicit UpdateManager(std::string current_version);
    const std::string& current_version() const { return _current_version; }

    // A newer release, none when the running version is current; throws UpdateError (or
    // HttpError) when neither the app config nor GitHub can be read.
    std::optional<UpdateInfo> fetch_update();
    std::optional<UpdateInfo> _fetch_from_app_config();
    std::optional<UpdateInfo> _fetch_from_github();

    // "{cache}/{stem}-{version}{ext}" with the stem and extension reduced to [A-Za-z0-9._-].
    std::filesystem::path default_download_path(const UpdateInfo& update) const;

    // Downloads, checks the checksum and the signature (made for this version and file name), and
    // returns `destination`. A verified file already there is reused; an interrupted download
    // resumes from its partial file; a refused file is deleted and fetched anew by the next call.
    std::filesystem::path download_update(const UpdateInfo& update, const std::filesystem::path& destination,
                                          const ProgressCallback& progress = {},
                                          const std::atomic<bool>* cancel = nullptr);

    // The checksum of `update`: its own when valid, else the first found in its checksum links.
    std::string _resolve_checksum(const UpdateInfo& update);

private:
    std::string _current_version;
};

}  // namespace lumenfield
