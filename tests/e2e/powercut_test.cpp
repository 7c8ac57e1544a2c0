// Power cuts: kiv runs once under the recorder (tests/powercut), which logs
// every change it makes to the node and every sync; then, for many points
// of that run, a copy of the node as it was before the run is made into
// what a power cut at that point would leave (tests/powercut/replay.cpp
// says how), and kiv is started plainly on it. Every message must then be
// packed exactly once, in whole packets, with nothing of kiv's left behind
// and no hand work. The recorder and the replay are tested first, on a
// probe program and on a log made by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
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

TEST(PowerCut, ToolKeepsWhatWasSyncedAndTheNamesBeforeTheCut) {
    test::TempNode scratch;
    HandLog log;
    log.add(Op::Create, "a.txt").numbers[powercut::kIno] = 10;                 // 1
    log.write("a.txt", 10, 0, "hello", "", 0);                                // 2
    log.add(Op::Fsync, "a.txt").numbers[powercut::kIno] = 10;                  // 3
    log.write("a.txt", 10, 5, " world", "", 5);                               // 4
    log.add(Op::Create, "b.tmp").numbers[powercut::kIno] = 11;                 // 5
    log.write("b.tmp", 11, 0, "new", "", 0);                                  // 6
    log.add(Op::Rename, "b.tmp").blobs[powercut::kPath2] = "b.txt";            // 7
    log.write("c.txt", 12, 0, "NEW!", "old!", 4);                             // 8: a file from before
    log.add(Op::Syncfs, "");                                                  // 9
    log.write("a.txt", 10, 0, "HELLO", "hello", 11);                          // 10
    log.add(Op::Unlink, "c.txt");                                             // 11
    powercut::Record& cut_back = log.add(Op::Truncate, "a.txt");              // 12
    cut_back.numbers[powercut::kIno] = 10;
    cut_back.numbers[powercut::kOffset] = 5;
    cut_back.numbers[powercut::kSizeBefore] = 11;
    cut_back.blobs[powercut::kPre] = " world";
    log.add(Op::Fsync, "a.txt").numbers[powercut::kIno] = 10;                  // 13
    const std::string log_path = scratch.path("ops.log");
    log.save(log_path);

    struct Case {
        int cut;
        std::map<std::string, std::string> files;
    } cases[] = {
        {0, {{"c.txt", "old!"}}},
        {2, {{"a.txt", ""}, {"c.txt", "old!"}}},                                       // written, not synced
        {3, {{"a.txt", "hello"}, {"c.txt", "old!"}}},                                  // synced
        {7, {{"a.txt", "hello"}, {"b.txt", ""}, {"c.txt", "old!"}}},                   // the rename persists
        {8, {{"a.txt", "hello"}, {"b.txt", ""}, {"c.txt", "old!"}}},
        {9, {{"a.txt", "hello world"}, {"b.txt", "new"}, {"c.txt", "NEW!"}}},          // syncfs covers all
        {10, {{"a.txt", "hello world"}, {"b.txt", "new"}, {"c.txt", "NEW!"}}},         // unsynced write undone
        {11, {{"a.txt", "hello world"}, {"b.txt", "new"}}},                            // the delete persists
        {12, {{"a.txt", "hello world"}, {"b.txt", "new"}}},                            // the cut-back undone
        {13, {{"a.txt", "HELLO"}, {"b.txt", "new"}}},                                  // both synced
    };
    const std::string dir = scratch.path("tree");
    for (const Case& c : cases) {
        SCOPED_TRACE("cut after operation " + std::to_string(c.cut));
        clear_tree(scratch.path(""));
        log.save(log_path);
        ::mkdir(dir.c_str(), 0755);
        scratch.write("tree/c.txt", "old!");
        std::string err;
        ASSERT_EQ(run_tool({log_path, std::to_string(c.cut), dir}, err, scratch.dir()), 0) << err;
        EXPECT_EQ(files_below(dir), c.files);
    }

    // A copy that is not what the run started from is refused where a
    // synced change does not find what the run overwrote.
    clear_tree(scratch.path(""));
    log.save(log_path);
    ::mkdir(dir.c_str(), 0755);
    scratch.write("tree/c.txt", "odd!");
    std::string err;
    EXPECT_EQ(run_tool({log_path, "9", dir}, err, scratch.dir()), 1);
    EXPECT_NE(err.find("operation 8 (write c.txt at 0, 4 bytes)"), std::string::npos) << err;
    EXPECT_NE(err.find("differs"), std::string::npos) << err;
}

// ---------------------------------------------------------------- the recorder

TEST(PowerCut, RecorderSeesStdioDescriptorsAndNames) {
    std::string why;
    if (!recorder_usable(why)) GTEST_SKIP() << why;
    test::TempNode scratch;
    const std::string run = scratch.path("run"), before = scratch.path("before"), log = scratch.path("ops.log");
    ::mkdir(run.c_str(), 0755);
    ::mkdir(before.c_str(), 0755);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (const std::string& e : recorded(log, run)) ::putenv(const_cast<char*>((new std::string(e))->c_str()));
        ::execl(KIV_POWERCUT_PROBE, KIV_POWERCUT_PROBE, run.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::map<std::string, std::string> final_files = files_below(run);
    ASSERT_EQ(final_files.at("a.txt"), "Hello 42\ntail");
    ASSERT_EQ(final_files.at("open.txt"), "left open");

    std::vector<powercut::Record> ops = read_operations(log);
    ASSERT_FALSE(ops.empty());
    std::string listing;
    for (size_t i = 0; i < ops.size(); ++i) listing += std::to_string(i + 1) + " " + powercut::describe(ops[i]) + "\n";
    SCOPED_TRACE(listing);

    // Every operation recorded: with a sync added after the last one, the
    // replay makes the empty folder into exactly what the probe left.
    {
        std::vector<powercut::Record> all = ops;
        all.emplace_back();
        all.back().header.type = Op::Sync;
        EXPECT_EQ(powercut::apply_cut(all, all.size(), before), "");
        EXPECT_EQ(files_below(before), final_files);
    }
    // Every cut replays (each redone change finds its pre-image).
    for (size_t cut = 0; cut <= ops.size(); ++cut) {
        clear_tree(before);
        EXPECT_EQ(powercut::apply_cut(ops, cut, before), "") << "cut after operation " << cut;
    }
    // After the last operation: every name, and the data of a file only
    // where a sync of it followed. "tail" and the 'H' came after a.txt's
    // fdatasync; p.bin's overwrite and cut-back after its fsync; s.bin,
    // moved and linked to d/u.bin, and w.txt (written, truncated by an
    // open, written again) were never synced.
    const std::map<std::string, std::string> after_cut = {
        {"a.txt", "hello 42\n"}, {"d/u.bin", ""},  {"e.flag", ""}, {"log.txt", ""},
        {"open.txt", ""},         {"p.bin", "0123456789abcdef"}, {"w.txt", ""},
    };
    EXPECT_EQ(files_below(before), after_cut);
}

// ---------------------------------------------------------------- kiv

// What a cut point found wrong.
struct Finding {
    size_t cut;
    std::string operation;   // the last operation before the cut
    std::string phase;
    std::vector<std::string> problems;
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

// The phase of the run an operation belongs to, told by the files it
// touches: the stored messages and the spool while gathering, the waiting
// packets (and their flags) in the rescan, the progress file and the
// packets while packing.
std::string phase_of(const std::vector<powercut::Record>& ops, size_t cut, std::string& phase) {
    if (cut == 0) return "before the run";
    if (cut == ops.size()) return "after the run";
    const std::string& p = ops[cut - 1].path();
    if (p.rfind("netmail/", 0) == 0 && phase.empty()) phase = "gathering";
    if (p.rfind("out/13ba000", 0) == 0 && phase != "packing") phase = "rescan";
    if (p.rfind("packing.kiv", 0) == 0) phase = "packing";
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
    ::mkdir(snapshot.c_str(), 0755);
    copy_tree(c.node.dir(), snapshot);

    test::RunResult first = c.node.run({}, recorded(log, c.node.dir()));
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    {
        std::vector<std::string> problems = c.problems();
        ASSERT_TRUE(problems.empty()) << "the recorded run itself: " << problems.front();
    }
    std::vector<powercut::Record> ops = read_operations(log);
    ASSERT_GT(ops.size(), 50u);

    // Every point while there are few, else an even spread that keeps the
    // last operations (the end of the run) in.
    const size_t kMostCuts = 160;
    const size_t step = (ops.size() + kMostCuts - 1) / kMostCuts;
    std::vector<size_t> cuts;
    for (size_t cut = 0; cut <= ops.size(); cut += step) cuts.push_back(cut);
    if (cuts.back() != ops.size()) cuts.push_back(ops.size());

    std::vector<Finding> findings;
    std::map<std::string, std::vector<size_t>> by_kind;
    std::map<std::string, int> cuts_per_phase;
    int damage_reports = 0;
    std::map<std::string, int> reports;   // last line of a run that ended 1 -> how often
    std::string phase;
    size_t walked = 0;
    std::string current_phase = "before the run";
    for (size_t cut : cuts) {
        for (; walked < cut; ++walked) current_phase = phase_of(ops, walked + 1, phase);
        ++cuts_per_phase[current_phase];
        clear_tree(c.node.dir());
        copy_tree(snapshot, c.node.dir());
        Finding f{cut, cut ? powercut::describe(ops[cut - 1]) : "none", current_phase, {}};
        const std::string error = powercut::apply_cut(ops, cut, c.node.dir());
        if (!error.empty()) {
            f.problems.push_back("replay: " + error);
        } else {
            test::RunResult r = c.node.run();
            if (r.status == 1) {
                ++damage_reports;
                ++reports[last_line(r)];
            }
            if (r.status != 0) {
                test::RunResult again = c.node.run();
                if (again.status != 0)
                    f.problems.push_back("kiv ended " + std::to_string(r.status) + ", then " +
                                         std::to_string(again.status) + ": " + last_line(again));
            }
            // Once more, as cron starts it: a run that recovered may leave
            // new work to the next one, as after a kill.
            test::RunResult next = c.node.run();
            if (next.status != 0)
                f.problems.push_back("the next run ended " + std::to_string(next.status) + ": " + last_line(next));
            std::vector<std::string> problems = c.problems();
            f.problems.insert(f.problems.end(), problems.begin(), problems.end());
        }
        if (!f.problems.empty()) {
            std::set<std::string> kinds;
            for (const std::string& p : f.problems) kinds.insert(kind_of(p));
            for (const std::string& k : kinds) by_kind[k].push_back(cut);
            findings.push_back(std::move(f));
        }
    }

    std::printf("%zu operations recorded, %zu cut points:", ops.size(), cuts.size());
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
    ADD_FAILURE() << findings.size() << " of " << cuts.size() << " cut points leave the node wrong:\n" << summary;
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
        ADD_FAILURE() << "power cut after operation " << f.cut << " of " << ops.size() << " (" << f.operation << ", "
                      << f.phase << "):" << text;
    }
}

}  // namespace
