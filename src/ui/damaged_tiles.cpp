/*
 * Reads the shown plane in one go and, when that fails, rebuilds it from pieces read one by one at
 * the same level and position. A piece that fails is recorded and its area stays zero, while the
 * others are copied into place. The first error is kept throughout and thrown whenever the rebuild
 * is impossible or yields nothing.
 */
#include "ui/damaged_tiles.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "formats/base_loader.h"

namespace lumenfield {

namespace {

constexpr int64_t DEFAULT_PIECE = 512;
// Small stored tiles are read several at a time: a level is never read in more pieces than this.
constexpr int64_t MAX_PIECES = 4096;

// Copies row by row, because the rows of `out` are longer than those of the part. With 8-bit RGB,
// an output 1000 pixels wide and x = 512, each output row takes 3000 bytes and the part starts
// 1536 bytes into it. Nothing is checked here: the caller must ensure equal type and dimensions,
// and that the part fits.
void copy_into(NdArray& out, const NdArray& part, int64_t x, int64_t y) {
    const NdArray src = part.contiguous();
    const int64_t samples = src.ndim() == 3 ? src.dim(2) : 1;
    const std::size_t row_bytes = static_cast<std::size_t>(src.dim(1) * samples) * src.itemsize();
    const std::size_t out_row = static_cast<std::size_t>(out.dim(1) * samples) * out.itemsize();
    const std::size_t offset = static_cast<std::size_t>(x * samples) * out.itemsize();
    for (int64_t r = 0; r < src.dim(0); ++r)
        std::memcpy(out.data() + static_cast<std::size_t>(y + r) * out_row + offset,
                    src.data() + static_cast<std::size_t>(r) * row_bytes, row_bytes);
}

}  // namespace

ShownPlane read_shown_plane(ImageLoader& loader) {
    try {
        return {loader.get_shown_slice(), {}};
    } catch (const std::exception&) {
        // Kept because later failures, such as a missing level, would say less about what went
        // wrong than this first one.
        const std::exception_ptr original = std::current_exception();
        BaseLoader* base = loader.loader();
        PyramidAccess* pyramid = base != nullptr ? loader_pyramid(*base) : nullptr;
        if (pyramid == nullptr) std::rethrow_exception(original);
        int64_t level = 0;
        Dimensions d;
        try {
            level = loader.shown_level().value_or(0);
            d = pyramid->get_level_dimensions(level);
        } catch (...) {
            std::rethrow_exception(original);
        }
        if (d.x <= 0 || d.y <= 0) std::rethrow_exception(original);
        int64_t tw = DEFAULT_PIECE, th = DEFAULT_PIECE;
        if (auto stored = pyramid->level_tile_size(level); stored && stored->width > 0 && stored->height > 0) {
            tw = stored->width;
            th = stored->height;
        }
        // Whole stored tiles per piece, so a damaged tile spoils no piece but its own group.
        int64_t group = 1;
        while (((d.x + tw * group - 1) / (tw * group)) * ((d.y + th * group - 1) / (th * group)) > MAX_PIECES) ++group;
        // The group is the smallest whose piece count stays within MAX_PIECES. A level of 100000 x
        // 100000 with 512-pixel tiles needs 196 x 196 = 38416 pieces at group 1, 66 x 66 = 4356 at
        // group 3 and 49 x 49 = 2401 at group 4, so pieces are 2048 pixels wide.
        const int64_t pw = tw * group, ph = th * group;
        NdArray out;
        std::vector<DamagedTile> damaged;
        const int64_t t = loader.current_t(), z = loader.current_z(), c = loader.current_c();
        for (int64_t y = 0; y < d.y; y += ph) {
            for (int64_t x = 0; x < d.x; x += pw) {
                // Pieces at the right and bottom edges are cut to the level's size.
                const int64_t w = std::min(pw, d.x - x), h = std::min(ph, d.y - y);
                try {
                    const NdArray part = pyramid->read_region(level, x, y, w, h, t, z, c);
                    // copy_into() relies on these sizes, so a piece of another shape is treated as
                    // damaged, not copied.
                    if (part.ndim() < 2 || part.dim(0) != h || part.dim(1) != w) throw std::runtime_error("unexpected tile shape");
                    // Pixel type and sample count are known only once a piece has been read, so
                    // the first good one decides them. Starting from zeros also leaves blank the
                    // pieces that failed before it.
                    if (!out.valid()) {
                        Shape shape = part.shape();
                        shape[0] = d.y;
                        shape[1] = d.x;
                        out = NdArray::zeros(part.dtype(), shape);
                    }
                    if (part.dtype() != out.dtype() || part.ndim() != out.ndim()) throw std::runtime_error("unexpected tile type");
                    copy_into(out, part, x, y);
                } catch (const std::exception& e) {
                    // Column and row count stored tiles, not pieces: with 512-pixel tiles in
                    // groups of 4, the piece at x = 4096 is column 8, the first tile of its group.
                    // The area covers the whole piece.
                    damaged.push_back({level, x / tw, y / th, QRect(static_cast<int>(x), static_cast<int>(y),
                                                                    static_cast<int>(w), static_cast<int>(h)),
                                       e.what()});
                }
            }
        }
        if (!out.valid()) std::rethrow_exception(original);
        return {out, damaged};
    }
}

QString damaged_tiles_message(const std::vector<DamagedTile>& damaged) {
    if (damaged.empty()) return {};
    const DamagedTile& first = damaged.front();
    // The error text is filled in last, so a percent sign followed by a digit in it is not taken
    // for a place marker.
    QString text = QStringLiteral("Level %1, tile (%2, %3) could not be read: %4")
                       .arg(first.level)
                       .arg(first.column)
                       .arg(first.row)
                       .arg(QString::fromStdString(first.error));
    // Only the first failure in row order is named; three damaged entries add " (and 2 more)".
    if (damaged.size() > 1) text += QStringLiteral(" (and %1 more)").arg(damaged.size() - 1);
    text += QStringLiteral(". Damaged areas are shown hatched.");
    return text;
}

}  // namespace lumenfield
