// The generated node of the netmail benchmarks: stored messages (*.MSG) to
// a few hundred destinations, a small nodelist with hubs, a route file with
// ROUTE and HUB rules, and a link to the real kiv binary. The same netmail
// folder serves the side-by-side run with crashmail
// (bench/compare_crashmail.sh, through `kiv_bench --make-node`), in the
// three shapes of that comparison: routed to 4 uplinks, crash straight to
// each of a few hundred destinations, and crash straight to each of 5,000
// (a hub).
#include <cstdio>
#include <fstream>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench.h"
#include "netmail/message.h"
#include "platform/bytes.h"

namespace {

const FtnAddress kOwn{2, 5020, 52, 0};

// The hub shape: 5,000 nodes of zone 2, nets 5000 to 5099 with nodes 1 to
// 50 each. Message n goes to destination (n * kHubStride) % 5000: any 5,000
// consecutive messages reach every destination once, and consecutive
// messages go to destinations far apart (other nets).
constexpr int kHubFirstNet = 5000, kHubNodesPerNet = 50, kHubDestinations = 5000;
constexpr int kHubStride = 1013;  // a prime, coprime with 5000
static_assert(std::gcd(kHubStride, kHubDestinations) == 1);

FtnAddress hub_destination(int n) {
    const int i = int((long(n) * kHubStride) % kHubDestinations);
    return {2, int16_t(kHubFirstNet + i / kHubNodesPerNet), int16_t(1 + i % kHubNodesPerNet), 0};
}

// Nets 5020 to 5024 of zone 2: each has a host, 10 nodes under no hub and
// 4 hubs with 9 nodes each (node numbers 1..50 and hubs 100, 200, ...).
constexpr int kFirstHubNet = 5020, kHubNets = 5;

void write_nodelist(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << ";A Generated nodelist of the netmail benchmark\r\n";
    out << "Zone,2,Zone_2,Somewhere,Zc,-Unpublished-,300,CM\r\n";
    out << "Region,50,Region,Somewhere,Rc,-Unpublished-,300,CM\r\n";
    for (int net = kFirstHubNet; net < kFirstHubNet + kHubNets; ++net) {
        out << "Host," << net << ",Net,Somewhere,Nc,-Unpublished-,300,CM\r\n";
        for (int node = 1; node <= 10; ++node) out << "," << node << ",Node,City,Sysop,-Unpublished-,300,CM\r\n";
        for (int hub = 1; hub <= 4; ++hub) {
            out << "Hub," << hub * 100 << ",Hub,City,Sysop,-Unpublished-,300,CM\r\n";
            for (int i = 1; i <= 9; ++i)
                out << "," << hub * 100 + i << ",Node,City,Sysop,-Unpublished-,300,CM\r\n";
        }
    }
    out << "\x1a";
}

// The destinations: nodes of the hub-routed nets, nodes of net 5030
// (routed crash to its host), nodes of other nets of zone 2 (routed to our
// host), nodes of zones 1 and 3 (through a gateway), and points of the
// node itself (MYPOINTS).
std::vector<FtnAddress> destinations(bool with_points) {
    std::vector<FtnAddress> out;
    for (int net = kFirstHubNet; net < kFirstHubNet + kHubNets; ++net) {
        for (int node = 1; node <= 10; ++node) out.push_back({2, int16_t(net), int16_t(node), 0});
        for (int hub = 1; hub <= 4; ++hub)
            for (int i = 0; i <= 9; ++i) out.push_back({2, int16_t(net), int16_t(hub * 100 + i), 0});
    }
    for (int node = 1; node <= 40; ++node) out.push_back({2, 5030, int16_t(node), 0});
    for (int net = 5040; net < 5050; ++net)
        for (int node = 1; node <= 5; ++node) out.push_back({2, int16_t(net), int16_t(node), 0});
    for (int zone : {1, 3})
        for (int node = 1; node <= 20; ++node) out.push_back({int16_t(zone), 100, int16_t(node), 0});
    if (with_points)
        for (int point = 1; point <= 20; ++point) out.push_back({2, 5020, 52, int16_t(point)});
    return out;
}

const char* const kWords[] = {"netmail", "packet",  "node",    "the",   "of",      "a",     "echo",   "bundle",
                              "mailer",  "sysop",   "point",   "zone",  "region",  "hub",   "is",     "and",
                              "message", "routing", "nodelist", "crash", "outbound", "poll", "to",     "with",
                              "fidonet", "binkley", "areafix", "tosser", "flavour", "hold",  "direct", "request"};

void put_field(char* field, size_t width, const std::string& text) {
    bytes::put_text(reinterpret_cast<unsigned char*>(field), text.c_str(), width);
}

void write_message(const std::string& path, const MessageHeader& h, const std::string& text) {
    unsigned char raw[kMessageHeaderSize];
    encode_message_header(h, raw);
    std::string data(reinterpret_cast<const char*>(raw), sizeof raw);
    data += text;
    data += '\0';
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace

namespace bench {

std::string make_netmail_node(const std::string& dir, int count, const std::string& kiv_binary, NodeShape shape) {
    const bool all_local = shape != NodeShape::Mixed;
    const bool plain = shape == NodeShape::Uplinks || shape == NodeShape::Crash || shape == NodeShape::Hub;
    for (const char* sub : {"netmail", "out", "nodelist"}) ::mkdir((dir + "/" + sub).c_str(), 0755);
    write_nodelist(dir + "/nodelist/NODELIST.001");
    if (plain) {
        // The same work crashmail does in the comparison: no nodelist, no
        // loop check, the rules of its ROUTE lines.
        std::ofstream config(dir + "/config.kiv");
        config << "ADDRESS 2:5020/52.0\n"
               << "NETMAIL " << dir << "/netmail\n"
               << "OUTBOUND " << dir << "/out\n"
               << "PKTTYPE 39\nNEWVIASTYLE\n";
        std::ofstream route(dir + "/route.kiv");
        if (shape == NodeShape::Uplinks)
            // The later rule wins where two match.
            route << "ROUTENORM 2:5030/1 2:*\n"
                  << "ROUTENORM 2:5020/1 2:5020/* 2:5021/* 2:5022/* 2:5023/* 2:5024/*\n"
                  << "ROUTENORM 1:1/100 1:*\n"
                  << "ROUTENORM 3:3/100 3:*\n";
        else
            // Every destination needs a rule to be accepted; local crash
            // mail goes straight to its destination all the same.
            route << "ROUTENORM 2:5020/1 1:* 2:* 3:*\n";
    } else {
        std::ofstream config(dir + "/config.kiv");
        config << "ADDRESS 2:5020/52.0\n"
               << "NETMAIL " << dir << "/netmail\n"
               << "OUTBOUND " << dir << "/out\n"
               << "NODELIST " << dir << "/nodelist/NODELIST\n"
               << "PKTTYPE 39\nNEWVIASTYLE\nLOOPCHECK\n";
        std::ofstream route(dir + "/route.kiv");
        route << "ROUTENORM 2:5020/1 2:*\n"
              << "ROUTENORM 1:1/100 1:* 3:*\n"
              << "HUBNORM 2:5020/* 2:5021/* 2:5022/* 2:5023/* 2:5024/*\n"
              << "ROUTECRASH 2:5030/1 2:5030/*\n"
              << "MYPOINTS HOLD\n"
              << "CHANGECRASH 1:1/100\n";
    }
    if (!kiv_binary.empty()) {
        ::unlink((dir + "/kiv").c_str());
        if (::symlink(kiv_binary.c_str(), (dir + "/kiv").c_str()) != 0) throw std::runtime_error("symlink failed");
    }

    const std::vector<FtnAddress> to = destinations(!plain);
    std::mt19937 random(19920815);
    for (int n = 1; n <= count; ++n) {
        const FtnAddress dest = shape == NodeShape::Hub ? hub_destination(n) : to[random() % to.size()];
        // One in five written here (some of them crash or hold), the rest
        // in transit from nodes of the hub-routed nets.
        const bool local = random() % 5 == 0 || all_local;
        FtnAddress orig = kOwn;
        if (!local) orig = {2, int16_t(kFirstHubNet + random() % kHubNets), int16_t(1 + random() % 10), 0};

        MessageHeader h;
        put_field(h.from_user_name, 36, local ? "Sysop Of Fiftytwo" : "Sender " + std::to_string(random() % 1000));
        put_field(h.to_user_name, 36, "Addressee " + std::to_string(dest.node));
        put_field(h.subject, 72, "Benchmark message " + std::to_string(n));
        put_field(h.date_time, 20, "15 Aug 92  12:34:56");
        h.dest_net = dest.net;
        h.dest_node = dest.node;
        h.orig_net = orig.net;
        h.orig_node = orig.node;
        h.attribute = AttrPrivate;
        if (shape == NodeShape::Uplinks) {
            h.attribute |= AttrLocal;
        } else if (shape == NodeShape::Crash || shape == NodeShape::Hub) {
            h.attribute |= AttrLocal | AttrCrash;
        } else if (local) {
            h.attribute |= AttrLocal;
            unsigned mark = random() % 8;
            if (mark == 0) h.attribute |= AttrCrash;
            if (mark == 1) h.attribute |= AttrHold;
        } else {
            h.attribute |= AttrInTransit;
        }

        char line[160];
        std::string text;
        std::snprintf(line, sizeof line, "\x01INTL %d:%d/%d %d:%d/%d\r", dest.zone, dest.net, dest.node, orig.zone,
                      orig.net, orig.node);
        text += line;
        if (dest.point) text += "\x01TOPT " + std::to_string(dest.point) + "\r";
        std::snprintf(line, sizeof line, "\x01MSGID: %d:%d/%d %08x\r\x01PID: kiv_bench\r", orig.zone, orig.net,
                      orig.node, unsigned(random()));
        text += line;
        // A body of 8 to 24 lines of words, about 1 KB on average.
        int lines = 8 + int(random() % 17);
        for (int l = 0; l < lines; ++l) {
            std::string body;
            while (body.size() < 40 + random() % 30) {
                if (!body.empty()) body += ' ';
                body += kWords[random() % (sizeof kWords / sizeof kWords[0])];
            }
            text += body + "\r";
        }
        text += "--- kiv_bench\r";
        if (!local) {
            std::snprintf(line, sizeof line, "\x01Via %d:%d/%d @19920815.123456 Other 1.0\r", orig.zone, orig.net,
                          orig.node);
            text += line;
        }
        write_message(dir + "/netmail/" + std::to_string(n) + ".msg", h, text);
    }
    return dir;
}

}  // namespace bench
