/*
 * Burns a scale bar with its label into the pixels of an 8-bit image. The whole layout is computed
 * from the picture size and the chosen bar before the first pixel is written, so a refusal leaves
 * the image untouched. Then the box is darkened, the label drawn from a small bitmap font and the
 * bar filled below it; this order matters, as the darkening would dim text and bar drawn earlier.
 */
#include "core/scale_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace lumenfield {

namespace {

// 5 x 7 glyphs of the characters a label uses, one byte per row, bit 4 the leftmost column.
struct Glyph {
    char ch;
    uint8_t rows[7];
};
// A label character without an entry leaves its cell blank, so a new unit or symbol needs a glyph
// here.
constexpr Glyph GLYPHS[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'u', {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D}},
    {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}}, {'e', {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
};

const Glyph* glyph(char ch) {
    for (const Glyph& g : GLYPHS)
        if (g.ch == ch) return &g;
    return nullptr;  // a space, or anything else: blank
}

}  // namespace

bool draw_scale_bar(NdArray& image, double um_per_pixel) {
    // Pixel addresses are computed from width and channels alone, which holds only for contiguous
    // data.
    if (image.dtype() != DType::u8 || (image.ndim() != 2 && image.ndim() != 3) || !image.is_contiguous()) return false;
    const int64_t height = image.dim(0), width = image.dim(1);
    const int64_t channels = image.ndim() == 3 ? image.dim(2) : 1;
    if (width < 40 || height < 30) return false;
    // The bar aims at about a fifth of the picture width; the length actually drawn is the one the
    // choice returns.
    const auto bar = choose_scale_bar(um_per_pixel, static_cast<double>(width) * 0.2);
    if (!bar) return false;
    // Sizes grow with the shorter side. At 1200 x 900 the text scale is 2, the bar 6 pixels thick,
    // the padding 8 and the margin 22, so the box is 14 + 6 + 24 = 44 pixels high.
    const int64_t text_scale = std::max<int64_t>(1, std::min(width, height) / 400);
    const int64_t bar_length = std::max<int64_t>(1, std::llround(bar->length_px));
    const int64_t thickness = std::max<int64_t>(2, std::min(width, height) / 150);
    const int64_t pad = 4 * text_scale;
    // Each character takes a cell of 6 columns: 5 for the glyph and 1 as the gap.
    const int64_t text_width = static_cast<int64_t>(bar->label.size()) * 6 * text_scale;
    const int64_t box_width = std::max(bar_length, text_width) + 2 * pad;
    const int64_t box_height = 7 * text_scale + thickness + 3 * pad;
    const int64_t margin = std::max<int64_t>(4, std::min(width, height) / 40);
    const int64_t x0 = width - margin - box_width, y0 = height - margin - box_height;
    // A long label or bar can still exceed a small picture; drawing it would write outside the
    // buffer.
    if (x0 < 0 || y0 < 0) return false;
    uint8_t* px = image.ptr<uint8_t>();
    auto at = [&](int64_t x, int64_t y) { return px + (y * width + x) * channels; };
    auto fill = [&](int64_t x, int64_t y, uint8_t v) {
        uint8_t* p = at(x, y);
        for (int64_t c = 0; c < channels; ++c) p[c] = v;
    };
    for (int64_t y = y0; y < y0 + box_height; ++y)  // the dark box keeps the bar readable on bright images
        for (int64_t x = x0; x < x0 + box_width; ++x) {
            uint8_t* p = at(x, y);
            // Keeps two fifths of the brightness, so 255 becomes 102 and the picture stays visible
            // through the box.
            for (int64_t c = 0; c < channels; ++c) p[c] = static_cast<uint8_t>(p[c] * 2 / 5);
        }
    const int64_t text_x = x0 + (box_width - text_width) / 2, text_y = y0 + pad;
    for (std::size_t i = 0; i < bar->label.size(); ++i) {
        const Glyph* g = glyph(bar->label[i]);
        if (g == nullptr) continue;
        for (int64_t r = 0; r < 7; ++r)
            for (int64_t col = 0; col < 5; ++col)
                if (g->rows[r] & (0x10 >> col))
                    for (int64_t dy = 0; dy < text_scale; ++dy)
                        for (int64_t dx = 0; dx < text_scale; ++dx)
                            fill(text_x + (static_cast<int64_t>(i) * 6 + col) * text_scale + dx,
                                 text_y + r * text_scale + dy, 255);
    }
    const int64_t bar_x = x0 + (box_width - bar_length) / 2, bar_y = text_y + 7 * text_scale + pad;
    for (int64_t y = bar_y; y < bar_y + thickness; ++y)
        for (int64_t x = bar_x; x < bar_x + bar_length; ++x) fill(x, y, 255);
    return true;
}

}  // namespace lumenfield
