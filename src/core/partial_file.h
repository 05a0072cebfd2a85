#pragma once
// Files that take a while to write are filled under a partial name next to their destination and
// moved into place only when complete. A partial file is always a new file of this user's:
// created with O_CREAT | O_EXCL | O_NOFOLLOW and mode 0600, so a file or a link someone placed
// under its name beforehand is never written through, and nobody else can read the file before
// it is finished. It gets the usual permissions of a new file just before it is moved into place.
#include <filesystem>
#include <string>
#include <string_view>

namespace lumenfield {

// "{stem}.lumenfield-partial{suffix}" beside `destination` (the export's naming).
std::filesystem::path partial_path_for(const std::filesystem::path& destination);

// Creates `partial` as a new owner-only file and returns its descriptor (write-only, or
// read-write). A leftover partial file of this user's (a regular file with one link, as a crashed
// run leaves it) is replaced; a link, a folder or another user's file there is left alone and
// std::runtime_error says so.
int create_partial_file(const std::filesystem::path& partial, bool read_write = false);

// Gives a finished partial file the permissions a newly created file gets here (0666 less the
// umask). False when that failed.
bool make_partial_file_shareable(int fd);

// One partial file: created at construction, removed again unless committed.
class PartialFile {
public:
    // Throws std::runtime_error "Cannot write {destination}: {why}".
    explicit PartialFile(std::filesystem::path destination);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    const std::filesystem::path& path() const { return _partial; }
    int descriptor() const { return _fd; }
    void write(std::string_view bytes);
    // Closes the file, gives it its final permissions and renames it over the destination.
    void commit();

private:
    [[noreturn]] void fail(const std::string& why);
    std::filesystem::path _destination, _partial;
    int _fd = -1;
    bool _created = false;
};

// `bytes` written to `destination` through its partial file.
void write_file_through_partial(const std::filesystem::path& destination, std::string_view bytes);

}  // namespace lumenfield
