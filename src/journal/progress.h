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

// Writes the progress file. The first write makes a new file (synced, put
// in the place of the old one, its folder synced) with two slots; each
// later write goes in place into the slot the one before did not use, with
// one positioned write and one sync, so that a write cut off by a stop
// leaves the other slot whole. A state too large for a slot makes a new,
// larger file. False (last_error() set) on failure.
class ProgressWriter {
public:
    explicit ProgressWriter(std::string path) : path_(std::move(path)) {}
    bool write(int64_t offset, const std::vector<ProgressEntry>& files, const PassState& passes = {});
    // Closes the file (before it is deleted or renamed).
    void close();

private:
    bool write_new(const std::string& slot);

    std::string path_;
    platform::File file_;
    int64_t capacity_ = 0;    // bytes a slot holds
    uint64_t sequence_ = 0;   // of the latest write
};

// One write of a new progress file.
bool write_progress(const std::string& path, int64_t offset, const std::vector<ProgressEntry>& files,
                    const PassState& passes = {});
// The progress file as written; damaged when it is there but cannot be read
// as a whole progress file.
Progress read_progress(const std::string& path);
// The progress file: a 64-byte head "KIVPACK3 <slot size>\n" (zero-padded),
// then two slots of that size; a write goes into slot <sequence> % 2. A
// slot holds the line
//   KIVPACK3 <sequence, 16 hex digits> <length of the state, 8 hex>
// the state as lines, its last line "end":
//   <spool offset>
//   PASS <split> <classes> <pass> <key> ...          (only when packing in passes)
//   <base> <last> <device> <inode> <P|L> <path>     (device, inode "-" when not known)
//   end
// and the check of the line and the state as 8 hex digits and a line end.
// The whole slot with the higher sequence holds. Files of earlier releases are read too:
// "KIVPACK2" or "KIVPACK1" as the first line, followed by the state (in
// KIVPACK1 an entry is "<base> <P|L> <path>").
