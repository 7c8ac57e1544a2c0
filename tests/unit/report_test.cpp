// Reporting: error reports go to the error output (the console's standard
// output keeps only progress), the line-numbered reports count errors and
// show the line they are about, the count never wraps back to zero, and
// paths are shown as they lie on disk.
#include <gtest/gtest.h>

#include "base/report.h"
#include "platform/platform.h"
#include "support/node.h"

TEST(Report, CountedErrorsNeverWrapToZero) {
    Settings settings;
    Log log;   // not open: only the error output gets the lines
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 70000; ++i) report_route_error(log, settings, i, "Bad address");
    report_config_error(log, settings, 1, "Undefined keyword");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(settings.error_count, INT16_MAX);
    EXPECT_NE(err.find("\n " KIV_MARK_ERROR " Config file error at line 1 : Undefined keyword\n"), std::string::npos);
}

TEST(Report, PrintErrorLeavesTheCountAlone) {
    Settings settings;
    Log log;
    testing::internal::CaptureStderr();
    print_error(log, "/x/nodelist.000");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n " KIV_MARK_ERROR " Error : /x/nodelist.000\n");
    EXPECT_EQ(settings.error_count, 0);
}

TEST(Report, LineReportsShowTheLineAndTheLogKeepsThem) {
    test::TempNode node;
    Settings settings;
    Log log;
    ASSERT_TRUE(log.open(node.path("kiv.log")));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    report_config_error(log, settings, 4, "Undefined keyword", "OUTBOUNDS /x/out\r\n");
    report_route_error(log, settings, 7, "Bad address", "ROUTECRASH 2:5020/* 2:5020/52");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    log.close();
    const std::string expected = "\n " KIV_MARK_ERROR " Config file error at line 4 : Undefined keyword\n   OUTBOUNDS /x/out\n"
                                 "\n " KIV_MARK_ERROR " Route file error at line 7 : Bad address\n   ROUTECRASH 2:5020/* 2:5020/52\n";
    EXPECT_EQ(err, expected);
    EXPECT_EQ(node.read("kiv.log"), expected);
    EXPECT_EQ(settings.error_count, 2);
}

TEST(Report, PathsAreShownAsOnDiskWithTheCauseOfAMissingOne) {
    test::TempNode node;
    node.mkdir("Fido/Out");
    const std::string upper = node.dir() + "/FIDO/OUT";
    EXPECT_EQ(shown_path(upper), node.dir() + "/Fido/Out");
    EXPECT_EQ(missing_path_cause(node.dir() + "/FIDO/SPOOL/OUT"),
              node.dir() + "/Fido/SPOOL/OUT: No such file or directory (" + node.dir() + "/Fido/SPOOL does not exist)");

    // A file error names the file as it lies on disk, not upper-cased.
    node.write("Fido/Out/139c0034.Out", "");
    Log log;
    testing::internal::CaptureStderr();
    errno = EACCES;
    platform::set_last_error(EACCES);
    report_file_error(log, node.dir() + "/FIDO/OUT/139C0034.OUT");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n " KIV_MARK_ERROR " Fatal error : " + node.dir() + "/Fido/Out/139c0034.Out -> Permission denied\n");
}
