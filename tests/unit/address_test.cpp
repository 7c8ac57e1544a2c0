// The address and mask parser.
#include "config/address.h"

#include <gtest/gtest.h>

#include "config/settings.h"

namespace {

TEST(ParseAddress, Table) {
    const FtnAddress main{1, 123, 45, 0};
    const struct {
        const char* text;
        int result;
        FtnAddress expected;   // checked only when accepted
        bool alarm;
    } cases[] = {
        {"1:123/45.0", 0, {1, 123, 45, 0}, false},
        {"1:123/45", 0, {1, 123, 45, -2}, false},
        {"200/7", 0, {1, 200, 7, -2}, false},
        {"7", 0, {1, 123, 7, -2}, false},
        {"7.1", 0, {1, 123, 7, 1}, false},
        {"*", 0, {-1, -1, -1, -2}, false},
        {"2:*", 0, {2, -1, -1, -2}, false},
        {"2:200", 0, {2, 200, -1, -2}, false},
        {"200/*", 0, {1, 200, -1, -2}, false},
        {"*/7", 0, {1, -1, 7, -2}, false},
        {"1:123/*.*", 0, {1, 123, -1, -1}, false},
        {"1:123/45.#", 0, {1, 123, 45, -3}, false},
        {".5", 0, {-2, -2, -2, 5}, true},
        {"1:123/45 and more words", 0, {1, 123, 45, -2}, false},
        {"32767:32767/32767.32767", 0, {32767, 32767, 32767, 32767}, false},
        // A sign in the point would make a special value of a number.
        {"2:5020/52.-1", 1, {}, false},
        {"2:5020/52.-3", 1, {}, false},
        {"2:5020/52.+3", 1, {}, false},
        {".-3", 1, {}, false},
        {"1:123:45", 1, {}, false},
        {"1:123/", 1, {}, false},
        {"net123", 1, {}, false},
        {"1:123/45x", 1, {}, false},
        {"", 1, {}, false},
        {"1:123/45.", 1, {}, false},
        {"1:123/45.x", 1, {}, false},
        {"1/2/3/4/", 1, {}, false},
        // Beyond 16 bits a number would wrap into a wildcard (65535 is -1).
        {"1:65535/1.0", 1, {}, false},
        {"1:2/3.32768", 1, {}, false},
        {"99999999999999999999999", 1, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FtnAddress result{9, 9, 9, 9};
        testing::internal::CaptureStdout();
        int rc = parse_address(c.text, result, main);
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.result);
        if (c.result == 0) {
            EXPECT_EQ(result, c.expected);
            EXPECT_EQ(console, c.alarm ? "ALARM!!! \n" : "");
        }
    }
}

TEST(ParseAddress, MainAddressIsReadWhileParsing) {
    // Parsing into the main address itself: it holds -2 everywhere while
    // the text is read, so an incomplete first address gets no defaults.
    FtnAddress main{1, 123, 45, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse_address("200/7.0", main, main), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ALARM!!! \n");
    EXPECT_EQ(main, (FtnAddress{-2, 200, 7, 0}));
}

TEST(ParseAddress, CallerTextUnchanged) {
    char text[] = "1:2/3.4 rest";
    FtnAddress r;
    EXPECT_EQ(parse_address(text, r, FtnAddress{}), 0);
    EXPECT_STREQ(text, "1:2/3.4 rest");
}

// The one test of "is this one of our addresses": the free entries of the
// list (0:0/0.0) are none of ours.
TEST(OwnAddress, OnlyConfiguredEntriesCount) {
    Settings s;
    s.addresses[0] = {2, 5020, 52, 0};
    s.addresses[1] = {2, 5020, 52, 7};
    const struct {
        FtnAddress a;
        bool own_address, own_node;
    } cases[] = {
        {{2, 5020, 52, 0}, true, true},
        {{2, 5020, 52, 7}, true, true},
        {{2, 5020, 52, 3}, false, true},
        {{1, 5020, 52, 0}, false, false},
        {{0, 0, 0, 0}, false, false},   // a free entry
        {{0, 0, 0, 5}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<int>{c.a.zone, c.a.net, c.a.node, c.a.point}));
        EXPECT_EQ(is_own_address(s, c.a), c.own_address);
        EXPECT_EQ(is_own_node(s, c.a), c.own_node);
    }
}

}  // namespace
