/*
 * Pins the strings that identify a slide image: the fingerprint of a file's content, and the
 * current and legacy keys built from its name, address and dimensions. Expected fingerprints are
 * assembled by hand and hashed by the system's sha256sum, so a change to the byte layout fails
 * here even if the code agrees with itself. The key tests do the same for the exact JSON text
 * behind each key. The last test covers the scope key and marker numbering.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fixtures/test_support.h"
#include "services/digest.h"
#include "services/image_keys.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;

// Writes v as 16 big-endian bytes; the loop fills only the last eight, so the upper eight stay
// zero. For 1000 (0x03E8), byte 15 becomes 0xE8 and byte 14 becomes 0x03.
std::string be128(uint64_t v) {
    std::string out(16, '\0');
    for (int i = 0; i < 8; ++i) out[15 - i] = static_cast<char>(v >> (8 * i));
    return out;
}

// Digest by the system's sha256sum, so the expected values do not come from the code under test.
std::string sha256sum(const test::TempDir& dir, const std::string& bytes) {
    // Each call overwrites fed.bin in dir, so a test must not use that name for a file of its own.
    const fs::path p = dir / "fed.bin";
    test::write_bytes(p, bytes);
    std::string out;
    EXPECT_EQ(test::run_command("sha256sum '" + p.string() + "'", &out), 0);
    // The tool prints the digest before the file name, so the first 64 characters are the hex
    // digest.
    return out.substr(0, 64);
}

// A xorshift with a fixed seed: the bytes are the same on every run, and a shorter string is a
// prefix of a longer one.
std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    uint32_t x = 2463534242u;
    for (auto& ch : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ch = static_cast<char>(x);
    }
    return s;
}

TEST(SlideFingerprint, BytesFedAsTheRuleSays) {
    test::TempDir dir;
    // The explicit length of 32 keeps the closing NUL, which is part of the hashed bytes; built
    // from the literal alone, the string would end at 31.
    const std::string domain("lumenfield-slide-fingerprint-v1\0", 32);
    constexpr uint64_t MiB = 1048576;
    struct Case {
        const char* name;
        uint64_t size;
        // Above 3 MiB the offsets are 0, size/2 - MiB/2 and size - MiB. For 3 MiB + 1 that gives
        // 0, 1 MiB and 2 MiB + 1, so the single byte at 2 MiB is not hashed.
        std::vector<uint64_t> offsets;  // empty: the whole file
    } const cases[] = {
        {"empty file", 0, {}},
        {"small file", 1000, {}},
        {"exactly three chunks, hashed whole", 3 * MiB, {}},
        {"one byte more, three chunks", 3 * MiB + 1, {0, MiB, 2 * MiB + 1}},
        {"ten MiB and three bytes", 10 * MiB + 3, {0, 5 * MiB + 1 - MiB / 2, 9 * MiB + 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = patterned(c.size);
        const fs::path file = dir / "slide.svs";
        test::write_bytes(file, content);
        std::string fed = domain + be128(c.size);
        if (c.offsets.empty()) fed += content;
        for (uint64_t off : c.offsets) fed += be128(off) + content.substr(off, MiB);
        // A new cache for each case, because the same path is rewritten every time and an earlier
        // answer must not be reused.
        SlideFingerprintCache cache;
        EXPECT_EQ(cache.quick_slide_fingerprint(file.string()), sha256sum(dir, fed));
    }
}

TEST(SlideFingerprint, FollowsTheContentNotThePath) {
    test::TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    const std::string content = patterned(5000);
    test::write_bytes(dir / "a" / "slide.svs", content);
    test::write_bytes(dir / "b" / "copy.svs", content);
    fs::create_symlink(dir / "a" / "slide.svs", dir / "link.svs");
    SlideFingerprintCache cache;
    const std::string key = cache.quick_slide_fingerprint((dir / "a" / "slide.svs").string());
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(cache.quick_slide_fingerprint((dir / "b" / "copy.svs").string()), key);
    EXPECT_EQ(cache.quick_slide_fingerprint((dir / "link.svs").string()), key);

    // Same size and time: the cached value, without reading; a new time reads again.
    const fs::path original = dir / "a" / "slide.svs";
    const auto when = fs::last_write_time(original);
    // 4999 bytes and one more make 5000 again, so once the time is put back neither size nor time
    // shows the change, and the old key is expected.
    test::write_bytes(original, patterned(4999) + "!");
    fs::last_write_time(original, when);
    EXPECT_EQ(cache.quick_slide_fingerprint(original.string()), key);
    // Whole seconds, so the new time differs even on a file system with coarse time stamps.
    fs::last_write_time(original, when + std::chrono::seconds(5));
    EXPECT_NE(cache.quick_slide_fingerprint(original.string()), key);

    for (const std::string& not_a_file : {std::string(), dir.path().string(), (dir / "missing.svs").string()})
        EXPECT_EQ(cache.quick_slide_fingerprint(not_a_file), "");
}

TEST(SlideFingerprint, UnreadableFileWarnsAndGivesEmpty) {
    // Permission bits do not stop root, so the read would succeed and no warning would come.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    test::TempDir dir;
    const fs::path file = dir / "locked.svs";
    test::write_bytes(file, "data");
    fs::permissions(file, fs::perms::none);
    testing::internal::CaptureStderr();
    SlideFingerprintCache cache;
    EXPECT_EQ(cache.quick_slide_fingerprint(file.string()), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Warning: Failed to fingerprint slide: ", 0), 0u);
}

TEST(ImageKey, LocatorFallbackForAnSvsFile) {
    ImageIdentity image;
    image.display_name = "slide.svs";
    image.file_path = "/nowhere/slide.svs";
    image.take_metadata(OrderedJson::parse(R"({"format": "SVS", "dimensions": {"width": 2000, "height": 1000}})"));
    const std::string identity =
        R"({"format": "SVS", "height": 1000, "identity_version": 2, "locator": "slide.svs", "width": 2000})";
    EXPECT_EQ(annotation_image_identity_json(image), identity);
    test::TempDir dir;
    // The key is the hash of this exact text, so another key order, spacing or identity_version
    // would change it.
    EXPECT_EQ(build_annotation_image_key("", image), sha256sum(dir, identity));
    EXPECT_EQ(build_annotation_image_key(std::string(64, 'a'), image), std::string(64, 'a'));

    ImageIdentity nothing;
    EXPECT_EQ(build_annotation_image_key("", nothing), "");
    EXPECT_EQ(build_legacy_annotation_image_key(nothing), "");
}

TEST(ImageKey, RemoteLocator) {
    // Scheme and host are lowercased while the path keeps its case; user, port, query, fragment
    // and IPv6 brackets are dropped. Text without a scheme or host gives an empty locator.
    const std::pair<std::string, std::string> cases[] = {
        {"HTTPS://Example.COM/Path/Slide.svs?token=1#frag", "https://example.com/Path/Slide.svs"},
        {"https://example.com/Path/Slide.svs", "https://example.com/Path/Slide.svs"},
        {"https://user:pw@Host.org:8443/a", "https://host.org/a"},
        {"http://[::1]:8080/s.svs", "http://::1/s.svs"},
        {"https://example.com", "https://example.com"},
        {"https:///no-host", ""},
        {"slide.svs", ""},
        {"/local/path.svs", ""},
    };
    for (const auto& [url, locator] : cases) EXPECT_EQ(remote_image_locator(url), locator) << url;

    ImageIdentity a, b;
    a.source_url = "HTTPS://Example.COM/s.svs?x=1";
    b.source_url = "https://example.com/s.svs?x=2";
    a.display_name = "one name";
    b.display_name = "another";
    EXPECT_EQ(build_annotation_image_key("", a), build_annotation_image_key("", b));
}

TEST(ImageKey, LegacyKeyUsesTheAbsolutePathOfAnExistingFile) {
    test::TempDir dir;
    test::write_bytes(dir / "slide.tif", "x");
    ImageIdentity image;
    image.display_name = "slide.tif";
    image.format = "TIFF";
    image.width = 3;
    image.height = 2;
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    // A relative path with detours, which the key must hold in resolved form. The working
    // directory belongs to the whole process, so it is put back before the checks.
    image.file_path = "./sub/../slide.tif";
    fs::create_directories(dir / "sub");
    const std::string key = build_legacy_annotation_image_key(image);
    fs::current_path(cwd);
    const std::string expected = R"({"display_name": "slide.tif", "format": "TIFF", "height": 2, "locator": ")" +
                                 (dir / "slide.tif").string() + R"(", "width": 3})";
    EXPECT_EQ(key, sha256_hex(expected));

    image.file_path = "/gone/slide.tif";  // not on disk: kept as given
    EXPECT_EQ(build_legacy_annotation_image_key(image),
              sha256_hex(R"({"display_name": "slide.tif", "format": "TIFF", "height": 2, "locator": "/gone/slide.tif", "width": 3})"));
    image.source_url = "https://h/s.tif";  // a remote address wins over the path
    EXPECT_EQ(build_legacy_annotation_image_key(image),
              sha256_hex(R"({"display_name": "slide.tif", "format": "TIFF", "height": 2, "locator": "https://h/s.tif", "width": 3})"));
}

TEST(ImageKey, ScopeKeyAndMarkerNumbers) {
    EXPECT_EQ(annotation_scope_key("abc", 0, 3, 1), "abc:t0:z3:c1");
    EXPECT_EQ(annotation_scope_key("", 0, 0, 0), "");

    struct Case {
        const char* annotations;
        // The highest usable number plus one. Numbers above 1000000 are passed over, so 1000001
        // leaves 1 while 1000000 still gives 1000001; 6.9 is cut to 6 and gives 7.
        int64_t next;
    } const cases[] = {
        {"[]", 1},
        {R"([{"marker_number": 1}, {"marker_number": 2}])", 3},   // #3 deleted: #3 again
        {R"([{"marker_number": 1}, {"marker_number": 3}])", 4},   // #2 deleted: gap stays
        {R"([{"note_text": "no number"}])", 1},
        {"null", 1},
        // Numbers from the service are range-checked where they are read: none of these may
        // overflow the next number or cast a float out of range.
        {R"([{"marker_number": 9223372036854775807}, {"marker_number": 4}])", 5},
        {R"([{"marker_number": 18446744073709551615}, {"marker_number": 2}])", 3},
        {R"([{"marker_number": 1e300}, {"marker_number": -1e300}, {"marker_number": 7}])", 8},
        {R"([{"marker_number": 1000001}, {"marker_number": -3}])", 1},
        {R"([{"marker_number": 1000000}])", 1000001},
        {R"([{"marker_number": 6.9}])", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(next_annotation_marker_number(Json::parse(c.annotations)), c.next) << c.annotations;
}

}  // namespace
}  // namespace lumenfield
