// The remote slide cache against a stand-in file host on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/file_host.h"
#include "fixtures/test_support.h"
#include "services/remote_cache.h"

using namespace lumenfield;
using namespace lumenfield::testing;
namespace fs = std::filesystem;

// The stand-in's files are written with designated initializers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The i / 251 term shifts the pattern as it goes on, so it does not simply repeat every 256 bytes.
// Two seeds less than 256 apart differ at every position, so a file joined from two versions
// equals neither. With seed 1, bytes 0, 1 and 251 are 1, 8 and 223.
std::string pattern_bytes(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + static_cast<std::size_t>(seed)) & 0xff);
    return s;
}

// A file that cannot be opened reads as an empty string, so a missing payload shows up as a failed
// comparison, not as an exception.
std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Compared as a whole, so any change to the wording of the refusal must be made here too.
const std::string PRIVATE =
    "For security, Lumenfield cannot open links to local or private-network addresses.\n\n"
    "Use a public HTTPS link from Google Drive, Dropbox, OneDrive, SharePoint, or another trusted file host.";

// Development run with loopback counted as public, and the provider table pointed at `hosts`.
class DevEnvironment {
public:
    // Each variable is either set or removed, so nothing left by an earlier instance or by the
    // shell leaks into the test. An empty `hosts` means the built-in provider table.
    explicit DevEnvironment(bool allow_loopback = true, const std::string& hosts = "") {
        setenv("LUMENFIELD_DEV", "1", 1);
        if (allow_loopback) setenv("LUMENFIELD_DEV_ALLOW_LOOPBACK", "1", 1);
        else unsetenv("LUMENFIELD_DEV_ALLOW_LOOPBACK");
        if (!hosts.empty()) setenv("LUMENFIELD_DEV_PROVIDER_HOSTS", hosts.c_str(), 1);
        else unsetenv("LUMENFIELD_DEV_PROVIDER_HOSTS");
    }
    // Removes the variables without restoring earlier values, so the end of an inner instance also
    // ends the settings of an outer one. Make an inner instance last until nothing more in the
    // test needs the outer.
    ~DevEnvironment() {
        unsetenv("LUMENFIELD_DEV");
        unsetenv("LUMENFIELD_DEV_ALLOW_LOOPBACK");
        unsetenv("LUMENFIELD_DEV_PROVIDER_HOSTS");
    }
};

// Cancels once the stand-in has stalled and the bytes it sent have had time to arrive.
std::thread cancel_when_stalled(std::atomic<bool>& stalled, std::atomic<bool>& cancel) {
    // The thread holds references to both flags, so the caller must join it before they go out of
    // scope. The wait has no time limit: it ends only when the host sets `stalled`, so the
    // download has to reach the stall point.
    return std::thread([&] {
        while (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
}

// Turns the outcome into text, so that a refusal and a success can be checked by the same
// comparison. Other exception types are not caught and fail the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const RemoteDownloadError& e) {
        return e.what();
    }
    return "(no error)";
}

// The members depend on their order: `dev` is set up before the host and removed after it, and
// `root` is computed from `temp`. The leading :: on the base class is needed because the using
// directives also bring in lumenfield::testing, which would make a plain `testing` ambiguous.
class RemoteCacheTest : public ::testing::Test {
protected:
    // The folder belongs to the normalized link, so the URL goes through the same rewriting as in
    // a download. This also opens a cache on `root`, with the removal of old partials that opening
    // brings.
    fs::path entry_of(const std::string& url) { return RemoteSlideCache(root).entry_dir(normalize_remote_url(url)); }

    DevEnvironment dev;
    FileHost host;
    lumenfield::test::TempDir temp;
    fs::path root = temp.path() / "cache";
};

}  // namespace

// A Drive file id is found in the path, whatever its case, or in the `id` parameter; a folder link
// has none and stays as it is. Dropbox links get dl=1 in place of an existing dl, and SharePoint
// links get download=1 joined with ? or & depending on whether a query is there. Links that
// already download directly are left alone, so normalizing must not add a parameter twice.
TEST(RemoteLinks, ShareLinkRewrites) {
    DevEnvironment env(false);
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://drive.google.com/file/d/1AbC_d-9/view?usp=sharing", "https://drive.google.com/uc?export=download&id=1AbC_d-9"},
        {"https://www.drive.google.com/FILE/D/xyz/edit", "https://drive.google.com/uc?export=download&id=xyz"},
        {"https://drive.google.com/open?id=abc123", "https://drive.google.com/uc?export=download&id=abc123"},
        {"https://drive.google.com/drive/my-drive", "https://drive.google.com/drive/my-drive"},
        {"https://www.dropbox.com/s/k/slide.svs?dl=0", "https://www.dropbox.com/s/k/slide.svs?dl=1"},
        {"https://dropbox.com/s/k/slide.svs", "https://dropbox.com/s/k/slide.svs?dl=1"},
        {"https://www.dropbox.com/scl/fi/k/slide.svs?rlkey=r", "https://www.dropbox.com/scl/fi/k/slide.svs?rlkey=r&dl=1"},
        {"https://dl.dropboxusercontent.com/s/k/slide.svs", "https://dl.dropboxusercontent.com/s/k/slide.svs"},
        {"https://contoso.sharepoint.com/:i:/g/abc", "https://contoso.sharepoint.com/:i:/g/abc?download=1"},
        {"https://contoso.sharepoint.com/x?e=1", "https://contoso.sharepoint.com/x?e=1&download=1"},
        {"https://onedrive.live.com/?cid=1&download=1", "https://onedrive.live.com/?cid=1&download=1"},
        {"https://1drv.ms/i/s!abc", "https://1drv.ms/i/s!abc"},
        {"  https://example.org/a/slide.svs  ", "https://example.org/a/slide.svs"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_remote_url(c.in), c.out) << c.in;
}

TEST(RemoteLinks, RefusedLinks) {
    // The buffer starts zeroed and its last byte is not offered to gethostname, so the name is
    // terminated even when cut short. If the call fails the name is empty and the check further
    // down is skipped.
    const std::string own_name = [] {
        char buf[256] = {};
        gethostname(buf, sizeof buf - 1);
        return std::string(buf);
    }();
    // The whole table runs twice, because allowing loopback must open loopback only and leave the
    // other private ranges closed.
    for (bool loopback_allowed : {false, true}) {
        DevEnvironment env(loopback_allowed);
        const struct {
            std::string url;
            std::string message;
            // False for the loopback forms, which the development setting opens. They include the
            // same address as one decimal number, in hexadecimal with parts left out, and mapped
            // into IPv6; comparing the text of the host would miss these.
            bool refused_even_in_dev;
        } cases[] = {
            {"", "Enter an HTTP or HTTPS URL.", true},
            {"ftp://example.org/slide.svs", "Only HTTP and HTTPS slide URLs are supported.", true},
            {"file:///etc/passwd", "Only HTTP and HTTPS slide URLs are supported.", true},
            {"http:///slide.svs", "Only HTTP and HTTPS slide URLs are supported.", true},
            {"http://:80/slide.svs", "The remote URL is missing a host name.", true},
            {"http://x.local/slide.svs", PRIVATE, true},
            {"http://10.0.0.5/slide.svs", PRIVATE, true},
            {"http://169.254.169.254/latest", PRIVATE, true},
            {"http://100.64.1.1/slide.svs", PRIVATE, true},
            {"http://192.168.1.20/slide.svs", PRIVATE, true},
            {"http://[fd00::1]/slide.svs", PRIVATE, true},
            {"http://[fe80::1]/slide.svs", PRIVATE, true},
            {"http://0.0.0.0/slide.svs", PRIVATE, true},
            {"http://[::ffff:10.1.2.3]/slide.svs", PRIVATE, true},
            {"http://localhost/slide.svs", PRIVATE, false},
            {"http://127.0.0.1/slide.svs", PRIVATE, false},
            {"http://2130706433/slide.svs", PRIVATE, false},
            {"http://0x7f.1/slide.svs", PRIVATE, false},
            {"http://[::ffff:127.0.0.1]/slide.svs", PRIVATE, false},
            {"http://[::1]/slide.svs", PRIVATE, false},
        };
        for (const auto& c : cases) {
            const std::string got = error_of([&] { normalize_remote_url(c.url); });
            // With loopback allowed, a loopback link must pass without any error; it is not enough
            // that the message differs.
            if (!loopback_allowed || c.refused_even_in_dev) {
                EXPECT_EQ(got, c.message) << c.url;
            } else {
                EXPECT_EQ(got, "(no error)") << c.url;
            }
        }
        // A name (not an address, not "localhost") that resolves to this machine.
        if (!loopback_allowed && !own_name.empty() && is_private_host(own_name)) {
            // Runs only where the machine's own name counts as private, since host names resolve
            // differently from one machine to the next.
            EXPECT_EQ(error_of([&] { normalize_remote_url("http://" + own_name + "/slide.svs"); }), PRIVATE);
        }
    }
}

// Sets the variables by hand because DevEnvironment also sets LUMENFIELD_DEV, and its absence is
// the point here: without it, the other two must have no effect on the address check or on the
// provider table.
TEST(RemoteLinks, DevelopmentSeamsNeedADevelopmentRun) {
    setenv("LUMENFIELD_DEV_ALLOW_LOOPBACK", "1", 1);
    setenv("LUMENFIELD_DEV_PROVIDER_HOSTS", R"({"google_drive_web":"127.0.0.1:9"})", 1);
    unsetenv("LUMENFIELD_DEV");
    EXPECT_EQ(error_of([] { normalize_remote_url("http://127.0.0.1/slide.svs"); }), PRIVATE);
    EXPECT_EQ(provider_hosts().google_drive_web, "drive.google.com");
    // No guard object does this here, and left-over values would take effect as soon as a later
    // test sets LUMENFIELD_DEV.
    unsetenv("LUMENFIELD_DEV_ALLOW_LOOPBACK");
    unsetenv("LUMENFIELD_DEV_PROVIDER_HOSTS");
}

// Parameter names match in any case, the filename* form is percent-decoded, and quotes and outer
// blanks are removed. A name that consists of an extension alone counts as having none.
TEST(RemoteLinks, ContentDispositionAndNames) {
    EXPECT_EQ(content_disposition_filename("attachment; filename*=UTF-8''slide%201.svs"), "slide 1.svs");
    EXPECT_EQ(content_disposition_filename("attachment; FILENAME=\" a b.czi \""), "a b.czi");
    EXPECT_EQ(content_disposition_filename("inline; filename=plain.nd2; size=3"), "plain.nd2");
    EXPECT_EQ(content_disposition_filename("inline"), "");
    EXPECT_EQ(supported_extension_of("x.SVS"), ".svs");
    EXPECT_EQ(supported_extension_of(".svs"), "");
    EXPECT_EQ(supported_extension_of("notes.txt"), "");
    // Units step by 1024: 25 * 1024^3 is 26843545600 bytes, and 1536 / 1024 is 1.5.
    EXPECT_EQ(format_size_text(26843545600.0), "25.0 GB");
    EXPECT_EQ(format_size_text(1536), "1.5 KB");
}

TEST_F(RemoteCacheTest, SecondDownloadComesFromTheCacheWithoutAGet) {
    const std::string blob = pattern_bytes(300000, 1);
    host.put("/files/slide.svs", {.body = blob});
    RemoteSlideCache cache(root);
    std::vector<std::string> messages;
    auto first = cache.download(host.url("/files/slide.svs"),
                                [&](std::int64_t, std::int64_t, const std::string& m) { messages.push_back(m); });
    EXPECT_FALSE(first.from_cache);
    EXPECT_EQ(first.display_name, "slide.svs");
    EXPECT_EQ(first.local_path.filename(), "payload.svs");
    EXPECT_EQ(read_all(first.local_path), blob);
    EXPECT_EQ(first.etag, "\"v1\"");
    EXPECT_TRUE(first.accept_ranges);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Download complete.");

    auto second = cache.download(host.url("/files/slide.svs"));
    EXPECT_TRUE(second.from_cache);
    EXPECT_EQ(second.local_path, first.local_path);
    // Still one GET after two downloads: the second run confirmed its copy without asking for the
    // body.
    EXPECT_EQ(host.count("GET", "/files/slide.svs"), 1);

    // Another version on the server replaces the copy.
    host.file("/files/slide.svs") = {.body = pattern_bytes(300000, 2), .etag = "\"v2\""};
    auto third = cache.download(host.url("/files/slide.svs"));
    // The new body has the same length as the old one, so the size alone could not have revealed
    // the change; the new ETag does.
    EXPECT_FALSE(third.from_cache);
    EXPECT_EQ(read_all(third.local_path), pattern_bytes(300000, 2));
}

// With HEAD refused, the cache learns the version only from the answer to its GET. It must still
// recognise an unchanged file as cached and a changed one as new.
TEST_F(RemoteCacheTest, RefusedHeadStillDownloadsAndRevalidates) {
    for (int status : {405, 403}) {
        const std::string path = "/files/head" + std::to_string(status) + ".svs";
        // Assigning to host.file(path) later replaces the whole record, so head_status has to be
        // named again there or HEAD would fall back to its default.
        host.put(path, {.body = pattern_bytes(200000, 3), .head_status = status});
        RemoteSlideCache cache(root);
        auto first = cache.download(host.url(path));
        EXPECT_FALSE(first.from_cache);
        EXPECT_EQ(first.display_name, "head" + std::to_string(status) + ".svs");
        // Same version: the download's answer confirms the copy.
        auto second = cache.download(host.url(path));
        EXPECT_TRUE(second.from_cache);
        EXPECT_EQ(read_all(second.local_path), pattern_bytes(200000, 3));
        // Changed, same size: the probe cannot tell, the download's answer can.
        host.file(path) = {.body = pattern_bytes(200000, 4), .etag = "\"v9\"", .head_status = status};
        auto third = cache.download(host.url(path));
        EXPECT_FALSE(third.from_cache);
        EXPECT_EQ(read_all(third.local_path), pattern_bytes(200000, 4));
    }
}

// The first attempt stalls after 150000 of 400000 bytes and is cancelled; the second must ask only
// for the rest and still produce the whole file.
TEST_F(RemoteCacheTest, CancelKeepsThePartialAndTheNextAttemptResumes) {
    const std::string blob = pattern_bytes(400000, 5);
    std::atomic<bool> cancel{false}, stalled{false};
    host.put("/files/big.svs", {.body = blob, .stall_after = 150000, .set_when_stalled = &stalled});
    RemoteSlideCache cache(root);
    std::thread canceller = cancel_when_stalled(stalled, cancel);
    EXPECT_THROW(cache.download(host.url("/files/big.svs"), {}, &cancel), RemoteDownloadCancelled);
    canceller.join();
    const fs::path entry = entry_of(host.url("/files/big.svs"));
    ASSERT_TRUE(fs::exists(entry / "download.part"));
    const auto kept = fs::file_size(entry / "download.part");
    EXPECT_GT(kept, 0u);
    // How much reached the disk before the cancel depends on timing, so only the bounds are fixed:
    // something was kept, and no more than was sent.
    EXPECT_LE(kept, 150000u);

    host.file("/files/big.svs").stall_after = SIZE_MAX;
    // The same flag is passed to the second attempt and would cancel it at once if left set.
    cancel = false;
    // Without this the first attempt's GET, which had no range, would be checked by the loop
    // below.
    host.clear_log();
    auto result = cache.download(host.url("/files/big.svs"), {}, &cancel);
    EXPECT_EQ(read_all(result.local_path), blob);
    bool ranged = false;
    for (const auto& r : host.requests())
        if (r.method == "GET") {
            // Offsets count from 0, so the number of bytes kept is also the offset of the first
            // missing byte: with 150000 on disk, the request starts at byte 150000.
            EXPECT_EQ(r.range, "bytes=" + std::to_string(kept) + "-");
            // If-Range ties the request to the version the partial came from; a server holding
            // another version is to answer with the whole file instead of a part.
            EXPECT_EQ(r.if_range, "\"v1\"");
            ranged = true;
        }
    // The checks inside the loop would pass unseen if no GET had been made.
    EXPECT_TRUE(ranged);
    EXPECT_FALSE(fs::exists(entry / "download.part"));
}

// Whatever the server does with the second request, the result is exactly one version.
TEST_F(RemoteCacheTest, InterruptedDownloadNeverJoinsTwoVersions) {
    // Each row is a way for the second answer not to fit the partial: a full body where a part was
    // asked for, a new version seen by HEAD or only by GET, and a part that starts elsewhere.
    // Appending blindly would damage the file in each of them.
    const struct {
        const char* name;
        int head_status;
        bool changed;
        bool ranges_ignored;
        // The offset at which the host starts its 206 answer instead of the one asked for; nullopt
        // leaves ranges correct.
        std::optional<std::uint64_t> wrong_start;
    } cases[] = {
        {"200 to a Range request", 200, false, true, std::nullopt},
        {"changed, HEAD answers", 200, true, false, std::nullopt},
        {"changed, HEAD refused", 405, true, false, std::nullopt},
        {"206 from another offset", 200, false, false, 1000},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A path for each case gives it its own cache entry, so a partial or a finished file
        // cannot pass from one case to the next.
        const std::string path = "/files/v" + std::to_string(n++) + ".svs";
        // Both versions have the same length, so a joined file would have the right size and only
        // its bytes would show the mistake.
        const std::string old_blob = pattern_bytes(300000, 6), new_blob = pattern_bytes(300000, 7);
        std::atomic<bool> cancel{false}, stalled{false};
        host.put(path, {.body = old_blob, .head_status = c.head_status, .stall_after = 100000, .set_when_stalled = &stalled});
        RemoteSlideCache cache(root);
        std::thread canceller = cancel_when_stalled(stalled, cancel);
        EXPECT_THROW(cache.download(host.url(path), {}, &cancel), RemoteDownloadCancelled) << c.name;
        canceller.join();
        EXPECT_TRUE(fs::exists(entry_of(host.url(path)) / "download.part")) << c.name;
        cancel = false;
        HostedFile next{.body = c.changed ? new_blob : old_blob, .etag = c.changed ? "\"v2\"" : "\"v1\"",
                        .head_status = c.head_status, .ranges_ignored = c.ranges_ignored, .wrong_range_start = c.wrong_start};
        // Both validators change together, so neither the date nor the ETag still matches what was
        // stored with the partial.
        if (c.changed) next.last_modified = "Thu, 02 Jan 2025 00:00:00 GMT";
        host.file(path) = next;
        auto result = cache.download(host.url(path), {}, &cancel);
        EXPECT_EQ(read_all(result.local_path), c.changed ? new_blob : old_blob) << c.name;
    }
}

TEST_F(RemoteCacheTest, SizeLimits) {
    // Announced above the limit: refused before any body, by the probe or by the download.
    for (int head_status : {200, 405}) {
        const std::string path = "/files/huge" + std::to_string(head_status) + ".svs";
        // One byte more than 25 * 1024^3. The body is a single byte, so the refusal can only come
        // from the announced length: HEAD gives it in the first case, the GET's headers in the
        // second.
        host.put(path, {.body = "x", .head_status = head_status, .claimed_length = 26843545601ull});
        RemoteSlideCache cache(root);
        EXPECT_EQ(error_of([&] { cache.download(host.url(path)); }),
                  "The remote file is too large for safe automatic download.\n\nMaximum allowed size: 25.0 GB");
        EXPECT_FALSE(fs::exists(entry_of(host.url(path)) / "download.part"));
    }
    // No length announced: cut when it grows past the limit, and nothing kept.
    host.put("/files/chunked.svs", {.body = pattern_bytes(500000, 8), .chunked = true});
    RemoteSlideCache cache(root);
    // The limit belongs to this one cache object. 200000 / 1024 is 195.3125, hence the 195.3 KB in
    // the message.
    cache.max_file_size = 200000;
    EXPECT_EQ(error_of([&] { cache.download(host.url("/files/chunked.svs")); }),
              "The remote file exceeded the safe automatic download limit.\n\nMaximum allowed size: 195.3 KB");
    EXPECT_FALSE(fs::exists(entry_of(host.url("/files/chunked.svs")) / "download.part"));
}

// An allowed first address says nothing about where it leads, so every Location has to pass the
// same checks as a link typed by the user. A missing destination and an endless chain have errors
// of their own.
TEST_F(RemoteCacheTest, RedirectsAreCheckedHopByHop) {
    const struct {
        std::string location;
        std::string message;
    } cases[] = {
        {"http://10.0.0.5/slide.svs", PRIVATE},
        {"http://169.254.169.254/latest/meta-data", PRIVATE},
        {"http://2130706433.local/x.svs", PRIVATE},
        {"ftp://example.org/x.svs", "Only HTTP and HTTPS slide URLs are supported."},
        {"", "The remote server redirected without a destination URL."},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "/redirect" + std::to_string(n++);
        // The location is copied into the handler, which stays registered with the host until the
        // fixture is torn down, after the locals of this test are gone.
        host.server().Get(path + "/.*", [loc = c.location](const httplib::Request&, httplib::Response& r) {
            r.status = 302;
            r.set_header("Location", loc);
        });
        RemoteSlideCache cache(root);
        EXPECT_EQ(error_of([&] { cache.download(host.url(path) + "/slide.svs"); }), c.message) << c.location;
    }
    host.server().Get("/loop.*", [](const httplib::Request& q, httplib::Response& r) {
        r.status = 302;
        // Every hop adds an x and so leads to a URL not seen before; only counting the hops can
        // end this chain, not looking for a repeated address.
        r.set_header("Location", q.path + "x");
    });
    RemoteSlideCache cache(root);
    EXPECT_EQ(error_of([&] { cache.download(host.url("/loop.svs")); }), "The remote server redirected too many times.");
    // A good redirect is followed and its name used.
    host.put("/files/target.czi", {.body = pattern_bytes(1000, 9)});
    host.server().Get("/short", [&](const httplib::Request&, httplib::Response& r) {
        r.status = 302;
        // A relative Location, to be resolved against the current address; final_url below must be
        // absolute again.
        r.set_header("Location", "/files/target.czi");
    });
    auto result = cache.download(host.url("/short"));
    EXPECT_EQ(result.display_name, "target.czi");
    EXPECT_EQ(result.final_url, host.url("/files/target.czi"));
}

// The last part of the URL has no usable extension and HEAD is refused, so the name can only come
// from the Content-Disposition header of the download itself.
TEST_F(RemoteCacheTest, NamesFromHeadersAndUnsupportedFormats) {
    host.put("/files/download", {.body = pattern_bytes(5000, 10),
                                  .content_disposition = "attachment; filename=\"slide 1.svs\"",
                                  .head_status = 405});
    RemoteSlideCache cache(root);
    auto result = cache.download(host.url("/files/download"));
    EXPECT_EQ(result.display_name, "slide 1.svs");
    // Only the extension of the server's name reaches the disk; the name itself is kept for
    // display.
    EXPECT_EQ(result.local_path.filename(), "payload.svs");

    host.put("/files/notes.txt", {.body = "hello"});
    EXPECT_EQ(error_of([&] { cache.download(host.url("/files/notes.txt")); }),
              "The remote file name does not resolve to a supported microscopy format.\n\nResolved name: notes.txt\n"
              "Supported formats: .svs, .czi, .nd2, .tif, .tiff, .dcm, .dicom");
    EXPECT_EQ(error_of([&] { cache.download(host.url("/files/missing.svs")); }),
              "Remote server returned HTTP 404 while downloading the file.");
}

TEST_F(RemoteCacheTest, GoogleDriveWarningPageIsAnswered) {
    const std::string port = std::to_string(host.port());
    // Points both provider names at the one local host, as two different host names, so the page
    // and the file behind it can be told apart. It replaces the fixture's settings until the end
    // of the test.
    DevEnvironment drive(true, R"({"scheme":"http","google_drive_web":"127.0.0.1:)" + port +
                                   R"(","google_drive_content":"localhost:)" + port + R"("})");
    const std::string blob = pattern_bytes(120000, 11);
    host.server().Get("/uc", [&](const httplib::Request& q, httplib::Response& r) {
        EXPECT_EQ(q.get_param_value("id"), "FILE_ID_1234");
        // The form is made awkward to read: an upper-case tag broken over lines, an action with a
        // query of its own, and an entity in a hidden value. The download must collect the fields
        // and send them as the form would.
        r.set_content("<html><body>Too large to scan\n<FORM id=\"download-form\"\n action=\"http://localhost:" + port +
                          "/download?authuser=0\" method=\"get\">\n<input type=\"hidden\" name=\"id\" value=\"FILE_ID_1234\">"
                          "<input type=\"hidden\" name=\"confirm\" value=\"t\"><input type=\"hidden\" name=\"uuid\" "
                          "value=\"a&amp;b\"></form></body></html>",
                      "text/html; charset=utf-8");
    });
    host.server().Get("/download", [&](const httplib::Request& q, httplib::Response& r) {
        EXPECT_EQ(q.get_param_value("confirm"), "t");
        // The entity has to be decoded to & and then percent-encoded for the query; sent raw, it
        // would end the value at "a".
        EXPECT_EQ(q.get_param_value("uuid"), "a&b");
        // The parameter already in the action's query must survive when the form fields are added.
        EXPECT_EQ(q.get_param_value("authuser"), "0");
        r.set_header("Content-Disposition", "attachment; filename*=UTF-8''slide%201.svs");
        r.set_content(blob, "application/octet-stream");
    });
    RemoteSlideCache cache(root);
    auto result = cache.download("http://127.0.0.1:" + port + "/file/d/FILE_ID_1234/view?usp=sharing");
    // The rewritten link is reported as the source, neither the share link that was entered nor
    // the address taken from the form.
    EXPECT_EQ(result.source_url, "http://127.0.0.1:" + port + "/uc?export=download&id=FILE_ID_1234");
    EXPECT_EQ(result.display_name, "slide 1.svs");
    EXPECT_EQ(read_all(result.local_path), blob);
}

TEST_F(RemoteCacheTest, CancelDuringAStalledProbe) {
    host.put("/files/stall.svs", {.body = "x", .stall_head = true});
    RemoteSlideCache cache(root);
    std::atomic<bool> cancel{false};
    // HEAD sends no body bytes and so no stall signal, which is why this thread waits a fixed
    // time. The cancel must get through while the probe is still waiting for its answer.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    EXPECT_THROW(cache.download(host.url("/files/stall.svs"), {}, &cancel), RemoteDownloadCancelled);
    canceller.join();
}

TEST_F(RemoteCacheTest, OneDownloadPerEntryAtATime) {
    host.put("/files/locked.svs", {.body = "x", .stall_head = true});
    RemoteSlideCache cache(root);
    std::atomic<bool> cancel{false};
    std::thread first([&] { EXPECT_THROW(cache.download(host.url("/files/locked.svs"), {}, &cancel), RemoteDownloadCancelled); });
    while (host.count("HEAD", "/files/locked.svs") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The HEAD seen by the loop above shows that the first download is under way, and the stall
    // keeps it there. The second attempt uses another cache object, so the exclusion has to hold
    // per entry folder and not per object.
    const std::string second = error_of([&] { RemoteSlideCache(root).download(host.url("/files/locked.svs")); });
    EXPECT_EQ(second.rfind("Download in progress", 0), 0u) << second;
    // Only now, because a cancelled first download would give up the entry and let the second one
    // in.
    cancel = true;
    first.join();
}

// After decoding, only the part behind the last slash or backslash counts, leading dots are
// dropped, and control characters and invalid UTF-8 bytes become underscores. %C2%9B is one
// control character in two bytes and gives one underscore, while %FF%C3 is two invalid bytes and
// gives two. Valid non-ASCII letters stay, and a name with nothing left is empty.
TEST(RemoteLinks, ServerFileNamesCannotNameAFolderAHiddenFileOrAControlCharacter) {
    const struct {
        const char* header;
        const char* name;
    } cases[] = {
        {"attachment; filename*=UTF-8''.profile%00.tif", "profile_.tif"},
        {"attachment; filename=\"../../.bashrc.svs\"", "bashrc.svs"},
        {"attachment; filename*=UTF-8''sub%2F..%2F.hidden.svs", "hidden.svs"},
        {"attachment; filename*=UTF-8''..%5Cwin.svs", "win.svs"},
        {"attachment; filename*=UTF-8''%1B%5B2J%1B%5D0%3Bpwned%07x.svs", "_[2J_]0;pwned_x.svs"},
        {"attachment; filename*=UTF-8''a%C2%9Bb%7F.svs", "a_b_.svs"},
        {"attachment; filename*=UTF-8''bad%FF%C3utf.svs", "bad__utf.svs"},
        {"attachment; filename*=UTF-8''gr%C3%BCn%20%E2%82%AC.svs", "gr\xC3\xBCn \xE2\x82\xAC.svs"},
        {"attachment; filename=\"...\"", ""},
        {"attachment; filename*=UTF-8''%2F", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(content_disposition_filename(c.header), c.name) << c.header;
}

// Cuts a download of `path` off after `bytes`, leaving a partial of the file as it is now.
void leave_partial(FileHost& host, RemoteSlideCache& cache, const std::string& path, std::size_t bytes) {
    // The file must already be registered with the host. Its body and validators are not touched,
    // so the partial belongs to exactly the version being served.
    std::atomic<bool> cancel{false}, stalled{false};
    HostedFile& f = host.file(path);
    f.stall_after = bytes;
    f.set_when_stalled = &stalled;
    std::thread canceller = cancel_when_stalled(stalled, cancel);
    EXPECT_THROW(cache.download(host.url(path), {}, &cancel), RemoteDownloadCancelled);
    canceller.join();
    host.file(path).stall_after = SIZE_MAX;
    // `stalled` ends with this function, so the host must not keep a pointer to it.
    host.file(path).set_when_stalled = nullptr;
}

// Lying servers: each answer either yields exactly one whole version of the file, or a clear
// error after a few requests.
TEST_F(RemoteCacheTest, HostileServerAnswers) {
    // v2 has the length of v1, so size cannot tell them apart. v2_long starts with the same bytes
    // as v2 and is served without a new ETag, which leaves its length as the only sign of the
    // change.
    const std::string v1 = pattern_bytes(300000, 21), v2 = pattern_bytes(300000, 22), v2_long = pattern_bytes(350000, 22);
    const std::string v2_date = "Thu, 02 Jan 2025 00:00:00 GMT";
    const struct {
        const char* name;
        bool partial_first;  // a download of v1 was cut off before
        HostedFile then;
        const std::string* expected;  // the file obtained, or nullptr for an error
        const char* error;
    } cases[] = {
        {"changed, HEAD refused, If-Range ignored", true,
         {.body = v2, .etag = "\"v2\"", .last_modified = v2_date, .head_status = 405, .if_range_ignored = true}, &v2, ""},
        {"changed, HEAD answers, If-Range ignored", true,
         {.body = v2, .etag = "\"v2\"", .last_modified = v2_date, .if_range_ignored = true}, &v2, ""},
        {"changed, HEAD refused, If-Range honoured", true,
         {.body = v2, .etag = "\"v2\"", .last_modified = v2_date, .head_status = 405}, &v2, ""},
        {"changed without a new ETag but longer, HEAD refused, If-Range ignored", true,
         {.body = v2_long, .head_status = 405, .if_range_ignored = true}, &v2_long, ""},
        {"changed, validators gone, HEAD refused, If-Range ignored", true,
         {.body = v2, .etag = "", .last_modified = "", .head_status = 405, .if_range_ignored = true}, &v2, ""},
        {"a resume answered with 206 without Content-Range", true, {.body = v1, .no_content_range = true}, &v1, ""},
        {"206 with the whole file to a request without Range", false, {.body = v1, .always_206 = true}, &v1, ""},
        {"206 without Content-Range to every request", false,
         {.body = v1, .head_status = 405, .always_206 = true, .no_content_range = true}, nullptr,
         "The remote server kept sending parts of the file that do not fit together."},
        {"206 from another offset to every request", false,
         {.body = v1, .head_status = 405, .wrong_range_start = 1000, .always_206 = true}, nullptr,
         "The remote server kept sending parts of the file that do not fit together."},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "/files/hostile" + std::to_string(n++) + ".svs";
        RemoteSlideCache cache(root);
        // Shortens the pause between attempts, since several of these cases need more than one.
        cache.retry_backoff_ms = 10;
        if (c.partial_first) {
            // The first download meets a correct server that differs only in how it answers HEAD;
            // the misbehaviour starts when `then` replaces the record.
            host.put(path, {.body = v1, .head_status = c.then.head_status});
            leave_partial(host, cache, path, 100000);
        }
        host.put(path, c.then);
        host.clear_log();
        if (c.expected) {
            // Declared outside because EXPECT_NO_THROW puts its statement in a block of its own,
            // and the result is needed after it.
            RemoteDownloadResult result;
            EXPECT_NO_THROW(result = cache.download(host.url(path))) << c.name;
            // Compared inside EXPECT_TRUE so that a failure does not print hundreds of thousands
            // of binary bytes.
            EXPECT_TRUE(read_all(result.local_path) == *c.expected) << c.name;
            // What is kept describes what was stored: the next run may reuse it.
            auto again = cache.download(host.url(path));
            // Holds whether the copy is reused or fetched again. If the new version's ETag had
            // been stored next to old bytes, the wrong file would be confirmed here.
            EXPECT_TRUE(read_all(again.local_path) == *c.expected) << c.name;
        } else {
            const std::string error = error_of([&] { cache.download(host.url(path)); });
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
            // A server that never gives a usable answer must not be asked without end. The log was
            // cleared after the partial was made, so only this download's requests count.
            EXPECT_LE(host.count("GET", path), RemoteSlideCache::MAX_TRANSFER_ATTEMPTS) << c.name;
        }
    }
}

TEST_F(RemoteCacheTest, SlowSilentAndBrokenTransfersEndWithTheirOwnMessages) {
    // A byte now and then keeps no download alive for ever.
    host.put("/files/trickle.svs", {.body = pattern_bytes(100000, 23), .trickle_ms = 40});
    RemoteSlideCache cache(root);
    cache.min_transfer_rate = 1000;
    // The pieces keep coming 40 ms apart, so a time-out on silence alone need not fire; the amount
    // received within this window has to decide.
    cache.min_transfer_rate_window_ms = 300;
    const std::string slow = error_of([&] { cache.download(host.url("/files/trickle.svs")); });
    EXPECT_EQ(slow.rfind("The remote server stopped sending the file, or sent it too slowly to finish.\n\nDetail: ", 0), 0u)
        << slow;

    // A HEAD that never answers costs only the probe's own time-out.
    host.put("/files/silent-head.svs", {.body = pattern_bytes(5000, 24), .stall_head = true});
    // This setting and the rate limit above stay on the same cache object for the rest of the
    // test.
    cache.probe_timeout_ms = 200;
    // The probe gives up after 200 ms and the GET then fetches the file, so a silent HEAD delays
    // the download but does not fail it.
    EXPECT_EQ(read_all(cache.download(host.url("/files/silent-head.svs")).local_path), pattern_bytes(5000, 24));

    // Headers beyond what is read are the server's fault, not a lack of memory.
    host.server().Get("/huge-header/slide.svs", [](const httplib::Request&, httplib::Response& r) {
        r.set_header("X-Filler", std::string(300 * 1024, 'a'));
        r.set_content("x", "application/octet-stream");
    });
    const std::string huge = error_of([&] { cache.download(host.url("/huge-header/slide.svs")); });
    EXPECT_EQ(huge.rfind("The remote server sent an answer too large to read.", 0), 0u) << huge;
    EXPECT_EQ(huge.find("memory"), std::string::npos) << huge;

    // A connection that breaks off is not a disk failure; the partial stays for a resume.
    std::atomic<bool> stalled{false};
    host.put("/files/broken.svs", {.body = pattern_bytes(300000, 25), .stall_after = 100000, .set_when_stalled = &stalled});
    // Unlike cancel_when_stalled, this ends the transfer from the host's side, so the client sees
    // a lost connection and not a cancel of its own.
    std::thread breaker([&] {
        while (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        host.release();
    });
    const std::string broken = error_of([&] { cache.download(host.url("/files/broken.svs")); });
    // Joined before the checks, as the thread still refers to `stalled` and to the host.
    breaker.join();
    EXPECT_EQ(broken.rfind("The connection to the remote server broke off during the download.\n\nDetail: ", 0), 0u)
        << broken;
    EXPECT_TRUE(fs::exists(entry_of(host.url("/files/broken.svs")) / "download.part"));
}

// free_space is replaced by functions with made-up answers, so both refusals can be produced
// whatever the real disk holds.
TEST_F(RemoteCacheTest, DiskSpaceIsCheckedBeforeAndDuringADownload) {
    constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
    // Sent in chunks, without a length, so the space needed is not known beforehand: at first only
    // the reserve can be checked, and the disk has to be looked at again while the body arrives.
    host.put("/files/endless.svs", {.body = pattern_bytes(20u * 1024 * 1024, 26), .chunked = true});
    RemoteSlideCache cache(root);
    // Room for nothing beyond the reserve: refused before a byte is written.
    cache.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(GiB - 1); };
    const std::string before = error_of([&] { cache.download(host.url("/files/endless.svs")); });
    EXPECT_EQ(before.rfind("There is not enough free disk space for this slide.", 0), 0u) << before;
    EXPECT_FALSE(fs::exists(entry_of(host.url("/files/endless.svs")) / "download.part"));
    // The disk fills while the file streams in: stopped, and the partial is removed.
    int asked = 0;
    // The first question is answered with 4 GiB, which lets the download start; each later one
    // gets half a GiB, which is under the reserve.
    cache.free_space = [&](const fs::path&) { return std::optional<std::uint64_t>(++asked == 1 ? 4 * GiB : GiB / 2); };
    const std::string during = error_of([&] { cache.download(host.url("/files/endless.svs")); });
    EXPECT_EQ(during.rfind("There is not enough free disk space for this slide.", 0), 0u) << during;
    // Shows that the space was asked for again after the start, so the error came from the later
    // check.
    EXPECT_GE(asked, 2);
    EXPECT_FALSE(fs::exists(entry_of(host.url("/files/endless.svs")) / "download.part"));
}

TEST_F(RemoteCacheTest, CacheIsTheOwnersOnlyAndKeepsNoLeftovers) {
    // Keeps only the read, write and execute bits of owner, group and others, so the values
    // compare directly with octal modes.
    auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
    host.put("/files/private.svs", {.body = pattern_bytes(5000, 27)});
    RemoteSlideCache cache(root);
    auto result = cache.download(host.url("/files/private.svs"));
    const fs::path entry = result.local_path.parent_path();
    EXPECT_EQ(mode(root), 0700u);
    EXPECT_EQ(mode(entry), 0700u);
    EXPECT_EQ(mode(result.local_path), 0600u);
    EXPECT_EQ(mode(entry / "remote-file.json"), 0600u);

    // A refused link leaves no entry folder behind.
    host.server().Get("/to-private/slide.svs", [](const httplib::Request&, httplib::Response& r) {
        r.status = 302;
        r.set_header("Location", "http://10.0.0.5/slide.svs");
    });
    EXPECT_EQ(error_of([&] { cache.download(host.url("/to-private/slide.svs")); }), PRIVATE);
    // The refusal comes only after the first request, at the redirect, so whatever was set up for
    // the entry by then must be gone again.
    EXPECT_FALSE(fs::exists(entry_of(host.url("/to-private/slide.svs"))));

    // Partials left for over a week go when a cache is opened; newer ones stay for a resume.
    fs::create_directories(root / "0123456789abcdef");
    fs::create_directories(root / "fedcba9876543210");
    const fs::path old_part = root / "0123456789abcdef" / "download.part", new_part = root / "fedcba9876543210" / "download.part";
    // The temporary stream is closed at the end of the statement, so its bytes are written before
    // the time is set back; a later flush would make the file new again.
    std::ofstream(old_part) << "old";
    std::ofstream(new_part) << "new";
    // Eight days is just past the limit of a week. The other partial keeps its present time.
    fs::last_write_time(old_part, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    // Opening does the clearing, so nothing is called on this object. The cache opened earlier in
    // the test ran before these files were there.
    RemoteSlideCache reopened(root);
    EXPECT_FALSE(fs::exists(old_part));
    // The folder goes together with its partial, as nothing else was in it.
    EXPECT_FALSE(fs::exists(root / "0123456789abcdef"));
    EXPECT_TRUE(fs::exists(new_part));
}
