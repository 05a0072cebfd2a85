/*
 * Recognises shared-folder links by host and path, and turns a Google Drive folder page into
 * direct-download entries. list_cloud_folder lets only Drive links through to
 * list_google_drive_folder, which fetches the page with size and time limits and passes its HTML
 * to parse_google_drive_folder_page. The parser pairs a file name with the id found just before
 * it. A failed fetch becomes an empty list, so a caller cannot tell it from a folder without
 * slides.
 */
#include "services/cloud_links.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/text.h"
#include "services/http_client.h"
#include "services/remote_cache.h"

namespace lumenfield {

namespace {

// An empty `part` counts as not found, although find would report it at 0; an empty host name
// therefore matches no link instead of every one.
bool contains(const std::string& s, const std::string& part) { return !part.empty() && s.find(part) != std::string::npos; }

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

bool is_id_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }

bool is_drive_folder(const LinkParts& p) {
    return contains(p.netloc, provider_hosts().google_drive_web) && contains(lower(p.path), "/folders/");
}

// The data-id="..." nearest before the name (the name's own row) whose value is at least 20 id
// characters; "" when `window` has none.
std::string nearest_data_id(const std::string& window) {
    const std::string key = "data-id=\"";
    // Searches backwards, so a rejected id leads to the one before it. At offset 0 the loop has to
    // end: at - 1 would wrap to npos and rfind would start again from the end.
    for (std::size_t at = window.rfind(key); at != std::string::npos; at = at == 0 ? std::string::npos : window.rfind(key, at - 1)) {
        const std::size_t start = at + key.size();
        const std::size_t close = window.find('"', start);
        if (close == std::string::npos) continue;
        const std::string value = window.substr(start, close - start);
        if (value.size() >= 20 && std::all_of(value.begin(), value.end(), [](unsigned char c) { return is_id_char(c); }))
            return value;
    }
    return {};
}

// Whether the opening tag `tag` (from "<strong" to ">") has class="DNoYtb".
bool has_name_class(std::string_view tag) {
    const std::string low = lower(tag);
    for (const char* form : {"class=\"dnoytb\"", "class='dnoytb'", "class=dnoytb"}) {
        const auto at = low.find(form);
        if (at == std::string::npos) continue;
        // The form is found in the lower-cased tag, but the value is compared in the original one,
        // so the same letters in other capitals are refused. An unquoted value starts right after
        // the equals sign, a quoted one a character later.
        const std::size_t value_start = low.find('=', at) + 1;
        const char quote = tag[value_start];
        const std::size_t v = quote == '"' || quote == '\'' ? value_start + 1 : value_start;
        if (tag.compare(v, 6, "DNoYtb") == 0) return true;
    }
    return false;
}

// Text ending in "." and 2 to 6 word characters.
bool ends_in_extension(const std::string& text) {
    const auto dot = text.rfind('.');
    if (dot == std::string::npos) return false;
    const std::size_t n = text.size() - dot - 1;
    if (n < 2 || n > 6) return false;
    // Bytes from 0x80 up pass as word characters, which admits UTF-8 letters; the length limits
    // count bytes. "scan.tiff" has its dot at 4 and size 9, so n is 4; "a.c" gives 1 and fails.
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(dot) + 1, text.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; });
}

}  // namespace

bool is_cloud_folder_link(const std::string& url) {
    const LinkParts p = split_link(trim(url));
    const auto& hosts = provider_hosts();
    if (is_drive_folder(p)) return true;
    if (contains(p.netloc, hosts.dropbox_domain) && (contains(p.path, "/sh/") || contains(p.path, "/scl/fo/"))) return true;
    if ((contains(p.netloc, hosts.sharepoint) || contains(p.netloc, hosts.onedrive_web)) && contains(p.path, "/folder/"))
        return true;
    return false;
}

std::string cloud_folder_provider(const std::string& url) {
    const auto& hosts = provider_hosts();
    std::string drive_name = hosts.google_drive_web;
    // Cuts a final ".com" off the host, so the search below, which runs over the whole link text,
    // also matches the same name under another ending.
    if (auto dot = drive_name.rfind(".com"); dot != std::string::npos && dot + 4 == drive_name.size())
        drive_name = drive_name.substr(0, dot);
    if (contains(url, drive_name)) return "google_drive";
    if (contains(url, hosts.dropbox_domain)) return "dropbox";
    return "other";
}

bool can_list_cloud_folder(const std::string& url) { return is_drive_folder(split_link(trim(url))); }

std::vector<CloudFileEntry> list_cloud_folder(const std::string& folder_url, const std::atomic<bool>* cancel) {
    // Dropbox lists shared folders only to a signed-in application, and OneDrive and SharePoint
    // not at all without one: those folders yield nothing, and the message says what to do.
    if (!can_list_cloud_folder(folder_url)) return {};
    return list_google_drive_folder(folder_url, cancel);
}

std::vector<CloudFileEntry> list_google_drive_folder(const std::string& folder_url, const std::atomic<bool>* cancel) {
    try {
        const std::string url = trim(folder_url);
        const auto at = url.find("/folders/");
        if (at == std::string::npos) return {};
        const std::size_t start = at + 9;
        // 9 is the length of "/folders/". The id runs to the next slash, question mark or hash;
        // without one, find_first_of gives npos and substr takes the rest.
        const std::string id = url.substr(start, url.find_first_of("/?#", start) - start);
        if (id.empty() || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return is_id_char(c); })) return {};
        const auto& hosts = provider_hosts();
        HttpClient client;
        // The address is rebuilt from the checked id, so the query and other path parts of the
        // pasted link are not sent.
        HttpRequest request = HttpRequest::make("GET", hosts.scheme + "://" + hosts.google_drive_web + "/drive/folders/" + id);
        request.headers.set("User-Agent", remote_user_agent());
        request.with_timeout(Milliseconds(CLOUD_LISTING_TIMEOUT_MS));
        request.total_timeout = Milliseconds(CLOUD_LISTING_TIMEOUT_MS);
        request.cancel = cancel;
        request.max_body_bytes = MAX_DRIVE_FOLDER_PAGE_BYTES;
        request.on_head = [](const HttpResponse& head) {
            const auto length = head.header("Content-Length");
            if (!length) return true;
            try {
                return std::stoull(*length) <= MAX_DRIVE_FOLDER_PAGE_BYTES;
            } catch (const std::exception&) {
                return false;
            }
        };
        HttpResponse response = send_public_request(client, request);
        if (response.status != 200 || response.body.empty()) return {};
        return parse_google_drive_folder_page(response.body);
    } catch (const std::exception&) {
        return {};
    }
}

// One pass over the page: every search below starts where the previous one of its kind ended (or
// reuses its answer), so a hostile page costs time in proportion to its size.
std::vector<CloudFileEntry> parse_google_drive_folder_page(const std::string& html) {
    std::vector<CloudFileEntry> entries;
    std::set<std::string> used;
    const auto& hosts = provider_hosts();
    // Tags are searched for here but names are cut from `html`, so the offsets must agree: lower
    // has to keep the byte count unchanged.
    const std::string low = lower(html);
    const std::string_view view(html);
    std::size_t close = 0, next_tag = 0;  // the last "</strong>" and "<" found, and where they were looked for from
    std::size_t close_from = std::string::npos, tag_from = std::string::npos;
    auto next_at_or_after = [&](const std::string& text, const char* what, std::size_t from, std::size_t& cached,
                                std::size_t& cached_from) {
        // A cached position stays valid while the new start lies between the old start and that
        // position: a hit at 180 searched from 100 answers 150 too, but 200 needs a new search. A
        // cached npos answers any later start, since nothing follows.
        if (cached_from == std::string::npos || from < cached_from || (cached != std::string::npos && cached < from)) {
            cached = text.find(what, from);
            cached_from = from;
        }
        return cached;
    };
    for (std::size_t at = low.find("<strong"); at != std::string::npos && entries.size() < MAX_CLOUD_FOLDER_ENTRIES;) {
        const std::size_t strong = at;
        const std::size_t tag_end = html.find('>', at);
        if (tag_end == std::string::npos) break;
        // The next opening tag is looked for after this one's end.
        const std::size_t resume = tag_end + 1;
        if (!has_name_class(view.substr(at, tag_end - at + 1))) {
            at = low.find("<strong", resume);
            continue;
        }
        const std::size_t name_close = next_at_or_after(low, "</strong>", resume, close, close_from);
        if (name_close == std::string::npos) break;
        const std::size_t inner_tag = next_at_or_after(html, "<", resume, next_tag, tag_from);
        if (inner_tag < name_close) {  // markup inside the name: not a file row
            at = low.find("<strong", resume);
            continue;
        }
        std::string text = html.substr(resume, name_close - resume);
        // Moves on before the filters below, so that their `continue` cannot revisit this row.
        at = low.find("<strong", name_close);
        if (!ends_in_extension(text)) continue;
        // The ampersand is decoded last: otherwise "&amp;lt;" would first become "&lt;" and then a
        // bracket the name never had.
        text = replace_all(replace_all(replace_all(text, "&lt;", "<"), "&gt;", ">"), "&amp;", "&");
        if (supported_extension_of(text).empty()) continue;
        // A tag at 2500 gets the window 500 to 2500; one within the first 2000 bytes starts at 0,
        // as the unsigned subtraction would wrap.
        const std::size_t window_start = strong > 2000 ? strong - 2000 : 0;
        const std::string id = nearest_data_id(html.substr(window_start, strong - window_start));
        if (id.empty() || !used.insert(id).second) continue;
        entries.push_back({text, hosts.scheme + "://" + hosts.google_drive_web + "/uc?export=download&id=" + id, 0});
    }
    return entries;
}

std::string no_supported_files_text(const std::string& folder_url) {
    // Decided from the link alone: a Drive folder whose fetch failed gets the second text, like
    // one that holds no slides.
    if (is_cloud_folder_link(folder_url) && !can_list_cloud_folder(folder_url))
        return "Lumenfield can list shared folders from Google Drive only.\n\n"
               "Open a link to one file in this folder instead: in Dropbox, OneDrive or SharePoint, copy the "
               "share link of the slide file itself.";
    return "No supported microscopy or medical imaging files were found in this shared folder.\n\n"
           "Make sure the folder is shared with anyone who has the link and contains .czi, .nd2, .svs, .dcm, "
           ".dicom, .tif, or .tiff files.";
}

}  // namespace lumenfield
