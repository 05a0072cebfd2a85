/*
 * Checks for a newer release and, for the download subcommand, fetches it. Both subcommands ask
 * the update manager first; check prints the answer as JSON, while download stops early when there
 * is nothing newer. Progress goes to standard error and the downloaded file's path to standard
 * output. A cancelled download and a failed one arrive as the same exception type and are told
 * apart by the shared cancel flag.
 */
#include "update_command.h"

#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

#include "interrupt_scope.h"
#include "services/app_paths.h"
#include "services/updater.h"

namespace lumenfield {

namespace {

nlohmann::ordered_json describe(const UpdateManager& manager, const std::optional<UpdateInfo>& update) {
    nlohmann::ordered_json out;
    out["current_version"] = manager.current_version();
    out["update_available"] = update.has_value();
    // With no update the object has just the two keys above, so a reader must test
    // update_available before using the rest.
    if (!update) return out;
    out["version"] = update->version;
    out["asset_name"] = update->asset_name;
    out["asset_url"] = update->asset_url;
    out["asset_size"] = update->asset_size;
    out["checksum_sha256"] = update->checksum_sha256;
    out["release_notes_url"] = update->html_url;
    out["mandatory"] = update->mandatory;
    out["severity"] = update->mandatory_severity;
    out["mandatory_reason"] = update->mandatory_reason;
    out["mandatory_message"] = update->mandatory_message;
    out["minimum_supported_version"] = update->minimum_supported_version;
    out["mandatory_minimum_version"] = update->mandatory_minimum_version;
    out["grace_period_hours"] = update->grace_period_hours;
    // The key is present even without a deadline, with null as its value.
    out["enforce_after"] = update->enforce_after ? nlohmann::ordered_json(format_iso_time(*update->enforce_after))
                                                 : nlohmann::ordered_json(nullptr);
    out["automatic_download"] = update->automatic_download;
    out["automatic_restart"] = update->automatic_restart;
    out["retry_after_minutes"] = update->retry_after_minutes;
    // Without a trusted key the update can only be installed by hand.
    out["installable"] = !trusted_update_keys().empty();
    return out;
}

}  // namespace

int cmd_update(const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "check" && args[0] != "download"))
        throw CommandLineError("update needs check or download");
    std::optional<std::string> output;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The output option belongs to download alone; `check -o x` ends as an unknown option.
        if (args[0] == "download" && (args[i] == "-o" || args[i] == "--output")) {
            if (i + 1 >= args.size()) throw CommandLineError(args[i] + " needs a value");
            // Steps over the value so that the loop does not read it as an option.
            output = args[++i];
        } else {
            throw CommandLineError("unknown option " + args[i]);
        }
    }
    UpdateManager manager(APP_VERSION);
    // Outside the try block below, so a failure here goes straight to the caller.
    const std::optional<UpdateInfo> update = manager.fetch_update();
    if (args[0] == "check") {
        std::cout << describe(manager, update).dump(2) << "\n";
        return 0;
    }
    if (!update) {
        std::cout << "Lumenfield " << manager.current_version() << " is up to date.\n";
        return 0;
    }
    const std::filesystem::path destination = output ? std::filesystem::path(*output)
                                                     : manager.default_download_path(*update);
    // Without a trusted key the download is refused at once; nothing is said to be downloading.
    if (!trusted_update_keys().empty())
        std::cerr << "Downloading " << update->asset_name << " " << update->version << "...\n";
    // Declared after the update query, so it covers the download and lasts until the function
    // returns.
    InterruptScope interrupt;
    try {
        manager.download_update(
            *update, destination,
            [](std::int64_t written, std::int64_t total) {
                // Whole units of 1048576 bytes, rounded down: 5000000 bytes shows as 4 MB. The
                // carriage return redraws the same line.
                std::cerr << "\r" << written / 1048576 << " MB";
                // A total of zero or less is left out, and the count so far stands alone.
                if (total > 0) std::cerr << " of " << total / 1048576 << " MB";
                std::cerr << std::flush;
            },
            &cli_cancel_requested);
    } catch (const UpdateError& e) {
        // Ends the progress line so that the next message starts on a line of its own.
        std::cerr << "\n";
        if (cli_cancel_requested) {
            std::cerr << "Download canceled. The partial file was kept so the next attempt can resume.\n";
            return 130;
        }
        // Not a cancellation, so the original exception goes on to the caller with its message
        // intact.
        throw;
    }
    // Reached only when download_update returned without throwing; the leading newline closes the
    // progress line.
    std::cerr << "\nVerified: SHA-256 and signature.\n";
    std::cout << destination.string() << "\n";
    return 0;
}

}  // namespace lumenfield
