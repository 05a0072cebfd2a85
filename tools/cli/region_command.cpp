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
#include "key_preview_commands.h"

namespace lumenfield {

int cmd_region(const std::vector<std::string>& args) {
    std::optional<std::string> file, output;
    int64_t t = 0, z = 0, c = 0, level = 0;
    std::optional<int64_t> x, y, width, height;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw CommandLineError(a + " needs a value");
            return args[++i];
        };
        if (a == "--t") t = integer_option(a, value());
        else if (a == "--z") z = integer_option(a, value());
        else if (a == "--c") c = integer_option(a, value());
        else if (a == "--level") level = integer_option(a, value());
        else if (a == "--x") x = integer_option(a, value());
        else if (a == "--y") y = integer_option(a, value());
        else if (a == "--width") width = integer_option(a, value());
        else if (a == "--height") height = integer_option(a, value());
        else if (a == "-o" || a == "--output") output = value();
        else if (!a.empty() && a[0] == '-' && a != "-") throw CommandLineError("unknown option " + a);
        else if (!file) file = a;
        else throw CommandLineError("region takes one FILE");
    }
    if (!file) throw CommandLineError("region needs a FILE");
    if (!x || !y || !width || !height) throw CommandLineError("region needs --x, --y, --width and --height");
    if (!output) throw CommandLineError("region needs -o OUT");
    const std::string ext = lower(std::filesystem::path(*output).extension().string());
    if (ext != ".png" && ext != ".tif" && ext != ".tiff") throw CommandLineError("OUT must end in .png, .tif or .tiff");

    auto loader = create_loader(*file);
    const auto pyramid = pyramid_access(*loader);
    const Plane region = pyramid->read_region(level, *x, *y, *width, *height, t, z, c);
    if (ext == ".png") write_png(*output, to_uint8_display(region));
    else write_plane_tiff(*output, region);
    std::cerr << "Wrote " << *output << " " << shape_to_string(region.shape()) << " " << dtype_name(region.dtype())
              << " from level " << level << "\n";
    loader->close();
    return 0;
}

}  // namespace lumenfield
