/*
 * Opens libcurl at run time and hands out its entry points as a table of function pointers. The
 * first call to either public function runs load() once: it tries the platform's library names in
 * order, binds each symbol into a local table, checks the version and runs libcurl's global
 * initialisation. Only when all of that has succeeded does the local table replace the default
 * one, whose entries fail without touching libcurl. Table and error text sit in one static value
 * that is not changed after loading.
 */
#include "services/curl_library.h"

#include <cstdlib>
#include <mutex>

#include "services/app_paths.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace lumenfield {

namespace {

// Stand-ins used when libcurl is missing: each fails like the real call does on its own errors,
// so callers need no second error path.
constexpr const char* NOT_LOADED = "the network library (libcurl) could not be loaded";
CURLcode no_global_init(long) { return CURLE_FAILED_INIT; }
CURL* no_easy_init() { return nullptr; }
void no_easy_handle(CURL*) {}
CURLcode no_easy_setopt(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode no_easy_getinfo(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }
const char* no_easy_strerror(CURLcode) { return NOT_LOADED; }
CURLM* no_multi_init() { return nullptr; }
CURLMcode no_multi_handle(CURLM*, CURL*) { return CURLM_BAD_HANDLE; }
// The count is set to 0 so that a caller looping until no transfer is running ends instead of
// reading an unset number.
CURLMcode no_multi_perform(CURLM*, int* running) {
    if (running != nullptr) *running = 0;
    return CURLM_BAD_HANDLE;
}
CURLMcode no_multi_poll(CURLM*, struct curl_waitfd*, unsigned int, int, int* numfds) {
    if (numfds != nullptr) *numfds = 0;
    return CURLM_BAD_HANDLE;
}
CURLMsg* no_multi_info_read(CURLM*, int* queued) {
    if (queued != nullptr) *queued = 0;
    return nullptr;
}
const char* no_multi_strerror(CURLMcode) { return NOT_LOADED; }
CURLMcode no_multi_cleanup(CURLM*) { return CURLM_BAD_HANDLE; }
struct curl_slist* no_slist_append(struct curl_slist*, const char*) { return nullptr; }
void no_slist_free_all(struct curl_slist*) {}
CURLU* no_url() { return nullptr; }
CURLUcode no_url_set(CURLU*, CURLUPart, const char*, unsigned int) { return CURLUE_BAD_HANDLE; }
// Clears the output so that a caller who frees it afterwards passes null and not an indeterminate
// pointer.
CURLUcode no_url_get(const CURLU*, CURLUPart, char** content, unsigned int) {
    if (content != nullptr) *content = nullptr;
    return CURLUE_BAD_HANDLE;
}
void no_url_cleanup(CURLU*) {}
void no_free(void*) {}

// The initialiser is positional, so entries must follow the field order of CurlLibrary. Neighbours
// of the same type, such as easy_reset and easy_cleanup, could be swapped without a compile error.
constexpr CurlLibrary MISSING{no_global_init,   no_easy_init,       no_easy_handle,    no_easy_handle,
                              no_easy_setopt,   no_easy_getinfo,    no_easy_strerror,  no_multi_init,
                              no_multi_handle,  no_multi_handle,    no_multi_perform,  no_multi_poll,
                              no_multi_info_read, no_multi_strerror, no_multi_cleanup, no_slist_append,
                              no_slist_free_all, no_url,            no_url_set,        no_url_get,
                              no_url_cleanup,   no_free};

#if defined(_WIN32)
const char* const LIBRARY_NAMES[] = {"libcurl-x64.dll", "libcurl.dll"};
using Handle = HMODULE;
// Only the application's folder and the system folder are searched: never the current directory
// or PATH, where anyone could leave a libcurl.dll of their own.
Handle open_library(const char* name) {
    return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}
void* find_symbol(Handle h, const char* name) { return reinterpret_cast<void*>(GetProcAddress(h, name)); }
std::string last_error(const char* name) { return std::string(name) + ": could not be loaded"; }
#else
#if defined(__APPLE__)
// The bare name goes through the loader's search path; the absolute one is tried only when that
// finds nothing.
const char* const LIBRARY_NAMES[] = {"libcurl.4.dylib", "/usr/lib/libcurl.4.dylib"};
#else
const char* const LIBRARY_NAMES[] = {"libcurl.so.4"};
#endif
using Handle = void*;
// RTLD_NOW makes an unresolvable dependency fail here rather than in the middle of a later call;
// RTLD_LOCAL keeps libcurl's symbols out of the lookup for other libraries.
Handle open_library(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }
void* find_symbol(Handle h, const char* name) { return dlsym(h, name); }
std::string last_error(const char* name) {
    // dlerror() clears its message when read, so it is called once, right after the dlopen that
    // failed.
    const char* why = dlerror();
    return why != nullptr ? std::string(why) : std::string(name) + ": could not be loaded";
}
#endif

struct Loaded {
    CurlLibrary table = MISSING;
    std::string error;
};

// Fn is deduced from the field, and nothing checks that the name belongs to it: a wrong pairing
// compiles and fails at the call. A missing symbol leaves the slot alone, and error keeps the
// first missing name.
template <typename Fn>
bool bind(Handle h, const char* name, Fn& slot, std::string& error) {
    void* symbol = find_symbol(h, name);
    if (symbol == nullptr) {
        if (error.empty()) error = std::string("libcurl has no ") + name;
        return false;
    }
    slot = reinterpret_cast<Fn>(symbol);
    return true;
}

Loaded load() {
    Loaded loaded;
    Handle h{};
    for (const char* name : LIBRARY_NAMES) {
        h = open_library(name);
        if (h) break;
        // Keeps the failure of the first name tried; later names do not overwrite it.
        if (loaded.error.empty()) loaded.error = last_error(name);
    }
    if (!h) return loaded;
    // A failure on an earlier name no longer matters, and a text left here would also keep bind()
    // from recording its own.
    loaded.error.clear();
    CurlLibrary t{};
    bool ok = true;
    // With &= the remaining symbols are still looked up after one is missing, unlike with &&.
    ok &= bind(h, "curl_global_init", t.global_init, loaded.error);
    ok &= bind(h, "curl_easy_init", t.easy_init, loaded.error);
    ok &= bind(h, "curl_easy_reset", t.easy_reset, loaded.error);
    ok &= bind(h, "curl_easy_cleanup", t.easy_cleanup, loaded.error);
    ok &= bind(h, "curl_easy_setopt", t.easy_setopt, loaded.error);
    ok &= bind(h, "curl_easy_getinfo", t.easy_getinfo, loaded.error);
    ok &= bind(h, "curl_easy_strerror", t.easy_strerror, loaded.error);
    ok &= bind(h, "curl_multi_init", t.multi_init, loaded.error);
    ok &= bind(h, "curl_multi_add_handle", t.multi_add_handle, loaded.error);
    ok &= bind(h, "curl_multi_remove_handle", t.multi_remove_handle, loaded.error);
    ok &= bind(h, "curl_multi_perform", t.multi_perform, loaded.error);
    ok &= bind(h, "curl_multi_poll", t.multi_poll, loaded.error);
    ok &= bind(h, "curl_multi_info_read", t.multi_info_read, loaded.error);
    ok &= bind(h, "curl_multi_strerror", t.multi_strerror, loaded.error);
    ok &= bind(h, "curl_multi_cleanup", t.multi_cleanup, loaded.error);
    ok &= bind(h, "curl_slist_append", t.slist_append, loaded.error);
    ok &= bind(h, "curl_slist_free_all", t.slist_free_all, loaded.error);
    ok &= bind(h, "curl_url", t.url, loaded.error);
    ok &= bind(h, "curl_url_set", t.url_set, loaded.error);
    ok &= bind(h, "curl_url_get", t.url_get, loaded.error);
    ok &= bind(h, "curl_url_cleanup", t.url_cleanup, loaded.error);
    ok &= bind(h, "curl_free", t.free, loaded.error);
    // Needed only for the version test below, so it stays a local and has no place in the table.
    curl_version_info_data* (*version_info)(CURLversion) = nullptr;
    ok &= bind(h, "curl_version_info", version_info, loaded.error);
    // A library too old for one of these is treated as missing; the handle stays open (unloading
    // a TLS stack mid-process is not worth the risk).
    if (!ok) return loaded;
    // The client relies on options of 7.85 (CURLOPT_PROTOCOLS_STR and the pre-request callback
    // among them); an older library would refuse them one by one.
    const curl_version_info_data* info = version_info(CURLVERSION_NOW);
    // version_num holds major, minor and patch in one byte each: 7.85.0 is 0x075500 (0x55 is 85)
    // and 7.84.0 is 0x075400, so a plain comparison orders versions.
    if (!info || info->version_num < MIN_CURL_VERSION) {
        loaded.error = std::string("libcurl 7.85.0 or newer is required, this system has ") +
                       (info && info->version ? info->version : "an unknown version");
        return loaded;
    }
    // TLS session keys written to a file would let anyone with that file read the traffic,
    // tokens included; an installed program does not offer that.
    if (is_packaged_build()) {
#if defined(_WIN32)
        _putenv_s("SSLKEYLOGFILE", "");
#else
        // Comes before global_init, since a TLS backend may open the key log while it starts.
        unsetenv("SSLKEYLOGFILE");
#endif
    }
    // Runs inside the call_once of loaded(), so no thread reaches libcurl through the table before
    // this has finished.
    if (t.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        loaded.error = "libcurl could not be initialised";
        return loaded;
    }
    loaded.table = t;
    return loaded;
}

// Concurrent first callers wait in call_once until load() is done. A failure it returns is kept
// like a success, so libcurl installed later is noticed only after a restart.
const Loaded& loaded() {
    static std::once_flag once;
    static Loaded value;
    std::call_once(once, [] { value = load(); });
    return value;
}

}  // namespace

const CurlLibrary& curl() { return loaded().table; }

// Asking for the error triggers the load as well, so an empty answer means that libcurl is open
// and initialised.
std::string curl_load_error() { return loaded().error; }

}  // namespace lumenfield
