// kiv_bench: runs every benchmark and reports whether their cross-checks held.
#include <cstdio>

#include "bench.h"

int main() {
    int failures = 0;
    failures += bench_hub_routing();
    std::printf("\npeak memory (max RSS): %.1f MB\n", double(bench::peak_rss_kb()) / 1024.0);
    return failures ? 1 : 0;
}
