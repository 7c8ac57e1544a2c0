// The message processor: decides the fate of one stored message (spool it,
// refuse it, leave it), marks it sent, deletes or moves it; and the helpers
// that these steps use.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "config/settings.h"
#include "outbound/spool.h"
#include "base/report.h"

// Processes folder/file_name: an accepted message is appended to spool as
// one record with a Via line for the time now, then marked sent; a refused
// one is logged with its first reason and moved to BADMAIL when set; then
// KILLSENT and the MOVE rules apply. The message is marked sent, deleted or
// moved only after its record is in the spool.
void process_message(Settings& settings, Log& log, SpoolWriter& spool, const std::string& folder,
                     const std::string& file_name, time_t now);

// Moves folder/file_name into destination under the next free number there
// (lower-case "N.msg"). rule indexes settings.move_rules, whose next-number
// cache is used; -1 for bad mail. 0 when moved, 1 when not (same folder, or
// the move failed and was reported).
int store_in_folder(Settings& settings, Log& log, const std::string& folder, const std::string& file_name,
                    const std::string& destination, int rule);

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
