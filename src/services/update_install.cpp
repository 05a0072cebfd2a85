/*
 * Builds the scripts that swap a new program in once the running one has quit, with the helpers
 * they rest on. Both scripts wait for a process id to vanish, check a signature (on Windows just
 * when a publisher is set), replace the target and start it. Nothing is executed here: the
 * functions return text. The macOS text is assembled from arguments that pass through shell_quote,
 * while the Windows text is constant and takes its values from the environment at run time.
 */
#include "services/update_install.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace lumenfield {

namespace fs = std::filesystem;

// Drops just the last extension and appends the suffix as it is, so the suffix brings its own dot.
// A path without a real extension loses its last dotted part: "lumenfield-1.6.0" with ".log" gives
// "lumenfield-1.6.log".
fs::path update_sibling(const fs::path& path, const std::string& suffix) {
    fs::path out = path;
    out.replace_extension();
    out += suffix;
    return out;
}

// The exit code of find tells whether the process still runs; the spaces around the id keep 12
// from matching 3120. A failed signer check jumps past the move, so the old program starts again,
// while a timeout starts nothing. The 60 is written out in the text and has to change together
// with UPDATE_EXIT_WAIT_SECONDS.
std::string windows_update_script() {
    // Every line is ASCII. The names arrive as environment variables set by the program, so they
    // are expanded once inside double quotes and never read as code; delayed expansion stays off
    // so "!" in a name is plain text as well.
    const char* lines[] = {
        "@echo off",
        "setlocal DisableDelayedExpansion",
        "rem Replaces Lumenfield with a verified update once the running copy has exited.",
        "set /a LUMENFIELD_WAITED=0",
        ":wait_for_exit",
        "tasklist /FI \"PID eq %LUMENFIELD_UPDATE_PID%\" /NH 2>nul | find \" %LUMENFIELD_UPDATE_PID% \" >nul",
        "if errorlevel 1 goto exited",
        "if %LUMENFIELD_WAITED% geq 60 goto done",
        "timeout /t 1 /nobreak >nul",
        "set /a LUMENFIELD_WAITED+=1",
        "goto wait_for_exit",
        ":exited",
        "timeout /t 2 /nobreak >nul",
        "if not defined LUMENFIELD_UPDATE_PUBLISHER goto install",
        "powershell -NoProfile -NonInteractive -Command \"$s = Get-AuthenticodeSignature -LiteralPath "
        "$env:LUMENFIELD_UPDATE_SOURCE; if ($s.Status -ne 'Valid' -or "
        "$s.SignerCertificate.GetNameInfo(0, $false) -ne $env:LUMENFIELD_UPDATE_PUBLISHER) { exit 1 }\" >nul 2>&1",
        "if errorlevel 1 goto start_program",
        ":install",
        "move /Y \"%LUMENFIELD_UPDATE_SOURCE%\" \"%LUMENFIELD_UPDATE_TARGET%\" >nul 2>&1",
        ":start_program",
        "start \"\" \"%LUMENFIELD_UPDATE_TARGET%\"",
        ":done",
        "del \"%~f0\"",
    };
    std::string script;
    for (const char* line : lines) {
        script += line;
        script += "\r\n";
    }
    return script;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot stand inside single quotes, so the word is closed, an escaped
        // quote added and the word reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

// The character check also keeps quotes out of the requirement, where the id stands between double
// quotes. Lower-case letters are refused.
std::optional<std::string> macos_codesign_requirement(const std::string& team_id) {
    if (team_id.size() != 10 || !std::all_of(team_id.begin(), team_id.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }))
        return std::nullopt;
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + team_id + "\"";
}

std::string macos_update_script(const fs::path& dmg_path, const fs::path& target_app, const fs::path& log_path,
                                long long pid, const std::string& team_id) {
    std::string verify = "codesign --verify --deep --strict";
    // The leading "=" tells codesign that requirement text follows, not a file name.
    if (auto requirement = macos_codesign_requirement(team_id)) verify += " --test-requirement " + shell_quote("=" + *requirement);
    std::string s;
    s += "#!/bin/sh\n";
    s += "set -eu\n";
    s += "exec >>" + shell_quote(log_path.string()) + " 2>&1\n";
    s += "DMG=" + shell_quote(dmg_path.string()) + "\n";
    s += "TARGET=" + shell_quote(target_app.string()) + "\n";
    s += "OLD_PID=" + std::to_string(pid) + "\n";
    s += "WAITED=0\n";
    s += "while kill -0 \"$OLD_PID\" 2>/dev/null; do\n";
    s += "  if [ \"$WAITED\" -ge " + std::to_string(UPDATE_EXIT_WAIT_SECONDS) +
         " ]; then echo \"Lumenfield did not exit; the update was not installed.\"; exit 1; fi\n";
    s += "  sleep 1\n";
    s += "  WAITED=$((WAITED + 1))\n";
    s += "done\n";
    s += "sleep 2\n";
    s += "MOUNT=$(mktemp -d /tmp/lumenfield-update.XXXXXX)\n";
    // DEVICE and NEW are set before the trap, since set -u would stop cleanup at an unset name.
    s += "DEVICE=\n";
    s += "NEW=\n";
    s += "cleanup() {\n";
    s += "  if [ -n \"$DEVICE\" ]; then hdiutil detach \"$DEVICE\" -quiet || true; fi\n";
    s += "  if [ -n \"$NEW\" ] && [ -e \"$NEW\" ]; then rm -rf \"$NEW\"; fi\n";
    s += "  rmdir \"$MOUNT\" 2>/dev/null || true\n";
    s += "}\n";
    s += "trap cleanup EXIT\n";
    s += "DEVICE=$(hdiutil attach -nobrowse -readonly -mountpoint \"$MOUNT\" \"$DMG\" | awk '/\\/dev\\// { print $1; exit }')\n";
    s += "SOURCE=\"$MOUNT/Lumenfield.app\"\n";
    s += "if [ ! -d \"$SOURCE\" ]; then\n";
    s += "  SOURCE=$(find \"$MOUNT\" -mindepth 1 -maxdepth 1 -type d -name '*.app' | awk 'NR == 1')\n";
    s += "fi\n";
    s += "if [ -z \"$SOURCE\" ] || [ ! -d \"$SOURCE\" ]; then\n";
    s += "  echo \"No app bundle found in update disk image.\"\n";
    s += "  exit 1\n";
    s += "fi\n";
    s += "PARENT=$(dirname \"$TARGET\")\n";
    s += "NEW=\"$PARENT/.Lumenfield.app.new.$$\"\n";
    s += "OLD=\"$PARENT/.Lumenfield.app.old.$$\"\n";
    s += "rm -rf \"$NEW\" \"$OLD\"\n";
    s += "ditto \"$SOURCE\" \"$NEW\"\n";
    // The copy is checked while the old bundle is still in place; set -e ends the script here on a
    // failure.
    s += verify + " \"$NEW\"\n";
    s += "if [ -e \"$TARGET\" ]; then mv \"$TARGET\" \"$OLD\"; fi\n";
    // Testing mv inside the if keeps set -e from ending the script before the old bundle is put
    // back.
    s += "if ! mv \"$NEW\" \"$TARGET\"; then\n";
    s += "  if [ -e \"$OLD\" ]; then mv \"$OLD\" \"$TARGET\"; fi\n";
    s += "  exit 1\n";
    s += "fi\n";
    s += "NEW=\n";
    s += "open \"$TARGET\"\n";
    s += "rm -rf \"$OLD\"\n";
    s += "rm -f \"$DMG\"\n";
    s += "rm -f \"$0\"\n";
    return s;
}

std::optional<fs::path> macos_app_bundle_of(const fs::path& executable) {
    const std::string lowered = lower(executable.generic_string());
    if (lowered.find("apptranslocation") != std::string::npos) return std::nullopt;
    for (const auto& part : executable) {
        if (lower(part.string()) == "volumes") return std::nullopt;
    }
    // Climbs from the executable's folder, so the innermost bundle wins; a bare ".app" name does
    // not count.
    for (fs::path dir = executable.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        const std::string name = dir.filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) {
            std::error_code ec;
            if (fs::is_directory(dir / "Contents" / "MacOS", ec)) return dir;
        }
    }
    return std::nullopt;
}

}  // namespace lumenfield
