#pragma once
// What the development server can honestly say about an image it was sent: its size and mean
// brightness, decoded from a Base64 JPEG.
#include <optional>
#include <string>
#include <string_view>

namespace lumenfield::devserver {

// Standard Base64 with padding (white space ignored); nullopt when malformed.
std::optional<std::string> decode_base64(std::string_view text);

struct ImageSummary {
    int width = 0;
    int height = 0;
    int components = 0;
    double mean_brightness = 0.0;  // 0..255 over all samples
};

// nullopt when the bytes are not a decodable JPEG.
std::optional<ImageSummary> summarize_jpeg(const std::string& bytes);

}  // namespace lumenfield::devserver
