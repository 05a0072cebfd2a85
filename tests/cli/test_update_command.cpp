// `lumenfield-cli update check | download`, running the real program against the development
// service (its app config) and a stand-in release host on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "fixtures/devserver_process.h"
#include "fixtures/test_support.h"
#include "fixtures/update_host.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;
using test::shell_quoted;
using json = nlohmann::json;

// Runs the update commands against two local servers: the development service, which announces a
// version in its app config, and a release host, which serves the file that config links to. A
// test calls serve_app_config() first, publishes a signed file on host if it means to download,
// and then calls cli(). The settings for the program, among them HOME, the service address and the
// public key to verify with, are held by run, so a test changes them through run->set().
class UpdateCommand : public ::testing::Test {
protected:
    void SetUp() override {
        run = std::make_unique<testing::UpdateDevRun>(host, signer.public_key_line(), home / "cache");
        run->set("HOME", home.path().string());
    }
    // Starts the development service with an app config announcing `version`.
    void serve_app_config(const std::string& version, const std::string& asset) {
        // nlohmann turns a braced list into an object when its elements are all pairs that start
        // with a string, hence the doubled braces. The mandatory switch is the text "yes" and not
        // a boolean, and the check below must still report true for it.
        json config = {{"desktop",
                        {{"latest_version", version},
                         {"update_policy", {{"mandatory", {{"enabled", "yes"}}}}},
                         {"platforms", {{"Windows", {{"asset_name", asset}, {"download_url", host.file_url(asset)}}}}}}}};
        // Written before the service starts, since the service is given this path on its command
        // line.
        test::write_bytes(home / "config.json", config.dump());
        server = std::make_unique<test::DevServerProcess>(
            std::vector<std::string>{"--app-config", (home / "config.json").string(), "--db", (home / "dev.sqlite").string()});
        run->set("LUMENFIELD_API_BASE_URL", server->url());
    }
    // Each argument is quoted by itself, so paths with spaces can be passed as they are. err
    // receives the whole of standard error, and callers search it for a phrase.
    int cli(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr) {
        std::string command = shell_quoted(LUMENFIELD_CLI);
        for (const auto& a : args) command += " " + shell_quoted(a);
        const fs::path err_file = home / "stderr.txt";
        const int status = test::run_command(command + " 2>" + shell_quoted(err_file.string()), out);
        if (err) *err = test::read_bytes(err_file);
        return status;
    }
    static std::string last_line(std::string text) {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        // Without a line break the whole text is the last line: "a\nb\n" gives "b", and "b" alone
        // gives "b".
        return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    }

    testing::MinisignSigner signer{"CLIKEY01"};
    testing::UpdateHost host;
    test::TempDir home;
    // Declared after host, signer and home, so that run and server are destroyed before the
    // objects they were built from.
    std::unique_ptr<testing::UpdateDevRun> run;
    std::unique_ptr<test::DevServerProcess> server;
};

}  // namespace

// Announces the version the program reports for itself, which must count as no update, and then a
// higher one.
TEST_F(UpdateCommand, CheckPrintsWhatWasFound) {
    serve_app_config("1.5.34", "lumenfield.exe");
    std::string out;
    ASSERT_EQ(cli({"update", "check"}, &out), 0);
    EXPECT_EQ(json::parse(out)["update_available"], false);
    EXPECT_EQ(json::parse(out)["current_version"], "1.5.34");
    EXPECT_EQ(cli({"--version"}, &out), 0);
    EXPECT_EQ(out, "lumenfield-cli 1.5.34\n");

    // Assigning a new process to server would start it while the old one still existed, both with
    // the same database file. Resetting first destroys the old one.
    server.reset();
    serve_app_config("1.6.0", "lumenfield.exe");
    ASSERT_EQ(cli({"update", "check"}, &out), 0);
    const json found = json::parse(out);
    EXPECT_EQ(found["version"], "1.6.0");
    EXPECT_EQ(found["asset_name"], "lumenfield.exe");
    EXPECT_EQ(found["mandatory"], true);
    EXPECT_EQ(found["severity"], "required");
    EXPECT_EQ(found["installable"], true);
}

TEST_F(UpdateCommand, DownloadPrintsTheVerifiedPathOrKeepsNothing) {
    serve_app_config("1.6.0", "lumenfield.exe");
    const std::string bytes = "MZ signed program";
    host.publish("lumenfield.exe", bytes, signer);
    std::string out, err;
    ASSERT_EQ(cli({"update", "download"}, &out, &err), 0) << err;
    // The path is the last line of the output, so other lines may come before it.
    const fs::path path = last_line(out);
    // The saved name carries the announced version, while the published asset is plain
    // lumenfield.exe.
    EXPECT_EQ(path, home / "cache" / "Lumenfield" / "Updates" / "lumenfield-1.6.0.exe");
    EXPECT_EQ(test::read_bytes(path), bytes);
    // Removed so that the exists() check after the refused download speaks about that download and
    // not about this one.
    fs::remove(path);

    // Signed by someone else, checksum replaced to match: refused, nothing kept.
    testing::MinisignSigner stranger("STRANGER");
    // Replaces the asset under the same name. The program still verifies with the key of signer,
    // given in SetUp().
    host.publish("lumenfield.exe", "MZ tampered", stranger);
    EXPECT_EQ(cli({"update", "download"}, &out, &err), 1);
    EXPECT_NE(err.find("Downloaded update failed signature verification."), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(path));

    // No trusted key: never downloaded for installation.
    run->set("LUMENFIELD_DEV_UPDATE_PUBLIC_KEY", "");
    // Good bytes with the right signature again, so the emptied key is the one reason left to
    // refuse. The -o path must stay unwritten as well.
    host.publish("lumenfield.exe", bytes, signer);
    EXPECT_EQ(cli({"update", "download", "-o", (home / "x.exe").string()}, &out, &err), 1);
    EXPECT_NE(err.find("no key to verify updates"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(home / "x.exe"));
}

}  // namespace lumenfield
