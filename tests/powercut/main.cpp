// kiv-powercut: shows an operation log of the power-cut recorder, or turns
// the recorded folder, as a run stopped right after a chosen operation left
// it (KIV_POWERCUT_STOP_AT), into the state that a power cut there would
// leave.
//
//   kiv-powercut LOG              list the operations, numbered from 1
//   kiv-powercut LOG N DIR        DIR (as the run stopped after operation N
//                                 left it) as a power cut there leaves it
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "replay.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s LOG [N DIR]\n", argv[0]);
        return 2;
    }
    std::vector<powercut::Record> operations;
    std::string error;
    if (!powercut::read_log(argv[1], operations, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 2;
    }
    if (argc == 2) {
        for (size_t i = 0; i < operations.size(); ++i)
            std::printf("%zu %s\n", i + 1, powercut::describe(operations[i]).c_str());
        return 0;
    }
    char* end = nullptr;
    unsigned long long cut = std::strtoull(argv[2], &end, 10);
    if (!*argv[2] || *end) {
        std::fprintf(stderr, "not an operation number: %s\n", argv[2]);
        return 2;
    }
    error = powercut::apply_cut(operations, size_t(cut), argv[3]);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
