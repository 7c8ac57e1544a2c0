// The per-message hot path, measured on the real kiv binary: a node with
// 100,000 stored messages to a few hundred destinations is gathered and
// packed (run 1); then the resulting outbound is rescanned and repacked
// (run 2). Throughput, CPU time and the peak memory of the child (wait4's
// ru_maxrss) are printed for 10,000 and 100,000 messages, so that the
// memory bound shows: the peak must not grow with the number of messages.
//
// When strace is on PATH, a node of 2,000 messages is traced as well and
// the system calls of the gathering and packing phases are counted per
// message.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench.h"
#include "platform/bytes.h"

namespace {

using RunFigures = bench::ChildRun;

// Runs ./kiv in the node directory; prefix (strace and its options) goes
// before it when given.
RunFigures run_kiv(const std::string& node, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back("./kiv");
    return bench::run_child(node, argv);
}

// ---------------------------------------------------------------- checks

// Stored messages that carry the Sent mark.
long sent_messages(const std::string& node, int count) {
    long sent = 0;
    for (int n = 1; n <= count; ++n) {
        std::ifstream in(node + "/netmail/" + std::to_string(n) + ".msg", std::ios::binary);
        unsigned char raw[190];
        if (in.read(reinterpret_cast<char*>(raw), sizeof raw) && (bytes::get_u16(raw + 186) & 0x0008)) ++sent;
    }
    return sent;
}

void empty_netmail_folder(const std::string& node, int count) {
    for (int n = 1; n <= count; ++n) ::unlink((node + "/netmail/" + std::to_string(n) + ".msg").c_str());
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------- runs

void print_run(const char* name, int messages, const RunFigures& f) {
    std::printf("  %-34s %8.0f ms  %9.0f msg/s  %6.2f us/msg  (user %.2f + sys %.2f us/msg)  peak RSS %6.2f MB\n",
                name, f.wall_ms, messages / (f.wall_ms / 1000.0), f.wall_ms * 1000.0 / messages,
                f.user_ms * 1000.0 / messages, f.sys_ms * 1000.0 / messages, double(f.max_rss_kb) / 1024.0);
}

struct SizeFigures {
    long rss_gather_kb = 0, rss_repack_kb = 0;
};

// Gathering and packing, then rescan and repack, of a node of count
// messages. False when a cross-check failed.
bool measure(int count, SizeFigures& sizes) {
    bool ok = true;
    std::string node = bench::temp_dir();
    auto start = bench::Clock::now();
    bench::make_netmail_node(node, count, bench::kiv_binary());
    std::printf("\n%d stored messages (generated in %.0f ms)\n", count, bench::ms_since(start));

    // The generated files reach the disk before the clock starts, so that
    // their write-back does not count against kiv.
    ::sync();
    RunFigures first = run_kiv(node);
    print_run("run 1: gather + pack", count, first);
    bench::OutboundCount packed = bench::count_outbound(node);
    long sent = sent_messages(node, count);
    std::printf("  %-34s %ld messages in %ld packets, %ld stored messages marked sent\n", "", packed.messages,
                packed.packets, sent);
    if (first.status != 0 || packed.messages != count || packed.broken || sent != count ||
        exists(node + "/bundle.kiv")) {
        std::printf("  <-- CHECK FAILED: exit %d, %ld broken packets, spool left: %s\n", first.status, packed.broken,
                    exists(node + "/bundle.kiv") ? "yes" : "no");
        ok = false;
    }

    // The sent messages gone (as KILLSENT would leave the folder): the
    // second run repacks the outbound alone.
    empty_netmail_folder(node, count);
    ::sync();
    RunFigures second = run_kiv(node);
    print_run("run 2: rescan + repack outbound", count, second);
    bench::OutboundCount repacked = bench::count_outbound(node);
    std::printf("  %-34s %ld messages in %ld packets\n", "", repacked.messages, repacked.packets);
    if (second.status != 0 || repacked.messages != count || repacked.broken || repacked.packets != packed.packets ||
        exists(node + "/bundle.kiv")) {
        std::printf("  <-- CHECK FAILED: exit %d, %ld broken packets\n", second.status, repacked.broken);
        ok = false;
    }
    sizes.rss_gather_kb = first.max_rss_kb;
    sizes.rss_repack_kb = second.max_rss_kb;
    bench::remove_tree(node);
    return ok;
}

// ---------------------------------------------------------------- strace

bool have_strace() {
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (::access((list.substr(start, end - start) + "/strace").c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

struct PhaseCalls {
    std::map<std::string, long> by_name;
    long total = 0;
};

// Splits a trace of one run into start-up, gathering (from the first
// look into the netmail folder to the opening of the spool for reading),
// packing (to the deletion of the spool) and shutdown, and counts the
// system calls of each phase by name.
std::vector<PhaseCalls> count_phases(const std::string& trace_path) {
    std::vector<PhaseCalls> phases(4);
    std::ifstream in(trace_path);
    size_t phase = 0;
    for (std::string line; std::getline(in, line);) {
        size_t p = line.find_first_not_of("0123456789 ");
        if (p == std::string::npos || line.compare(p, 3, "+++") == 0 || line.compare(p, 3, "---") == 0) continue;
        size_t paren = line.find('(', p);
        if (paren == std::string::npos) continue;
        std::string name = line.substr(p, paren - p);
        if (phase == 0 && line.find("/netmail") != std::string::npos && line.find("O_DIRECTORY") != std::string::npos)
            phase = 1;
        if (phase == 1 && line.find("bundle.kiv\", O_RDONLY") != std::string::npos) phase = 2;
        PhaseCalls& calls = phases[phase];
        ++calls.by_name[name];
        ++calls.total;
        if (phase == 2 && name == "unlink" && line.find("bundle.kiv") != std::string::npos) phase = 3;
    }
    return phases;
}

void print_phase(const char* name, const PhaseCalls& calls, int messages) {
    std::printf("  %-12s %7ld calls  %6.2f per message:", name, calls.total, double(calls.total) / messages);
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& [call, n] : calls.by_name) sorted.push_back({n, call});
    std::sort(sorted.rbegin(), sorted.rend());
    for (const auto& [n, call] : sorted)
        if (double(n) / messages >= 0.005) std::printf(" %s %.2f", call.c_str(), double(n) / messages);
    std::printf("\n");
}

bool trace(int count) {
    std::string node = bench::temp_dir();
    bench::make_netmail_node(node, count, bench::kiv_binary());
    std::printf("\nsystem calls (strace -f) of a node of %d messages\n", count);
    bool ok = true;
    for (int run = 1; run <= 2; ++run) {
        if (run == 2) empty_netmail_folder(node, count);
        const std::string trace_path = node + "/trace.txt";
        RunFigures f = run_kiv(node, {"strace", "-f", "-qq", "-o", trace_path});
        if (f.status != 0) {
            std::printf("  <-- strace run %d failed (exit %d)\n", run, f.status);
            ok = false;
            break;
        }
        std::vector<PhaseCalls> phases = count_phases(trace_path);
        std::printf(" run %d (%s):\n", run, run == 1 ? "gather + pack" : "rescan + repack");
        print_phase("start-up", phases[0], count);
        print_phase(run == 1 ? "gathering" : "rescan", phases[1], count);
        print_phase("packing", phases[2], count);
        print_phase("shutdown", phases[3], count);
        ::unlink(trace_path.c_str());
    }
    bench::remove_tree(node);
    return ok;
}

}  // namespace

int bench_netmail_packing() {
    std::printf("\n== netmail: the real kiv on a generated node (gathering, packing, rescan, repack)\n");
    int failures = 0;
    bench::ChildRun floor = bench::run_child("/", {"true"});
    std::printf("(peak RSS of /bin/true started the same way, the floor of these figures: %.2f MB)\n",
                floor.max_rss_kb / 1024.0);
    SizeFigures small, large;
    failures += !measure(10000, small);
    failures += !measure(100000, large);
    std::printf("\npeak RSS, 10,000 -> 100,000 messages: gather + pack %.2f -> %.2f MB, rescan + repack %.2f -> %.2f MB\n",
                small.rss_gather_kb / 1024.0, large.rss_gather_kb / 1024.0, small.rss_repack_kb / 1024.0,
                large.rss_repack_kb / 1024.0);
    // Bounded memory: ten times the messages may not cost more than a few
    // hundred kilobytes more (allocator and page-cache noise).
    if (large.rss_gather_kb > small.rss_gather_kb + 1024 || large.rss_repack_kb > small.rss_repack_kb + 1024) {
        std::printf("  <-- MEMORY GROWS WITH THE NUMBER OF MESSAGES\n");
        ++failures;
    }
    if (have_strace())
        failures += !trace(2000);
    else
        std::printf("\nstrace not found: system calls not counted (apt-get install strace)\n");
    return failures;
}
