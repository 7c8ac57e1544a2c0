// Netmail packed by kiv at node A reaches node B through real peers: binkd
// carries A's outbound over 127.0.0.1, crashmail tosses it into B's netmail
// folder, and every message arrives as it was written, with kiv's Via line.
#include <gtest/gtest.h>

#include "support/peers.h"

namespace {

using test::Address;
using test::KivLink;
using test::SentNetmail;

const Address kA{2, 5020, 1, 0};
const Address kB{2, 5020, 52, 0};
const Address kBPoint{2, 5020, 52, 3};
const Address kBZone3{3, 640, 10, 0};
// Only an origin for transit mail; the link is never given it as a peer.
const Address kElsewhere{2, 5020, 99, 0};

// B and its points go to B, B's point 3 straight to the point, zone 3 to
// B's address there.
const char* const kRoute =
    "ROUTENORM 2:5020/52 2:5020/52\n"
    "ROUTENORM 2:5020/52.3 2:5020/52.3\n"
    "ROUTENORM 3:640/10 3:*/*\n";

std::vector<std::string> no_files() { return {}; }

TEST(KivDelivery, EveryFlavourToANodeArrivesIntact) {
    SKIP_WITHOUT_PEERS();
    KivLink link(kA, {kB, kBPoint, kBZone3}, kRoute);
    std::string long_body;
    // Each pass adds 40 bytes plus the digits of i, 8490 bytes in all, and the three bytes above
    // 0x7F show whether the text passes unconverted.
    for (int i = 0; i < 200; ++i) long_body += "Line " + std::to_string(i) + " of a long letter, with \x8E\x99\x9A bytes.\r";
    // The \x01 of a FLAGS line stands in a literal of its own because F is a hex digit:
    // "\x01FLAGS" would be read as starting with the single escape \x01F.
    std::vector<SentNetmail> sent = {
        test::netmail(kA, kB, test::kLocal | test::kPvt, "Routed normal mail", "Hello B,\rhow are you?\r"),
        test::netmail(kA, kB, test::kLocal, "Second normal mail, same packet", long_body),
        test::netmail(kA, kB, test::kLocal | test::kCrash | test::kKillSent, "Crash mail", "Urgent.\r"),
        test::netmail(kA, kB, test::kLocal, "Direct mail", "\x01" "FLAGS DIR\rBy FLAGS DIR\r"),
        test::netmail(kA, kB, test::kLocal, "Immediate mail", "\x01" "FLAGS IMM\rBy FLAGS IMM, no final CR"),
        // Mail in transit from another node takes the route, flags ignored.
        test::netmail(kElsewhere, kB, test::kPvt | test::kCrash, "In transit through A", "Passing by.\r"),
    };
    for (const auto& s : sent) link.post(s.message);

    // The stages build on each other: posted mail is packed, then carried, then tossed. ASSERT
    // stops at the first stage that fails, so later checks do not bury the cause.
    ASSERT_TRUE(link.run_kiv());
    // Six messages end in four packets: crash in CUT, FLAGS DIR in DUT, FLAGS IMM in IUT, and the
    // two normal ones share OUT with the transit mail, whose crash bit is ignored. The list is
    // compared whole, so an extra file fails too.
    EXPECT_EQ(link.outbound_files(), (std::vector<std::string>{"out/139c0034.cut", "out/139c0034.dut",
                                                               "out/139c0034.iut", "out/139c0034.out"}))
        << link.last_kiv_output();
    ASSERT_TRUE(link.deliver());
    EXPECT_EQ(link.outbound_files(), no_files()) << "binkd left mail for B behind";
    ASSERT_TRUE(link.toss());
    EXPECT_TRUE(link.all_arrived(sent));
}

TEST(KivDelivery, MailToAPointOfBGoesThroughItsPointDirectory) {
    SKIP_WITHOUT_PEERS();
    KivLink link(kA, {kB, kBPoint}, kRoute);
    std::vector<SentNetmail> sent = {
        test::netmail(kA, kBPoint, test::kLocal, "Routed to the point", "Hello point.\r"),
        test::netmail(kA, kBPoint, test::kLocal | test::kCrash, "Crash to the point", "Quick, point.\r"),
    };
    // Has to happen before post(), so that the stored message and the later comparison use the
    // same name.
    sent[0].message.to = sent[1].message.to = "Point Three";
    for (const auto& s : sent) link.post(s.message);

    ASSERT_TRUE(link.run_kiv());
    // Both names are point 3 in eight hex digits, under a directory named after B: 0x139c for net
    // 5020 and 0x0034 for node 52. The flavour changes only the extension.
    EXPECT_EQ(link.outbound_files(), (std::vector<std::string>{"out/139c0034.pnt/00000003.cut",
                                                               "out/139c0034.pnt/00000003.out"}))
        << link.last_kiv_output();
    ASSERT_TRUE(link.deliver());
    EXPECT_EQ(link.outbound_files(), no_files());
    ASSERT_TRUE(link.toss());
    EXPECT_TRUE(link.all_arrived(sent));
}

TEST(KivDelivery, MailToAnotherZoneGoesThroughItsZoneDirectory) {
    SKIP_WITHOUT_PEERS();
    KivLink link(kA, {kB, kBZone3}, kRoute);
    std::vector<SentNetmail> sent = {
        test::netmail(kA, kBZone3, test::kLocal | test::kPvt, "Routed to zone 3", "Across the zones.\r"),
        test::netmail(kA, kBZone3, test::kLocal | test::kCrash, "Crash to zone 3", "Across, quickly.\r"),
    };
    for (const auto& s : sent) link.post(s.message);

    ASSERT_TRUE(link.run_kiv());
    // Zone 3 adds the extension .003 to the outbound directory; net 640 is 0x0280 and node 10 is
    // 0x000a, which gives 0280000a.
    EXPECT_EQ(link.outbound_files(), (std::vector<std::string>{"out.003/0280000a.cut", "out.003/0280000a.out"}))
        << link.last_kiv_output();
    ASSERT_TRUE(link.deliver());
    EXPECT_EQ(link.outbound_files(), no_files());
    ASSERT_TRUE(link.toss());
    EXPECT_TRUE(link.all_arrived(sent));
}

}  // namespace
