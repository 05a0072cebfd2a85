// Shared-folder links and the Google Drive folder listing against a stand-in on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures/file_host.h"
#include "services/cloud_links.h"

using namespace lumenfield;
using namespace lumenfield::testing;

namespace {

// Builds one row of a folder page: the id sits in an attribute of the outer div and the name in a
// strong tag further in, so a parser has to pair a name with the id that comes before it. The name
// goes in unescaped, which lets a test pass markup such as &amp; and check how it is decoded.
std::string drive_row(const std::string& id, const std::string& name) {
    return "<div class=\"row\" data-id=\"" + id + "\" jsname=\"x\"><div><strong class=\"DNoYtb\">" + name +
           "</strong></div></div>\n";
}

// Gives a distinct id for each number. The fixed part is 24 characters, so id_of(1) has 25 and
// stands well apart from the id "short", which the listing test expects to be dropped.
std::string id_of(int i) {
    std::string s = "1AbCdEfGhIjKlMnOpQrStUv_" + std::to_string(i);
    return s;
}

class DriveFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LUMENFIELD_DEV", "1", 1);
        setenv("LUMENFIELD_DEV_ALLOW_LOOPBACK", "1", 1);
        const std::string hosts = R"({"scheme":"http","google_drive_web":"127.0.0.1:)" + std::to_string(host.port()) + "\"}";
        setenv("LUMENFIELD_DEV_PROVIDER_HOSTS", hosts.c_str(), 1);
        // The handler looks the id up at request time, so a test can fill pages after SetUp as
        // long as it does so before listing. The route matches the path without its query, so
        // ?usp=sharing does not become part of the key.
        host.server().Get("/drive/folders/(.*)", [this](const httplib::Request& q, httplib::Response& r) {
            auto it = pages.find(q.matches[1]);
            if (it == pages.end()) {
                r.status = 404;
                return;
            }
            r.set_content(it->second, "text/html; charset=utf-8");
        });
    }
    // The environment belongs to the whole test process; left set, these values would also reach
    // later tests that use the real provider names.
    void TearDown() override {
        unsetenv("LUMENFIELD_DEV");
        unsetenv("LUMENFIELD_DEV_ALLOW_LOOPBACK");
        unsetenv("LUMENFIELD_DEV_PROVIDER_HOSTS");
    }
    std::string folder(const std::string& id) { return host.url("/drive/folders/" + id + "?usp=sharing"); }

    FileHost host;
    std::map<std::string, std::string> pages;
};

}  // namespace

TEST(CloudLinks, FolderDetection) {
    const struct {
        const char* url;
        bool folder;
        bool listable;
    } cases[] = {
        {"https://drive.google.com/drive/folders/1abc?usp=sharing", true, true},
        {"https://drive.google.com/drive/u/0/FOLDERS/1abc", true, true},
        {"https://drive.google.com/file/d/1abc/view", false, false},
        {"https://www.dropbox.com/sh/abc/xyz?dl=0", true, false},
        {"https://www.dropbox.com/scl/fo/abc/xyz?rlkey=k", true, false},
        {"https://www.dropbox.com/s/abc/slide.svs?dl=0", false, false},
        {"https://contoso.sharepoint.com/:f:/r/sites/x/folder/y", true, false},
        {"https://onedrive.live.com/folder/abc", true, false},
        {"https://example.org/folders/abc", false, false},
    };
    // Folder and listable are checked apart because they differ: the Dropbox, SharePoint and
    // OneDrive folders are recognised but cannot be listed, and a /folders/ path on an unrelated
    // host counts as neither.
    for (const auto& c : cases) {
        EXPECT_EQ(is_cloud_folder_link(c.url), c.folder) << c.url;
        EXPECT_EQ(can_list_cloud_folder(c.url), c.listable) << c.url;
    }
    EXPECT_EQ(cloud_folder_provider("https://drive.google.com/drive/folders/1"), "google_drive");
    EXPECT_EQ(cloud_folder_provider("https://www.dropbox.com/sh/a"), "dropbox");
    EXPECT_EQ(cloud_folder_provider("https://x.sharepoint.com/folder/a"), "other");
    // Folders that cannot be listed say to open one file's link instead; nothing is requested.
    EXPECT_TRUE(list_cloud_folder("https://www.dropbox.com/sh/abc/xyz?dl=0").empty());
    EXPECT_NE(no_supported_files_text("https://www.dropbox.com/sh/abc/xyz").find("Open a link to one file"), std::string::npos);
    EXPECT_EQ(no_supported_files_text("https://drive.google.com/drive/folders/1").rfind("No supported microscopy", 0), 0u);
}

TEST_F(DriveFolderTest, ListsSupportedFilesOnce) {
    // Six names, two results: notes.txt has an unsupported type, "short" is no usable id, the
    // second row with id 1 is a duplicate, and the last name has another class. The first row of a
    // duplicate id wins, so "slide a.svs" stays and "again.svs" goes.
    pages["F1"] = "<html>" + drive_row(id_of(1), "slide a.svs") + drive_row(id_of(2), "notes.txt") +
                  drive_row(id_of(3), "Tom &amp; Jerry.CZI") + drive_row("short", "no-id.nd2") +
                  drive_row(id_of(1), "again.svs") + "<strong class=\"other\">x.svs</strong></html>";
    const auto entries = list_cloud_folder(folder("F1"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "slide a.svs");
    EXPECT_EQ(entries[0].download_url, host.url("/uc?export=download&id=" + id_of(1)));
    // The rows carry no file size, and 0 stands for that.
    EXPECT_EQ(entries[0].size_bytes, 0);
    EXPECT_EQ(entries[1].name, "Tom & Jerry.CZI");
}

TEST_F(DriveFolderTest, LimitsAndFailures) {
    std::string many;
    for (int i = 0; i < 150; ++i) many += drive_row(id_of(i), "s" + std::to_string(i) + ".tif");
    // All 150 rows are valid and have different ids, so the 100 that come back show a cap on the
    // number of entries and not the removal of duplicates.
    pages["MANY"] = many;
    EXPECT_EQ(list_cloud_folder(folder("MANY")).size(), 100u);

    // The valid row comes first and the 3 MiB of padding after it. An empty result therefore means
    // that an oversized page is dropped whole, not cut short and parsed up to the limit.
    std::string big = drive_row(id_of(1), "slide.svs");
    big += std::string(3 * 1024 * 1024, ' ');
    pages["BIG"] = big;
    EXPECT_TRUE(list_cloud_folder(folder("BIG")).empty());
    EXPECT_TRUE(list_cloud_folder(folder("MISSING")).empty());
    EXPECT_TRUE(list_cloud_folder(host.url("/drive/nothing")).empty());
}

// Pages built to make a naive parser go back over the same text again and again: each is 1 MiB
// and still gives exactly the rows it holds. (Their cost is measured by hand, not asserted.)
TEST(DriveFolderPage, HostilePagesOfAMebibyteParse) {
    const std::size_t size = 1024 * 1024;
    // Adds whole units while the page stays below the size, so no tag is cut in half. For the
    // 8-byte unit "<strong " it stops at 1048568 bytes, because one more would reach 1048576.
    auto repeat = [&](const std::string& unit) {
        std::string page;
        while (page.size() + unit.size() < size) page += unit;
        return page;
    };
    // Placed after the repeated text, this row shows that the parser got through everything before
    // it and still pairs the right id and name.
    const std::string good = drive_row(id_of(1), "last.svs");
    const struct {
        const char* name;
        std::string page;
        std::size_t rows;
    } cases[] = {
        {"name tags without a closing tag", repeat("<strong class=\"DNoYtb\">a.svs"), 0},
        {"name tags, one closing tag at the end", repeat("<strong class=\"DNoYtb\">") + "x.svs</strong>" + good, 1},
        {"opening tags that never end", repeat("<strong ") + ">", 0},
        {"names without any row id", repeat("<strong class=\"DNoYtb\">a.svs</strong>") + good, 1},
        {"markup inside every name", repeat("<strong class=\"DNoYtb\"><b>") + "</strong>" + good, 1},
        {"strong tags of other classes", repeat("<strong class=\"other\">a.svs</strong>") + good, 1},
    };
    for (const auto& c : cases) {
        const auto entries = parse_google_drive_folder_page(c.page);
        ASSERT_EQ(entries.size(), c.rows) << c.name;
        if (c.rows) {
            EXPECT_EQ(entries.back().name, "last.svs") << c.name;
        }
    }
}
