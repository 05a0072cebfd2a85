// lumenfield-cli: the image engine without a window, for batch users and checks.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/file_handler.h"
#include "core/text.h"
#include "account_commands.h"
#include "analyze_command.h"
#include "support_command.h"
#include "update_command.h"
#include "annotation_commands.h"
#include "export_command.h"
#include "help_export.h"
#include "key_preview_commands.h"
#include "remote_commands.h"
#include "region_command.h"
#include "render_command.h"
#include "thumbnail_command.h"
#include "formats/base_loader.h"

#ifndef LUMENFIELD_VERSION
// Used when the build defines no version; --version prints it and the manual page carries it.
#define LUMENFIELD_VERSION "0.0.0"
#endif

using namespace lumenfield;

namespace {

// This text is also input: parse_usage builds the manual page and the completion from it, so its
// layout is fixed. A synopsis starts with two spaces and the program name, its continuation is
// indented by more than six spaces, a description by exactly six, and other lines become notes. A
// value stands as a separate word after its option, and a flag carries its closing bracket, as in
// "[--overwrite]"; otherwise the completion would misjudge which options take a value.
const char* USAGE =
    "Usage:\n"
    "  lumenfield-cli info FILE\n"
    "      Print the image's dimensions, plane type, pyramid levels (each level's width and height)\n"
    "      and metadata record as JSON.\n"
    "  lumenfield-cli plane FILE [--t T] [--z Z] [--c C] [--level N] -o OUT\n"
    "      Write one plane. OUT ending in .png gets the 8-bit display stretch;\n"
    "      .tif/.tiff keeps the raw samples. --level picks a pyramid level (0 = full size).\n"
    "  lumenfield-cli associated FILE [--name label|macro|thumbnail -o OUT.png]\n"
    "      List the slide's associated pictures (SVS label, macro and thumbnail) as JSON, or write one;\n"
    "      they are not pyramid levels. .png gets the 8-bit display stretch; .tif/.tiff keeps the samples.\n"
    "  lumenfield-cli region FILE [--level L] --x X --y Y --width W --height H [--t T] [--z Z] [--c C] -o OUT\n"
    "      Write one rectangle of a pyramid level (level pixels; 0 = full size), decoding only the\n"
    "      tiles it touches. .png gets the 8-bit display stretch; .tif/.tiff keeps the raw samples.\n"
    "  lumenfield-cli export SOURCE DESTINATION [--overwrite] [--region X,Y,W,H] [--level L]\n"
    "                        [--pyramid [--compression jpeg|deflate|zstd|none] [--quality Q] [--tile 512]]\n"
    "                        [--channel C:COLOUR]...\n"
    "      Write the image (or a rectangle of a level) as an uncompressed BigTIFF stack, or with\n"
    "      --pyramid as a tiled, compressed, pyramidal OME-TIFF (Ctrl-C cancels, exit 130).\n"
    "  lumenfield-cli key FILE [--t T] [--z Z] [--c C]\n"
    "      Print the keys annotations of this image and plane are kept under, as JSON.\n"
    "  lumenfield-cli preview FILE [--t T] [--z Z] [--c C] [--size 420] [--quality 42]\n"
    "                         (-o OUT.jpg | --data-url)\n"
    "      Write a small JPEG of the plane fitting a SIZE square, or print it as a data URL.\n"
    "  lumenfield-cli render FILE [--t T] [--z Z] [--channel C:COLOUR[:MIN-MAX|:auto][:gamma=G][:invert]]...\n"
    "                        [--scale-bar] [--max-size N] -o OUT.png\n"
    "      Write the display of one or more channels (a composite) as PNG; COLOUR is grey, red,\n"
    "      green, blue, cyan, magenta, yellow or inferno. Without --channel: channel 0 as first shown.\n"
    "  lumenfield-cli thumbnail FILE OUT.png [--size 256]\n"
    "      Write a PNG at most SIZE pixels on its long side (never enlarged) for a file manager, from\n"
    "      the smallest pyramid level large enough; several channels as a colour composite.\n"
    "      A file that cannot be read writes nothing and exits 1.\n"
    "  lumenfield-cli fetch URL\n"
    "      Download a slide link into the cache (resumable; Ctrl-C keeps the partial file) and\n"
    "      print the cached file's path on the last line. A shared-folder link lists its files.\n"
    "  lumenfield-cli share FILE [--t T] [--z Z] [--c C] [-o PACKAGE.zip]\n"
    "      Write the share package of a plane: reduced previews, metadata and a summary.\n"
    "  lumenfield-cli analyze FILE [--t T] [--z Z] [--c C] [--region X,Y,W,H] [--language NAME]\n"
    "      Print the AI analysis of the plane, or of a rectangle of it (signed-in account).\n"
    "  lumenfield-cli annotations list|export FILE [--t T] [--z Z] [--c C] [--format json|geojson] [-o OUT.geojson]\n"
    "  lumenfield-cli annotations add FILE [--t T] [--z Z] [--c C] --x X --y Y --note TEXT [--project NAME]\n"
    "  lumenfield-cli annotations delete FILE [--t T] [--z Z] [--c C] --marker N\n"
    "      A plane's numbered notes in the signed-in account; export writes them with the saved\n"
    "      selections as GeoJSON (source pixels, y downwards).\n"
    "  lumenfield-cli selections list FILE [--t T] [--z Z] [--c C]\n"
    "      A plane's saved selections in the signed-in account, as JSON, each with its area and\n"
    "      perimeter (\"measurements\": in um when the image is calibrated, else in pixels).\n"
    "  lumenfield-cli account login [--no-browser] [--device-name NAME] | status | logout\n"
    "      Sign this computer in to a Lumenfield account through the browser (Ctrl-C cancels),\n"
    "      print who is signed in (exit 1 when nobody is), or sign out.\n"
    "  lumenfield-cli support --name NAME --email ADDRESS --question TEXT [FILE [--t T] [--z Z] [--c C]]\n"
    "      Ask Lumenfield Support; the reply comes by email. With FILE, the slide's details\n"
    "      (name, format, size, plane, pixel size) go with the question. Prints the service's answer.\n"
    "  lumenfield-cli update check | download [-o FILE]\n"
    "      Ask for a newer Lumenfield and print what was found as JSON, or download it, verify its\n"
    "      SHA-256 and signature and print the verified file's path on the last line.\n"
    "  FILE may be an http(s) link wherever a command reads an image; it is fetched first.\n"
    "  --t, --z and --c are 0-based plane indices, as in the files (the window counts them from 1).\n"
    "  lumenfield-cli formats\n"
    "      List the supported extensions and whether this build can read them.\n"
    "  lumenfield-cli --version | --help\n";

// A message on one line, for scripts that read the last line: its lines joined, "; " after a line
// that does not end a sentence or introduce what follows.
std::string one_line(const std::string& message) {
    // The lines "Cannot read slide" and "Disk full" give "Cannot read slide; Disk full", while
    // "Reason:" and "Disk full" give "Reason: Disk full". Blank lines are dropped and add no
    // separator.
    std::string out;
    std::size_t start = 0;
    // The <= lets an empty message or a trailing newline run one last, empty round. The loop ends
    // because the final end is message.size(), which puts start one past it.
    while (start <= message.size()) {
        std::size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        const std::string line = message.substr(start, end - start);
        if (!line.empty()) {
            if (!out.empty()) out += std::string(".:!?").find(out.back()) == std::string::npos ? "; " : " ";
            out += line;
        }
        start = end + 1;
    }
    return out;
}

// Prints one JSON record to standard output and sends notes and warnings to standard error, so a
// script can parse the output as it stands.
int cmd_info(const std::vector<std::string>& args) {
    if (args.size() != 1) throw CommandLineError("info takes exactly one FILE");
    auto loader = create_loader(args[0]);
    const Dimensions d = loader->get_dimensions();
    OrderedJson out = OrderedJson::object();
    out["loader"] = loader->class_name();
    if (!loader->routing_note().empty()) std::cerr << "Note: " << loader->routing_note() << "\n";
    // nlohmann's JSON reads a list of name and value pairs as an object, so this gives {"t": ...,
    // "z": ...} and not nested arrays.
    out["dimensions"] = {{"t", d.t}, {"z", d.z}, {"c", d.c}, {"y", d.y}, {"x", d.x}};
    // Plane 0,0,0 stands for the whole image here. If describing it throws a LumenfieldError,
    // plane_shape and dtype can be absent while the rest is still printed; other exceptions reach
    // main and end the command.
    try {
        SliceInfo info = loader->get_slice_info(0, 0, 0);
        out["plane_shape"] = info.shape;
        out["dtype"] = dtype_name(info.dtype);
    } catch (const LumenfieldError& e) {
        // The metadata is still worth printing when the plane cannot be described.
        std::cerr << "Warning: " << e.what() << "\n";
    }
    // The pyramid interface is optional: a loader without it leaves levels and level_sizes out of
    // the record.
    if (auto* pyramid = dynamic_cast<PyramidAccess*>(loader.get())) {
        // Every level's size from the headers (no pixels are read), for every pyramid format.
        const int64_t count = pyramid->get_level_count();
        out["levels"] = count;
        OrderedJson sizes = OrderedJson::array();
        for (int64_t level = 0; level < count; ++level) {
            const Dimensions ld = pyramid->get_level_dimensions(level);
            sizes.push_back({{"level", level}, {"width", ld.x}, {"height", ld.y}});
        }
        out["level_sizes"] = sizes;
    }
    out["metadata"] = loader->get_metadata();
    // Metadata can hold bytes that are not valid UTF-8. By default dump throws on them; replace
    // writes U+FFFD in their place.
    std::cout << out.dump(2, ' ', false, OrderedJson::error_handler_t::replace) << "\n";
    loader->close();
    return 0;
}

int cmd_plane(const std::vector<std::string>& args) {
    std::optional<std::string> file, output;
    int64_t t = 0, z = 0, c = 0;
    // Empty means the option was not given, which differs from level 0: a given level goes through
    // the pyramid interface if the loader has one.
    std::optional<int64_t> level;
    for (ArgumentWalker w(args); w.next();) {
        const std::string& a = w.word();
        if (a == "--t") t = w.integer();
        else if (a == "--z") z = w.integer();
        else if (a == "--c") c = w.integer();
        else if (a == "--level") level = w.integer();
        else if (a == "-o" || a == "--output") output = w.value();
        else w.take_file(file, "plane takes one FILE");
    }
    if (!file) throw CommandLineError("plane needs a FILE");
    // Worked out before the file is opened, so a refused output path costs no loading.
    const std::string out = plane_output_path("plane", output);

    auto loader = create_loader(*file);
    Plane plane;
    if (level) {
        auto* pyramid = dynamic_cast<PyramidAccess*>(loader.get());
        if (!pyramid) {
            // Level 0 of an image without a pyramid is the plane itself, so --level 0 is accepted
            // for both kinds of image; another number is a command-line mistake and exits 2.
            if (*level != 0) throw CommandLineError("this image has no pyramid levels; use --level 0 or leave it out");
            plane = loader->get_slice(t, z, c);
        } else {
            plane = pyramid->get_level_slice(*level, t, z, c);
        }
    } else {
        plane = loader->get_slice(t, z, c);
    }
    write_plane_output(out, plane);
    std::cerr << "Wrote " << out << " " << shape_to_string(plane.shape()) << " " << dtype_name(plane.dtype()) << "\n";
    loader->close();
    return 0;
}

// The slide's associated pictures (label, macro, thumbnail): their names, or one written out.
int cmd_associated(const std::vector<std::string>& args) {
    std::optional<std::string> file, output, name;
    for (ArgumentWalker w(args); w.next();) {
        const std::string& a = w.word();
        if (a == "--name") name = w.value();
        else if (a == "-o" || a == "--output") output = w.value();
        else w.take_file(file, "associated takes one FILE");
    }
    if (!file) throw CommandLineError("associated needs a FILE");
    auto loader = create_loader(*file);
    const std::vector<std::string> names = loader->associated_image_names();
    if (!name) {
        // An output without a name does not say which picture to write, so it is refused instead
        // of being ignored.
        if (output) throw CommandLineError("associated needs --name NAME to write an image");
        // Prints a one-line JSON array such as ["label","macro"]; a slide with no such pictures
        // prints [].
        std::cout << OrderedJson(names).dump() << "\n";
        loader->close();
        return 0;
    }
    // The two name checks fail differently: a name outside the three is a command-line mistake
    // with exit 2 and the usage text, while a known name this file lacks is a load error with exit
    // 1 that lists what the file holds.
    if (*name != "label" && *name != "macro" && *name != "thumbnail")
        throw CommandLineError("--name must be label, macro or thumbnail");
    const std::string out = plane_output_path("associated", output);
    if (std::find(names.begin(), names.end(), *name) == names.end()) {
        std::string held;
        for (const auto& n : names) held += (held.empty() ? "" : ", ") + n;
        throw ImageLoadError("The file holds no " + *name + " image" +
                             (held.empty() ? std::string(" (it holds no associated images).")
                                           : " (it holds: " + held + ")."));
    }
    const Plane plane = loader->read_associated_image(*name);
    write_plane_output(out, plane);
    std::cerr << "Wrote " << out << " " << shape_to_string(plane.shape()) << " " << dtype_name(plane.dtype()) << "\n";
    loader->close();
    return 0;
}

int cmd_formats() {
    // Tab-separated, one extension per line. A format without a reader is reported in the second
    // column and does not change the exit status.
    for (const auto& [ext, ok] : get_available_formats_info())
        std::cout << ext << "\t" << (ok ? "available" : "missing reader") << "\n";
    return 0;
}

}  // namespace

// Answers the words that need no command first, then hands the remaining arguments to a cmd_
// function whose result becomes the exit status. Exceptions from the commands are turned into 1, 2
// or 130 here.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << USAGE;
        // The same text is printed either way, but a call without arguments counts as a mistake: 2
        // instead of 0.
        return args.empty() ? 2 : 0;
    }
    // The manual page and the shell completion are made from the usage text when packaging.
    if (args[0] == "--man-page") {
        std::cout << man_page(USAGE, LUMENFIELD_VERSION);
        return 0;
    }
    if (args[0] == "--bash-completion") {
        std::cout << bash_completion(USAGE, get_supported_extensions());
        return 0;
    }
    if (args[0] == "--version") {
        std::cout << "lumenfield-cli " << LUMENFIELD_VERSION << "\n";
        return 0;
    }
    // Copied before the erase below, which shifts the next word into its place. The handlers then
    // see just their own arguments.
    const std::string command = args[0];
    args.erase(args.begin());
    try {
        // A cancelled download leaves fetch and share as an exception. It is caught inside the
        // outer try to give 130, the shell's usual 128 plus SIGINT's 2, instead of the general
        // status 1.
        if (command == "fetch" || command == "share") {
            try {
                return command == "fetch" ? cmd_fetch(args) : cmd_share(args);
            } catch (const RemoteDownloadCancelled& e) {
                std::cerr << e.what() << "\n";
                return 130;
            }
        }
        // Link arguments are dealt with here, before the handler runs, so a cancelled download is
        // told apart from a failed command. A new command that should take links this way has to
        // be added to this list.
        if (command == "info" || command == "plane" || command == "associated" || command == "export" || command == "key" ||
            command == "preview" || command == "render" || command == "region") {
            try {
                fetch_link_arguments(args);
            } catch (const RemoteDownloadCancelled& e) {
                std::cerr << e.what() << "\n";
                return 130;
            }
        }
        // The names must match those in USAGE: the completion is built from that text, so a name
        // listed there without a branch here would be offered and then refused as unknown.
        if (command == "info") return cmd_info(args);
        if (command == "plane") return cmd_plane(args);
        if (command == "associated") return cmd_associated(args);
        if (command == "formats") return cmd_formats();
        if (command == "export") return cmd_export(args);
        if (command == "update") return cmd_update(args);
        if (command == "support") return cmd_support(args);
        if (command == "annotations") return cmd_annotations(args);
        if (command == "selections") return cmd_selections(args);
        if (command == "account") return cmd_account(args);
        if (command == "render") return cmd_render(args);
        if (command == "region") return cmd_region(args);
        if (command == "analyze") return cmd_analyze(args);
        if (command == "key") return cmd_key(args);
        if (command == "preview") return cmd_preview(args);
        if (command == "thumbnail") return cmd_thumbnail(args);
        // Thrown inside the try, so an unknown name takes the same route as a wrong option:
        // message, usage text, exit 2.
        throw CommandLineError("unknown command '" + command + "'");
    } catch (const CommandLineError& e) {
        // C++ tries the handlers from top to bottom, so this one has to stay before
        // std::exception, or a command-line mistake could end as status 1 without the usage text.
        std::cerr << "lumenfield-cli: " << e.what() << "\n\n" << USAGE;
        return 2;
    } catch (const std::exception& e) {
        // Loader, routing and export errors carry the message meant for the user.
        std::cerr << "Error: " << one_line(e.what()) << "\n";
        // one_line has put the message on a single line, so the last line of standard error holds
        // the whole reason, as the manual page promises.
        return 1;
    }
}
