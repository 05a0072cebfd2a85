// Update discovery, checksums, signatures and downloads against loopback stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fixtures/test_support.h"
#include "fixtures/update_host.h"
#include "services/updater.h"

using namespace lumenfield;
using namespace lumenfield::testing;
namespace fs = std::filesystem;
using json = nlohmann::json;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Parts are compared as numbers, so 1.10.0 is above 1.9 because 10 is above 9. Missing parts count
// as zero, and leading zeros and outer spaces do not matter.
TEST(UpdateVersions, ComparisonTable) {
    struct Case {
        const char* left;
        const char* right;
        int expected;
    } cases[] = {
        {"1.5.34", "1.5.34", 0}, {"1.5.34", "1.5.34.0", 0}, {"1.10.0", "1.9", 1},  {"1.9", "1.10.0", -1},
        {"2", "1.99.99", 1},     {" 1.6.0 ", "1.6", 0},     {"1.5.34", "1.6.0", -1}, {"0010.1", "10.1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.left, c.right), c.expected) << c.left << " vs " << c.right;
    // Not whole numbers of ASCII digits: Arabic-Indic and full-width digits, letters, empty parts.
    for (const char* bad : {"\u0661.\u0665", "\uff11.2", "1.5-beta", "1..2", "", "v1.2", "1.2."})
        EXPECT_THROW(compare_versions(bad, "1.0"), UpdateError) << bad;
}

// A version needs at least two numbers joined by a dot, wherever it starts in the tag:
// "build12.3.4" gives 12.3.4, while "release-2" and "1." give an empty string, meaning no version.
// A suffix such as "-rc1" is dropped.
TEST(UpdateVersions, TagRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"v1.6.0", "1.6.0"},   {"release-2", ""}, {"Lumenfield 1.7", "1.7"}, {"v2.0.1-rc1", "2.0.1"},
        {"build12.3.4", "12.3.4"}, {"1.", ""},    {"\u0661.\u0662", ""},
    };
    for (const auto& [tag, version] : cases) EXPECT_EQ(version_from_tag(tag), version) << tag;
}

TEST(UpdateMetadata, ChecksumsAndSizes) {
    const std::string hex(64, 'a');
    // The prefix is matched in either case and the digits are lowered, so checksums from different
    // sources can be compared as plain strings.
    EXPECT_EQ(normalize_checksum("SHA256:" + std::string(64, 'A')), hex);
    EXPECT_EQ(normalize_checksum("sha256: " + hex + " "), hex);
    // One digit short, and on the next line the right length with a letter that is not
    // hexadecimal. Both give an empty string, not an exception.
    EXPECT_EQ(normalize_checksum(hex.substr(1)), "");
    EXPECT_EQ(normalize_checksum(std::string(63, 'a') + "g"), "");

    // A null pointer stands for metadata without a size field, and zero then means that the size
    // is unknown.
    EXPECT_EQ(bounded_asset_size(nullptr), 0);
    // Sizes may be numbers or text, and empty text is accepted too. The last value, 750 * 1024 *
    // 1024, is the largest one allowed.
    for (json ok : {json(""), json(1234), json("1234"), json(786432000)}) EXPECT_NO_THROW(bounded_asset_size(&ok));
    for (json bad : {json(-1), json("-1"), json("abc"), json::array()})
        EXPECT_THROW_MSG(bounded_asset_size(&bad), UpdateError, "Update metadata included an invalid asset size.");
    // One byte over the limit gets a message of its own, with the size grouped in thousands.
    json huge = 786432001;
    EXPECT_THROW_MSG(bounded_asset_size(&huge), UpdateError,
                     "Update asset is too large (786,432,001 bytes). Automatic update download is disabled for this "
                     "release.");
}

TEST(UpdatePolicy, Table) {
    // Inputs and expected results of one policy. A retry of 30 minutes and a grace period of 72
    // hours are what an absent or unreadable value gives. Readable values are pulled into range: a
    // retry of 2 becomes 5 and "99999" becomes 1440, while a grace period of 9000.7 becomes 720.
    struct Case {
        const char* name;
        json policy;
        std::string minimum_supported;
        bool mandatory;
        std::string severity;
        int retry;
        int grace;
    } cases[] = {
        {"empty", json(), "", false, "optional", 30, 72},
        {"mandatory by yes", {{"mandatory", {{"enabled", "yes"}}}}, "", true, "required", 30, 72},
        {"flat switch", {{"mandatory_enabled", true}, {"mandatory_minimum_version", "1.5.0"}}, "", false, "optional", 30, 72},
        {"enabled member wins", {{"mandatory", {{"enabled", false}}}, {"mandatory_enabled", true}}, "", false, "optional", 30, 72},
        {"unsupported", json::object(), "1.6", true, "required", 30, 72},
        {"bounds", {{"retry_after_minutes", 2}, {"grace_period_hours", "abc"}}, "", false, "optional", 5, 72},
        {"clamped", {{"retry_after_minutes", "99999"}, {"grace_period_hours", 9000.7}}, "", false, "optional", 1440, 720},
        {"severity", {{"mandatory", {{"enabled", 1}, {"severity", " CRITICAL "}, {"grace_period_hours", 24}}}}, "", true, "critical", 30, 24},
        {"odd severity", {{"mandatory_severity", "urgent"}}, "", false, "optional", 30, 72},
    };
    for (const auto& c : cases) {
        UpdateInfo info;
        // The running version is 1.5.34 and the offered one 1.6.0. So a mandatory minimum of 1.5.0
        // is already met and forces nothing, whereas a minimum supported version of 1.6 makes the
        // update mandatory even with an empty policy.
        apply_update_policy(info, c.policy, "1.5.34", "1.6.0", c.minimum_supported);
        EXPECT_EQ(info.mandatory, c.mandatory) << c.name;
        EXPECT_EQ(info.mandatory_severity, c.severity) << c.name;
        EXPECT_EQ(info.retry_after_minutes, c.retry) << c.name;
        EXPECT_EQ(info.grace_period_hours, c.grace) << c.name;
    }
    UpdateInfo info;
    // "on" counts as true, like "yes" and 1 in the table. The policy gives neither a minimum
    // version nor a reason, so both must be filled in.
    apply_update_policy(info, {{"mandatory", {{"enabled", "on"}, {"enforce_after", "2026-12-01T10:00:00Z"}}}}, "1.5.34",
                        "1.6.0", "1.6");
    // The minimum is spelled like the offered version, "1.6.0", and not like the supported minimum
    // "1.6" passed in.
    EXPECT_EQ(info.mandatory_minimum_version, "1.6.0");
    EXPECT_EQ(info.mandatory_reason, "This version is no longer supported.");
    ASSERT_TRUE(info.enforce_after);
    EXPECT_EQ(format_iso_time(*info.enforce_after), "2026-12-01T10:00:00+00:00");
    // An offset is converted to UTC: 12:30 at +02:30 is 10:00. The output spells UTC as +00:00,
    // even where the input had "Z".
    EXPECT_EQ(format_iso_time(*parse_iso_time("2026-12-01T12:30:00+02:30", true)), "2026-12-01T10:00:00+00:00");
    EXPECT_FALSE(parse_iso_time("yesterday", true));
}

TEST(UpdatePlatforms, KeysAndNames) {
    // Keys run from the most specific to the most general, and each level has both the Darwin and
    // the macOS spelling. A processor that is not recognised leaves only the general keys.
    EXPECT_EQ(app_config_platform_keys({"Darwin", "arm64"}),
              (std::vector<std::string>{"Darwin-arm64", "macOS-arm64", "Darwin", "macOS"}));
    EXPECT_EQ(app_config_platform_keys({"Darwin", "ppc"}), (std::vector<std::string>{"Darwin", "macOS"}));
    EXPECT_EQ(app_config_platform_keys({"Linux", "x86_64"}), (std::vector<std::string>{"Linux"}));
    EXPECT_EQ(normalize_processor(" AMD64 "), "x86_64");
    EXPECT_EQ(normalize_processor("aarch64"), "arm64");
    // With no names to look for, a GitHub release can never match on Linux; the fallback test
    // below relies on this.
    EXPECT_TRUE(release_asset_names({"Linux", "x86_64"}).empty());
}

// Common ground for the network tests: a signing key, a local server, an empty cache folder and
// the settings that point the updater at them. Members are destroyed in reverse order, so the
// settings go before the server and the folder they were built from.
class UpdaterNetwork : public ::testing::Test {
protected:
    MinisignSigner signer{"PUBKEY01"};
    UpdateHost host;
    test::TempDir cache;
    std::unique_ptr<UpdateDevRun> run;
    // Built here because it needs the server, the public key and the cache folder to exist first.
    void SetUp() override { run = std::make_unique<UpdateDevRun>(host, signer.public_key_line(), cache.path()); }
    // Takes the system and processor joined by a hyphen, such as "Darwin-arm64". It affects checks
    // made afterwards, so a test can switch platform midway.
    void platform(const std::string& p) { run->set("LUMENFIELD_DEV_PLATFORM", p); }
};

TEST_F(UpdaterNetwork, AppConfigCurrentVersionDoesNotAskGitHub) {
    host.announce("1.5.34", "Windows", "lumenfield.exe");
    UpdateManager manager("1.5.34");
    EXPECT_FALSE(manager.fetch_update());
    // An app config that lists this platform settles the matter, even when the answer is that
    // nothing is newer.
    EXPECT_EQ(host.github_requests, 0);

    // 1.10.0 against 1.9.3 would come out the wrong way round if versions were compared as text.
    // The first extra group belongs to the release, the second to the asset.
    host.announce("1.10.0", "Windows", "lumenfield.exe", {{"automatic_restart", "no"}},
                  {{"sha256", "SHA256:" + std::string(64, 'B')}, {"asset_size", "2048"}});
    auto update = UpdateManager("1.9.3").fetch_update();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->version, "1.10.0");
    EXPECT_EQ(update->checksum_sha256, std::string(64, 'b'));
    // The checksum address is the asset's own address with ".sha256" added.
    EXPECT_EQ(update->checksum_url, host.file_url("lumenfield.exe") + ".sha256");
    // The size was announced as text and arrives as a number.
    EXPECT_EQ(update->asset_size, 2048);
    EXPECT_EQ(update->html_url, "https://example.org/notes");
    EXPECT_FALSE(update->automatic_restart);
}

TEST_F(UpdaterNetwork, AppConfigWithoutAssetForThePlatformFallsBackToGitHub) {
    platform("Darwin-arm64");
    // Only Windows is announced, so the app config has no file for this Mac and GitHub is asked
    // next.
    host.announce("1.6.0", "Windows", "lumenfield.exe");
    host.github_status = 200;
    // The Intel image is listed first, so taking the first .dmg would pick the wrong file for
    // arm64.
    host.github_release = {{"tag_name", "v1.6.0"},
                           {"html_url", "https://example.org/r/1.6.0"},
                           {"assets",
                            {{{"name", "Lumenfield-macOS-Intel.dmg"}, {"browser_download_url", host.redirect_url("i.dmg")}},
                             {{"name", "Lumenfield.dmg"},
                              {"browser_download_url", host.redirect_url("Lumenfield.dmg")},
                              {"size", 10},
                              {"digest", "sha256:" + std::string(64, 'c')}}}}};
    auto update = UpdateManager("1.5.34").fetch_update();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->version, "1.6.0");
    EXPECT_EQ(update->asset_name, "Lumenfield.dmg");
    // GitHub's own digest field serves as the checksum once its "sha256:" prefix is removed.
    EXPECT_EQ(update->checksum_sha256, std::string(64, 'c'));
    EXPECT_FALSE(update->mandatory);

    // Both sources failing name both failures; GitHub never offers Linux a file.
    platform("Linux-x86_64");
    // With the app config down as well, the error has one line per source, in the order they were
    // tried. The release still offers files, but none for Linux.
    host.app_config_status = 503;
    EXPECT_THROW_MSG(UpdateManager("1.5.34").fetch_update(), UpdateError,
                     "App config check failed: HTTP 503\nGitHub fallback failed: No downloadable asset was published "
                     "for Linux.");
    host.github_release["tag_name"] = "release-2";
    EXPECT_THROW(UpdateManager("1.5.34")._fetch_from_github(), UpdateError);
}

TEST_F(UpdaterNetwork, GoodUpdateDownloadsThroughARedirectAndIsReused) {
    const std::string bytes = "MZ new program " + std::string(600000, 'x');
    // A checksum file listing several files: the line naming the asset counts.
    host.publish("lumenfield.exe", bytes, signer,
                 std::string(64, 'd') + "  Lumenfield.dmg\n" + UpdateHost::sha256_hex_of(bytes) + " *lumenfield.exe\n");
    // No checksum is set here, so it has to be read from the checksum file. That file's first line
    // belongs to another asset, and the "*" before the name on the second is sha256sum's mark for
    // binary mode.
    UpdateInfo update{.version = "1.6.0", .asset_name = "lumenfield.exe", .asset_url = host.redirect_url("lumenfield.exe")};
    update.checksum_url = host.file_url("lumenfield.exe.sha256");
    UpdateManager manager("1.5.34");
    const fs::path destination = manager.default_download_path(update);
    // The local name is made from the program name, the version and the asset's extension, so
    // downloads of different versions do not overwrite each other.
    EXPECT_EQ(destination, cache.path() / "Lumenfield" / "Updates" / "lumenfield-1.6.0.exe");

    // Collects pairs of bytes written and total bytes; the last pair must show the full size
    // twice.
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    EXPECT_EQ(manager.download_update(update, destination, [&](auto w, auto t) { progress.emplace_back(w, t); }),
              destination);
    EXPECT_EQ(test::read_bytes(destination), bytes);
    ASSERT_FALSE(progress.empty());
    const auto n = static_cast<std::int64_t>(bytes.size());
    EXPECT_EQ(progress.back(), std::make_pair(n, n));
    // The transfer goes to a ".part" file, and the final name appears only when the update is
    // complete and checked.
    EXPECT_FALSE(fs::exists(fs::path(destination.string() + ".part")));
    EXPECT_NO_THROW(verify_downloaded_update(destination));

    // Emptying the log makes the count below cover the second call alone.
    host.files().clear_log();
    EXPECT_EQ(manager.download_update(update, destination), destination);
    // The file on disk still passes its checks, so the program itself is not fetched again.
    EXPECT_EQ(host.files().count("GET", "/files/lumenfield.exe"), 0);

    // Changed on disk after it was verified: refused right before installation.
    test::write_bytes(destination, bytes + "!");
    // One added byte is enough. The check must be repeated at this point because the file may have
    // lain on disk since the download.
    EXPECT_THROW(verify_downloaded_update(destination), UpdateIntegrityError);
}

TEST_F(UpdaterNetwork, IntegrityFailuresDeleteTheFileAndTheNextCheckFetchesItAfresh) {
    const std::string good = "good program";
    const std::string evil = "evil program";
    // Here served is what the server really sends, and checksum is what the update information
    // claims for it.
    struct Case {
        const char* name;
        std::string served;
        std::string checksum;
        std::string message;
    } cases[] = {
        {"a.exe", evil, UpdateHost::sha256_hex_of(good), "Downloaded update failed SHA-256 integrity validation."},
        // The checksum was replaced together with the file: only the signature tells.
        {"b.exe", evil, UpdateHost::sha256_hex_of(evil), "Downloaded update failed signature verification."},
    };
    for (const auto& c : cases) {
        host.publish(c.name, good, signer);
        // Replaces only the program. The signature published just before still covers the good
        // bytes.
        host.files().put(std::string("/files/") + c.name, HostedFile{.body = c.served});
        UpdateInfo update{.version = "1.6.0", .asset_name = c.name, .asset_url = host.file_url(c.name)};
        update.checksum_sha256 = c.checksum;
        UpdateManager manager("1.5.34");
        const fs::path destination = manager.default_download_path(update);
        // The first case fails on the checksum. The second has a matching checksum and gets as far
        // as the signature, which the different messages make visible.
        EXPECT_THROW_MSG(manager.download_update(update, destination), UpdateIntegrityError, c.message);
        EXPECT_FALSE(fs::exists(destination)) << c.name;
        // A damaged partial file must go too, or the next attempt would resume from it and fail
        // again.
        EXPECT_FALSE(fs::exists(fs::path(destination.string() + ".part"))) << c.name;
        // The transfer was damaged on the way: the right file, served next time, is accepted.
        host.files().put(std::string("/files/") + c.name, HostedFile{.body = good});
        host.files().clear_log();
        // Needed for the second case, whose announced checksum was that of the replaced file.
        update.checksum_sha256 = UpdateHost::sha256_hex_of(good);
        EXPECT_EQ(manager.download_update(update, destination), destination) << c.name;
        // Exactly one request shows that the file was really fetched again and nothing old was
        // reused.
        EXPECT_EQ(host.files().count("GET", std::string("/files/") + c.name), 1) << c.name;
        EXPECT_EQ(test::read_bytes(destination), good);
        EXPECT_NO_THROW(verify_downloaded_update(destination)) << c.name;
    }
}

// A genuine but old release, signed with the right key, announced as the newest: refused, as is
// one platform's file offered as another's.
TEST_F(UpdaterNetwork, SignaturesAreBoundToTheAnnouncedVersionAndFile) {
    const std::string old_build = "MZ old vulnerable build";
    const struct {
        const char* name;
        std::string trusted_comment;
        bool accepted;
    } cases[] = {
        {"as released", "lumenfield 9.9.9 lumenfield.exe", true},
        {"with more words", "lumenfield 9.9.9 lumenfield.exe\ttimestamp:1700000000\tfile:lumenfield.exe", true},
        {"older version", "lumenfield 1.2.0 lumenfield.exe", false},
        {"another file", "lumenfield 9.9.9 lumenfield.dmg", false},
        {"minisign's default comment", "timestamp:1700000000\tfile:lumenfield.exe\thashed", false},
        {"version only", "lumenfield 9.9.9", false},
        {"another product", "otherapp 9.9.9 lumenfield.exe", false},
        {"a version that only starts alike", "lumenfield 9.9.9.1 lumenfield.exe", false},
    };
    for (const auto& c : cases) {
        host.files().put("/files/lumenfield.exe", HostedFile{.body = old_build});
        // Each signature is valid for these bytes and made with the trusted key; only the comment
        // changes from case to case.
        host.files().put("/files/lumenfield.exe.minisig", HostedFile{.body = signer.sign(old_build, c.trusted_comment)});
        UpdateInfo update{.version = "9.9.9", .asset_name = "lumenfield.exe", .asset_url = host.file_url("lumenfield.exe")};
        // The checksum matches as well, so nothing but the signed comment can cause a refusal.
        update.checksum_sha256 = UpdateHost::sha256_hex_of(old_build);
        UpdateManager manager("1.5.34");
        const fs::path destination = manager.default_download_path(update);
        // All cases share one destination, and a file accepted in an earlier case would otherwise
        // be found there. Removing a file that does not exist is not an error.
        fs::remove(destination);
        if (c.accepted) {
            EXPECT_EQ(manager.download_update(update, destination), destination) << c.name;
            EXPECT_NO_THROW(verify_downloaded_update(destination)) << c.name;
        } else {
            // The wording differs from that of a plain bad signature, since the signature itself
            // is valid and only belongs to something else.
            EXPECT_THROW_MSG(manager.download_update(update, destination), UpdateIntegrityError,
                             "Downloaded update failed signature verification: its signature was made for another "
                             "version or file.");
            EXPECT_FALSE(fs::exists(destination)) << c.name;
        }
    }
}

TEST_F(UpdaterNetwork, RefusalsBeforeAnyDownload) {
    host.publish("lumenfield.exe", "program", signer);
    UpdateInfo update{.version = "1.6.0", .asset_name = "lumenfield.exe", .asset_url = host.file_url("lumenfield.exe")};
    UpdateManager manager("1.5.34");
    // The "out" folder does not exist yet, so the successful download further down also shows that
    // missing folders are created.
    const fs::path destination = cache.path() / "out" / "lumenfield-1.6.0.exe";

    // No checksum anywhere.
    host.files().put("/files/lumenfield.exe.sha256", HostedFile{.body = "not a checksum"});
    // Without a usable checksum the update is blocked, not installed unchecked.
    EXPECT_THROW_MSG(manager.download_update(update, destination), UpdateError,
                     "Update integrity metadata is unavailable. Automatic installation is blocked until a SHA-256 "
                     "checksum is published.");
    // From here on the checksum is in order, so the refusals that follow have other causes.
    update.checksum_sha256 = UpdateHost::sha256_hex_of("program");

    // No trusted key.
    run->set("LUMENFIELD_DEV_UPDATE_PUBLIC_KEY", "");
    EXPECT_THROW(manager.download_update(update, destination), UpdateError);
    // A key that did not sign it.
    MinisignSigner other("OTHERKEY");
    // The published signature is intact but was made with another key, so it must fail although
    // the file and its checksum match.
    run->set("LUMENFIELD_DEV_UPDATE_PUBLIC_KEY", other.public_key_line());
    EXPECT_THROW_MSG(manager.download_update(update, destination), UpdateIntegrityError,
                     "Downloaded update failed signature verification.");
    EXPECT_FALSE(fs::exists(destination));
    run->set("LUMENFIELD_DEV_UPDATE_PUBLIC_KEY", signer.public_key_line());
    // A signature published anew is tried again.
    host.files().put("/files/lumenfield.exe.minisig",
                     HostedFile{.body = signer.sign("program", "lumenfield 1.6.0 lumenfield.exe\ttimestamp:1")});
    // The same manager and destination now succeed, so an earlier refusal is not remembered
    // against the update.
    EXPECT_EQ(manager.download_update(update, destination), destination);
    // Clears the accepted file, so that the calls below cannot reuse it and the last check speaks
    // for them alone.
    fs::remove(destination);

    // Plain http outside this machine, and a file over the size limit.
    UpdateInfo insecure = update;
    // Names under .invalid never resolve, so the expected message can only come from checking the
    // address, not from a failed connection.
    insecure.asset_url = "http://example.invalid/lumenfield.exe";
    EXPECT_THROW_MSG(manager.download_update(insecure, destination), UpdateError,
                     "Update links must use a secure (https) address.");
    // The body is one byte, but the server claims one byte more than the 750 MiB limit. The
    // refusal therefore rests on the announced length, before that much data is received.
    host.files().put("/files/big.exe", HostedFile{.body = "x", .claimed_length = 786432001});
    host.files().put("/files/big.exe.minisig", HostedFile{.body = signer.sign("x")});
    // The copy still carries the checksum of "program", so getting the size message shows that the
    // length is judged before the content.
    UpdateInfo big = update;
    big.asset_url = host.file_url("big.exe");
    EXPECT_THROW_MSG(manager.download_update(big, destination), UpdateError,
                     "Update download is too large (786,432,001 bytes). Please download it manually from the release "
                     "page.");
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(UpdaterNetwork, AnnouncedNameStaysInTheCacheFolder) {
    UpdateManager manager("1.5.34");
    // Names that climb out of the folder with either kind of slash, hold characters special to
    // cmd, consist of dots alone or are not ASCII.
    for (const char* name : {"../../x.bat", "..\\..\\evil.exe", "a b&c%d.exe", "..", "J\u00fcrgen.dmg"}) {
        // The version is part of the file name as well, so it gets the same treatment as the asset
        // name.
        const fs::path p = manager.default_download_path({.version = "1.6.0/../..", .asset_name = name});
        EXPECT_EQ(p.parent_path(), cache.path() / "Lumenfield" / "Updates") << name;
        // The cast matters: isalnum is undefined for negative values, which the bytes of a
        // non-ASCII name have where char is signed.
        for (char c : p.filename().string())
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') << name;
    }
}

TEST_F(UpdaterNetwork, InterruptedDownloadKeepsItsPartAndResumes) {
    // The extra 17 bytes keep the size from being a multiple of a round block size, so the last
    // block is a short one.
    const std::string bytes(3 * 1024 * 1024 + 17, 'q');
    host.publish("lumenfield.exe", bytes, signer);
    // Both flags cross threads: the server raises the first when it stalls, and the running
    // download watches the second.
    std::atomic<bool> stalled{false}, cancel{false};
    host.files().put("/files/lumenfield.exe",
                     HostedFile{.body = bytes, .stall_after = 1024 * 1024, .set_when_stalled = &stalled});
    // Neither a checksum nor its address is given, so the checksum has to come from the ".sha256"
    // file beside the asset.
    UpdateInfo update{.version = "1.6.0", .asset_name = "lumenfield.exe", .asset_url = host.file_url("lumenfield.exe")};
    UpdateManager manager("1.5.34");
    const fs::path destination = manager.default_download_path(update);
    // download_update blocks this thread, so the cancel has to come from another one.
    std::thread canceller([&] {
        while (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Gives the bytes sent before the stall time to reach the partial file, which must not be
        // empty below.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    // Cancelling is a plain UpdateError and keeps the partial file, unlike an integrity failure,
    // which deletes it.
    EXPECT_THROW_MSG(manager.download_update(update, destination, {}, &cancel), UpdateError, "Download canceled.");
    canceller.join();
    // Lets go of the response that the server is still holding back.
    host.files().release();
    const fs::path partial = destination.string() + ".part";
    // Must stop the test, because file_size throws when the file is missing.
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_GT(fs::file_size(partial), 0u);

    // The same bytes without the stall, so the kept part is a true beginning of the file.
    host.files().put("/files/lumenfield.exe", HostedFile{.body = bytes});
    host.files().clear_log();
    EXPECT_EQ(manager.download_update(update, destination), destination);
    // Equal content shows that the resumed bytes were joined on without a gap or an overlap.
    EXPECT_EQ(test::read_bytes(destination), bytes);
    // The right content alone would not prove a resume, since a download from the start gives the
    // same file. The Range header in the request does.
    bool ranged = false;
    for (const auto& r : host.files().requests())
        if (r.path == "/files/lumenfield.exe" && r.method == "GET") ranged = !r.range.empty();
    EXPECT_TRUE(ranged);
}
