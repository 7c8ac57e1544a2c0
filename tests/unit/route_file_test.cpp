// The route file reader: keywords and their tables, reports with line
// numbers, event blocks at chosen times, hub marker expansion, the route
// statistics log and malformed input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "nodelist/nodelist.h"
#include "platform/platform.h"
#include "route/route_file.h"
#include "support/node.h"

namespace {

// Wednesday 17 February 1999, 10:30:00 UTC.
const time_t kWednesday = 919247400;

// One instance is one isolated set-up: its own directory, settings and log. The index is missing
// until index() is called, and a route file that needs hub routing then ends the process, so tests
// with such lines call index() before read(). Tables start again with each read(), which lets one
// instance serve several reads.
struct Reader {
    test::TempNode node;
    Settings settings;
    Log log;
    std::string out;   // console output of the last read

    Reader() {
        // EVENT windows are compared with local time, so the zone is fixed to make kWednesday read
        // as 10:30 on any machine. The change applies to the whole process and is not undone.
        setenv("TZ", "UTC", 1);
        tzset();
        // Short addresses in the route text are completed from this one: "5" becomes 2:5020/5.
        settings.addresses[0] = {2, 5020, 52, 0};
        settings.route_path = node.path("route.kiv");
        settings.node_index_path = node.path("node_idx.kiv");
    }
    // Reads text as the route file; returns the reports as "line: text".
    std::vector<std::string> read(const std::string& text, time_t now = kWednesday) {
        // Each call replaces the whole file, so line numbers in the reports start from 1 again.
        node.write("route.kiv", text);
        // The capture must start before the reader runs and end right after it. Code that already
        // has the error output captured, such as a death test, cannot call read().
        testing::internal::CaptureStderr();
        read_route_file(settings, log, now);
        out = testing::internal::GetCapturedStderr();
        std::vector<std::string> reports;
        // The marker starts with the line break that opens a report, so a match is found only at
        // the start of an output line.
        const std::string marker = "\n " KIV_MARK_ERROR " Route file error at line ";
        for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
            // start lies behind the marker's own line break, so end is the end of the report line.
            // The route file line shown below it is left out.
            size_t start = at + marker.size(), end = out.find('\n', start);
            std::string report = out.substr(start, end - start);
            // Splits at the first separator, so "4 : Undefined keyword" becomes "4: Undefined
            // keyword".
            size_t colon = report.find(" : ");
            reports.push_back(report.substr(0, colon) + ": " + report.substr(colon + 3));
        }
        return reports;
    }
    // A nodelist index compiled from text.
    void index(const std::string& nodelist) {
        // The compiler takes its input from nodelist_path and leaves the index at node_idx.kiv,
        // where read() later needs it. Its progress output is captured and dropped to keep the
        // test output readable.
        node.write("NODELIST.001", nodelist);
        settings.nodelist_path = node.path("NODELIST.001");
        testing::internal::CaptureStdout();
        compile_nodelist(settings, log);
        testing::internal::GetCapturedStdout();
    }
};

using Reports = std::vector<std::string>;

FtnAddress A(int zone, int net, int node, int point) {
    return {int16_t(zone), int16_t(net), int16_t(node), int16_t(point)};
}

// Only the first mask_count entries belong to the rule. Copying just these lets a rule be compared
// with a plain list.
std::vector<FtnAddress> masks_of(const RouteRule& rule) {
    return std::vector<FtnAddress>(rule.masks.begin(), rule.masks.begin() + rule.mask_count);
}

TEST(ReadRouteFile, KeywordsFillTheirTables) {
    Reader r;
    // The HUBNORM line below is fatal without an index, even though it uses no hub marker.
    r.index("Zone,2\nHost,5020\n,1\n");
    EXPECT_EQ(r.read("; route file\n"
                     "ROUTEDIR 2:5020/1 2:5020/* 2:5021/10.5\n"
                     "routenorm 1:123/45.6 1:*\t; tabs and comments\n"
                     "ROUTECRASH 2:5020/2\n"
                     "ROUTEHOLD 3:640/10 3:*\n"
                     "ROUTEIMM 5\n"
                     "HUBNORM 2:5030/* 2:5031/*\n"
                     "FILECRASH 2:5020/3 2:5022/*\n"
                     "FILEDIR 2:5020/4\n"
                     "NOREPACK 2:5020/7 2:5020/8.*\n"
                     "DENY 2:5020/666\n"
                     "CHANGEHOLD 2:5020/1 2:5020/2.*\n"
                     "CHANGEIMM 2:5020/3\n"
                     "POLL 2:5020/1 2:5020/2.3\n"
                     "POLLIMM 3\n"
                     "POLLDIR 4\n"
                     "MYPOINTS crash\n"
                     "MYPOINTS HOLD\n"
                     "KILLEMPTY with words\n"
                     "CRASHBOSS\n"),
              Reports{});
    // Route, hub and file lines share one table in file order and are told apart by kind.
    const auto& rules = r.settings.route_rules;
    // The loop below indexes expected[] by the rule number, so a wrong size has to stop the test
    // here.
    ASSERT_EQ(rules.size(), 8u);
    // An omitted point differs by position: a target gets point 0, a mask gets -1 and so covers
    // the node's points. A HUB line has no target, so its target is all -1 and its first address
    // is already a mask.
    struct Expected {
        Flavour flavour;
        RuleKind kind;
        FtnAddress target;
        std::vector<FtnAddress> masks;
    } expected[] = {
        {Flavour::Direct, NetmailRule, A(2, 5020, 1, 0), {A(2, 5020, -1, -1), A(2, 5021, 10, 5)}},
        {Flavour::Normal, NetmailRule, A(1, 123, 45, 6), {A(1, -1, -1, -1)}},
        {Flavour::Crash, NetmailRule, A(2, 5020, 2, 0), {}},
        {Flavour::Hold, NetmailRule, A(3, 640, 10, 0), {A(3, -1, -1, -1)}},
        {Flavour::Immediate, NetmailRule, A(2, 5020, 5, 0), {}},
        {Flavour::Normal, NetmailRule, A(-1, -1, -1, -1), {A(2, 5030, -1, -1), A(2, 5031, -1, -1)}},
        {Flavour::Crash, FileRule, A(2, 5020, 3, 0), {A(2, 5022, -1, -1)}},
        {Flavour::Direct, FileRule, A(2, 5020, 4, 0), {}},
    };
    for (size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rules[i].flavour, expected[i].flavour);
        EXPECT_EQ(rules[i].kind, expected[i].kind);
        EXPECT_EQ(rules[i].target, expected[i].target);
        EXPECT_EQ(masks_of(rules[i]), expected[i].masks);
    }
    // Here a mask without a point gets point 0, unlike the masks of route rules. Only an explicit
    // ".*" gives -1.
    EXPECT_EQ(r.settings.norepack_masks, (std::vector<FtnAddress>{A(2, 5020, 7, 0), A(2, 5020, 8, -1)}));
    EXPECT_EQ(r.settings.deny_masks, (std::vector<FtnAddress>{A(2, 5020, 666, 0)}));
    // Each address on a CHANGE line makes its own entry with the line's flavour: two from
    // CHANGEHOLD and one from CHANGEIMM.
    ASSERT_EQ(r.settings.change_rules.size(), 3u);
    EXPECT_EQ(r.settings.change_rules[0].mask, A(2, 5020, 1, 0));
    EXPECT_EQ(r.settings.change_rules[1].mask, A(2, 5020, 2, -1));
    EXPECT_EQ(r.settings.change_rules[1].flavour, Flavour::Hold);
    EXPECT_EQ(r.settings.change_rules[2].flavour, Flavour::Immediate);
    ASSERT_EQ(r.settings.poll_entries.size(), 4u);
    EXPECT_EQ(r.settings.poll_entries[0].flavour, Flavour::Crash);   // POLL is POLLCRASH
    EXPECT_EQ(r.settings.poll_entries[0].address, A(2, 5020, 1, 0));
    EXPECT_EQ(r.settings.poll_entries[1].address, A(2, 5020, 2, 3));
    EXPECT_EQ(r.settings.poll_entries[2].flavour, Flavour::Immediate);
    EXPECT_EQ(r.settings.poll_entries[3].flavour, Flavour::Direct);
    EXPECT_EQ(r.settings.mypoints_flavour, Flavour::Hold);   // the last MYPOINTS wins
    EXPECT_EQ(r.settings.kill_empty, 1);
    EXPECT_EQ(r.settings.crash_boss, 1);
    EXPECT_EQ(r.settings.route_debug, 0);
    EXPECT_EQ(r.settings.error_count, 0);
}

std::string lines(const std::string& line, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += line + "\n";
    return text;
}

// Gives " 1 2 3" for 3. The leading space lets it follow a keyword and target directly.
std::string masks(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += " " + std::to_string(i);
    return text;
}

TEST(ReadRouteFile, ReportsEveryFaultWithItsLineNumber) {
    const struct {
        std::string text;
        Reports reports;
        size_t rules, changes, polls, denies;
    } cases[] = {
        {"FOO 1\n\n; comment\nNETMAIL x\n", {"1: Undefined keyword", "4: Undefined keyword"}, 0, 0, 0, 0},
        {"ROUTEDIR *\nROUTEDIR 2:5020/1.# 1\nROUTEDIR 2:*\nROUTEDIR 2:5020/1.*\n",
         {"1: Bad address", "2: Bad address", "3: Bad address", "4: Bad address"}, 0, 0, 0, 0},
        {"ROUTEDIR\nROUTEDIR 2:5020/1 net123\nROUTEDIR 1:40000/1 2\nROUTEDIR .5 2\n",
         {"1: Bad address", "2: Bad address", "3: Bad address", "4: Bad address"}, 0, 0, 0, 0},
        {"ROUTEDIR 1" + masks(19) + "\nROUTEDIR 1" + masks(20) + "\n", {"2: Bad address"}, 1, 0, 0, 0},
        {"MYPOINTS IMM\nMYPOINTS\nMYPOINTS CRASH HOLD\nMYPOINTS dir\n",
         {"1: Bad route type", "2: Bad route type", "3: Bad route type"}, 0, 0, 0, 0},
        {"POLLHOLD 1\nPOLL 2:5020/1 bad 2:5020/3\n", {"1: Undefined keyword", "2: Bad address"}, 0, 0, 2, 0},
        {"POLL 2:5020/1.* 2:5020/* .5 2:5020/1.# 1:2/3\n",
         {"1: Valid poll address required", "1: Valid poll address required", "1: Valid poll address required",
          "1: Valid poll address required"},
         0, 0, 1, 0},
        {"CHANGEDIR 1 bad 3\nDENY 1 2:x 3\n", {"1: Bad address", "2: Bad address"}, 0, 1, 0, 1},
        {lines("CHANGEDIR 1 2", 128) + "CHANGEDIR 3 4\n", {"129: Bad address"}, 0, 256, 0, 0},
        {lines("DENY 1 2 3 4", 16) + "DENY 5\n", {"17: Bad address"}, 0, 0, 0, 64},
        {lines("POLL 1 2 3 4", 64) + "POLL 5 6\n", {"65: Too many POLL addresses", "65: Too many POLL addresses"},
         0, 0, 256, 0},
        {lines("ROUTEDIR 1 2", 240) + "ROUTEDIR 3 4\nFOO\nDEBUGX\n;\nPOLL 7\n",
         {"241: Too many ROUTE rules", "242: Too many ROUTE rules", "242: Undefined keyword",
          "243: Too many ROUTE rules", "243: Undefined keyword", "245: Too many ROUTE rules"},
         240, 0, 1, 0},
    };
    for (const auto& c : cases) {
        // A fresh instance for each case, so that the error count and the tables hold this case's
        // results alone.
        Reader r;
        // Some cases are hundreds of lines long, so only the start is shown on failure.
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(r.read(c.text), c.reports);
        EXPECT_EQ(r.settings.error_count, int(c.reports.size()));
        EXPECT_EQ(r.settings.route_rules.size(), c.rules);
        EXPECT_EQ(r.settings.change_rules.size(), c.changes);
        EXPECT_EQ(r.settings.poll_entries.size(), c.polls);
        EXPECT_EQ(r.settings.deny_masks.size(), c.denies);
    }
}

TEST(ReadRouteFile, LongLinesAreReportedAndReadInPieces) {
    Reader r;
    // "ROUTEDIR 1 2" has 12 characters, and 12 + 105 = 117 is the longest line accepted without a
    // report. The next string is one character over the limit.
    std::string fits = "ROUTEDIR 1 2" + std::string(105, ' ');    // 117 characters and the line end
    std::string too_long = "ROUTEDIR 3 4" + std::string(106, ' ');   // 118 and the line end
    // 12 + 115 = 127 characters fill one piece exactly, so FOO opens the next. Pieces are counted
    // as lines, so after a split the reported numbers run one ahead of the file's own.
    std::string split = "ROUTEDIR 5 6" + std::string(115, ' ') + "FOO 1";   // the rest arrives as line 4
    EXPECT_EQ(r.read(fits + "\n" + too_long + "\r\n" + split + "\n"),
              (Reports{"2: Line is too long", "3: Line is too long", "4: Undefined keyword"}));
    ASSERT_EQ(r.settings.route_rules.size(), 3u);   // long lines are still used
    // Node 5 comes from the first piece of the split line, which is used although it was reported.
    EXPECT_EQ(r.settings.route_rules[2].target, A(2, 5020, 5, 0));
}

TEST(ReadRouteFile, EventBlocksFollowTheClockAndTheWeekday) {
    // All cases are judged at Wednesday 10:30. Both ends of a window belong to it: 10:30-10:30
    // matches, while a window ending at 10:29 does not. One matching window and one matching day
    // are enough. In "soon Wed" both words are reported as times, so no day is left and the block
    // stays inactive.
    const struct {
        const char* event;
        bool active;
        Reports reports;
    } cases[] = {
        {"EVENT 10:00-11:00 ALL", true, {}},
        {"EVENT 11:00-12:00 ALL", false, {}},
        {"EVENT 10:30-10:30 Wed", true, {}},             // one minute
        {"EVENT 10:31-11:00 Wed", false, {}},
        {"EVENT 09:00-10:29 Wed", false, {}},
        {"EVENT 22:00-02:00 ALL", false, {"1: Wrong time specified"}},   // no wrap past midnight
        {"EVENT 08:00-09:00 10:00-11:00 Mon Wednesday", true, {}},
        {"EVENT 10:00-11:00 Mon Tue", false, {}},
        {"EVENT 10:00-11:00 all xyz", true, {}},           // the rest after ALL is ignored
        {"EVENT 10:00-11:00 Xyz wed", true, {"1: Invalid dayofWeek specified"}},
        {"EVENT 10:00-11:00 We", false, {"1: Invalid dayofWeek specified", "1: dayofWeek not specified"}},
        {"EVENT 10:00-11:00", false, {"1: dayofWeek not specified"}},
        {"EVENT", false, {"1: dayofWeek not specified"}},
        {"EVENT soon Wed", false, {"1: Can't read event time", "1: Can't read event time", "1: dayofWeek not specified"}},
        {"EVENT 10:00 12:00-13:00 Wed", true, {"1: Can't read event time"}},   // unreadable window: active
        {"EVENT 10:00 Wed", false,
         {"1: Can't read event time", "1: Can't read event time", "1: dayofWeek not specified"}},
        {"EVENT 0:0-99999999999:0 ALL", true, {}},   // huge numbers compare, never overflow
        {"EVENT 99999999999:0-99999999999:0 ALL", false, {}},
    };
    for (const auto& c : cases) {
        Reader r;
        SCOPED_TRACE(c.event);
        // Lines of an inactive block are ignored without a report.
        Reports expected = c.reports;
        if (c.active) expected.push_back("3: Undefined keyword");
        EXPECT_EQ(r.read(std::string(c.event) + "\nROUTEDIR 1 2\nFOO\n"), expected);
        EXPECT_EQ(r.settings.route_rules.size(), c.active ? 1u : 0u);
    }

    // Lines before the first EVENT always apply; EVENT lines are judged
    // also inside an inactive block; each active block contributes.
    Reader r;
    EXPECT_EQ(r.read("ROUTEDIR 1 1\n"
                     "EVENT 11:00-12:00 ALL\nROUTEDIR 2 2\n"
                     "EVENT 10:00-11:00 Sun Wed\nROUTEDIR 3 3\n"
                     "EVENT 00:00-23:59 Thu\nROUTEDIR 4 4\n"
                     "EVENT 00:00-23:59 ALL\nROUTEDIR 5 5\n"),
              Reports{});
    // Each ROUTEDIR line has its own target node, so the list of nodes shows which blocks applied
    // and in what order.
    std::vector<int> targets;
    for (const auto& rule : r.settings.route_rules) targets.push_back(rule.target.node);
    EXPECT_EQ(targets, (std::vector<int>{1, 3, 5}));
    // The same file on a Thursday evening.
    r.read(r.node.read("route.kiv"), kWednesday + 86400 + 8 * 3600);
    targets.clear();
    for (const auto& rule : r.settings.route_rules) targets.push_back(rule.target.node);
    // One day and eight hours later it is Thursday 18:30, so the Thu block replaces the Sun Wed
    // one. Had the second read added to the table instead of refilling it, 1, 3, 5 would still
    // stand in front.
    EXPECT_EQ(targets, (std::vector<int>{1, 4, 5}));
}

TEST(DayOfWeek, MatchesTheCalendar) {
    // Arguments are day, month, year, and the result counts from Sunday as 0, like tm_wday.
    EXPECT_EQ(day_of_week(17, 2, 1999), 3);
    EXPECT_EQ(day_of_week(1, 1, 2000), 6);
    // The year 2000 is divisible by 400 and so has a 29 February, unlike other century years such
    // as 1900.
    EXPECT_EQ(day_of_week(29, 2, 2000), 2);
    // Every day from 1970 to 2100 against the C library.
    for (time_t t = 0; t < time_t(4102444800); t += 86400) {
        struct tm tm;
        gmtime_r(&t, &tm);
        // tm_mon counts from 0 and tm_year from 1900, hence the additions. The loop's end is
        // exclusive, so 31 December 2099 is the last day checked. The assertion stops at the first
        // mismatch instead of reporting thousands.
        ASSERT_EQ(day_of_week(tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900), tm.tm_wday) << t;
    }
}

// A net 2:5020 whose hub 100 has 30 downlinks, and nodes under no hub.
std::string hub_nodelist() {
    // Nodes 1 and 2 come before any Hub line, which is what puts them under no hub.
    std::string text = "Zone,2\nHost,5020\n,1\n,2\nHub,100\n";
    // With the hub itself, 30 downlinks make 31 masks, more than the 19 one rule can hold, so an
    // expansion has to spread over two rules.
    for (int i = 1; i <= 30; ++i) text += "," + std::to_string(100 + i) + "\n";
    text += "Hub,200\n,201\nHost,5030\n,1\n";
    return text;
}

// Point -1 is what the expansion stores for each node. The result is empty if first is greater
// than last.
std::vector<FtnAddress> downlinks(int first, int last) {
    std::vector<FtnAddress> list;
    for (int n = first; n <= last; ++n) list.push_back(A(2, 5020, n, -1));
    return list;
}

TEST(ReadRouteFile, HubMarkerExpandsThroughTheIndex) {
    Reader r;
    r.index(hub_nodelist());
    EXPECT_EQ(r.read("HUBNORM 2:5020/100.#\n"
                     "ROUTEDIR 2:5030/1 2:5031/5 2:5020/100.# 2:5032/*\n"
                     "ROUTECRASH 2:5030/1 2:5020/0.# 2:5020/200.# 2:5020/300.# 2:5099/1.#\n"),
              Reports{});
    const auto& rules = r.settings.route_rules;
    // The three lines give 2 + 2 + 1 rules, since only the first two lines overflow into a second
    // one.
    ASSERT_EQ(rules.size(), 5u);
    // 30 downlinks: 19 masks, then the other 11 and the hub, same target.
    EXPECT_EQ(masks_of(rules[0]), downlinks(101, 119));
    auto rest = downlinks(120, 130);
    // The hub comes after its downlinks, so the second rule holds 11 + 1 = 12 masks.
    rest.push_back(A(2, 5020, 100, -1));
    EXPECT_EQ(masks_of(rules[1]), rest);
    EXPECT_EQ(rules[0].target, A(-1, -1, -1, -1));
    EXPECT_EQ(rules[1].target, A(-1, -1, -1, -1));
    EXPECT_EQ(rules[1].flavour, Flavour::Normal);

    // A plain mask first: the expansion fills the rule up, the line goes on
    // in the next one.
    auto first = downlinks(101, 118);
    // The plain mask takes one of the 19 places, so only downlinks 101 to 118 fit behind it.
    first.insert(first.begin(), A(2, 5031, 5, -1));
    EXPECT_EQ(masks_of(rules[2]), first);
    auto second = downlinks(119, 130);
    second.push_back(A(2, 5020, 100, -1));
    // The mask written after the marker joins the continued rule: 12 downlinks, the hub and this
    // one make 14.
    second.push_back(A(2, 5032, -1, -1));
    EXPECT_EQ(masks_of(rules[3]), second);
    // The continued rule must repeat the target and flavour of the line, or its masks would be
    // routed elsewhere.
    EXPECT_EQ(rules[3].target, A(2, 5030, 1, 0));
    EXPECT_EQ(rules[3].flavour, Flavour::Direct);

    // Node 0: the nodes under no hub and the host; an unknown hub or net:
    // the hub alone.
    EXPECT_EQ(masks_of(rules[4]),
              (std::vector<FtnAddress>{A(2, 5020, 1, -1), A(2, 5020, 2, -1), A(2, 5020, 0, -1), A(2, 5020, 201, -1),
                                       A(2, 5020, 200, -1), A(2, 5020, 300, -1), A(2, 5099, 1, -1)}));
}

TEST(ReadRouteFile, HubExpansionLimits) {
    Reader r;
    r.index(hub_nodelist());
    // A bad mask after an expansion: the closed rule stays, the line's
    // last rule is not stored.
    EXPECT_EQ(r.read("HUBNORM 2:5020/100.# bad\n"), Reports{"1: Bad address"});
    // The first 19 masks had already filled and closed a rule when the bad word was met. The 12
    // masks gathered after them are dropped.
    EXPECT_EQ(r.settings.route_rules.size(), 1u);
    // A plain 20th mask in the continued rule is refused like any other.
    EXPECT_EQ(r.read("HUBNORM 2:5020/100.#" + masks(8) + "\n"), Reports{"1: Bad address"});
    // The continued rule already holds 12 masks, so 7 more reach the limit of 19 and 8 exceed it.
    EXPECT_EQ(r.read("HUBNORM 2:5020/100.#" + masks(7) + "\n"), Reports{});

    // An expansion that needs a rule beyond the table's end.
    EXPECT_EQ(r.read(lines("ROUTEDIR 1 2", 239) + "HUBNORM 2:5020/100.#\n"), Reports{"240: Too many ROUTE rules"});
    // One place was free but the expansion needs two, and neither of its rules is stored.
    EXPECT_EQ(r.settings.route_rules.size(), 239u);
    EXPECT_EQ(r.read(lines("ROUTEDIR 1 2", 238) + "HUBNORM 2:5020/100.#\n"), Reports{});
    // 238 + 2 fills the table exactly, which is not an error.
    EXPECT_EQ(r.settings.route_rules.size(), 240u);

    // An index that cannot be read: the hub alone.
    r.node.remove("node_idx.kiv");
    // A directory under the index's name makes the path exist while it cannot be read as a file.
    // Without it the index would be missing, which is fatal rather than tolerated.
    r.node.mkdir("node_idx.kiv");
    EXPECT_EQ(r.read("HUBNORM 2:5020/100.#\n"), Reports{});
    ASSERT_EQ(r.settings.route_rules.size(), 1u);
    EXPECT_EQ(masks_of(r.settings.route_rules[0]), (std::vector<FtnAddress>{A(2, 5020, 100, -1)}));
}

TEST(ReadRouteFileDeathTest, HubRoutingWithoutIndexIsFatal) {
    // Either form alone requires the index: a HUB keyword with an ordinary mask, or the hub marker
    // on another keyword's line.
    for (const char* line : {"HUBNORM 2:5020/*\n", "ROUTEDIR 2:5020/1 2:5020/100.#\n"}) {
        // index() is left out on purpose, so no index file exists in this instance's directory.
        Reader r;
        std::string log_path = r.node.path("kiv.log");
        // The statement runs in a child process, so the log opened there does not change r here.
        // Only the files on disk remain to be checked afterwards.
        EXPECT_EXIT(
            {
                // The death test itself holds the error output.
                r.log.open(log_path);
                r.node.write("route.kiv", line);
                read_route_file(r.settings, r.log, kWednesday);
            },
            testing::ExitedWithCode(1), "Fatal : Can't HUB-route without nodelist");
        // Read after the child has ended, this shows that the message reached the log before the
        // process exited.
        EXPECT_EQ(r.node.read_lines("kiv.log"), "\n " KIV_MARK_ERROR " Fatal : Can't HUB-route without nodelist\n");
    }
}

TEST(ReadRouteFileDeathTest, MissingRouteFileIsFatal) {
    Reader r;
    // Nothing creates this file, so opening it fails with "No such file or directory".
    r.settings.route_path = r.node.path("missing.kiv");
    std::string log_path = r.node.path("kiv.log");
    // The empty pattern accepts any error output; the exact message is checked through the log
    // below.
    EXPECT_EXIT(
        {
            r.log.open(log_path);
            read_route_file(r.settings, r.log, kWednesday);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(r.node.read_lines("kiv.log"),
              "\n " KIV_MARK_ERROR " Fatal error : " + r.node.path("missing.kiv") + " -> No such file or directory\n");
}

// Runs in the node directory, where the statistics log is written.
struct InDirectory {
    // The working directory belongs to the whole process, so the old one is kept and restored for
    // the tests that follow.
    std::string old;
    explicit InDirectory(const std::string& dir) {
        char buffer[4096];
        old = getcwd(buffer, sizeof buffer) ? buffer : "/";
        // A non-fatal check, because googletest's ASSERT macros return from the function and
        // cannot be used in a constructor or destructor.
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InDirectory() { EXPECT_EQ(chdir(old.c_str()), 0); }
};

TEST(RouteStatistics, WrittenAfterReadingWhenDebugIsSet) {
    Reader r;
    r.index(hub_nodelist());
    // Declared after r, so it is destroyed first and the process leaves the directory before r's
    // node goes away.
    InDirectory here(r.node.dir());

    r.read("DEBUG\n");
    EXPECT_EQ(r.node.read_lines("kivroute.log"), "\n*** ROUTE STATISTIC ***\n\nTotal route rules: 0\n\n");

    r.read("ROUTEDIR 2:5020/1.2 1 2 3 4 2:*\nHUBNORM 2:5030/1\nFILEHOLD 3:640/10\ndebug\n");
    // The whole file is compared, so this also shows that the second run replaced the first log.
    // The total includes hub and file rules, "nodes" is the number of masks, four masks go on a
    // line, and -1 is printed as a number.
    EXPECT_EQ(r.node.read_lines("kivroute.log"),
              "\n*** ROUTE STATISTIC ***\n\nTotal route rules: 3"
              "\n\nTarget: 2:5020/1.2, nodes: 5\n"
              "\n   2:5020/1.-1   2:5020/2.-1   2:5020/3.-1   2:5020/4.-1"
              "\n   2:-1/-1.-1"
              "\n\nTarget: -1:-1/-1.-1, nodes: 1\n"
              "\n   2:5030/1.-1"
              "\n\nTarget: 3:640/10.0, nodes: 0\n"
              "\n\n");

    // A DEBUG line in an inactive block writes nothing.
    r.node.remove("kivroute.log");
    // The DEBUG lines read before set this flag. Clearing it leaves the line in the inactive block
    // as the only one that could turn the log on.
    r.settings.route_debug = 0;
    r.read("EVENT 00:00-00:01 ALL\nDEBUG\n");
    EXPECT_FALSE(r.node.exists("kivroute.log"));
}

TEST(ReadRouteFile, MalformedInputNeverCrashes) {
    Reader r;
    // Random text may contain hub routing, which without an index would end the process instead of
    // being read.
    r.index(hub_nodelist());
    std::string text;
    // A fixed start value gives the same input on every run, so a failure can be repeated. The
    // unsigned arithmetic wraps by definition.
    uint32_t state = 12345;
    for (int i = 0; i < 200000; ++i) {
        state = state * 1103515245u + 12345u;
        // Takes one byte of the state, so the text includes zero bytes, control characters and
        // line breaks at odd places.
        text += char(state >> 16);
    }
    const char* words[] = {"ROUTEDIR ", "HUBNORM ", "EVENT ", "POLL ", "CHANGEDIR ", "DENY ", "NOREPACK "};
    for (int i = 0; i < 2000; ++i) {
        state = state * 1103515245u + 12345u;
        // Puts a real keyword in front of a random slice, so that the parsers behind the keywords
        // are reached too. The text is at least 200000 bytes long, so a start below 190000 stays
        // in range and substr() cannot throw.
        text += "\n" + std::string(words[(state >> 16) % 7]) + text.substr((state >> 8) % 190000, (state >> 20) % 300);
    }
    text += "\nROUTEDIR 99999999999999:99999999999/99999999999.9999999999 1:65535/65535.#\n";
    // The digits and the day word are far longer than one 127-character piece, so the line is also
    // cut in the middle of a number and of a word.
    text += "EVENT " + std::string(5000, '9') + ":1-2:3 " + std::string(5000, 'W') + "\n";
    r.read(text);
    // The exact reports are not predicted for such input; what must hold is that errors were
    // counted and the table limits kept.
    EXPECT_GT(r.settings.error_count, 0);
    EXPECT_LE(r.settings.route_rules.size(), 240u);
    for (const auto& rule : r.settings.route_rules) EXPECT_LE(rule.mask_count, 19);
}

}  // namespace
