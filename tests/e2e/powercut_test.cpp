// Power cuts: for many points N, kiv runs on a fresh copy of the node under
// the recorder (tests/powercut), which logs every change it makes to the
// node and every sync and kills it right after its operation N; the data
// that no sync covered by then is undone in place (tests/powercut/
// replay.cpp says how), so the node is what a power cut there leaves, with
// the same files, and kiv is started plainly on it. Every message must
// then be packed exactly once, in whole packets, with nothing of kiv's left
// behind and no hand work. The recorder and the undo are tested first, on
// a probe program and on a log made by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <csignal>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "powercut/replay.h"
#include "support/crash_node.h"
#include "support/node.h"

namespace {

using powercut::Op;

// The recorder is preloaded ahead of everything; the sanitizers' runtime
// insists on coming first and wraps the same calls, so a sanitizer build
// does not run these tests.
bool recorder_usable(std::string& why) {
#if defined(__SANITIZE_ADDRESS__)
    why = "the power-cut recorder is not preloaded into a sanitizer build";
    return false;
#else
    if (::access(KIV_POWERCUT_RECORDER, R_OK) != 0) {
        why = std::string("no recorder at ") + KIV_POWERCUT_RECORDER;
        return false;
    }
    return true;
#endif
}

std::vector<std::string> recorded(const std::string& log, const std::string& root) {
    return {std::string("LD_PRELOAD=") + KIV_POWERCUT_RECORDER, std::string(powercut::kLogVariable) + "=" + log,
            std::string(powercut::kRootVariable) + "=" + root};
}

// A run on a system started again: it reads boot_id (written to a file in
// scratch) as the kernel's boot id. The recorder, preloaded without its
// log, records nothing.
std::vector<std::string> booted(const test::TempNode& scratch, const std::string& boot_id) {
    scratch.write("boot_id", boot_id + "\n");
    return {std::string("LD_PRELOAD=") + KIV_POWERCUT_RECORDER,
            std::string(powercut::kBootIdVariable) + "=" + scratch.path("boot_id")};
}

// Everything in dir, dir itself kept.
void clear_tree(const std::string& dir) {
    for (const std::string& name : test::sorted_entries(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            clear_tree(path);
            ::rmdir(path.c_str());
        } else {
            ::unlink(path.c_str());
        }
    }
}

// Copies the files, folders and links below from into to (which exists),
// with their modification times.
void copy_tree(const std::string& from, const std::string& to) {
    for (const std::string& name : test::sorted_entries(from)) {
        const std::string source = from + "/" + name, target = to + "/" + name;
        struct stat st;
        if (::lstat(source.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            ::mkdir(target.c_str(), st.st_mode & 07777);
            copy_tree(source, target);
        } else if (S_ISLNK(st.st_mode)) {
            char link[4096];
            ssize_t n = ::readlink(source.c_str(), link, sizeof link - 1);
            if (n > 0) (void)!::symlink(std::string(link, size_t(n)).c_str(), target.c_str());
            continue;
        } else {
            const std::string bytes = test::read_file(source);
            int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777);
            if (fd >= 0) {
                (void)!::write(fd, bytes.data(), bytes.size());
                ::close(fd);
            }
        }
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

// Every regular file below dir (relative path -> content).
void files_below(const std::string& dir, const std::string& prefix, std::map<std::string, std::string>& out) {
    for (const std::string& name : test::sorted_entries(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            files_below(path, prefix + name + "/", out);
        else if (S_ISREG(st.st_mode))
            out[prefix + name] = test::read_file(path);
    }
}

std::map<std::string, std::string> files_below(const std::string& dir) {
    std::map<std::string, std::string> out;
    files_below(dir, "", out);
    return out;
}

std::vector<powercut::Record> read_operations(const std::string& log) {
    std::vector<powercut::Record> ops;
    std::string error;
    EXPECT_TRUE(powercut::read_log(log, ops, error)) << error;
    return ops;
}

// Runs the tool; its exit status, and its error output in err.
int run_tool(const std::vector<std::string>& args, std::string& err, const std::string& scratch) {
    std::string command = KIV_POWERCUT_TOOL;
    for (const std::string& a : args) command += " '" + a + "'";
    const std::string err_file = scratch + "/tool.err";
    int status = std::system((command + " >/dev/null 2>'" + err_file + "'").c_str());
    err = test::read_file(err_file);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------- the tool

struct HandLog {
    std::vector<powercut::Record> records;

    powercut::Record& add(Op type, const std::string& path) {
        records.emplace_back();
        powercut::Record& r = records.back();
        r.header.type = type;
        r.header.seq = records.size();
        r.blobs[powercut::kPath] = path;
        r.numbers[powercut::kDev] = 1;
        return r;
    }
    void write(const std::string& path, int64_t ino, int64_t at, const std::string& data, const std::string& pre,
               int64_t size_before) {
        powercut::Record& r = add(Op::Write, path);
        r.numbers[powercut::kIno] = ino;
        r.numbers[powercut::kOffset] = at;
        r.numbers[powercut::kSizeBefore] = size_before;
        r.blobs[powercut::kData] = data;
        r.blobs[powercut::kPre] = pre;
    }
    void save(const std::string& path) const {
        powercut::Record root;
        root.header.type = Op::Root;
        root.blobs[powercut::kPath] = "/the/root";
        std::string bytes = powercut::encode(root);
        for (const powercut::Record& r : records) bytes += powercut::encode(r);
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
};

// The inode of a file, 0 when it is not there.
int64_t inode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? int64_t(st.st_ino) : 0;
}

TEST(PowerCut, ToolKeepsWhatWasSyncedAndUndoesTheRestInPlace) {
    test::TempNode scratch;
    const std::string log_path = scratch.path("ops.log"), dir = scratch.path("tree");
    // A file that the log names but the tree no longer holds: an inode
    // number no file of the tree has.
    const int64_t kGone = int64_t(1) << 40;

    // The log of a run, with the identities of the files of the tree as
    // that run left it (a, b, c: the inodes of a.txt, b.tmp or b.txt, and
    // c.txt, or of d.txt once c.txt's number went to it).
    auto make_log = [&](int64_t dev, int64_t a, int64_t b, int64_t c) {
        HandLog log;
        auto on = [&](powercut::Record& r, int64_t ino) -> powercut::Record& {
            r.numbers[powercut::kDev] = dev;
            r.numbers[powercut::kIno] = ino;
            return r;
        };
        on(log.add(Op::Create, "a.txt"), a);                                      // 1
        log.write("a.txt", a, 0, "hello", "", 0);                                 // 2
        on(log.add(Op::Fsync, "a.txt"), a);                                       // 3
        log.write("a.txt", a, 5, " world", "", 5);                                // 4
        on(log.add(Op::Create, "b.tmp"), b);                                      // 5
        log.write("b.tmp", b, 0, "new", "", 0);                                   // 6
        log.add(Op::Rename, "b.tmp").blobs[powercut::kPath2] = "b.txt";           // 7
        log.write("c.txt", c, 0, "NEW!", "old!", 4);                              // 8: a file from before
        on(log.add(Op::Syncfs, ""), 0);                                           // 9
        log.write("a.txt", a, 0, "HELLO", "hello", 11);                           // 10
        log.write("c.txt", c, 0, "old?", "NEW!", 4);                              // 11
        log.add(Op::Unlink, "c.txt");                                             // 12
        powercut::Record& cut_back = on(log.add(Op::Truncate, "a.txt"), a);       // 13
        cut_back.numbers[powercut::kOffset] = 5;
        cut_back.numbers[powercut::kSizeBefore] = 11;
        cut_back.blobs[powercut::kPre] = " world";
        on(log.add(Op::Fsync, "a.txt"), a);                                       // 14
        on(log.add(Op::Create, "d.txt"), c);                                      // 15: c.txt's inode number again
        log.write("d.txt", c, 0, "d", "", 0);                                     // 16
        on(log.add(Op::Fsync, "d.txt"), c);                                       // 17
        for (powercut::Record& r : log.records) r.numbers[powercut::kDev] = dev;
        return log;
    };

    using Files = std::map<std::string, std::string>;
    struct Case {
        int cut;
        Files left;   // the tree as the run stopped after the operation left it
        Files after;  // as the power cut there leaves it
    } cases[] = {
        {0, {{"c.txt", "old!"}}, {{"c.txt", "old!"}}},
        {2, {{"a.txt", "hello"}, {"c.txt", "old!"}}, {{"a.txt", ""}, {"c.txt", "old!"}}},   // not synced
        {3, {{"a.txt", "hello"}, {"c.txt", "old!"}}, {{"a.txt", "hello"}, {"c.txt", "old!"}}},   // synced
        {4, {{"a.txt", "hello world"}, {"c.txt", "old!"}}, {{"a.txt", "hello"}, {"c.txt", "old!"}}},
        {6,
         {{"a.txt", "hello world"}, {"b.tmp", "new"}, {"c.txt", "old!"}},
         {{"a.txt", "hello"}, {"b.tmp", ""}, {"c.txt", "old!"}}},
        {8,   // the rename stays, the data of both goes
         {{"a.txt", "hello world"}, {"b.txt", "new"}, {"c.txt", "NEW!"}},
         {{"a.txt", "hello"}, {"b.txt", ""}, {"c.txt", "old!"}}},
        {9,   // syncfs covers all
         {{"a.txt", "hello world"}, {"b.txt", "new"}, {"c.txt", "NEW!"}},
         {{"a.txt", "hello world"}, {"b.txt", "new"}, {"c.txt", "NEW!"}}},
        {11,
         {{"a.txt", "HELLO world"}, {"b.txt", "new"}, {"c.txt", "old?"}},
         {{"a.txt", "hello world"}, {"b.txt", "new"}, {"c.txt", "NEW!"}}},
        {12, {{"a.txt", "HELLO world"}, {"b.txt", "new"}}, {{"a.txt", "hello world"}, {"b.txt", "new"}}},
        {13, {{"a.txt", "HELLO"}, {"b.txt", "new"}}, {{"a.txt", "hello world"}, {"b.txt", "new"}}},   // cut-back undone
        {14, {{"a.txt", "HELLO"}, {"b.txt", "new"}}, {{"a.txt", "HELLO"}, {"b.txt", "new"}}},
        // c.txt's last write is not undone on d.txt, which got its number.
        {16,
         {{"a.txt", "HELLO"}, {"b.txt", "new"}, {"d.txt", "d"}},
         {{"a.txt", "HELLO"}, {"b.txt", "new"}, {"d.txt", ""}}},
        {17,
         {{"a.txt", "HELLO"}, {"b.txt", "new"}, {"d.txt", "d"}},
         {{"a.txt", "HELLO"}, {"b.txt", "new"}, {"d.txt", "d"}}},
    };
    // Makes the tree that a run left, and the log with its identities.
    auto prepare = [&](const Files& left) {
        clear_tree(scratch.path(""));
        ::mkdir(dir.c_str(), 0755);
        for (const auto& [name, content] : left) scratch.write("tree/" + name, content);
        for (const auto& [name, content] : left) scratch.touch("tree/" + name, 1000000000);
        auto ino = [&](const char* name) {
            int64_t n = inode_of(dir + "/" + name);
            return n ? n : kGone;
        };
        struct stat st;
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        const int64_t b = inode_of(dir + "/b.txt") ? ino("b.txt") : ino("b.tmp");
        const int64_t c = inode_of(dir + "/d.txt") ? ino("d.txt") : ino("c.txt");
        make_log(int64_t(st.st_dev), ino("a.txt"), b, c).save(log_path);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("cut after operation " + std::to_string(c.cut));
        prepare(c.left);
        std::map<std::string, int64_t> inodes;
        for (const auto& [name, content] : c.left) inodes[name] = inode_of(dir + "/" + name);
        std::string err;
        ASSERT_EQ(run_tool({log_path, std::to_string(c.cut), dir}, err, scratch.dir()), 0) << err;
        EXPECT_EQ(files_below(dir), c.after);
        // The same files, with the times the run's last changes gave them.
        for (const auto& [name, inode] : inodes) {
            EXPECT_EQ(inode_of(dir + "/" + name), inode) << name;
            struct stat st;
            ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, 1000000000) << name;
        }
    }

    // A tree that does not hold what the run wrote is refused, not patched.
    prepare({{"a.txt", "hello world"}, {"b.txt", "new"}, {"c.txt", "NEW!"}});
    std::string err;
    EXPECT_EQ(run_tool({log_path, "10", dir}, err, scratch.dir()), 1);
    EXPECT_NE(err.find("operation 10 (write a.txt at 0, 5 bytes)"), std::string::npos) << err;
    EXPECT_NE(err.find("does not hold"), std::string::npos) << err;
    EXPECT_EQ(scratch.read("tree/a.txt"), "hello world");
}

// ---------------------------------------------------------------- the recorder

// The environment of a run stopped right after its operation stop_at
// (none when 0).
std::vector<std::string> stopped_at(const std::string& log, const std::string& root, size_t stop_at) {
    std::vector<std::string> env = recorded(log, root);
    if (stop_at) env.push_back(std::string(powercut::kStopVariable) + "=" + std::to_string(stop_at));
    return env;
}

// Runs the probe on dir under the recorder; its wait status.
int run_probe(const std::string& dir, const std::string& log, size_t stop_at) {
    ::unlink(log.c_str());
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        for (const std::string& e : stopped_at(log, dir, stop_at))
            ::putenv(const_cast<char*>((new std::string(e))->c_str()));
        ::execl(KIV_POWERCUT_PROBE, KIV_POWERCUT_PROBE, dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(PowerCut, RecorderSeesStdioDescriptorsAndNames) {
    std::string why;
    if (!recorder_usable(why)) GTEST_SKIP() << why;
    test::TempNode scratch;
    const std::string run = scratch.path("run"), log = scratch.path("ops.log");
    ::mkdir(run.c_str(), 0755);

    int status = run_probe(run, log, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::map<std::string, std::string> final_files = files_below(run);
    ASSERT_EQ(final_files.at("a.txt"), "Hello 42\ntail");
    ASSERT_EQ(final_files.at("open.txt"), "left open");

    std::vector<powercut::Record> ops = read_operations(log);
    ASSERT_FALSE(ops.empty());
    std::string listing;
    for (size_t i = 0; i < ops.size(); ++i) listing += std::to_string(i + 1) + " " + powercut::describe(ops[i]) + "\n";
    SCOPED_TRACE(listing);

    // After the last operation: every name, and the data of a file only
    // where a sync of it followed. "tail" and the 'H' came after a.txt's
    // fdatasync; p.bin's overwrite and cut-back after its fsync; s.bin,
    // moved and linked to d/u.bin, and w.txt (written, truncated by an
    // open, written again) were never synced. Every write the probe made
    // must be in the log for this: one that is not stays. The files are
    // the ones the probe made.
    const int64_t a_inode = inode_of(run + "/a.txt"), p_inode = inode_of(run + "/p.bin");
    EXPECT_EQ(powercut::apply_cut(ops, ops.size(), run), "");
    const std::map<std::string, std::string> after_cut = {
        {"a.txt", "hello 42\n"}, {"d/u.bin", ""},  {"e.flag", ""}, {"log.txt", ""},
        {"open.txt", ""},         {"p.bin", "0123456789abcdef"}, {"w.txt", ""},
    };
    EXPECT_EQ(files_below(run), after_cut);
    EXPECT_EQ(inode_of(run + "/a.txt"), a_inode);
    EXPECT_EQ(inode_of(run + "/p.bin"), p_inode);

    // Stopped after each operation: the run is killed right there, its log
    // ends with that operation, and every change it made that no sync
    // covered is found where the log says and undone.
    for (size_t cut = 1; cut < ops.size(); ++cut) {
        SCOPED_TRACE("stopped after operation " + std::to_string(cut));
        clear_tree(run);
        status = run_probe(run, log, cut);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        std::vector<powercut::Record> stopped = read_operations(log);
        ASSERT_EQ(stopped.size(), cut);
        EXPECT_EQ(powercut::describe(stopped.back()), powercut::describe(ops[cut - 1]));
        EXPECT_EQ(powercut::apply_cut(stopped, cut, run), "");
    }
}

// ---------------------------------------------------------------- kiv

// What a cut point found wrong.
struct Finding {
    size_t cut;
    std::string operation;   // the last operation before the cut
    std::string phase;
    std::vector<std::string> problems;
    std::string log;         // what the runs after the cut wrote to kiv.log
};

// The kind of a problem line, for the summary.
std::string kind_of(const std::string& problem) {
    if (problem.rfind("ID ", 0) == 0) {
        if (problem.find(" missing") != std::string::npos) return "message missing";
        return "message packed more than once";
    }
    static const char* const kinds[] = {"the next run", "flag left",      "running.kiv left",   "bundle.kiv left", "packing.kiv left",
                                        "not marked Sent", "packet not whole",   "damaged packet kept",
                                        "attach",          "flow file",          "packet in no flow file",
                                        "kiv ended",       "replay"};
    for (const char* k : kinds)
        if (problem.find(k) != std::string::npos) return k;
    return problem;
}

// The phase of the run that the cut after operation `cut` falls in, told
// by the files the operations up to it touch: the stored messages and the
// spool while gathering, the waiting packets (and their flags) in the
// rescan, the progress file and the packets while packing.
std::string phase_at(const std::vector<powercut::Record>& ops, size_t cut, bool finished) {
    if (cut == 0) return "before the run";
    if (finished) return "after the run";
    std::string phase;
    for (size_t i = 0; i < cut; ++i) {
        const std::string& p = ops[i].path();
        if (p.rfind("netmail/", 0) == 0 && phase.empty()) phase = "gathering";
        if (p.rfind("out/13ba000", 0) == 0 && phase != "packing") phase = "rescan";
        if (p.rfind("packing.kiv", 0) == 0) phase = "packing";
    }
    return phase.empty() ? "start" : phase;
}

// The last line of a run's output that says something.
std::string last_line(const test::RunResult& r) {
    std::string lines = r.out + "\n" + r.err, last;
    size_t at = 0;
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        std::string line = lines.substr(at, end - at);
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
        at = end + 1;
    }
    return last;
}

TEST(PowerCut, CutAtManyPointsLosesNothingAndDoublesNothing) {
    std::string why;
    if (!recorder_usable(why)) GTEST_SKIP() << why;
    test::CrashNode c;
    test::TempNode scratch;
    const std::string snapshot = scratch.path("before"), log = scratch.path("ops.log");
    const std::string kiv_log = c.node.path("kiv.log");
    ::mkdir(snapshot.c_str(), 0755);
    copy_tree(c.node.dir(), snapshot);

    // The whole run once: it must do the work, and its length sets the
    // spread of the cut points.
    test::RunResult first = c.node.run({}, recorded(log, c.node.dir()));
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    {
        std::vector<std::string> problems = c.problems();
        ASSERT_TRUE(problems.empty()) << "the recorded run itself: " << problems.front();
    }
    const size_t whole = read_operations(log).size();
    ::unlink(log.c_str());
    ASSERT_GT(whole, 50u);

    // Every point while there are few, else an even spread. Each point is
    // a run of its own from the node as it was, stopped right after its
    // operation N of that run (runs differ a little: names of new packets
    // are random), so that the files keep the identities the journal
    // recorded, as they do on a disk that loses power; then the data that
    // no sync covered is undone. The first run that ends by itself before
    // its point gives the last point: a power cut after the run.
    const size_t kMostCuts = 120;
    const size_t step = (whole + kMostCuts - 1) / kMostCuts;

    std::vector<Finding> findings;
    std::map<std::string, std::vector<size_t>> by_kind;
    std::map<std::string, int> cuts_per_phase;
    int damage_reports = 0, points = 0;
    std::map<std::string, int> reports;   // last line of a run that ended 1 -> how often
    bool finished = false;
    for (size_t stop = 0; !finished; stop += step) {
        ASSERT_LT(stop, 4 * whole) << "a run that goes on and on";
        clear_tree(c.node.dir());
        copy_tree(snapshot, c.node.dir());
        std::vector<powercut::Record> ops;
        size_t cut = 0;
        if (stop > 0) {
            test::RunResult stopped = c.node.run({}, stopped_at(log, c.node.dir(), stop));
            ops = read_operations(log);
            ::unlink(log.c_str());
            finished = stopped.signal != SIGKILL;
            if (finished) {
                ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
                ASSERT_LT(ops.size(), stop);
            } else {
                ASSERT_EQ(ops.size(), stop);
            }
            cut = ops.size();
        }
        ++points;
        Finding f{cut, cut ? powercut::describe(ops[cut - 1]) : "none", phase_at(ops, cut, finished), {}, ""};
        ++cuts_per_phase[f.phase];
        const std::string error = powercut::apply_cut(ops, cut, c.node.dir());
        if (!error.empty()) {
            f.problems.push_back("replay: " + error);
        } else {
            const size_t log_before = test::read_file(kiv_log).size();
            // A power cut is followed by a new start of the system.
            const std::vector<std::string> restarted = booted(scratch, "00000000-0000-4000-8000-" + std::to_string(100000000000 + cut));
            test::RunResult r = c.node.run({}, restarted);
            if (r.status == 1) {
                ++damage_reports;
                ++reports[last_line(r)];
            }
            if (r.status != 0) {
                test::RunResult again = c.node.run({}, restarted);
                if (again.status != 0)
                    f.problems.push_back("kiv ended " + std::to_string(r.status) + ", then " +
                                         std::to_string(again.status) + ": " + last_line(again));
            }
            // Once more, as cron starts it: a run that recovered may leave
            // new work to the next one, as after a kill.
            test::RunResult next = c.node.run({}, restarted);
            if (next.status != 0)
                f.problems.push_back("the next run ended " + std::to_string(next.status) + ": " + last_line(next));
            std::vector<std::string> problems = c.problems();
            f.problems.insert(f.problems.end(), problems.begin(), problems.end());
            const std::string after = test::read_file(kiv_log);
            if (after.size() > log_before) f.log = after.substr(log_before);
        }
        if (!f.problems.empty()) {
            std::set<std::string> kinds;
            for (const std::string& p : f.problems) kinds.insert(kind_of(p));
            for (const std::string& k : kinds) by_kind[k].push_back(cut);
            findings.push_back(std::move(f));
        }
    }

    std::printf("%zu operations in the whole run, %d cut points:", whole, points);
    for (const auto& [name, n] : cuts_per_phase) std::printf(" %s %d,", name.c_str(), n);
    std::printf(" %d first runs ended with status 1\n", damage_reports);
    for (const auto& [line, n] : reports) std::printf("  %d times: %s\n", n, line.c_str());
    if (findings.empty()) return;

    std::string summary;
    for (const auto& [kind, at] : by_kind) {
        summary += "  " + kind + ": " + std::to_string(at.size()) + " cut points (";
        for (size_t i = 0; i < at.size() && i < 12; ++i) summary += (i ? " " : "") + std::to_string(at[i]);
        summary += at.size() > 12 ? " ...)\n" : ")\n";
    }
    ADD_FAILURE() << findings.size() << " of " << points << " cut points leave the node wrong:\n" << summary;
    // The first cut points of each kind in full.
    std::set<size_t> shown;
    for (const auto& [kind, at] : by_kind)
        for (size_t i = 0; i < at.size() && i < 2; ++i) shown.insert(at[i]);
    for (const Finding& f : findings) {
        if (!shown.count(f.cut)) continue;
        // Missing messages and unmarked ones each on one line: often all of
        // them, after a run that could not start.
        std::string text;
        std::map<std::string, std::string> grouped;
        std::map<std::string, int> group_size;
        int shown_lines = 0, more = 0;
        for (const std::string& p : f.problems) {
            const std::string kind = kind_of(p);
            if (kind == "message missing" || kind == "not marked Sent") {
                grouped[kind] += " " + p.substr(0, p.find(kind == "message missing" ? " missing" : " not marked"));
                ++group_size[kind];
            } else if (shown_lines < 12) {
                text += "\n    " + p;
                ++shown_lines;
            } else {
                ++more;
            }
        }
        if (more) text += "\n    and " + std::to_string(more) + " more";
        for (const auto& [kind, list] : grouped)
            text += "\n    " + kind + " (" + std::to_string(group_size[kind]) + "):" + list;
        if (!f.log.empty()) text += "\n  kiv.log of the runs after the cut:\n" + f.log;
        ADD_FAILURE() << "power cut after operation " << f.cut << " (" << f.operation << ", " << f.phase
                      << "):" << text;
    }
}

// A run leaves its Sent marks to the system's writeback and its spool as
// sent.kiv. The next start on the same system only syncs; on a system
// started again (the marks lost with the power) it makes them again from
// sent.kiv, but only on the messages it recorded: a new message saved
// under a marked one's name is packed, not marked.
TEST(PowerCut, AfterARestartTheLastRunsMarksAreMadeAgain) {
    std::string why;
    if (!recorder_usable(why)) GTEST_SKIP() << why;
    const std::string first = "5ace0749-b83b-410f-b146-000000000001";
    const std::string again = "5ace0749-b83b-410f-b146-000000000002";
    const std::string restart_line = "The system was restarted since the last run";

    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "on a system started again" : "on the same system");
        test::CrashNode c;
        test::TempNode scratch;
        test::RunResult r = c.node.run({}, booted(scratch, first));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(c.node.exists("sent.kiv"));
        EXPECT_FALSE(c.node.exists("bundle.kiv"));
        EXPECT_FALSE(c.node.exists("packing.kiv"));
        if (restarted) {
            // What the power cut took back: every mark.
            for (const std::string& name : c.node.list("netmail")) {
                std::string bytes = c.node.read("netmail/" + name);
                ASSERT_GE(bytes.size(), 190u);
                bytes[186] = char(uint8_t(bytes[186]) & ~0x08);
                c.node.write("netmail/" + name, bytes);
            }
            // And a message saved since under the name of a marked one.
            test::write_message(c.node, "netmail/1.msg", test::crash_node_message(100, 5030, 1, 0x0102));
            c.ids.insert("ID 100");
        }
        const size_t log_before = c.node.read("kiv.log").size();
        r = c.node.run({}, booted(scratch, restarted ? again : first));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string log = c.node.read("kiv.log").substr(log_before);
        EXPECT_EQ(log.find(restart_line) != std::string::npos, restarted) << log;
        const std::vector<std::string> problems = c.problems();
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
}

}  // namespace
