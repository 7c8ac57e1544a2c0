// Packet builder: polls, then every record of the bundle spool into the
// packet of its target, attaches and requests into flow files and request
// lists; the spool is deleted at the end.
#pragma once

#include <ctime>

#include "config/settings.h"
#include "base/report.h"

void pack_bundle(const Settings& settings, Log& log, time_t now);

// After an interrupted run: the files the stopped pass was writing are cut
// back to the lengths its progress file records (a packet's end marker
// restored), messages whose records reached the spool are marked sent,
// packets whose messages all reached it are deleted; then packing resumes
// at the recorded record, and stale flags of the outbound are removed.
void recover_bundle(const Settings& settings, Log& log, time_t now);

// The progress file of the packing pass, beside the spool.
std::string progress_path(const Settings& settings);

// Cuts a file back to length bytes and, for a packet, appends the end
// marker; length -1 deletes it. A file that is gone counts as done.
bool cut_back_file(const std::string& path, int64_t length, bool packet);
