// Recovery after a stopped run: files cut back only while they are the
// files the stopped pass wrote, all or nothing, and a spool that is never
// thrown away (damaged records passed over and kept, the plain record
// format read as such).
#include "journal/recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "journal/progress.h"
#include "journal/spool.h"
#include "netmail/message.h"
#include "outbound/busy.h"
#include "outbound/packer.h"
#include "run/driver.h"
#include "support/message.h"
#include "support/node.h"
#include "support/packet.h"
#include "support/peers.h"

namespace {

struct Stopped {
    test::TempNode node;
    Settings settings;
    PackedMessageHeader header;
    test::StoredMessage stored;

    Stopped() {
        node.mkdir("out");
        node.mkdir("netmail");
        settings.addresses[0] = {2, 5020, 1, 0};
        settings.outbound_path = node.path("out");
        settings.netmail_folders = {node.path("netmail")};
        settings.bundle_path = node.path("bundle.kiv");
        stored.dest_net = 5020;
        stored.dest_node = 52;
        stored.orig_net = 5020;
        stored.orig_node = 1;
        stored.attribute = AttrLocal | AttrCrash;
        stored.subject = "First";
        header.orig_net = header.dest_net = 5020;
        header.orig_node = 1;
        header.dest_node = 52;
        header.attribute = AttrLocal | AttrCrash;
        std::snprintf(header.date_time, sizeof header.date_time, "%s", stored.date.c_str());
    }

    NameBlock names(const char* subject) const {
        NameBlock n;
        std::snprintf(n.to, sizeof n.to, "%s", stored.to.c_str());
        std::snprintf(n.from, sizeof n.from, "%s", stored.from.c_str());
        std::snprintf(n.subject, sizeof n.subject, "%s", subject);
        return n;
    }

    // The progress line of a file as it is on disk now.
    std::string entry(const std::string& rel, long base, long last, bool packet = true) const {
        struct stat st;
        EXPECT_EQ(0, ::stat(node.path(rel).c_str(), &st)) << rel;
        return std::to_string(base) + " " + std::to_string(last) + " " + std::to_string(st.st_dev) + " " +
               std::to_string(st.st_ino) + (packet ? " P " : " L ") + node.path(rel) + "\n";
    }

    // A packet holding "First" and half of a further message, as a stop
    // after the first record leaves it; its length before the half message.
    long half_written_packet(const std::string& rel) const {
        test::HandMessage packed;
        packed.orig = {2, 5020, 1, 0};
        packed.dest = {2, 5020, 52, 0};
        packed.subject = "First";
        const std::string whole = test::hand_packet(packed.orig, packed.dest, {packed});
        const long base = long(whole.size()) - 2;
        node.write(rel, whole.substr(0, size_t(base)) + std::string("\x02\0half a mes", 12));
        return base;
    }

    Recovery recover(std::string* log_text = nullptr, bool from_start = false, int* failures = nullptr) {
        Log log;
        log.open(node.path("kiv.log"));
        Recovery r = recover_journal(settings, log, recovery_hooks(settings, log), from_start);
        if (r.ok) resume_packing(settings, log, 0, r);
        release_all_busy_flags();
        if (failures) *failures = log.failures();
        log.close();
        if (log_text) *log_text = node.read("kiv.log");
        return r;
    }
};

// A pass stopped after packing the first of two records: its progress file
// names the packet with the length it had at that point, the packet holds
// half of a further message and no end marker, an empty packet it had named
// before making it is there, and the stopped run's flag names a process
// that is gone. Recovery cuts the packet back, restores the end marker,
// packs only the second record, marks the stored message of a record sent,
// and leaves nothing of the stopped run behind.
TEST(Recovery, CutsBackAndResumesAtTheRecordedRecord) {
    Stopped s;
    test::write_message(s.node, "netmail/1.msg", s.stored);
    long done = 0;
    {
        Log log;
        SpoolWriter spool(s.settings.bundle_path, log);
        spool.append_message(RecordKind::StoredMessage, s.node.path("netmail/1.msg"), s.header, s.names("First"),
                             "one\r");
        done = spool.offset();
        spool.append_record(s.header, s.names("Second"), "two\r");
        spool.close();
    }
    const long base = s.half_written_packet("out/139c0034.cut");
    s.node.write("out/00010002.pkt", "");
    s.node.write("packing.kiv", "KIVPACK2\n" + std::to_string(done) + "\n" +
                                    s.entry("out/139c0034.cut", base, base + 200) + "-1 0 - - P " +
                                    s.node.path("out/00010002.pkt") + "\nend\n");
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    s.node.write("out/139c0034.bsy", std::to_string(gone) + "\n");

    std::string log;
    int failures = -1;
    ASSERT_TRUE(s.recover(&log, false, &failures).ok);
    EXPECT_EQ(0, failures) << log;

    test::Packet p = test::read_packet(s.node.path("out/139c0034.cut"));
    EXPECT_TRUE(p.ok) << p.error;
    ASSERT_EQ(2u, p.messages.size());
    EXPECT_EQ("First", p.messages[0].subject);
    EXPECT_EQ("Second", p.messages[1].subject);
    EXPECT_EQ("two\r", p.messages[1].text);
    EXPECT_TRUE(test::attribute_of(s.node.read("netmail/1.msg")) & AttrSent);
    EXPECT_EQ(std::vector<std::string>{"139c0034.cut"}, s.node.list("out"));
    EXPECT_FALSE(s.node.exists("bundle.kiv"));
    EXPECT_FALSE(s.node.exists("packing.kiv"));
    EXPECT_NE(std::string::npos, log.find("Stale busy flag")) << log;
}

// Files that are no longer what the stopped pass wrote are never cut: a
// packet another program put in the place of ours (another file), and ours
// grown or shrunk beyond the recorded lengths. Each is left as it is and
// reported, and the messages it was to get go into a new packet, sent
// through the flow file.
TEST(Recovery, LeavesFilesThatAreNotTheRecordedOnes) {
    struct Case {
        const char* name;
        bool replace;      // another file under the name
        long grow;         // bytes added to ours
        bool shrink;       // ours cut below its recorded base
    };
    for (const Case& c : {Case{"replaced", true, 0, false}, Case{"appended to by another", false, 400, false},
                          Case{"cut below its base", false, 0, true}}) {
        SCOPED_TRACE(c.name);
        Stopped s;
        long done = 0;
        {
            Log log;
            SpoolWriter spool(s.settings.bundle_path, log);
            spool.append_record(s.header, s.names("First"), "one\r");
            done = spool.offset();
            spool.append_record(s.header, s.names("Second"), "two\r");
            spool.close();
        }
        const long base = s.half_written_packet("out/139c0034.cut");
        const std::string line = s.entry("out/139c0034.cut", base, base + 12);
        std::string foreign;
        if (c.replace) {
            test::HandMessage other;
            other.orig = {2, 5020, 7, 0};
            other.dest = {2, 5020, 52, 0};
            other.subject = "Theirs";
            foreign = test::hand_packet(other.orig, other.dest, {other, other});
            s.node.remove("out/139c0034.cut");
            s.node.write("out/139c0034.cut", foreign);
        } else if (c.grow) {
            foreign = s.node.read("out/139c0034.cut") + std::string(size_t(c.grow), 'x');
            std::FILE* f = std::fopen(s.node.path("out/139c0034.cut").c_str(), "ab");
            std::fputs(std::string(size_t(c.grow), 'x').c_str(), f);
            std::fclose(f);
        } else {
            ASSERT_EQ(0, ::truncate(s.node.path("out/139c0034.cut").c_str(), 20));
            foreign = s.node.read("out/139c0034.cut");
        }
        s.node.write("packing.kiv", "KIVPACK2\n" + std::to_string(done) + "\n" + line + "end\n");

        std::string log;
        int failures = 0;
        ASSERT_TRUE(s.recover(&log, false, &failures).ok);
        EXPECT_EQ(foreign, s.node.read("out/139c0034.cut"));
        EXPECT_NE(std::string::npos, log.find("is no longer the file the stopped pass was writing")) << log;
        EXPECT_EQ(1, failures);
        // The second record is in a packet of its own, named in the flow file.
        const std::vector<std::string> flow = test::text_lines(s.node.read("out/139c0034.clo"));
        ASSERT_EQ(1u, flow.size());
        ASSERT_EQ('^', flow[0][0]);
        test::Packet p = test::read_packet(flow[0].substr(1));
        EXPECT_TRUE(p.ok) << p.error;
        ASSERT_EQ(1u, p.messages.size());
        EXPECT_EQ("Second", p.messages[0].subject);
        EXPECT_FALSE(s.node.exists("bundle.kiv"));
    }
}

// All or nothing: a file of the stopped pass whose node is busy now stops
// recovery before anything is changed; spool, progress and every file stay
// for the next run, which finishes the work once the node is free.
TEST(Recovery, ABusyFileStopsRecoveryAndChangesNothing) {
    Stopped s;
    long done = 0;
    {
        Log log;
        SpoolWriter spool(s.settings.bundle_path, log);
        spool.append_record(s.header, s.names("First"), "one\r");
        done = spool.offset();
        spool.append_record(s.header, s.names("Second"), "two\r");
        spool.close();
    }
    const long base = s.half_written_packet("out/139c0034.cut");
    s.node.write("out/00000063.out", "partial");
    const std::string progress = "KIVPACK2\n" + std::to_string(done) + "\n" + s.entry("out/00000063.out", -1, 7) +
                                 s.entry("out/139c0034.cut", base, base + 12) + "end\n";
    s.node.write("packing.kiv", progress);
    s.node.write("out/139c0034.bsy", std::to_string(getppid()) + "\n");   // a live mailer's
    const std::string packet = s.node.read("out/139c0034.cut");

    std::string log;
    int failures = 0;
    EXPECT_FALSE(s.recover(&log, false, &failures).ok);
    EXPECT_EQ(1, failures);
    EXPECT_NE(std::string::npos, log.find("is busy")) << log;
    EXPECT_EQ(packet, s.node.read("out/139c0034.cut"));
    EXPECT_EQ("partial", s.node.read("out/00000063.out"));
    EXPECT_EQ(progress, s.node.read("packing.kiv"));
    EXPECT_TRUE(s.node.exists("bundle.kiv"));

    s.node.remove("out/139c0034.bsy");
    ASSERT_TRUE(s.recover(&log).ok);
    test::Packet p = test::read_packet(s.node.path("out/139c0034.cut"));
    EXPECT_TRUE(p.ok) << p.error;
    ASSERT_EQ(2u, p.messages.size());
    EXPECT_EQ("Second", p.messages[1].subject);
    EXPECT_FALSE(s.node.exists("out/00000063.out"));
}

// A spool is never thrown away: a damaged record between whole ones is
// kept aside and the records after it are packed (exit status 1); the
// tail that a stop cut off is dropped quietly; a spool without the
// journal's mark is read in the plain record format.
TEST(Recovery, DamagedRecordsAreKeptAsideAndThePlainFormatIsPacked) {
    Stopped s;
    std::vector<long> ends;
    {
        Log log;
        SpoolWriter spool(s.node.path("whole.kiv"), log);
        for (int i = 1; i <= 5; ++i) {
            spool.append_record(s.header, s.names(("Subject " + std::to_string(i)).c_str()), "text\r");
            ends.push_back(spool.offset());
        }
        spool.close();
    }
    std::string spool = s.node.read("whole.kiv");

    // One flipped byte in the third record.
    std::string damaged = spool;
    damaged[size_t(ends[1] + 60)] ^= 0x01;
    s.node.write("bundle.kiv", damaged + std::string("\x40\x00\x00\x00\x01", 5));   // and a torn tail
    std::string log;
    int failures = 0;
    ASSERT_TRUE(s.recover(&log, true, &failures).ok);
    EXPECT_EQ(1, failures) << log;
    test::Packet p = test::read_packet(s.node.path("out/139c0034.cut"));
    ASSERT_EQ(4u, p.messages.size());
    EXPECT_EQ("Subject 4", p.messages[2].subject);
    EXPECT_EQ("Subject 5", p.messages[3].subject);
    EXPECT_EQ(damaged.substr(size_t(ends[1]), size_t(ends[2] - ends[1])), s.node.read("bundle.kiv.bad"));
    EXPECT_NE(std::string::npos, log.find("kept in " + s.node.path("bundle.kiv.bad"))) << log;
    EXPECT_NE(std::string::npos, log.find("cut off by a stop")) << log;
    EXPECT_FALSE(s.node.exists("bundle.kiv"));

    // The plain format: header, name block, text and its NUL, back to back.
    s.node.remove("out/139c0034.cut");
    std::string plain;
    for (const char* subject : {"Plain 1", "Plain 2"}) {
        unsigned char raw[kPackedHeaderSize + kNameBlockSize];
        encode_packed_header(s.header, raw);
        encode_name_block(s.names(subject), raw + kPackedHeaderSize);
        plain.append(reinterpret_cast<const char*>(raw), sizeof raw);
        plain += std::string("plain text\r") + '\0';
    }
    s.node.write("bundle.kiv", plain);
    ASSERT_TRUE(s.recover(&log, true, &failures).ok);
    EXPECT_EQ(0, failures) << log;
    p = test::read_packet(s.node.path("out/139c0034.cut"));
    ASSERT_EQ(2u, p.messages.size());
    EXPECT_EQ("Plain 2", p.messages[1].subject);
    EXPECT_EQ("plain text\r", p.messages[1].text);
}

// A damaged progress file is kept aside and the run stops, and keeps
// stopping until the sysop says what to do (-r packs from the beginning).
TEST(Recovery, ADamagedProgressFileStopsUntilTheSysopDecides) {
    Stopped s;
    {
        Log log;
        SpoolWriter spool(s.settings.bundle_path, log);
        spool.append_record(s.header, s.names("First"), "one\r");
        spool.close();
    }
    s.node.write("packing.kiv", "KIVPACK2\n12x\n");
    std::string log;
    EXPECT_FALSE(s.recover(&log).ok);
    EXPECT_TRUE(s.node.exists("packing.kiv.bad"));
    EXPECT_NE(std::string::npos, log.find("is damaged")) << log;
    EXPECT_FALSE(s.recover(&log).ok);
    EXPECT_TRUE(s.node.exists("bundle.kiv"));
    EXPECT_FALSE(s.node.exists("out/139c0034.cut"));
    ASSERT_TRUE(s.recover(&log, true).ok);
    EXPECT_EQ(1u, test::read_packet(s.node.path("out/139c0034.cut")).messages.size());
    EXPECT_FALSE(s.node.exists("bundle.kiv"));
}

}  // namespace
