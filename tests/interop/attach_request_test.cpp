// File attaches and file requests that kiv turns into flow-file and
// request-list entries: binkd sends the attached files, the stand-alone
// packets and the request list to node B, where the files arrive byte for
// byte and crashmail tosses the messages with their subjects cut to names.
#include <gtest/gtest.h>

#include "support/packet.h"
#include "support/peers.h"

namespace {

using test::Address;
using test::KivLink;
using test::SentNetmail;

const Address kA{2, 5020, 1, 0};
const Address kB{2, 5020, 52, 0};

// Netmail and attaches for B go to B with normal flavour.
const char* const kRoute =
    "ROUTENORM 2:5020/52 2:5020/52\n"
    "FILENORM 2:5020/52 2:5020/52\n";

std::string binary_content(int seed, size_t size) {
    std::string s;
    for (size_t i = 0; i < size; ++i) s += char((i * 131 + seed * 7 + i / 251) & 0xFF);
    return s;
}

std::vector<std::string> with_suffix(const std::vector<std::string>& names, const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& n : names)
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(n);
    return out;
}

TEST(KivAttachAndRequest, AttachedFilesArriveWithTheirMessages) {
    SKIP_WITHOUT_PEERS();
    KivLink link(kA, {kB}, kRoute);
    const std::string kept = binary_content(1, 5000), killed = binary_content(2, 70000);
    link.node().write("files/report.txt", kept);
    link.node().write("files/nodediff.a21", killed);
    const std::string kept_path = link.node().path("files/report.txt");
    const std::string killed_path = link.node().path("files/nodediff.a21");
    ASSERT_LE(kept_path.size(), 71u) << "TMPDIR too long for a subject";
    ASSERT_LE(killed_path.size(), 71u) << "TMPDIR too long for a subject";

    std::vector<SentNetmail> sent = {
        test::netmail(kA, kB, test::kLocal | test::kFileAttached, kept_path, "The report, kept here.\r"),
        test::netmail(kA, kB, test::kLocal | test::kFileAttached, killed_path,
                      "\x01" "FLAGS KFS\rThe diff, deleted here once sent.\r"),
    };
    sent[0].subject = "report.txt";
    sent[1].subject = "nodediff.a21";
    for (const auto& s : sent) link.post(s.message);

    ASSERT_TRUE(link.run_kiv());
    ASSERT_TRUE(link.deliver());
    // binkd honoured the flow entries: the plain one is kept, the "^" one gone.
    EXPECT_TRUE(link.node().exists("files/report.txt"));
    EXPECT_FALSE(link.node().exists("files/nodediff.a21"));
    EXPECT_EQ(link.outbound_files(), std::vector<std::string>{}) << "stand-alone packets or flow file left";

    auto inbound = link.remote().inbound_files();
    EXPECT_EQ(link.remote().read_inbound("report.txt"), kept);
    EXPECT_EQ(link.remote().read_inbound("nodediff.a21"), killed);
    EXPECT_EQ(with_suffix(inbound, ".pkt").size(), 2u) << "one stand-alone packet per attach";
    ASSERT_TRUE(link.toss());
    EXPECT_TRUE(link.all_arrived(sent));
}

TEST(KivAttachAndRequest, RequestListReachesB) {
    SKIP_WITHOUT_PEERS();
    KivLink link(kA, {kB}, kRoute);
    std::vector<SentNetmail> sent = {
        test::netmail(kA, kB, test::kLocal | test::kFileRequest, "FILES NODELIST.ZIP", "Please send.\r"),
    };
    for (const auto& s : sent) link.post(s.message);

    ASSERT_TRUE(link.run_kiv());
    ASSERT_TRUE(link.deliver());
    EXPECT_EQ(link.outbound_files(), std::vector<std::string>{}) << "request list or packet left";

    // binkd hands the request list over as a file of its own; B's mailer
    // would now answer it.
    auto reqs = with_suffix(link.remote().inbound_files(), ".req");
    ASSERT_EQ(reqs.size(), 1u) << link.remote().binkd_log();
    EXPECT_EQ(test::text_lines(link.remote().read_inbound(reqs[0])),
              (std::vector<std::string>{"FILES", "NODELIST.ZIP"}));
    EXPECT_NE(link.remote().binkd_log().find("rcvd: " + reqs[0]), std::string::npos) << link.remote().binkd_log();
    ASSERT_TRUE(link.toss());
    EXPECT_TRUE(link.all_arrived(sent));
}

}  // namespace
