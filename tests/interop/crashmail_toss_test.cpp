// Packets that kiv wrote, tossed by crashmail (Debian package crashmail):
// every message must come out with its names, addresses, attributes, date
// and text. crashmail misreads type 2.2 headers, so those are checked with
// the test decoder instead.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/message.h"
#include "support/node.h"
#include "support/packet.h"
#include "support/peers.h"

namespace {

// The full path of a program along PATH, "" when absent.
std::string program_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    // The bound includes dirs.size() so that an empty last entry is still tried: in "/bin:" the
    // colon is at 4, start becomes 5, and substr at exactly the size yields "" instead of
    // throwing.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        // For "/usr/bin:/bin" the first colon is at 8, which gives characters 0 to 7; the next
        // search from 9 finds none, so the rest, "/bin", is taken and the loop ends below.
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

constexpr uint16_t Pvt = 0x0001, Cra = 0x0002, Loc = 0x0100, Hld = 0x0200;

// Keeps the full addresses beside the message, because the header fields filled in below hold only
// net and node; the tests compare zone and point against orig and dest.
struct Sent {
    test::StoredMessage message;
    test::Address orig, dest;
};

// Messages from node A (2:5020/1) and from afar, to node B (2:5020/52), its
// point and another zone's node that B's crashmail imports as well.
std::vector<Sent> messages() {
    std::vector<Sent> list;
    // The subject must be unique for each call: both names are derived from it, and the tests find
    // a message again by it alone.
    auto add = [&](test::Address orig, test::Address dest, uint16_t attribute, std::string subject,
                   std::string text) {
        test::StoredMessage m;
        m.from = "Sender " + subject;
        m.to = "Receiver " + subject;
        m.subject = subject;
        m.orig_net = int16_t(orig.net);
        m.orig_node = int16_t(orig.node);
        m.dest_net = int16_t(dest.net);
        m.dest_node = int16_t(dest.node);
        m.attribute = attribute;
        // The list size supplies the last digit of the minute, 09:10 for the first message to
        // 09:14 for the fifth. More than ten messages would give "09:110:00" and break the
        // 19-character date.
        m.date = "16 Dec 26  09:1" + std::to_string(list.size()) + ":00";
        // INTL names the destination before the origin and supplies the zones. Points follow in
        // FMPT and TOPT lines only when nonzero: "Transit" starts with INTL 2:5020/52 1:234/5 and
        // FMPT 6.
        m.text = test::intl_line(std::to_string(dest.zone) + ":" + std::to_string(dest.net) + "/" +
                                     std::to_string(dest.node),
                                 std::to_string(orig.zone) + ":" + std::to_string(orig.net) + "/" +
                                     std::to_string(orig.node)) +
                 (orig.point ? test::fmpt_line(orig.point) : "") + (dest.point ? test::topt_line(dest.point) : "") +
                 text;
        list.push_back({m, orig, dest});
    };
    add({2, 5020, 1, 0}, {2, 5020, 52, 0}, Pvt | Loc, "Plain", "Hello B\rSecond line\r");
    add({2, 5020, 1, 0}, {2, 5020, 52, 0}, Loc | Cra | Hld, "Marks", "No final return");   // crash
    add({1, 234, 5, 6}, {2, 5020, 52, 0}, Pvt, "Transit", "From a point far away\r");
    add({2, 5020, 1, 0}, {2, 5020, 52, 3}, Loc, "Point", "To B's point\r");
    add({2, 5020, 1, 0}, {2, 5020, 52, 0}, Loc, "Empty", "");
    return list;
}

// Runs kiv with the given packet type over the messages; the packets it
// wrote (for B by flavour, and for B's point).
std::vector<std::string> pack(test::TempNode& node, int packet_type) {
    node.write_basic_config("PKTTYPE " + std::to_string(packet_type) + "\n", "2:5020/1.0");
    node.write("route.kiv", "ROUTENORM 2:5020/52 2:5020/52\nROUTENORM 2:5020/52.3 2:5020/52.3\n");
    int number = 1;
    for (const Sent& s : messages())
        test::write_message(node, "netmail/" + std::to_string(number++) + ".msg", s.message);
    test::RunResult r = node.run({}, {}, "2026-12-16 10:00:00");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> packets;
    // 0x139c is net 5020 and 0x0034 node 52. The name test leaves character 9, the flavour letter,
    // open: 139c0034.out and 139c0034.cut both have 12 characters with "ut" at 10, while the
    // directory name 139c0034.pnt fails.
    for (const char* dir : {"out", "out/139c0034.pnt"})
        for (const std::string& name : node.list(dir))
            if (name.size() == 12 && name.compare(10, 2, "ut") == 0)
                packets.push_back(node.read(std::string(dir) + "/" + name));
    return packets;
}

// Joins the messages of all packets in packet order. A packet that fails to decode marks the test
// as failed but does not stop the loop.
std::vector<test::PackedMessage> decoded_messages(const std::vector<std::string>& packets) {
    std::vector<test::PackedMessage> all;
    for (const std::string& bytes : packets) {
        test::Packet p = test::decode_packet(bytes);
        EXPECT_TRUE(p.ok) << p.error;
        all.insert(all.end(), p.messages.begin(), p.messages.end());
    }
    return all;
}

// crashmail, configured as node B with a *.MSG netmail folder.
struct Crashmail {
    test::TempDir dir{"kiv-crashmail"};

    Crashmail() {
        for (const char* sub : {"in", "out", "netmail", "bad", "tmp"}) ::mkdir(dir.path(sub).c_str(), 0755);
        // The stream is closed when the constructor ends, so the settings are complete on disk
        // before toss() starts crashmail.
        std::ofstream c(dir.path("crashmail.prefs"));
        c << "SYSOP \"Sysop B\"\n"
          << "LOGFILE \"" << dir.path("crashmail.log") << "\"\nLOGLEVEL 5\n"
          << "DUPEFILE \"" << dir.path("dupes") << "\" 200\nDUPEMODE IGNORE\nLOOPMODE IGNORE\n"
          << "DEFAULTZONE 2\n"
          << "INBOUND \"" << dir.path("in") << "\"\nOUTBOUND \"" << dir.path("out") << "\"\n"
          << "TEMPDIR \"" << dir.path("tmp") << "\"\nCREATEPKTDIR \"" << dir.path("tmp") << "\"\n"
          << "PACKETDIR \"" << dir.path("out") << "\"\nSTATSFILE \"" << dir.path("stats") << "\"\n"
          // Import every netmail, also an empty one, instead of routing it.
          << "NOROUTE\nIMPORTEMPTYNETMAIL\n"
          << "AKA 2:5020/52.0\nDOMAIN \"FidoNet\"\n"
          << "NETMAIL \"NETMAIL\" 2:5020/52.0 MSG \"" << dir.path("netmail") << "\"\n"
          << "AREA \"BAD\" 2:5020/52.0 MSG \"" << dir.path("bad") << "\"\n";
    }
    // Call it once per object: packet names start from 00000000.pkt each time, and the result is
    // read from the whole netmail folder, not just from this run.
    std::vector<test::TossedMessage> toss(const std::vector<std::string>& packets) {
        for (size_t i = 0; i < packets.size(); ++i) {
            // One digit is appended to seven zeros, so names keep eight digits for up to ten
            // packets. Each stream closes at the end of its pass, before crashmail runs.
            std::ofstream p(dir.path("in/0000000" + std::to_string(i) + ".pkt"), std::ios::binary);
            p << packets[i];
        }
        test::Outcome o = test::run_bounded(
            {program_path("crashmail"), "SETTINGS", dir.path("crashmail.prefs"), "TOSS"}, 30, dir.path());
        EXPECT_EQ(o.status, 0) << o.output << test::read_file(dir.path("crashmail.log"));
        std::vector<test::TossedMessage> tossed;
        // Numbers without a readable message are skipped instead of ending the search, so gaps in
        // the numbering do no harm; 99 is the highest number looked at.
        for (int n = 1; n < 100; ++n) {
            std::string data = test::read_file(dir.path("netmail/" + std::to_string(n) + ".msg"));
            test::TossedMessage m;
            if (data.empty() || !test::parse_stored_message(data, m)) continue;
            m.file = std::to_string(n) + ".msg";
            tossed.push_back(m);
        }
        return tossed;
    }
};

TEST(CrashmailTossesKivPackets, EveryMessageArrivesWhole) {
    // Must come before toss(), which would otherwise be given an empty program name.
    if (program_path("crashmail").empty())
        GTEST_SKIP() << "crashmail is not installed (Debian package crashmail): kiv's packets cannot be tossed here";
    for (int packet_type : {1, 39, 48}) {
        SCOPED_TRACE("PKTTYPE " + std::to_string(packet_type));
        // A new node for each type keeps packets of the previous type out of the count.
        test::TempNode node;
        std::vector<std::string> packets = pack(node, packet_type);
        ASSERT_EQ(packets.size(), 3u);   // OUT and CUT for B, OUT for B's point
        // kiv's own reading of what it wrote, for the texts.
        std::vector<test::PackedMessage> decoded = decoded_messages(packets);

        Crashmail crashmail;
        std::vector<test::TossedMessage> tossed = crashmail.toss(packets);
        // messages() builds the same list on each call, so this equals what pack() stored.
        std::vector<Sent> sent = messages();
        // Together with the lookup of every subject below, the equal count rules out duplicates as
        // well as losses.
        ASSERT_EQ(tossed.size(), sent.size()) << test::read_file(crashmail.dir.path("crashmail.log"));
        EXPECT_TRUE(test::read_file(crashmail.dir.path("bad/1.msg")).empty());

        for (const Sent& s : sent) {
            SCOPED_TRACE(s.message.subject);
            const test::TossedMessage* got = nullptr;
            for (const auto& t : tossed)
                if (t.subject == s.message.subject) got = &t;
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->from_name, s.message.from);
            EXPECT_EQ(got->to_name, s.message.to);
            EXPECT_EQ(got->orig, s.orig) << got->orig.text();
            EXPECT_EQ(got->dest, s.dest) << got->dest.text();
            EXPECT_EQ(got->date, s.message.date);
            EXPECT_EQ(got->attribute, test::crashmail_attribute(s.message.attribute));
            const test::PackedMessage* packed = nullptr;
            for (const auto& m : decoded)
                if (m.subject == s.message.subject) packed = &m;
            ASSERT_NE(packed, nullptr);
            // The stored text, then kiv's Via line; crashmail ends it with a
            // carriage return.
            EXPECT_EQ(packed->text.substr(0, s.message.text.size()), s.message.text);
            // The expected text comes from the decoder, since the stored message lacks the Via
            // line that kiv adds.
            EXPECT_EQ(got->text, packed->text + "\r");
        }
    }
}

// Needs no crashmail, so it also runs where the test above is skipped.
TEST(CrashmailTossesKivPackets, Type22PacketsByTheTestDecoder) {
    test::TempNode node;
    std::vector<std::string> packets = pack(node, 45);
    EXPECT_EQ(decoded_messages(packets).size(), messages().size());
    test::Packet p = test::read_packet(node.path("out/139c0034.out"));
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.header.year, 0);    // origin point
    EXPECT_EQ(p.header.month, 0);   // destination point
    EXPECT_EQ(p.header.day, 0);
    EXPECT_EQ(p.header.baud, 2);    // sub-version
    EXPECT_EQ(p.header.qm_orig_zone, 2);
    EXPECT_EQ(p.header.qm_dest_zone, 2);
    EXPECT_EQ(p.header.capability_word, 0);
    // Plain, Transit and Empty; Marks travels in the crash packet and Point in the point's own.
    EXPECT_EQ(p.messages.size(), 3u);
    test::Packet point = test::read_packet(node.path("out/139c0034.pnt/00000003.out"));
    ASSERT_TRUE(point.ok) << point.error;
    EXPECT_EQ(point.header.month, 3);   // destination point
    EXPECT_EQ(point.header.dest_node, 52);
    ASSERT_EQ(point.messages.size(), 1u);
    EXPECT_EQ(point.messages[0].subject, "Point");
}

}  // namespace
