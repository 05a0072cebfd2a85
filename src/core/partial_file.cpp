/*
 * Fills a file under a temporary name beside its destination and renames it into place once
 * complete. A PartialFile creates the partial when constructed, takes any number of write() calls
 * and ends with one commit(); destroyed before that, it removes the partial. Two fields carry the
 * state: _fd is -1 once the descriptor is closed, and _created is true while there is a partial to
 * remove. Errors in write() and commit() go through fail(), which cleans up both before it throws.
 */
#include "core/partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace lumenfield {

namespace fs = std::filesystem;

namespace {

// The process's umask without changing it (umask() itself sets it, which races with threads
// creating files). Linux reports it in /proc/self/status; elsewhere the common 022 is assumed.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value is octal text after a tab, which stoul skips: "Umask:\t0022" gives 022.
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
            } catch (...) {
                break;
            }
        }
    }
    return 022;
}

int open_new(const fs::path& partial, bool read_write) {
    return ::open(partial.c_str(), (read_write ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

fs::path partial_path_for(const fs::path& destination) {
    fs::path partial = destination;
    // "scan.tiff" becomes "scan.lumenfield-partial.tiff". Staying in the same folder lets commit()
    // use a plain rename.
    partial.replace_filename(destination.stem().string() + ".lumenfield-partial" + destination.extension().string());
    return partial;
}

int create_partial_file(const fs::path& partial, bool read_write) {
    int fd = open_new(partial, read_write);
    if (fd < 0 && errno == EEXIST) {
        // Only a plain file of ours with no other name is a leftover partial: anything else
        // (a link above all) may point at someone's file and is not touched.
        struct stat st {};
        // lstat looks at the name itself, so a link is not followed to its target. The second open
        // is exclusive too: if the name is taken again after the unlink, it fails and the error is
        // thrown below.
        if (::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
            ::unlink(partial.c_str()) == 0)
            fd = open_new(partial, read_write);
        else
            throw std::runtime_error(partial.filename().string() +
                                     " is in the way (a link or a file that is not this program's partial file); "
                                     "it was left alone. Remove it and try again.");
    }
    // The caller names the file it was writing; the reason is enough here.
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    return fd;
}

// fchmod ignores the umask, so it is taken off by hand: 0666 with umask 022 gives 0644.
bool make_partial_file_shareable(int fd) { return ::fchmod(fd, 0666 & ~current_umask()) == 0; }

PartialFile::PartialFile(fs::path destination) : _destination(std::move(destination)) {
    _partial = partial_path_for(_destination);
    try {
        _fd = create_partial_file(_partial);
    } catch (const std::exception& e) {
        throw std::runtime_error("Cannot write " + _destination.string() + ": " + e.what());
    }
    // Set only once the file is ours. If creation throws, the destructor does not run and whatever
    // holds the name stays.
    _created = true;
}

PartialFile::~PartialFile() {
    if (_fd >= 0) ::close(_fd);
    if (_created) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove(_partial, ec);
    }
}

void PartialFile::fail(const std::string& why) {
    if (_fd >= 0) ::close(_fd);
    // Both fields are reset so that the destructor, which may still run after the throw, does not
    // close or remove again.
    _fd = -1;
    std::error_code ec;
    if (_created) fs::remove(_partial, ec);
    _created = false;
    throw std::runtime_error("Cannot write " + _destination.string() + ": " + why);
}

void PartialFile::write(std::string_view bytes) {
    if (_fd < 0) fail("the file is closed");
    while (!bytes.empty()) {
        // write may accept only part of the bytes; the loop goes on with the remainder, and a call
        // interrupted by a signal is repeated.
        const ssize_t n = ::write(_fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(n < 0 ? std::strerror(errno) : "nothing was written");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void PartialFile::commit() {
    if (_fd < 0) fail("the file is closed");
    if (!make_partial_file_shareable(_fd)) fail(std::strerror(errno));
    const int fd = _fd;
    // Cleared before close, so that fail() cannot close the same number twice; another thread may
    // already have been given it. A close error can report a delayed write failure, so it is
    // checked before the rename.
    _fd = -1;
    if (::close(fd) != 0) fail(std::strerror(errno));
    std::error_code ec;
    fs::rename(_partial, _destination, ec);
    if (ec) fail(ec.message());
    // The partial name no longer belongs to this object, so the destructor must not remove it.
    _created = false;
}

void write_file_through_partial(const fs::path& destination, std::string_view bytes) {
    PartialFile out(destination);
    out.write(bytes);
    out.commit();
}

}  // namespace lumenfield
