// Gathering of stored netmail: the scan marker, the walk over the NETMAIL
// folders, and the repair of each folder's LASTREAD pointer.
#include "netmail/scanner.h"

#include <algorithm>

#include "netmail/processor.h"
#include "journal/spool.h"
#include "platform/bytes.h"
#include "platform/platform.h"

namespace {

// Messages held open for marking: their records are synced together, one
// wait for the disk per batch. Two batches are open at once (see below),
// together half the open-file limit at most, so that the rest of the run
// always has files to spare.
size_t batch_size() {
    constexpr size_t kMost = 1000, kLeast = 4;
    return std::clamp(platform::open_file_limit() / 4, kLeast, kMost);
}

// The stamp of the marker when it is from today, else 0 (look at every
// message). The marker holds the start of the last scan that finished.
uint32_t scan_threshold(const Settings& settings, time_t now) {
    int64_t size = 0;
    uint32_t stamp = 0;
    if (platform::file_info(settings.scaninfo_path, size, stamp) && (stamp >> 16) == (platform::to_dos_stamp(now) >> 16))
        return stamp;
    return 0;
}

// Written once the scan has finished, stamped with the time it started:
// whatever was saved since is looked at again by the next scan. Made
// beside the marker and put in its place, so that a stop never leaves a
// marker with a later stamp.
void write_scan_marker(const Settings& settings, time_t start) {
    const std::string fresh = settings.scaninfo_path + ".new";
    platform::File marker;
    if (!marker.open(fresh, "wb")) return;
    bool ok = marker.set_dos_stamp(platform::to_dos_stamp(start));
    marker.close();
    if (!ok || !platform::replace_file(fresh, settings.scaninfo_path)) platform::remove_file(fresh);
}

// LASTREAD holds the last message read; it may not point past the highest
// message of the folder, so it is lowered, never raised.
void repair_lastread(const std::string& folder) {
    platform::File lastread;
    if (!lastread.open(platform::join_path(folder, "LASTREAD"), "r+b")) return;
    unsigned char raw[4] = {};
    if (lastread.read(raw, sizeof raw) == 0) return;
    int32_t stored = bytes::get_i32(raw);
    int32_t highest = highest_message_number(folder);
    if (highest < stored) {
        bytes::put_i32(raw, highest);
        lastread.write_at(0, raw, sizeof raw);
    }
}

}  // namespace

void scan_netmail_folders(Settings& settings, Log& log, time_t now) {
    uint32_t threshold = settings.scan_info ? scan_threshold(settings, now) : 0;
    SpoolWriter spool(settings.bundle_path, log);
    // While the records of one batch are synced on a thread of their own,
    // the next batch fills; a batch is marked once its sync is over.
    const size_t batch_limit = batch_size();
    std::vector<PendingMark> batch, syncing;
    batch.reserve(batch_limit);
    syncing.reserve(batch_limit);
    auto next_batch = [&] {
        spool.start_sync();   // waits for the sync of the batch before
        mark_batch(settings, log, syncing);
        syncing.swap(batch);
    };
    auto finish_both = [&] {
        spool.wait_sync();
        mark_batch(settings, log, syncing);
        finish_marks(settings, log, spool, batch);
    };
    platform::DirEntry entry;
    for (size_t i = 0; i < settings.netmail_folders.size(); ++i) {
        // The folder's spelling on disk, found once: opening each message
        // then needs no case-insensitive lookup of the folder.
        const std::string folder = platform::resolve(settings.netmail_folders[i]);
        {
            // Stamps are read only when a marker asks for them. A message
            // saved in the same two seconds as the marker's stamp, or
            // later, is looked at.
            platform::DirSearch search(platform::join_path(folder, "*.MSG"), false, threshold == 0);
            if (!search.opened()) {
                // A folder that is not there (or not readable) holds mail
                // that this run cannot see.
                report_file_error(log, folder);
                continue;
            }
            while (search.next(entry)) {
                if (threshold != 0 && entry.stamp < threshold) continue;
                process_message(settings, log, spool, folder, entry.name, now, &batch);
                if (batch.size() >= batch_limit) next_batch();
            }
        }
        // Moves and deletions of this folder happen before its LASTREAD
        // is looked at.
        finish_both();
        repair_lastread(folder);
    }
    finish_both();
    spool.close();
    if (settings.scan_info) write_scan_marker(settings, now);
}
