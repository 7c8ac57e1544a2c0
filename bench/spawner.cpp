// Runs child programs for the benchmarks from a small helper process.
//
// The peak memory of a child (wait4's ru_maxrss) also counts the memory of
// the process it was forked from, up to its exec. kiv_bench itself grows
// large (nodelists, packets read back for the checks), so children are
// forked by a helper that is started before any benchmark allocates: the
// figure is then the child's own.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench.h"

namespace bench {

namespace {

int to_helper = -1, from_helper = -1;

bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool read_all(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

double seconds_now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double ms_of(const struct timeval& t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; }

// The helper: reads requests (length, then "cwd\0arg0\0arg1\0..."), runs
// each with TZ=UTC and its output discarded, and answers with the figures.
[[noreturn]] void helper_loop(int in, int out) {
    for (;;) {
        uint32_t length = 0;
        if (!read_all(in, &length, sizeof length)) _exit(0);
        std::vector<char> request(length);
        if (!read_all(in, request.data(), length)) _exit(0);
        std::vector<char*> argv;
        char* cwd = request.data();
        for (size_t i = std::strlen(cwd) + 1; i < length; i += std::strlen(request.data() + i) + 1)
            argv.push_back(request.data() + i);
        argv.push_back(nullptr);

        ChildRun result;
        double start = seconds_now();
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(cwd) != 0) _exit(127);
            setenv("TZ", "UTC", 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            close(null);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        struct rusage usage {};
        if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
            result.wall_ms = (seconds_now() - start) * 1000.0;
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            result.user_ms = ms_of(usage.ru_utime);
            result.sys_ms = ms_of(usage.ru_stime);
            result.max_rss_kb = usage.ru_maxrss;
        }
        if (!write_all(out, &result, sizeof result)) _exit(0);
    }
}

}  // namespace

std::string kiv_binary() {
    const char* chosen = std::getenv("KIV_BENCH_KIV");
    return chosen && *chosen ? chosen : KIV_BINARY;
}

void start_spawner() {
    int requests[2], answers[2];
    if (pipe(requests) != 0 || pipe(answers) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(requests[1]);
        close(answers[0]);
        helper_loop(requests[0], answers[1]);
    }
    close(requests[0]);
    close(answers[1]);
    to_helper = requests[1];
    from_helper = answers[0];
    std::signal(SIGPIPE, SIG_IGN);
}

ChildRun run_child(const std::string& cwd, const std::vector<std::string>& argv) {
    ChildRun result;
    if (to_helper < 0) return result;
    std::string request = cwd + '\0';
    for (const std::string& a : argv) request += a + '\0';
    uint32_t length = uint32_t(request.size());
    if (!write_all(to_helper, &length, sizeof length) || !write_all(to_helper, request.data(), length) ||
        !read_all(from_helper, &result, sizeof result))
        return ChildRun{};
    return result;
}

}  // namespace bench
