// Temporary node directory and captured runs of the real kiv binary on
// POSIX: kiv is reached through a link in the node and started with fork
// and exec, its output read through pipes.
#include "support/node.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace test {

namespace {

// Callback for nftw(); a nonzero result, here a failed removal, ends the walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Makes each folder that ends before a slash: "/a/b/c" makes "/a" and "/a/b", not "c". Results are
// ignored, since most of these folders exist already.
void make_parents(const std::string& path) {
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

}  // namespace

bool have_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset PATH is read as an empty list, so nothing is found.
    std::stringstream list(path ? path : "");
    std::string dir;
    while (std::getline(list, dir, ':'))
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

bool fake_time_supported() { return have_program("faketime"); }

std::string configured(const std::string& path) { return path; }
std::string beside_program(const std::string& path) { return path; }

TempNode::TempNode() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kiv-node-XXXXXX";
    // mkdtemp() replaces the X's in place, so it needs a writable, NUL-terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = buffer.data();
    // A link rather than a copy lets kiv be started from within the node.
    if (::symlink(KIV_BINARY, path("kiv").c_str()) != 0) throw std::runtime_error("symlink failed");
}

TempNode::~TempNode() {
    // With KIV_KEEP_NODES set the folder stays for inspection. Otherwise the walk takes contents
    // before their folder and does not follow links, so the link "kiv" goes and the program it
    // points to stays.
    if (std::getenv("KIV_KEEP_NODES")) return;
    ::nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void TempNode::write(const std::string& relative, const std::string& content) const {
    std::string p = path(relative);
    make_parents(p);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempNode::path(const std::string& relative) const { return dir_ + "/" + relative; }

// Text files are written with LF here: the content as it is.
std::string TempNode::read_lines(const std::string& relative) const { return read(relative); }
std::string TempNode::read_text(const std::string& relative) const { return read(relative); }

std::vector<std::string> with_program_entry(std::vector<std::string> names) {
    names.push_back("kiv");
    // list() returns sorted names, so the expected list must be sorted as well to compare equal.
    std::sort(names.begin(), names.end());
    return names;
}

bool TempNode::exists(const std::string& relative) const {
    struct stat st;
    // lstat() looks at the link itself, so a link whose target is gone still exists.
    return ::lstat(path(relative).c_str(), &st) == 0;
}

void TempNode::mkdir(const std::string& relative) const {
    std::string p = path(relative);
    // The added slash makes make_parents() create the last folder too.
    make_parents(p + "/");
}

void TempNode::remove(const std::string& relative) const { ::remove(path(relative).c_str()); }

std::vector<std::string> sorted_entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    // readdir() gives the entries in no set order; sorting makes listings comparable.
    std::sort(names.begin(), names.end());
    return names;
}

void TempNode::touch(const std::string& relative, long mtime) const {
    struct utimbuf times;
    // The access time is set to the same value as the modification time.
    times.actime = times.modtime = time_t(mtime);
    ::utime(path(relative).c_str(), &times);
}

// Forks a child that sets up its descriptors, folder and environment and then becomes kiv. The
// caller must hand the result to finish(), which closes the pipes and reaps the child.
Started TempNode::start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& fake_time, bool unset_tz, const std::string& cwd) const {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile; a write end
    // held there would delay the end of file that finish() waits for. The copies dup2() puts on 1
    // and 2 do not carry the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        // Standard input is at its end from the start, so a read by kiv cannot wait for a
        // terminal.
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        std::string work = cwd.empty() ? dir_ : path(cwd);
        // _exit() leaves without running the exit handlers and stream flushes inherited from the
        // test process. A failed chdir() shows as status 126, a failed exec as 127.
        if (::chdir(work.c_str()) != 0) ::_exit(126);
        bool tz_given = false;
        for (const auto& e : env) {
            // putenv() keeps the pointer instead of a copy; env stays alive in the child until the
            // exec.
            if (e.compare(0, 3, "TZ=") == 0) tz_given = true;
            ::putenv(const_cast<char*>(e.c_str()));
        }
        // unset_tz wins even over a TZ given in env.
        if (unset_tz)
            ::unsetenv("TZ");
        else if (!tz_given)
            ::setenv("TZ", "UTC", 1);
        std::vector<std::string> argv_s;
        if (!fake_time.empty()) {
            // A plain time such as "2026-12-16 10:00:00" gets an "@" in front; one that starts
            // with "@", "+" or "-" is passed on as it is.
            argv_s = {"faketime", "-f", fake_time.find_first_of("@+-") == 0 ? fake_time : "@" + fake_time};
            // faketime preloads its library ahead of the sanitizer runtime
            // of a sanitizer build; let that build run anyway.
            const char* asan = std::getenv("ASAN_OPTIONS");
            // Options already set are kept, with the new one appended after a colon.
            std::string options = asan && *asan ? std::string(asan) + ":" : std::string();
            ::setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
        }
        // The order makes each command run the next: faketime, the wrapper, kiv, its arguments.
        argv_s.insert(argv_s.end(), wrapper.begin(), wrapper.end());
        // "./kiv" would be looked up in cwd, where there is no link, hence the full path.
        argv_s.push_back(cwd.empty() ? std::string("./kiv") : path("kiv"));
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // These pointers refer to the strings in argv_s, which must not change from here on.
        for (auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent has closed its write ends, so the pipes reach their end once the processes
    // writing to them are gone.
    return Started{int(pid), out_pipe[0], err_pipe[0]};
}

RunResult TempNode::finish(Started& started, int timeout_seconds) const {
    RunResult result;
    // Both pipes are drained together, so a full one never stalls the run.
    struct pollfd fds[2] = {{started.out_fd, POLLIN, 0}, {started.err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // A steady clock keeps the limit right when the system time is changed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    bool killed = false;
    int open_count = 2;
    while (open_count > 0) {
        // Waking every 100 ms lets the deadline be checked even when kiv prints nothing.
        int wait_ms = 100;
        if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as readable, as output may still lie in the pipe and the read that
            // returns 0 is what closes it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, size_t(n));
            } else {
                ::close(fds[i].fd);
                // poll() skips a negative descriptor, so the other pipe can be drained alone.
                fds[i].fd = -1;
                --open_count;
            }
        }
        // The loop goes on after the kill, so output written before it is still collected.
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(started.pid, SIGKILL);
            killed = true;
        }
    }
    int status = 0;
    ::waitpid(started.pid, &status, 0);
    // Clears the caller's copy, so the closed descriptors and the reaped pid are not used again.
    started = Started{};
    // Exit code 3 gives status 3 and signal 0; a run killed at the deadline gives -1 and SIGKILL.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

}  // namespace test
