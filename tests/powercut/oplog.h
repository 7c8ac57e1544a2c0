// The operation log of the power-cut recorder: one record per operation
// that changed the file system below the recorded root (or made data
// durable), in the order the operations happened. The recorder
// (recorder.cpp, preloaded into kiv) writes it; the replayer (replay.cpp)
// reads it. Both run on the same machine: numbers are in its byte order.
//
// A record: a Header, then kNumbers 64-bit numbers, then kBlobs blobs
// (a 32-bit length and the bytes). Paths are relative to the root ("" is the
// root itself); which numbers and blobs a record uses depends on its type.
#pragma once

#include <cstdint>

namespace powercut {

enum class Op : uint16_t {
    Root = 1,        // path: the absolute root (first record of each process)
    Create,          // path, dev, ino: a new empty file
    Mkdir,           // path
    Write,           // path, dev, ino, offset, size_before, data, pre
    Truncate,        // path, dev, ino, offset (the new size), size_before, pre (the cut bytes)
    Unlink,          // path
    Rmdir,           // path
    Rename,          // path (from), path2 (to), extra (renameat2 flags)
    Link,            // path (existing), path2 (new name)
    Symlink,         // path (new name), path2 (target as given)
    Fsync,           // path, dev, ino, extra (1: fdatasync)
    Syncfs,          // dev
    Sync,            // nothing
    SyncRange,       // path, dev, ino, extra (flags): not durable in the model
    Unsupported,     // path, path2: an operation the replayer cannot model (extra: what)
    Times,           // path, dev, ino, time (the modification time set)
};

// Header flags.
constexpr uint16_t kDeleted = 1;     // the file had no name any more (path is a hint only)
constexpr uint16_t kDurable = 2;     // written through O_SYNC/O_DSYNC: durable at once
constexpr uint16_t kShortPre = 4;    // the pre-image could not cover the whole write

struct Header {
    uint32_t size;       // the whole record, header included
    Op type;
    uint16_t flags;
    uint32_t pid;
    uint64_t seq;        // per process, from 1
};

// The numbers of a record. kTime is when it happened (nanoseconds since
// the epoch): the modification time that a create, write or truncation
// gave its file; for Times, the time that was set.
enum Number { kDev, kIno, kOffset, kSizeBefore, kExtra, kTime, kNumbers };
// The blobs of a record.
enum Blob { kPath, kPath2, kData, kPre, kBlobs };

// Environment of a recorded run.
constexpr const char* kLogVariable = "KIV_POWERCUT_LOG";    // the log file (appended to)
constexpr const char* kRootVariable = "KIV_POWERCUT_ROOT";  // only changes below it are recorded
// When set to N > 0: the process is killed (SIGKILL) right after its N-th
// operation is made and recorded, as a power cut there would stop it.
constexpr const char* kStopVariable = "KIV_POWERCUT_STOP_AT";
// A file whose content a run reads as the kernel's boot id, recording or
// not: the runs after a power cut are on a system started again.
constexpr const char* kBootIdVariable = "KIV_POWERCUT_BOOT_ID_FILE";

}  // namespace powercut
