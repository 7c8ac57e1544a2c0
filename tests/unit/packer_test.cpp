// The packet builder when a packet write fails (here: the file size limit):
// the run stops, the packet keeps its end marker and its earlier messages,
// and the spool survives for a repacking run.
#include "outbound/packer.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netmail/message.h"
#include "journal/spool.h"
#include "support/message.h"
#include "support/node.h"
#include "support/packet.h"
#include "support/peers.h"

namespace {

struct WriteFailure : ::testing::Test {
    test::TempNode node;
    Settings settings;

    void SetUp() override {
        // The child must work on this fixture's node: fork without re-running.
        GTEST_FLAG_SET(death_test_style, "fast");
        node.mkdir("out");
        settings.addresses[0] = {2, 5020, 1, 0};
        settings.outbound_path = node.path("out");
        settings.bundle_path = node.path("bundle.kiv");
        // One local crash message for 2:5020/52: no route lookup needed.
        Log log;
        SpoolWriter spool(settings.bundle_path, log);
        PackedMessageHeader header;
        header.orig_net = header.dest_net = 5020;
        header.orig_node = 1;
        header.dest_node = 52;
        header.attribute = AttrLocal | AttrCrash;
        NameBlock names;
        std::snprintf(names.subject, sizeof names.subject, "New");
        spool.append_record(header, names, std::string(4000, 't'));
        spool.close();
    }
    // Packs with files limited to limit bytes (in the child of a death test).
    void pack_limited(rlim_t limit) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit r;
        r.rlim_cur = r.rlim_max = limit;
        setrlimit(RLIMIT_FSIZE, &r);
        Log log;
        log.open(node.path("kiv.log"));
        pack_bundle(settings, log, 0);
    }
    // The run must stop with the file error of the packet.
    void pack_with_file_limit(rlim_t limit) {
        EXPECT_EXIT(pack_limited(limit), ::testing::ExitedWithCode(1), "");
        EXPECT_NE(node.read("kiv.log").find(node.path("out/139c0034.cut") + " -> File too large\n"),
                  std::string::npos)
            << node.read("kiv.log");
    }
};

TEST_F(WriteFailure, AnExistingPacketKeepsItsEndMarker) {
    test::HandMessage old;
    old.orig = {2, 5020, 1, 0};
    old.dest = {2, 5020, 52, 0};
    old.subject = "Old";
    const std::string original = test::hand_packet(old.orig, old.dest, {old});
    node.write("out/139c0034.cut", original);
    pack_with_file_limit(original.size() + 2000);   // room for the log and progress, not for the message
    EXPECT_EQ(node.read("out/139c0034.cut"), original);
    EXPECT_TRUE(test::decode_packet(node.read("out/139c0034.cut")).ok);
    EXPECT_TRUE(node.exists("bundle.kiv"));
}

TEST_F(WriteFailure, ANewPacketIsNotLeftHalfWritten) {
    pack_with_file_limit(2000);   // room for the log and progress, not for the packet
    EXPECT_FALSE(node.exists("out/139c0034.cut"));
    EXPECT_TRUE(node.exists("bundle.kiv"));
}

// A spool record's message type is not trusted: a damaged record's 0 would
// be the packet's end marker and hide the messages after it.
TEST(PackedMessages, AreWrittenAsTypeTwoWhateverTheRecordSays) {
    test::TempNode node;
    node.mkdir("out");
    Settings settings;
    settings.addresses[0] = {2, 5020, 1, 0};
    settings.outbound_path = node.path("out");
    settings.bundle_path = node.path("bundle.kiv");
    Log log;
    {
        SpoolWriter spool(settings.bundle_path, log);
        for (uint16_t type : {0, 0x1234, 2}) {
            PackedMessageHeader header;
            header.message_type = type;
            header.orig_net = header.dest_net = 5020;
            header.orig_node = 1;
            header.dest_node = 52;
            header.attribute = AttrLocal | AttrCrash;
            NameBlock names;
            std::snprintf(names.subject, sizeof names.subject, "Type %d", type);
            spool.append_record(header, names, "text\r");
        }
        spool.close();
    }
    pack_bundle(settings, log, 0);
    test::Packet p = test::read_packet(node.path("out/139c0034.cut"));
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.messages.size(), 3u);
    for (const auto& m : p.messages) EXPECT_EQ(m.message_type, 2) << m.subject;
    EXPECT_EQ(p.messages[0].subject, "Type 0");
}

}  // namespace

namespace {

}  // namespace
