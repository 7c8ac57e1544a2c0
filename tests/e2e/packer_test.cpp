// The packing phase end to end: stored messages in the netmail folder go
// through a real run of kiv into packets, flow files and request lists,
// which are decoded and checked field by field.
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/report.h"
#include "platform/platform.h"
#include "support/message.h"
#include "support/node.h"
#include "support/packet.h"
#include "support/peers.h"

namespace {

// Each value is a single bit, so a test combines them with |. Loc also decides in the flavour
// table whether a row is built with local() or with transit().
constexpr uint16_t Pvt = 0x0001, Cra = 0x0002, Att = 0x0010, Loc = 0x0100, Hld = 0x0200, Frq = 0x0800;
// run() passes this moment to every run of kiv, so that dates in packet headers can be compared
// with constants.
const char* const kNow = "2026-12-16 10:00:00";

// A node 2:5020/1.0 with its outbound at out/ (2:5020/52 is out/139c0034.*).
struct Node {
    test::TempNode node;
    // The number of the next stored message. It only grows, so several add() calls on one Node
    // give 1.msg, 2.msg and so on, and none overwrites an earlier one.
    int next = 1;

    // Writes the files a run starts from: the configuration, with the extra lines of config and
    // the given address, and then the route file exactly as passed. Each rule in route must
    // therefore bring its own line end.
    explicit Node(const std::string& route, const std::string& config = "", const std::string& address = "2:5020/1.0") {
        node.write_basic_config(config, address);
        node.write("route.kiv", route);
    }
    // A message from the sysop here to dest (point via TOPT).
    test::StoredMessage local(int net, int node_number, int point = 0, uint16_t attribute = Loc) const {
        // Only addresses, attribute and text are set here. The rest keeps the defaults of
        // StoredMessage, and tests rely on those: the subject is "Test", and the names are John
        // Sender and Jane Receiver.
        test::StoredMessage m;
        m.orig_net = 5020;
        m.orig_node = 1;
        m.dest_net = int16_t(net);
        m.dest_node = int16_t(node_number);
        m.attribute = attribute;
        // The point number has no header field here and travels as a TOPT line before the text.
        // Point 0 gets no line. The body ends in a carriage return, so a test that wants an
        // unfinished last line must replace the text.
        m.text = (point ? test::topt_line(point) : std::string()) + "Hello there\r";
        return m;
    }
    // A message that passes through (from 2:5010/7).
    test::StoredMessage transit(int net, int node_number, uint16_t attribute = 0) const {
        // Built on local() with point 0, then given a foreign origin. With the default attribute 0
        // the Loc bit is absent. A caller that wants a destination point has to put the TOPT line
        // in front of the text itself.
        test::StoredMessage m = local(net, node_number, 0, attribute);
        m.orig_net = 5010;
        m.orig_node = 7;
        m.from = "Far Sender";
        return m;
    }
    void add(const test::StoredMessage& m) {
        test::write_message(node, "netmail/" + std::to_string(next++) + ".msg", m);
    }
    test::RunResult run() const { return node.run({}, {}, kNow); }
    std::string log() const { return node.read_text("kiv.log"); }
    test::Packet packet(const std::string& relative) const { return test::read_packet(node.path(relative)); }
    std::vector<test::FlowEntry> flow(const std::string& relative) const {
        return test::decode_flow_file(node.read_text(relative));
    }
    // Files of the outbound directory (relative) with the extension (in
    // the case this system writes names).
    std::vector<std::string> files(const std::string& dir, const std::string& given_extension) const {
        // The argument is compared with the end of the name and needs no dot: "lo" finds .clo,
        // .dlo, .flo and .hlo alike. For 139c0034.clo, 12 characters long, the comparison starts
        // at position 10. The size test before it keeps that position from going below zero.
        const std::string extension = platform::name_case(given_extension);
        std::vector<std::string> found;
        for (const std::string& name : node.list(dir))
            if (name.size() > extension.size() &&
                name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
                found.push_back(name);
        return found;
    }
};

// Checks what a finished run must leave behind: status 0, no work files and no busy flag in out.
// It is for runs where no flag of another program lies in out, because such a flag has to stay and
// would fail the last check. The checks are EXPECT, so the calling test carries on after a
// failure.
void expect_clean_end(const Node& n, const test::RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(n.node.exists("bundle.kiv"));
    EXPECT_FALSE(n.node.exists("running.kiv"));
    for (const std::string& name : n.node.list("out")) EXPECT_EQ(name.find(platform::name_case(".bsy")), std::string::npos) << name;
}

TEST(Packer, TwoMessagesForOneTargetShareOnePacket) {
    Node n("ROUTENORM 2:5020/52 2:5020/52\n");
    test::StoredMessage first = n.local(5020, 52, 0, Pvt | Loc);
    first.subject = "First";
    test::StoredMessage second = n.transit(5020, 52);
    second.subject = "Second";
    second.to = "Other Person";
    // The last line deliberately lacks its carriage return. The packed text must then start with
    // "Line one\rLine two\r", while the first message, which already ends in one, must not get a
    // second.
    second.text = "Line one\rLine two";
    n.add(first);
    n.add(second);
    test::RunResult r = n.run();
    expect_clean_end(n, r);

    // The name is net and node as four hexadecimal digits each: 5020 is 139c and 52 is 0034.
    // Comparing the whole listing also proves that the two messages did not produce a second
    // packet or leave anything else in the folder.
    ASSERT_EQ(n.node.list("out"), std::vector<std::string>{platform::name_case("139c0034.out")});
    test::Packet p = n.packet("out/139c0034.out");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.trailing_bytes, 0u);
    // Type 2+ header (the default PKTTYPE 39), dated at the run's time.
    EXPECT_EQ(p.header.orig_node, 1);
    EXPECT_EQ(p.header.dest_node, 52);
    EXPECT_EQ(p.header.orig_net, 5020);
    EXPECT_EQ(p.header.dest_net, 5020);
    // Where the clock of the run cannot be set, the header carries the real time, which no
    // constant can match.
    if (test::fake_time_supported()) {
        EXPECT_EQ(p.header.year, 2026);
        // Months count from 0 in the packet header, so December is 11.
        EXPECT_EQ(p.header.month, 11);
        EXPECT_EQ(p.header.day, 16);
        EXPECT_EQ(p.header.hour, 10);
    }
    EXPECT_EQ(p.header.capability_word, 1);
    EXPECT_EQ(p.header.orig_zone, 2);
    EXPECT_EQ(p.header.dest_zone, 2);
    EXPECT_EQ(p.header.password, "");

    ASSERT_EQ(p.messages.size(), 2u);
    // The stored original is found by subject and not by position, so this test does not fix the
    // order of the two messages within the packet.
    for (const test::PackedMessage& m : p.messages) {
        const test::StoredMessage& in = m.subject == "First" ? first : second;
        SCOPED_TRACE(m.subject);
        EXPECT_EQ(m.message_type, 2);
        EXPECT_EQ(m.orig_net, in.orig_net);
        EXPECT_EQ(m.orig_node, in.orig_node);
        EXPECT_EQ(m.dest_net, 5020);
        EXPECT_EQ(m.dest_node, 52);
        EXPECT_EQ(m.attribute, in.attribute);
        EXPECT_EQ(m.cost, 0);
        EXPECT_EQ(m.date_time, in.date);
        EXPECT_EQ(m.to, in.to);
        EXPECT_EQ(m.from, in.from);
        // The text as stored, a carriage return where it lacked one, then
        // this system's Via line.
        std::string expected_start = in.text.back() == '\r' ? in.text : in.text + "\r";
        EXPECT_EQ(m.text.substr(0, expected_start.size()), expected_start);
        EXPECT_NE(test::kludge(m.text, "Via").find("2:5020/1.0"), std::string::npos) << m.text;
    }
    const std::string log = n.log();
    EXPECT_NE(log.find("   MSG from: John Sender (2:5020/1.0) to Jane Receiver (2:5020/52.0) Pvt Loc"
                       " via 2:5020/52.0 (OUT)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("   MSG from: Far Sender (2:5010/7.0) to Other Person (2:5020/52.0) via 2:5020/52.0 (OUT)\n"),
              std::string::npos)
        << log;
    // The console line leaves out the names even without NONAMES, while the log lines above
    // include them.
    EXPECT_NE(r.out.find("from: (2:5020/1.0) to (2:5020/52.0) Pvt Loc via 2:5020/52.0 (OUT)"), std::string::npos)
        << r.out;
}

TEST(Packer, NoNamesAndOtherPacketTypes) {
    // The node is point 7, but local() writes messages from 2:5020/1 without an origin point. That
    // is why the log shows 1.0 while the packet header below, which describes the sending system,
    // shows point 7.
    Node n("ROUTECRASH 2:5020/52 2:5020/52\n", "NONAMES\nPKTTYPE 48\n", "2:5020/1.7");   // a point
    n.add(n.local(5020, 52));
    expect_clean_end(n, n.run());
    EXPECT_NE(n.log().find("   MSG from: (2:5020/1.0) to (2:5020/52.0) Loc via 2:5020/52.0 (CUT)\n"), std::string::npos)
        << n.log();
    test::Packet p = n.packet("out/139c0034.cut");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.header.orig_net, -1);   // a point's packet under FSC-0048
    // With -1 in the net field, the real net stands in the auxiliary field. A reader has to look
    // at both to find the sender.
    EXPECT_EQ(p.header.aux_net, 5020);
    EXPECT_EQ(p.header.orig_point, 7);
    // This is the capability word 0x0001 with its two bytes swapped.
    EXPECT_EQ(p.header.capability_check, 0x0100);
    ASSERT_EQ(p.messages.size(), 1u);
}

// One row of the flavour table: the message to store and where it must end up. Packet and via are
// separate because the file name shows the system the packet is for, which may differ from the
// destination of the message.
struct FlavourCase {
    const char* name;
    uint16_t attribute;
    std::string flags;     // FLAGS kludge tokens, "" for none
    int net, node, point;  // destination
    // Adds CRASHBOSS to the route file. Crash mail for a point of another node then goes to that
    // node itself, 13a60007.cut instead of 13a60007.pnt/00000003.cut. Mail for the node's own
    // points is not diverted.
    bool crash_boss;
    const char* packet;    // relative to the node
    const char* via;
};

TEST(Packer, FlavourOfLocalMailAndRoutingOfTheRest) {
    // The catch-all rule leads to node 99, hexadecimal 63, so a packet named 139c0063 means the
    // message was routed, and any other name means its own marks decided. The "beats" rows set two
    // marks at once to fix their precedence: crash and immediate each win over hold.
    const FlavourCase cases[] = {
        {"crash", Loc | Cra, "", 5020, 52, 0, false, "out/139c0034.cut", "2:5020/52.0 (CUT)"},
        {"crash beats hold", Loc | Cra | Hld, "", 5020, 52, 0, false, "out/139c0034.cut", "2:5020/52.0 (CUT)"},
        {"crash to a foreign point", Loc | Cra, "", 5030, 7, 3, false, "out/13a60007.pnt/00000003.cut",
         "2:5030/7.3 (CUT)"},
        {"crash to a foreign point with CRASHBOSS", Loc | Cra, "", 5030, 7, 3, true, "out/13a60007.cut",
         "2:5030/7.0 (CUT)"},
        {"crash to an own point with CRASHBOSS", Loc | Cra, "", 5020, 1, 5, true, "out/139c0001.pnt/00000005.cut",
         "2:5020/1.5 (CUT)"},
        {"immediate beats hold", Loc | Hld, "IMM", 5020, 52, 0, false, "out/139c0034.iut", "2:5020/52.0 (IUT)"},
        {"hold", Loc | Hld, "", 5020, 52, 0, false, "out/139c0034.hut", "2:5020/52.0 (HUT)"},
        {"direct", Loc, "DIR", 5020, 52, 0, false, "out/139c0034.dut", "2:5020/52.0 (DUT)"},
        {"local without marks is routed", Loc, "", 5020, 52, 0, false, "out/139c0063.out", "2:5020/99.0 (OUT)"},
        {"transit ignores crash and flags", Cra | Hld, "IMM DIR", 5020, 52, 0, false, "out/139c0063.out",
         "2:5020/99.0 (OUT)"},
    };
    // Each row gets a new Node, so packets and log lines of one row cannot satisfy the checks of
    // another.
    for (const FlavourCase& c : cases) {
        SCOPED_TRACE(c.name);
        Node n(std::string("ROUTENORM 2:5020/99 2:*/*.*\n") + (c.crash_boss ? "CRASHBOSS\n" : ""));
        test::StoredMessage m = (c.attribute & Loc) ? n.local(c.net, c.node, c.point, c.attribute)
                                                    : n.transit(c.net, c.node, c.attribute);
        if (c.point && !(c.attribute & Loc)) m.text = test::topt_line(c.point) + m.text;
        if (!c.flags.empty()) m.text = test::flags_line(c.flags) + m.text;
        n.add(m);
        expect_clean_end(n, n.run());
        test::Packet p = n.packet(c.packet);
        ASSERT_TRUE(p.ok) << p.error;
        ASSERT_EQ(p.messages.size(), 1u);
        // This matters in the routed rows: the packet is for node 99, yet the message inside still
        // names node 52.
        EXPECT_EQ(p.messages[0].dest_node, c.node);   // the message keeps its destination
        EXPECT_NE(n.log().find(std::string(" via ") + c.via + "\n"), std::string::npos) << n.log();
    }
}

TEST(Packer, TransitRoutingByRulesDefaultRuleAndFileRules) {
    Node n("ROUTENORM 2:5020/10 2:5030/*.*\n"
           "ROUTECRASH 2:5020/20 2:5040/*.*\n"
           "ROUTEHOLD 2:5020/30 2:5040/7\n"
           "FILECRASH 2:5020/40 2:5050/*.*\n");
    n.node.write("files/a.zip", "A");
    // 2:5040/7 matches both the crash rule and the hold rule. The later one sends it to node 30,
    // hence 139c001e.hut. Node 8 matches only the crash rule and goes to node 20, 139c0014.cut.
    n.add(n.transit(5040, 7));                      // the later rule wins
    n.add(n.transit(5040, 8));
    test::StoredMessage attach_unrouted = n.transit(5040, 9, Att);
    attach_unrouted.subject = "files/a.zip";
    n.add(attach_unrouted);                         // no FILE rule: held for its destination
    test::StoredMessage attach_routed = n.transit(5050, 3, Att);
    attach_routed.subject = "files/a.zip";
    n.add(attach_routed);
    // A waiting packet for 2:5070/1, which no rule covers: the first rule.
    test::HandMessage waiting;
    waiting.orig = {2, 5010, 7, 0};
    waiting.dest = {2, 5070, 1, 0};
    waiting.to_name = "Lost";
    waiting.from_name = "Far";
    waiting.subject = "Default";
    waiting.text = "text\r";
    // The name belongs to 2:5070/1, as 5070 is 13ce. The run takes the packet apart and routes its
    // message anew, so afterwards the message lies in 139c000a.out, for node 10 of the first rule,
    // and this file is gone.
    n.node.write("out/13ce0001.out", test::hand_packet(waiting.orig, waiting.dest, {waiting}));

    expect_clean_end(n, n.run());
    EXPECT_EQ(n.packet("out/139c001e.hut").messages.size(), 1u);
    EXPECT_EQ(n.packet("out/139c0014.cut").messages.size(), 1u);
    test::Packet by_default = n.packet("out/139c000a.out");
    ASSERT_EQ(by_default.messages.size(), 1u);
    EXPECT_EQ(by_default.messages[0].subject, "Default");
    EXPECT_FALSE(n.node.exists("out/13ce0001.out"));

    // Each attach: its file, then its own packet, in the flow file.
    for (const char* flow : {"out/13b00009.hlo", "out/139c0028.clo"}) {
        SCOPED_TRACE(flow);
        std::vector<test::FlowEntry> entries = n.flow(flow);
        // One entry for the file and one for the packet with the message. The file has prefix 0,
        // that is none, as no FLAGS ask for one. The packet has '^', so the mailer deletes it once
        // it is sent.
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0], (test::FlowEntry{0, "files/a.zip"}));
        EXPECT_EQ(entries[1].prefix, '^');
        test::Packet own = test::read_packet(entries[1].path);
        ASSERT_TRUE(own.ok) << own.error;
        ASSERT_EQ(own.messages.size(), 1u);
        EXPECT_EQ(own.messages[0].subject, "a.zip");
    }
    EXPECT_NE(n.log().find(" via 2:5040/9.0 (PKT)\n"), std::string::npos) << n.log();
    EXPECT_NE(n.log().find(" via 2:5020/40.0 (PKT)\n"), std::string::npos) << n.log();
}

TEST(Packer, ChangeRulesMatchTheTargetAndSpareAttaches) {
    Node n("ROUTENORM 2:5020/10 2:5030/*.*\n"
           "FILENORM 2:5020/10 2:5030/*.*\n"
           "CHANGECRASH 2:5030/5\n"        // the destination: does not count
           "CHANGEHOLD 2:5020/10\n"
           "CHANGEDIR 2:5020/10\n");       // the later of two wins
    n.node.write("files/a.zip", "A");
    n.add(n.transit(5030, 5));
    test::StoredMessage attach = n.transit(5030, 5, Att);
    attach.subject = "files/a.zip";
    n.add(attach);
    expect_clean_end(n, n.run());
    // Mail for 2:5030/5 is routed to 2:5020/10 first, and only then are the CHANGE rules compared,
    // with node 10. Hold is set and then replaced by direct, which gives .dut. A .cut would mean
    // the original destination was matched, and a .hut that the first rule won.
    EXPECT_EQ(n.packet("out/139c000a.dut").messages.size(), 1u);
    EXPECT_FALSE(n.node.exists("out/139c000a.cut"));
    EXPECT_FALSE(n.node.exists("out/139c000a.hut"));
    EXPECT_EQ(n.flow("out/139c000a.flo").size(), 2u);   // the attach keeps the rule's flavour
    EXPECT_FALSE(n.node.exists("out/139c000a.dlo"));
}

TEST(Packer, BusyTargetsWaitInButPacketsUntilTheNextRun) {
    Node n("ROUTENORM 2:5020/52 2:5020/52\nROUTECRASH 2:5020/53 2:5020/53\n");
    n.node.write("files/a.zip", "A");
    n.node.write("out/139C0034.BSY", "dos mailer");   // a mailer's flag, upper case
    n.node.write("out/139c0035.bsy", "binkd");        // binkd's, lower case
    n.add(n.transit(5020, 52));
    test::StoredMessage attach = n.local(5020, 53, 0, Loc | Att);
    attach.subject = n.node.path("files/a.zip");
    // KFS has to survive the wait in the .but packet: it is what puts '^' before the file after
    // the second run.
    attach.text = test::flags_line("KFS") + attach.text;
    n.add(attach);

    test::RunResult first = n.run();
    // Only the status is checked here, since expect_clean_end would object to the two flags that
    // must remain.
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(n.node.read("out/139C0034.BSY"), "dos mailer");
    EXPECT_EQ(n.node.read("out/139c0035.bsy"), "binkd");
    // While the target is busy the attach is not split up: neither a flow file nor a packet of its
    // own may appear, because a mailer could be reading that system's files.
    EXPECT_EQ(n.files("out", ".pkt"), std::vector<std::string>{});
    EXPECT_EQ(n.files("out", "lo"), std::vector<std::string>{});
    test::Packet waiting = n.packet("out/139c0035.but");
    ASSERT_EQ(waiting.messages.size(), 1u);
    EXPECT_EQ(waiting.messages[0].subject, attach.subject);   // unchanged while busy
    EXPECT_EQ(n.packet("out/139c0034.but").messages.size(), 1u);
    EXPECT_NE(n.log().find(" via 2:5020/52.0 (BUT)\n"), std::string::npos) << n.log();

    // The mailer is done: the next run repacks the waiting mail properly.
    n.node.remove("out/139C0034.BSY");
    n.node.remove("out/139c0035.bsy");
    expect_clean_end(n, n.run());
    EXPECT_EQ(n.files("out", ".but"), std::vector<std::string>{});
    // The flavour is decided again in the second run and not taken from the waiting packet: the
    // ROUTENORM rule gives .out for node 52.
    EXPECT_EQ(n.packet("out/139c0034.out").messages.size(), 1u);
    std::vector<test::FlowEntry> entries = n.flow("out/139c0035.hlo");   // no FILE rule: hold
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (test::FlowEntry{'^', n.node.path("files/a.zip")}));
    test::Packet own = test::read_packet(entries[1].path);
    ASSERT_EQ(own.messages.size(), 1u);
    EXPECT_EQ(own.messages[0].subject, "a.zip");
}

TEST(Packer, FileAttachEntriesPrefixesAndSubjectRewrite) {
    struct Case {
        const char* flags;
        // The character expected before each file in the flow file, 0 for none. The last row sets
        // both flags and fixes that deleting wins over truncating.
        char prefix;
    } cases[] = {{"KFS", '^'}, {"TFS", '#'}, {"", 0}, {"KFS TFS", '^'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Node n("ROUTENORM 2:5020/99 2:*/*.*\nFILECRASH 2:5020/52 2:5020/52\n");
        n.node.write("files/a.zip", "A");
        n.node.write("b.zip", "B");
        test::StoredMessage m = n.transit(5020, 52, Att);
        // The name as the writer spelled it; the flow file names the real file
        // (as configured folders are named, see test::configured).
        m.subject = upper_ascii(n.node.path("files/a.zip")) + ",b.zip";
        if (*c.flags) m.text = test::flags_line(c.flags) + m.text;
        n.add(m);
        expect_clean_end(n, n.run());

        std::vector<test::FlowEntry> entries = n.flow("out/139c0034.clo");
        // The comma separates words just as a blank does, so the subject yields two files, and the
        // packet comes last.
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0], (test::FlowEntry{c.prefix, test::configured(n.node.path("files/a.zip"))}));
        EXPECT_EQ(entries[1], (test::FlowEntry{c.prefix, "b.zip"}));
        EXPECT_EQ(entries[2].prefix, '^');
        const std::string out = test::configured(n.node.path("out")) + platform::separator;
        EXPECT_EQ(entries[2].path.substr(0, out.size()), out);
        // The packet's own name is not predictable, so only the folder before it and the extension
        // after it are compared.
        EXPECT_EQ(entries[2].path.substr(entries[2].path.size() - 4), platform::name_case(".pkt"));
        test::Packet own = test::read_packet(entries[2].path);
        ASSERT_TRUE(own.ok) << own.error;
        EXPECT_EQ(own.header.dest_node, 52);
        ASSERT_EQ(own.messages.size(), 1u);
        EXPECT_EQ(own.messages[0].subject, "A.ZIP,b.zip");   // names only, as written
        EXPECT_NE(n.log().find(" via 2:5020/52.0 (PKT)\n"), std::string::npos) << n.log();
    }
}

TEST(Packer, AttachWordsNeverBecomeForeignInstructions) {
    // Words of a subject from elsewhere that would tell the mailer to delete,
    // truncate or skip a file, or that hold a line break, are not written;
    // with FILEPATH, every word must lie under it.
    Node n("ROUTENORM 2:5020/99 2:*/*.*\nFILECRASH 2:5020/52 2:5020/52\n", "FILEPATH files\n");
    n.node.write("files/a.zip", "A");
    n.node.write("files/c.zip", "C");
    test::StoredMessage m = n.transit(5020, 52, Att);
    // Read as blank-separated words, the good names stand first and last, so a refused word in
    // between must not end the processing. The carriage return does not separate words:
    // "files/x\r^v" is one word, logged with '?' for the control character. "files/../s" begins
    // with the right folder but climbs out of it.
    m.subject = "files/a.zip ^v #v files/x\r^v secret files/../s files/c.zip";
    n.add(m);
    expect_clean_end(n, n.run());
    std::vector<test::FlowEntry> entries = n.flow("out/139c0034.clo");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (test::FlowEntry{0, "files/a.zip"}));
    EXPECT_EQ(entries[1], (test::FlowEntry{0, "files/c.zip"}));
    EXPECT_EQ(entries[2].prefix, '^');
    const std::string log = n.log();
    for (const char* refused : {"^v (flow-file prefix)", "#v (flow-file prefix)",
                                "files/x?^v (control character)", "secret (outside FILEPATH)",
                                "files/../s (outside FILEPATH)"})
        EXPECT_NE(log.find(std::string("     Attach entry not written: ") + refused + "\n"), std::string::npos)
            << refused << "\n" << log;

    // The sysop's own attach is not bound to FILEPATH, but prefixes still
    // count: the message's FLAGS say what happens to the file.
    Node own("ROUTENORM 2:5020/99 2:*/*.*\nFILECRASH 2:5020/52 2:5020/52\n", "FILEPATH files\n");
    own.node.write("b.zip", "B");
    own.node.mkdir("files");
    test::StoredMessage mine = own.local(5020, 52, 0, Loc | Att | Cra);
    // b.zip lies outside the FILEPATH folder and is still accepted, while "~b.zip" is dropped for
    // its prefix. That leaves two entries, the file and the packet.
    mine.subject = "b.zip ~b.zip";
    own.add(mine);
    expect_clean_end(own, own.run());
    entries = own.flow("out/139c0034.clo");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (test::FlowEntry{0, "b.zip"}));
}

// Only the addresses the node really has are its own: a "local" attach
// whose origin is forged as 0:0/0.0 (a free entry of the address list) is
// bound to FILEPATH like any other, and no foreign file reaches a flow file.
TEST(Packer, AForgedOriginIsNoneOfOurs) {
    Node n("ROUTENORM 2:5020/99 2:*/*.*\nFILECRASH 2:5020/52 2:5020/52\n");
    n.node.write("files/a.zip", "A");
    // The absolute folder is known only once the Node exists, so the line is appended to the
    // finished configuration and not passed to the constructor.
    n.node.write("config.kiv", n.node.read("config.kiv") + "FILEPATH " + n.node.path("files") + "\n");
    test::StoredMessage m = n.local(5020, 52, 0, Loc | Att);
    m.orig_net = 0;
    m.orig_node = 0;
    m.subject = n.node.path("files/a.zip") + " /etc/passwd";
    // The net and node fields cannot hold a zone, so the INTL line, destination first and origin
    // second, completes the forged 0:0/0.
    m.text = test::intl_line("2:5020/52", "0:0/0") + test::flags_line("KFS") + m.text;
    n.add(m);
    expect_clean_end(n, n.run());

#ifdef _WIN32
    // Here '/' separates too, and "a.zip " with its blank is a name that
    // Windows trims: the subject as a whole lies in no folder, and the
    // message is refused when it is gathered.
    EXPECT_NE(n.log().find(") Att Loc -> invalid attach path\n"), std::string::npos) << n.log();
    EXPECT_EQ(n.files("out", "lo"), std::vector<std::string>{});
    return;
#endif
    std::vector<test::FlowEntry> entries = n.flow("out/139c0034.clo");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (test::FlowEntry{'^', n.node.path("files/a.zip")}));
    EXPECT_EQ(entries[1].prefix, '^');
    // All flow files are searched, whatever their flavour, so the refused path cannot have slipped
    // into a different one.
    for (const std::string& flow : n.files("out", "lo"))
        EXPECT_EQ(n.node.read("out/" + flow).find("/etc/passwd"), std::string::npos) << flow;
    EXPECT_NE(n.log().find("     Attach entry not written: /etc/passwd (outside FILEPATH)\n"), std::string::npos)
        << n.log();
}

// An entry is never glued onto a last line that has no line end.
TEST(Packer, ListsWithoutAFinalLineEndGetOneFirst) {
    Node n("ROUTENORM 2:5020/99 2:*/*.*\nFILECRASH 2:5020/52 2:5020/52\n");
    n.node.write("files/a.zip", "A");
    n.node.write("out/139c0034.clo", "^/old/file.zip");
    n.node.write("out/139c0034.req", "OLDFILE\r\n");   // a CR LF end is an end
    test::StoredMessage attach = n.transit(5020, 52, Att);
    attach.subject = "files/a.zip";
    n.add(attach);
    test::StoredMessage request = n.local(5020, 52, 0, Loc | Frq);
    request.subject = "NEWFILE";
    n.add(request);
    expect_clean_end(n, n.run());

    std::vector<test::FlowEntry> entries = n.flow("out/139c0034.clo");
    // Without a line end added first, the old entry and the new one would merge into
    // "^/old/file.zipfiles/a.zip", and the list would hold two entries instead of three.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (test::FlowEntry{'^', "/old/file.zip"}));
    EXPECT_EQ(entries[1], (test::FlowEntry{0, "files/a.zip"}));
    EXPECT_EQ(entries[2].prefix, '^');
    // The raw bytes are compared, so a blank line after the old CR LF or a changed old line end
    // would show. The new line ends the way the platform does.
    EXPECT_EQ(n.node.read("out/139c0034.req"), std::string("OLDFILE\r\nNEWFILE") + platform::line_end);
}

TEST(Packer, FileRequestsGoIntoRequestLists) {
    // This rule would put mail on hold for node 99. Both requests must ignore it and go directly
    // to the node that is asked.
    Node n("ROUTEHOLD 2:5020/99 2:*/*.*\n");
    test::StoredMessage request = n.local(5020, 52, 0, Loc | Frq);
    request.subject = "FILES.ZIP NODELIST";
    n.add(request);
    test::StoredMessage both = n.local(5030, 7, 0, Loc | Frq | Att);
    both.subject = "ALLFILES";
    both.text = test::flags_line("KFS") + both.text;
    n.add(both);
    expect_clean_end(n, n.run());

    // Each word of the subject becomes a line of its own, while the message in the packet keeps
    // the subject whole.
    EXPECT_EQ(n.node.read_text("out/139c0034.req"), "FILES.ZIP\nNODELIST\n");
    std::vector<test::FlowEntry> entries = n.flow("out/139c0034.dlo");   // a request is direct
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].prefix, '^');
    test::Packet own = test::read_packet(entries[0].path);
    ASSERT_TRUE(own.ok) << own.error;
    ASSERT_EQ(own.messages.size(), 1u);
    EXPECT_EQ(own.messages[0].subject, "FILES.ZIP NODELIST");
    EXPECT_EQ(own.messages[0].attribute, Loc | Frq);

    // Marked as attach as well: the words go into the request list, with
    // the prefix of the FLAGS.
    EXPECT_EQ(n.node.read_text("out/13a60007.req"), "^ALLFILES\n");
    // The single entry is the packet. ALLFILES is a name to ask for, not a file to send, so it
    // must not be listed here.
    EXPECT_EQ(n.flow("out/13a60007.dlo").size(), 1u);
}

TEST(Packer, PollsComeFirstAndKeepEntries) {
    Node n("POLL 2:5020/52\nPOLLDIR 2:5020/52\nPOLLIMM 3:640/10.2\n");
    n.node.write("out/139c0034.clo", "^/var/spool/file.zip\n");
    test::RunResult r = n.run();
    expect_clean_end(n, r);
    EXPECT_EQ(n.node.read("out/139c0034.clo"), "^/var/spool/file.zip\n");
    // An empty flow file is the poll itself, so its existence is checked as well as its emptiness.
    // The .clo above already had an entry, which the poll must leave as it was.
    EXPECT_EQ(n.node.read_text("out/139c0034.dlo"), "");
    EXPECT_TRUE(n.node.exists("out/139c0034.dlo"));
    // Another zone has its own outbound folder with the zone as extension, 003. Net 640 is 0280
    // and node 10 is 000a, and point 2 lies in the .pnt folder of its node.
    EXPECT_EQ(n.node.read_text("out.003/0280000a.pnt/00000002.ilo"), "");
    EXPECT_TRUE(n.node.exists("out.003/0280000a.pnt/00000002.ilo"));
    // The lines follow the order of the rules. They are searched for as one string, so no other
    // line may stand between them or before "Nothing to pack".
    const std::string expected = " · Poll to the 2:5020/52.0 (CLO)\n"
                                 " · Poll to the 2:5020/52.0 (DLO)\n"
                                 " · Poll to the 3:640/10.2 (ILO)\n";
    EXPECT_NE(n.log().find(expected + " · Nothing to pack\n"), std::string::npos) << n.log();
    EXPECT_NE(r.out.find(expected + "\n"), std::string::npos) << r.out;
}

TEST(Packer, AnExistingPacketIsExtendedOverItsEndMarker) {
    // A packet that waits for a NOREPACK node stays and is extended.
    Node n("ROUTENORM 2:5020/52 2:5020/52\nNOREPACK 2:5020/52\n");
    test::HandMessage old;
    old.orig = {2, 5020, 1, 0};
    old.dest = {2, 5020, 52, 0};
    old.subject = "Old";
    old.text = "old\r";
    std::string original = test::hand_packet(old.orig, old.dest, {old});
    n.node.write("out/139c0034.out", original);
    n.add(n.local(5020, 52));
    expect_clean_end(n, n.run());
    std::string now = n.node.read("out/139c0034.out");
    // A packet ends in two zero bytes. The new message begins where they stood, so everything
    // except the last two bytes must be unchanged. Had the message been put behind the marker, a
    // reader would stop before reaching it.
    EXPECT_EQ(now.substr(0, original.size() - 2), original.substr(0, original.size() - 2));
    test::Packet p = test::decode_packet(now);
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.messages.size(), 2u);
    EXPECT_EQ(p.messages[0].subject, "Old");
    EXPECT_EQ(p.messages[1].subject, "Test");
}

#ifndef _WIN32
// Packets that wait under upper-case names, for destinations that fall into
// different passes (a descriptor limit of 64 gives passes of 16 files), are
// extended where they lie: no pass makes a lower-case twin beside one.
TEST(Packer, WaitingPacketsInUpperCaseAreExtendedInEveryPass) {
    if (!test::have_program("prlimit")) GTEST_SKIP() << "prlimit is not available";
    Node n("ROUTENORM 2:5050/99 2:5050/*\nNOREPACK 2:5050/*\n");
    // At 16 files a pass, 40 destinations need at least three passes. The waiting packets are for
    // the first, a middle and the last destination.
    constexpr int kDestinations = 40;
    const std::vector<int> waiting = {1, 20, 40};
    for (int d : waiting) {
        test::HandMessage old;
        old.orig = {2, 5020, 1, 0};
        old.dest = {2, 5050, int16_t(d), 0};
        old.subject = "Old";
        old.text = "old\r";
        char name[32];
        // Capital letters throughout, so 20 gives 13BA0014.CUT. The lower-case form of the same
        // name is what a new packet gets.
        std::snprintf(name, sizeof name, "out/13BA%04X.CUT", unsigned(d));
        n.node.write(name, test::hand_packet(old.orig, old.dest, {old}));
    }
    // The rounds are the outer loop, so the second message for a destination is stored only after
    // one for each of the others. The Cra bit keeps the ROUTENORM rule from gathering them all in
    // one packet for node 99.
    for (int round = 0; round < 2; ++round)
        for (int d = 1; d <= kDestinations; ++d) n.add(n.local(5050, d, 0, Loc | Cra));
    // Soft and hard limit are both 64, so the program cannot simply raise its own. The wrapper is
    // set after the files are written and applies to the run below.
    n.node.wrapper = {"prlimit", "--nofile=64:64"};
    expect_clean_end(n, n.run());
    EXPECT_NE(n.log().find("packing pass 2 of "), std::string::npos) << n.log();
    for (int d = 1; d <= kDestinations; ++d) {
        char lower[32], upper[32];
        std::snprintf(lower, sizeof lower, "out/13ba%04x.cut", unsigned(d));
        std::snprintf(upper, sizeof upper, "out/13BA%04X.CUT", unsigned(d));
        SCOPED_TRACE(d);
        const bool was_waiting = std::find(waiting.begin(), waiting.end(), d) != waiting.end();
        // Exactly one spelling may exist for a destination. This check needs a file system that
        // distinguishes case, as otherwise both names would reach the same file.
        EXPECT_EQ(n.node.exists(lower), !was_waiting);
        test::Packet p = n.packet(was_waiting ? upper : lower);
        ASSERT_TRUE(p.ok) << p.error;
        // Two rounds give two messages, plus the old one where a packet was waiting. The old one
        // must still come first, since new messages are appended.
        ASSERT_EQ(p.messages.size(), was_waiting ? 3u : 2u);
        if (was_waiting) {
            EXPECT_EQ(p.messages[0].subject, "Old");
        }
    }
}
#endif

}  // namespace
