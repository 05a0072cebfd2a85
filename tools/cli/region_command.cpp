/*
 * Reads one rectangle from a chosen pyramid level and writes it to disk. Options and the output
 * name are checked before the source is opened, so a mistake there costs no reading. The rectangle
 * then passes from the loader's pyramid access to a writer picked by the file extension, and a
 * one-line summary goes to standard error.
 */
#include "region_command.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "core/display_conversion.h"
#include "core/file_handler.h"
#include "core/image_writers.h"
#include "core/text.h"
#include "formats/base_loader.h"
#include "cli_options.h"

namespace lumenfield {

// The extension is compared in lower case, so `scan.TIFF` passes, but the path is returned as
// typed.
std::string plane_output_path(const std::string& command, const std::optional<std::string>& output) {
    if (!output) throw CommandLineError(command + " needs -o OUT");
    const std::string ext = lower(std::filesystem::path(*output).extension().string());
    if (ext != ".png" && ext != ".tif" && ext != ".tiff") throw CommandLineError("OUT must end in .png, .tif or .tiff");
    return *output;
}

// Any extension but .png gets TIFF data, so callers pass the path through plane_output_path first.
void write_plane_output(const std::string& path, const Plane& plane) {
    if (lower(std::filesystem::path(path).extension().string()) == ".png") write_png(path, to_uint8_display(plane));
    else write_plane_tiff(path, plane);
}

int cmd_region(const std::vector<std::string>& args) {
    std::optional<std::string> file, output;
    int64_t t = 0, z = 0, c = 0, level = 0;
    // These have no defaults: 0 is a usable corner, so "not given" has to differ from every
    // number.
    std::optional<int64_t> x, y, width, height;
    for (ArgumentWalker w(args); w.next();) {
        const std::string& a = w.word();
        if (a == "--t") t = w.integer();
        else if (a == "--z") z = w.integer();
        else if (a == "--c") c = w.integer();
        else if (a == "--level") level = w.integer();
        else if (a == "--x") x = w.integer();
        else if (a == "--y") y = w.integer();
        else if (a == "--width") width = w.integer();
        else if (a == "--height") height = w.integer();
        else if (a == "-o" || a == "--output") output = w.value();
        else w.take_file(file, "region takes one FILE");
    }
    if (!file) throw CommandLineError("region needs a FILE");
    // Tests presence only, so `--x 0` passes; no range is checked here.
    if (!x || !y || !width || !height) throw CommandLineError("region needs --x, --y, --width and --height");
    const std::string out = plane_output_path("region", output);

    auto loader = create_loader(*file);
    const auto pyramid = pyramid_access(*loader);
    const Plane region = pyramid->read_region(level, *x, *y, *width, *height, t, z, c);
    write_plane_output(out, region);
    std::cerr << "Wrote " << out << " " << shape_to_string(region.shape()) << " " << dtype_name(region.dtype())
              << " from level " << level << "\n";
    loader->close();
    return 0;
}

}  // namespace lumenfield
