// The packing pass's progress file, packing.kiv beside the spool: the spool
// offset from which the open files are being written and, for every file
// the pass appends to or creates, which file it is (its identity) and the
// lengths between which recovery may cut it back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/report.h"
#include "config/settings.h"
#include "platform/platform.h"

struct ProgressEntry {
    std::string path;
    bool packet = false;   // ends in a 2-byte end marker
    int64_t base = -1;     // length before the pass (without an end marker); -1: made by the pass
    int64_t last = 0;      // the most it may hold after the pass's latest write (without an end marker)
    bool known = false;    // identity recorded (false: named before it was made)
    platform::FileId id;
};

// Packing in passes: the first pass packs every destination until its
// table of open files is full (at offset split); from there it packs only the
// destinations it had met before (first_keys), and the rest are packed by
// later passes from split on, one class of destinations (by key) a pass.
// A destination's key is its net and node (net << 16 | node).
struct PassState {
    int64_t split = -1;            // -1: a single pass so far
    uint32_t classes = 0;          // later passes, 0 until the first pass ends
    uint32_t pass = 0;             // 0: the first pass; k: the class k-1
    std::vector<uint32_t> first_keys;
};

struct Progress {
    bool found = false;
    bool damaged = false;
    int64_t offset = 0;
    PassState passes;
    std::vector<ProgressEntry> files;
};

std::string progress_path(const Settings& settings);
// Written whole or not at all: a new copy, synced, put in the place of the
// old one. False (last_error() set) on failure.
bool write_progress(const std::string& path, int64_t offset, const std::vector<ProgressEntry>& files,
                    const PassState& passes = {});
// The progress file as written; damaged when it is there but cannot be read
// as a whole progress file.
Progress read_progress(const std::string& path);
