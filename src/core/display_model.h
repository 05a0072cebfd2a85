#pragma once
// What a viewer shows of raw samples: display settings per channel (limits, gamma, invert, colour
// table), composites of several channels, and what goes with them (automatic limits, histogram,
// pixel read-out, scale bar, channel names). Plain functions on planes or regions of samples, so
// the window, the command line and a tiled view share one mapping from raw values to RGB.
//
// The mapping of one sample v of a channel with limits [min, max]:
//   t = clip((v - min) / (max - min), 0, 1); t = 1 - t when inverted; level = t^(1 / gamma) x 255;
// the level goes through the channel's colour table, and the colours of the channels shown are
// added and clipped. Without limits of its own a channel takes the documented stretch of each
// plane (min and max of the plane's finite samples; unsigned 8-bit planes as they are), so a
// channel nobody touched shows exactly what the plain display shows.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/display_conversion.h"
#include "core/metadata.h"
#include "core/ndarray.h"
#include "core/resample.h"

namespace lumenfield {

enum class ColourTable { grey, red, green, blue, cyan, magenta, yellow, inferno };

inline constexpr std::array<ColourTable, 8> ALL_COLOUR_TABLES = {
    ColourTable::grey, ColourTable::red,     ColourTable::green,  ColourTable::blue,
    ColourTable::cyan, ColourTable::magenta, ColourTable::yellow, ColourTable::inferno};

// "grey", "red", ..., "inferno".
std::string colour_table_name(ColourTable table);
// Case-insensitive; "gray" is taken for "grey". None for an unknown name.
std::optional<ColourTable> parse_colour_table(std::string_view name);
// The colour of level 0..255 (out-of-range levels are clamped).
std::array<uint8_t, 3> colour_table_rgb(ColourTable table, int level);
// The colour a channel starts with in a composite of `count` channels: two channels green and
// magenta, three red, green and blue, more blue, green, red, magenta, cyan, yellow, grey, ...
ColourTable default_composite_colour(int64_t channel, int64_t count);

struct DisplayLimits {
    double min = 0.0;
    double max = 0.0;
    bool operator==(const DisplayLimits&) const = default;
};

struct ChannelDisplay {
    std::optional<DisplayLimits> limits;  // none: the documented stretch of each plane
    double gamma = 1.0;                   // > 0
    bool invert = false;
    ColourTable colour = ColourTable::grey;

    // Limits, gamma and invert back to the documented stretch; the colour stays.
    void reset() {
        limits.reset();
        gamma = 1.0;
        invert = false;
    }
    bool is_documented_stretch() const {
        return !limits && gamma == 1.0 && !invert && colour == ColourTable::grey;
    }
    bool operator==(const ChannelDisplay&) const = default;
};

// The limits the documented stretch takes for a plane: 0..255 for unsigned 8 bits, else the
// minimum and maximum of the finite samples; none when no sample is finite.
std::optional<DisplayLimits> documented_limits(const NdArray& plane);

// The low and high percentiles of the plane's finite samples by numpy's default (linear) rule
// (exact for every plane of up to AUTO_EXACT_SAMPLES samples and for 8- and 16-bit integers; larger
// planes of other types are read through every n-th row and column). When both come out equal
// (a constant plane) the maximum is the minimum + 1, so the plane shows dark, not white. None when
// no sample is finite.
inline constexpr int64_t AUTO_EXACT_SAMPLES = int64_t{1} << 24;
std::optional<DisplayLimits> auto_limits(const NdArray& plane, double low_percent = 0.1,
                                         double high_percent = 99.9);

// Counts of the finite samples in `bins` equal bins over [range.min, range.max] (samples outside
// are counted in the first or last bin). Colour samples count one each.
std::vector<uint64_t> sample_histogram(const NdArray& plane, DisplayLimits range, int bins);

// One channel to show: its plane (Y x X, or Y x X x 3 / 4 for a colour image whose colours are
// kept and which takes the limits, gamma and invert for all three samples) and its settings.
struct DisplayLayer {
    NdArray plane;
    ChannelDisplay display;
    // The file's channel the plane is of, for those that read more of it (a tiled view); -1 when
    // not said.
    int64_t channel = -1;
};

// 1 (grey) when the layers are one 2-D plane in the grey table, else 3 (RGB).
int64_t display_output_channels(const std::vector<DisplayLayer>& layers);

// Renders the layers at the size plan_display(layers[0].plane, max_display_size) gives, writing
// row y of the result (width x display_output_channels samples) to out + y * out_row_stride.
// A single layer under the documented stretch goes through the plain display pipeline, so it is
// the same picture byte for byte. Heavy work runs on the shared worker pool. Throws
// std::invalid_argument for no layers, layers of different sizes or a gamma that is not positive.
void render_layers_into(const std::vector<DisplayLayer>& layers, int64_t max_display_size,
                        ResampleFilter filter, uint8_t* out, int64_t out_row_stride);

struct RenderedDisplay {
    NdArray pixels;  // u8, (h, w) or (h, w, 3), contiguous
    double scale_x = 1.0;
    double scale_y = 1.0;
};
RenderedDisplay render_layers(const std::vector<DisplayLayer>& layers, int64_t max_display_size,
                              ResampleFilter filter);

// The raw samples of a plane at source pixel (x, y): one value, or three for a colour plane
// (alpha left out). Empty outside the plane.
std::vector<double> sample_values(const NdArray& plane, int64_t x, int64_t y);
// A raw value as the file holds it: integers in full, floats with up to 6 significant digits.
std::string format_sample_value(double value, DType dtype);

// One channel's part of the read-out.
struct ReadoutChannel {
    std::string name;
    std::vector<double> values;
    DType dtype = DType::u16;
};
// "x 120  y 45 px" (source pixels), then " (38.40, 14.40 um)" when calibrated, then for each channel
// "  |  NAME: V" (three values as "R, G, B" for a colour plane).
std::string pixel_readout_text(int64_t x, int64_t y, const OrderedJson& calibration,
                               const std::vector<ReadoutChannel>& channels);

// A scale bar of a round length (1, 2 or 5 x 10^k micrometres) at most max_pixels long on screen.
struct ScaleBar {
    double length_um = 0.0;
    double length_px = 0.0;  // screen pixels
    std::string label;       // "50 um", "0.5 um", "2 mm"
};
// None without a positive size or when no round length fits.
std::optional<ScaleBar> choose_scale_bar(double um_per_screen_pixel, double max_pixels);

// The names of the channels from the metadata's acquisition "Channels" entry when it lists exactly
// `count` of them (a name is cut before its first " (" or " / " detail), else "Channel 1", ...
std::vector<std::string> channel_names(const MetadataRecord& metadata, int64_t count);

// The frame playback shows `elapsed_ms` after it started at `start` (of `count` frames, looping) at
// `fps` frames a second. Computed from the time, not counted from ticks: when a read takes
// longer than a frame, the frames it overran are skipped instead of shown late.
int64_t playback_frame(int64_t start, double elapsed_ms, double fps, int64_t count);

// One --channel argument of the command line: C:COLOUR[:MIN-MAX|:auto][:gamma=G][:invert].
struct ChannelSpec {
    int64_t channel = 0;  // zero-based
    ChannelDisplay display;
    bool auto_limits = false;
};
// Throws std::invalid_argument with a message naming what is wrong.
ChannelSpec parse_channel_spec(std::string_view text);

}  // namespace lumenfield
