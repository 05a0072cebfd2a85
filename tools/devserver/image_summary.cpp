/*
 * Turns Base64 text into bytes, and decodes a JPEG held in memory to obtain its dimensions and the
 * mean of its samples. The two public functions do not call each other; the string from
 * decode_base64 has the form summarize_jpeg takes. Both report bad input as nullopt. On the JPEG
 * side, a fatal libjpeg error leaves by longjmp to a single cleanup point in summarize_jpeg, and
 * pixels are read one row at a time into a reused buffer.
 */
#include "image_summary.h"

#include <csetjmp>
#include <cstdio>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

namespace lumenfield::devserver {

// White space is dropped first, then each group of four characters gives 24 bits: "TWFu" is 19,
// 22, 5, 46 and yields "Man", while "TQ==" has pad 2 and yields only "M". Empty text gives an
// empty string, not nullopt.
std::optional<std::string> decode_base64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean.push_back(c);
    if (clean.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(clean.size() / 4 * 3);
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = clean[i + static_cast<std::size_t>(k)];
            if (c == '=') {
                // Padding only at the very end, and at most two.
                if (i + 4 != clean.size() || k < 2) return std::nullopt;
                v[k] = 0;
                ++pad;
            } else {
                // Once padding has begun, only more padding may follow, so "TQ=A" is refused.
                if (pad) return std::nullopt;
                v[k] = value(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<char>((triple >> 16) & 0xff));
        if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(triple & 0xff));
    }
    return out;
}

namespace {

struct ErrorManager {
    // Must stay the first member: on_error receives a pointer to this base and casts it back to
    // ErrorManager.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg requires error_exit not to return, and its default handler ends the process; jumping
// back to summarize_jpeg keeps the server running.
void on_error(j_common_ptr info) {
    auto* mgr = reinterpret_cast<ErrorManager*>(info->err);
    std::longjmp(mgr->jump, 1);
}

void no_message(j_common_ptr) {}

}  // namespace

std::optional<ImageSummary> summarize_jpeg(const std::string& bytes) {
    if (bytes.size() < 4) return std::nullopt;
    jpeg_decompress_struct info{};
    ErrorManager err{};
    // jpeg_std_error fills in the whole handler table, so the overrides must come after it, and
    // all of it before jpeg_create_decompress, which can itself report an error.
    info.err = jpeg_std_error(&err.base);
    err.base.error_exit = on_error;
    err.base.output_message = no_message;
    // Nothing with a destructor may live across setjmp; the row buffer is malloc'd by libjpeg.
    if (setjmp(err.jump)) {
        // Works however far decoding got: info starts zeroed, and destroying an object that has no
        // memory manager yet does nothing.
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    // Guard against absurd sizes before decoding.
    if (info.image_width == 0 || info.image_height == 0 ||
        static_cast<unsigned long long>(info.image_width) * info.image_height > 100ull * 1000 * 1000) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_start_decompress(&info);
    const int row_len = static_cast<int>(info.output_width * static_cast<unsigned>(info.output_components));
    // The row belongs to libjpeg's image pool, so no path frees it by hand.
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                static_cast<JDIMENSION>(row_len), 1);
    double sum = 0.0;
    while (info.output_scanline < info.output_height) {
        jpeg_read_scanlines(&info, row, 1);
        // Every component counts equally, with no luma weighting: an RGB pixel of 255, 0, 0
        // contributes a mean of 85.
        for (int i = 0; i < row_len; ++i) sum += row[0][i];
    }
    ImageSummary s;
    s.width = static_cast<int>(info.output_width);
    s.height = static_cast<int>(info.output_height);
    s.components = info.output_components;
    double count = static_cast<double>(row_len) * info.output_height;
    s.mean_brightness = count > 0 ? sum / count : 0.0;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return s;
}

}  // namespace lumenfield::devserver
