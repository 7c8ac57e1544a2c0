// The arcmail mover end to end: bundles listed for deletion or truncation
// that have reached MAXARCSIZE move from the outbound into HOLD, and their
// flow-file entries follow them.
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "platform/platform.h"
#include "support/node.h"
#include "support/packet.h"

namespace {

struct Arcmail {
    test::TempNode node;

    explicit Arcmail(const std::string& config_extra = "") {
        node.mkdir("hold");
        node.write_basic_config("HOLD " + node.path("hold") + "\nMAXARCSIZE 1\n" + config_extra, "2:5020/1.0");
    }
    std::string out(const std::string& name) const { return node.path("out/" + name); }
    // A bundle moved into HOLD as a flow file names it (the configured
    // folder, see test::configured).
    std::string held(const std::string& name) const {
        return test::configured(node.path("hold")) + platform::separator + name;
    }
    std::string log() const { return node.read_text("kiv.log"); }
};

TEST(Arcmail, MovesBundlesFromTheSizeLimitOnAndRewritesTheirEntries) {
    Arcmail a;
    a.node.write("out/0000abcd.mo0", std::string(1024, 'x'));   // exactly 1 KB: moves, left empty
    a.node.write("out/0000abcd.tu1", std::string(1023, 'x'));   // one byte short: stays
    a.node.write("out/0000abcd.we2", std::string(2048, 'x'));   // no prefix: stays
    a.node.write("out.003/0000abcd.th3", std::string(4096, 'x'));   // in a zone directory: moves
    a.node.write("elsewhere/big.zip", std::string(4096, 'x'));  // outside the outbound: stays
    a.node.write("out/0000abcd.fr5", std::string(2048, 'x'));   // named up to a NUL: moves under its name
    const std::string nul_entry = "^" + a.out("0000abcd.fr5") + std::string(1, '\0') + "/x.bsy\n";
    // Entries are kept whole, however long and whatever bytes they hold, and
    // every line keeps its line end: LF, CR LF, or none on the last line.
    const std::string long_name = "^" + a.node.path("elsewhere/") + std::string(150, 'n') + ".zip\n~odd" +
                                  std::string(1, '\0') + "entry\r\r\n~cr\r";
    a.node.write("out/139c0034.flo", "#" + a.out("0000abcd.mo0") + "\r\n^" + a.out("0000abcd.tu1") + "\n" +
                                         a.out("0000abcd.we2") + "\n^" + a.node.path("out.003/0000abcd.th3") +
                                         "\n^" + a.node.path("elsewhere/big.zip") + "\n" + nul_entry + long_name);
    test::RunResult r = a.node.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_EQ(a.node.read("hold/0000abcd.mo0"), std::string(1024, 'x'));
    EXPECT_TRUE(a.node.exists("out/0000abcd.mo0"));
    EXPECT_EQ(a.node.read("out/0000abcd.mo0"), "");
    EXPECT_EQ(a.node.read("hold/0000abcd.th3").size(), 4096u);
    EXPECT_FALSE(a.node.exists("out.003/0000abcd.th3"));
    EXPECT_EQ(a.node.read("out/0000abcd.tu1").size(), 1023u);
    EXPECT_EQ(a.node.read("out/0000abcd.we2").size(), 2048u);
    EXPECT_EQ(a.node.read("elsewhere/big.zip").size(), 4096u);

    EXPECT_EQ(a.node.read("out/139c0034.flo"),
              "^" + a.held("0000abcd.mo0") + "\r\n^" + a.out("0000abcd.tu1") + "\n" + a.out("0000abcd.we2") +
                  "\n^" + a.held("0000abcd.th3") + "\n^" + a.node.path("elsewhere/big.zip") + "\n^" +
                  a.held("0000abcd.fr5") + "\n" + long_name);
    EXPECT_EQ(a.node.read("hold/0000abcd.fr5").size(), 2048u);
    EXPECT_FALSE(a.node.exists("hold/x.bsy"));
    EXPECT_FALSE(a.node.exists("out/$$$$$$$$.$$$"));
    EXPECT_FALSE(a.node.exists("out/139c0034.bsy"));

    const std::string log = a.log();
    EXPECT_NE(log.find(" · Process arcmail\n"), std::string::npos);
    EXPECT_NE(log.find("   ArcMail: 139c0034.flo processed\n"), std::string::npos) << log;
    EXPECT_NE(log.find("    File: " + a.out("0000abcd.tu1") + " - <1k bytes\n"), std::string::npos) << log;
}

// "Inside the outbound" is decided on the normal form of the path, at a
// separator: a way out through "..", a sibling folder whose name begins like
// the outbound's, and a folder beside it that is no zone folder are outside.
TEST(Arcmail, OnlyBundlesInsideTheOutboundTreeMove) {
    Arcmail a;
    for (const char* file : {"x.mo0", "outside/y.mo0", "out.bak/z.mo0", "out/w.mo0", "out.002/v.mo0"})
        a.node.write(file, std::string(2048, 'x'));
    const std::string kept = "^" + a.node.path("out/../x.mo0") + "\n#" + a.node.path("outside/y.mo0") + "\n^" +
                             a.node.path("out.bak/z.mo0") + "\n";
    a.node.write("out/139c0034.flo", kept + "^" + a.node.path("OUT/./w.mo0") + "\n^" +
                                         a.node.path("out.002/../out.002/v.mo0") + "\n");
    test::RunResult r = a.node.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The lines keep their LF ends on every system.
    EXPECT_EQ(a.node.read("out/139c0034.flo"),
              kept + "^" + a.held("w.mo0") + "\n^" + a.held("v.mo0") + "\n");
    for (const char* file : {"x.mo0", "outside/y.mo0", "out.bak/z.mo0"})
        EXPECT_EQ(a.node.read(file).size(), 2048u) << file;
    EXPECT_EQ(a.node.list("outside"), std::vector<std::string>{"y.mo0"});
    EXPECT_EQ(a.node.list("hold"), (std::vector<std::string>{"v.mo0", "w.mo0"}));

#ifndef _WIN32
    // The file moved is the one judged: through a link, "link/.." would
    // lead out of the outbound, its normal form does not (symbolic links
    // are POSIX only here).
    a.node.write("elsewhere/deep/keep", "");
    a.node.write("elsewhere/u.mo0", std::string(2048, 'x'));
    ASSERT_EQ(::symlink(a.node.path("elsewhere/deep").c_str(), a.node.path("out/link").c_str()), 0);
    const std::string through_link = "^" + a.node.path("out/link/../u.mo0") + "\n";
    a.node.write("out/139c0034.flo", through_link);
    r = a.node.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(a.node.read("out/139c0034.flo"), through_link);
    EXPECT_EQ(a.node.read("elsewhere/u.mo0").size(), 2048u);
#endif
}

TEST(Arcmail, ABusyNodesFlowFileIsNotOpened) {
    Arcmail a;
    a.node.write("out/0000abcd.mo0", std::string(2048, 'x'));
    const std::string flow = "^" + a.out("0000abcd.mo0") + "\n";
    a.node.write("out/139c0034.clo", flow);
    a.node.write("out/139c0034.bsy", "binkd");
    ASSERT_EQ(a.node.run().status, 0);
    EXPECT_EQ(a.node.read("out/139c0034.clo"), flow);
    EXPECT_EQ(a.node.read("out/139c0034.bsy"), "binkd");
    EXPECT_TRUE(a.node.exists("out/0000abcd.mo0"));
    EXPECT_NE(a.log().find("   ArcMail: 139c0034.clo  is BUSY, flag processed\n"), std::string::npos) << a.log();
}

TEST(Arcmail, DemoModeOnlyLists) {
    Arcmail a("DEMOMODE\n");
    a.node.write("out/0000abcd.mo0", std::string(2048, 'x'));
    const std::string flow = "^" + a.out("0000abcd.mo0") + "\n";
    a.node.write("out/139c0034.pnt/00000003.flo", flow);
    ASSERT_EQ(a.node.run().status, 0);
    EXPECT_EQ(a.node.read("out/139c0034.pnt/00000003.flo"), flow);
    EXPECT_TRUE(a.node.exists("out/0000abcd.mo0"));
    EXPECT_NE(a.log().find("   ArcMail: 00000003.flo -> Just a demo :)\n"), std::string::npos) << a.log();
}

TEST(Arcmail, NoHoldPathNoPhase) {
    test::TempNode node;
    node.write_basic_config("MAXARCSIZE 1\n", "2:5020/1.0");
    node.write("out/0000abcd.mo0", std::string(2048, 'x'));
    node.write("out/139c0034.flo", "^" + node.path("out/0000abcd.mo0") + "\n");
    ASSERT_EQ(node.run().status, 0);
    EXPECT_TRUE(node.exists("out/0000abcd.mo0"));
    EXPECT_EQ(node.read_text("kiv.log").find("Process arcmail"), std::string::npos);
}

}  // namespace
