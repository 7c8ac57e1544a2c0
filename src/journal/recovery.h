// Recovery after a run that was stopped (killed, a full disk, a power cut):
// the files its packing pass was writing go back to what they held, the
// changes its gathering had recorded are finished, and packing resumes
// where the progress file says. Nothing that is not kiv's own is cut,
// deleted or marked: every file is checked to be the one recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include "base/report.h"
#include "config/settings.h"
#include "journal/progress.h"
#include "journal/spool.h"

// What recovery needs from gathering and packing, given by the driver.
struct RecoveryHooks {
    // The busy flag that guards an outbound file, "" when none is taken for
    // it (a packet written beside a mailer's flag).
    std::function<std::string(const std::string& path)> flag_for;
    std::function<bool(const std::string& flag)> take_flag;   // false: busy
    std::function<void(const std::string& flag)> release_flag;
    // Finishes the change a stored message's record protects (its Sent
    // mark); reports and counts a failure itself.
    std::function<void(const SpoolRecord& record)> finish_message;
};

struct Recovery {
    bool ok = false;            // false: stop and keep everything for the next run
    int64_t resume_at = 0;      // spool offset where packing goes on
    PassState passes;           // and in which pass
    // Packets whose messages are all in the spool (their end mark follows
    // them): only their messages are packed.
    std::unordered_set<std::string> committed;
    // Files that could not be cut back because they are no longer the ones
    // recorded: the records they got are packed again into new files.
    std::unordered_set<std::string> not_cut_back;
};

// from_start (-r): a progress file kept aside as damaged does not stop the
// run; packing starts at the beginning of the spool.
Recovery recover_journal(const Settings& settings, Log& log, const RecoveryHooks& hooks, bool from_start);

// sent.kiv beside the spool: the spool of a run that packed it whole and
// left the changes it protects (Sent marks, moves, deletions) to the
// system's writeback, its last record naming the start of the system.
std::string settled_spool_path(const Settings& settings);
// At the end of a run whose spool is packed: the spool becomes sent.kiv
// with boot_id in its last record, and the progress file goes. False when
// that cannot be (no boot id, a sent.kiv still there, a failure): the
// changes are then synced before the spool goes.
bool leave_to_writeback(const Settings& settings, const std::string& boot_id);
// At the next start: while the system has not been started again the
// changes of sent.kiv are in its cache, and one sync of each file system
// puts them on the disk; after a restart they are made again from it
// first. Then it goes. False: a failure is reported, and sent.kiv stays
// for the next run to make its changes again.
bool settle_journal(const Settings& settings, Log& log, const RecoveryHooks& hooks);

// Sent marks, moves and deletions of a pass reach the disk before the
// spool that protects them goes: one sync of each file system they touch.
bool sync_file_systems(const Settings& settings);

// Cuts back a file of a progress entry when it still is the file recorded
// and its length lies between the recorded ones. Missing: nothing to do.
enum class CutBack { Done, Missing, Foreign, Failed };
CutBack cut_back(const ProgressEntry& entry);
