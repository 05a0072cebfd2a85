#pragma once
#include <cstdint>
#include <string>

namespace lumenfield {

// The five counts every loader reports, in this order.
struct Dimensions {
    int64_t t = 1;
    int64_t z = 1;
    int64_t c = 1;
    int64_t y = 0;
    int64_t x = 0;

    bool operator==(const Dimensions&) const = default;

    // "1x3x2x1024x2048" with the given separator.
    std::string joined(const std::string& separator) const;
};

// Throws std::invalid_argument with the documented range messages; checks t, then z, then c.
void check_plane_indices(const Dimensions& dims, int64_t t, int64_t z, int64_t c);
void check_time_index(const Dimensions& dims, int64_t t);
void check_z_index(const Dimensions& dims, int64_t z);
void check_channel_index(const Dimensions& dims, int64_t c);

}  // namespace lumenfield
