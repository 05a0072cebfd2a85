#pragma once
// libcurl, opened the first time a request or an address check needs it instead of with the
// program: linked directly, it and the TLS, Kerberos, LDAP and SSH libraries it brings cost about
// 10 ms of every start, before the window can show.
//
// Calls go through the table, with libcurl's own arguments: curl().easy_setopt(h, CURLOPT_URL, u).
#include <curl/curl.h>

#include <string>

namespace lumenfield {

struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_reset)(CURL* handle);
    void (*easy_cleanup)(CURL* handle);
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    const char* (*easy_strerror)(CURLcode code);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_perform)(CURLM* multi, int* running);
    CURLMcode (*multi_poll)(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                            int timeout_ms, int* numfds);
    CURLMsg* (*multi_info_read)(CURLM* multi, int* msgs_in_queue);
    const char* (*multi_strerror)(CURLMcode code);
    CURLMcode (*multi_cleanup)(CURLM* multi);
    struct curl_slist* (*slist_append)(struct curl_slist* list, const char* text);
    void (*slist_free_all)(struct curl_slist* list);
    CURLU* (*url)();
    CURLUcode (*url_set)(CURLU* handle, CURLUPart part, const char* content, unsigned int flags);
    CURLUcode (*url_get)(const CURLU* handle, CURLUPart part, char** content, unsigned int flags);
    void (*url_cleanup)(CURLU* handle);
    void (*free)(void* pointer);
};

// The oldest libcurl the client accepts (7.85.0); an older one counts as missing.
inline constexpr unsigned MIN_CURL_VERSION = 0x075500;

// The library, opened and globally initialised on the first call (thread-safe). When it cannot be
// opened every entry is a stand-in that fails the way libcurl reports failure (null handles,
// CURLE_FAILED_INIT and the like), and curl_load_error() says why.
const CurlLibrary& curl();

// "" when libcurl is open, else what went wrong ("libcurl.so.4: cannot open shared object file").
std::string curl_load_error();

}  // namespace lumenfield
