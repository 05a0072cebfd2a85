/*
 * Turns a command's words into checked integers, option values and the one FILE, and reports a
 * mistake as a CommandLineError.
 */
#include "cli_options.h"

namespace lumenfield {

int64_t integer_option(const std::string& flag, const std::string& text) {
    try {
        std::size_t used = 0;
        const long long v = std::stoll(text, &used);
        // std::stoll reads "12abc" as 12 and uses 2 of 5 characters, so comparing lengths refuses
        // it and control falls to the throw.
        if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
    throw CommandLineError(flag + " needs an integer, got '" + text + "'");
}

const std::string& ArgumentWalker::value() {
    if (_next >= _args.size()) throw CommandLineError(*_word + " needs a value");
    return _args[_next++];
}

void ArgumentWalker::take_file(std::optional<std::string>& file, const std::string& second_file_message) const {
    const std::string& a = *_word;
    if (!a.empty() && a[0] == '-' && a != "-") throw CommandLineError("unknown option " + a);
    if (file) throw CommandLineError(second_file_message);
    file = a;
}

}  // namespace lumenfield
