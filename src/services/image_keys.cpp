/*
 * Builds the names under which an image's annotations are stored and looked up. The preferred name
 * is a hash of samples of the file's bytes; when there is none, a hash of canonical JSON holding a
 * locator, format and pixel size takes its place. A scope key then adds the plane's indices to
 * that name. Failures travel as empty strings from one step to the next: no fingerprint selects
 * the locator, no locator gives no key, and no key gives no scope. The hashed text must stay the
 * same byte for byte, or stored keys stop matching.
 */
#include "services/image_keys.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "services/annotation_workflow.h"
#include "services/digest.h"

namespace lumenfield {

namespace fs = std::filesystem;

namespace {

// Changing any of these changes every key that accounts already hold.
constexpr std::string_view FINGERPRINT_DOMAIN{"lumenfield-slide-fingerprint-v1\0", 32};
// 1 MiB. It is the read buffer, the length of each sample and, times three, the limit up to which
// a file is hashed whole.
constexpr uint64_t FINGERPRINT_CHUNK = 1048576;

// Writes v as 16 big-endian bytes, of which the upper eight stay zero. For 258 the loop sets
// out[15] to 2 and out[14] to 1.
std::string be128(uint64_t v) {
    std::string out(16, '\0');
    for (int i = 0; i < 8; ++i) out[15 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// Hashes the domain text, the size and then the content, either whole or as three samples, each
// preceded by its offset. The fixed-width numbers keep the boundaries between the parts
// unambiguous.
std::string fingerprint_file(const std::string& path, uint64_t size) {
    Sha256 digest;
    digest.update(FINGERPRINT_DOMAIN);
    digest.update(be128(size));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + path + "'");
    std::vector<char> buffer(FINGERPRINT_CHUNK);
    auto feed = [&](uint64_t offset, uint64_t count) {
        in.seekg(static_cast<std::streamoff>(offset));
        while (count > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(count, buffer.size()));
            in.read(buffer.data(), static_cast<std::streamsize>(want));
            const auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0) {
                if (in.bad()) throw std::runtime_error("read error in '" + path + "'");
                break;  // the file shrank meanwhile: hash what is there
            }
            digest.update({buffer.data(), got});
            count -= got;
        }
        // Reading up to the end sets the stream's fail bit, and a later seekg would then do
        // nothing. Clearing it lets the next sample be read.
        in.clear();
    };
    // Up to 3 MiB the three samples would cover or overlap the whole file, so it is read once from
    // start to end. A file of 4194304 bytes is sampled at 0, at 2097152 - 524288 = 1572864 and at
    // 3145728.
    if (size <= 3 * FINGERPRINT_CHUNK) {
        feed(0, size);
    } else {
        const uint64_t half = size / 2;
        const uint64_t offsets[] = {0, half > FINGERPRINT_CHUNK / 2 ? half - FINGERPRINT_CHUNK / 2 : 0,
                                    size - FINGERPRINT_CHUNK};
        for (uint64_t offset : offsets) {
            digest.update(be128(offset));
            feed(offset, FINGERPRINT_CHUNK);
        }
    }
    return digest.hex_digest();
}

// Absolute and lexically normalised, without a trailing separator; links stay as they are.
std::string absolute_normalised(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return path;
    p = p.lexically_normal();
    // lexically_normal keeps a trailing separator, so it is cut here; the size test leaves a bare
    // root as it is.
    std::string s = p.string();
    while (s.size() > 1 && s.back() == fs::path::preferred_separator) s.pop_back();
    return s;
}

std::string hash_canonical(const Json& record) { return sha256_hex(canonical_json(record)); }

}  // namespace

std::string SlideFingerprintCache::quick_slide_fingerprint(const std::string& path) {
    if (path.empty()) return "";
    std::error_code ec;
    // Resolving links first lets two names of one file share a cache entry.
    const fs::path resolved = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(resolved, ec)) return "";
    try {
        struct stat st {};
        if (::stat(resolved.c_str(), &st) != 0)
            throw std::runtime_error(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + resolved.string() + "'");
        const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        // A changed size or modification time makes a new key, so the file is hashed again.
        // Failures are not stored and are tried again at the next call.
        const auto key = std::make_tuple(resolved.string(), static_cast<uint64_t>(st.st_size), mtime_ns);
        if (auto it = _cache.find(key); it != _cache.end()) return it->second;
        std::string fingerprint = fingerprint_file(resolved.string(), static_cast<uint64_t>(st.st_size));
        _cache.emplace(key, fingerprint);
        return fingerprint;
    } catch (const std::exception& e) {
        std::cerr << "Warning: Failed to fingerprint slide: " << e.what() << "\n";
        return "";
    }
}

// Each member is taken only when it has the expected type; otherwise the field keeps the value it
// had before the call.
void ImageIdentity::take_metadata(const OrderedJson& metadata) {
    if (!metadata.is_object()) return;
    if (auto it = metadata.find("format"); it != metadata.end() && it->is_string()) format = it->get<std::string>();
    if (auto dims = metadata.find("dimensions"); dims != metadata.end() && dims->is_object()) {
        if (auto w = dims->find("width"); w != dims->end() && w->is_number_integer()) width = w->get<int64_t>();
        if (auto h = dims->find("height"); h != dims->end() && h->is_number_integer()) height = h->get<int64_t>();
    }
}

std::string remote_image_locator(const std::string& url) {
    // scheme ":" "//" netloc path ["?" query] ["#" fragment]
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return "";
    const std::string scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return "";
    for (char ch : scheme)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return "";
    if (url.compare(colon + 1, 2, "//") != 0) return "";
    const std::size_t netloc_start = colon + 3;
    const std::size_t netloc_end = std::min(url.find_first_of("/?#", netloc_start), url.size());
    std::string host = url.substr(netloc_start, netloc_end - netloc_start);
    // User details end at the last "@" and the port starts at the first ":" after it, so
    // "me@Host:8443" leaves "Host". A bracketed IPv6 address is handled apart because it has
    // colons of its own.
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (!host.empty() && host[0] == '[') {
        const std::size_t close = host.find(']');
        host = close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
    } else if (auto port = host.find(':'); port != std::string::npos) {
        host = host.substr(0, port);
    }
    if (host.empty()) return "";
    const std::size_t path_end = std::min(url.find_first_of("?#", netloc_end), url.size());
    // Only scheme and host are lower-cased, since the case of a path can matter to the server.
    return lower(scheme) + "://" + lower(host) + url.substr(netloc_end, path_end - netloc_end);
}

std::string annotation_image_identity_json(const ImageIdentity& image) {
    std::string locator = image.source_url ? remote_image_locator(*image.source_url) : "";
    if (locator.empty()) locator = image.display_name;
    if (locator.empty()) return "";
    return canonical_json(Json{{"format", image.format},
                               {"height", image.height},
                               {"identity_version", 2},
                               {"locator", locator},
                               {"width", image.width}});
}

std::string build_annotation_image_key(const std::string& fingerprint, const ImageIdentity& image) {
    if (!fingerprint.empty()) return fingerprint;
    const std::string identity = annotation_image_identity_json(image);
    return identity.empty() ? "" : sha256_hex(identity);
}

// Unlike the current key, this one takes the whole source address, query included, then the file
// path, then the display name. The order and the members must stay as they are, or the result no
// longer matches older keys.
std::string build_legacy_annotation_image_key(const ImageIdentity& image) {
    std::string locator = image.source_url && !image.source_url->empty() ? *image.source_url
                          : !image.file_path.empty()                    ? image.file_path
                                                                         : image.display_name;
    if (locator.empty()) return "";
    std::error_code ec;
    // Only a locator that names something on this disk is made absolute; a web address normally
    // does not and is hashed as written.
    if (fs::exists(locator, ec)) locator = absolute_normalised(locator);
    return hash_canonical(Json{{"display_name", image.display_name},
                               {"format", image.format},
                               {"height", image.height},
                               {"locator", locator},
                               {"width", image.width}});
}

std::string annotation_scope_key(const std::string& image_key, int64_t t, int64_t z, int64_t c) {
    if (image_key.empty()) return "";
    return image_key + ":t" + std::to_string(t) + ":z" + std::to_string(z) + ":c" + std::to_string(c);
}

// Gaps are not filled: markers 1, 2 and 7 give 8. Starting from 0 also keeps a negative number
// from pulling the result below 1.
int64_t next_annotation_marker_number(const Json& annotations) {
    int64_t highest = 0;
    if (annotations.is_array())
        for (const Json& a : annotations) {
            if (!a.is_object()) continue;
            // Range-checked: a marker number the service made up cannot overflow the next one.
            highest = std::max(highest, annotation_marker_number(a));
        }
    return highest + 1;
}

}  // namespace lumenfield
