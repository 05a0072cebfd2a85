#include "thumbnail_command.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>

#include "core/dimensions.h"
#include "core/display_model.h"
#include "core/file_handler.h"
#include "core/image_loader.h"
#include "core/image_writers.h"
#include "core/resample.h"
#include "formats/base_loader.h"
#include "cli_options.h"
#include "render_command.h"

namespace lumenfield {

namespace {

// Channels a composite thumbnail mixes at most: more would read more planes for a picture whose
// colours are already saturated.
constexpr int64_t THUMBNAIL_MAX_CHANNELS = 8;

}  // namespace

int cmd_thumbnail(const std::vector<std::string>& args) {
    std::optional<std::string> file, output;
    int64_t size = 256;
    std::vector<std::string> positional;
    for (ArgumentWalker w(args); w.next();) {
        const std::string& a = w.word();
        if (a == "--size" || a == "-s") size = w.integer();
        else if (a == "-o" || a == "--output") output = w.value();
        else if (!a.empty() && a[0] == '-' && a != "-") throw CommandLineError("unknown option " + a);
        else positional.push_back(a);
    }
    // FILE OUT as the thumbnailer entry passes them; -o OUT like the other commands.
    if (positional.size() == 2 && !output) output = positional[1];
    else if (positional.size() != 1) throw CommandLineError("thumbnail takes FILE and OUT.png");
    file = positional[0];
    if (!output || output->empty()) throw CommandLineError("thumbnail needs OUT.png");
    if (size < 1 || size > THUMBNAIL_MAX_SIZE)
        throw CommandLineError("--size must be 1 to " + std::to_string(THUMBNAIL_MAX_SIZE));

    auto loader = create_loader(*file);
    const Dimensions dims = loader->get_dimensions();
    check_plane_indices(dims, 0, 0, 0);
    // Each plane from the smallest level still `size` on its long side: a slide's full
    // resolution is never decoded for a thumbnail.
    std::vector<DisplayLayer> layers;
    layers.push_back(DisplayLayer{read_picture_slice(*loader, size, 0, 0, 0), ChannelDisplay{}, 0});
    // Several grey channels show as the window's composite; a colour plane (RGB channels of
    // their own) shows as it is.
    if (dims.c > 1 && layers.front().plane.ndim() == 2) {
        const int64_t count = std::min(dims.c, THUMBNAIL_MAX_CHANNELS);
        for (int64_t c = 1; c < count; ++c)
            layers.push_back(DisplayLayer{read_picture_slice(*loader, size, 0, 0, c), ChannelDisplay{}, c});
        for (DisplayLayer& layer : layers) layer.display.colour = default_composite_colour(layer.channel, count);
    }
    loader->close();
    RenderedDisplay rendered = render_layers(layers, size, ResampleFilter::lanczos);
    make_square_pixels(rendered, layers.front().plane);
    // The display planner may land a pixel short of the size (it rounds down after reducing each
    // axis by a whole step); file managers expect the long side to be exactly the size asked for.
    const NdArray& plane = layers.front().plane;
    const int64_t long_side = std::max(plane.dim(0), plane.dim(1));
    const double scale = static_cast<double>(std::min(size, long_side)) / static_cast<double>(long_side);
    const auto side = [scale](int64_t n) { return std::max<int64_t>(1, std::llround(static_cast<double>(n) * scale)); };
    const int64_t width = side(plane.dim(1)), height = side(plane.dim(0));
    if (rendered.pixels.dim(1) != width || rendered.pixels.dim(0) != height)
        rendered.pixels = resample_u8(rendered.pixels, width, height, ResampleFilter::lanczos);
    write_png(*output, rendered.pixels);
    return 0;
}

}  // namespace lumenfield
