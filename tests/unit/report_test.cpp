// Reporting: the line-numbered reports count errors, and the count never
// wraps back to zero however many lines are faulty.
#include <gtest/gtest.h>

#include "base/report.h"

TEST(Report, CountedErrorsNeverWrapToZero) {
    Settings settings;
    Log log;   // not open: only the console gets the lines
    testing::internal::CaptureStdout();
    for (int i = 0; i < 70000; ++i) report_route_error(log, settings, i, "Bad address");
    report_config_error(log, settings, 1, "Undefined keyword");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(settings.error_count, INT16_MAX);
    EXPECT_NE(out.find("\n \xFE Config file error at line 1 : Undefined keyword\n"), std::string::npos);
}

TEST(Report, PrintErrorLeavesTheCountAlone) {
    Settings settings;
    Log log;
    testing::internal::CaptureStdout();
    print_error(log, "/x/nodelist.000");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(settings.error_count, 0);
    EXPECT_EQ(out, "\n \xFE Error : /x/nodelist.000\n");
}
