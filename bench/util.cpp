// Helpers of the benchmarks: memory figures and temporary directories.
#include <cstdlib>
#include <ftw.h>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "bench.h"

namespace bench {

// ru_maxrss is the highest value since the process started, so later calls never give less; Linux
// reports it in kilobytes.
long peak_rss_kb() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kiv-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    return buffer.data();
}

namespace {
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
}  // namespace

// FTW_DEPTH removes contents before their folder; FTW_PHYS removes links, not their targets.
void remove_tree(const std::string& dir) { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace bench
