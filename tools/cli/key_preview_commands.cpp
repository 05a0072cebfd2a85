/*
 * Implements the commands that print a plane's annotation keys and that make a small JPEG of a
 * plane. Both read their words through parse, which settles the option rules before a file is
 * opened, then open a loader and check the plane indices. cmd_key combines a fingerprint of the
 * file with its metadata into keys printed as JSON. cmd_preview reads a picture slice, brings it
 * to the size the full plane would give, and prints or saves the JPEG.
 */
#include "key_preview_commands.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "core/partial_file.h"
#include "core/dimensions.h"
#include "core/file_handler.h"
#include "core/image_loader.h"
#include "core/preview_encoding.h"
#include "core/resample.h"
#include "formats/base_loader.h"
#include "services/image_keys.h"

namespace lumenfield {

namespace fs = std::filesystem;

namespace {

// Shared by both commands; key uses just file, t, z and c. Once parse returns, file is set, so the
// callers dereference it without a test.
struct PlaneArgs {
    std::optional<std::string> file, output;
    int64_t t = 0, z = 0, c = 0;
    int64_t size = 420;
    int64_t quality = 42;
    bool data_url = false;
};

PlaneArgs parse(const std::string& command, const std::vector<std::string>& args, bool preview) {
    PlaneArgs p;
    for (ArgumentWalker w(args); w.next();) {
        const std::string& a = w.word();
        if (a == "--t") p.t = w.integer();
        else if (a == "--z") p.z = w.integer();
        else if (a == "--c") p.c = w.integer();
        else if (preview && a == "--size") p.size = w.integer();
        else if (preview && a == "--quality") p.quality = w.integer();
        else if (preview && (a == "-o" || a == "--output")) p.output = w.value();
        else if (preview && a == "--data-url") p.data_url = true;
        else w.take_file(p.file, command + " takes one FILE");
    }
    if (!p.file) throw CommandLineError(command + " needs a FILE");
    if (preview) {
        // The two sides are equal when the user gave neither output or both, so one comparison
        // refuses either case. cmd_preview relies on this when it dereferences output without
        // --data-url.
        if (p.output.has_value() == p.data_url) throw CommandLineError("preview needs either -o OUT.jpg or --data-url");
        if (p.size < 1) throw CommandLineError("--size must be at least 1");
        if (p.quality < 1 || p.quality > 100) throw CommandLineError("--quality must be between 1 and 100");
    }
    return p;
}

// The plane a preview of `size` is made from (for a slide a reduced level: its full-resolution
// plane may not fit in memory); `target` is the size the full plane would give.
Plane preview_source(BaseLoader& loader, const PlaneArgs& p, PreviewSize& target) {
    const Dimensions dims = loader.get_dimensions();
    check_plane_indices(dims, p.t, p.z, p.c);
    // The target comes from the full-resolution size, not from the slice that is read, so the
    // output size does not depend on which level was chosen.
    target = preview_fit_size(dims.x, dims.y, p.size);
    return read_picture_slice(loader, p.size, p.t, p.z, p.c);
}

// Written beside the destination and moved into place, so a failure never leaves half a file.
void write_file_atomically(const fs::path& destination, const std::string& bytes) {
    write_file_through_partial(destination, bytes);
}

}  // namespace

int cmd_key(const std::vector<std::string>& args) {
    const PlaneArgs p = parse("key", args, false);
    auto loader = create_loader(*p.file);
    // This function asks the loader for no plane, so the indices are checked here before they go
    // into scope_key.
    check_plane_indices(loader->get_dimensions(), p.t, p.z, p.c);
    ImageIdentity image;
    image.file_path = *p.file;
    image.display_name = fs::path(*p.file).filename().string();
    image.take_metadata(loader->get_metadata());
    SlideFingerprintCache fingerprints;
    const std::string image_key = build_annotation_image_key(fingerprints.quick_slide_fingerprint(*p.file), image);
    OrderedJson out = OrderedJson::object();
    out["image_key"] = image_key;
    out["legacy_image_key"] = build_legacy_annotation_image_key(image);
    out["scope_key"] = annotation_scope_key(image_key, p.t, p.z, p.c);
    std::cout << out.dump(2) << "\n";
    loader->close();
    return 0;
}

int cmd_preview(const std::vector<std::string>& args) {
    const PlaneArgs p = parse("preview", args, true);
    auto loader = create_loader(*p.file);
    PreviewSize target;
    const Plane plane = preview_source(*loader, p, target);
    loader->close();
    NdArray image = prepare_preview_image(plane, p.size);
    // shape() holds the height first and the width second.
    if (image.shape()[1] != target.width || image.shape()[0] != target.height) {
        // A pyramid level whose aspect differs by a rounding step from the full plane's.
        image = resample_u8(image, target.width, target.height, ResampleFilter::lanczos);
    }
    // parse has limited quality to 1..100, so the cast to int loses nothing.
    const std::string jpeg = encode_preview_jpeg(image, static_cast<int>(p.quality));
    if (p.data_url) {
        std::cout << "data:image/jpeg;base64," << base64_encode(jpeg) << "\n";
    } else {
        write_file_atomically(*p.output, jpeg);
    }
    // Goes to standard error, so with --data-url this function puts just the URL on standard
    // output.
    std::cerr << "Preview " << target.width << "x" << target.height << ", " << jpeg.size() << " bytes"
              << (p.output ? " written to " + *p.output : std::string()) << "\n";
    return 0;
}

}  // namespace lumenfield
