/*
 * Writes an image, or a region or level of it, as a plain or pyramidal TIFF. The words are read
 * into the options and two paths, the destination gets a TIFF ending, and both paths are checked
 * before the converter plans the work. The plan is printed, then the same source, destination and
 * options go to the conversion, which reports progress to a callback and is given a test for
 * cancellation. Status 0 is success, 2 a mistake in the words and 130 a cancelled export; other
 * failures leave as exceptions.
 */
#include "export_command.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "core/display_model.h"
#include "core/errors.h"
#include "core/spatial_calibration.h"
#include "core/image_converter.h"
#include "core/text.h"
#include "interrupt_scope.h"

namespace lumenfield {

namespace {

namespace fs = std::filesystem;

// Joins the sizes in order, so a shape of 3, 512, 512 reads "3 x 512 x 512"; an empty shape gives
// empty text.
std::string shape_text(const Shape& shape) {
    std::string out;
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? " x " : "") + std::to_string(shape[i]);
    return out;
}

constexpr const char* EXPORT_USAGE =
    "lumenfield-cli: export takes SOURCE DESTINATION [--overwrite] [--pyramid [--compression "
    "jpeg|deflate|zstd|none] [--quality Q] [--tile N]] [--region X,Y,W,H] [--level L] [--channel C:COLOUR]...\n";

// A whole decimal number, or nothing.
std::optional<int64_t> parse_integer(const std::string& text) {
    // The cap keeps std::stoll within range: the largest int64_t has 19 digits, so 18 characters
    // cannot overflow it. A leading minus is accepted, a plus or a blank is not, and "-" alone is
    // refused below.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::size_t start = text[0] == '-' ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    for (std::size_t i = start; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    return std::stoll(text);
}

// Reads the pieces between commas until no comma is left. An empty piece, as in "1,2,3,", makes
// parse_integer fail, and so does a blank after a comma. Only the form is checked here; cmd_export
// tests the signs and sizes.
std::optional<ExportRegion> parse_region(const std::string& text) {
    std::vector<int64_t> values;
    std::size_t from = 0;
    while (true) {
        const std::size_t comma = text.find(',', from);
        const auto v = parse_integer(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (!v) return std::nullopt;
        values.push_back(*v);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    if (values.size() != 4) return std::nullopt;
    return ExportRegion{values[0], values[1], values[2], values[3]};
}

}  // namespace

int cmd_export(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    bool overwrite = false;
    ExportOptions options;
    bool pyramid_only = false;  // an option that only the pyramid takes was given
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Advances i past the value, so the loop does not read it again as a word. A missing value
        // gives nothing, and the option then reports its own message. The value is taken even when
        // it starts with a dash.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        auto bad = [&](const std::string& what) {
            std::cerr << "lumenfield-cli: " << what << "\n" << EXPORT_USAGE;
            return 2;
        };
        if (a == "--overwrite") overwrite = true;
        else if (a == "--pyramid") options.pyramid = true;
        else if (a == "--compression") {
            const auto v = value();
            if (!v || (*v != "jpeg" && *v != "deflate" && *v != "zstd" && *v != "none"))
                return bad("--compression takes jpeg, deflate, zstd or none");
            options.compression = *v;
            pyramid_only = true;
        } else if (a == "--quality") {
            const auto v = value();
            const auto q = v ? parse_integer(*v) : std::nullopt;
            if (!q || *q < 1 || *q > 100) return bad("--quality takes a number from 1 to 100");
            options.quality = static_cast<int>(*q);
            pyramid_only = true;
        } else if (a == "--tile") {
            const auto v = value();
            const auto n = v ? parse_integer(*v) : std::nullopt;
            if (!n || *n < 16 || *n > 4096 || *n % 16 != 0) return bad("--tile takes a multiple of 16 from 16 to 4096");
            options.tile = *n;
            pyramid_only = true;
        } else if (a == "--region") {
            const auto v = value();
            const auto r = v ? parse_region(*v) : std::nullopt;
            if (!r || r->width <= 0 || r->height <= 0 || r->x < 0 || r->y < 0)
                return bad("--region takes X,Y,WIDTH,HEIGHT in pixels (width and height above 0)");
            options.region = *r;
        } else if (a == "--level") {
            const auto v = value();
            const auto n = v ? parse_integer(*v) : std::nullopt;
            if (!n || *n < 0) return bad("--level takes a level number (0 is full resolution)");
            options.level = *n;
        } else if (a == "--channel") {
            const auto v = value();
            if (!v) return bad("--channel takes C:COLOUR");
            try {
                const ChannelSpec spec = parse_channel_spec(*v);
                // The list is indexed by channel number and grows as needed: channel 2 on an empty
                // list makes it 3 long, with entries 0 and 1 left at their default value. Channels
                // may therefore come in any order, and a repeated channel takes the last colour.
                if (options.channel_colours.size() <= static_cast<std::size_t>(spec.channel))
                    options.channel_colours.resize(static_cast<std::size_t>(spec.channel) + 1);
                options.channel_colours[static_cast<std::size_t>(spec.channel)] =
                    colour_table_rgb(spec.display.colour, 255);
            } catch (const std::invalid_argument& e) {
                return bad(std::string("--channel: ") + e.what());
            }
        } else if (a.size() > 1 && a[0] == '-') {
            std::cerr << "lumenfield-cli: unknown option " << a << "\n" << EXPORT_USAGE;
            return 2;
        } else positional.push_back(a);
    }
    if (positional.size() != 2) {
        std::cerr << EXPORT_USAGE;
        return 2;
    }
    // Tested after the loop, so --pyramid may stand before or after the options that depend on it.
    if (pyramid_only && !options.pyramid) {
        std::cerr << "lumenfield-cli: --compression, --quality and --tile go with --pyramid\n" << EXPORT_USAGE;
        return 2;
    }
    const std::string source = positional[0];
    std::string destination = fs::path(positional[1]).lexically_normal().string();
    const std::string ext = lower(fs::path(destination).extension().string());
    // "scan.TIFF" keeps its name, while "scan.png" becomes "scan.png.tif". This comes before the
    // comparison and the existence test, so both see the completed name.
    if (ext != ".tif" && ext != ".tiff") destination += ".tif";

    std::error_code ec;
    // weakly_canonical resolves links and dots in the part of a path that exists and accepts a
    // missing rest, so a new destination works and two spellings of one path compare equal.
    const fs::path abs_source = fs::weakly_canonical(fs::absolute(source), ec);
    const fs::path abs_dest = fs::weakly_canonical(fs::absolute(destination), ec);
    if (abs_source == abs_dest)
        throw ConversionError("Choose a different destination file. Lumenfield will not overwrite the source image in place.");
    if (fs::exists(destination, ec) && !overwrite)
        throw ConversionError("The destination file already exists: " + destination + " (add --overwrite to replace it)");

    InterruptScope interrupt_scope;
    ImageConverter converter;
    // Planning and loader errors reach main's one-line "Error: ..." like those of every command.
    const ConversionPlan plan = converter.plan_conversion(source, destination, options);

    std::cout << "Source: " << plan.source_path << "\n"
              << "Source format: " << plan.source_format << "\n"
              << "Destination TIFF: " << plan.destination_path << "\n"
              << "Output shape: " << shape_text(plan.output_shape) << " (" << plan.axes << ", " << plan.dtype_name
              << ", " << plan.photometric << ")\n"
              << "Planes: " << plan.total_planes << "\n"
              << "Estimated output size: " << format_byte_size(plan.estimated_output_bytes)
              << (plan.is_pyramid() ? " before compression" : "") << "\n";
    if (plan.region)
        std::cout << "Region: " << plan.region->x << "," << plan.region->y << "," << plan.region->width << ","
                  << plan.region->height << " of level " << plan.svs_level << "\n";
    if (plan.is_pyramid())
        std::cout << "Pyramid: " << plan.levels.size() << " levels, " << plan.tile << " x " << plan.tile
                  << " tiles, " << plan.compression
                  << (plan.compression == "jpeg" ? " quality " + std::to_string(plan.quality) : std::string()) << "\n";
    if (plan.pixel_size_x_um && plan.pixel_size_y_um)
        std::cout << "Pixel size: " << format_pixel_size_um(*plan.pixel_size_x_um) << " x "
                  << format_pixel_size_um(*plan.pixel_size_y_um) << "\n";
    if (!plan.note.empty()) std::cout << "Note:\n" << plan.note << "\n";
    // Flushed so the summary appears before the progress, which goes to standard error.
    std::cout.flush();

    // The bar is drawn only when both streams are terminals; otherwise each message goes on a line
    // of its own, without control characters.
    const bool terminal = ::isatty(STDERR_FILENO) && ::isatty(STDOUT_FILENO);
    bool bar_open = false;
    auto progress = [&](int64_t current, int64_t total, const std::string& message) {
        // A total of 0 would divide by zero below.
        total = std::max<int64_t>(1, total);
        if (!terminal) {
            std::cerr << message << "\n";
            return;
        }
        constexpr int WIDTH = 30;
        // Clamping keeps both string lengths between 0 and 30. At 45 of 60, 30 * 45 / 60 gives 22
        // marks and 8 dots, shown as 75%.
        const int filled = static_cast<int>(WIDTH * std::clamp<int64_t>(current, 0, total) / total);
        // The carriage return draws over the previous bar, and the closing escape sequence clears
        // what a longer earlier message left at the end of the line.
        std::string bar = "\r[" + std::string(filled, '#') + std::string(WIDTH - filled, '.') + "] " +
                          std::to_string(current * 100 / total) + "% " + message + "\033[K";
        std::cerr << bar << std::flush;
        bar_open = true;
    };
    // Ends the bar's line before other text is printed; without an open bar it adds no empty line.
    // Success, cancellation and failure all call it.
    auto end_bar = [&] {
        if (bar_open) std::cerr << "\n";
        bar_open = false;
    };

    try {
        const ConversionPlan done = converter.convert(source, destination, progress,
                                                      [] { return cli_cancel_requested.load(); }, options);
        end_bar();
        std::cout << "Exported TIFF: " << done.destination_path << "\n"
                  << (done.note.empty() ? std::string("Conversion completed successfully.") : done.note) << "\n";
        return 0;
    } catch (const ConversionCancelledError& e) {
        end_bar();
        std::cerr << "Export cancelled: " << e.what() << " No file was written.\n";
        return 130;
    } catch (...) {
        end_bar();
        throw;
    }
}

}  // namespace lumenfield
