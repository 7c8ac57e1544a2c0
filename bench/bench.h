// The benchmarks of kiv_bench. Each prints its figures and returns 0 when
// its cross-checks held.
#pragma once

#include <chrono>
#include <string>

int bench_hub_routing();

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

}  // namespace bench
