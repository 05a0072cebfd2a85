// The device identifier: computed once from the host name, the architecture and a hardware
// address, then stored in the per-user configuration folder.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#if defined(__APPLE__)
#include <ifaddrs.h>
#include <net/if_dl.h>
#endif

#include "services/app_paths.h"
#include "services/digest.h"
#include "services/telemetry.h"
#include "services/telemetry_internal.h"

namespace lumenfield::telemetry::client {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr const char* MACHINE_ID_FILE = "machine-id.json";

bool is_machine_id(const std::string& s) {
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
}

std::optional<std::uint64_t> parse_mac(std::string_view text) {
    std::uint64_t value = 0;
    int digits = 0;
    for (char c : text) {
        if (c == ':' || c == '-') continue;
        int v;
        if (is_ascii_digit(c)) v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (is_space(c)) continue;
        else return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(v);
        if (++digits > 12) return std::nullopt;
    }
    if (digits != 12) return std::nullopt;
    return value;
}

// A hardware address of a network interface, preferring universally administered ones.
std::optional<std::uint64_t> hardware_address() {
    std::vector<std::uint64_t> found;
#if defined(__linux__)
    std::error_code ec;
    std::vector<fs::path> interfaces;
    for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) interfaces.push_back(entry.path());
    std::sort(interfaces.begin(), interfaces.end());
    for (const auto& dir : interfaces) {
        std::ifstream f(dir / "address");
        std::string line;
        if (!f || !std::getline(f, line)) continue;
        if (auto mac = parse_mac(line)) found.push_back(*mac);
    }
#elif defined(__APPLE__)
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* p = list; p; p = p->ifa_next) {
            if (!p->ifa_addr || p->ifa_addr->sa_family != AF_LINK) continue;
            auto* sdl = reinterpret_cast<sockaddr_dl*>(p->ifa_addr);
            if (sdl->sdl_alen != 6) continue;
            auto* bytes = reinterpret_cast<const unsigned char*>(LLADDR(sdl));
            std::uint64_t v = 0;
            for (int i = 0; i < 6; ++i) v = (v << 8) | bytes[i];
            found.push_back(v);
        }
        freeifaddrs(list);
    }
#endif
    constexpr std::uint64_t multicast_bit = 1ull << 40, local_bit = 1ull << 41;
    for (bool universal_only : {true, false}) {
        for (std::uint64_t mac : found) {
            if (mac == 0 || (mac & multicast_bit)) continue;
            if (universal_only && (mac & local_bit)) continue;
            return mac;
        }
    }
    return std::nullopt;
}

std::string compute_machine_id() {
    std::uint64_t node;
    if (auto mac = hardware_address()) {
        node = *mac;
    } else {
        // No readable hardware address: a random node marked as such by the multicast bit.
        node = (random_u64() & 0xffffffffffffull) | (1ull << 40);
    }
    std::string text = host_name() + "-" + machine_arch() + "-" + std::to_string(node);
    return sha256_hex(text).substr(0, 32);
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
    if (id.empty()) {
        try {
            id = compute_machine_id();
        } catch (...) {
            id = uuid4_hex();
        }
    }
    nlohmann::json doc = {{"machine_id", id}};
    if (!file.empty() && write_file_atomically(file, doc.dump(2) + "\n", true)) {
        unstored.clear();
    } else {
        unstored = id;
    }
    return id;
}

}  // namespace lumenfield::telemetry::client
