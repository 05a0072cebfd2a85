/*
 * Renders one or more channels of an image into a single PNG. Each channel option becomes a layer
 * holding its plane and display settings; the layers are mixed into one picture, which is then
 * brought to square pixels and, on request, given a scale bar. That order matters, because the
 * bar's length depends on the final horizontal scale. The loader stays open until the metadata for
 * the bar has been read, and the file is written last, so an earlier failure leaves no new
 * picture.
 */
#include "render_command.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "core/dimensions.h"
#include "core/display_model.h"
#include "core/file_handler.h"
#include "core/image_loader.h"
#include "core/image_writers.h"
#include "core/resample.h"
#include "core/scale_bar.h"
#include "core/spatial_calibration.h"
#include "core/text.h"
#include "formats/base_loader.h"
#include "cli_options.h"

namespace lumenfield {

// Changes the picture and its scales together. Axis scales within one percent of each other count
// as square and skip the resampling.
void make_square_pixels(RenderedDisplay& rendered, const NdArray& plane) {
    // A large plane is pre-sampled with a step of its own on each axis; the window undoes that
    // with its display scales, a picture on disk must have square pixels itself.
    if (std::abs(rendered.scale_x - rendered.scale_y) <= 0.01 * std::max(rendered.scale_x, rendered.scale_y)) return;
    // One step for both axes, taken from the long sides. A plane 4000 wide and 1000 high rendered
    // as 1000 by 500 gives step 4, so the picture becomes 1000 by 250.
    const double step = static_cast<double>(std::max(plane.dim(0), plane.dim(1))) /
                        static_cast<double>(std::max(rendered.pixels.dim(0), rendered.pixels.dim(1)));
    // At least one pixel is kept: a side of 1 at step 20 would otherwise round to 0.
    const auto side = [step](int64_t n) { return std::max<int64_t>(1, std::llround(static_cast<double>(n) / step)); };
    const int64_t width = side(plane.dim(1)), height = side(plane.dim(0));
    rendered.pixels = resample_u8(rendered.pixels, width, height, ResampleFilter::lanczos);
    // Recomputed from the rounded sizes, since the scale bar relies on scale_x matching the actual
    // picture.
    rendered.scale_x = static_cast<double>(plane.dim(1)) / static_cast<double>(width);
    rendered.scale_y = static_cast<double>(plane.dim(0)) / static_cast<double>(height);
}

int cmd_render(const std::vector<std::string>& args) {
    std::optional<std::string> file, output;
    // A max_size of 0 stands for no limit, which selects full-resolution planes further down.
    int64_t t = 0, z = 0, max_size = 0;
    bool scale_bar = false;
    std::vector<ChannelSpec> specs;
    for (ArgumentWalker w(args); w.next();) {
        const std::string& a = w.word();
        if (a == "--t") t = w.integer();
        else if (a == "--z") z = w.integer();
        else if (a == "--max-size") max_size = w.integer();
        else if (a == "--scale-bar") scale_bar = true;
        else if (a == "--channel") {
            try {
                // A malformed channel text is reported as a command-line mistake, like the other
                // option errors.
                specs.push_back(parse_channel_spec(w.value()));
            } catch (const std::invalid_argument& e) {
                throw CommandLineError(e.what());
            }
        } else if (a == "-o" || a == "--output") output = w.value();
        else w.take_file(file, "render takes one FILE");
    }
    if (!file) throw CommandLineError("render needs a FILE");
    if (!output || lower(std::filesystem::path(*output).extension().string()) != ".png")
        throw CommandLineError("render needs -o OUT.png");
    if (max_size < 0) throw CommandLineError("--max-size must be 1 or more");
    if (specs.empty()) specs.push_back(ChannelSpec{});  // the first channel as the window first shows it

    auto loader = create_loader(*file);
    const Dimensions dims = loader->get_dimensions();
    std::vector<DisplayLayer> layers;
    for (const ChannelSpec& spec : specs) {
        // Checked for each channel before its plane is read.
        check_plane_indices(dims, t, z, spec.channel);
        // A picture of bounded size is made from a slide's reduced level, as the window shows it.
        DisplayLayer layer{max_size > 0 ? read_picture_slice(*loader, max_size, t, z, spec.channel)
                                        : loader->get_slice(t, z, spec.channel),
                           spec.display};
        // The limits come from the samples just read, so with a size limit they are computed on
        // the reduced plane.
        if (spec.auto_limits) layer.display.limits = auto_limits(layer.plane);
        layers.push_back(std::move(layer));
    }
    // Without a limit the target is the image's own longer side.
    const int64_t size = max_size > 0 ? max_size : std::max(dims.x, dims.y);
    RenderedDisplay rendered = render_layers(layers, size, ResampleFilter::lanczos);
    make_square_pixels(rendered, layers.front().plane);
    if (scale_bar) {
        const OrderedJson& md = loader->get_metadata();
        std::optional<double> um;
        if (auto it = md.find("spatial_calibration"); it != md.end() && it->is_object())
            um = _positive_float(it->value("pixel_size_x_um", Json()));
        // The bar was asked for explicitly, so a missing pixel size ends the command instead of
        // giving a picture without it.
        if (!um) throw std::runtime_error("This image carries no pixel size, so it has no scale bar");
        // Full-resolution pixels per pixel of the plane read (a reduced level for a slide).
        const double level_step = static_cast<double>(dims.x) / static_cast<double>(layers.front().plane.dim(1));
        // Micrometres per output pixel: at 0.25 um, a 40000-wide image read as a 5000-wide plane
        // has level_step 8, and with scale_x 2 the result is 0.25 * 8 * 2 = 4 um. If no bar fits,
        // the picture is still written.
        if (!draw_scale_bar(rendered.pixels, *um * level_step * rendered.scale_x))
            std::cerr << "Warning: the picture is too small for a scale bar\n";
    }
    loader->close();
    write_png(*output, rendered.pixels);
    std::cerr << "Wrote " << *output << " " << shape_to_string(rendered.pixels.shape()) << " from "
              << layers.size() << " channel" << (layers.size() == 1 ? "" : "s") << "\n";
    return 0;
}

}  // namespace lumenfield
