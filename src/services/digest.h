#pragma once
// SHA-256 digests and random identifiers.
#include <cstdint>
#include <string>
#include <string_view>

namespace lumenfield {

// Lower-case hexadecimal SHA-256 of the bytes (64 digits).
std::string sha256_hex(std::string_view bytes);

// SHA-256 over data fed in pieces (a file read in chunks).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // Lower-case hexadecimal; the object cannot be fed afterwards.
    std::string hex_digest();

private:
    void* _ctx;  // EVP_MD_CTX
};

// `count` random bytes from the system's cryptographic generator, as lower-case hexadecimal.
std::string random_hex(std::size_t count);

// A random (version 4) UUID as 32 lower-case hexadecimal digits without hyphens.
std::string uuid4_hex();

// A random 64-bit number from the cryptographic generator.
std::uint64_t random_u64();

}  // namespace lumenfield
