// The interop harness itself, proven with hand-written outbound files: binkd
// carries packets, an attached file and a request list from node A to node B,
// crashmail tosses the packets, and every message arrives as it was written.
// When this test fails, the peers or their configuration are at fault, not kiv.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "support/peers.h"

namespace {

using test::Address;
using test::HandMessage;

const Address kNodeA{2, 5020, 1, 0};
const Address kNodeB{2, 5020, 52, 0};
const Address kPointB{2, 5020, 52, 3};
const Address kZone3B{3, 640, 10, 0};

// Writes exactly the bytes given, embedded NULs included, as the stream uses the string's length
// and binary mode. The file is closed on return, so binkd can read it at once.
void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

HandMessage message(Address dest, uint16_t attribute, std::string to, std::string subject, std::string body) {
    HandMessage m;
    m.orig = kNodeA;
    m.dest = dest;
    m.attribute = attribute;
    m.to_name = std::move(to);
    m.from_name = "Sysop A";
    m.subject = std::move(subject);
    m.text = "\x01INTL " + std::to_string(dest.zone) + ":" + std::to_string(dest.net) + "/" + std::to_string(dest.node) +
             " 2:5020/1\r";
    if (dest.point) m.text += "\x01TOPT " + std::to_string(dest.point) + "\r";
    m.text += body;
    return m;
}

// crashmail ends a text that lacks a final carriage return with one.
std::string as_tossed(const std::string& text) {
    // The empty check comes first because back() on an empty string is undefined; an empty text
    // stays empty.
    return text.empty() || text.back() == '\r' ? text : text + "\r";
}

void expect_arrived(const HandMessage& sent, const test::TossedMessage& got) {
    SCOPED_TRACE("tossed as " + got.file);
    EXPECT_EQ(got.from_name, sent.from_name);
    EXPECT_EQ(got.to_name, sent.to_name);
    EXPECT_EQ(got.subject, sent.subject);
    EXPECT_EQ(got.orig, sent.orig) << got.orig.text();
    EXPECT_EQ(got.dest, sent.dest) << got.dest.text();
    EXPECT_EQ(got.date, sent.date);
    EXPECT_EQ(got.attribute, test::crashmail_attribute(sent.attribute));
    EXPECT_EQ(got.text, as_tossed(sent.text));
}

TEST(InteropHarness, BinkdCarriesHandWrittenOutboundAndCrashmailTossesIt) {
    SKIP_WITHOUT_PEERS();
    test::TempDir a("kiv-harness");
    // mkdir makes no parents, so "out" has to come before "out/139c0034.pnt".
    for (const char* d : {"out", "out/139c0034.pnt", "out.003", "files"}) ::mkdir(a.path(d).c_str(), 0755);

    // 0x0103 is private 0x0001, crash 0x0002 and local 0x0100. Each subject is distinct because
    // the tossed messages are matched by it.
    std::vector<HandMessage> to_node = {
        message(kNodeB, 0x0103, "Sysop B", "Crash and private", "First line\rSecond line\r"),
        message(kNodeB, 0x0100, "Sysop B", "No final CR", "Text without an end"),
    };
    HandMessage to_point = message(kPointB, 0x0181, "Point Three", "To the point", "Point text\r");
    HandMessage to_zone = message(kZone3B, 0x0100, "Zone Three", "Other zone", "Across zones\r");
    // 0x0110 is local 0x0100 plus file attached 0x0010, with the subject naming the file without
    // its path.
    HandMessage attach = message(kNodeB, 0x0110, "Sysop B", "report.txt", "File follows\r");
    write_file(a.path("out/139c0034.out"), test::hand_packet(kNodeA, kNodeB, to_node));
    write_file(a.path("out/139c0034.pnt/00000003.cut"), test::hand_packet(kNodeA, kPointB, {to_point}));
    write_file(a.path("out.003/0280000a.out"), test::hand_packet(kNodeA, kZone3B, {to_zone}));
    // This name tells no destination; binkd learns it from the flow file 139c0034.flo that lists
    // the packet.
    write_file(a.path("out/12345678.pkt"), test::hand_packet(kNodeA, kNodeB, {attach}));
    // The length is given because the text holds a NUL at index 14, where the string would
    // otherwise stop. Fourteen characters, then NUL, CR, LF and 0xFF make 18.
    const std::string attached = std::string("attached bytes\0\r\n\xFF", 18);
    write_file(a.path("files/report.txt"), attached);
    // The "^" makes binkd delete the packet once it is sent, while the report without a prefix
    // stays; both are checked after the run.
    write_file(a.path("out/139c0034.flo"), a.path("files/report.txt") + "\n^" + a.path("out/12345678.pkt") + "\n");
    write_file(a.path("out/139c0034.req"), "FILES\nNODELIST.ZIP\n");

    test::RemoteNode b({kNodeB, kPointB, kZone3B}, kNodeA);
    test::Mailer mailer(a.path("mailer"), kNodeA, a.path("out"));
    test::Outcome sent = mailer.send(b);
    ASSERT_FALSE(sent.timed_out) << sent.output << b.binkd_log();
    ASSERT_EQ(sent.status, 0) << sent.output;

    // Everything left A: packets and request list deleted, the attached file
    // kept (no prefix), the flow file done.
    struct stat st;
    EXPECT_NE(::stat(a.path("out/139c0034.out").c_str(), &st), 0);
    EXPECT_NE(::stat(a.path("out/139c0034.req").c_str(), &st), 0);
    EXPECT_NE(::stat(a.path("out/12345678.pkt").c_str(), &st), 0);
    EXPECT_EQ(::stat(a.path("files/report.txt").c_str(), &st), 0);

    std::vector<std::string> pkts, reqs;
    for (const auto& name : b.inbound_files()) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".pkt") pkts.push_back(name);
        if (name.size() > 4 && name.substr(name.size() - 4) == ".req") reqs.push_back(name);
    }
    // Two for the node, its OUT packet and the one listed in the flow file, then one each for the
    // point and zone 3.
    EXPECT_EQ(pkts.size(), 4u) << b.binkd_log();
    ASSERT_EQ(reqs.size(), 1u) << b.binkd_log();
    EXPECT_EQ(b.read_inbound(reqs[0]), "FILES\nNODELIST.ZIP\n");
    EXPECT_EQ(b.read_inbound("report.txt"), attached);

    test::Outcome tossed = b.toss();
    ASSERT_EQ(tossed.status, 0) << tossed.output;
    EXPECT_TRUE(b.bad_mail().empty()) << b.crashmail_log();
    auto netmail = b.netmail();
    // Two from to_node plus the point, zone and attach messages.
    ASSERT_EQ(netmail.size(), 5u) << tossed.output << b.crashmail_log();
    // Packets are tossed in an order of crashmail's choosing: match by subject.
    std::vector<HandMessage> all = to_node;
    all.insert(all.end(), {to_point, to_zone, attach});
    for (const auto& sent_message : all) {
        auto it = std::find_if(netmail.begin(), netmail.end(),
                               [&](const test::TossedMessage& m) { return m.subject == sent_message.subject; });
        ASSERT_NE(it, netmail.end()) << "not tossed: " << sent_message.subject;
        expect_arrived(sent_message, *it);
    }
}

TEST(InteropHarness, RemoteBinkdStopsWithItsOwner) {
    SKIP_WITHOUT_PEERS();
    // Declared outside the block so that the number outlives the node.
    int port;
    {
        test::RemoteNode b({kNodeB}, kNodeA);
        port = b.port();
        // Without this check the one after the block would pass even if binkd had never started.
        EXPECT_TRUE(test::is_listening(port));
    }
    EXPECT_FALSE(test::is_listening(port));
}

TEST(InteropHarness, BoundedRunIsKilledAtItsTimeLimit) {
    // sleep 30 far outlasts the limit of 0.3, so the run has to be cut short; the text echoed
    // before that must survive in the output.
    test::Outcome o = test::run_bounded({"/bin/sh", "-c", "echo started; sleep 30"}, 0.3);
    EXPECT_TRUE(o.timed_out);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.output, "started\n");
}

}  // namespace
