// Gathering netmail end to end: real runs of kiv over netmail folders,
// checked by the log lines and by what became of each stored message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/message.h"
#include "base/report.h"
#include "platform/platform.h"
#include "support/node.h"
#include "support/packet.h"

namespace {

// Each is one bit, so tests join them with | and compare whole values: a Trs message (0x0020) that
// a run marks Snt must read back as 0x0028.
constexpr uint16_t Pvt = 0x0001, Snt = 0x0008, Att = 0x0010, Trs = 0x0020, KillSent = 0x0080, Loc = 0x0100;
const char* const kNow = "2026-12-16 10:00:00";
// The same moment as kNow in epoch seconds. File stamps are set relative to it, so the two must be
// changed together.
const long kTen = 1797415200;   // 2026-12-16 10:00:00 UTC
// Each net gives a different outcome: 5030 is routed, 6000 is routed but denied, and 7000 has only
// a FILENORM route, so a plain message there is refused while a file attach is accepted. Net 9999
// has no entry and stands for an invalid destination.
const std::string kRoute =
    "ROUTENORM 2:5030/1 2:5030/*\n"
    "ROUTENORM 2:6000/1 2:6000/*\n"
    "FILENORM 2:7000/1 2:7000/*\n"
    "DENY 2:6000/*\n";

// The node 2:5020/52.0 with netmail/, out/ and files/.
struct Node {
    test::TempNode node;
    // How much of kiv.log earlier calls of run() have covered. The log grows over several runs of
    // one node, and this offset keeps an old line from satisfying a later check.
    size_t log_seen = 0;

    explicit Node(const std::string& config = "", const std::string& route = kRoute) {
        node.mkdir("files");
        node.write_basic_config(config);
        node.write("route.kiv", route);
    }
    // A message from a sender elsewhere to 2:<net>/<node_number>.
    test::StoredMessage message(int net, int node_number, uint16_t attribute = 0) const {
        // No zone or point is set here, and the expected log lines show 2:5010/7.0 as the sender.
        // With the default attribute 0 the message is neither Trs nor Loc.
        test::StoredMessage m;
        m.orig_net = 5010;
        m.orig_node = 7;
        m.dest_net = int16_t(net);
        m.dest_node = int16_t(node_number);
        m.attribute = attribute;
        m.text = "Hello there\r";
        return m;
    }
    // Appends lines to config.kiv.
    void configure(const std::string& lines) const { node.write("config.kiv", node.read("config.kiv") + lines); }
    void add(const std::string& name, const test::StoredMessage& m) const {
        test::write_message(node, "netmail/" + name, m);
    }
    std::string stored(const std::string& name) const { return node.read("netmail/" + name); }

    // Runs kiv at fake_time; returns the log lines written by this run.
    // File stamps stay real (NO_FAKE_STAT), so the ones a test sets hold.
    std::string run(const std::string& fake_time = kNow) {
        test::RunResult r = node.run({}, {"NO_FAKE_STAT=1"}, fake_time);
        // A failed status does not stop the function, so the caller still gets the log text for
        // its own messages.
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_FALSE(node.exists("bundle.kiv"));
        std::string log = node.read_text("kiv.log");
        // substr throws when its start lies past the end, so the offset is capped: a log shorter
        // than before gives an empty string instead of an exception.
        std::string added = log.substr(std::min(log_seen, log.size()));
        log_seen = log.size();
        return added;
    }
};

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// A stored message's name as this system creates it (upper case on Windows).
std::string made(const char* name) { return platform::name_case(name); }

// All twelve messages lie in one folder and are handled by a single run. Each is then judged by
// the end of its own log line and by its stored bytes, so the order in which the run reads them
// does not matter.
TEST(Netmail, EachMessageAcceptedOrRefusedWithItsFirstReason) {
    Node n("LOOPCHECK\n");
    n.configure("FILEPATH " + n.node.path("files") + "\n");
    // A Via line carrying this node's own address, dated a day before kNow. With LOOPCHECK
    // configured, it marks a message as having passed through here already.
    const std::string own_via = std::string("\x01Via 2:5020/52.0 @20261215.100000 Kiv ") + platform::version_text + "\r";
    struct Case {
        const char* name;
        test::StoredMessage message;
        std::string log_line;   // "" when the message is not logged
        bool spooled;
    };
    // Takes the message by value and returns the changed copy, so a case can be written as one
    // expression inside the table.
    auto with = [](test::StoredMessage m, auto change) {
        change(m);
        return m;
    };
    // The text begins with the allowed folder but climbs out of it through "..", to a file that
    // does exist. A plain prefix comparison would accept it.
    const std::string outside = n.node.path("files/../config.kiv");
    // The test does not create list.txt, yet 11.msg is expected to be accepted, so that case
    // depends on where the path lies and not on the file being there.
    const std::string inside = n.node.path("files/list.txt");
    const std::vector<Case> cases = {
        {"1.msg", n.message(5030, 1, Pvt), "   File: 1.msg from: John Sender (2:5010/7.0) to Jane Receiver (2:5030/1.0) Pvt\n",
         true},
        {"2.msg", n.message(5020, 52), "", false},   // to this system
        {"3.msg", with(n.message(5030, 1, Att), [](auto& m) { m.subject = "/etc/hosts"; }),
         " Att -> invalid attach path\n", false},
        {"4.msg", with(n.message(5030, 1, Att), [&](auto& m) { m.subject = outside; }), " Att -> invalid attach path\n",
         false},
        {"5.msg", with(n.message(5030, 1), [&](auto& m) { m.text += own_via; }), ") -> loop-mail detected\n", false},
        {"6.msg", n.message(6000, 1), ") -> delivery denied\n", false},
        {"7.msg", n.message(9999, 1), ") -> invalid destination\n", false},
        {"8.msg", with(n.message(5030, 1), [](auto& m) { m.text += test::flags_line("LOK"); }),
         ") -> message locked\n", false},
        {"9.msg",
         with(n.message(6000, 1, Att),
              [&](auto& m) {
                  // This message has four grounds for refusal at once: a bad attach path, its own
                  // Via line, a denied net and the LOK flag. Only the attach path may be logged,
                  // which fixes that check as the first.
                  m.subject = "/etc/hosts";
                  m.text += own_via + test::flags_line("LOK");
              }),
         " Att -> invalid attach path\n", false},
        {"10.msg", n.message(7000, 1), ") -> invalid destination\n", false},
        {"11.msg", with(n.message(7000, 1, Att), [&](auto& m) { m.subject = inside; }),
         "(2:7000/1.0) Att\n", true},
        {"12.msg", with(n.message(5030, 1, Att | Loc), [](auto& m) {
             m.orig_net = 5020;
             m.orig_node = 52;
             m.subject = "/etc/hosts";
         }),
         "(2:5030/1.0) Att Loc\n", true},   // written here by this system: any path
    };
    for (const Case& c : cases) n.add(c.name, c.message);
    std::string log = n.run();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The text before the name and the blank after it make the match exact: "File: 1.msg " is
        // not found in the line for 11.msg.
        std::string start = std::string("   File: ") + c.name + " ";
        size_t at = log.find(start);
        if (c.log_line.empty()) {
            EXPECT_EQ(std::string::npos, at);
        } else {
            // Has to stop the test here, because substr with npos as its start would throw.
            ASSERT_NE(std::string::npos, at) << log;
            // The +1 keeps the newline: a line starting at 100 with its newline at 150 gives 51
            // characters. Without a newline, npos + 1 wraps to 0 and the length becomes huge, so
            // substr takes the rest of the log.
            std::string line = log.substr(at, log.find('\n', at) + 1 - at);
            // Only the tail is compared, as long as the expected text, so a case need not repeat
            // names and addresses. The min keeps the subtraction from wrapping when the line is
            // shorter than expected.
            EXPECT_EQ(c.log_line, line.substr(line.size() - std::min(line.size(), c.log_line.size()))) << line;
        }
        std::string after = n.stored(c.name);
        if (c.spooled) {
            // Snt is added and the other bits stay: 12.msg goes from 0x0110 to 0x0118.
            EXPECT_EQ(c.message.attribute | Snt, test::attribute_of(after));
        } else {
            EXPECT_EQ(c.message.encode(), after);   // refused or own: left as it is
        }
    }
}

TEST(Netmail, RefusedMessagesGoToBadmail) {
    Node n;
    n.node.mkdir("bad");
    // Only the name matters here. Number 3 is the highest in the folder, so the two refused
    // messages must become 4 and 5, and the upper-case extension must still be counted.
    n.node.write("bad/3.MSG", "older bad mail");
    n.configure("BADMAIL " + n.node.path("bad") + "\n");
    n.add("1.msg", n.message(9999, 1));
    n.add("2.msg", n.message(6000, 1));
    // The accepted message. It must stay in netmail under its own name, although a refused one
    // becomes 5.msg in the bad folder.
    n.add("5.msg", n.message(5030, 1));
    std::string log = n.run();
    EXPECT_EQ(std::vector<std::string>({"3.MSG", made("4.msg"), made("5.msg")}), n.node.list("bad"));
    EXPECT_EQ(std::vector<std::string>({"5.msg"}), n.node.list("netmail"));
    EXPECT_TRUE(has(log, " renamed to " + test::configured(n.node.path("bad")) + platform::separator + made("4.msg") +
                             "\n"))
        << log;
    // In the order of the directory search: compared as a set.
    std::vector<std::string> moved = {n.node.read("bad/4.msg"), n.node.read("bad/5.msg")};
    // Comparing whole encodings also shows that the move changes no byte, so a refused message
    // does not get the Snt bit.
    std::vector<std::string> refused = {n.message(9999, 1).encode(), n.message(6000, 1).encode()};
    std::sort(moved.begin(), moved.end());
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, moved);

    // BADMAIL naming the netmail folder itself: refused messages stay.
    Node same;
    same.configure("BADMAIL " + same.node.path("netmail") + "\n");
    same.add("1.msg", same.message(9999, 1));
    same.run();
    // The name must still be 1.msg: moving within the same folder would have given it a new
    // number.
    EXPECT_EQ(std::vector<std::string>({"1.msg"}), same.node.list("netmail"));
}

TEST(Netmail, KillSent) {
    struct Case {
        const char* config;
        uint16_t attribute;
        bool deleted;
    };
    // Deletion needs both the message's KillSent bit and a setting that covers its kind. TRANSIT
    // covers Trs, LOCAL covers Loc, and the bare keyword is tried on a message with neither. ALL
    // without the bit deletes nothing.
    const Case cases[] = {
        {"", KillSent | Trs | Loc, false},
        {"KILLSENT TRANSIT\n", KillSent | Trs, true},
        {"KILLSENT TRANSIT\n", KillSent | Loc, false},
        {"KILLSENT LOCAL\n", KillSent | Loc, true},
        {"KILLSENT\n", KillSent, true},
        {"KILLSENT ALL\n", Trs | Loc, false},
        {"KILLSENT ALL\n", KillSent | Snt, true},   // sent in an earlier run: deleted, not spooled again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.config << " attribute " << c.attribute);
        Node n(c.config);
        n.add("1.msg", n.message(5030, 1, c.attribute));
        std::string log = n.run();
        EXPECT_EQ(!c.deleted, n.node.exists("netmail/1.msg"));
        EXPECT_EQ(c.deleted, has(log, "     Delete sent 1.msg -> Success\n")) << log;
        // A message that already carries Snt gets no "File:" line, even in the case where it is
        // deleted.
        EXPECT_EQ(!(c.attribute & Snt), has(log, "   File: 1.msg ")) << log;
    }
}

TEST(Netmail, MoveRulesWithPatterns) {
    Node n;
    for (const char* dir : {"john", "short", "transit"}) n.node.mkdir(dir);
    n.node.write("john/7.msg", "older");
    n.configure("MOVETO " + n.node.path("john") + " NOBODY JOHN_*\nMOVESUBJ " + n.node.path("short") +
                " ??\nMOVETRANSIT " + n.node.path("transit") + "\n");
    auto to = [&](const std::string& name, const std::string& subject, uint16_t attribute) {
        test::StoredMessage m = n.message(5030, 1, attribute);
        m.to = name;
        m.subject = subject;
        return m;
    };
    n.add("1.msg", to("john smith", "hello", 0));
    n.add("2.msg", to("Jane", "ab", 0));
    n.add("3.msg", to("Jane", "abc", Trs));
    n.add("4.msg", to("Jane", "abc", 0));
    n.add("5.msg", to("Jane", "ab", 0));
    n.add("6.msg", to("johnny", "x", 0));   // JOHN_* needs the blank
    std::string log = n.run();
    EXPECT_EQ(std::vector<std::string>({"7.msg", made("8.msg")}), n.node.list("john"));
    EXPECT_EQ(std::vector<std::string>({made("1.msg"), made("2.msg")}), n.node.list("short"));
    EXPECT_EQ(std::vector<std::string>({made("1.msg")}), n.node.list("transit"));
    EXPECT_EQ(std::vector<std::string>({"4.msg", "6.msg"}), n.node.list("netmail"));
    // The moved copy must carry the mark too; otherwise the message would count as unsent in its
    // new folder.
    EXPECT_EQ(Snt, test::attribute_of(n.node.read("john/8.msg")) & Snt);
    EXPECT_EQ(Trs | Snt, test::attribute_of(n.node.read("transit/1.msg")));
    EXPECT_TRUE(has(log, platform::separator + std::string("1.msg renamed to ") + test::configured(n.node.path("john")) +
                             platform::separator + made("8.msg") + "\n"))
        << log;
}

TEST(Netmail, DemoModeMarksDeletesAndMovesNothing) {
    Node n("DEMOMODE\nKILLSENT ALL\nSTUPID\n");
    n.node.mkdir("moved");
    n.node.mkdir("bad");
    n.configure("MOVETO " + n.node.path("moved") + " *\nBADMAIL " + n.node.path("bad") + "\n");
    // KillSent under KILLSENT ALL would normally delete this message, and MOVETO * would normally
    // move it. Demo mode alone has to keep it in place.
    test::StoredMessage accepted = n.message(5030, 1, KillSent);
    n.add("1.msg", accepted);
    n.add("2.msg", n.message(9999, 1));
    std::string log = n.run();
    EXPECT_TRUE(has(log, "   File: 1.msg ")) << log;
    EXPECT_EQ(accepted.encode(), n.stored("1.msg"));   // not marked sent, not deleted, not moved
    EXPECT_TRUE(n.node.list("moved").empty());
    EXPECT_EQ(std::vector<std::string>({made("1.msg")}), n.node.list("bad"));   // refused: still to bad mail
    // Looked at again, and spooled again, by the next run.
    EXPECT_TRUE(has(n.run("2026-12-16 12:00:00"), "   File: 1.msg "));
}

// A refused message stays and is logged whenever it is looked at: the log
// shows which messages a run looked at.
TEST(Netmail, ScanMarkerSameDayAndNextDay) {
    if (!test::fake_time_supported()) GTEST_SKIP() << "runs at a fake time need faketime (POSIX)";
    Node n;
    test::StoredMessage locked = n.message(5030, 1);
    locked.text += test::flags_line("LOK");
    n.add("1.msg", locked);
    n.add("2.msg", locked);
    // The two stamps lie an hour either side of the 10:00 marker set below, so a same-day scan
    // must skip the first message and take the second.
    n.node.touch("netmail/1.msg", kTen - 3600);   // 09:00
    n.node.touch("netmail/2.msg", kTen + 3600);   // 11:00

    std::string first = n.run("2026-12-16 10:00:00");   // no marker: every message
    EXPECT_TRUE(has(first, "File: 1.msg") && has(first, "File: 2.msg")) << first;
    EXPECT_TRUE(n.node.exists("scaninfo.kiv"));

    // The stamp is set by hand because file stamps stay real while kiv runs at a fake time; the
    // one left by the first run would not fit the comparison.
    n.node.touch("scaninfo.kiv", kTen);   // the last scan began at 10:00
    std::string same_day = n.run("2026-12-16 12:00:00");
    EXPECT_FALSE(has(same_day, "File: 1.msg")) << same_day;
    EXPECT_TRUE(has(same_day, "File: 2.msg")) << same_day;

    // Set again in case the second run changed it. 1.msg is still older than the marker, so only
    // the change of day can bring it back.
    n.node.touch("scaninfo.kiv", kTen);
    std::string next_day = n.run("2026-12-17 08:00:00");   // first scan of the day: every message
    EXPECT_TRUE(has(next_day, "File: 1.msg") && has(next_day, "File: 2.msg")) << next_day;
}

TEST(Netmail, LastreadLoweredAndKept) {
    Node n;
    n.node.mkdir("second");
    n.configure("NETMAIL " + n.node.path("second") + "\n");
    // Four bytes, lowest first: 20 becomes 14 00 00 00 in hex.
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    // Mail to this system is left in the folder, so the highest number stays 12. It must be found
    // by value, since "7.msg" sorts after "12.msg" as text.
    for (const char* name : {"1.msg", "7.msg", "12.msg"}) n.add(name, n.message(5020, 52));   // to this system
    n.node.write("netmail/LASTREAD", le32(20));
    test::write_message(n.node, "second/12.MSG", n.message(5020, 52));
    n.node.write("second/lastread", le32(5));
    n.run();
    // 20 lies beyond the highest message and is lowered to 12. In the second folder 5 is below 12
    // and must not be raised.
    EXPECT_EQ(le32(12), n.node.read("netmail/LASTREAD"));
    EXPECT_EQ(le32(5), n.node.read("second/lastread"));
}

}  // namespace

#ifndef _WIN32
// Marked messages are held open in batches; under a low open-file limit the
// batch shrinks to fit it, and every message is still packed and marked.
TEST(Netmail, LowOpenFileLimitMarksEveryMessage) {
    Node n;
    constexpr int kMessages = 120;
    for (int i = 1; i <= kMessages; ++i) n.add(std::to_string(i) + ".msg", n.message(5030, 1));
    // The limit is set in the child shell, so kiv inherits it while the test process keeps its
    // own. The && chain makes the status nonzero if any step fails.
    const std::string command = "cd '" + n.node.path(".") + "' && ulimit -n 40 && TZ=UTC ./kiv >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(command.c_str()));
    // The name is the routed destination in hex: 13a6 is 5030 and 0001 is node 1. All 120 messages
    // must end up in this one packet.
    test::Packet p = test::read_packet(n.node.path("out/13a60001.out"));
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_EQ(size_t(kMessages), p.messages.size());
    for (int i = 1; i <= kMessages; ++i)
        EXPECT_EQ(Snt, test::attribute_of(n.stored(std::to_string(i) + ".msg")) & Snt) << i;
}
#endif
