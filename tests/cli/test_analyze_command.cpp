// `lumenfield-cli analyze` against the development service: the same preparation, hint and
// errors as the window.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/devserver_account.h"
#include "fixtures/devserver_process.h"
#include "fixtures/dicom_fixtures.h"
#include "fixtures/svs_fixtures.h"
#include "fixtures/test_support.h"
#include "services/ai_analyzer.h"

namespace lumenfield {
namespace {

using test::ScopedEnv;
using nlohmann::json;

// The images are made once for the whole suite, but each test gets its own HOME, so what the
// program stores there does not carry over to the next test.
class AnalyzeCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new test::TempDir();
        // numpy shapes put rows first: wide.tif is 1000 pixels wide and 500 high, one grey 16-bit
        // plane. stack.tif has 12 Z-slices of 3 channels, each 48 wide and 64 high.
        test::run_python("import numpy, tifffile\n"
                         "d = r'" + dir->path().string() + "'\n"
                         "tifffile.imwrite(d + '/wide.tif', numpy.full((500, 1000), 4000, numpy.uint16))\n"
                         "tifffile.imwrite(d + '/stack.tif', numpy.ones((12, 3, 64, 48), numpy.uint16),"
                         " imagej=True, metadata={'axes': 'ZCYX'})\n");
    }
    static void TearDownTestSuite() { delete dir; }
    static std::string file(const std::string& name) { return test::shell_quoted((dir->path() / name).string()); }
    static test::TempDir* dir;

    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv dev{"LUMENFIELD_DEV", "1"};

    // Runs the program; standard output, and the last line of standard error in `error`.
    std::string cli(const std::string& args, int* status, std::string* error = nullptr) {
        const auto err = home.path() / "stderr.txt";
        std::string out;
        *status = test::run_command(std::string("'") + LUMENFIELD_CLI + "' " + args + " 2>" +
                                        test::shell_quoted(err.string()) + " </dev/null",
                                    &out);
        if (error) {
            // The trailing newlines go first, or the last line would come out empty. With a single
            // line rfind returns npos, and npos + 1 wraps to 0, which keeps the whole text.
            std::string text = test::read_bytes(err);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            *error = text.substr(text.rfind('\n') + 1);
        }
        return out;
    }
};
test::TempDir* AnalyzeCli::dir = nullptr;

// A file that exists and a path that does not must give the same message: if the file were opened
// first, the missing one would report something else.
TEST_F(AnalyzeCli, SignedOutIsRefusedBeforeTheFileIsRead) {
    test::DevServerProcess server({"--auto-approve"});
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    int status = 0;
    std::string error;
    for (const std::string& target : {file("wide.tif"), std::string("/no/such/file.tif")}) {
        cli("analyze " + target, &status, &error);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(error, std::string("Error: ") + ai_analysis::SIGN_IN_MESSAGE);
    }
    HttpClient client;
    auto listing = HttpRequest::make("GET", server.url() + "/dev/ai-requests");
    listing.with_timeout(std::chrono::seconds(10));
    // The service's own record confirms that nothing was sent, which the program's error text
    // alone could not show.
    EXPECT_TRUE(client.send(listing).json_object()["items"].empty());
}

TEST_F(AnalyzeCli, PlanesAndRegionsReachTheService) {
    test::DevServerProcess server({"--auto-approve"});
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    test::sign_in_to_devserver(server.url());
    // Fetches what the service recorded, so the checks look at the request as it arrived and not
    // at the program's account of it. Call it only after a successful analysis, because back() on
    // an empty array is undefined.
    auto last_request = [&] {
        HttpClient client;
        auto r = HttpRequest::make("GET", server.url() + "/dev/ai-requests");
        r.with_timeout(std::chrono::seconds(10));
        return client.send(r).json_object()["items"].back();
    };
    int status = 0;

    std::string out = cli("analyze " + file("wide.tif"), &status);
    ASSERT_EQ(status, 0);
    // The 1000 x 500 plane is sent scaled by 0.896 on both sides, which keeps its 2:1 shape, and
    // the single grey channel becomes three. The hint below still gives the source size.
    EXPECT_NE(out.find("896 x 448 pixels, 3 channels"), std::string::npos) << out;
    json sent = last_request();
    EXPECT_EQ(sent["language"], "English");
    std::string hint = sent["metadata_hint"];
    EXPECT_EQ(hint.rfind("Format: TIFF\nImage size: 1000 x 500 px\n\nFull file metadata:\n{", 0), 0u) << hint;
    // Neither the folder nor the file name may leave the machine inside the hint.
    EXPECT_EQ(hint.find(dir->path().string()), std::string::npos) << hint;
    EXPECT_EQ(hint.find("wide.tif"), std::string::npos) << hint;

    // The region is x, y, width, height. At 300 x 100 it is sent at its own size, unlike the whole
    // plane above.
    out = cli("analyze " + file("wide.tif") + " --region 10,20,300,100 --language Hebrew", &status);
    ASSERT_EQ(status, 0);
    EXPECT_NE(out.find("300 x 100 pixels"), std::string::npos) << out;
    EXPECT_NE(out.find("Requested language: Hebrew."), std::string::npos) << out;
    // For a region, the hint opens with an extra line giving the selected area and the source
    // size, ahead of the format.
    hint = last_request()["metadata_hint"];
    EXPECT_EQ(hint.rfind("AI image sent: selected rectangle area 300 x 100 px from source 1000 x 500 px\n"
                         "Format: TIFF\n", 0), 0u) << hint;

    // A region running past the edge is cut at it.
    out = cli("analyze " + file("wide.tif") + " --region 900,450,500,500", &status);
    ASSERT_EQ(status, 0);
    // From x = 900 only 1000 - 900 = 100 columns remain, and from y = 450 only 500 - 450 = 50
    // rows.
    EXPECT_NE(out.find("100 x 50 pixels"), std::string::npos) << out;

    // The options count from 0 and the hint from 1: --z 4 reads as slice 5 of 12 and --c 0 as
    // channel 1 of 3. The time axis, which the file lacks, is given as 1.
    out = cli("analyze " + file("stack.tif") + " --z 4 --c 0", &status);
    ASSERT_EQ(status, 0);
    hint = last_request()["metadata_hint"];
    EXPECT_NE(hint.find("Dimensions: T=1, Z=12, C=3\nCurrent view: Z-slice 5/12, Channel 1/3\n"), std::string::npos) << hint;
}

TEST_F(AnalyzeCli, ARegionOfASlideIsInFullResolutionPixels) {
    // Level 0 is wider than the plane a slide opens at (level 1 here), as in the window, where a
    // selection counts full-resolution pixels: the region is read there, not cut from level 1.
    test::write_tiff_pages(dir->path() / "slide.svs",
                           {test::uncompressed_tiled_page(test::synthetic_rgb(64, 6400), 64,
                                                          test::aperio_description(6400, 64, 64, "RAW", "|AppMag = 20")),
                            test::uncompressed_tiled_page(test::synthetic_rgb(16, 1600), 16)});
    test::DevServerProcess server({"--auto-approve"});
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    test::sign_in_to_devserver(server.url());
    int status = 0;
    // The region spans x 3000 to 3400 and y 10 to 50. That fits level 0 (6400 x 64) but starts
    // beyond the right edge of level 1 (1600 x 16), so a crop from level 1 could not return 400 x
    // 40 pixels.
    const std::string out = cli("analyze " + file("slide.svs") + " --region 3000,10,400,40", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("400 x 40 pixels"), std::string::npos) << out;
    HttpClient client;
    auto r = HttpRequest::make("GET", server.url() + "/dev/ai-requests");
    r.with_timeout(std::chrono::seconds(10));
    const std::string hint = client.send(r).json_object()["items"].back()["metadata_hint"];
    EXPECT_EQ(hint.rfind("AI image sent: selected rectangle area 400 x 40 px from source 6400 x 64 px\n", 0), 0u)
        << hint;
}

TEST_F(AnalyzeCli, DicomHintCarriesNoIdentity) {
    // A run-time skip: the rest of the body still has to compile in a build without the reader.
    if (!LUMENFIELD_TEST_WITH_DICOM) GTEST_SKIP() << "DICOM reader left out of this build";
    test::write_dicom_fixtures(dir->path(),
                               "ds = new_ds(32, 40)\n"
                               "ds.PatientName = 'Roe^Jane'\n"
                               "ds.PatientID = 'P-77'\n"
                               "ds.PatientSex = 'F'\n"
                               "ds.PatientBirthDate = '19700101'\n"
                               "ds.InstitutionName = 'St Mary Hospital'\n"
                               "ds.OperatorsName = 'Who^Doctor'\n"
                               "ds.StudyDescription = 'Biopsy of Jane Roe'\n"
                               "ds.AcquisitionDateTime = '20240102093000'\n"
                               "ds.Modality = 'SM'\n"
                               "save(ds, pattern(1, 32, 40), 'patient.dcm')\n");
    test::DevServerProcess server({"--auto-approve"});
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    test::sign_in_to_devserver(server.url());
    int status = 0;
    cli("analyze " + file("patient.dcm"), &status);
    ASSERT_EQ(status, 0);
    HttpClient client;
    auto r = HttpRequest::make("GET", server.url() + "/dev/ai-requests");
    r.with_timeout(std::chrono::seconds(10));
    const std::string hint = client.send(r).json_object()["items"].back()["metadata_hint"];
    // Sex and modality are meant to get through, which also shows that the file's metadata reached
    // the hint and that the searches below do not pass on an empty text.
    EXPECT_NE(hint.find("Patient: Sex: F\n"), std::string::npos) << hint;
    EXPECT_NE(hint.find("Modality: SM\n"), std::string::npos) << hint;
    // Fragments are searched instead of whole values, so a reformatted one is caught too: "1970"
    // would still match if the birth date 19700101 were written with dashes. The file name counts
    // as identity as well.
    for (const char* secret : {"Roe", "Jane", "P-77", "1970", "St Mary", "Who", "Doctor", "Biopsy", "2024", "patient.dcm"})
        EXPECT_EQ(hint.find(secret), std::string::npos) << secret << "\n" << hint;
}

// No server is started and no x.tif is made here, so these arguments have to be refused on their
// own. The cases are a missing file, an unknown language, three numbers instead of four, a zero
// width, a negative x and an unknown option.
TEST_F(AnalyzeCli, UsageErrors) {
    int status = 0;
    std::string error;
    for (const char* args : {"analyze", "analyze x.tif --language Klingon", "analyze x.tif --region 1,2,3",
                             "analyze x.tif --region 1,2,0,4", "analyze x.tif --region -1,2,3,4", "analyze x.tif --bogus"}) {
        // Adds the arguments to a failure message, since all cases share one check.
        SCOPED_TRACE(args);
        cli(args, &status);
        EXPECT_EQ(status, 2);
    }
}

}  // namespace
}  // namespace lumenfield
