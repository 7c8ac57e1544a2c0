// A node that the mailer holds busy: while binkd's lower-case busy flag of B
// lies in A's outbound, kiv packs B's mail into a BUT packet that binkd does
// not send; the first run after the flag is gone repacks it, and binkd then
// delivers it, once.
#include <gtest/gtest.h>

#include "support/peers.h"

namespace {

using test::Address;
using test::KivLink;
using test::SentNetmail;

const Address kA{2, 5020, 1, 0};
const Address kB{2, 5020, 52, 0};

TEST(KivBusyNode, MailWaitsWhileBIsBusyAndIsDeliveredAfterwards) {
    SKIP_WITHOUT_PEERS();
    KivLink link(kA, {kB}, "ROUTENORM 2:5020/52 2:5020/52\n");
    std::vector<SentNetmail> sent = {
        test::netmail(kA, kB, test::kLocal, "Packed while B was busy", "Waiting for the line.\r"),
        test::netmail(kA, kB, test::kLocal | test::kCrash, "Crash while B was busy", "Also waiting.\r"),
    };
    for (const auto& s : sent) link.post(s.message);
    link.node().write("out/139c0034.bsy", "");

    ASSERT_TRUE(link.run_kiv());
    EXPECT_EQ(link.outbound_files(), (std::vector<std::string>{"out/139c0034.bsy", "out/139c0034.but"}))
        << link.last_kiv_output();
    ASSERT_TRUE(link.deliver());
    EXPECT_EQ(link.remote().inbound_files(), std::vector<std::string>{}) << link.remote().binkd_log();
    EXPECT_EQ(link.outbound_files(), (std::vector<std::string>{"out/139c0034.bsy", "out/139c0034.but"}));

    link.node().remove("out/139c0034.bsy");
    ASSERT_TRUE(link.run_kiv());
    // Repacked by the current flavours: the crash mark was the message's own.
    EXPECT_EQ(link.outbound_files(), (std::vector<std::string>{"out/139c0034.cut", "out/139c0034.out"}))
        << link.last_kiv_output();
    ASSERT_TRUE(link.deliver());
    EXPECT_EQ(link.outbound_files(), std::vector<std::string>{});
    ASSERT_TRUE(link.toss());
    EXPECT_TRUE(link.all_arrived(sent));
}

}  // namespace
