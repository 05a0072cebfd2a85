/*
 * Turns links into local files and builds share packages from local or linked images. Both the
 * fetch command and link arguments go through fetch_link, which joins the download cache, the
 * progress display and the cancel flag; a folder link is listed instead of downloaded. Sharing
 * resolves a link first, then reads one reduced plane and packs it with the image's metadata.
 * Results such as paths and listings go to standard output, while progress and summaries go to
 * standard error, so a script can capture the result alone.
 */
#include "remote_commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "core/file_handler.h"
#include "core/image_loader.h"
#include "core/text.h"
#include "formats/base_loader.h"
#include "interrupt_scope.h"
#include "cli_options.h"
#include "services/cloud_links.h"
#include "services/share_package.h"

namespace lumenfield {

namespace fs = std::filesystem;

namespace {

// A progress bar on a terminal; elsewhere one line per new stage.
class ByteProgress {
public:
    // Standard error is the stream tested, because the bar is drawn there even when standard
    // output is piped.
    ByteProgress() : _terminal(::isatty(STDERR_FILENO) != 0) {}
    ~ByteProgress() { end(); }
    void operator()(std::int64_t current, std::int64_t total, const std::string& message) {
        if (!_terminal) {
            // Without a terminal the byte counts are dropped: ten calls with the same message
            // print one line.
            if (message != _last_message) std::cerr << message << "\n";
            _last_message = message;
            return;
        }
        std::string line = "\r";
        if (total > 0) {
            constexpr int WIDTH = 30;
            // Multiplies before dividing to keep integer precision: 50 of 200 bytes gives 30 * 50
            // / 200 = 7 marks and 23 dots. The clamp keeps both string lengths from going
            // negative.
            const int filled = static_cast<int>(WIDTH * std::clamp<std::int64_t>(current, 0, total) / total);
            line += "[" + std::string(filled, '#') + std::string(WIDTH - filled, '.') + "] " +
                    std::to_string(current * 100 / total) + "% " + format_size_text(static_cast<double>(current)) +
                    " of " + format_size_text(static_cast<double>(total));
        } else {
            // A total of zero or less means the size is unknown, so only the bytes so far are
            // shown and nothing is divided by it.
            line += format_size_text(static_cast<double>(current));
        }
        // The line starts with a carriage return and overwrites the last one; the erase sequence
        // removes the tail left when the new line is shorter.
        std::cerr << line << "  " << message << "\033[K" << std::flush;
        _open = true;
    }
    void end() {
        // Ends the bar's line once. A second call does nothing, so the destructor can call it
        // again after a normal finish and still covers an exception.
        if (_open) std::cerr << "\n";
        _open = false;
    }

private:
    bool _terminal;
    bool _open = false;
    std::string _last_message;
};

// Text from a server as the terminal should show it: control characters, C1 controls and bytes
// that are not UTF-8 written as \xNN, so a name cannot carry escape sequences to the terminal.
std::string escaped_for_terminal(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // The backslash is escaped too, so a name that literally contains `\x1b` comes out as
            // `\x5cx1b` and cannot be mistaken for an escaped byte.
            if (c < 0x20 || c == 0x7f || c == '\\') escape(c);
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Sequence length from the lead byte; 0 marks a byte that cannot start a character, such
        // as a stray continuation byte or 0xc0.
        const std::size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
        // The length test comes first so that the loop below never reads past the end of a name
        // cut off mid-character.
        bool valid = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        // U+0080 to U+009F are encoded as c2 80 to c2 9f. They are valid UTF-8, but some terminals
        // obey them as controls, so they need a test of their own.
        const bool c1 = valid && len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (!valid || c1) {
            // A C1 control is escaped whole, as in `\xc2\x9b`. After a bad byte only that byte is
            // consumed, so e2 followed by `A` gives `\xe2A` and the letter survives.
            for (std::size_t k = 0; k < (valid ? len : 1); ++k) escape(static_cast<unsigned char>(text[i + k]));
            i += valid ? len : 1;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace

bool is_web_link(const std::string& text) {
    const std::string low = lower(trim(text).substr(0, 8));
    return low.rfind("http://", 0) == 0 || low.rfind("https://", 0) == 0;
}

RemoteDownloadResult fetch_link(const std::string& url) {
    InterruptScope interrupt_scope;
    RemoteSlideCache cache;
    ByteProgress progress;
    // The lambda refers to the one progress object; a copy would track its own open line, and
    // end() below would not close it.
    RemoteDownloadResult result =
        cache.download(url, [&](std::int64_t c, std::int64_t t, const std::string& m) { progress(c, t, m); },
                       &cli_cancel_requested);
    progress.end();
    return result;
}

// Works in place and in order, on option values as well as files. If a download throws, the
// arguments before it are already replaced.
void fetch_link_arguments(std::vector<std::string>& args) {
    for (auto& a : args)
        if (is_web_link(a)) a = fetch_link(a).local_path.string();
}

int cmd_fetch(const std::vector<std::string>& args) {
    // A leading dash is refused so that a mistyped option is not taken for a URL.
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-') throw CommandLineError("fetch takes exactly one URL");
    const std::string url = trim(args[0]);
    if (is_cloud_folder_link(url)) {
        // A shared folder: list what can be fetched from it.
        InterruptScope interrupt_scope;
        const auto entries = list_cloud_folder(url, &cli_cancel_requested);
        if (entries.empty()) throw RemoteDownloadError("No supported files found\n\n" + no_supported_files_text(url));
        // One tab-separated row per file: name, size in bytes, URL. A size of zero or less is
        // printed as "-".
        for (const auto& e : entries)
            std::cout << escaped_for_terminal(e.name) << "\t" << (e.size_bytes > 0 ? std::to_string(e.size_bytes) : "-")
                      << "\t" << escaped_for_terminal(e.download_url) << "\n";
        return 0;
    }
    try {
        const RemoteDownloadResult r = fetch_link(url);
        std::cerr << (r.from_cache ? "Cached copy: " : "Downloaded: ") << escaped_for_terminal(r.display_name) << " ("
                  << format_size_text(static_cast<double>(r.total_bytes)) << ")\n";
        std::cout << r.local_path.string() << "\n";
        return 0;
    } catch (const RemoteDownloadCancelled& e) {
        std::cerr << e.what() << "\n";
        // 130 is the shell convention for a program ended by Ctrl-C: 128 plus signal number 2.
        return 130;
    }
}

int cmd_share(const std::vector<std::string>& args) {
    std::optional<std::string> file, output;
    std::int64_t t = 0, z = 0, c = 0;
    for (ArgumentWalker w(args); w.next();) {
        const std::string& a = w.word();
        if (a == "--t") t = w.integer();
        else if (a == "--z") z = w.integer();
        else if (a == "--c") c = w.integer();
        else if (a == "-o" || a == "--output") output = w.value();
        else w.take_file(file, "share takes one FILE");
    }
    if (!file) throw CommandLineError("share needs a FILE or link");

    std::string path = *file, display_name = fs::path(*file).filename().string();
    if (is_web_link(*file)) {
        const RemoteDownloadResult r = fetch_link(*file);
        path = r.local_path.string();
        // The name comes from the download result, not from the cached path, so the package
        // carries the display name.
        display_name = r.display_name;
    }
    auto loader = create_loader(path);
    // The package keeps reduced pictures only: a slide's full-resolution plane is never read.
    const Plane plane = read_picture_slice(*loader, SHARE_PREVIEW_MAX_EDGE, t, z, c);
    // A local record, completed with the path and name before it is packed.
    MetadataRecord record = loader->get_metadata();
    record["file_path"] = path;
    record["display_name"] = display_name;

    std::string out = output ? *output
                             : build_share_archive_name(display_name, path,
                                                        record.contains("dimensions") ? record["dimensions"] : OrderedJson::object(),
                                                        t, z, c);
    // The suffix is appended, not swapped: `scan.v2` becomes `scan.v2.zip`, while `A.ZIP` stays as
    // it is.
    if (lower(fs::path(out).extension().string()) != ".zip") out += ".zip";
    const SharePackageResult r = create_share_package(out, plane, record, t, z, c);
    loader->close();
    std::cerr << "Preview " << r.preview_width << "x" << r.preview_height << ", thumbnail " << r.thumbnail_width << "x"
              << r.thumbnail_height << ", " << format_size_text(static_cast<double>(r.archive_size_bytes)) << "\n";
    std::cout << r.archive_path.string() << "\n";
    return 0;
}

}  // namespace lumenfield
