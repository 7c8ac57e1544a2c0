// Moving files: rename, copy across file systems, size floor, no replacing.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "netmail/mover.h"
#include "platform/platform.h"
#include "support/node.h"

namespace {

// Byte i is (i * 131 + 7) % 251, so the content starts 7, 138, 18 and repeats only after 251
// bytes. As 251 does not divide 4096, a block of 4096 bytes that is dropped, doubled or swapped
// changes the content and fails the comparison.
std::string pattern_bytes(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = char((i * 131 + 7) % 251);
    return s;
}

// Gives -1 when stat fails, so a missing target can never pass for one that carries kOldTime.
long mtime_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? long(st.st_mtime) : -1;
}

// The order of the members matters: node comes first so that its directory exists when the
// constructor opens the log in it, and it is destroyed last, after log.
struct Fixture {
    test::TempNode node;
    Log log;
    Settings settings;
    Fixture() { log.open(node.path("kiv.log")); }
    std::string log_text() {
        // Lines still buffered in the log would be missing from the file read next.
        log.flush();
        return test::lf_lines(node.read("kiv.log"));
    }
};

const long kOldTime = 1500000000;   // an even second, so the DOS stamp keeps it

TEST(MoveFile, CopiesEveryBlockSizeAndKeepsTheTime) {
    // The sizes lie around multiples of 4096: nothing at all, a lone byte, one byte short, an
    // exact fit, one byte over, and three full blocks with no remainder.
    for (size_t size : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(3 * 4096)}) {
        SCOPED_TRACE(size);
        Fixture f;
        std::string content = pattern_bytes(size);
        f.node.write("a/src.pkt", content);
        // Must follow the write, which sets the modification time to now.
        f.node.touch("a/src.pkt", kOldTime);
        f.node.mkdir("b");
        std::string src = f.node.path("a/src.pkt"), dst = f.node.path("b/dst.pkt");
        EXPECT_EQ(0, move_file(f.log, src, dst));
        EXPECT_FALSE(f.node.exists("a/src.pkt"));
        EXPECT_EQ(content, f.node.read("b/dst.pkt"));
        EXPECT_EQ(kOldTime, mtime_of(dst));
        EXPECT_EQ("    File: " + src + " moved to " + dst + "\n", f.log_text());
    }
}

TEST(MoveFile, ExistingTargetIsNeverReplaced) {
    Fixture f;
    f.node.write("src", "new");
    f.node.write("dst", "old");
    std::string dst = f.node.path("dst");
    EXPECT_EQ(1, move_file(f.log, f.node.path("src"), dst));
    EXPECT_EQ("old", f.node.read("dst"));
    EXPECT_EQ("new", f.node.read("src"));
    EXPECT_EQ("\n " KIV_MARK_ERROR " Fatal error : " + dst + " -> File exists\n", f.log_text());
}

#ifndef _WIN32   // file size limits are POSIX
// A write that fails half way (file size limit) removes the partial copy
// and leaves the source whole.
TEST(MoveFileDeathTest, FailedWriteDeletesPartialTarget) {
    Fixture f;
    std::string content = pattern_bytes(20000);
    f.node.write("src", content);
    std::string src = f.node.path("src"), dst = f.node.path("dst");
    // Runs in the child process of EXPECT_EXIT, so the ignored signal and the lowered limit do not
    // reach the other tests.
    auto limited_move = [&] {
        // By default SIGXFSZ kills the process at the limit; once ignored, the write returns an
        // error that move_file can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        // Half of the 20000 bytes of the source, so the copy starts well and fails on the way.
        limit.rlim_cur = limit.rlim_max = 10000;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Log log;
        // The exit code carries the result to the parent: 0 only if move_file reported 1, else 2,
        // so an unexpected success fails the test too.
        std::exit(move_file(log, src, dst) == 1 ? 0 : 2);
    };
    EXPECT_EXIT(limited_move(), testing::ExitedWithCode(0), "");
    EXPECT_FALSE(f.node.exists("dst"));
    EXPECT_EQ(content, f.node.read("src"));
}
#endif

TEST(RelocateFile, RenamesAndRecreates) {
    Fixture f;
    f.node.write("a.pkt", "data");
    std::string src = f.node.path("a.pkt"), dst = f.node.path("b.pkt");
    // The fifth argument asks for an empty file under the old name after the move; the sixth turns
    // on the size floor, which is off here, so four bytes may move.
    EXPECT_EQ(0, relocate_file(f.settings, f.log, src, dst, true, false));
    EXPECT_EQ("data", f.node.read("b.pkt"));
    EXPECT_TRUE(f.node.exists("a.pkt"));
    EXPECT_EQ("", f.node.read("a.pkt"));
    EXPECT_EQ("    File: " + src + " renamed to " + dst + "\n", f.log_text());
}

TEST(RelocateFile, SizeFloor) {
    struct Case {
        size_t size;
        int result;
    };
    // The floor is 300 * 1024 = 307200 bytes: one byte less is refused with 1, the exact size
    // moves.
    for (Case c : {Case{307199, 1}, Case{307200, 0}}) {
        SCOPED_TRACE(c.size);
        Fixture f;
        f.node.write("big.pkt", pattern_bytes(c.size));
        std::string src = f.node.path("big.pkt"), dst = f.node.path("moved.pkt");
        EXPECT_EQ(c.result, relocate_file(f.settings, f.log, src, dst, false, true));
        EXPECT_EQ(c.result == 1, f.node.exists("big.pkt"));
        EXPECT_EQ(c.result == 0, f.node.exists("moved.pkt"));
        if (c.result == 1) {
            EXPECT_EQ("    File: " + src + " - <300k bytes\n", f.log_text());
        }
    }
}

TEST(RelocateFile, ExistingTargetAndMissingSource) {
    Fixture f;
    f.node.write("a", "A");
    f.node.write("b", "B");
    std::string a = f.node.path("a"), b = f.node.path("b"), missing = f.node.path("none");
    // Re-creation is asked for, yet a refused move must not empty the source.
    EXPECT_EQ(1, relocate_file(f.settings, f.log, a, b, true, false));
    EXPECT_EQ("A", f.node.read("a"));
    EXPECT_EQ("B", f.node.read("b"));
    EXPECT_EQ(1, relocate_file(f.settings, f.log, missing, f.node.path("c"), false, false));
    EXPECT_FALSE(f.node.exists("c"));
    // Both failures land in the same log, in call order: the first names the existing target, the
    // second the missing source.
    EXPECT_EQ("\n " KIV_MARK_ERROR " Fatal error : " + b + " -> File exists\n" + "\n " KIV_MARK_ERROR " Fatal error : " +
                  missing + " -> No such file or directory\n",
              f.log_text());
}

TEST(RelocateFile, AcrossFileSystemsCopies) {
    Fixture f;
    struct stat here, there;
    // On a single device a plain rename would succeed and the copy would go untested.
    if (::stat(f.node.dir().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm beside " << f.node.dir() << ": cross-device move not tested";
    // A writable array, because mkdtemp replaces the X characters in place.
    char shm_template[] = "/dev/shm/kiv-mover-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(shm_template));
    std::string target_dir = shm_template;
    std::string content = pattern_bytes(10000);
    f.node.write("bundle.mo0", content);
    f.node.touch("bundle.mo0", kOldTime);
    std::string src = f.node.path("bundle.mo0"), dst = target_dir + "/bundle.mo0";
    // Result, content and time are gathered before the clean-up and checked after it, since the
    // target lies outside the node's directory.
    int result = relocate_file(f.settings, f.log, src, dst, true, false);
    std::string moved = test::read_file(dst);
    long stamp = mtime_of(dst);
    ::unlink(dst.c_str());
    ::rmdir(target_dir.c_str());
    EXPECT_EQ(0, result);
    EXPECT_EQ(content, moved);
    EXPECT_EQ(kOldTime, stamp);
    EXPECT_EQ("", f.node.read("bundle.mo0"));   // re-created empty
    // "moved" instead of "renamed" shows that the copying path was taken.
    EXPECT_EQ("    File: " + src + " moved to " + dst + "\n", f.log_text());
}

}  // namespace
