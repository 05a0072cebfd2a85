#pragma once
// Shared-folder links of cloud storage services: which links are folders, and the supported slide
// files a Google Drive folder lists (other services' folders cannot be listed without signing in:
// their users open a link to one file instead).
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace lumenfield {

struct CloudFileEntry {
    std::string name;
    std::string download_url;  // a direct-download link
    std::int64_t size_bytes = 0;  // 0 when not known
};

inline constexpr std::size_t MAX_CLOUD_FOLDER_ENTRIES = 100;
inline constexpr std::size_t MAX_DRIVE_FOLDER_PAGE_BYTES = 2097152;
inline constexpr int CLOUD_LISTING_TIMEOUT_MS = 15000;

bool is_cloud_folder_link(const std::string& url);
// "google_drive", "dropbox" or "other", as telemetry names the folder's service.
std::string cloud_folder_provider(const std::string& url);
// Whether the program can list this folder link (only Google Drive folders).
bool can_list_cloud_folder(const std::string& url);

// Up to 100 supported files; empty when the folder cannot be listed. Never throws.
std::vector<CloudFileEntry> list_cloud_folder(const std::string& folder_url, const std::atomic<bool>* cancel = nullptr);
std::vector<CloudFileEntry> list_google_drive_folder(const std::string& folder_url,
                                                     const std::atomic<bool>* cancel = nullptr);
// The entries of a Google Drive folder page, in page order.
std::vector<CloudFileEntry> parse_google_drive_folder_page(const std::string& html);

// The message shown when a folder yields no files: for folders that cannot be listed it says to
// open a link to one file.
std::string no_supported_files_text(const std::string& folder_url);

}  // namespace lumenfield
