// Busy flags (ours and a mailer's, in either case) and polls.
#include "outbound/busy.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/platform.h"
#include "support/node.h"
#include "support/packet.h"

namespace {

struct BusyFixture : ::testing::Test {
    test::TempNode node;
    Settings settings;
    void SetUp() override {
        node.mkdir("out");
        settings.addresses[0] = {2, 5020, 1, 0};
        settings.outbound_path = upper_ascii(node.path("out"));
    }
};

TEST_F(BusyFixture, CreateIsExclusiveAndRemoveTakesOurFlag) {
    const FtnAddress a{2, 5020, 52, 0};
    EXPECT_FALSE(busy_flag_exists(settings, a));
    EXPECT_TRUE(create_busy_flag(settings, a));
    EXPECT_TRUE(node.exists("out/139c0034.bsy"));
    EXPECT_TRUE(busy_flag_exists(settings, a));
    EXPECT_FALSE(create_busy_flag(settings, a));   // held already: left as it is
    remove_busy_flag(settings, a);
    EXPECT_FALSE(node.exists("out/139c0034.bsy"));
    EXPECT_FALSE(busy_flag_exists(settings, a));
}

TEST_F(BusyFixture, AMailersFlagCounts) {
    const FtnAddress a{2, 5020, 52, 0};
    struct Case {
        const char* name;
        bool blocks_creation;   // the packer's test: lower and upper case, no scan
    } cases[] = {{"out/139c0034.bsy", true}, {"out/139C0034.BSY", true},
#ifdef _WIN32
                 {"out/139c0034.BSY", true}};   // the system's names ignore case
#else
                 {"out/139c0034.BSY", false}};
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node.write(c.name, "mailer");
        EXPECT_TRUE(busy_flag_exists(settings, a));   // any case at all
        EXPECT_EQ(create_busy_flag(settings, a), !c.blocks_creation);
        EXPECT_EQ(node.read(c.name), "mailer");
        if (!c.blocks_creation) remove_busy_flag(settings, a);
        release_all_busy_flags();
        EXPECT_EQ(node.list("out"), std::vector<std::string>{std::string(c.name).substr(4)});
        node.remove(c.name);
    }
}

TEST_F(BusyFixture, TestingAndRemovingMakeNoDirectoriesCreatingMakesBoth) {
    const FtnAddress point_in_other_zone{1, 123, 45, 6};
    EXPECT_FALSE(busy_flag_exists(settings, point_in_other_zone));
    remove_busy_flag(settings, point_in_other_zone);
    EXPECT_FALSE(node.exists("out.001"));

    EXPECT_TRUE(create_busy_flag(settings, point_in_other_zone));
    EXPECT_TRUE(node.exists("out.001/007b002d.pnt/00000006.bsy"));
    EXPECT_TRUE(busy_flag_exists(settings, point_in_other_zone));
    remove_busy_flag(settings, point_in_other_zone);
    EXPECT_FALSE(node.exists("out.001/007b002d.pnt/00000006.bsy"));

    // A zone directory that another program made in upper case is used.
    node.mkdir("OUT.003");
    const FtnAddress in_zone_3{3, 640, 10, 0};
    EXPECT_TRUE(create_busy_flag(settings, in_zone_3));
    EXPECT_TRUE(node.exists("OUT.003/0280000a.bsy"));
    EXPECT_FALSE(create_busy_flag(settings, in_zone_3));
    EXPECT_TRUE(busy_flag_exists(settings, in_zone_3));
    remove_busy_flag(settings, in_zone_3);
    EXPECT_EQ(node.list("OUT.003"), std::vector<std::string>{});
    const std::vector<std::string> top = node.list();
    EXPECT_EQ(std::count(top.begin(), top.end(), "out.003"), 0);
}

TEST_F(BusyFixture, PollsKeepEntriesAndShowTheFlowExtension) {
    settings.poll_entries = {{Flavour::Crash, {2, 5020, 52, 0}},
                             {Flavour::Direct, {2, 5020, 52, 0}},
                             {Flavour::Normal, {3, 640, 10, 2}}};
    node.write("out/139c0034.clo", "^/somewhere/file.zip\n");
    Log log;
    ASSERT_TRUE(log.open(node.path("kiv.log")));
    for (int i = 0; i < 3; ++i) create_poll(settings, log, i);
    log.close();

    EXPECT_EQ(node.read("out/139c0034.clo"), "^/somewhere/file.zip\n");
    EXPECT_TRUE(node.exists("out/139c0034.dlo"));
    EXPECT_EQ(node.read("out/139c0034.dlo"), "");
    EXPECT_EQ(node.read("out.003/0280000a.pnt/00000002.flo"), "");
    EXPECT_EQ(test::lf_lines(node.read("kiv.log")), " " KIV_MARK_PROGRESS " Poll to the 2:5020/52.0 (CLO)\n"
                                                    " " KIV_MARK_PROGRESS " Poll to the 2:5020/52.0 (DLO)\n"
                                                    " " KIV_MARK_PROGRESS " Poll to the 3:640/10.2 (FLO)\n");
}

}  // namespace

// A flag that another program put in the place of ours (it took ours for
// stale) is never removed by us: only the file we linked is ours.
TEST_F(BusyFixture, AFlagPutInThePlaceOfOursIsLeftAlone) {
    const FtnAddress a{2, 5020, 52, 0};
    ASSERT_TRUE(create_busy_flag(settings, a));
    const std::string ours = node.read("out/139c0034.bsy");
    EXPECT_EQ(std::to_string(platform::process_id()), ours.substr(0, ours.find_first_of(" \n")));
    node.remove("out/139c0034.bsy");
    node.write("out/139c0034.bsy", "4242 otherhost\n");
    remove_busy_flag(settings, a);
    release_all_busy_flags();
    EXPECT_EQ(node.read("out/139c0034.bsy"), "4242 otherhost\n");
    EXPECT_EQ(node.list("out"), std::vector<std::string>{"139c0034.bsy"});
}
