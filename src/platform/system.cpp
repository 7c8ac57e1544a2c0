// Process and console.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <cctype>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

// Asks a POSIX system about this process, other processes and the machine, with Linux's /proc as
// the source of the boot id. The functions share no state and need no order of calls. A failed
// system call is not reported but shows in the result, as an empty string or a cautious fallback
// value.
const char* const version_text = "v0.93k/LNX";

// ---------------------------------------------------------------- process

std::string program_file_path(const char* argv0) {
    std::string name = argv0 ? argv0 : "kiv";
    if (name.find('/') == std::string::npos) {
        // Found along PATH, as the shell did.
        const char* path = std::getenv("PATH");
        std::string list = path ? path : "";
        size_t start = 0;
        // With <= the empty piece after a trailing colon is tried too, and an empty PATH still
        // gets one round. An empty piece stands for the current directory, so "/bin:" tries /bin
        // and then ".".
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            std::string dir = end > start ? list.substr(start, end - start) : std::string(1, '.');
            std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) {
                name = candidate;
                break;
            }
            start = end + 1;
        }
    }
    if (!name.empty() && name[0] == '/') return name;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return name;
    std::string base = cwd;
    while (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    return base == "/" ? "/" + name : base + "/" + name;
}

bool env_defined(const char* name) { return std::getenv(name) != nullptr; }

std::string make_temporary_file(const char* stem) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "-XXXXXX";
    // mkstemp overwrites the six X's in path itself and creates the file, so the name returned
    // already exists and is the caller's to remove.
    int fd = ::mkstemp(path.data());
    if (fd < 0) return "";
    ::close(fd);
    return path;
}

long process_id() { return long(::getpid()); }

bool process_alive(long pid) {
    // kill() takes zero and negative ids as process groups, so they must not reach it. Zero is
    // also what process_id_in_file gives for a file without a number: such an owner counts as
    // alive.
    if (pid <= 0) return true;
    // Signal 0 only tests for existence. A refusal such as EPERM still proves that the process is
    // there.
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

size_t open_file_limit() {
    // A soft limit below 4096 is first raised as far as the hard limit
    // allows, as a program that holds many files open does.
    constexpr rlim_t kWanted = 4096;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kWanted) {
        rlimit raised = limit;
        // A soft limit of 1024 becomes 4096 under a hard limit of 524288, but 2048 under a hard
        // limit of 2048. If setrlimit fails, the old soft limit is returned.
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, limit.rlim_max);
        if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? size_t(kWanted) : size_t(limit.rlim_cur);
}

void sleep_milliseconds(int milliseconds) {
    struct timespec wait = {milliseconds / 1000, long(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left into wait, so the next round sleeps only the
    // rest.
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------- console

bool console_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace platform

namespace platform {

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string boot_id() {
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char text[80];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    std::string id;
    // A failed read gives n = -1: the loop is skipped and the empty id fails the length test
    // below.
    for (ssize_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\n') break;
        // A boot id is hex digits and dashes; anything else is no id.
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return "";
        id += c;
    }
    return id.size() >= 16 ? id : "";
}

}  // namespace platform
