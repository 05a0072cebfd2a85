/*
 * Turns the command-line usage text into a manual page and a bash completion script. parse_usage
 * sorts the text into commands and notes by indentation, and both generators start from its
 * result. man_page wraps the synopses and descriptions in roff markup, while bash_completion reads
 * the bracketed synopsis words to learn which options take a value and which words are
 * sub-commands. Nothing is kept between calls, so the layout of the usage text is the contract to
 * keep.
 */
#include "help_export.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace lumenfield {

namespace {

// A synopsis starts with exactly this prefix; the width of DESCRIPTION_INDENT, six, tells
// descriptions, continuations and notes apart.
const std::string PROGRAM_PREFIX = "  lumenfield-cli ";
const std::string DESCRIPTION_INDENT = "      ";

std::size_t leading_spaces(const std::string& line) {
    const std::size_t n = line.find_first_not_of(' ');
    return n == std::string::npos ? line.size() : n;
}

std::string trimmed(const std::string& text) {
    const std::size_t a = text.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return text.substr(a, text.find_last_not_of(' ') - a + 1);
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    return text;
}

// Text for roff: backslashes and minus signs escaped, a control character at the line start defused.
std::string roff(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\\') out += "\\e";
        else if (ch == '-') out += "\\-";
        else out += ch;
    }
    // roff takes a line starting with a dot or an apostrophe as a request; the zero-width \& in
    // front makes it text. Only the first character is looked at, so callers pass a single line.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += (out.empty() ? "" : " ") + line;
    return out;
}

bool is_option_command(const UsageCommand& command) { return !command.name.empty() && command.name[0] == '-'; }

// An option word without the brackets around it; empty when the word is no option.
std::string option_of(const std::string& word) {
    std::string w = word;
    while (!w.empty() && (w.front() == '[' || w.front() == '(')) w.erase(0, 1);
    while (!w.empty() && (w.back() == ']' || w.back() == ')' || w.back() == '.')) w.pop_back();
    if (w.size() < 2 || w[0] != '-' || w == "--") return "";
    return w;
}

bool is_plain_word(const std::string& word) {
    if (word.empty()) return false;
    // Placeholders such as FILE or X,Y,W,H fail on their capitals, while "list|export" passes. A
    // lone "|" passes too, but splits into empty parts that the caller drops.
    return std::all_of(word.begin(), word.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '|'; });
}

struct CompletionWords {
    std::set<std::string> options;
    std::set<std::string> subcommands;
};

// The options and sub-commands a command's synopsis names; options followed by a value word go
// into `valued` as well.
CompletionWords completion_words(const UsageCommand& command, std::set<std::string>& valued) {
    CompletionWords out;
    for (const std::string& line : command.synopsis) {
        const std::vector<std::string> ws = words(line);
        for (std::size_t i = 1; i < ws.size(); ++i) {
            const std::string option = option_of(ws[i]);
            if (!option.empty()) {
                out.options.insert(option);
                const char last = ws[i].back();
                // A bracket closing on the option itself marks a flag: "[--overwrite]" takes no
                // value. In "[--t T]" the word is "[--t", still open, and T follows as its value,
                // so --t goes into valued.
                const bool closed = last == ']' || last == ')';
                if (!closed && i + 1 < ws.size()) {
                    const char next = ws[i + 1].front();
                    if (next != '-' && next != '|' && next != '[' && next != '(') valued.insert(option);
                }
                continue;
            }
            // Keeps value words out of the sub-commands: in "[--name label|macro|thumbnail -o
            // OUT.png]" the choices look like plain words, but --name went into valued one step
            // earlier. In "update check | download" both words stay.
            const bool after_option = !option_of(ws[i - 1]).empty() && valued.count(option_of(ws[i - 1])) != 0;
            if (!after_option && is_plain_word(ws[i])) {
                std::istringstream parts(ws[i]);
                for (std::string part; std::getline(parts, part, '|');)
                    if (!part.empty()) out.subcommands.insert(part);
            }
        }
    }
    return out;
}

std::string space_joined(const std::set<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
    return out;
}

}  // namespace

UsageText parse_usage(const std::string& usage) {
    UsageText out;
    std::istringstream in(usage);
    bool in_synopsis = false;
    for (std::string line; std::getline(in, line);) {
        if (trimmed(line).empty() || line.rfind("Usage:", 0) == 0) continue;
        if (line.rfind(PROGRAM_PREFIX, 0) == 0) {
            const std::string rest = trimmed(line.substr(PROGRAM_PREFIX.size()));
            const std::string name = words(rest).front();
            // A synopsis joins the last command while the name matches and no description has come
            // yet: the three annotations lines become one command with three synopses. The same
            // name after a description opens a second entry.
            if (out.commands.empty() || out.commands.back().name != name || !out.commands.back().description.empty())
                out.commands.push_back(UsageCommand{name, {}, {}});
            out.commands.back().synopsis.push_back(rest);
            in_synopsis = true;
            continue;
        }
        const std::size_t indent = leading_spaces(line);
        // Seven or more spaces after a synopsis continue it, so the wrapped options of export end
        // up in the same string and completion_words sees an option and its value side by side.
        if (in_synopsis && indent > DESCRIPTION_INDENT.size()) {
            out.commands.back().synopsis.back() += " " + trimmed(line);
            continue;
        }
        in_synopsis = false;
        // Exactly six spaces describe the last command, even with notes in between. Other indents
        // land in the notes, such as the two-space line on http(s) links.
        if (indent == DESCRIPTION_INDENT.size() && !out.commands.empty()) {
            out.commands.back().description.push_back(trimmed(line));
        } else {
            out.notes.push_back(trimmed(line));
        }
    }
    return out;
}

std::string man_page(const std::string& usage, const std::string& version) {
    const UsageText text = parse_usage(usage);
    std::ostringstream m;
    // The fixed texts carry their roff escapes already; the usage text and the version go through
    // roff(). The empty third .TH field is the date, so equal input gives an equal page.
    m << ".TH LUMENFIELD\\-CLI 1 \"\" \"lumenfield\\-cli " << roff(version) << "\" \"User Commands\"\n"
      << ".SH NAME\n"
      << "lumenfield\\-cli \\- read, convert and share microscopy and pathology images without a window\n"
      << ".SH SYNOPSIS\n";
    for (const UsageCommand& command : text.commands) {
        for (const std::string& line : command.synopsis) m << ".br\n\\fBlumenfield\\-cli\\fR " << roff(line) << "\n";
    }
    m << ".SH DESCRIPTION\n"
      << "\\fBlumenfield\\-cli\\fR is the command\\-line side of Lumenfield, a viewer for large microscopy "
         "and pathology images (Aperio SVS, Zeiss CZI, Nikon ND2, TIFF, OME\\-TIFF and ImageJ TIFF, DICOM). "
         "It reads images through the same engine as the window and reaches the same account features. "
         "Each command is described in a section of its own below.\n";
    for (const UsageCommand& command : text.commands) {
        // The entry named --version, parsed from "--version | --help", appears in the synopsis but
        // gets no section; the OPTIONS text below covers both by hand.
        if (is_option_command(command)) continue;
        // .nf stops line filling so that each synopsis keeps its own line; .fi has to follow, or
        // the description would stay unfilled.
        m << ".SH " << roff(upper(command.name)) << "\n.nf\n";
        for (const std::string& line : command.synopsis) m << "\\fBlumenfield\\-cli\\fR " << roff(line) << "\n";
        m << ".fi\n";
        if (!command.description.empty()) m << ".PP\n" << roff(joined(command.description)) << "\n";
    }
    m << ".SH OPTIONS\n"
      << ".TP\n.B \\-\\-help\nPrint the usage text and exit.\n"
      << ".TP\n.B \\-\\-version\nPrint the program's version and exit.\n";
    if (!text.notes.empty()) m << ".SH NOTES\n" << roff(joined(text.notes)) << "\n";
    // Written by hand, not taken from the usage text: a change to the statuses main returns, or to
    // its "Error: " prefix, has to be repeated here.
    m << ".SH \"EXIT STATUS\"\n"
      << ".TP\n.B 0\nSuccess.\n"
      << ".TP\n.B 1\nThe command failed; the last line on standard error is \\(lqError: \\(rq and the reason.\n"
      << ".TP\n.B 2\nA mistake in the command line; the usage text follows the message.\n"
      << ".TP\n.B 130\nAn export or a download was cancelled (Ctrl\\-C).\n"
      << ".SH \"SEE ALSO\"\n"
      << ".BR lumenfield (1)\n";
    return m.str();
}

std::string bash_completion(const std::string& usage, const std::vector<std::string>& extensions) {
    const UsageText text = parse_usage(usage);
    // Filled across the commands, so an option that takes a value in one of them is treated as
    // taking one in all.
    std::set<std::string> valued;
    std::vector<std::pair<std::string, CompletionWords>> commands;
    std::set<std::string> names;
    for (const UsageCommand& command : text.commands) {
        CompletionWords w = completion_words(command, valued);
        // Option entries are offered at the first word beside the command names. completion_words
        // skips word 0, so --version is added from the name and --help from w.options.
        if (is_option_command(command)) {
            names.insert(w.options.begin(), w.options.end());
            names.insert(command.name);
            continue;
        }
        names.insert(command.name);
        commands.emplace_back(command.name, std::move(w));
    }
    std::set<std::string> exts;
    for (const std::string& e : extensions) {
        std::string x = e;
        // The pattern wants bare extensions: ".tif" and "tif" both become "tif" and merge in the
        // set, giving for example "svs|tif" inside @( ).
        if (!x.empty() && x[0] == '.') x.erase(0, 1);
        if (!x.empty()) exts.insert(x);
    }
    std::string pattern;
    for (const std::string& x : exts) pattern += (pattern.empty() ? "" : "|") + x;

    std::ostringstream b;
    b << "# bash completion for lumenfield-cli and lumenfield                   -*- shell-script -*-\n"
      << "# Made from `lumenfield-cli --help`: commands, their sub-commands and options, image files.\n\n"
      << "_lumenfield_image_files()\n{\n    _filedir '@(" << pattern << ")'\n}\n\n"
      << "_lumenfield_cli()\n{\n"
      << "    local cur prev words cword\n    _init_completion || return\n\n"
      << "    if ((cword == 1)); then\n"
      << "        COMPREPLY=($(compgen -W '" << space_joined(names) << "' -- \"$cur\"))\n"
      << "        return\n    fi\n"
      << "    case $prev in\n"
      << "        -o | --output)\n            _filedir\n            return\n            ;;\n";
    std::set<std::string> other_valued = valued;
    // -o and --output have their own arm, which completes file names. The other valued options
    // share an arm that returns without suggestions; with none left it is not written, as bash
    // rejects an empty pattern.
    other_valued.erase("-o");
    other_valued.erase("--output");
    if (!other_valued.empty()) {
        std::string alternatives;
        for (const std::string& o : other_valued) alternatives += (alternatives.empty() ? "" : " | ") + o;
        b << "        " << alternatives << ")\n            return\n            ;;\n";
    }
    b << "    esac\n\n"
      << "    local options='' subcommands=''\n"
      << "    case ${words[1]} in\n";
    for (const auto& [name, w] : commands) {
        b << "        " << name << ")\n"
          << "            options='" << space_joined(w.options) << "'\n";
        if (!w.subcommands.empty()) b << "            subcommands='" << space_joined(w.subcommands) << "'\n";
        b << "            ;;\n";
    }
    // The order of these tests matters: sub-commands are offered at word 2 if the command has any,
    // then options if the word starts with "-", and image files otherwise. An unknown command
    // returns before them.
    b << "        *)\n            return\n            ;;\n    esac\n"
      << "    if ((cword == 2)) && [[ -n $subcommands ]]; then\n"
      << "        COMPREPLY=($(compgen -W \"$subcommands\" -- \"$cur\"))\n"
      << "        return\n    fi\n"
      << "    if [[ $cur == -* ]]; then\n"
      << "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
      << "        return\n    fi\n"
      << "    _lumenfield_image_files\n"
      << "} &&\n    complete -F _lumenfield_cli lumenfield-cli\n\n"
      << "_lumenfield()\n{\n"
      << "    local cur prev words cword\n    _init_completion || return\n"
      << "    _lumenfield_image_files\n"
      << "} &&\n    complete -F _lumenfield lumenfield\n\n"
      << "# ex: filetype=sh\n";
    return b.str();
}

}  // namespace lumenfield
