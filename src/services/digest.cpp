/*
 * Computes SHA-256 digests with OpenSSL and draws random bytes for identifiers and numbers. The
 * random functions share fill_random(), which tries the operating system's generator, then
 * OpenSSL, then std::random_device, and the textual results go through to_hex(). A Sha256 object
 * is fed by update() as often as needed and finished once by hex_digest(); OpenSSL failures while
 * hashing are thrown as std::runtime_error.
 */
#include "services/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <vector>

#if defined(__linux__) || defined(__APPLE__)
#include <sys/random.h>
#include <unistd.h>
#endif

namespace lumenfield {

namespace {

std::string to_hex(const unsigned char* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // High nibble first: the byte 0xa7 becomes "a7".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

// The operating system's own generator. Preferred to OpenSSL's: the first RAND_bytes of a process
// reads OpenSSL's configuration and starts its providers, several milliseconds of every start-up
// (the telemetry session identifier is drawn before the window shows).
bool fill_from_system(unsigned char* data, std::size_t n) {
#if defined(__linux__)
    while (n > 0) {
        // getrandom may deliver fewer bytes than asked for, so the loop continues with the rest.
        const ssize_t got = getrandom(data, n, 0);
        if (got < 0) {
            // A signal arrived before any byte did; that is no failure of the generator.
            if (errno == EINTR) continue;
            return false;
        }
        data += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
#elif defined(__APPLE__)
    while (n > 0) {
        const std::size_t chunk = n < 256 ? n : 256;  // getentropy's limit per call
        if (getentropy(data, chunk) != 0) return false;
        data += chunk;
        n -= chunk;
    }
    return true;
#else
    (void)data;
    (void)n;
    return false;
#endif
}

// Each fallback starts again at the first byte, so whatever a failed source had partly written is
// overwritten.
void fill_random(unsigned char* data, std::size_t n) {
    if (fill_from_system(data, n)) return;
    if (RAND_bytes(data, static_cast<int>(n)) == 1) return;
    // The system generator failed; std::random_device is still non-deterministic here.
    std::random_device rd;
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(rd());
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    return to_hex(md, len);
}

Sha256::Sha256() : _ctx(EVP_MD_CTX_new()) {
    if (!_ctx || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(_ctx), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        // EVP_MD_CTX_free accepts null, which covers a failed allocation.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(_ctx));
        throw std::runtime_error("SHA-256 digest failed");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(_ctx)); }

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(_ctx), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 digest failed");
}

std::string Sha256::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(_ctx), md, &len) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    return to_hex(md, len);
}

std::string random_hex(std::size_t count) {
    std::vector<unsigned char> buf(count);
    fill_random(buf.data(), buf.size());
    return to_hex(buf.data(), buf.size());
}

std::string uuid4_hex() {
    unsigned char b[16];
    fill_random(b, sizeof b);
    // Keeps the low four bits and forces the high nibble: 0xb7 becomes 0x47, so the 13th digit of
    // the result is 4.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    // Sets the top two bits to 10: 0xff becomes 0xbf, so the 17th digit is 8, 9, a or b. 122
    // random bits remain.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return to_hex(b, sizeof b);
}

std::uint64_t random_u64() {
    unsigned char b[8];
    fill_random(b, sizeof b);
    std::uint64_t v = 0;
    // The first byte ends up as the most significant one.
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
}

}  // namespace lumenfield
