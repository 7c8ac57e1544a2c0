// kiv's packet header variants between real peers: binkd carries them and
// crashmail tosses the type 2 and type 2+ packets (PKTTYPE 1, 39, 48, also
// from a point) with every message intact, and logs the origin it read from
// each header. crashmail misreads the points of a type 2.2 header (PKTTYPE
// 45), so that packet is decoded, as binkd delivered it, by the test decoder.
#include <gtest/gtest.h>

#include <regex>

#include "support/packet.h"
#include "support/peers.h"

namespace {

using test::Address;
using test::KivLink;
using test::SentNetmail;

const Address kB{2, 5020, 52, 0};
const Address kBPoint{2, 5020, 52, 3};

const char* const kRoute =
    "ROUTENORM 2:5020/52 2:5020/52\n"
    "ROUTENORM 2:5020/52.3 2:5020/52.3\n";

struct TypeCase {
    int packet_type;
    Address a;
    std::string origin;  // the packet's origin as crashmail reads the header
    bool type2plus;      // crashmail takes the header for a type 2+ one
};

std::string name_of(const ::testing::TestParamInfo<TypeCase>& info) {
    return "Type" + std::to_string(info.param.packet_type) + (info.param.a.point ? "FromAPoint" : "FromANode");
}

class KivPacketTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(KivPacketTypes, CrashmailTossesThePacketsAndReadsTheirOrigin) {
    SKIP_WITHOUT_PEERS();
    const TypeCase& c = GetParam();
    KivLink link(c.a, {kB, kBPoint}, kRoute, "PKTTYPE " + std::to_string(c.packet_type) + "\n");
    std::vector<SentNetmail> sent = {
        test::netmail(c.a, kB, test::kLocal | test::kPvt, "Packet type " + std::to_string(c.packet_type),
                      "Header variant.\r"),
        test::netmail(c.a, kBPoint, test::kLocal | test::kCrash, "And to the point", "Point header.\r"),
    };
    for (const auto& s : sent) link.post(s.message);

    ASSERT_TRUE(link.run_kiv());
    ASSERT_TRUE(link.deliver());
    ASSERT_TRUE(link.toss());
    EXPECT_TRUE(link.all_arrived(sent));
    // crashmail logs each packet's origin as it read it from the header, and
    // "/ 4d" where it took the header for a type 2+ one.
    std::string log = link.remote().crashmail_log();
    std::regex tossed("Tossing [0-9a-f]{8}\\.pkt \\([0-9]+K\\) from " + std::regex_replace(c.origin, std::regex("\\."), "\\.") +
                      " \\([^)]*\\) ?(/ 4d)?");
    int packets = 0, type2plus = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), tossed); it != std::sregex_iterator(); ++it) {
        ++packets;
        type2plus += (*it)[1].matched;
    }
    EXPECT_EQ(packets, 2) << log;
    if (c.type2plus) {
        EXPECT_EQ(type2plus, 2) << log;
    }
}

// Types 39 and 48 carry the capability word with its byte-swapped
// validation copy, so crashmail confirms them as type 2+ and reads the origin
// point from the header; type 48 from a point also gives origin net -1 with
// the auxiliary net, which crashmail reads back to the point's address.
INSTANTIATE_TEST_SUITE_P(Interop, KivPacketTypes,
                         ::testing::Values(TypeCase{1, {2, 5020, 1, 0}, "2:5020/1.0", false},
                                           TypeCase{39, {2, 5020, 1, 0}, "2:5020/1.0", true},
                                           TypeCase{48, {2, 5020, 1, 0}, "2:5020/1.0", true},
                                           TypeCase{39, {2, 5020, 1, 7}, "2:5020/1.7", true},
                                           TypeCase{48, {2, 5020, 1, 7}, "2:5020/1.7", true}),
                         name_of);

TEST(KivPacketTypes, Type22ArrivesAsKivWroteIt) {
    SKIP_WITHOUT_PEERS();
    const Address a{2, 5020, 1, 7};
    KivLink link(a, {kB, kBPoint}, kRoute, "PKTTYPE 45\n");
    std::vector<SentNetmail> sent = {
        test::netmail(a, kB, test::kLocal, "Type 2.2 to the node", "Domain header.\r"),
        test::netmail(a, kBPoint, test::kLocal, "Type 2.2 to the point", "Point to point.\r"),
    };
    for (const auto& s : sent) link.post(s.message);
    ASSERT_TRUE(link.run_kiv());
    ASSERT_TRUE(link.deliver());

    std::vector<test::Packet> packets;
    for (const auto& name : link.remote().inbound_files()) {
        test::Packet p = test::decode_packet(link.remote().read_inbound(name));
        ASSERT_TRUE(p.ok) << name << ": " << p.error;
        packets.push_back(p);
    }
    ASSERT_EQ(packets.size(), 2u) << link.remote().binkd_log();
    for (const auto& s : sent) {
        SCOPED_TRACE(s.message.subject);
        auto it = std::find_if(packets.begin(), packets.end(), [&](const test::Packet& p) {
            return p.messages.size() == 1 && p.messages[0].subject == s.message.subject;
        });
        ASSERT_NE(it, packets.end()) << "no packet carries it";
        const test::PacketHeaderFields& h = it->header;
        EXPECT_EQ(h.orig_node, a.node);
        EXPECT_EQ(h.dest_node, s.dest.node);
        EXPECT_EQ(h.year, a.point) << "origin point at offset 4";
        EXPECT_EQ(h.month, s.dest.point) << "destination point at offset 6";
        EXPECT_EQ(h.raw.substr(8, 8), std::string(8, '\0')) << "no date";
        EXPECT_EQ(h.baud, 2) << "sub-version";
        EXPECT_EQ(h.packet_version, 2);
        EXPECT_EQ(h.orig_net, a.net);
        EXPECT_EQ(h.dest_net, s.dest.net);
        EXPECT_EQ(h.qm_orig_zone, a.zone);
        EXPECT_EQ(h.qm_dest_zone, s.dest.zone);
        EXPECT_EQ(h.raw.substr(38, 16), std::string(16, '\0')) << "empty domains";
        const test::PackedMessage& m = it->messages[0];
        EXPECT_EQ(m.message_type, 2);
        EXPECT_EQ(m.orig_node, s.message.orig_node);
        EXPECT_EQ(m.orig_net, s.message.orig_net);
        EXPECT_EQ(m.dest_node, s.message.dest_node);
        EXPECT_EQ(m.dest_net, s.message.dest_net);
        EXPECT_EQ(m.attribute, s.message.attribute);
        EXPECT_EQ(m.date_time, s.message.date);
        EXPECT_EQ(m.to, s.message.to);
        EXPECT_EQ(m.from, s.message.from);
        bool text_ok = false;
        for (const auto& via : link.via_lines()) text_ok |= m.text == s.message.text + via;
        EXPECT_TRUE(text_ok) << m.text;
    }
}

}  // namespace
