// The message processor: decides the fate of one stored message (spool it,
// refuse it, leave it), marks it sent, deletes or moves it; and the helpers
// that these steps use.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "config/settings.h"
#include "netmail/message.h"
#include "journal/spool.h"
#include "base/report.h"

// Processes folder/file_name: an accepted message is appended to spool as
// one record with a Via line for the time now, then marked sent; a refused
// one is logged with its first reason and moved to BADMAIL when set; then
// KILLSENT and the MOVE rules apply. The message is marked sent, deleted or
// moved only after its record is in the spool.
//
// With a batch, an accepted message stays open in the batch and is marked
// (then deleted or moved) by finish_marks, after the spool has reached the
// disk; without one, the spool is synced for this message alone.
struct PendingMark {
    platform::RawFile file;
    std::string folder;
    std::string file_name;
    MessageHeader header;   // with AttrSent set
};
void process_message(Settings& settings, Log& log, SpoolWriter& spool, const std::string& folder,
                     const std::string& file_name, time_t now, std::vector<PendingMark>* batch = nullptr);
// Syncs the spool, then marks, closes and deletes or moves every message of
// the batch, and empties it.
void finish_marks(Settings& settings, Log& log, SpoolWriter& spool, std::vector<PendingMark>& batch);
// The same without the sync, for a batch whose records are on the disk.
void mark_batch(Settings& settings, Log& log, std::vector<PendingMark>& batch);
// Recovery of a record of a stored message: the message is marked sent if
// the stop came before that (the same message: header and names agree).
// True when it was marked here.
bool finish_spooled_message(const Settings& settings, Log& log, const SpoolRecord& record);

// Moves folder/file_name into destination under the next free number there
// (lower-case "N.msg"). rule indexes settings.move_rules, whose next-number
// cache is used; -1 for bad mail. 0 when moved, 1 when not (same folder, or
// the move failed and was reported). target, when given, receives the
// path moved to.
int store_in_folder(Settings& settings, Log& log, const std::string& folder, const std::string& file_name,
                    const std::string& destination, int rule, std::string* target = nullptr);

// The highest N among the N.MSG files of folder; 0 when there is none.
int32_t highest_message_number(const std::string& folder);

// Whole-text match: '?' any one character, '*' any run; every other
// character exactly (case matters).
bool match_wildcard(const char* pattern, const char* text);

// Every blank becomes an underscore.
void spaces_to_underscores(std::string& text);

// The Via line this system adds (without line end), in either style, with
// the main address and the time now in UTC.
std::string via_line(const Settings& settings, time_t now);

// True when the attached file path lies inside one of the folders, compared
// in normal form and without regard to case.
bool attach_path_allowed(const std::string& path, const std::vector<std::string>& folders);
