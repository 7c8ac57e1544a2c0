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

struct Progress {
    bool found = false;
    bool damaged = false;
    int64_t offset = 0;
    std::vector<ProgressEntry> files;
};

std::string progress_path(const Settings& settings);
// Written whole or not at all: a new copy, synced, put in the place of the
// old one. False (last_error() set) on failure.
bool write_progress(const std::string& path, int64_t offset, const std::vector<ProgressEntry>& files);
// The progress file as written; damaged when it is there but cannot be read
// as a whole progress file.
Progress read_progress(const std::string& path);
