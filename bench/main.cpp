// kiv_bench: runs the benchmarks and reports whether their cross-checks held.
//
//   kiv_bench                      every benchmark
//   kiv_bench hub|netmail          one of them
//   kiv_bench --make-node DIR N [local|uplinks|crash|hub]
//                                  only writes the netmail node of N messages
//                                  into DIR, of the given shape (see
//                                  NodeShape; compare_crashmail.sh uses
//                                  uplinks, crash and hub)
//   kiv_bench --count DIR          counts the packets below DIR and the
//                                  messages in them
//
// KIV_BENCH_KIV=/path/to/kiv makes the netmail benchmark run that binary.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench.h"

int main(int argc, char** argv) {
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--make-node") == 0) {
        bench::NodeShape shape = bench::NodeShape::Mixed;
        if (argc == 5) {
            const std::string name = argv[4];
            if (name == "local")
                shape = bench::NodeShape::Local;
            else if (name == "uplinks")
                shape = bench::NodeShape::Uplinks;
            else if (name == "crash")
                shape = bench::NodeShape::Crash;
            else if (name == "hub")
                shape = bench::NodeShape::Hub;
            else {
                std::fprintf(stderr, "unknown node shape %s (local, uplinks, crash or hub)\n", argv[4]);
                return 2;
            }
        }
        bench::make_netmail_node(argv[2], std::atoi(argv[3]), bench::kiv_binary(), shape);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--count") == 0) {
        bench::OutboundCount c = bench::count_outbound(argv[2]);
        std::printf("%ld packets %ld messages %ld broken\n", c.packets, c.messages, c.broken);
        return c.broken ? 1 : 0;
    }
    const std::string only = argc > 1 ? argv[1] : "";
    if (!only.empty() && only != "hub" && only != "netmail") {
        std::fprintf(stderr, "usage: kiv_bench [hub|netmail] | --make-node DIR COUNT [local|uplinks|crash|hub] | --count DIR\n");
        return 2;
    }
    bench::start_spawner();
    int failures = 0;
    if (only.empty() || only == "hub") {
        failures += bench_hub_routing();
        std::printf("\npeak memory of kiv_bench (max RSS): %.1f MB\n", double(bench::peak_rss_kb()) / 1024.0);
    }
    if (only.empty() || only == "netmail") failures += bench_netmail_packing();
    return failures ? 1 : 0;
}
