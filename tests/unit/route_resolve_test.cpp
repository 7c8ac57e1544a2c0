// Route resolution: own addresses and MYPOINTS, the rule that routes a
// destination, the default route, file rules, hub lookup through the index
// and flavour changes on the target.
#include <gtest/gtest.h>

#include <cstdlib>

#include "nodelist/node_index.h"
#include "nodelist/nodelist.h"
#include "platform/platform.h"
#include "route/resolve.h"
#include "route/route_file.h"
#include "support/node.h"

namespace {

// The casts are explicit because brace initialisation rejects narrowing from a non-constant int.
// Numbers must fit 16 bits signed, so keep test addresses at or below 32767.
FtnAddress A(int zone, int net, int node, int point) {
    return {int16_t(zone), int16_t(net), int16_t(node), int16_t(point)};
}

// Members are built in this order and destroyed in reverse, so the node directory exists before
// any path is taken from it and outlives the log. The constructor compiles a real nodelist, which
// gives each test a working hub index without further setup.
struct Router {
    test::TempNode node;
    Settings settings;
    Log log;

    Router() {
        setenv("TZ", "UTC", 1);
        tzset();
        settings.addresses[0] = {2, 5020, 52, 0};
        settings.addresses[1] = {2, 5020, 52, 1};
        settings.addresses[2] = {2, 5030, 100, 0};   // an own hub in net 5030
        settings.route_path = node.path("route.kiv");
        settings.node_index_path = node.path("node_idx.kiv");
        // In net 5020 node 1 stands before any hub, 101 and 102 follow hub 100, and 201 follows
        // hub 200. Net 5030 has a single hub, 100. The expected hubs further down are read off
        // this order, so moving an entry changes them.
        node.write("NODELIST.001",
                   "Zone,2\nHost,5020\n,1\nHub,100\n,101\n,102\nHub,200\n,201\n"
                   "Host,5030\n,1\nHub,100\n,101\n,102\n");
        settings.nodelist_path = node.path("NODELIST.001");
        // Googletest allows one stdout capture at a time, so each capture has to be ended before
        // routes() can start its own.
        testing::internal::CaptureStdout();
        compile_nodelist(settings, log);
        testing::internal::GetCapturedStdout();
    }
    // Replaces the whole route file and parses it into settings. The assertion leaves only this
    // function, not the calling test, which then goes on with whatever rules were read.
    void routes(const std::string& text) {
        node.write("route.kiv", text);
        testing::internal::CaptureStdout();
        read_route_file(settings, log, 0);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(settings.error_count, 0) << text;
    }
};

struct Case {
    const char* what;
    FtnAddress destination;
    RuleKind kind;
    FtnAddress target;
    Flavour flavour;
};

// One HubIndex serves all cases, so a lookup in one case must not disturb the next. A failure
// prints the case's text, as the line number is the same for each.
void check(Router& r, const std::vector<Case>& cases) {
    HubIndex hubs(r.settings, r.log);
    for (const Case& c : cases) {
        // resolve_route overwrites the address with the target, so it works on a copy and the
        // table keeps the destination.
        FtnAddress address = c.destination;
        Flavour flavour = resolve_route(r.settings, hubs, address, c.kind);
        EXPECT_EQ(address, c.target) << c.what;
        EXPECT_EQ(flavour, c.flavour) << c.what;
    }
}

TEST(ResolveRoute, OwnAddressesRulesAndDefault) {
    Router r;
    r.routes("ROUTENORM 2:5020/1 2:*\n"                 // the first rule: the default route
             "ROUTECRASH 2:5020/2 2:5021/* 2:5020/52\n"
             "ROUTEHOLD 2:5020/3 2:5021/7\n"            // later in the file: wins for 2:5021/7
             "ROUTEDIR 2:5020/4 2:5020/52.9\n"
             "FILEIMM 2:5020/5 2:5022/*\n");
    // Own addresses come first: 2:5020/52 fits the crash rule, yet stays itself with Hold. The
    // first rule is a fallback for netmail alone. 1:123/45 fits no mask and takes its target and
    // flavour, while a file without a matching file rule keeps its destination with None.
    check(r, {
                 {"own address", A(2, 5020, 52, 0), NetmailRule, A(2, 5020, 52, 0), Flavour::Hold},
                 {"own point address", A(2, 5020, 52, 1), NetmailRule, A(2, 5020, 52, 1), Flavour::Hold},
                 {"own point, file", A(2, 5020, 52, 1), FileRule, A(2, 5020, 52, 1), Flavour::Hold},
                 {"point of own node, no MYPOINTS", A(2, 5020, 52, 7), NetmailRule, A(2, 5020, 2, 0), Flavour::Crash},
                 {"named point", A(2, 5020, 52, 9), NetmailRule, A(2, 5020, 4, 0), Flavour::Direct},
                 {"later rule wins", A(2, 5021, 7, 0), NetmailRule, A(2, 5020, 3, 0), Flavour::Hold},
                 {"earlier rule", A(2, 5021, 8, 3), NetmailRule, A(2, 5020, 2, 0), Flavour::Crash},
                 {"wildcard zone rule", A(2, 6000, 1, 0), NetmailRule, A(2, 5020, 1, 0), Flavour::Normal},
                 {"no rule: the first", A(1, 123, 45, 0), NetmailRule, A(2, 5020, 1, 0), Flavour::Normal},
                 {"file rule", A(2, 5022, 9, 0), FileRule, A(2, 5020, 5, 0), Flavour::Immediate},
                 {"file rules only for files", A(2, 5022, 9, 0), NetmailRule, A(2, 5020, 1, 0), Flavour::Normal},
                 {"file without file rule", A(2, 5021, 7, 0), FileRule, A(2, 5021, 7, 0), Flavour::None},
             });
}

TEST(ResolveRoute, MypointsSendsPointsOfOwnNodesStraight) {
    Router r;
    // With MYPOINTS, point 52.7 fits only masks that name no point, so it goes straight to itself
    // with Crash. Point 52.9 is named exactly and still follows its rule to 2:5020/4.
    r.routes("ROUTENORM 2:5020/1 2:*\n"
             "ROUTECRASH 2:5020/2 2:5020/52\n"
             "ROUTEDIR 2:5020/4 2:5020/52.9\n"
             "FILEHOLD 2:5020/6 2:5020/52\n"
             "MYPOINTS CRASH\n");
    // The file case shows that FILEHOLD on 2:5020/52 does not catch 52.7 either: it keeps its own
    // address, with None rather than the MYPOINTS flavour.
    check(r, {
                 {"wildcard point rule", A(2, 5020, 52, 7), NetmailRule, A(2, 5020, 52, 7), Flavour::Crash},
                 {"exact point rule", A(2, 5020, 52, 9), NetmailRule, A(2, 5020, 4, 0), Flavour::Direct},
                 {"file attach", A(2, 5020, 52, 7), FileRule, A(2, 5020, 52, 7), Flavour::None},
                 {"own address still", A(2, 5020, 52, 1), NetmailRule, A(2, 5020, 52, 1), Flavour::Hold},
                 {"not our point", A(2, 5021, 1, 7), NetmailRule, A(2, 5020, 1, 0), Flavour::Normal},
             });
}

TEST(ResolveRoute, EmptyRouteTableLeavesTheDestination) {
    Router r;
    // The default route is the first rule, so with an empty table there is nothing to fall back on
    // and even the point number survives.
    check(r, {{"no rules", A(1, 2, 3, 4), NetmailRule, A(1, 2, 3, 4), Flavour::None}});
}

TEST(ResolveRoute, HubRulesRouteToEachDestinationsHub) {
    Router r;
    // A hub rule names no target; it is worked out per destination from the index, and the point
    // is dropped: 2:5020/201.5 becomes 2:5020/200. Hub 0 stands for nodes under no hub, unlisted
    // nodes and unlisted nets. Last match still wins, so net 5040 gets Crash.
    r.routes("HUBNORM 2:*\nHUBCRASH 2:5040/*\nROUTEHOLD 2:5020/1 2:5020/300\n");
    // For 2:5030/101.2 the index gives hub 100, which is one of our own addresses. Mail must not
    // be routed to ourselves, so the target becomes the node 2:5030/101.
    check(r, {
                 {"under hub 100", A(2, 5020, 101, 0), NetmailRule, A(2, 5020, 100, 0), Flavour::Normal},
                 {"point under hub 200", A(2, 5020, 201, 5), NetmailRule, A(2, 5020, 200, 0), Flavour::Normal},
                 {"the hub itself", A(2, 5020, 200, 0), NetmailRule, A(2, 5020, 200, 0), Flavour::Normal},
                 {"under no hub", A(2, 5020, 1, 0), NetmailRule, A(2, 5020, 0, 0), Flavour::Normal},
                 {"unlisted node", A(2, 5020, 999, 0), NetmailRule, A(2, 5020, 0, 0), Flavour::Normal},
                 {"net not in the index", A(2, 5040, 7, 3), NetmailRule, A(2, 5040, 0, 0), Flavour::Crash},
                 {"own node is the hub", A(2, 5030, 101, 2), NetmailRule, A(2, 5030, 101, 0), Flavour::Normal},
                 {"fixed rule later", A(2, 5020, 300, 0), NetmailRule, A(2, 5020, 1, 0), Flavour::Hold},
             });
}

// Raw index bytes: the header, then 16-bit numbers.
std::string raw_index(const std::vector<int>& numbers) {
    // The header stays zero, since the lookups tested here depend on its length and not on its
    // contents.
    std::string raw(kIndexHeaderSize, '\0');
    for (int n : numbers) {
        // Low byte first: 5020 is 0x139C and is stored as 9C 13. Masking makes -1 come out as FF
        // FF, which the negative count case relies on.
        raw += char(n & 0xff);
        raw += char((n >> 8) & 0xff);
    }
    return raw;
}

TEST(HubIndex, GivesWhatAWalkOfTheFileGives) {
    // Each block is zone, net, count, then that many pairs of node and hub. In the first case node
    // 5 is listed with 10 and then 20, so 20 wins. Node 7 appears only in the second block of
    // 2:5020, which is ignored, so its hub is 0, yet the walk goes on to find 1:100.
    const struct {
        std::string index;
        std::vector<std::pair<FtnAddress, int>> hubs;   // destination, expected node
    } cases[] = {
        // The first block of a net counts; in it the last entry of a node.
        {raw_index({2, 5020, 3, 5, 10, 5, 20, 6, 30, 2, 5020, 1, 7, 40, 1, 100, 1, 7, 8}),
         {{A(2, 5020, 5, 0), 20}, {A(2, 5020, 6, 0), 30}, {A(2, 5020, 7, 0), 0}, {A(1, 100, 7, 0), 8}}},
        // A count that runs past the end keeps the complete entries.
        {raw_index({2, 5020, 9, 5, 10, 6}), {{A(2, 5020, 5, 0), 10}, {A(2, 5020, 6, 0), 0}}},
        // A negative count ends the walk.
        {raw_index({2, 5020, 1, 5, 10, 2, 5021, -1, 5, 11, 2, 5022, 1, 5, 12}),
         {{A(2, 5020, 5, 0), 10}, {A(2, 5021, 5, 0), 0}, {A(2, 5022, 5, 0), 0}}},
        // Truncated inside the header, or garbage: every hub is 0.
        {std::string(40, '\xff'), {{A(2, 5020, 5, 0), 0}}},
        {"", {{A(2, 5020, 5, 0), 0}}},
    };
    for (const auto& c : cases) {
        Router r;
        // Replaces the index the Router constructor compiled. This has to come before the first
        // lookup, because an index already in memory is not read again.
        r.node.write("node_idx.kiv", c.index);
        HubIndex hubs(r.settings, r.log);
        for (const auto& [destination, hub] : c.hubs) {
            FtnAddress address = destination;
            hubs.find_hub(address);
            // The size of the index tells the cases apart in a failure message.
            EXPECT_EQ(address, A(destination.zone, destination.net, hub, 0)) << c.index.size();
        }
    }
}

TEST(HubIndex, IsReadOnceAndAnUnreadableIndexGivesHubZero) {
    Router r;
    HubIndex hubs(r.settings, r.log);
    FtnAddress address = A(2, 5020, 101, 0);
    hubs.find_hub(address);
    EXPECT_EQ(address, A(2, 5020, 100, 0));
    // The next lookup asks for a different hub, so a right answer proves that the whole index was
    // kept and not just the first result.
    r.node.remove("node_idx.kiv");   // already in memory
    address = A(2, 5020, 201, 0);
    hubs.find_hub(address);
    EXPECT_EQ(address, A(2, 5020, 200, 0));

    // A second HubIndex is needed, as the first would answer from memory. Unlike a missing index,
    // this one does not end the program: the hub is 0 and the point is cleared.
    r.node.mkdir("node_idx.kiv");   // present but not readable as a file
    HubIndex unreadable(r.settings, r.log);
    address = A(2, 5020, 101, 3);
    unreadable.find_hub(address);
    EXPECT_EQ(address, A(2, 5020, 0, 0));
}

TEST(HubIndexDeathTest, MissingIndexIsFatal) {
    Router r;
    r.routes("HUBNORM 2:*\n");
    r.node.remove("node_idx.kiv");
    std::string log_path = r.node.path("kiv.log");
    // The statement runs in a child process, so the log is opened there and read by the parent
    // afterwards. The empty pattern accepts any stderr output, which leaves the message to be
    // checked through the log file.
    EXPECT_EXIT(
        {
            r.log.open(log_path);
            HubIndex hubs(r.settings, r.log);
            FtnAddress address = A(2, 5020, 101, 0);
            resolve_route(r.settings, hubs, address, NetmailRule);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(r.node.read_lines("kiv.log"), "\n " KIV_MARK_ERROR " Fatal : Can't find nodelist index\n");
}

TEST(ApplyChangeRules, MatchTheTargetAndTheLastWins) {
    Router r;
    // Change rules run after routing and see only its result. 2:5021/7 is first routed to 2:5020/1
    // as Normal; there CHANGEHOLD and CHANGEIMM both match and the later one gives Immediate.
    r.routes("ROUTENORM 2:5020/1 2:5021/*\n"
             "CHANGECRASH 2:5021/7\n"          // the destination: never seen here
             "CHANGEHOLD 2:5020/*\n"
             "CHANGEIMM 2:5020/1 2:5020/9\n"   // later: wins for 2:5020/1
             "CHANGEDIR 2:5020/3\n");
    HubIndex hubs(r.settings, r.log);
    FtnAddress address = A(2, 5021, 7, 0);
    Flavour flavour = resolve_route(r.settings, hubs, address, NetmailRule);
    apply_change_rules(r.settings, address, flavour);
    EXPECT_EQ(address, A(2, 5020, 1, 0));
    EXPECT_EQ(flavour, Flavour::Immediate);

    // Change masks are stricter than route masks: 2:5020/3 does not match 2:5020/3.1, whereas a
    // route mask without a point would cover it.
    const struct {
        FtnAddress target;
        Flavour before, after;
    } cases[] = {
        {A(2, 5020, 2, 0), Flavour::Normal, Flavour::Hold},
        {A(2, 5020, 3, 0), Flavour::Normal, Flavour::Direct},
        {A(2, 5020, 3, 1), Flavour::Normal, Flavour::Normal},   // masks without point: the nodes only
        {A(2, 5021, 7, 0), Flavour::Normal, Flavour::Crash},
        {A(2, 5022, 1, 0), Flavour::Direct, Flavour::Direct},   // no match: unchanged
    };
    for (const auto& c : cases) {
        Flavour f = c.before;
        apply_change_rules(r.settings, c.target, f);
        EXPECT_EQ(f, c.after) << c.target.net << "/" << c.target.node << "." << c.target.point;
    }
}

}  // namespace
