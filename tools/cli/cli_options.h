#pragma once
// What every command shares when reading its words: the error for a mistake in them, integer
// values, and a walk over options, their values and the one FILE.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumenfield {

// A mistake in the options (the usage text follows it).
struct CommandLineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The whole of TEXT as an integer, else a CommandLineError naming FLAG.
int64_t integer_option(const std::string& flag, const std::string& text);

// Visits a command's words in order; an option's value is taken by asking for it.
class ArgumentWalker {
public:
    explicit ArgumentWalker(const std::vector<std::string>& args, std::size_t first = 0)
        : _args(args), _next(first) {}

    // Moves to the next word; false when none is left.
    bool next() {
        if (_next >= _args.size()) return false;
        _word = &_args[_next++];
        return true;
    }
    const std::string& word() const { return *_word; }
    // The word after the current option, which is consumed.
    const std::string& value();
    int64_t integer() { return integer_option(*_word, value()); }
    // The current word as the command's FILE: an unknown option, or a FILE after the first, is
    // refused ("-" alone counts as a FILE).
    void take_file(std::optional<std::string>& file, const std::string& second_file_message) const;

private:
    const std::vector<std::string>& _args;
    std::size_t _next;
    const std::string* _word = nullptr;
};

}  // namespace lumenfield
