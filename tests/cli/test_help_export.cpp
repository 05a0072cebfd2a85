// The manual page and the bash completion made from `lumenfield-cli --help`: one section per
// command of the usage text, text roff renders without warnings, and a script bash accepts.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

std::string run(const std::string& args) {
    std::string out;
    EXPECT_EQ(test::run_command(std::string("'") + LUMENFIELD_CLI + "' " + args + " 2>/dev/null", &out), 0) << args;
    return out;
}

// The commands the usage text lists ("  lumenfield-cli NAME ...").
std::set<std::string> usage_commands() {
    std::istringstream in(run("--help"));
    std::set<std::string> names;
    for (std::string line; std::getline(in, line);) {
        const std::string prefix = "  lumenfield-cli ";
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream words(line.substr(prefix.size()));
        std::string name;
        words >> name;
        if (name[0] != '-') names.insert(name);
    }
    return names;
}

TEST(HelpExport, ManualHasASectionPerCommand) {
    const std::set<std::string> commands = usage_commands();
    ASSERT_GE(commands.size(), 15u);
    const std::string man = run("--man-page");
    for (std::string name : commands) {
        for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_NE(man.find("\n.SH " + name + "\n"), std::string::npos) << name;
    }
    // Every description line of --help reaches the page (here: the thumbnail's last one).
    EXPECT_NE(man.find("A file that cannot be read writes nothing and exits 1."), std::string::npos);
}

TEST(HelpExport, ManualRendersWithoutWarnings) {
    test::TempDir dir;
    const std::string page = (dir.path() / "lumenfield-cli.1").string();
    ASSERT_EQ(test::run_command(std::string("'") + LUMENFIELD_CLI + "' --man-page > " + test::shell_quoted(page)), 0);
    std::string warnings;
    ASSERT_EQ(test::run_command("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l " + test::shell_quoted(page) +
                                    " 2>&1 >/dev/null",
                                &warnings),
              0);
    EXPECT_EQ(warnings, "");
}

TEST(HelpExport, CompletionIsValidBashForEveryCommand) {
    const std::string script = run("--bash-completion");
    test::TempDir dir;
    const std::string file = (dir.path() / "lumenfield-cli").string();
    ASSERT_EQ(test::run_command(std::string("'") + LUMENFIELD_CLI + "' --bash-completion > " + test::shell_quoted(file)), 0);
    EXPECT_EQ(test::run_command("bash -n " + test::shell_quoted(file)), 0);
    for (const std::string& name : usage_commands()) EXPECT_NE(script.find("        " + name + ")\n"), std::string::npos) << name;
    EXPECT_NE(script.find("svs|tif|tiff"), std::string::npos);
}

}  // namespace
}  // namespace lumenfield
