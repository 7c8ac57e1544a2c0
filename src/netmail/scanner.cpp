// Gathering of stored netmail: the scan marker, the walk over the NETMAIL
// folders, and the repair of each folder's LASTREAD pointer.
#include "netmail/scanner.h"

#include "netmail/processor.h"
#include "outbound/spool.h"
#include "platform/bytes.h"
#include "platform/platform.h"

namespace {

// The stamp of the marker when it is from today, else 0 (look at every
// message); then the marker is made anew to mark the start of this scan.
uint32_t scan_threshold(const Settings& settings, time_t now) {
    uint32_t threshold = 0;
    long size = 0;
    uint32_t stamp = 0;
    if (platform::file_info(settings.scaninfo_path, size, stamp) && (stamp >> 16) == (platform::to_dos_stamp(now) >> 16))
        threshold = stamp;
    platform::File marker;
    if (marker.open(settings.scaninfo_path, "wb")) marker.close();
    return threshold;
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
    platform::DirEntry entry;
    for (size_t i = 0; i < settings.netmail_folders.size(); ++i) {
        // The folder's spelling on disk, found once: opening each message
        // then needs no case-insensitive lookup of the folder.
        const std::string folder = platform::resolve(settings.netmail_folders[i]);
        {
            platform::DirSearch search(platform::join_path(folder, "*.MSG"), false);
            while (search.next(entry))
                if (entry.stamp > threshold) process_message(settings, log, spool, folder, entry.name, now);
        }
        repair_lastread(folder);
    }
    spool.close();
}
