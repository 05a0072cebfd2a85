#pragma once
// The manual page and the bash completion, made from the same usage text `--help` prints, so
// neither can fall behind a command or an option added to it.
#include <string>
#include <vector>

namespace lumenfield {

// One command of the usage text: its name, its synopsis lines (as printed, without the leading
// program name) and its description lines.
struct UsageCommand {
    std::string name;
    std::vector<std::string> synopsis;
    std::vector<std::string> description;
};
struct UsageText {
    std::vector<UsageCommand> commands;
    std::vector<std::string> notes;  // lines that belong to no command
};

// Reads "  lumenfield-cli CMD ..." synopsis lines (with their deeper-indented continuations) and
// the six-space-indented description lines under them; consecutive synopses of one command
// share a section.
UsageText parse_usage(const std::string& usage);

// A roff manual page, section 1: NAME, SYNOPSIS, DESCRIPTION, one section per command, NOTES,
// EXIT STATUS, SEE ALSO.
std::string man_page(const std::string& usage, const std::string& version);

// A bash completion script for lumenfield-cli (commands, their sub-commands and options, image
// files by `extensions`) and lumenfield (image files).
std::string bash_completion(const std::string& usage, const std::vector<std::string>& extensions);

}  // namespace lumenfield
