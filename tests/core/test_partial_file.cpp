// Partial files: new, owner-only, never written through a link placed under their name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/image_writers.h"
#include "core/ndarray.h"
#include "core/partial_file.h"
#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link reports its own mode and not its target's. A failed call gives 0,
// which matches none of the modes expected below.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 0777) : 0u;
}

NdArray small_plane() {
    NdArray plane = NdArray::zeros(DType::u8, {4, 4});
    for (int i = 0; i < 16; ++i) plane.ptr<uint8_t>()[i] = static_cast<uint8_t>(i * 16);
    return plane;
}

// The ways of writing a file that both tests run through, so each one is held to the same rules.
// The destination is a name inside the test's temporary directory.
const struct Writer {
    const char* name;
    const char* destination;
    std::function<void(const fs::path&)> write;
} WRITERS[] = {
    {"write_file_through_partial", "notes.geojson", [](const fs::path& p) { write_file_through_partial(p, "{}\n"); }},
    {"PartialFile", "archive.zip",
     [](const fs::path& p) {
         PartialFile out(p);
         out.write("PK");
         out.commit();
     }},
    {"write_png", "picture.png", [](const fs::path& p) { write_png(p.string(), small_plane()); }},
    {"write_plane_tiff", "plane.tif", [](const fs::path& p) { write_plane_tiff(p.string(), small_plane()); }},
};

TEST(PartialFile, LinkAtThePartialNameIsLeftAloneAndTheWriteFails) {
    for (const Writer& w : WRITERS) {
        SCOPED_TRACE(w.name);
        test::TempDir dir;
        const fs::path destination = dir / w.destination;
        const fs::path victim = dir / "victim.txt";
        test::write_bytes(victim, "precious");
        // The link is planted before the write. A writer that opened the partial name and followed
        // it would overwrite the victim's contents.
        fs::create_symlink(victim, partial_path_for(destination));
        EXPECT_THROW(w.write(destination), std::runtime_error);
        EXPECT_EQ(test::read_bytes(victim), "precious");
        EXPECT_TRUE(fs::is_symlink(partial_path_for(destination)));
        EXPECT_FALSE(fs::exists(destination));
        // A hard link to someone's file is not taken for a leftover either.
        fs::remove(partial_path_for(destination));
        // A hard link looks like a regular file, so a check for symbolic links alone would let the
        // write reach the victim's data.
        fs::create_hard_link(victim, partial_path_for(destination));
        EXPECT_THROW(w.write(destination), std::runtime_error);
        EXPECT_EQ(test::read_bytes(victim), "precious");
    }
}

TEST(PartialFile, OwnerOnlyUntilFinishedAndLeftoversReplaced) {
    // The umask belongs to the whole process and is put back at the end. Fixing it at 022 makes
    // the finished mode 0666 less 022, that is 0644, whatever environment the test runs in.
    const mode_t old = ::umask(022);
    for (const Writer& w : WRITERS) {
        SCOPED_TRACE(w.name);
        test::TempDir dir;
        const fs::path destination = dir / w.destination;
        // A partial file a crashed run left behind is this program's own: replaced.
        test::write_bytes(partial_path_for(destination), "stale");
        // The leftover is a plain file with a single link, which sets it apart from the planted
        // links of the test above.
        w.write(destination);
        EXPECT_TRUE(fs::is_regular_file(destination));
        // symlink_status does not follow links, so even a dangling link left at the partial name
        // would be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(partial_path_for(destination))));
        EXPECT_EQ(mode_of(destination), 0644u);
    }
    test::TempDir dir;
    // Never committed, so the mode is read while the file is still pending: 0600, although the
    // umask would allow 0644.
    PartialFile pending(dir / "slow.bin");
    EXPECT_EQ(mode_of(pending.path()), 0600u);
    ::umask(old);
}

}  // namespace
}  // namespace lumenfield
