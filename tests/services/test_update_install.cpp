// The install hand-over scripts: the Windows batch file as text, the macOS shell script run under
// /bin/sh with stand-in hdiutil, codesign, ditto and open, on awkward paths.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fixtures/test_support.h"
#include "services/update_install.h"

using namespace lumenfield;
namespace fs = std::filesystem;

// The suffix takes the place of the last extension only, so the dots in "1.6.0" survive and the
// result stays in the download's folder.
TEST(UpdateInstall, SiblingNames) {
    EXPECT_EQ(update_sibling("/c/Updates/lumenfield-1.6.0.exe", ".update.bat"), "/c/Updates/lumenfield-1.6.0.update.bat");
    EXPECT_EQ(update_sibling("/c/Updates/Lumenfield-1.6.0.dmg", ".update.log"), "/c/Updates/Lumenfield-1.6.0.update.log");
}

// Checks the batch file as text, since it cannot run here. Paths and the process id reach it
// through environment variables, so a file name never becomes part of the script.
TEST(UpdateInstall, WindowsScriptKeepsNamesOutOfTheCode) {
    const std::string script = windows_update_script();
    // ASCII only, with Windows line ends: cmd reads it the same in any console code page.
    for (unsigned char c : script) EXPECT_LT(c, 0x80);
    // find gives the place of "\r", so adding one must land on the first "\n". A bare "\n" before
    // it would make the two sides differ.
    EXPECT_EQ(script.find('\n'), script.find("\r\n") + 1);
    // The self-delete is 12 characters with its line end: 4 for "del ", 6 for the quoted "%~f0"
    // and 2 for "\r\n". It must come last because cmd reads a batch file while running it.
    EXPECT_EQ(script.rfind("del \"%~f0\"\r\n"), script.size() - 12);
    // With delayed expansion on, cmd would swallow a "!" inside a path.
    EXPECT_EQ(script.find("@echo off\r\nsetlocal DisableDelayedExpansion\r\n"), 0u);
    // Waits for the old process by its id, with a limit, before touching any file.
    const auto wait = script.find("tasklist /FI \"PID eq %LUMENFIELD_UPDATE_PID%\"");
    const auto limit = script.find("if %LUMENFIELD_WAITED% geq 60 goto done");
    const auto move = script.find("move /Y \"%LUMENFIELD_UPDATE_SOURCE%\" \"%LUMENFIELD_UPDATE_TARGET%\"");
    const auto signer = script.find("Get-AuthenticodeSignature -LiteralPath $env:LUMENFIELD_UPDATE_SOURCE");
    const auto start = script.find("start \"\" \"%LUMENFIELD_UPDATE_TARGET%\"");
    // These checks must stop the test: npos is the largest value, so a missing piece on the right
    // of EXPECT_LT below would pass as "later".
    ASSERT_NE(wait, std::string::npos);
    ASSERT_NE(limit, std::string::npos);
    ASSERT_NE(signer, std::string::npos);
    ASSERT_NE(move, std::string::npos);
    ASSERT_NE(start, std::string::npos);
    // The required order is wait, time limit, signer check, move, start. The signer check reads
    // the source, so it has to happen before the move replaces the installed program.
    EXPECT_LT(wait, limit);
    EXPECT_LT(limit, signer);
    EXPECT_LT(signer, move);
    EXPECT_LT(move, start);
    // No "%" other than the script's own variables and its own path: nothing else is expanded.
    std::string rest = script;
    // Cuts out every permitted token; a "%" still there afterwards belongs to an expansion that is
    // not on the list.
    for (const std::string token : {"%LUMENFIELD_UPDATE_PID%", "%LUMENFIELD_WAITED%", "%LUMENFIELD_UPDATE_SOURCE%",
                                    "%LUMENFIELD_UPDATE_TARGET%", "%~f0"})
        for (auto at = rest.find(token); at != std::string::npos; at = rest.find(token)) rest.erase(at, token.size());
    EXPECT_EQ(rest.find('%'), std::string::npos);
}

TEST(UpdateInstall, ShellQuotingAndRequirement) {
    EXPECT_EQ(shell_quote("a b"), "'a b'");
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string opened again: 'it' then \' then 's'.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(macos_codesign_requirement("ABCDE12345"),
              std::optional<std::string>("anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\""));
    // A team id is ten capitals or digits. The fourth entry is ten characters long too, so length
    // alone is not enough: its quote would end the string inside the requirement.
    for (const char* bad : {"", "abcde12345", "ABCDE1234", "ABCDE\"1234", "ABCDE 12345"})
        EXPECT_FALSE(macos_codesign_requirement(bad)) << bad;
}

TEST(UpdateInstall, BundleOfTheRunningProgram) {
    test::TempDir dir;
    const fs::path app = dir / "Apps" / "Lumenfield.app";
    fs::create_directories(app / "Contents" / "MacOS");
    // The bundle is three levels above the program: MacOS, Contents, then the .app folder.
    EXPECT_EQ(macos_app_bundle_of(app / "Contents" / "MacOS" / "Lumenfield"), app);
    // A program outside a bundle has nothing to swap, so there is no value.
    EXPECT_FALSE(macos_app_bundle_of(dir / "Lumenfield"));
    // Under /Volumes the program runs from a mounted image, and under AppTranslocation from a
    // temporary read-only copy. Replacing either would not update the installed app.
    EXPECT_FALSE(macos_app_bundle_of("/Volumes/Lumenfield/Lumenfield.app/Contents/MacOS/Lumenfield"));
    EXPECT_FALSE(macos_app_bundle_of("/private/var/folders/x/AppTranslocation/Y/d/Lumenfield.app/Contents/MacOS/L"));
}

namespace {

// The temporary stream closes the file at the end of its statement, before chmod makes it
// executable so that it can be run by name through PATH.
void write_tool(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), 0755);
}

// Stand-ins that log their arguments; hdiutil's attach fills the mount folder with a bundle
// (or none when $STANDIN_NO_APP is set), codesign fails when $STANDIN_CODESIGN_FAIL is set.
fs::path stand_in_tools(const fs::path& dir) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    // The attach branch scans the arguments for the one after -mountpoint and prints a
    // tab-separated table: the whole disk first, then its partition with the mount folder.
    write_tool(bin, "hdiutil",
               "echo \"hdiutil $*\" >> \"$STANDIN_LOG\"\n"
               "if [ \"$1\" = attach ]; then\n"
               "  while [ $# -gt 0 ]; do if [ \"$1\" = -mountpoint ]; then m=$2; fi; shift; done\n"
               "  if [ -z \"${STANDIN_NO_APP:-}\" ]; then mkdir -p \"$m/Lumenfield.app/Contents/MacOS\";"
               " echo new > \"$m/Lumenfield.app/Contents/MacOS/Lumenfield\"; fi\n"
               "  printf '/dev/disk9\\tGUID_partition_scheme\\t\\n/dev/disk9s1\\tApple_HFS\\t%s\\n' \"$m\"\n"
               "fi\n"
               "if [ \"$1\" = detach ]; then rm -rf /tmp/lumenfield-update.*/Lumenfield.app 2>/dev/null; fi\n");
    write_tool(bin, "codesign",
               "echo \"codesign $*\" >> \"$STANDIN_LOG\"\n"
               "if [ -n \"${STANDIN_CODESIGN_FAIL:-}\" ]; then exit 1; fi\n");
    // Only two arguments are used, source and destination. The destination must not exist yet, or
    // cp -R would put the bundle inside it.
    write_tool(bin, "ditto", "echo \"ditto\" >> \"$STANDIN_LOG\"\ncp -R \"$1\" \"$2\"\n");
    write_tool(bin, "open", "echo \"open $1\" >> \"$STANDIN_LOG\"\n");
    return bin;
}

}  // namespace

TEST(UpdateInstall, MacScriptSwapsTheBundleOnAwkwardPaths) {
    struct Case {
        const char* name;
        const char* folder;
        // Pasted straight in front of /bin/sh in the command, so a non-empty value needs its
        // trailing space.
        const char* env;
        bool installed;
    } cases[] = {
        {"spaces and quotes", "My Apps/it's \"here\"", "", true},
        {"dollar and backticks", "A $HOME `touch pwned` $(touch pwned2)", "", true},
        {"non-ASCII", "J\u00fcrgen \u6587\u4ef6", "", true},
        {"no bundle in the image", "plain", "STANDIN_NO_APP=1 ", false},
        {"signature refused", "plain2", "STANDIN_CODESIGN_FAIL=1 ", false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path bin = stand_in_tools(dir.path());
        const fs::path folder = dir / c.folder;
        const fs::path target = folder / "Lumenfield.app";
        // The installed program holds "old" and the image's holds "new", so the content tells
        // later whether the swap happened.
        fs::create_directories(target / "Contents" / "MacOS");
        test::write_bytes(target / "Contents" / "MacOS" / "Lumenfield", "old\n");
        const fs::path dmg = folder / "Lumenfield-1.6.0.dmg";
        test::write_bytes(dmg, "image");
        const fs::path script = update_sibling(dmg, ".update.sh");
        const fs::path log = update_sibling(dmg, ".update.log");
        // The process id is above the limits of macOS and Linux, so no such process exists and the
        // script has nothing to wait for.
        test::write_bytes(script, macos_update_script(dmg, target, log, 999999999, "ABCDE12345"));
        const fs::path standin_log = dir / "calls.log";
        const std::string command = "cd " + test::shell_quoted(dir.path().string()) + " && PATH=" +
                                    test::shell_quoted(bin.string()) + ":/usr/bin:/bin STANDIN_LOG=" +
                                    test::shell_quoted(standin_log.string()) + " " + c.env + "/bin/sh " +
                                    test::shell_quoted(script.string());
        const int status = test::run_command(command);
        const std::string calls = test::read_bytes(standin_log);
        EXPECT_EQ(status == 0, c.installed) << c.name << "\n" << test::read_bytes(log);
        EXPECT_EQ(test::read_bytes(target / "Contents" / "MacOS" / "Lumenfield"), c.installed ? "new\n" : "old\n") << c.name;
        EXPECT_FALSE(fs::exists(dir / "pwned") || fs::exists(dir / "pwned2")) << c.name;
        // Success removes both the image and the script; a refused update keeps them.
        EXPECT_EQ(fs::exists(dmg), !c.installed) << c.name;
        EXPECT_EQ(fs::exists(script), !c.installed) << c.name;
        // The image is detached on failure as well, and by the whole disk from the table's first
        // row, not the partition disk9s1.
        EXPECT_NE(calls.find("hdiutil detach /dev/disk9 -quiet"), std::string::npos) << c.name << "\n" << calls;
        if (c.installed) {
            EXPECT_NE(calls.find("open " + target.string()), std::string::npos) << c.name << "\n" << calls;
            // The leading "=" tells codesign that the requirement is given as text and not as a
            // file name.
            EXPECT_NE(calls.find("--test-requirement =anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\""),
                      std::string::npos)
                << calls;
        }
        // Nothing left beside the program: no new copy, no backup.
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().rfind(".Lumenfield.app.", 0), std::string::npos) << c.name;
        if (std::string(c.name) == "no bundle in the image") {
            EXPECT_NE(test::read_bytes(log).find("No app bundle found in update disk image."), std::string::npos);
        }
    }
}
