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
#include "outbound/spool.h"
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
        spool.append_record(header, names, std::string(400, 't'));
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
    pack_with_file_limit(original.size() + 100);
    EXPECT_EQ(node.read("out/139c0034.cut"), original);
    EXPECT_TRUE(test::decode_packet(node.read("out/139c0034.cut")).ok);
    EXPECT_TRUE(node.exists("bundle.kiv"));
}

TEST_F(WriteFailure, ANewPacketIsNotLeftHalfWritten) {
    pack_with_file_limit(300);   // room for the log, not for the packet
    EXPECT_FALSE(node.exists("out/139c0034.cut"));
    EXPECT_TRUE(node.exists("bundle.kiv"));
}

}  // namespace

namespace {

// A pass stopped after packing the first of two records: its progress file
// names the packet with the length it had at that point, the packet holds
// half of a further message and no end marker, and the stopped run's flag
// names a process that is gone. Recovery cuts the packet back, restores the
// end marker, packs only the second record, marks the stored message of a
// record sent, and leaves nothing of the stopped run behind.
TEST(Recovery, CutsBackAndResumesAtTheRecordedRecord) {
    test::TempNode node;
    node.mkdir("out");
    node.mkdir("netmail");
    Settings settings;
    settings.addresses[0] = {2, 5020, 1, 0};
    settings.outbound_path = node.path("out");
    settings.bundle_path = node.path("bundle.kiv");

    test::StoredMessage stored;
    stored.dest_net = 5020;
    stored.dest_node = 52;
    stored.orig_net = 5020;
    stored.orig_node = 1;
    stored.attribute = AttrLocal | AttrCrash;
    stored.subject = "First";
    test::write_message(node, "netmail/1.msg", stored);

    PackedMessageHeader header;
    header.orig_net = header.dest_net = 5020;
    header.orig_node = 1;
    header.dest_node = 52;
    header.attribute = AttrLocal | AttrCrash;
    std::snprintf(header.date_time, sizeof header.date_time, "%s", stored.date.c_str());
    NameBlock first;
    std::snprintf(first.to, sizeof first.to, "%s", stored.to.c_str());
    std::snprintf(first.from, sizeof first.from, "%s", stored.from.c_str());
    std::snprintf(first.subject, sizeof first.subject, "First");
    NameBlock second = first;
    std::snprintf(second.subject, sizeof second.subject, "Second");
    long done = 0;
    {
        Log log;
        SpoolWriter spool(settings.bundle_path, log);
        spool.append_message(RecordKind::StoredMessage, node.path("netmail/1.msg"), header, first, "one\r");
        done = spool.offset();
        spool.append_record(header, second, "two\r");
        spool.close();
    }

    test::HandMessage packed;
    packed.orig = {2, 5020, 1, 0};
    packed.dest = {2, 5020, 52, 0};
    packed.subject = "First";
    const std::string whole = test::hand_packet(packed.orig, packed.dest, {packed});
    const long base = long(whole.size()) - 2;
    node.write("out/139c0034.cut", whole.substr(0, size_t(base)) + std::string("\x02\0half a mes", 12));
    node.write("packing.kiv", "KIVPACK1\n" + std::to_string(done) + "\n" + std::to_string(base) + " P " +
                                  node.path("out/139c0034.cut") + "\n-1 P " + node.path("out/00010002.pkt") +
                                  "\nend\n");
    node.write("out/00010002.pkt", "reserved, never written");
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    node.write("out/139c0034.bsy", std::to_string(gone) + "\n");

    Log log;
    log.open(node.path("kiv.log"));
    recover_bundle(settings, log, 0);
    log.close();

    test::Packet p = test::read_packet(node.path("out/139c0034.cut"));
    EXPECT_TRUE(p.ok) << p.error;
    ASSERT_EQ(2u, p.messages.size());
    EXPECT_EQ("First", p.messages[0].subject);
    EXPECT_EQ("Second", p.messages[1].subject);
    EXPECT_EQ("two\r", p.messages[1].text);
    EXPECT_TRUE(test::attribute_of(node.read("netmail/1.msg")) & AttrSent);
    EXPECT_EQ(std::vector<std::string>{"139c0034.cut"}, node.list("out"));
    EXPECT_FALSE(node.exists("bundle.kiv"));
    EXPECT_FALSE(node.exists("packing.kiv"));
    EXPECT_NE(std::string::npos, node.read("kiv.log").find("Stale busy flag")) << node.read("kiv.log");
}

}  // namespace
