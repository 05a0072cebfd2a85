// The device identifier: a random identifier made once and stored in the per-user configuration
// folder. Nothing about the machine goes into it: a digest of a host name or hardware address can
// be reversed by trying the few candidates there are.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "services/app_paths.h"
#include "services/digest.h"
#include "services/telemetry.h"
#include "services/telemetry_internal.h"

namespace lumenfield::telemetry::client {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr const char* MACHINE_ID_FILE = "machine-id.json";
// Marks an identifier made at random. Earlier versions stored one derived from the machine; such
// an identifier is replaced once.
constexpr const char* ORIGIN_KEY = "origin";
constexpr const char* RANDOM_ORIGIN = "random";

bool is_machine_id(const std::string& s) {
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
}

std::string read_stored_machine_id(const fs::path& file) {
    std::error_code ec;
    if (file.empty() || !fs::is_regular_file(file, ec) || fs::file_size(file, ec) > 64 * 1024) return {};
    std::ifstream f(file, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    auto it = doc.find("machine_id");
    if (it == doc.end() || !it->is_string()) return {};
    auto origin = doc.find(ORIGIN_KEY);
    if (origin == doc.end() || *origin != RANDOM_ORIGIN) return {};
    std::string id = it->get<std::string>();
    return is_machine_id(id) ? id : std::string();
}

}  // namespace

std::string get_machine_id() {
    static std::mutex mutex;
    static std::string unstored;  // this run's value when it could not be stored
    std::lock_guard lock(mutex);
    fs::path dir = user_config_dir();
    fs::path file = dir.empty() ? fs::path() : dir / MACHINE_ID_FILE;
    try {
        if (std::string stored = read_stored_machine_id(file); !stored.empty()) return stored;
    } catch (...) {
    }
    std::string id = unstored;
    if (id.empty()) id = uuid4_hex();
    nlohmann::json doc = {{"machine_id", id}, {ORIGIN_KEY, RANDOM_ORIGIN}};
    if (!file.empty() && write_file_atomically(file, doc.dump(2) + "\n", true)) {
        unstored.clear();
    } else {
        unstored = id;
    }
    return id;
}

}  // namespace lumenfield::telemetry::client
