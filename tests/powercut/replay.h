// Reading the power-cut recorder's operation log, and making a folder that
// a run stopped right after a chosen operation left into the state that a
// power cut there would leave.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oplog.h"

namespace powercut {

struct Record {
    Header header{};
    int64_t numbers[kNumbers] = {};
    std::string blobs[kBlobs];

    Op type() const { return header.type; }
    const std::string& path() const { return blobs[kPath]; }
};

// The operations of a log in order (the root records left out: operation
// n is element n-1). False, with error set, when the log is damaged or
// names more than one root.
bool read_log(const std::string& path, std::vector<Record>& operations, std::string& error);

// The bytes of a record as the recorder writes them (header size filled
// in), for logs made by hand.
std::string encode(const Record& record);

// One line for an operation: "write out/13ba0001.out at 58, 120 bytes".
std::string describe(const Record& operation);

// Turns dir, the recorded root as the run left it when it was stopped
// right after operation `cut` (1 for the first, 0 for none; later
// operations of the log are not looked at), into what a power cut there
// would leave on the disk: every data change that no sync made durable by
// then is undone on the file itself, which keeps its identity and its
// modification time. "" on success, else what went wrong.
std::string apply_cut(const std::vector<Record>& operations, size_t cut, const std::string& dir);

}  // namespace powercut
