/*
 * Formats the five counts as text and rejects plane indices that fall outside them, with one
 * shared range check behind the per-axis ones.
 */
#include "core/dimensions.h"

#include <stdexcept>

namespace lumenfield {

std::string Dimensions::joined(const std::string& separator) const {
    return std::to_string(t) + separator + std::to_string(z) + separator + std::to_string(c) +
           separator + std::to_string(y) + separator + std::to_string(x);
}

namespace {
void check_one(const char* what, int64_t value, int64_t count) {
    // The count itself is already out of range: with 3 planes, 2 passes and 3 throws, naming [0,
    // 2]. A count of 0 rejects every index.
    if (value < 0 || value >= count) {
        throw std::invalid_argument(std::string(what) + " index " + std::to_string(value) +
                                    " out of range [0, " + std::to_string(count - 1) + "]");
    }
}
}  // namespace

void check_time_index(const Dimensions& d, int64_t t) { check_one("Time", t, d.t); }
void check_z_index(const Dimensions& d, int64_t z) { check_one("Z", z, d.z); }
void check_channel_index(const Dimensions& d, int64_t c) { check_one("Channel", c, d.c); }

void check_plane_indices(const Dimensions& d, int64_t t, int64_t z, int64_t c) {
    check_time_index(d, t);
    check_z_index(d, z);
    check_channel_index(d, c);
}

}  // namespace lumenfield
