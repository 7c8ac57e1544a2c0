// kiv --queue end to end: after a real run, the listing names every node
// with mail and as many messages as its packets hold (decoded on their
// own), marks missing flow-file entries, shows busy flags' processes,
// keeps to the addresses asked for, and changes nothing in the outbound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/message.h"
#include "support/node.h"
#include "support/packet.h"

namespace fs = std::filesystem;

namespace {

// Names below the node in lower case: the Windows build writes them in
// upper case.
std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

constexpr uint16_t Cra = 0x0002, Loc = 0x0100, Hld = 0x0200;

// A node 2:5020/1 whose run leaves mail for nodes of its net, a point and
// another zone, each in its own flavour.
struct QueueNode {
    test::TempNode node;
    int next = 1;

    QueueNode() {
        node.write_basic_config("", "2:5020/1.0");
        node.write("route.kiv",
                   "ROUTENORM 2:5020/52 2:5020/52\n"
                   "ROUTECRASH 2:5020/301 2:5020/301\n"
                   "ROUTEHOLD 2:5020/1999.2 2:5020/1999.2\n"
                   "ROUTENORM 1:1/100 1:*\n");
    }
    void add(int zone, int net, int dest, int point, uint16_t attribute, const std::string& subject) {
        test::StoredMessage m;
        m.orig_net = 5020;
        m.orig_node = 1;
        m.dest_net = int16_t(net);
        m.dest_node = int16_t(dest);
        m.attribute = attribute;
        m.subject = subject;
        std::string kludges;
        if (zone != 2) kludges += "\x01INTL " + std::to_string(zone) + ":" + std::to_string(net) + "/" +
                                  std::to_string(dest) + " 2:5020/1\r";
        if (point) kludges += test::topt_line(point);
        m.text = kludges + "Hello there\r";
        test::write_message(node, "netmail/" + std::to_string(next++) + ".msg", m);
    }
};

// Every file and directory below the outbound's parent whose name begins
// with "out", with its size and modification time, one per line.
std::string outbound_state(const test::TempNode& node) {
    std::ostringstream out;
    std::vector<std::string> lines;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(node.dir())) {
        const std::string relative = fs::relative(e.path(), node.dir()).generic_string();
        if (lower(relative).rfind("out", 0) != 0) continue;
        std::ostringstream line;
        line << relative << " " << (e.is_directory() ? -1 : int64_t(e.file_size())) << " "
             << e.last_write_time().time_since_epoch().count();
        lines.push_back(line.str());
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) out << l << "\n";
    return out.str();
}

// The messages of every packet below the outbound, by the destination
// that the packet's own header names ("2:5020/52", "2:5020/1999.2").
std::map<std::string, int> messages_by_packet_header(const test::TempNode& node) {
    std::map<std::string, int> counts;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(node.dir())) {
        const std::string relative = lower(fs::relative(e.path(), node.dir()).generic_string());
        if (relative.rfind("out", 0) != 0 || !e.is_regular_file()) continue;
        const std::string ext = lower(e.path().extension().string());
        if (ext != ".out" && ext != ".cut" && ext != ".hut" && ext != ".dut" && ext != ".iut" && ext != ".but")
            continue;
        const test::Packet p = test::read_packet(e.path().string());
        EXPECT_TRUE(p.ok) << relative << ": " << p.error;
        std::string address = std::to_string(p.header.dest_zone) + ":" + std::to_string(p.header.dest_net) + "/" +
                              std::to_string(p.header.dest_node);
        if (p.header.dest_point) address += "." + std::to_string(p.header.dest_point);
        counts[address] += int(p.messages.size());
    }
    return counts;
}

// The listing's nodes and the messages of their packet lines.
std::map<std::string, int> messages_listed(const std::string& out) {
    std::map<std::string, int> counts;
    std::istringstream in(out);
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.size() > 2 && line[0] == ' ' && std::isdigit(static_cast<unsigned char>(line[1]))) {
            current = line.substr(1, line.find(' ', 1) - 1);
            counts[current];
        } else if (line.rfind("   packet ", 0) == 0) {
            const size_t bytes = line.find(" bytes");
            EXPECT_NE(bytes, std::string::npos) << line;
            counts[current] += std::stoi(line.substr(bytes + 6));
        }
    }
    return counts;
}

TEST(Queue, ListsEveryNodeWithTheMessagesItsPacketsHold) {
    QueueNode n;
    n.add(2, 5020, 52, 0, Loc, "one");
    n.add(2, 5020, 52, 0, Loc, "two");
    n.add(2, 5020, 301, 0, Loc | Cra, "crash");
    n.add(2, 5020, 1999, 2, Loc | Hld, "to the point");
    n.add(1, 1, 100, 0, Loc, "zone one");
    n.add(1, 1, 100, 0, Loc, "zone one again");
    n.add(1, 1, 100, 0, Loc, "and once more");
    test::RunResult run = n.node.run();
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const std::map<std::string, int> packed = messages_by_packet_header(n.node);
    ASSERT_EQ(packed, (std::map<std::string, int>{
                          {"2:5020/52", 2}, {"2:5020/301", 1}, {"2:5020/1999.2", 1}, {"1:1/100", 3}}));

    const std::string before = outbound_state(n.node);
    const std::string log = n.node.read("kiv.log");
    test::RunResult q = n.node.run({"--queue"});
    EXPECT_EQ(q.status, 0) << q.out << q.err;
    EXPECT_EQ(q.err, "");
    EXPECT_EQ(messages_listed(q.out), packed) << q.out;
    EXPECT_NE(q.out.find("Total: 4 nodes, 4 packets with 7 messages"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find(platform::name_case("139c012d.cut")), std::string::npos) << q.out;
    EXPECT_EQ(outbound_state(n.node), before);
    EXPECT_EQ(n.node.read("kiv.log"), log);   // no log line written
}

TEST(Queue, FlowEntriesBusyFlagsAndDamageAreShownAndNothingIsChanged) {
    QueueNode n;
    n.add(2, 5020, 52, 0, Loc, "one");
    test::RunResult run = n.node.run();
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    // A flow file for 2:5020/53 naming a file that is there and one that is
    // not; a busy flag of a live process on 52, a stale one on 53; a packet
    // cut off inside its second message for 2:5020/54; empty zone and point
    // directories, which a run would remove.
    n.node.write("files/here.zip", std::string(1234, 'x'));
    n.node.write("out/139c0035.flo", "^" + n.node.path("files/here.zip") + "\r\n#" + n.node.path("files/gone.zip") +
                                         "\r\n~" + n.node.path("files/sent.zip") + "\r\n");
    n.node.write("out/139c0035.req", "NODELIST\r\nFILES\r\n");
    n.node.write("out/139c0034.bsy", std::to_string(platform::process_id()) + "\n");
    n.node.write("out/139c0035.bsy", "999999999\n");
    const std::string whole = n.node.read("out/139c0034.out");
    const test::Packet p = test::read_packet(n.node.path("out/139c0034.out"));
    ASSERT_TRUE(p.ok);
    // The packet's first message twice, the second cut off after 40 bytes.
    const std::string message = whole.substr(58, whole.size() - 58 - 2);
    n.node.write("out/139c0036.hut", whole.substr(0, 58) + message + message.substr(0, 40));
    n.node.mkdir("out.003");
    n.node.mkdir("out/139c0099.pnt");
    n.node.write("running.kiv", std::to_string(platform::process_id()) + "\n");   // a pass at work

    const std::string before = outbound_state(n.node);
    test::RunResult q = n.node.run({"--queue"});
    EXPECT_EQ(q.status, 0) << q.out << q.err;
    const std::string& out = q.out;
    // Missing entries are marked, skipped ones are not, present ones sized.
    EXPECT_NE(out.find("^ " + n.node.path("files/here.zip") + "  1234 bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("# " + n.node.path("files/gone.zip") + "  MISSING"), std::string::npos) << out;
    EXPECT_NE(out.find("~ " + n.node.path("files/sent.zip") + "  (skipped"), std::string::npos) << out;
    EXPECT_NE(out.find("NODELIST"), std::string::npos) << out;
    EXPECT_NE(out.find("process " + std::to_string(platform::process_id()) + ", since"), std::string::npos) << out;
    EXPECT_NE(out.find("process 999999999 (not running here: stale)"), std::string::npos) << out;
    EXPECT_NE(out.find("DAMAGED from offset " + std::to_string(58 + message.size())), std::string::npos) << out;
    EXPECT_EQ(messages_listed(out), (std::map<std::string, int>{{"2:5020/52", 1}, {"2:5020/53", 0}, {"2:5020/54", 1}}))
        << out;
    EXPECT_NE(out.find("Total: 3 nodes, 2 packets with 2 messages, 3 flow-file entries (1 missing), 2 requests, "
                       "2 busy flags"),
              std::string::npos)
        << out;
    EXPECT_EQ(outbound_state(n.node), before);
    EXPECT_TRUE(n.node.exists("out.003"));
    EXPECT_TRUE(n.node.exists("out/139c0099.pnt"));
    EXPECT_EQ(n.node.read("out/139c0035.bsy"), "999999999\n");   // a stale flag is shown, never removed
}

TEST(Queue, AddressesLimitTheListing) {
    QueueNode n;
    n.add(2, 5020, 52, 0, Loc, "one");
    n.add(2, 5020, 301, 0, Loc | Cra, "crash");
    n.add(2, 5020, 1999, 2, Loc | Hld, "to the point");
    n.add(1, 1, 100, 0, Loc, "zone one");
    ASSERT_EQ(n.node.run().status, 0);

    struct Case {
        std::vector<std::string> addresses;
        std::map<std::string, int> listed;
    };
    const Case cases[] = {
        {{"2:5020/301"}, {{"2:5020/301", 1}}},
        {{"2:5020/52", "1:1/100"}, {{"2:5020/52", 1}, {"1:1/100", 1}}},
        {{"2:5020/1999"}, {}},   // the node, not its point
        {{"2:5020/1999.2"}, {{"2:5020/1999.2", 1}}},
        {{"2:5020/*"}, {{"2:5020/52", 1}, {"2:5020/301", 1}}},
        {{"2:5020/*.*"}, {{"2:5020/52", 1}, {"2:5020/301", 1}, {"2:5020/1999.2", 1}}},
        {{"3:1/1"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--queue"};
        args.insert(args.end(), c.addresses.begin(), c.addresses.end());
        SCOPED_TRACE(c.addresses[0]);
        test::RunResult q = n.node.run(args);
        EXPECT_EQ(q.status, 0) << q.out << q.err;
        EXPECT_EQ(messages_listed(q.out), c.listed) << q.out;
        if (c.listed.empty()) {
            EXPECT_NE(q.out.find("Nothing waits in the outbound"), std::string::npos) << q.out;
        }
    }

    test::RunResult bad = n.node.run({"--queue", "2:50z0/x"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("Bad address: 2:50z0/x"), std::string::npos) << bad.err;
}

}  // namespace

#ifndef _WIN32
// After a run of the example node (as make demo runs it), the listing names
// every node with mail and the messages its packets hold.
TEST(Queue, TheExampleNodeAfterItsRun) {
    test::TempNode node;
    const std::string command = "DEMO_DIR='" + node.dir() + "' sh '" KIV_SOURCE_DIR "/tools/demo.sh' '" KIV_BINARY
                                "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::map<std::string, int> packed = messages_by_packet_header(node);
    ASSERT_FALSE(packed.empty());
    test::RunResult q = node.run({"--queue"});
    EXPECT_EQ(q.status, 0) << q.out << q.err;
    // Nodes with only a flow file or request list are listed too, without
    // packet messages.
    std::map<std::string, int> listed = messages_listed(q.out);
    for (auto it = listed.begin(); it != listed.end();) it = it->second == 0 ? listed.erase(it) : std::next(it);
    EXPECT_EQ(listed, packed) << q.out;
}
#endif
