// Recovery: all or nothing. Every file the stopped pass was writing is
// first taken under its flag; if one is busy, nothing is changed and the
// spool and progress file wait for the next run.
#include "journal/recovery.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "journal/progress.h"
#include "platform/platform.h"

CutBack cut_back(const ProgressEntry& e) {
    platform::FileId id;
    int64_t size = 0;
    if (!platform::file_identity(e.path, id, size)) return platform::last_error() == ENOENT ? CutBack::Missing : CutBack::Failed;
    const int64_t marker = e.packet ? 2 : 0;
    if (!e.known) {
        // Named before it was made: an empty file of that name is the one
        // the stop left before its first write.
        if (e.base != -1 || size != 0) return CutBack::Foreign;
        return platform::remove_file(e.path) ? CutBack::Done : CutBack::Failed;
    }
    if (id != e.id) return CutBack::Foreign;
    const int64_t low = e.base < 0 ? 0 : e.base;
    if (size < low || size > e.last + marker) return CutBack::Foreign;
    if (e.base < 0) return platform::remove_file(e.path) ? CutBack::Done : CutBack::Failed;
    platform::File file;
    if (!file.open(e.path, "r+b")) return CutBack::Failed;
    platform::FileId open_id;
    if (!file.identity(open_id)) return CutBack::Failed;
    if (open_id != e.id) return CutBack::Foreign;   // replaced between the two looks
    if (!file.truncate(e.base)) return CutBack::Failed;
    if (e.packet && !file.write_at(e.base, "\0\0", 2)) return CutBack::Failed;
    return file.sync() && file.close() ? CutBack::Done : CutBack::Failed;
}

namespace {

bool spool_exists(const std::string& path) {
    platform::FileId id;
    int64_t size = 0;
    return platform::file_identity(path, id, size);
}

// The records reach the disk (with the spool's name) before anything is
// done on their strength: a stop may have come while their sync was going.
bool settle_spool(const std::string& path) {
    platform::File spool;
    if (!spool.open(path, "r+b")) return platform::last_error() == ENOENT;
    if (!spool.sync() || !spool.close()) return false;
    return platform::sync_directory(platform::folder_of(path));
}

// Recovery changes only files of the outbound tree (the outbound and its
// zone folders beside it), whatever the journal names.
bool in_outbound(const Settings& settings, const std::string& path) {
    if (settings.outbound_path.empty()) return false;
    const std::string out = platform::normalise_path(settings.outbound_path);
    const std::string file = platform::normalise_path(path);
    if (platform::path_is_inside(out, file)) return true;
    // A zone folder beside it: the outbound's name, a dot and the zone.
    const size_t slash = platform::last_separator(out);
    if (slash == std::string::npos || !platform::path_is_inside(out.substr(0, slash), file)) return false;
    return starts_with_ignoring_case(file.substr(std::min(file.size(), slash + 1)), out.substr(slash + 1) + ".");
}

bool in_progress(const Progress& progress, const std::string& path) {
    for (const ProgressEntry& e : progress.files)
        if (equal_ignoring_case(e.path, path)) return true;
    return false;
}

// What gathering and the rescan left half done: messages not yet marked
// sent, packets whose messages are all in the spool but that were not yet
// deleted. The packets whose messages count go into committed.
// With packed (the spool's pass had packed everything), a packet that is
// still there but cannot go now is a change left unfinished: the spool
// stays for the next run to retry it.
void finish_recorded_changes(const Settings& settings, Log& log, const RecoveryHooks& hooks, const std::string& path,
                             const Progress& progress, std::unordered_set<std::string>& committed, bool packed) {
    SpoolReader spool;
    if (spool.open(path, log)) {
        SpoolRecord record;
        SpoolReader::Result result;
        while ((result = spool.read(record)) != SpoolReader::Result::End) {
            if (result == SpoolReader::Result::Damaged) continue;   // reported when packed
            if (record.kind == RecordKind::StoredMessage) {
                hooks.finish_message(record);
            } else if (record.kind == RecordKind::PacketDone) {
                // The packet the rescan read is still there (same file, same
                // size, and no pass of ours wrote to that name): it goes now.
                // If it cannot go, its messages are not packed: it waits.
                platform::FileId id;
                int64_t size = 0;
                const bool same_file = record.packet_id == platform::FileId{} ? !progress.found : true;
                if (!in_outbound(settings, record.source)) continue;   // never ours to delete
                const bool waiting = !in_progress(progress, record.source) &&
                                     platform::file_identity(record.source, id, size) &&
                                     uint64_t(size) == record.packet_size && same_file &&
                                     (record.packet_id == platform::FileId{} || id == record.packet_id);
                if (waiting) {
                    if (settings.demo_mode) {   // never deleted in a demonstration
                        committed.insert(record.source);
                        continue;
                    }
                    const std::string flag = hooks.flag_for(record.source);
                    if (!flag.empty() && !hooks.take_flag(flag)) {
                        if (packed) log.count_unfinished_change();
                        continue;
                    }
                    log.flush();
                    const bool removed = platform::remove_file(record.source);
                    if (!removed) {
                        report_file_error(log, record.source);
                        if (packed) log.count_unfinished_change();
                    }
                    if (!flag.empty()) hooks.release_flag(flag);
                    if (!removed) continue;
                }
                committed.insert(record.source);
            }
        }
        spool.close();
    }
}

}  // namespace

bool sync_file_systems(const Settings& settings) {
    std::vector<std::string> folders = settings.netmail_folders;
    for (const std::string& f : {settings.outbound_path, settings.badmail_path, settings.hold_path})
        if (!f.empty()) folders.push_back(f);
    for (const MoveRule& rule : settings.move_rules) folders.push_back(rule.folder);
    folders.push_back(platform::folder_of(settings.bundle_path));
    std::vector<uint64_t> devices;
    bool ok = true;
    for (const std::string& folder : folders) {
        platform::FileId id;
        int64_t size = 0;
        if (!platform::file_identity(folder, id, size)) continue;
        if (std::find(devices.begin(), devices.end(), id.device) != devices.end()) continue;
        devices.push_back(id.device);
        if (!platform::sync_file_system(folder)) ok = false;
    }
    return ok;
}

std::string settled_spool_path(const Settings& settings) {
    const size_t slash = platform::last_separator(settings.bundle_path);
    return (slash == std::string::npos ? std::string() : settings.bundle_path.substr(0, slash + 1)) + "sent.kiv";
}

bool leave_to_writeback(const Settings& settings, const std::string& boot_id) {
    const std::string sent = settled_spool_path(settings);
    if (boot_id.empty() || platform::exists(sent)) return false;
    if (!append_settle_record(settings.bundle_path, boot_id)) return false;
    if (!platform::replace_file(settings.bundle_path, sent)) return false;
    // What the progress file guarded is finished: its files are closed.
    platform::remove_file(progress_path(settings));
    return true;
}

bool settle_journal(const Settings& settings, Log& log, const RecoveryHooks& hooks) {
    const std::string sent = settled_spool_path(settings);
    const std::string boot_id = settle_record_of(sent);
    const bool replayed = boot_id.empty() || boot_id != platform::boot_id();
    if (replayed) {
        // The system was started again since (or the spool does not say by
        // which start): what its cache held may not have reached the disk.
        // The changes are made again from the spool, each only where its
        // file is still the one recorded.
        log.both(" " KIV_PROGRESS " The system was restarted since the last run: the changes its spool protects\n"
                 "   are made again\n");
        if (!settle_spool(sent)) {
            report_file_error(log, sent);
            return false;
        }
        std::unordered_set<std::string> committed;
        finish_recorded_changes(settings, log, hooks, sent, Progress{}, committed, true);
    }
    log.flush();
    const bool synced = sync_file_systems(settings);
    if (!synced) report_file_error(log, sent);
    if (!synced || log.unfinished_changes() > 0) {
        // The next run makes the changes again: the spool no longer says
        // that they are in this system's cache.
        if (!boot_id.empty()) {
            platform::File file;
            int64_t size = 0;
            if (!file.open(sent, "r+b") || (size = file.size()) < int64_t(kSettleRecordSize) ||
                !file.truncate(size - int64_t(kSettleRecordSize)) || !file.sync() || !file.close())
                report_file_error(log, sent);
        }
        log.error("\n " KIV_ERROR " Error : %s is kept: the next run makes its changes again\n",
                  shown_path(sent).c_str());
        log.count_failure();
        return false;
    }
    if (!platform::remove_file(sent) && platform::last_error() != ENOENT) {
        report_file_error(log, sent);
        return false;
    }
    return true;
}

Recovery recover_journal(const Settings& settings, Log& log, const RecoveryHooks& hooks, bool from_start) {
    Recovery r;
    log.both(" " KIV_PROGRESS " Recovering the spool of an interrupted run\n");
    const std::string progress_file = progress_path(settings);
    const std::string kept_aside = progress_file + ".bad";

    if (!from_start && platform::exists(kept_aside) && spool_exists(settings.bundle_path)) {
        log.error("\n " KIV_ERROR " Error : the progress of the stopped pass was damaged and is kept in %s\n"
                  "   Check the packets it names, then run kiv -r to pack %s from its beginning (messages it\n"
                  "   had packed may then be sent twice), or delete %s.\n",
                  shown_path(kept_aside).c_str(), shown_path(settings.bundle_path).c_str(),
                  shown_path(settings.bundle_path).c_str());
        log.count_failure();
        return r;
    }

    Progress progress = read_progress(progress_file);
    if (progress.damaged) {
        platform::remove_file(kept_aside);
        if (!platform::replace_file(progress_file, kept_aside)) {
            report_file_error(log, progress_file);
            return r;
        }
        log.error("\n " KIV_ERROR " Error : %s is damaged: kept as %s, nothing is packed\n"
                  "   The spool %s and the files its pass was writing are left as they are. Check the\n"
                  "   packets it names, then run kiv -r to pack the spool from its beginning (messages it\n"
                  "   had packed may then be sent twice), or delete the spool.\n",
                  shown_path(progress_file).c_str(), shown_path(kept_aside).c_str(),
                  shown_path(settings.bundle_path).c_str());
        log.count_failure();
        if (!from_start) return r;
        progress = Progress{};
    }

    if (!settle_spool(settings.bundle_path)) {
        report_file_error(log, settings.bundle_path);
        return r;
    }

    // Every file under its flag first: all of them, or none is touched.
    std::vector<std::string> taken;
    auto release_taken = [&] {
        for (const std::string& flag : taken) hooks.release_flag(flag);
        taken.clear();
    };
    for (const ProgressEntry& e : progress.files) {
        const std::string flag = hooks.flag_for(e.path);
        if (flag.empty()) continue;
        bool already = false;
        for (const std::string& t : taken) already |= t == flag;
        if (already) continue;
        if (!hooks.take_flag(flag)) {
            release_taken();
            log.error("\n " KIV_ERROR " Error : %s is busy: the stopped pass is finished by the next run\n",
                      shown_path(e.path).c_str());
            log.count_failure();
            return r;
        }
        taken.push_back(flag);
    }
    bool cut_ok = true;
    for (const ProgressEntry& e : progress.files) {
        switch (in_outbound(settings, e.path) ? cut_back(e) : CutBack::Foreign) {
        case CutBack::Done:
        case CutBack::Missing:
            break;
        case CutBack::Foreign:
            log.error("\n " KIV_ERROR " Error : %s is no longer the file the stopped pass was writing: left as it is,\n"
                      "   its messages are packed again into a new file\n",
                      shown_path(e.path).c_str());
            log.count_failure();
            r.not_cut_back.insert(e.path);
            break;
        case CutBack::Failed:
            report_file_error(log, e.path);
            cut_ok = false;
            break;
        }
    }
    release_taken();
    if (!cut_ok) return r;

    finish_recorded_changes(settings, log, hooks, settings.bundle_path, progress, r.committed, false);
    r.resume_at = progress.offset;
    r.passes = progress.passes;
    r.ok = true;
    return r;
}
