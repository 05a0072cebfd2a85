/*
 * Turns one plane of an image, or a rectangle of it, into a printed AI analysis. The words are
 * parsed and checked first, then the sign-in, and after that a web link is replaced by the path of
 * its downloaded copy. The loader supplies the pixels and the metadata, from which an optional
 * text hint is built, and is closed before the analysis is requested. A cancelled download returns
 * 130; other failures leave as exceptions.
 */
#include "analyze_command.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include "core/analysis_crop.h"
#include "core/dimensions.h"
#include "core/file_handler.h"
#include "core/text.h"
#include "formats/base_loader.h"
#include "services/ai_analyzer.h"
#include "services/ai_metadata_hint.h"
#include "remote_commands.h"

namespace lumenfield {

namespace {

struct AnalyzeArgs {
    std::optional<std::string> file;
    int64_t t = 0, z = 0, c = 0;
    std::optional<std::array<int64_t, 4>> region;  // x, y, width, height in full-resolution pixels
    std::string language = "English";
};

// Splits at commas and hands the pieces to integer_option, so an empty piece, as in "1,,3,4", is
// refused there. Trimming matters for a blank before a comma: std::stoll skips leading blanks
// only, and "10 " would otherwise fail the whole-text test.
std::array<int64_t, 4> region_option(const std::string& text) {
    std::array<int64_t, 4> r{};
    std::stringstream parts(text);
    std::string part;
    std::size_t n = 0;
    while (std::getline(parts, part, ',')) {
        if (n == 4) break;
        r[n++] = integer_option("--region", trim(part));
    }
    // The count of pieces alone is not enough: getline yields no empty last piece, so "1,2,3,4,"
    // also fills four values, and a fifth value ends the loop with n at 4. Requiring exactly three
    // commas refuses both.
    if (n != 4 || std::count(text.begin(), text.end(), ',') != 3)
        throw CommandLineError("--region needs X,Y,W,H, got '" + text + "'");
    if (r[0] < 0 || r[1] < 0 || r[2] < 1 || r[3] < 1)
        throw CommandLineError("--region needs X and Y of at least 0 and W and H of at least 1");
    return r;
}

AnalyzeArgs parse(const std::vector<std::string>& args) {
    AnalyzeArgs p;
    for (ArgumentWalker w(args); w.next();) {
        const std::string& a = w.word();
        if (a == "--t") p.t = w.integer();
        else if (a == "--z") p.z = w.integer();
        else if (a == "--c") p.c = w.integer();
        else if (a == "--region") p.region = region_option(w.value());
        else if (a == "--language") p.language = w.value();
        else w.take_file(p.file, "analyze takes one FILE");
    }
    if (!p.file) throw CommandLineError("analyze needs a FILE");
    const auto& names = ai_analysis::languages();
    if (std::find(names.begin(), names.end(), p.language) == names.end())
        throw CommandLineError("--language must be one of " + join(names, ", "));
    return p;
}

}  // namespace

int cmd_analyze(const std::vector<std::string>& args) {
    AnalyzeArgs p = parse(args);
    // Signed out: said before the image is fetched or read, as the window does.
    require_ai_sign_in();
    if (is_web_link(*p.file)) {
        try {
            p.file = fetch_link(*p.file).local_path.string();
        } catch (const RemoteDownloadCancelled& e) {
            std::cerr << e.what() << "\n";
            return 130;
        }
    }

    auto loader = create_loader(*p.file);
    const Dimensions dims = loader->get_dimensions();
    check_plane_indices(dims, p.t, p.z, p.c);

    // The whole plane goes without view lines, as from a window whose viewer shows nothing; a
    // region, in full-resolution pixels, is described as a rectangle the user selected and read
    // as the window reads a selection's crop (at the finest level its size allows).
    Plane plane;
    OrderedJson view_info = OrderedJson::object();
    if (p.region) {
        const auto pyramid = pyramid_access(*loader);
        const Dimensions full = pyramid->get_level_dimensions(0);
        const int64_t width = full.x, height = full.y;
        const auto [x, y, w, h] = *p.region;
        if (x >= width || y >= height)
            throw std::invalid_argument("The region " + std::to_string(x) + "," + std::to_string(y) +
                                        " starts outside the " + std::to_string(width) + " x " +
                                        std::to_string(height) + " plane.");
        // The far edges are exclusive and cut to the plane: on a plane 1000 wide, X 900 with W 300
        // gives x2 = 1000 and a crop_width of 100. The start check above keeps the cut width and
        // height at 1 or more.
        const int64_t x2 = std::min(width, x + w), y2 = std::min(height, y + h);
        plane = read_analysis_crop(*pyramid, x, y, x2, y2, p.t, p.z, p.c);
        view_info = {{"scope", "selected_region"}, {"shape", "rectangle"},  {"crop_x", x},
                     {"crop_y", y},                {"crop_width", x2 - x},  {"crop_height", y2 - y},
                     {"source_width", width},      {"source_height", height}};
    } else {
        plane = loader->get_slice(p.t, p.z, p.c);
    }

    std::optional<std::string> hint;
    try {
        OrderedJson metadata = loader->get_metadata();
        // Setting display_name by key would throw on a JSON array or string, so such metadata
        // becomes an empty object and the hint can still carry the file's name.
        if (!metadata.is_object()) metadata = OrderedJson::object();
        metadata["display_name"] = std::filesystem::path(*p.file).filename().string();
        hint = _build_ai_metadata_hint(metadata, view_info, {p.t, p.z, p.c});
    } catch (const std::exception& e) {
        // Like the window: the image still goes, without the hint.
        std::cerr << "Warning: Could not describe the image for the analysis: " << e.what() << "\n";
    }
    loader->close();

    try {
        std::cout << analyze_frame(plane, p.language, hint) << "\n";
    } catch (const AIAnalysisError& e) {
        // Only this error type is reworded for the user; anything else thrown by the request
        // passes through unchanged.
        throw std::runtime_error(ai_error_message_for_user(e.what(), e.status()));
    }
    return 0;
}

}  // namespace lumenfield
