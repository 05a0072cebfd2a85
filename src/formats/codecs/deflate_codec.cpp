#include "formats/codecs/deflate_codec.h"

#include <zlib.h>

#include <limits>
#include <string>

namespace lumenfield::codecs {

std::size_t inflate_into(std::span<const std::byte> data, std::span<std::byte> out) {
    // Tiles are far below 4 GiB, so one call of each size suffices.
    constexpr std::size_t LIMIT = std::numeric_limits<uInt>::max();
    if (data.size() > LIMIT || out.size() > LIMIT) throw DeflateError("the stream is too large");
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw DeflateError("cannot start zlib");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    const std::size_t produced = out.size() - zs.avail_out;
    const std::string message = zs.msg ? zs.msg : "";
    inflateEnd(&zs);
    // Z_BUF_ERROR: the output is full (more data follows) or the input ended early; either way
    // what was produced is valid.
    if (rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        throw DeflateError("damaged deflate data" + (message.empty() ? std::string() : ": " + message));
    return produced;
}

}  // namespace lumenfield::codecs
