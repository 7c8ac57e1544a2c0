// Interrupted runs and a mailer at work: kiv is killed at many points of a
// run, or meets a full disk, and is started again without hand work; a
// mailer-like process sends and deletes packets while kiv runs. Every
// message must arrive exactly once, in well-formed packets, and no flag,
// marker or spool may be left behind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/message.h"
#include "support/node.h"
#include "support/packet.h"
#include "support/peers.h"

namespace {

const char* const kMailerFlag = "out/13b00007.bsy";   // 2:5040/7, busy throughout

// Every file below dir (relative to the node), recursively.
void list_tree(const test::TempNode& node, const std::string& dir, std::vector<std::string>& out) {
    for (const std::string& name : node.list(dir)) {
        std::string rel = dir.empty() ? name : dir + "/" + name;
        struct stat st;
        if (::stat(node.path(rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            list_tree(node, rel, out);
        else
            out.push_back(rel);
    }
}

std::string extension(const std::string& name) {
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? "" : name.substr(dot + 1);
}

// The id line "ID n" of a message text.
std::string message_id(const std::string& text) {
    size_t at = text.find("ID ");
    if (at == std::string::npos) return "?";
    return text.substr(at, text.find('\r', at) - at);
}

test::StoredMessage stored(int id, int zone_net, int node, uint16_t attribute, int point = 0) {
    test::StoredMessage m;
    m.orig_net = 5020;
    m.orig_node = 1;
    m.dest_net = int16_t(zone_net);
    m.dest_node = int16_t(node);
    m.attribute = attribute;
    m.subject = "Subject " + std::to_string(id);
    m.text = test::intl_line("2:" + std::to_string(zone_net) + "/" + std::to_string(node), "2:5020/1") +
             (point ? test::topt_line(point) : std::string()) + "ID " + std::to_string(id) + "\rBody\r";
    return m;
}

// A node with mail of every kind: routed transit mail, crash mail straight
// to nodes and a point, file attaches, mail for a node whose mailer holds
// its flag, and packets that wait in the outbound.
struct CrashNode {
    test::TempNode node;
    std::set<std::string> ids;        // every message id
    std::set<std::string> attached;   // every attached file

    // many: crash mail to that many more destinations, two messages each,
    // in an order that does not group them.
    explicit CrashNode(int many = 0) {
        node.write_basic_config("", "2:5020/1.0");
        node.write("route.kiv", "ROUTENORM 2:5020/99 2:*/*.*\n");
        int id = 1;
        auto add = [&](const test::StoredMessage& m) {
            test::write_message(node, "netmail/" + std::to_string(id) + ".msg", m);
            ids.insert("ID " + std::to_string(id));
            ++id;
        };
        for (int i = 0; i < 2 * many; ++i) add(stored(id, 5050, 1 + i % many, 0x0102));
        for (int i = 0; i < 8; ++i) add(stored(id, 5030 + i % 3, 10 + i, 0x0000));   // transit, routed
        for (int i = 0; i < 4; ++i) add(stored(id, 5030, 1 + i % 2, 0x0102));        // crash, direct
        for (int i = 0; i < 2; ++i) add(stored(id, 5030, 1, 0x0102, 5));             // crash to a point
        for (int i = 0; i < 3; ++i) add(stored(id, 5040, 7, 0x0102));                // to the busy node
        for (int i = 0; i < 2; ++i) {
            std::string file = node.path("files/a" + std::to_string(i) + ".zip");
            node.write("files/a" + std::to_string(i) + ".zip", "data");
            test::StoredMessage m = stored(id, 5030, 2, 0x0110);
            m.subject = file;
            attached.insert(file);
            add(m);
        }
        node.write(kMailerFlag, "");   // a mailer's flag without an id: respected
        // Packets that wait from an earlier run.
        for (int p = 0; p < 2; ++p) {
            std::vector<test::HandMessage> messages;
            for (int i = 0; i < 3; ++i) {
                test::HandMessage m;
                m.orig = {2, 5010, 7, 0};
                m.dest = {2, 5050, 1 + p, 0};
                m.to_name = "To";
                m.from_name = "From";
                m.subject = "waiting";
                m.text = "\x01INTL 2:5050/" + std::to_string(1 + p) + " 2:5010/7\rID w" + std::to_string(p) +
                         std::to_string(i) + "\rBody\r";
                ids.insert("ID w" + std::to_string(p) + std::to_string(i));
                messages.push_back(m);
            }
            node.write("out/13ba000" + std::to_string(1 + p) + ".out",
                       test::hand_packet({2, 5020, 1, 0}, {2, 5050, 1 + p, 0}, messages));
        }
    }

    // Checks the node after kiv finished: every message once, packets well
    // formed, attaches listed once, nothing of kiv's left behind.
    void check(const std::string& when) const {
        SCOPED_TRACE(when);
        std::vector<std::string> files;
        list_tree(node, "", files);
        std::map<std::string, int> seen;
        std::map<std::string, int> attach_entries;
        std::set<std::string> packets, referenced;
        for (const std::string& f : files) {
            const std::string ext = extension(f);
            if (f.rfind("out", 0) != 0) {
                EXPECT_TRUE(f != "running.kiv" && f != "bundle.kiv" && f != "packing.kiv") << f << " left";
                continue;
            }
            if (ext == "bsy") {
                EXPECT_EQ(f, kMailerFlag) << "flag left";
            } else if (ext == "bad") {
                ADD_FAILURE() << "damaged packet kept: " << f;
            } else if (ext.size() == 3 && ext[1] == 'l' && ext[2] == 'o') {
                for (const test::FlowEntry& e : test::decode_flow_file(node.read(f))) {
                    if (extension(e.path) == "pkt")
                        referenced.insert(e.path);
                    else
                        ++attach_entries[e.path];
                }
            } else {
                test::Packet p = test::read_packet(node.path(f));
                EXPECT_TRUE(p.ok) << f << ": " << p.error;
                EXPECT_EQ(p.trailing_bytes, 0u) << f;
                if (ext == "pkt") packets.insert(node.path(f));
                for (const test::PackedMessage& m : p.messages) ++seen[message_id(m.text)];
            }
        }
        for (const std::string& id : ids) EXPECT_EQ(seen[id], 1) << id;
        EXPECT_EQ(seen.size(), ids.size());
        for (const std::string& file : attached) EXPECT_EQ(attach_entries[file], 1) << file;
        EXPECT_EQ(attach_entries.size(), attached.size());
        EXPECT_EQ(packets, referenced) << "stand-alone packets and flow-file entries";
        for (const std::string& name : node.list("netmail"))
            EXPECT_TRUE(test::attribute_of(node.read("netmail/" + name)) & 0x0008) << name << " not marked sent";
    }
};

// Starts kiv again as cron would, until a run ends normally, then once more.
void run_again(const test::TempNode& node) {
    test::RunResult r = node.run();
    if (r.status != 0) r = node.run();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = node.run();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

bool have_strace() {
    if (!test::have_program("strace")) return false;
    // strace needs ptrace, which a container may refuse.
    return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0;
}

TEST(Journal, KilledAtManyPointsLosesNothingAndDoublesNothing) {
    if (!have_strace()) GTEST_SKIP() << "strace is not available";
    int killed = 0;
    // The fault comes at the n-th call of whichever system call reaches n
    // first; steps of 3 reach every phase of the run.
    for (int n = 1; n < 400; n += 3) {
        CrashNode c;
        c.node.wrapper = {"strace", "-f", "-o", "/dev/null", "--inject=all:signal=KILL:when=" + std::to_string(n)};
        test::RunResult r = c.node.run();
        c.node.wrapper.clear();
        run_again(c.node);
        c.check("killed at call " + std::to_string(n));
        if (HasFailure()) {
            std::printf("%s\n", c.node.read("kiv.log").c_str());
            break;
        }
        if (r.status == 0) break;   // the whole run fits below n
        ++killed;
    }
    std::printf("killed at %d points\n", killed);
    EXPECT_GT(killed, 20);
}

// More destinations than a pass holds open (a descriptor limit of 64 gives
// passes of 16 files): packed in passes, and killed at many points of them,
// every message still arrives once.
TEST(Journal, PackingInPassesKilledAtManyPoints) {
    if (!have_strace() || !test::have_program("prlimit")) GTEST_SKIP() << "strace or prlimit is not available";
    const std::vector<std::string> limited = {"prlimit", "--nofile=64:64"};
    {
        CrashNode c(40);
        c.node.wrapper = limited;
        test::RunResult r = c.node.run();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(c.node.read("kiv.log").find("packing pass 2 of "), std::string::npos) << c.node.read("kiv.log");
        run_again(c.node);
        c.check("in passes");
    }
    int killed = 0;
    for (int n = 40; n < 1200; n += 11) {
        CrashNode c(40);
        c.node.wrapper = limited;
        for (const char* arg : {"strace", "-f", "-o", "/dev/null"}) c.node.wrapper.push_back(arg);
        c.node.wrapper.push_back("--inject=all:signal=KILL:when=" + std::to_string(n));
        test::RunResult r = c.node.run();
        c.node.wrapper = limited;
        const std::string progress = c.node.exists("packing.kiv") ? c.node.read("packing.kiv") : "";
        run_again(c.node);
        c.check("in passes, killed at call " + std::to_string(n));
        if (HasFailure()) {
            std::printf("%s\n%s\n", progress.c_str(), r.out.c_str());
            break;
        }
        if (r.status == 0) break;
        ++killed;
    }
    EXPECT_GT(killed, 20);
}

// The log of a run killed while gathering tells of every message it had
// moved: each refused message's line reaches the log before the message
// goes to the bad-mail folder.
TEST(Journal, TheLogOfAKilledRunHoldsItsMoves) {
    if (!have_strace()) GTEST_SKIP() << "strace is not available";
    int moved_and_killed = 0;
    for (int n = 20; n < 400; n += 9) {
        test::TempNode node;
        node.mkdir("bad");
        node.write_basic_config("BADMAIL " + node.path("bad") + "\n", "2:5020/1.0");
        node.write("route.kiv", "ROUTENORM 2:5020/99 2:*/*.*\n");
        for (int id = 1; id <= 12; ++id)   // zone 4: no route covers it
            test::write_message(node, "netmail/" + std::to_string(id) + ".msg", stored(id, 5030, id, 0x0000));
        for (int id = 1; id <= 12; ++id) {
            test::StoredMessage m = stored(id, 5030, id, 0x0000);
            m.text = test::intl_line("4:5030/" + std::to_string(id), "2:5020/1") + "ID " + std::to_string(id) + "\r";
            test::write_message(node, "netmail/" + std::to_string(id) + ".msg", m);
        }
        node.wrapper = {"strace", "-f", "-o", "/dev/null", "--inject=all:signal=KILL:when=" + std::to_string(n)};
        test::RunResult r = node.run();
        node.wrapper.clear();
        const size_t moved = node.list("bad").size();
        const std::string log = node.exists("kiv.log") ? node.read("kiv.log") : "";
        size_t told = 0;
        for (size_t at = log.find("-> invalid destination"); at != std::string::npos;
             at = log.find("-> invalid destination", at + 1))
            ++told;
        EXPECT_LE(moved, told) << "killed at call " << n << ":\n" << log;
        if (r.status == 0) break;
        if (moved > 0) ++moved_and_killed;
    }
    EXPECT_GT(moved_and_killed, 3);
}

// A change that fails after its record is on the disk: a Sent mark (EIO)
// and the deletion of a waiting packet the rescan took in. The run reports
// it and ends with status 1; the next runs finish the work, and every
// message arrives exactly once.
TEST(Journal, AFailedChangeEndsWithStatusOneAndIsFinishedOnce) {
    if (!have_strace()) GTEST_SKIP() << "strace is not available";
    struct Case {
        const char* what;
        const char* file;     // the only file whose calls fail
        const char* inject;
    } cases[] = {{"Sent mark", "netmail/3.msg", "--inject=pwrite64:error=EIO"},
                 {"waiting packet", "out/13ba0001.out", "--inject=unlink:error=EROFS"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CrashNode n;
        n.node.wrapper = {"strace", "-f", "-o", "/dev/null", "-P", n.node.path(c.file), c.inject};
        test::RunResult r = n.node.run();
        n.node.wrapper.clear();
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(n.node.path(c.file)), std::string::npos) << r.err;
        run_again(n.node);
        n.check(c.what);
        if (HasFailure()) std::printf("%s\n", n.node.read("kiv.log").c_str());
    }
}

TEST(Journal, FullDiskLosesNothingOnceSpaceReturns) {
    if (!have_strace()) GTEST_SKIP() << "strace is not available";
    // Writes that grow a file fail: the spool and the log (write), the
    // progress file and the end markers (pwrite64), the packets and flow
    // files (pwritev). The first positioned write is the start's own in
    // running.kiv; the 19 after it rewrite the headers of the stored
    // messages in place, which needs no new space on a full disk: they are
    // left alone.
    struct Sweep {
        const char* call;
        int first, last, step;
    } sweeps[] = {{"write", 1, 41, 2}, {"pwrite64", 21, 51, 2}, {"pwritev", 1, 8, 1}};
    int failed = 0;
    for (const Sweep& sweep : sweeps) {
        for (int n = sweep.first; n <= sweep.last; n += sweep.step) {
            CrashNode c;
            const std::string fault = std::string("--inject=") + sweep.call + ":error=ENOSPC:when=" + std::to_string(n);
            c.node.wrapper = {"strace", "-f", "-o", "/dev/null", fault};
            test::RunResult r = c.node.run();
            c.node.wrapper.clear();
            if (r.status != 0) {
                ++failed;
                // A fatal stop gives back every flag it held.
                std::vector<std::string> files;
                list_tree(c.node, "out", files);
                for (const std::string& f : files) {
                    if (extension(f) == "bsy") {
                        EXPECT_EQ(f, kMailerFlag) << "after " << fault;
                    }
                }
            }
            run_again(c.node);
            c.check(fault);
            if (HasFailure()) return;
        }
    }
    std::printf("stopped by a full disk %d times\n", failed);
    EXPECT_GT(failed, 8);
}

// A mailer: takes a node's flag (with its process id), sends every packet
// of the node (records its messages' ids) and deletes it, gives the flag
// back; a node whose flag is taken is passed over.
void mailer_sweep(const std::string& out, const std::string& sent_log) {
    DIR* dir = ::opendir(out.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) names.push_back(e->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
        std::string ext = extension(name);
        if (ext != "out" && ext != "cut") continue;
        std::string flag = out + "/" + name.substr(0, name.size() - 3) + "bsy";
        int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) continue;
        std::string pid = std::to_string(::getpid()) + "\n";
        (void)!::write(fd, pid.data(), pid.size());
        ::close(fd);
        std::string bytes = test::read_file(out + "/" + name);
        if (!bytes.empty()) {
            test::Packet p = test::decode_packet(bytes);
            std::string line;
            for (const test::PackedMessage& m : p.messages) line += message_id(m.text) + "\n";
            if (!p.ok) line += "BAD " + name + " " + p.error + "\n";
            int log = ::open(sent_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            (void)!::write(log, line.data(), line.size());
            ::close(log);
            ::unlink((out + "/" + name).c_str());
        }
        ::unlink(flag.c_str());
    }
}

TEST(Journal, AMailerAtWorkSendsEveryMessageOnce) {
    test::TempNode node;
    node.write_basic_config("", "2:5020/1.0");
    node.write("route.kiv", "ROUTENORM 2:5020/99 2:*/*.*\n");
    const std::string sent = node.path("sent.txt");
    pid_t mailer = ::fork();
    ASSERT_GE(mailer, 0);
    if (mailer == 0) {
        const std::string stop = node.path("stop");
        while (::access(stop.c_str(), F_OK) != 0) {
            mailer_sweep(node.path("out"), sent);
            ::usleep(200);
        }
        ::_exit(0);
    }
    std::set<std::string> ids;
    int id = 1;
    for (int run = 0; run < 6; ++run) {
        for (int i = 0; i < 40; ++i, ++id) {
            test::write_message(node, "netmail/" + std::to_string(id) + ".msg",
                                stored(id, 5030 + i % 4, 1 + i % 5, i % 3 == 0 ? 0x0102 : 0x0000));
            ids.insert("ID " + std::to_string(id));
        }
        test::RunResult r = node.run();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    node.write("stop", "");
    ::waitpid(mailer, nullptr, 0);
    mailer_sweep(node.path("out"), sent);   // what is left is sent now

    std::map<std::string, int> count;
    for (const std::string& line : test::text_lines(test::read_file(sent))) ++count[line];
    for (const std::string& each : ids) EXPECT_EQ(count[each], 1) << each;
    for (const auto& [line, n] : count) EXPECT_TRUE(ids.count(line)) << line;
}

}  // namespace
