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
    EXPECT_EQ(node.read_lines("kiv.log"), expected);
    EXPECT_EQ(settings.error_count, 2);
}

// Where names match without regard to case only in the file system
// (Windows), a path is shown as given: resolve() returns it unchanged.
#ifdef _WIN32
constexpr bool kShownAsOnDisk = false;
#else
constexpr bool kShownAsOnDisk = true;
#endif

TEST(Report, PathsAreShownAsOnDiskWithTheCauseOfAMissingOne) {
    test::TempNode node;
    node.mkdir("Fido/Out");
    const std::string d = node.dir();
    const std::string fido = kShownAsOnDisk ? "/Fido" : "/FIDO";
    const std::string upper = d + "/FIDO/OUT";
    EXPECT_EQ(shown_path(upper), d + fido + (kShownAsOnDisk ? "/Out" : "/OUT"));
    EXPECT_EQ(missing_path_cause(d + "/FIDO/SPOOL/OUT"),
              d + fido + "/SPOOL/OUT: No such file or directory (" + d + fido + "/SPOOL does not exist)");

    // A file error names the file as shown_path() does: on POSIX as it lies
    // on disk, not upper-cased.
    node.write("Fido/Out/139c0034.Out", "");
    Log log;
    testing::internal::CaptureStderr();
    errno = EACCES;
    platform::set_last_error(EACCES);
    report_file_error(log, d + "/FIDO/OUT/139C0034.OUT");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n " KIV_MARK_ERROR " Fatal error : " + d +
                  (kShownAsOnDisk ? "/Fido/Out/139c0034.Out" : "/FIDO/OUT/139C0034.OUT") + " -> Permission denied\n");
}

// The lines built in place give the bytes formatted output gives, for the
// extremes of the 16-bit fields an address is made of.
TEST(Report, LineTextMatchesFormattedOutput) {
    const int values[][4] = {{2, 5020, 52, 0}, {0, 0, 0, 0}, {-1, -32768, 32767, -7}, {32767, 1, -32768, 65535}};
    for (const auto& v : values) {
        LineText line;
        line.add("from: (").address(v[0], v[1], v[2], v[3]).add(")").attributes(0x8101);
        char expected[128];
        std::snprintf(expected, sizeof expected, "from: (%d:%d/%d.%d) Pvt Loc URq", v[0], v[1], v[2], v[3]);
        EXPECT_EQ(line.text(), expected);
    }
    LineText none;
    EXPECT_EQ(none.attributes(0).add(-2147483647 - 1).text(), "-2147483648");
}
