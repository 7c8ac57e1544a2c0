// The benchmarks of kiv_bench. Each prints its figures and returns 0 when
// its cross-checks held.
#pragma once

#include <chrono>
#include <string>
#include <vector>

int bench_hub_routing();
int bench_netmail_packing();

namespace bench {

using Clock = std::chrono::steady_clock;
inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
// Peak resident memory of the process in kilobytes.
long peak_rss_kb();
// A fresh temporary directory (removed by the caller's remove_tree).
std::string temp_dir();
void remove_tree(const std::string& dir);

// A child program run for a benchmark: exit status (-1 when it did not
// exit), wall time, CPU time, and its peak resident memory.
struct ChildRun {
    int status = -1;
    double wall_ms = 0, user_ms = 0, sys_ms = 0;
    long max_rss_kb = 0;
};
// Starts the helper process that forks the children; called first in
// main, while kiv_bench is still small, so that a child's peak memory is
// its own and not inherited from the fork.
void start_spawner();
// Runs argv in the directory cwd with TZ=UTC, output discarded (as under
// cron), and waits for it.
ChildRun run_child(const std::string& cwd, const std::vector<std::string>& argv);

// The kiv binary the netmail benchmark runs: $KIV_BENCH_KIV when set (to
// compare two builds), else the one built beside kiv_bench.
std::string kiv_binary();

// The shapes of a generated node. Mixed: one message in five written here
// (some crash or hold), the rest in transit, routed by ROUTE, HUB, MYPOINTS
// and CHANGE rules with a nodelist. Local: the same, every message written
// here. Uplinks: every message written here, normal, to a few hundred
// nodes, routed to 4 uplinks. Crash: every message written here and crash,
// straight to its destination (a few hundred nodes), no route rules. Hub:
// as Crash, to 5,000 nodes, each getting every 5,000th message.
enum class NodeShape { Mixed, Local, Uplinks, Crash, Hub };

// Writes the generated netmail node of the netmail benchmark into dir
// (which exists): count stored messages, nodelist, configuration, route
// file, and a link "kiv" to kiv_binary unless that is empty.
std::string make_netmail_node(const std::string& dir, int count, const std::string& kiv_binary,
                              NodeShape shape = NodeShape::Mixed);

// The packets (*.out *.cut *.hut *.dut *.iut *.but, any case) below dir,
// the messages in them, and the packets that are not whole.
struct OutboundCount {
    long packets = 0, messages = 0, broken = 0;
};
OutboundCount count_outbound(const std::string& dir);

}  // namespace bench
