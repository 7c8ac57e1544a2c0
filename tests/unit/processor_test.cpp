// The message processor, called directly with a spool on a temporary path.
#include <gtest/gtest.h>

#include "netmail/processor.h"
#include "platform/platform.h"
#include "support/message.h"
#include "support/node.h"
#include "support/packet.h"

namespace {

// 2026-12-16 10:20:30 UTC, a Wednesday.
const time_t kNow = 1797416430;
// The stamp 20261216.102030 is kNow written as year, month and day, then hour, minute and second.
// The version text comes from the platform layer, so the expected line follows the build it is
// tested on.
const std::string kNewVia = "\x01Via 2:5020/52.0 @20261216.102030 Kiv " + std::string(platform::version_text);
const std::string kOldVia =
    "\x01Via Kiv " + std::string(platform::version_text) + " at 2:5020/52.0, Wed 16 Dec 2026 10:20 UTC";

// Builds a rule with a single mask. With mask_count at 1 only masks[0] is filled in, and -1 in a
// mask field stands for any value: {2, -1, -1, -1} takes all of zone 2.
RouteRule rule_for(AddressMask mask, RuleKind kind = NetmailRule) {
    RouteRule r;
    r.kind = kind;
    r.mask_count = 1;
    r.masks[0] = mask;
    return r;
}

// Each instance has its own temporary node, so a test or table case that makes a new one starts
// with an empty folder, spool and log. The log is declared after the node and is therefore
// destroyed before it.
struct Processor {
    test::TempNode node;
    Settings settings;
    Log log;
    std::string folder;

    Processor() {
        node.mkdir("netmail");
        folder = node.path("netmail");
        // This is the system's own address. It appears in the expected Via lines and decides which
        // messages count as addressed to this system.
        settings.addresses[0] = {2, 5020, 52, 0};
        settings.bundle_path = node.path("bundle.kiv");
        // The default route covers zone 2 only, so a message to another zone needs a further rule
        // before it can be spooled.
        settings.route_rules.push_back(rule_for({2, -1, -1, -1}));
        log.open(node.path("kiv.log"));
    }

    // Writes netmail/<name> and processes it with a spool of its own.
    void process(const test::StoredMessage& m, const std::string& name = "1.msg") {
        test::write_message(node, "netmail/" + name, m);
        process_existing(name);
    }
    // Opens a new writer on the same bundle path for every message and closes it again, so
    // records() reads a finished file. A second call adds to the records of the first. The fixed
    // kNow keeps the Via text predictable.
    void process_existing(const std::string& name) {
        SpoolWriter spool(settings.bundle_path, log);
        process_message(settings, log, spool, folder, name, kNow);
        spool.close();
    }
    std::vector<test::PackedMessage> records() { return test::decode_spool(node.read("bundle.kiv")).records; }
    // The log stays open for the life of the fixture, so it is flushed before the file is read
    // back.
    std::string log_text() {
        log.flush();
        return test::lf_lines(node.read("kiv.log"));
    }
};

// Follows one message through the whole accepted path: log line, spooled record, and the sent mark
// in the stored file. It runs once for each Via style because only the end of the text differs.
TEST(ProcessMessage, AcceptedMessageIsSpooledAndMarkedSent) {
    for (bool new_style : {false, true}) {
        SCOPED_TRACE(new_style ? "new Via style" : "old Via style");
        Processor p;
        p.settings.new_via_style = new_style;
        test::StoredMessage m;
        m.attribute = 0x0101;   // Pvt Loc
        // A cost other than zero shows two things below: the spooled record carries 0, while the
        // stored file keeps its 77.
        m.cost = 77;
        m.date = "16 Dec 26  10:00";   // shorter than 19: padded with blanks
        m.times_read = 5;
        m.reserved = "ABCDEFGH";
        m.reply_to = 3;
        m.next_reply = 4;
        m.text = "Hello\rWorld";
        // The encoded bytes are kept from before processing, for the byte by byte comparison at
        // the end.
        std::string before = m.encode();
        p.process(m);

        EXPECT_EQ("   File: 1.msg from: John Sender (2:5020/52.0) to Jane Receiver (2:5030/1.0) Pvt Loc\n",
                  p.log_text());
        auto records = p.records();
        ASSERT_EQ(1u, records.size());
        const test::PackedMessage& r = records[0];
        EXPECT_EQ(2, r.message_type);
        EXPECT_EQ(52, r.orig_node);
        EXPECT_EQ(1, r.dest_node);
        EXPECT_EQ(5020, r.orig_net);
        EXPECT_EQ(5030, r.dest_net);
        EXPECT_EQ(0x0101, r.attribute);
        EXPECT_EQ(0, r.cost);
        // The date has 16 characters, so three blanks bring it to the 19 of the packed field.
        EXPECT_EQ("16 Dec 26  10:00   ", r.date_time);
        EXPECT_EQ("Jane Receiver", r.to);
        EXPECT_EQ("John Sender", r.from);
        EXPECT_EQ("Test", r.subject);
        // The text ends in "World" without a CR, so one is added before the Via line; otherwise
        // the Via would run on from the last line of the text.
        EXPECT_EQ("Hello\rWorld\r" + (new_style ? kNewVia : kOldVia), r.text);

        // Marked sent: the attribute word alone changed, every other byte kept.
        std::string after = p.node.read("netmail/1.msg");
        ASSERT_EQ(before.size(), after.size());
        // 0x0101 with the sent bit 0x0008 added gives 0x0109; the private and local bits stay set.
        EXPECT_EQ(0x0109, test::attribute_of(after));
        // The attribute word takes bytes 186 and 187 of the stored file, so the comparison covers
        // bytes 0 to 185 here and everything from 188 on in the next line.
        EXPECT_EQ(before.substr(0, 186), after.substr(0, 186));
        EXPECT_EQ(before.substr(188), after.substr(188));
    }
}

// Checks where the text ends and how overlong header fields are cut. The Via line must begin on a
// line of its own whatever the last byte of the text is.
TEST(ProcessMessage, TextEndsAndFields) {
    struct Case {
        const char* name;
        std::string text;
        bool nul;
        std::string spooled;   // before the Via line
    };
    // A CR is added unless the text is empty or its last byte is already a CR. An LF does not
    // count as a line end, so "abc\n" becomes "abc\n\r". Strings with an inner NUL or raw bytes
    // are given their length, 12 for the one with bytes after the NUL, so that the constructor
    // does not stop early.
    const Case cases[] = {
        {"empty text", "", true, ""},
        {"ends in CR", "abc\r", true, "abc\r"},
        {"no CR at end", "abc", true, "abc\r"},
        {"LF at end", "abc\n", true, "abc\n\r"},
        {"no NUL at all", "abc\r", false, "abc\r"},
        {"bytes after the NUL", std::string("abc\0\x01TOPT 5\r", 12), true, "abc\r"},
        {"binary bytes pass", std::string("\x01\xff\x8d\r\n\x7f", 6), true, std::string("\x01\xff\x8d\r\n\x7f\r", 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Processor p;
        test::StoredMessage m;
        m.text = c.text;
        m.nul = c.nul;
        m.date = "12345678901234567890";   // fills the field without NUL: 19 kept
        m.to = std::string(40, 'T');       // fills the field without NUL: 35 kept
        p.process(m);
        auto records = p.records();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(c.spooled + kOldVia, records[0].text);
        EXPECT_EQ("1234567890123456789", records[0].date_time);
        EXPECT_EQ(std::string(35, 'T'), records[0].to);
    }
    // A megabyte text is spooled whole.
    Processor p;
    // 1 << 20 is 1048576 characters, and the CR after them makes 1048577. As the text already ends
    // in CR nothing is added, and the record must be exactly the text followed by the Via line.
    test::StoredMessage m;
    m.text = std::string(1 << 20, 'x') + "\r";
    p.process(m);
    auto records = p.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(m.text + kOldVia, records[0].text);
}

// A message stays where it is, with no record, no log line and no change to the file, when its
// destination is one of our addresses or it is already marked sent or received.
TEST(ProcessMessage, MessagesForThisSystemAndSentOnesStay) {
    struct Case {
        const char* name;
        // The case gives only net and node here. The zone comes from an INTL line in the text or,
        // without one, from the main address, and the point from a TOPT line.
        int16_t dest_net, dest_node;
        std::string text;
        uint16_t attribute;
        bool spooled;
    };
    // The INTL pair shows that net and node alone do not decide: 5020/52 is ours in zone 2 but not
    // in zone 3. In the TOPT pair the last TOPT counts, so the cut off one resets point 1 to 0 and
    // the message is ours again.
    const Case cases[] = {
        {"main address, zone from main", 5020, 52, "Hi\r", 0, false},
        {"second address", 5020, 999, "Hi\r", 0, false},
        {"INTL names zone 2", 5020, 52, test::intl_line("2:5020/52", "2:5030/1"), 0, false},
        {"INTL names another zone", 5020, 52, test::intl_line("3:5020/52", "2:5030/1"), 0, true},
        {"a point of the node", 5020, 52, test::topt_line(1), 0, true},
        // The NUL after "TOPT " is no number: point 0, this system.
        {"a point, then a TOPT cut off by the end of the text", 5020, 52, test::topt_line(1) + "\x01TOPT ", 0, false},
        {"already sent", 5030, 1, "Hi\r", 0x0008, false},
        {"received", 5030, 1, "Hi\r", 0x0004, false},
        {"a free address entry is none of ours", 0, 0, test::intl_line("0:0/0", "2:5030/1"), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Processor p;
        p.settings.addresses[1] = {2, 5020, 999, 0};
        // Routes every destination, so that the zone 3 and zone 0 cases are spooled once they are
        // found not to be ours. Without it they would be refused for lack of a route, and the test
        // could not tell the two outcomes apart.
        p.settings.route_rules.push_back(rule_for({-1, -1, -1, -1}));
        test::StoredMessage m;
        m.dest_net = c.dest_net;
        m.dest_node = c.dest_node;
        m.text = c.text;
        m.attribute = c.attribute;
        p.process(m);
        // The record, the log line and the changed file must agree: a message is either handled in
        // all three respects or in none.
        EXPECT_EQ(c.spooled ? 1u : 0u, p.records().size());
        EXPECT_EQ(c.spooled, !p.log_text().empty());
        EXPECT_EQ(c.spooled, p.node.read("netmail/1.msg") != m.encode());
    }
}

// A refused message gets the first reason that applies and no other, is not spooled, and stays
// unchanged because this fixture sets no BADMAIL folder.
TEST(ProcessMessage, RefusedWithTheFirstReason) {
    struct Case {
        const char* name;
        uint16_t attribute;
        std::string subject;
        std::string text;
        int16_t dest_net;
        const char* reason;   // nullptr: accepted
    };
    // A Via line with this system's own address, stamped twenty minutes before kNow, shows that
    // the message has passed through here already.
    const std::string own_via = "\x01Via 2:5020/52.0 @20261216.100000 Kiv v0.93k/LNX\r";
    // The last two cases fix the order of the checks: the attach path comes before the loop check,
    // and the loop check before deny. Changing that order changes the reason the sysop reads.
    // Attribute 0x0010 marks a file attach, and 0x0110 is an attach that is also local, which may
    // name any path.
    const Case cases[] = {
        {"attach outside FILEPATH", 0x0010, "/etc/passwd", "Hi\r", 5030, " -> invalid attach path"},
        {"attach climbing out with ..", 0x0010, "/srv/files/../../etc/passwd", "Hi\r", 5030,
         " -> invalid attach path"},
        {"attach inside FILEPATH", 0x0010, "/SRV/files/a.zip", "Hi\r", 5030, nullptr},
        {"own local attach anywhere", 0x0110, "/etc/hosts", "Hi\r", 5030, nullptr},
        {"loop", 0, "x", own_via, 5030, " -> loop-mail detected"},
        {"denied", 0, "x", "Hi\r", 6000, " -> delivery denied"},
        {"no route", 0, "x", test::intl_line("3:5030/1", "2:5020/52"), 5030, " -> invalid destination"},
        {"file rule does not route netmail", 0, "x", "Hi\r", 7000, " -> invalid destination"},
        {"file rule routes an attach", 0x0010, "/srv/files/a.zip", "Hi\r", 7000, nullptr},
        {"locked", 0, "x", test::flags_line("DIR LOK"), 5030, " -> message locked"},
        {"every reason: attach path is first", 0x0010, "/etc/passwd",
         test::intl_line("3:6000/1", "2:5020/52") + own_via + test::flags_line("LOK"), 6000,
         " -> invalid attach path"},
        {"loop before deny", 0, "x", own_via + test::flags_line("LOK"), 6000, " -> loop-mail detected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Processor p;
        p.settings.loop_check = 1;
        p.settings.file_paths = {"/SRV/FILES"};
        p.settings.deny_masks = {{2, 6000, -1, -1}};
        // Net 6000 has a route, so its refusal can only come from the deny mask. Net 7000 is
        // reached by a file rule alone, so an attach to it is accepted and plain netmail is not.
        p.settings.route_rules = {rule_for({2, 5030, -1, -1}), rule_for({2, 6000, -1, -1}),
                                  rule_for({2, 7000, -1, -1}, FileRule)};
        test::StoredMessage m;
        m.attribute = c.attribute;
        m.subject = c.subject;
        m.text = c.text;
        m.dest_net = c.dest_net;
        p.process(m);
        std::string log = p.log_text();
        // A refusal is reported after the message's line, on a line of its
        // own that also reaches the error output.
        const size_t report_at = log.find("\n " KIV_MARK_ERROR " Refused : ");
        const std::string report = report_at == std::string::npos ? "" : log.substr(report_at);
        // Without a report, report_at is npos and the whole log is kept. A report begins with a
        // line break of its own, so what is left still ends with the newline of the message's
        // line.
        log = log.substr(0, report_at);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ('\n', log.back());
        std::string tail = log.substr(0, log.size() - 1);
        if (c.reason) {
            // The reason is printed in both places, but the report drops its leading " -> ", hence
            // the offset of 4.
            EXPECT_EQ(report, "\n " KIV_MARK_ERROR " Refused : " + platform::join_path(p.folder, "1.msg") + ": " +
                                  std::string(c.reason + 4) + ", left in place: no BADMAIL folder is set\n");
            EXPECT_EQ(std::string(c.reason), tail.substr(tail.size() - std::string(c.reason).size()));
            EXPECT_EQ(1u, std::count(log.begin(), log.end(), '>')) << log;   // only the first reason
            EXPECT_EQ(0u, p.records().size());
            EXPECT_EQ(m.encode(), p.node.read("netmail/1.msg"));   // left as it is
        } else {
            EXPECT_EQ(std::string::npos, log.find(" -> ")) << log;
            EXPECT_EQ(report, "");
            EXPECT_EQ(1u, p.records().size());
        }
    }
}

// Refused messages are renumbered into the BADMAIL folder, so files already there are not
// overwritten.
TEST(ProcessMessage, RefusedMessageGoesToBadmail) {
    Processor p;
    p.node.mkdir("bad");
    p.node.write("bad/7.msg", "x");
    // The folder is made in lower case and configured in upper case, so the path has to be matched
    // to the real folder whatever its case.
    p.settings.badmail_path = upper_ascii(p.node.path("bad"));
    test::StoredMessage m;
    m.text = test::flags_line("LOK");
    test::write_message(p.node, "netmail/1.msg", m);
    test::write_message(p.node, "netmail/2.msg", m);
    p.process_existing("1.msg");
    p.process_existing("2.msg");
    // Each message takes the highest number in the folder plus one: 7 is there, the first becomes
    // 8 and the second 9.
    EXPECT_EQ(std::vector<std::string>({"7.msg", platform::name_case("8.msg"), platform::name_case("9.msg")}), p.node.list("bad"));
    EXPECT_EQ(m.encode(), p.node.read("bad/8.msg"));
    EXPECT_TRUE(p.node.list("netmail").empty());
    EXPECT_NE(std::string::npos,
              p.log_text().find("    File: " + platform::join_path(p.folder, "1.msg") + " renamed to " +
                                platform::join_path(platform::resolve(p.settings.badmail_path), platform::name_case("8.msg")) + "\n"));

    // BADMAIL naming the netmail folder itself, in another spelling: stays.
    Processor q;
    // The upper case and the trailing "/." both name the netmail folder itself. Only a comparison
    // of the resolved folders can see this; a move would give the message a new number in the same
    // folder.
    q.settings.badmail_path = upper_ascii(q.folder) + "/.";
    q.process(m);
    EXPECT_EQ(std::vector<std::string>({"1.msg"}), q.node.list("netmail"));
}

// Deletion needs the kill bit 0x0080 together with a KILLSENT setting that fits the message.
TEST(ProcessMessage, KillSent) {
    struct Case {
        int16_t kill_sent;
        uint16_t attribute;
        bool deleted;
    };
    const uint16_t ks = 0x0080, trs = 0x0020, loc = 0x0100;
    // Setting 1 takes transit messages, 2 local ones and 3 both kinds as well as messages with
    // neither bit. Without the kill bit even setting 3 deletes nothing, as the last case shows.
    const Case cases[] = {
        {0, ks | trs | loc, false}, {1, ks | trs, true},  {1, ks | loc, false}, {2, ks | loc, true},
        {2, ks | trs, false},       {3, ks, true},        {3, trs | loc, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "KILLSENT " << c.kill_sent << " attribute " << c.attribute);
        Processor p;
        p.settings.kill_sent = c.kill_sent;
        test::StoredMessage m;
        m.attribute = c.attribute;
        p.process(m);
        EXPECT_EQ(1u, p.records().size());   // spooled first in every case
        EXPECT_EQ(!c.deleted, p.node.exists("netmail/1.msg"));
        EXPECT_EQ(c.deleted, p.log_text().find("     Delete sent 1.msg -> Success\n") != std::string::npos);
    }
    // A message sent in an earlier run is deleted without being spooled again.
    Processor p;
    p.settings.kill_sent = 3;
    test::StoredMessage m;
    // 0x0088 is kill and sent together. The message is passed over for spooling but still goes
    // through the deletion step, so the log holds the delete line and no "File:" line.
    m.attribute = ks | 0x0008;
    p.process(m);
    EXPECT_FALSE(p.node.exists("netmail/1.msg"));
    EXPECT_EQ(0u, p.records().size());
    EXPECT_EQ("     Delete sent 1.msg -> Success\n", p.log_text());
}

// Rules are tried in the order of the list and the first that fits takes the message. All cases
// share one fixture, so the expected numbers depend on the cases before them.
TEST(ProcessMessage, MoveRules) {
    Processor p;
    p.node.mkdir("to_john");
    p.node.mkdir("short");
    p.node.mkdir("transit");
    p.node.write("to_john/7.msg", "old");
    // Upper-cases the folder, so that moving also depends on finding the real folder whatever its
    // case. An empty pattern list gives a count of 0, as the transit rule uses it.
    auto rule = [&](int16_t type, const std::string& dir, std::vector<std::string> patterns) {
        MoveRule r;
        r.rule_type = type;
        r.folder = upper_ascii(p.node.path(dir));
        r.pattern_count = int16_t(patterns.size());
        for (size_t i = 0; i < patterns.size(); ++i) r.patterns[i] = patterns[i];
        return r;
    };
    // The patterns are in upper case with underscores for blanks, so the names must be brought to
    // that form before matching: "john smith" is compared as "JOHN_SMITH" and fits "JOHN_*".
    p.settings.move_rules = {rule(2, "to_john", {"NOBODY", "JOHN_*"}), rule(3, "short", {"??"}),
                             rule(4, "transit", {}), rule(9, "transit", {"*"}), rule(1, "to_john", {"*SENDER"})};
    struct Case {
        const char* name;
        std::string from, to, subject;
        uint16_t attribute;
        std::string moved_to;
    };
    const Case cases[] = {
        {"MOVETO, second pattern", "a", "john smith", "x", 0, "to_john/8.msg"},
        {"MOVESUBJ two characters", "a", "x", "ab", 0, "short/1.msg"},
        {"MOVETRANSIT once sent", "a", "x", "abc", 0x0020, "transit/1.msg"},
        {"unknown rule type passed over, MOVEFROM with its own cache", "Big Sender", "x", "abc", 0,
         "to_john/9.msg"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::StoredMessage m;
        m.from = c.from;
        m.to = c.to;
        m.subject = c.subject;
        m.attribute = c.attribute;
        std::string name = std::to_string(++n) + ".msg";
        p.process(m, name);
        EXPECT_FALSE(p.node.exists("netmail/" + name));
        ASSERT_TRUE(p.node.exists(c.moved_to));
        // The moved copy carries the sent bit, so a later scan of the target folder would not send
        // it again.
        EXPECT_EQ(0x0008, test::attribute_of(p.node.read(c.moved_to)) & 0x0008);
    }
    EXPECT_EQ(std::vector<std::string>({"7.msg", platform::name_case("8.msg"), platform::name_case("9.msg")}), p.node.list("to_john"));
}

// In demo mode messages are spooled, but the stored files keep every byte and their place. The
// kill setting with attribute 0x0080 and the "*" move rule would otherwise each remove them from
// the folder.
TEST(ProcessMessage, DemoModeMarksNothing) {
    Processor p;
    p.settings.demo_mode = 1;
    p.settings.kill_sent = 3;
    p.node.mkdir("moved");
    p.node.mkdir("bad");
    p.settings.badmail_path = p.node.path("bad");
    MoveRule r;
    r.rule_type = 2;
    r.folder = p.node.path("moved");
    r.pattern_count = 1;
    r.patterns[0] = "*";
    p.settings.move_rules = {r};
    test::StoredMessage m;
    m.attribute = 0x0080;
    p.process(m, "1.msg");
    p.process(m, "2.msg");
    EXPECT_EQ(2u, p.records().size());
    EXPECT_EQ(m.encode(), p.node.read("netmail/1.msg"));
    EXPECT_EQ(m.encode(), p.node.read("netmail/2.msg"));
    EXPECT_TRUE(p.node.list("moved").empty());
    // A refused message still goes to bad mail.
    m.text = test::flags_line("LOK");
    p.process(m, "3.msg");
    EXPECT_EQ(std::vector<std::string>({platform::name_case("1.msg")}), p.node.list("bad"));
}

// A file shorter than a header is reported and put aside like a refused
// message; the scan goes on with the next one.
TEST(ProcessMessage, ShortMessageIsReportedAndPutAside) {
    for (bool badmail : {true, false}) {
        SCOPED_TRACE(badmail ? "with BADMAIL" : "without BADMAIL");
        Processor p;
        if (badmail) {
            p.node.mkdir("bad");
            p.settings.badmail_path = p.node.path("bad");
        }
        // 189 bytes reach past the attribute word at 186 but are still too few for a header, so
        // being able to read the attribute is not enough for a file to be accepted.
        const std::string cut = std::string(189, 'x');
        p.node.write("netmail/1.msg", cut);
        p.process_existing("1.msg");
        test::StoredMessage m;
        p.process(m, "2.msg");
        const std::string report = "\n " KIV_MARK_ERROR " Fatal error : " + platform::join_path(p.folder, "1.msg") + " -> Bad message\n";
        // Only the start of the log is compared, because the lines about putting the file aside
        // and about the second message follow the report.
        EXPECT_EQ(p.log_text().substr(0, report.size()), report);
        EXPECT_EQ(p.node.read(badmail ? "bad/1.msg" : "netmail/1.msg"), cut);
        const std::vector<std::string> left =
            badmail ? std::vector<std::string>{"2.msg"} : std::vector<std::string>{"1.msg", "2.msg"};
        EXPECT_EQ(p.node.list("netmail"), left);
        EXPECT_EQ(p.records().size(), 1u);   // the next message was spooled
    }
}

// The file is never created, so opening it fails. The report is the whole log, and the call
// returns normally.
TEST(ProcessMessage, UnopenableMessageIsReportedAndSkipped) {
    Processor p;
    p.process_existing("9.msg");
    EXPECT_EQ("\n " KIV_MARK_ERROR " Fatal error : " + platform::join_path(p.folder, "9.msg") + " -> No such file or directory\n",
              p.log_text());
    // The spool writer was opened and closed without a record, and that must not leave a bundle
    // file behind.
    EXPECT_FALSE(p.node.exists("bundle.kiv"));
}

// ---------------------------------------------------------------- helpers

TEST(AttachPath, InsideTheFolderOnly) {
    const std::vector<std::string> folders = {"/SRV/FILES", "/OUT/"};
    struct Case {
        const char* path;
        bool allowed;
    };
    // Paths are reduced before they are compared: "/srv/files/sub/../a.zip" becomes
    // "/srv/files/a.zip" and is inside, while "/srv/files/../../etc/passwd" becomes "/etc/passwd"
    // and is not. The match must also end at a separator, or "/srv/filesx" would pass as
    // "/srv/files".
    const Case cases[] = {
        {"/srv/files/a.zip", true},
        {"/SRV/FILES/A.ZIP", true},
        {"/srv//files/./a.zip", true},
        {"/srv/files/sub/../a.zip", true},
        {"/../srv/files/a.zip", true},          // ".." at the root stays at the root
        {"/out/x", true},                       // a folder written with its separator
        {"/srv/files/../secret", false},
        {"/srv/files/../../etc/passwd", false},
        {"/srv/files/sub/../../x", false},
        {"/srv/filesx/a.zip", false},           // a sibling that only begins alike
        {"/srv/files", false},                  // the folder itself
        {"/srv/files/..", false},
        {"srv/files/a.zip", false},             // relative
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.allowed, attach_path_allowed(c.path, folders)) << c.path;
}

TEST(MatchWildcard, Table) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // The table keeps only the c_str() pointer, so this string has to outlive it. Seventy times A
    // without an X makes a matcher that tries every split between the stars run practically
    // without end.
    const std::string many_a(70, 'A');
    // A star takes any run of characters, an empty one included, and a question mark exactly one.
    // The whole text must be used up, so "*A*B" fails on "XAYABC". Case counts here; callers have
    // to upper-case the text first.
    const Case cases[] = {
        {"JOHN_*", "JOHN_SMITH", true}, {"JOHN_*", "JOHN", false},  {"??", "AB", true},
        {"??", "ABC", false},           {"??", "A", false},         {"*", "", true},
        {"**A", "BBA", true},           {"*A*B", "XAYAB", true},    {"*A*B", "XAYABC", false},
        {"A?C", "ABC", true},           {"abc", "ABC", false},      {"", "", true},
        {"", "A", false},               {"A*", "A", true},          {"*A*A*A*A*A*A*A*A*A*A*A*A*A*A*X", many_a.c_str(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.match, match_wildcard(c.pattern, c.text)) << c.pattern << " " << c.text;
}

TEST(HighestMessageNumber, Table) {
    test::TempNode node;
    node.mkdir("m");
    EXPECT_EQ(0, highest_message_number(node.path("m")));
    // Only names that are a plain number before the extension count. "99.txt" has the wrong
    // extension, and "-40.msg" and "x5.msg" do not begin with a digit, so 12 remains the highest.
    for (const char* name : {"1.msg", "7.MSG", "12.msg", "README.MSG", "-40.msg", "99.txt", "x5.msg"})
        node.write(std::string("m/") + name, "");
    node.mkdir("m/500.msg");   // a folder does not count
    EXPECT_EQ(12, highest_message_number(node.path("m")));
    node.write("m/40000.msg", "");   // beyond 16 bits
    // 40000 does not fit a signed 16-bit number, whose limit is 32767, so the result needs a wider
    // type. The folder is also found under the upper-case name.
    EXPECT_EQ(40000, highest_message_number(node.path("M")));
    // A missing folder gives 0 just as an empty one does, so the result alone does not tell a
    // caller whether the folder exists.
    EXPECT_EQ(0, highest_message_number(node.path("missing")));
}

// Each blank becomes one underscore in place. Double, leading and trailing blanks are kept as
// such, so the length does not change.
TEST(SpacesToUnderscores, ReplacesEveryBlank) {
    std::string s = " john  smith ";
    spaces_to_underscores(s);
    EXPECT_EQ("_john__smith_", s);
}

}  // namespace
