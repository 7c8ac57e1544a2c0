// The sysop's side of the command line: --help, --version and unknown
// options; --check on a clean and on a faulty node, safe beside a live run;
// --explain for fixed, hub, MYPOINTS, CHANGE, DENY and EVENT routes, each
// checked against the packet that a real run then writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "support/message.h"
#include "support/node.h"
#include "support/peers.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file of the node's outbound (out/) as --explain names it: the
// configured folder (see test::configured), the name in this system's case.
std::string outbound_file(const test::TempNode& node, std::string relative) {
    std::replace(relative.begin(), relative.end(), '/', platform::separator);
    return test::configured(node.path("out")) + platform::separator + platform::name_case(relative);
}
// The end of such a name: "/out/<name>".
std::string in_outbound(const std::string& name) {
    return platform::separator + test::configured("out") + platform::separator + platform::name_case(name);
}

// Every file under the node with its content: what a run could change.
std::map<std::string, std::string> snapshot(const test::TempNode& node, const std::string& dir = "") {
    std::map<std::string, std::string> files;
    for (const std::string& name : node.list(dir)) {
        std::string rel = dir.empty() ? name : dir + "/" + name;
        if (rel == test::kProgramEntry) continue;
        std::vector<std::string> inside = node.list(rel);
        if (!inside.empty() || node.read(rel).empty()) {
            auto sub = snapshot(node, rel);
            files.insert(sub.begin(), sub.end());
            files[rel + "/"] = "";
        }
        files[rel] = node.read(rel);
    }
    return files;
}

TEST(Options, HelpVersionAndUsageErrors) {
    test::TempNode node;
    node.write_basic_config();
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out_has, err_has;
    } cases[] = {
        {{"--help"}, 0, "Usage: kiv [CONFIG] [-r] [--wait SECONDS]", ""},
        {{"-h"}, 0, "--explain ADDRESS...", ""},
        {{"config.kiv", "--help"}, 0, "Usage: kiv", ""},   // never a configuration file
        // The name is kiv, followed by the version without its "v".
        {{"--version"}, 0, std::string("kiv ") + (platform::version_text + 1) + "\n", ""},
        {{"-V"}, 0, std::string("kiv ") + (platform::version_text + 1) + "\n", ""},
        // A word that begins with '-' is an option, never a file name.
        {{"-v"}, 2, "", "kiv: unknown option '-v'\nTry 'kiv --help'"},
        {{"-x"}, 2, "", "unknown option '-x'"},
        {{"-help"}, 2, "", "unknown option '-help'"},
        {{"config.kiv", "-rr"}, 2, "", "unknown option '-rr'"},
        // One configuration file: a second name is no silent choice.
        {{"config.kiv", "other.kiv"}, 2, "", "a second configuration file 'other.kiv' (after 'config.kiv')"},
        {{"config.kiv", "--", "-odd.kiv"}, 2, "", "a second configuration file '-odd.kiv'"},
        {{"--wait"}, 2, "", "option '--wait' needs a number of seconds"},
        {{"--wait", "soon"}, 2, "", "cannot read --wait 'soon'"},
        {{"--wait=-1"}, 2, "", "cannot read --wait '-1'"},
        {{"--check", "--wait", "5"}, 2, "", "--wait goes with a run only"},
        {{"--bogus"}, 2, "", "kiv: unknown option '--bogus'\nTry 'kiv --help'"},
        {{"--help=yes"}, 2, "", "option '--help' takes no value"},
        {{"--explain"}, 2, "", "--explain needs at least one address"},
        {{"--at", "Mon 23:30"}, 2, "", "--at goes with --check or --explain"},
        {{"--check", "--at", "Someday 25:00"}, 2, "", "cannot read --at 'Someday 25:00'"},
        {{"--check", "--at"}, 2, "", "option '--at' needs a day and a time"},
        {{"--check", "--explain", "2:5020/1"}, 2, "", "cannot be combined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        test::RunResult r = node.run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.status == 0) {
            EXPECT_TRUE(has(r.out, c.out_has)) << r.out;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(has(r.err, c.err_has)) << r.err;
        }
        EXPECT_FALSE(node.exists("running.kiv"));
        EXPECT_FALSE(node.exists("kiv.log"));
    }
}

// A node with a message waiting, a packet in the outbound, a nodelist
// without index and a route file with an EVENT block.
struct Node {
    test::TempNode node;
    Node() {
        node.write("nodelist/NODELIST.350", test::read_file(std::string(KIV_SOURCE_DIR) +
                                                             "/examples/node/nodelist/NODELIST.350"));
        node.write_basic_config("NODELIST " + node.dir() + "/nodelist/nodelist\nDEMOMODE\n", "2:5020/1999.0");
        node.write("route.kiv",
                   "ROUTENORM 2:5020/10 2:*\n"
                   "HUBNORM 2:5020/*\n"
                   "EVENT 22:00-23:59 Mon\n"
                   "ROUTECRASH 2:5020/20 2:5020/77\n"
                   "DEBUG\n");   // a run writes kivroute.log; a check must not
        test::StoredMessage m;
        m.dest_net = 5020;
        m.dest_node = 301;
        m.orig_node = 1999;
        test::write_message(node, "netmail/1.msg", m);
        node.write("out/139c000a.out", std::string(60, '\0'));
    }
};

TEST(Check, CleanNodeTouchesNothingAndShowsWhatIsInForce) {
    Node n;
    auto live = std::make_unique<platform::InstanceLock>();   // a live run beside it
    ASSERT_EQ(platform::InstanceLock::Result::Held, live->take(n.node.path("running.kiv"), "4242\n"));
    const auto before = snapshot(n.node);
    test::RunResult r = n.node.run({"--check", "--at", "Mon 23:00"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(n.node), before);   // no marker, log, index, scan marker; mail untouched
    const std::string d = n.node.dir();
    for (const std::string& line :
         std::vector<std::string>{"running.kiv is held: a run is going on",
          "Nodelist index " + test::beside_program(n.node.path("node_idx.kiv")) + " is missing: the next run compiles it",
          "   Addresses:      2:5020/1999.0\n", "   Netmail:        " + test::configured(n.node.path("netmail")) + "\n",
          "   Outbound:       " + test::configured(n.node.path("out")) + "\n",
          "   Nodelist:       " + test::configured(d + "/nodelist/") + "NODELIST.350\n",
          std::string("   Route rules:    3 (3 netmail, 0 file); 0 CHANGE, 0 DENY, 0 NOREPACK, 0 POLL\n"),
          std::string("     line 3 active (EVENT 22:00-23:59 Mon)\n"),
          std::string("DEMOMODE (packets are written"), std::string("DEBUG"),
          std::string("\n · No errors: a run can start\n")})
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;

    // The run ends without removing its marker (a kill): no process holds it.
    live.reset();
    // At another time the block is inactive and its rule is not in force.
    r = n.node.run({"--check", "--at", "Tue 23:00"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "running.kiv was left by a run that was stopped: the next run finishes its work")) << r.out;
    EXPECT_FALSE(has(r.out, "is held")) << r.out;
    EXPECT_TRUE(has(r.out, "     line 3 inactive (EVENT 22:00-23:59 Mon)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "   Route rules:    2 (2 netmail")) << r.out;
    EXPECT_EQ(snapshot(n.node), before);
}

TEST(Check, FaultyNodeReportsEverythingAndFails) {
    test::TempNode node;
    node.write_basic_config("BOGUS word\nOUTBOUND " + node.dir() + "/gone/out\nNODELIST " + node.dir() +
                            "/nodelist.5\n");
    node.write("route.kiv", "ROUTENORM 2:5020/10 2:*\nROUTECRASH 2:5020/* 2:5020/52\n");
    test::RunResult r = node.run({"--check"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string d = node.dir();
    for (const std::string& report :
         std::vector<std::string>{"\n ■ Config file error at line 4 : Undefined keyword\n   BOGUS word\n",
          "\n ■ Config file error at line 5 : More than one OUTBOUND path\n   OUTBOUND " + d + "/gone/out\n",
          // Missing folders as the configuration wrote them.
          "\n ■ Error : Outbound path invalid\n   " + d + "/gone/out" +
              ": No such file or directory (" + d + "/gone" + " does not exist)\n",
          "\n ■ Error : Can't find nodelist\n   " + d + "/nodelist.5" +
              ": No such file or directory\n",
          std::string("\n ■ Route file error at line 2 : Bad address\n   ROUTECRASH 2:5020/* 2:5020/52\n")})
        EXPECT_TRUE(has(r.err, report)) << report << "\n" << r.err;
    EXPECT_TRUE(has(r.out, "\n · 5 errors: a run would stop at start-up\n")) << r.out;
    EXPECT_TRUE(has(r.out, "   Addresses:      2:5020/52.0\n")) << r.out;
    EXPECT_FALSE(node.exists("running.kiv"));
    EXPECT_FALSE(node.exists("kiv.log"));
}

// --explain names the outbound file; a real run then writes exactly that.
struct Explained {
    test::RunResult r;
    std::string section;   // the lines about the one address asked
};

Explained explain(const test::TempNode& node, const std::string& address, const std::string& at = "") {
    std::vector<std::string> args = {"--explain", address};
    if (!at.empty()) args.insert(args.end(), {"--at", at});
    Explained e;
    e.r = node.run(args);
    size_t start = e.r.out.find("\n · " + address);
    if (start != std::string::npos) e.section = e.r.out.substr(start);
    return e;
}

std::string netmail_file(const std::string& section) {
    size_t at = section.find("   Netmail:       via ");
    if (at == std::string::npos) return "";
    size_t arrow = section.find(" -> ", at), end = section.find('\n', at);
    return section.substr(arrow + 4, end - arrow - 4);
}

TEST(Explain, RoutesAsThePackerDoes) {
    const struct {
        const char* name;
        std::string route;
        std::string address;
        std::string at;
        std::vector<std::string> lines;   // expected in the address's section
        std::string packet;               // relative to the node
    } cases[] = {
        {"fixed route", "ROUTENORM 2:5030/1 2:*\nROUTECRASH 2:5020/10 2:5020/*   ; our hub\n", "2:5020/77", "",
         {"   Route rules covering it:\n     line     1: ROUTENORM 2:5030/1 2:*\n"
          "     line     2: ROUTECRASH 2:5020/10 2:5020/*   ; our hub\n",
          "   Wins: line 2, the last rule in the file that covers it\n", "   DENY: none\n",
          "   NOREPACK: none; packets waiting for it are repacked by each run\n",
          // Mail written here with Crash goes straight to the node; an attach
          // that no FILE rule covers waits there on hold.
          "   Crash message: via 2:5020/77.0, crash -> ", in_outbound("139c004d.cut") + "\n",
          "   FILE rules covering it: none\n",
          "   File attach:   via 2:5020/77.0, hold -> ",
          in_outbound("139c004d.hlo") + " (flow file; the message in a new .pkt named in it)\n"},
         "out/139c000a.cut"},
        {"default route", "ROUTEHOLD 2:5030/1 2:5030/*\nROUTECRASH 2:5020/10 2:5020/*\n", "3:100/1", "",
         {"   Route rules covering it: none\n", "   Wins: line 1, the first rule of the file, the default route",
          "   No rule covers it: new netmail to it is refused (invalid destination)"},
         "out/13a60001.hut"},   // the first rule's target
        {"point under MYPOINTS", "ROUTENORM 2:5030/1 2:*\nMYPOINTS CRASH\n", "2:5020/52.7", "",
         {"   Route rules covering it: none\n", "   Wins: MYPOINTS CRASH: a point of this node goes straight"},
         "out/139c0034.pnt/00000007.cut"},
        {"change rule", "ROUTENORM 2:5020/10 2:*\nCHANGEDIR 2:5020/77\nCHANGEIMM 2:5020/10\n", "2:5020/77", "",
         {"   CHANGE rules for the target 2:5020/10.0 (the last one sets the flavour):\n"
          "     line     3: CHANGEIMM 2:5020/10\n",
          "   Netmail:       via 2:5020/10.0, immediate -> "},
         "out/139c000a.iut"},
        {"deny rule", "ROUTENORM 2:5020/10 2:*\nDENY 2:5020/666 2:5020/667\nNOREPACK 2:5020/10\n", "2:5020/666",
         "",
         {"   DENY: new netmail to it is refused (delivery denied):\n     line     2: DENY 2:5020/666 2:5020/667\n"},
         ""},
        {"event window chosen", "ROUTENORM 2:5020/10 2:*\nEVENT 22:00-23:59 Mon\nROUTECRASH 2:5020/20 2:5020/*\n",
         "2:5020/77", "Mon 23:30",
         {"     line     3: ROUTECRASH 2:5020/20 2:5020/*  [EVENT block of line 2: EVENT 22:00-23:59 Mon]\n",
          "   Wins: line 3,", "   Netmail:       via 2:5020/20.0, crash -> "},
         ""},
        {"event window outside", "ROUTENORM 2:5020/10 2:*\nEVENT 22:00-23:59 Mon\nROUTECRASH 2:5020/20 2:5020/*\n",
         "2:5020/77", "Tue 23:30",
         {"   Wins: line 1,", "   Not in force at this time: the EVENT blocks of line 2\n",
          "   Netmail:       via 2:5020/10.0, normal -> "},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempNode node;
        node.write_basic_config();
        node.write("route.kiv", c.route);
        Explained e = explain(node, c.address, c.at);
        EXPECT_EQ(e.r.status, 0) << e.r.out << e.r.err;
        for (const std::string& line : c.lines) EXPECT_TRUE(has(e.section, line)) << line << "\n" << e.section;
        if (!c.packet.empty()) {
            EXPECT_EQ(netmail_file(e.section), outbound_file(node, c.packet.substr(4))) << e.section;
        }
        EXPECT_EQ(node.list("out"), std::vector<std::string>{});   // nothing written
        EXPECT_FALSE(node.exists("kiv.log"));
    }
}

// The file --explain names is the one the packer writes, for a fixed route
// with a change rule and for a point under MYPOINTS.
TEST(Explain, NamesThePacketARunWrites) {
    for (const std::string address : {"2:5020/77", "2:5020/52.7"}) {
        SCOPED_TRACE(address);
        test::TempNode node;
        node.write_basic_config();
        node.write("route.kiv", "ROUTENORM 2:5020/10 2:*\nCHANGEIMM 2:5020/10\nMYPOINTS HOLD\n");
        const std::string predicted = netmail_file(explain(node, address).section);
        ASSERT_FALSE(predicted.empty());
        test::StoredMessage m;
        m.dest_net = 5020;
        m.dest_node = 77;
        m.orig_node = 52;
        if (address == "2:5020/52.7") {
            m.dest_node = 52;
            m.text = test::topt_line(7) + "Hi\r";
        }
        test::write_message(node, "netmail/1.msg", m);
        test::RunResult r = node.run();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(node.read(predicted.substr(node.dir().size() + 1)).empty()) << predicted;
    }
}

// A hub route from a nodelist: the hub the index names, with the nodelist
// lines of the node and its hub.
TEST(Explain, HubRouteShowsTheNodelistLines) {
    Node n;
    Explained e = explain(n.node, "2:5020/301");
    EXPECT_EQ(e.r.status, 0) << e.r.out << e.r.err;
    const std::string list = test::configured(n.node.dir() + "/nodelist/") + "NODELIST.350";
    for (const std::string& line :
         std::vector<std::string>{std::string("     line     2: HUBNORM 2:5020/*\n"), std::string("   Hub: 2:5020/300.0\n"),
          "   Nodelist " + list + " line 12: ,301,Node_301,Moscow,Sysop_301,-Unpublished-,300,CM\n",
          std::string("     under line 11: Hub,300,Hub_300,Moscow,Hub_Sysop_2,-Unpublished-,300,CM\n"),
          std::string("(from a fresh compile of the nodelist: node_idx.kiv is not current)"),
          "   Netmail:       via 2:5020/300.0, normal -> " + outbound_file(n.node, "139c012c.out") + "\n"})
        EXPECT_TRUE(has(e.section, line)) << line << "\n" << e.section;
    EXPECT_FALSE(n.node.exists("node_idx.kiv"));
    EXPECT_TRUE(test::attribute_of(n.node.read("netmail/1.msg")) == 0);   // not marked

    // A real run packs the message for 2:5020/301 into that very packet.
    test::RunResult r = n.node.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(n.node.exists("out/139c012c.out"));
    // With the index current, no fresh compile is needed.
    e = explain(n.node, "2:5020/301");
    EXPECT_FALSE(has(e.section, "fresh compile")) << e.section;
    EXPECT_TRUE(has(e.section, "   Hub: 2:5020/300.0\n")) << e.section;
}

// The same on the real nodelist: the first node listed under a hub.
TEST(Explain, HubRouteOnTheRealNodelist) {
    const std::string real = std::string(KIV_DATA_DIR) + "/nodelist/NODELIST.122";
    std::ifstream in(real);
    if (!in) GTEST_SKIP() << real << " is not present (a clone without the shared data)";
    // Find a node that stands under a hub, as the index counts them.
    std::string line, hub_line_text;
    long number = 0, hub_line = 0, node_line = 0;
    int zone = 0, net = 0, hub = 0, node = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Zone,", 0) == 0) zone = net = std::atoi(line.c_str() + 5), hub = 0;
        else if (line.rfind("Region,", 0) == 0) net = std::atoi(line.c_str() + 7), hub = 0;
        else if (line.rfind("Host,", 0) == 0) net = std::atoi(line.c_str() + 5), hub = 0;
        else if (line.rfind("Hub,", 0) == 0) hub = std::atoi(line.c_str() + 4), hub_line = number, hub_line_text = line;
        else if (hub != 0 && line.rfind(",", 0) == 0 && std::atoi(line.c_str() + 1) > 0) {
            node = std::atoi(line.c_str() + 1);
            node_line = number;
            break;
        }
    }
    ASSERT_NE(node, 0) << "no node under a hub in " << real;
    test::TempNode t;
    t.write("nodelist/NODELIST.122", test::read_file(real));
    t.write_basic_config("NODELIST " + t.dir() + "/nodelist/nodelist\n");
    t.write("route.kiv", "HUBCRASH *:*/*\n");
    const std::string address = std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node);
    Explained e = explain(t, address);
    EXPECT_EQ(e.r.status, 0) << e.r.err;
    const std::string target = std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(hub) + ".0";
    EXPECT_TRUE(has(e.section, "   Hub: " + target + "\n")) << e.section;
    EXPECT_TRUE(has(e.section, " line " + std::to_string(node_line) + ": ")) << e.section;
    EXPECT_TRUE(has(e.section, "     under line " + std::to_string(hub_line) + ": " + hub_line_text + "\n"))
        << e.section;
    EXPECT_TRUE(has(e.section, "   Netmail:       via " + target + ", crash -> ")) << e.section;
}

TEST(Explain, OwnAddressAndBadAddress) {
    test::TempNode node;
    node.write_basic_config();
    node.write("route.kiv", "ROUTENORM 2:5020/10 2:*\n");
    test::RunResult r = node.run({"--explain", "2:5020/52", "2:5020/*", "junk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "\n · 2:5020/52.0\n   An address of this system: netmail to it stays in the netmail"))
        << r.out;
    EXPECT_TRUE(has(r.err, "Bad address: 2:5020/*")) << r.err;
    EXPECT_TRUE(has(r.err, "Bad address: junk")) << r.err;
}

// --check reads the lines of every EVENT block, whatever the time: a typo
// in a block of another hour stops the run of that hour.
TEST(Check, ReadsEveryEventBlockWhateverTheTime) {
    test::TempNode node;
    node.write_basic_config();
    node.write("route.kiv", "ROUTENORM 2:5020/10 2:*\nEVENT 22:00-23:59 Mon\nPOLLL 2:5020/1\nROUTECRASH 2:5020/20 "
                            "2:5020/20\n");
    test::RunResult r = node.run({"--check", "--at", "Tue 10:00"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "\n ■ Route file error at line 3 : Undefined keyword\n   POLLL 2:5020/1\n")) << r.err;
    EXPECT_TRUE(has(r.out, "     line 2 inactive (EVENT 22:00-23:59 Mon)\n")) << r.out;
    // What is in force stays what applies at that time.
    EXPECT_TRUE(has(r.out, "   Route rules:    1 (1 netmail")) << r.out;
    EXPECT_TRUE(has(r.out, "\n · 1 error: a run would stop at start-up\n")) << r.out;
    EXPECT_FALSE(node.exists("kiv.log"));

    // The run of that hour stops on it indeed.
    if (test::fake_time_supported()) {
        r = node.run({}, {}, "2026-12-14 22:30:00");   // a Monday
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "Route file error at line 3 : Undefined keyword")) << r.err;
    }
}

// A NETMAIL, OUTBOUND or HOLD that names a file: --check reports it, and a
// run stops at start-up with the same report and its cause.
TEST(Check, AFileNamedAsAFolder) {
    const struct {
        std::string keyword, report;
    } cases[] = {
        {"NETMAIL", "Netmail path invalid"},
        {"OUTBOUND", "Outbound path invalid"},
        {"HOLD", "Hold path invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword);
        test::TempNode node;
        node.mkdir("netmail");
        node.mkdir("out");
        node.write("plain.txt", "not a folder\n");
        std::string config = "ADDRESS 2:5020/52.0\n";
        for (const char* keyword : {"NETMAIL", "OUTBOUND"})
            config += std::string(keyword) + " " +
                      (keyword == c.keyword ? node.path("plain.txt")
                                            : node.path(keyword == std::string("NETMAIL") ? "netmail" : "out")) +
                      "\n";
        if (c.keyword == "HOLD") config += "HOLD " + node.path("plain.txt") + "\n";
        node.write("config.kiv", config);
        node.write("route.kiv", "");
        const std::string report =
            "\n ■ Error : " + c.report + "\n   " + node.path("plain.txt") + ": Not a directory\n";
        test::RunResult r = node.run({"--check"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.err, report)) << r.err;
        EXPECT_FALSE(has(r.out, "No errors")) << r.out;

        r = node.run();
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string stop = "\n ■ Fatal : " + c.report + "\n   " + node.path("plain.txt") + ": Not a directory\n";
        EXPECT_TRUE(has(r.err, stop)) << r.err;
        EXPECT_FALSE(has(r.out, "Nothing to pack")) << r.out;
    }
}

#ifndef _WIN32
// Folders a run writes into must be writable, and every configured folder
// must be a folder (a second NETMAIL folder too).
TEST(Check, FoldersARunWritesIntoAreWritable) {
    test::TempNode node;
    node.mkdir("bad");
    node.mkdir("hold");
    node.write("second", "a file\n");
    node.write_basic_config("HOLD " + node.path("hold") + "\nBADMAIL " + node.path("bad") + "\nNETMAIL " +
                            node.path("second") + "\n");
    ASSERT_EQ(::chmod(node.path("out").c_str(), 0555), 0);
    ASSERT_EQ(::chmod(node.path("bad").c_str(), 0555), 0);
    const bool root = ::geteuid() == 0;   // root writes anywhere
    test::RunResult r = node.run({"--check"});
    ::chmod(node.path("out").c_str(), 0755);
    ::chmod(node.path("bad").c_str(), 0755);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "\n ■ Error : Netmail path invalid\n   " + node.path("second") + ": Not a directory\n"))
        << r.err;
    if (!root) {
        EXPECT_TRUE(has(r.err, "\n ■ Error : Outbound path cannot be written\n   " + node.path("out") +
                                   ": Permission denied\n"))
            << r.err;
        EXPECT_TRUE(has(r.err, "\n ■ Error : BADMAIL path cannot be written\n   " + node.path("bad") +
                                   ": Permission denied\n"))
            << r.err;
        EXPECT_FALSE(has(r.err, "Hold path cannot be written")) << r.err;
    }
}
#endif

// Addresses and masks whose text holds characters that the notation does
// not use are read otherwise than they look: --check shows the reading
// and fails, in both files and in blocks of every hour.
TEST(Check, AddressesReadOtherwiseThanWritten) {
    test::TempNode node;
    node.write_basic_config("ADDRESS 2:5020/19x9.1\n");
    node.write("route.kiv", "ROUTENORM 2:5020/10 2:*\nDENY 2:50z0/666\nEVENT 00:00-00:01 Sun\n"
                            "ROUTECRASH 2:5020/20 2:5020/2o0\n");
    test::RunResult r = node.run({"--check", "--at", "Tue 10:00"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const std::string report : {"\n ■ Error : Config file line 4: 2:5020/19x9.1 is read as 2:5020/9.1\n",
                                      "\n ■ Error : Route file line 2: 2:50z0/666 is read as 2:0/666\n",
                                      "\n ■ Error : Route file line 4: 2:5020/2o0 is read as 2:5020/0\n"})
        EXPECT_TRUE(has(r.err, report)) << report << r.err;
    EXPECT_TRUE(has(r.out, "\n · 3 addresses read otherwise than written: a run would start, and read them so\n"))
        << r.out;

    // Written as meant, nothing is reported.
    node.write_basic_config("ADDRESS 2:5020/1999.1\n");
    node.write("route.kiv", "ROUTENORM 2:5020/10 2:*\nDENY 2:5020/666 *\nROUTEHOLD 2:5020/10 2:5020/10.*\n");
    r = node.run({"--check"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

// A refused message is reported on the error output (where cron listens),
// with its file, the reason and where it went; the run says how many.
TEST(Reports, RefusalsReachTheErrorOutput) {
    for (bool badmail : {true, false}) {
        SCOPED_TRACE(badmail ? "BADMAIL" : "no BADMAIL");
        test::TempNode node;
        node.mkdir("bad");
        node.write_basic_config(badmail ? "BADMAIL " + node.path("bad") + "\n" : "");
        node.write("route.kiv", "ROUTENORM 2:5020/10 2:5020/*\nDENY 2:5020/666\n");
        test::StoredMessage denied, nowhere, fine;
        denied.attribute = nowhere.attribute = fine.attribute = 0x0100;
        denied.dest_net = fine.dest_net = 5020;
        denied.dest_node = 666;
        fine.dest_node = 77;
        nowhere.dest_net = 5030;   // no rule covers 2:5030/1
        test::write_message(node, "netmail/1.msg", denied);
        test::write_message(node, "netmail/2.msg", nowhere);
        test::write_message(node, "netmail/3.msg", fine);
        test::RunResult r = node.run();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Folders as the program shows configured ones (see test::configured).
        const std::string netmail = test::configured(node.path("netmail")) + platform::separator;
        const std::string where = badmail ? ", moved to " + test::configured(node.path("bad")) + platform::separator
                                          : ", left in place: no BADMAIL folder is set\n";
        for (const std::string& refusal :
             {"\n ■ Refused : " + netmail + "1.msg: delivery denied" + where,
              "\n ■ Refused : " + netmail + "2.msg: invalid destination" + where})
            EXPECT_TRUE(has(r.err, refusal)) << refusal << "\n" << r.err;
        EXPECT_FALSE(has(r.err, "3.msg")) << r.err;
        EXPECT_TRUE(has(r.err, "\n ■ Done, 2 messages refused\n")) << r.err;
        const std::string log = node.read_text("kiv.log");
        EXPECT_TRUE(has(log, "\n ■ Done, 2 messages refused\n")) << log;
        EXPECT_TRUE(has(log, "\n ■ Refused : " + netmail + "1.msg")) << log;
        EXPECT_EQ(node.list("bad").size(), badmail ? 2u : 0u);
    }
}

// Reports name paths as they lie on disk: a node in a lower-case folder
// never shows up in upper case, in the log or on the console; a folder
// that does not exist is shown as the configuration wrote it.
TEST(Reports, PathsAsOnDisk) {
    test::TempNode node;
    node.mkdir("hold");
    node.write_basic_config("HOLD " + node.path("hold") + "\n");
    node.mkdir("out.002");
    node.write("out.002/00010001.out", std::string(60, '\0'));   // a packet waiting in a zone folder
    test::RunResult r = node.run();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string upper = [&] {
        std::string u = node.dir();
        for (char& ch : u) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        return u;
    }();
    const std::string log = node.read_text("kiv.log");
#ifndef _WIN32
    EXPECT_TRUE(has(log, " · Processing: " + node.path("out") + "/\n")) << log;
    EXPECT_TRUE(has(log, " · Processing: " + node.path("out.002") + "/\n")) << log;
    for (const std::string& text : {log, r.out, r.err}) EXPECT_FALSE(has(text, upper)) << text;
#endif

    // A missing hold folder is reported, and summed up, as written.
    node.write_basic_config("HOLD " + node.path("nohold") + "\n");
    r = node.run({"--check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "\n ■ Error : Hold path invalid\n   " + node.path("nohold") + ": No such file or directory\n"))
        << r.err;
    EXPECT_TRUE(has(r.out, "   Hold:           " + node.path("nohold") + " (bundles over")) << r.out;
}

#ifndef _WIN32
// The nodelist spinner shows on a terminal only: a pipe or a log gets none
// (the terminal comes from script(1), POSIX only).
TEST(Console, SpinnerOnlyOnATerminal) {
    if (!test::have_program("script")) GTEST_SKIP() << "script (bsdutils) is not installed";
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        Node n;
        std::string out;
        if (terminal) {
            test::Outcome o = test::run_bounded(
                {"/usr/bin/script", "-qec", "cd '" + n.node.dir() + "' && ./kiv", "/dev/null"}, 60);
            EXPECT_EQ(o.status, 0) << o.output;
            out = o.output;
        } else {
            test::RunResult r = n.node.run();
            EXPECT_EQ(r.status, 0) << r.err;
            out = r.out;
        }
        EXPECT_TRUE(has(out, "Compiling nodelist")) << out;
        EXPECT_EQ(has(out, "/\b"), terminal) << out;
    }
}

#endif

}  // namespace
