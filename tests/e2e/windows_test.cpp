// What each build writes in its own system's form, checked on the bytes:
// the version text in the banner and Via lines, the separator in flow
// files, the line ends of text files, the case of outbound names and the
// FILEPATH check on this system's paths. On Linux, a last test runs the
// Windows build (kiv.exe under wine) beside the Linux one on the same node
// and compares their packets byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/message.h"
#include "support/node.h"
#include "support/packet.h"
#ifndef _WIN32
#include "support/peers.h"
#endif

namespace {

constexpr uint16_t Att = 0x0010, Loc = 0x0100, Frq = 0x0800;

#ifdef _WIN32
const std::string kNewline = "\r\n";
const std::string kBanner = "\r\n \xDA kiv 0.93k/W32\r\n \xB3 ";
const std::string kVia = "Kiv v0.93k/W32";
#else
const std::string kNewline = "\n";
const std::string kBanner = "\n \u250C kiv 0.93k/LNX\n \u2502 ";
const std::string kVia = "Kiv v0.93k/LNX";
#endif

// Every line of text ends as this system ends lines: CR LF on Windows, LF
// alone elsewhere.
void expect_line_ends(const std::string& text, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_NE(text.find('\n'), std::string::npos) << "no line at all";
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        const bool after_cr = i > 0 && text[i - 1] == '\r';
        ASSERT_EQ(after_cr, kNewline == "\r\n") << "line end at byte " << i;
    }
}

// The node 2:5020/1.0 with files/ as FILEPATH; mail for 2:5020/52 is
// routed to it and attaches go into its normal flow file.
struct Node {
    test::TempNode node;
    int next = 1;

    Node() {
        node.posix_text = false;   // the bytes as written
        node.mkdir("files");
        node.write("files/a.zip", "A");
        node.write_basic_config("FILEPATH " + node.path("files") + "\n", "2:5020/1.0");
        node.write("route.kiv", "ROUTENORM 2:5020/52 2:5020/*\nFILENORM 2:5020/52 2:5020/*\n");
    }
    void add(const test::StoredMessage& m) {
        test::write_message(node, "netmail/" + std::to_string(next++) + ".msg", m);
    }
    test::StoredMessage transit(int node_number, uint16_t attribute = 0) const {
        test::StoredMessage m;
        m.orig_net = 5010;
        m.orig_node = 7;
        m.dest_net = 5020;
        m.dest_node = int16_t(node_number);
        m.attribute = attribute;
        m.text = "Hello there\r";
        return m;
    }
};

TEST(ThisSystem, BannerViaLineNamesLineEndsAndSeparators) {
    Node n;
    n.add(n.transit(52));
    test::StoredMessage attach = n.transit(52, Att);
    attach.subject = n.node.path("files/a.zip");
    n.add(attach);
    test::StoredMessage request = n.transit(52, Frq | Loc);
    request.orig_net = 5020;
    request.orig_node = 1;
    request.subject = "FILES.ZIP";
    n.add(request);
    test::RunResult r = n.node.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The banner, in the console's own line ends and marker bytes.
    EXPECT_EQ(r.out.substr(0, kBanner.size()), kBanner);
    expect_line_ends(r.out, "console");

    // Outbound names in the case this system writes them.
    const std::string packet = platform::name_case("139c0034.out");
    const std::string flow = platform::name_case("139c0034.flo");
    const std::string requests = platform::name_case("139c0034.req");
    const std::vector<std::string> names = n.node.list("out");
    for (const std::string& name : {packet, flow, requests})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;

    // The Via line that this system adds names the build.
    test::Packet p = test::read_packet(n.node.path("out/" + packet));
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_FALSE(p.messages.empty());
    for (const test::PackedMessage& m : p.messages)
        EXPECT_NE(test::kludge(m.text, "Via").find(kVia), std::string::npos) << m.text;

    // Text files: the log, the flow file and the request list.
    expect_line_ends(n.node.read("kiv.log"), "kiv.log");
    const std::string flow_text = n.node.read("out/" + flow);
    expect_line_ends(flow_text, flow);
    expect_line_ends(n.node.read("out/" + requests), requests);
    EXPECT_EQ(n.node.read("out/" + requests), "FILES.ZIP" + kNewline);

    // Flow-file entries name files with this system's separator only: the
    // attach as written, the attach's own packet in the outbound.
    std::vector<test::FlowEntry> entries = test::decode_flow_file(test::lf_lines(flow_text));
    ASSERT_EQ(entries.size(), 2u) << flow_text;
    EXPECT_EQ(entries[0].path, n.node.path("files/a.zip"));
    EXPECT_EQ(entries[1].prefix, '^');
    const std::string outbound = test::configured(n.node.path("out")) + platform::separator;
    EXPECT_EQ(entries[1].path.substr(0, outbound.size()), outbound);
    const char other = platform::separator == '/' ? '\\' : '/';
    for (const test::FlowEntry& e : entries) EXPECT_EQ(e.path.find(other), std::string::npos) << e.path;
}

// An attach from elsewhere must lie below FILEPATH however its path is
// spelled on this system: climbing out, drive-relative and UNC names,
// mixed separators. A refused message is logged as such when it is
// gathered; the accepted attaches reach the flow file.
TEST(ThisSystem, FilepathCheckOnThisSystemsPaths) {
    Node n;
    const std::string files = n.node.path("files");
    struct Case {
        std::string word;
        bool written;
    };
#ifdef _WIN32
    const std::string up = test::configured(files);
    const std::vector<Case> cases = {
        {files + "\\a.zip", true},
        {up + "\\A.ZIP", true},                           // names match without regard to case
        {files + "/a.zip", true},                         // '/' separates as well
        {files + "\\..\\config.kiv", false},
        {files + "/..\\config.kiv", false},               // mixed separators
        {files + "\\sub\\..\\..\\config.kiv", false},
        {"C:..\\config.kiv", false},                      // drive-relative
        {"\\\\server\\share\\a.zip", false},              // UNC name
        {"\\config.kiv", false},                          // the root of the current drive
        {files + "\\.. \\config.kiv", false},             // trimmed by the system
    };
#else
    const std::vector<Case> cases = {
        {files + "/a.zip", true},
        {files + "/../config.kiv", false},
        {files + "/sub/../../config.kiv", false},
        {files + "/..\\config.kiv", true},                // one name here: it lies inside
        {"/etc/passwd", false},
        {"files/a.zip", false},                           // relative
    };
#endif
    for (const Case& c : cases) {
        test::StoredMessage m = n.transit(52, Att);
        m.subject = c.word;
        n.add(m);
    }
    test::RunResult r = n.node.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string log = test::lf_lines(n.node.read("kiv.log"));
    std::vector<std::string> written;
    for (const test::FlowEntry& e :
         test::decode_flow_file(test::lf_lines(n.node.read("out/" + platform::name_case("139c0034.flo")))))
        if (e.prefix != '^') written.push_back(e.path);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.word);
        const size_t line = log.find("   File: " + std::to_string(i + 1) + ".msg ");
        ASSERT_NE(line, std::string::npos) << log;
        const std::string logged = log.substr(line, log.find('\n', line) - line);
        EXPECT_EQ(logged.find(" Att -> invalid attach path") != std::string::npos, !c.written) << logged;
        EXPECT_EQ(std::count(written.begin(), written.end(), c.word), c.written ? 1 : 0);
    }
}

// TZ: required on Windows, whose C runtime has no zone of its own to fall
// back on; optional elsewhere (the system's zone).
TEST(ThisSystem, TimeZoneVariable) {
    Node n;
    test::RunResult r = n.node.run({}, {}, "", /*unset_tz=*/true);
    if (platform::tz_required) {
        EXPECT_EQ(r.status, 1);
        const std::string stop = " \xFE Fatal : Environment variable 'TZ' is not defined\r\n";
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), stop.size())), stop) << r.err;
        EXPECT_EQ(n.node.list("out"), std::vector<std::string>{});
    } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    r = n.node.run({}, {"TZ=MSK-3"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

#ifndef _WIN32

// The packets of a build's run with what may differ between builds masked:
// the dates of the packet headers and the time and version text of the Via
// lines (either style). Keyed by the packet's name in lower case.
std::map<std::string, std::string> masked_packets(const test::TempNode& node) {
    std::map<std::string, std::string> packets;
    const std::regex version("v0\\.93k/(LNX|W32)");
    const std::regex new_via("(\x01Via [^\r]*@)[0-9]{8}\\.[0-9]{6}");
    const std::regex old_via("(\x01Via Kiv [^\r]* at [^,\r]*), [^\r]* UTC");
    for (const std::string& name : node.list("out")) {
        std::string lower = name;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (lower.size() < 4 || lower.substr(lower.size() - 2) != "ut") continue;   // .out, .cut, .hut ...
        std::string bytes = node.read("out/" + name);
        if (bytes.size() >= 16) std::fill(bytes.begin() + 4, bytes.begin() + 16, '\0');   // year .. second
        bytes = std::regex_replace(bytes, version, "v0.93k/XXX");
        bytes = std::regex_replace(bytes, new_via, "$1YYYYMMDD.HHMMSS");
        packets[lower] = std::regex_replace(bytes, old_via, "$1, DATE UTC");
    }
    return packets;
}

// The same node run by both builds gives the same packets. Needs kiv.exe
// (make win) and wine64; skipped without them.
TEST(BothSystems, WindowsBuildWritesTheSamePackets) {
    const char* given = std::getenv("KIV_WINDOWS_BINARY");
    const std::string exe = given && *given ? given : KIV_WINDOWS_BINARY;
    if (test::read_file(exe).empty()) GTEST_SKIP() << "no Windows build at " << exe << " (make win)";
    std::string wine;
    for (const char* candidate : {"/usr/lib/wine/wine64", "/usr/bin/wine64"})
        if (!test::read_file(candidate).empty()) wine = candidate;
    if (wine.empty()) GTEST_SKIP() << "wine64 is not installed";

    // Two nodes with the same mail: one for each build. Each message has a
    // packet of its own, so that the order in which the two systems list
    // the netmail folder does not matter.
    constexpr int kMessages = 6;
    const char* const flavours[] = {"NORM", "CRASH", "HOLD"};
    auto fill = [&](test::TempNode& node, const std::string& folder) {
        node.mkdir("netmail");
        node.mkdir("out");
        node.write("config.kiv", "ADDRESS 2:5020/1.0\nNETMAIL " + folder + "netmail\nOUTBOUND " + folder +
                                     "out\nPKTTYPE 39\n");
        std::string route;
        for (int i = 0; i < kMessages; ++i) {
            const std::string to = "2:" + std::to_string(5020 + 10 * (i % 3)) + "/" + std::to_string(i + 2);
            route += std::string("ROUTE") + flavours[i % 3] + " " + to + " " + to + "\n";
        }
        node.write("route.kiv", route);
        for (int i = 0; i < kMessages; ++i) {
            test::StoredMessage m;
            m.orig_net = int16_t(i % 2 ? 5020 : 5010);
            m.orig_node = int16_t(i % 2 ? 1 : 7);
            m.dest_net = int16_t(5020 + 10 * (i % 3));
            m.dest_node = int16_t(i + 2);
            m.attribute = uint16_t(i % 2 ? Loc : 0);
            m.subject = "Subject " + std::to_string(i);
            m.text = "Line " + std::to_string(i) + "\rSecond line\r\x01PID: test\r";
            test::write_message(node, "netmail/" + std::to_string(i + 1) + ".msg", m);
        }
    };
    test::TempNode linux_node, windows_node;
    fill(linux_node, linux_node.dir() + "/");
    std::string z = "Z:" + windows_node.dir() + "/";
    std::replace(z.begin(), z.end(), '/', '\\');
    fill(windows_node, z);
    windows_node.write("kiv.exe", test::read_file(exe));

    test::RunResult lr = linux_node.run();
    ASSERT_EQ(lr.status, 0) << lr.out << lr.err;

    // kiv.exe under wine in the Windows build's own prefix (build-win/wine,
    // some 700 MB, made once by its test runs), else in one of this build
    // folder; the server is stopped afterwards so that nothing of wine
    // outlives the test.
    const std::string beside_exe = exe.substr(0, exe.find_last_of('/') + 1) + "wine";
    const std::string prefix =
        platform::is_directory(beside_exe) ? beside_exe : std::string(KIV_BUILD_DIR) + "/wine";
    ::setenv("WINEPREFIX", prefix.c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("TZ", "UTC", 1);
    test::Outcome wr = test::run_bounded({wine, "kiv.exe"}, 240, windows_node.dir());
    test::run_bounded({"wineserver", "-k"}, 30);
    ASSERT_EQ(wr.status, 0) << wr.output;

    const auto linux_packets = masked_packets(linux_node), windows_packets = masked_packets(windows_node);
    ASSERT_EQ(linux_packets.size(), size_t(kMessages));
    ASSERT_EQ(windows_packets.size(), linux_packets.size());
    for (const auto& [name, bytes] : linux_packets) {
        SCOPED_TRACE(name);
        ASSERT_EQ(windows_packets.count(name), 1u);
        EXPECT_EQ(windows_packets.at(name), bytes);
        EXPECT_EQ(test::read_packet(linux_node.path("out/" + name)).messages.size(), 1u);
    }
}

#endif

}  // namespace
