// The outbound rescan end to end: waiting packets go back through the spool
// and are packed by the current rules, except packets of NOREPACK
// addresses and of busy nodes; KILLEMPTY removes old polls.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/node.h"
#include "support/packet.h"
#include "support/peers.h"

namespace {

struct Waiting {
    const char* file;        // below the node directory
    test::Address dest;
};

// One packet for each kind of place in the outbound.
const std::vector<Waiting> kWaiting = {
    {"out/139c0034.out", {2, 5020, 52, 0}},
    {"out/139c0034.pnt/00000003.out", {2, 5020, 52, 3}},
    {"out/139c0035.cut", {2, 5020, 53, 0}},
    {"out/13a60001.hut", {2, 5030, 1, 0}},
    {"out.003/0280000a.out", {3, 640, 10, 0}},
    {"out/139c0036.but", {2, 5020, 54, 0}},
};

struct Outbound {
    test::TempNode node;

    explicit Outbound(const std::string& route_extra, const std::string& config = "") {
        node.write_basic_config(config, "2:5020/1.0");
        node.write("route.kiv", "ROUTENORM 2:5020/99 2:*/*.* 3:*/*.*\n" + route_extra);
        for (const Waiting& w : kWaiting) node.write(w.file, packet_for(w.dest, w.file));
        // A node whose mailer is at work, a stand-alone attach packet, an
        // old poll and a flow file with an entry.
        node.write("out/139c0037.out", packet_for({2, 5020, 55, 0}, "busy"));
        node.write("out/139c0037.bsy", "");
        node.write("out/1234abcd.pkt", packet_for({2, 5020, 56, 0}, "attach"));
        node.write("out/139c0038.flo", "");
        node.write("out/139c0039.flo", "^/some/file\n");
    }
    static std::string packet_for(const test::Address& dest, const std::string& subject) {
        test::HandMessage m;
        m.orig = {2, 5010, 7, 0};
        m.dest = dest;
        m.to_name = "To Name";
        m.from_name = "From Name";
        m.subject = subject;
        m.attribute = 0x0001;
        m.text = "\x01INTL " + std::to_string(dest.zone) + ":" + std::to_string(dest.net) + "/" +
                 std::to_string(dest.node) + " 2:5010/7\r" +
                 (dest.point ? "\x01TOPT " + std::to_string(dest.point) + "\r" : std::string()) + "Body\r";
        return test::hand_packet(m.orig, dest, {m});
    }
    // Subjects of the messages that the run packed anew.
    std::set<std::string> repacked() const {
        std::set<std::string> subjects;
        for (const test::PackedMessage& m : test::read_packet(node.path("out/139c0063.out")).messages)
            subjects.insert(m.subject);
        return subjects;
    }
};

TEST(Rescan, NorepackFormsKeepTheirPackets) {
    struct Case {
        const char* norepack;
        std::set<std::string> kept;   // of kWaiting
    } cases[] = {
        {"", {}},
        {"NOREPACK *\n", {kWaiting[0].file, kWaiting[1].file, kWaiting[2].file, kWaiting[3].file, kWaiting[4].file}},
        {"NOREPACK 3:*\n", {kWaiting[4].file}},
        {"NOREPACK 2:5020/*\n", {kWaiting[0].file, kWaiting[1].file, kWaiting[2].file}},
        {"NOREPACK 2:5020/52\n", {kWaiting[0].file, kWaiting[1].file}},
        {"NOREPACK 2:5020/52.3\n", {kWaiting[1].file}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.norepack);
        Outbound o(c.norepack);
        test::RunResult r = o.node.run();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::set<std::string> expected_repacked;
        for (const Waiting& w : kWaiting) {
            bool kept = c.kept.count(w.file) > 0;
            EXPECT_EQ(o.node.exists(w.file), kept) << w.file;
            if (!kept) expected_repacked.insert(w.file);
        }
        EXPECT_EQ(o.repacked(), expected_repacked);
        // Never repacked: a busy node's packet, a stand-alone packet.
        EXPECT_TRUE(o.node.exists("out/139c0037.out"));
        EXPECT_TRUE(o.node.exists("out/1234abcd.pkt"));
        if (c.kept.empty()) {
            // Emptied zone and point directories are gone.
            EXPECT_FALSE(o.node.exists("out.003"));
            EXPECT_FALSE(o.node.exists("out/139c0034.pnt"));
        }
        if (*c.norepack) {
            EXPECT_NE(o.node.read_text("kiv.log").find(", is not repacked\n"), std::string::npos);
        }
    }
}

TEST(Rescan, LogsAndCopiesMessagesUnchanged) {
    Outbound o("KILLEMPTY\n");
    ASSERT_EQ(o.node.run().status, 0);
    const std::string log = o.node.read_text("kiv.log");
    // The directories as they lie on disk (see test::configured).
    const std::string outbound = test::configured(o.node.path("out"));
    const char sep = platform::separator;
    for (const std::string& line :
         {" · Processing: " + outbound + sep + "\n", " · Processing: " + outbound + sep + "139c0034.pnt" + sep + "\n",
          " · Processing: " + outbound + ".003" + sep + "\n", std::string("   Empty: 139c0038.flo -> Deleted\n"),
          "   File: 139c0037.out, size: " + std::to_string(o.node.read("out/139c0037.out").size()) +
              " is BUSY, flag processed\n",
          "   File: 139c0035.cut, size: " +
              std::to_string(Outbound::packet_for({2, 5020, 53, 0}, "out/139c0035.cut").size()) +
              "\n     PKT from: From Name (5010/7) to To Name (5020/53) Pvt\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_FALSE(o.node.exists("out/139c0038.flo"));
    EXPECT_EQ(o.node.read("out/139c0039.flo"), "^/some/file\n");
    EXPECT_EQ(o.node.read("out/139c0037.bsy"), "");   // the mailer's flag is left alone

    // The repacked message is the waiting one, field for field.
    test::Packet before = test::decode_packet(Outbound::packet_for({2, 5020, 53, 0}, "out/139c0035.cut"));
    test::Packet after = test::read_packet(o.node.path("out/139c0063.out"));
    ASSERT_TRUE(after.ok) << after.error;
    const test::PackedMessage* found = nullptr;
    for (const auto& m : after.messages)
        if (m.subject == "out/139c0035.cut") found = &m;
    ASSERT_NE(found, nullptr);
    const test::PackedMessage& in = before.messages[0];
    EXPECT_EQ(found->to, in.to);
    EXPECT_EQ(found->from, in.from);
    EXPECT_EQ(found->date_time, in.date_time);
    EXPECT_EQ(found->attribute, in.attribute);
    EXPECT_EQ(found->orig_net, in.orig_net);
    EXPECT_EQ(found->dest_node, in.dest_node);
    EXPECT_EQ(found->text, in.text);
}

TEST(Rescan, DemoModeCopiesButRemovesNothing) {
    Outbound o("KILLEMPTY\n", "DEMOMODE\n");
    ASSERT_EQ(o.node.run().status, 0);
    for (const Waiting& w : kWaiting) EXPECT_TRUE(o.node.exists(w.file)) << w.file;
    EXPECT_TRUE(o.node.exists("out/139c0038.flo"));
    EXPECT_EQ(o.repacked().size(), kWaiting.size());   // packed out again all the same
    EXPECT_NE(o.node.read_text("kiv.log").find("   Empty: 139c0038.flo -> Just a demo :)\n"), std::string::npos);
}

// Damaged packets waiting in the outbound: whole messages are repacked, a
// cut-off one never is; every byte not repacked is kept under the packet's
// name plus ".bad" (which no mailer sends), with a report; an empty packet
// holds no mail and is deleted.
TEST(Rescan, DamagedPacketsKeepWhatCannotBeRepacked) {
    test::HandMessage whole, second;
    whole.orig = second.orig = {2, 5010, 7, 0};
    whole.dest = second.dest = {2, 5020, 65, 0};
    whole.subject = "whole";
    whole.text = "\x01INTL 2:5020/65 2:5010/7\rBody\r";
    second = whole;
    second.subject = "second";
    const std::string two = test::hand_packet(whole.orig, whole.dest, {whole, second});
    const std::string one = test::hand_packet(whole.orig, whole.dest, {whole});
    const size_t second_at = one.size() - 2;   // where the second message starts in two
    struct Case {
        const char* what;
        std::string bytes;
        std::set<std::string> repacked;
        std::string kept;   // the .bad file's bytes; "" for none
    } cases[] = {
        {"too short for a header", "short", {}, "short"},
        {"cut inside its last message", two.substr(0, two.size() - 6), {"whole"},
         two.substr(second_at, two.size() - 6 - second_at)},
        {"a message after the end marker", one + two.substr(second_at), {"whole"},
         one.substr(one.size() - 2) + two.substr(second_at)},
        {"no end marker, every message whole", two.substr(0, two.size() - 2), {"whole", "second"}, ""},
        {"zero bytes after the end marker", one + std::string(4, '\0'), {"whole"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outbound o("");
        o.node.write("out/139c0041.out", c.bytes);
        test::RunResult r = o.node.run();
        // A packet that could not be repacked whole ends the run with status 1.
        ASSERT_EQ(r.status, c.kept.empty() ? 0 : 1) << r.out;
        EXPECT_FALSE(o.node.exists("out/139c0041.out"));
        std::set<std::string> got;
        for (const std::string& s : {std::string("whole"), std::string("second")})
            if (o.repacked().count(s)) got.insert(s);
        EXPECT_EQ(got, c.repacked);
        EXPECT_EQ(o.node.exists("out/139c0041.out.bad"), !c.kept.empty());
        if (!c.kept.empty()) {
            EXPECT_EQ(o.node.read("out/139c0041.out.bad"), c.kept);
            const std::string report =
                "Damaged packet " + test::configured(o.node.path("out")) + platform::separator + "139c0041.out";
            EXPECT_NE(o.node.read_text("kiv.log").find(report), std::string::npos) << o.node.read_text("kiv.log");
            EXPECT_NE(r.out.find(report), std::string::npos);
        }
    }
    Outbound o("");
    o.node.write("out/139c0042.out", "");
    ASSERT_EQ(o.node.run().status, 0);
    EXPECT_FALSE(o.node.exists("out/139c0042.out"));
    EXPECT_NE(o.node.read_text("kiv.log").find("   File: 139c0042.out, size: 0, empty: deleted\n"), std::string::npos);
}

}  // namespace

// An outbound whose own name holds a '.' is still walked as the outbound
// (not taken for a zone folder of another name), so its packets are
// repacked and its zone folders found.
TEST(Rescan, OutboundNameWithAFullStop) {
    test::TempNode node;
    node.mkdir("netmail");
    node.mkdir("fido.out");
    node.write("config.kiv", "ADDRESS 2:5020/1.0\nNETMAIL " + node.path("netmail") + "\nOUTBOUND " +
                                 node.path("fido.out") + "\n");
    node.write("route.kiv", "ROUTENORM 2:5020/99 2:*/*.* 3:*/*.*\n");
    node.write("fido.out/139c0034.out", Outbound::packet_for({2, 5020, 52, 0}, "own zone"));
    node.write("fido.out.003/0280000a.out", Outbound::packet_for({3, 640, 10, 0}, "other zone"));

    test::RunResult r = node.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(node.exists("fido.out/139c0034.out"));
    EXPECT_FALSE(node.exists("fido.out.003"));   // emptied zone folder removed
    std::set<std::string> subjects;
    for (const test::PackedMessage& m : test::read_packet(node.path("fido.out/139c0063.out")).messages)
        subjects.insert(m.subject);
    EXPECT_EQ(subjects, (std::set<std::string>{"own zone", "other zone"}));
}

// Beside the outbound only its zone folders (its name, a dot and the zone in
// three hexadecimal digits, any case) are walked: a sysop's backup copy is
// neither repacked nor emptied.
TEST(Rescan, OnlyZoneFoldersBesideTheOutboundAreWalked) {
    test::TempNode node;
    node.write_basic_config("", "2:5020/1.0");
    node.write("route.kiv", "ROUTENORM 2:5020/99 2:*/*.* 3:*/*.* 10:*/*.*\n");
    node.write("OUT.00A/0280000a.out", Outbound::packet_for({10, 640, 10, 0}, "zone ten"));
    const std::string backup = Outbound::packet_for({2, 5020, 52, 0}, "backup");
    for (const char* copy : {"out.bak/139c0034.out", "out.1/139c0034.out", "out.0003/139c0034.out",
                             "out.00g/139c0034.out"})
        node.write(copy, backup);

    test::RunResult r = node.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(node.exists("OUT.00A"));   // walked, emptied and removed
    for (const char* copy : {"out.bak/139c0034.out", "out.1/139c0034.out", "out.0003/139c0034.out",
                             "out.00g/139c0034.out"})
        EXPECT_EQ(node.read(copy), backup) << copy;
    std::set<std::string> subjects;
    for (const test::PackedMessage& m : test::read_packet(node.path("out/139c0063.out")).messages)
        subjects.insert(m.subject);
    EXPECT_EQ(subjects, (std::set<std::string>{"zone ten"}));
    EXPECT_EQ(node.read_text("kiv.log").find("out.bak"), std::string::npos) << node.read_text("kiv.log");
}
