#pragma once
// `fetch` (a link into the download cache, or a shared folder's list), `share` (the share
// package of a plane), and links in place of files for the other commands.
#include <optional>
#include <string>
#include <vector>

#include "services/remote_cache.h"

namespace lumenfield {

// "http://" or "https://" in any letter case.
bool is_web_link(const std::string& text);

// Downloads a link through the cache (progress on standard error) and returns the cached file's
// path; Ctrl-C stops it with RemoteDownloadCancelled and keeps the partial file.
RemoteDownloadResult fetch_link(const std::string& url);

// Replaces every link among the arguments by its cached file.
void fetch_link_arguments(std::vector<std::string>& args);

int cmd_fetch(const std::vector<std::string>& args);
int cmd_share(const std::vector<std::string>& args);

}  // namespace lumenfield
