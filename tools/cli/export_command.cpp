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

#include "core/errors.h"
#include "core/image_converter.h"
#include "core/text.h"
#include "interrupt_scope.h"

namespace lumenfield {

namespace {

namespace fs = std::filesystem;

std::string shape_text(const Shape& shape) {
    std::string out;
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? " x " : "") + std::to_string(shape[i]);
    return out;
}

constexpr const char* EXPORT_USAGE = "lumenfield-cli: export takes SOURCE DESTINATION [--overwrite]\n";

}  // namespace

int cmd_export(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    bool overwrite = false;
    for (const auto& a : args) {
        if (a == "--overwrite") overwrite = true;
        else if (a.size() > 1 && a[0] == '-') {
            std::cerr << "lumenfield-cli: unknown option " << a << "\n" << EXPORT_USAGE;
            return 2;
        } else positional.push_back(a);
    }
    if (positional.size() != 2) {
        std::cerr << EXPORT_USAGE;
        return 2;
    }
    const std::string source = positional[0];
    std::string destination = fs::path(positional[1]).lexically_normal().string();
    const std::string ext = lower(fs::path(destination).extension().string());
    if (ext != ".tif" && ext != ".tiff") destination += ".tif";

    std::error_code ec;
    const fs::path abs_source = fs::weakly_canonical(fs::absolute(source), ec);
    const fs::path abs_dest = fs::weakly_canonical(fs::absolute(destination), ec);
    if (abs_source == abs_dest)
        throw ConversionError("Choose a different destination file. Lumenfield will not overwrite the source image in place.");
    if (fs::exists(destination, ec) && !overwrite)
        throw ConversionError("The destination file already exists: " + destination + " (add --overwrite to replace it)");

    InterruptScope interrupt_scope;
    ImageConverter converter;
    // Planning and loader errors reach main's one-line "Error: ..." like those of every command.
    const ConversionPlan plan = converter.plan_conversion(source, destination);

    std::cout << "Source: " << plan.source_path << "\n"
              << "Source format: " << plan.source_format << "\n"
              << "Destination TIFF: " << plan.destination_path << "\n"
              << "Output shape: " << shape_text(plan.output_shape) << " (" << plan.axes << ", " << plan.dtype_name
              << ", " << plan.photometric << ")\n"
              << "Planes: " << plan.total_planes << "\n"
              << "Estimated output size: " << format_byte_size(plan.estimated_output_bytes)
              << "\n";
    if (!plan.note.empty()) std::cout << "Note:\n" << plan.note << "\n";
    std::cout.flush();

    const bool terminal = ::isatty(STDERR_FILENO) && ::isatty(STDOUT_FILENO);
    bool bar_open = false;
    auto progress = [&](int64_t current, int64_t total, const std::string& message) {
        total = std::max<int64_t>(1, total);
        if (!terminal) {
            std::cerr << message << "\n";
            return;
        }
        constexpr int WIDTH = 30;
        const int filled = static_cast<int>(WIDTH * std::clamp<int64_t>(current, 0, total) / total);
        std::string bar = "\r[" + std::string(filled, '#') + std::string(WIDTH - filled, '.') + "] " +
                          std::to_string(current * 100 / total) + "% " + message + "\033[K";
        std::cerr << bar << std::flush;
        bar_open = true;
    };
    auto end_bar = [&] {
        if (bar_open) std::cerr << "\n";
        bar_open = false;
    };

    try {
        const ConversionPlan done = converter.convert(source, destination, progress,
                                                      [] { return cli_cancel_requested.load(); });
        end_bar();
        std::cout << "Exported TIFF: " << done.destination_path << "\n"
                  << (done.note.empty() ? std::string("Conversion completed successfully.") : done.note) << "\n";
        return 0;
    } catch (const ConversionCancelledError& e) {
        end_bar();
        std::cerr << e.what() << "\n";
        return 130;
    } catch (...) {
        end_bar();
        throw;
    }
}

}  // namespace lumenfield
