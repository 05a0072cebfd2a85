/*
 * Sends a support question, with details of an image when a file or link is given. The options are
 * parsed and the texts validated first, then the image is opened to build the slide context, and
 * only then is the request submitted. A bad plane index or unreadable file therefore stops the
 * command before anything is sent.
 */
#include "support_command.h"

#include <filesystem>
#include <iostream>
#include <optional>

#include "core/dimensions.h"
#include "core/file_handler.h"
#include "formats/base_loader.h"
#include "remote_commands.h"
#include "services/support.h"
#include "services/telemetry.h"

#ifndef LUMENFIELD_VERSION
// Used when the build defines no version.
#define LUMENFIELD_VERSION "0.0.0"
#endif

namespace lumenfield {

namespace {

struct SupportArgs {
    std::optional<std::string> name, email, question, file;
    int64_t t = 0, z = 0, c = 0;
};

SupportArgs parse(const std::vector<std::string>& args) {
    SupportArgs p;
    for (ArgumentWalker w(args); w.next();) {
        const std::string& a = w.word();
        if (a == "--name") p.name = w.value();
        else if (a == "--email") p.email = w.value();
        else if (a == "--question") p.question = w.value();
        else if (a == "--t") p.t = w.integer();
        else if (a == "--z") p.z = w.integer();
        else if (a == "--c") p.c = w.integer();
        else w.take_file(p.file, "support takes at most one FILE");
    }
    // Tests presence only: `--name ""` passes here and is left to the input validation.
    if (!p.name || !p.email || !p.question) throw CommandLineError("support needs --name, --email and --question");
    return p;
}

// The slide details that go with the question, as the window sends them for its open image.
nlohmann::ordered_json slide_context(SupportArgs& p) {
    // Becomes JSON null, so a question without a file is sent with no slide details.
    if (!p.file) return nullptr;
    std::string source_url;
    if (is_web_link(*p.file)) {
        // Saved before p.file is overwritten with the cached path, which would lose the link.
        source_url = *p.file;
        p.file = fetch_link(*p.file).local_path.string();
    }
    auto loader = create_loader(*p.file);
    check_plane_indices(loader->get_dimensions(), p.t, p.z, p.c);
    OrderedJson metadata = loader->get_metadata();
    // Setting a key on a JSON array or number throws, so any other kind of value is replaced by an
    // empty object first.
    if (!metadata.is_object()) metadata = OrderedJson::object();
    metadata["display_name"] = std::filesystem::path(*p.file).filename().string();
    if (!source_url.empty()) metadata["source_url"] = source_url;
    loader->close();
    return build_support_slide_context(metadata, p.t, p.z, p.c);
}

}  // namespace

int cmd_support(const std::vector<std::string>& args) {
    SupportArgs p = parse(args);
    // Refused inputs are said before any file is read.
    validate_support_request_inputs(*p.name, *p.email, *p.question);
    const auto context = slide_context(p);
    try {
        const auto answer = submit_support_request(*p.name, *p.email, *p.question, telemetry::client::get_machine_id(), context,
                                                   {LUMENFIELD_VERSION});
        std::cout << answer.dump(2) << "\n";
        std::cerr << "Question sent. We will reply by email within " << support_response_time_hours(answer)
                  << " hours.\n";
    } catch (const SupportRequestError& e) {
        // Only the service's own error type is reworded, using its status and payload; other
        // exceptions pass through unchanged.
        throw std::runtime_error(support_failure_message(e.what(), e.status(), e.payload()));
    }
    return 0;
}

}  // namespace lumenfield
