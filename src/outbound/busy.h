// Busy flags, shared with the mailer, and polls (empty flow files).
#pragma once

#include <string>

#include "config/settings.h"
#include "base/report.h"

// True when the address's flag exists, its name in any case (mailers such
// as binkd write lower case, DOS-style ones upper case).
bool busy_flag_exists(const Settings& settings, const FtnAddress& address);
// Takes the flag (directories too, when missing): links it under its
// lower-case name unless it exists in lower or upper case, so that the test
// and the creation are one step against a mailer that creates it
// exclusively. False when the flag was there (a present one is left as it
// is) or could not be made. Never scans the directory.
bool create_busy_flag(const Settings& settings, const FtnAddress& address, Log* log = nullptr);
void remove_busy_flag(const Settings& settings, const FtnAddress& address);
// The same for a base name from outbound_base_name whose directories exist.
// With a log, a stale flag found on the way is reported there.
bool create_busy_flag(const std::string& base_name, Log* log = nullptr);
void remove_busy_flag(const std::string& base_name);

// The folder (the outbound) where the one complete file that every flag of
// this run is linked to is made; linked files that stopped runs left there
// are removed (with a log line when a log is given).
void set_flag_folder(const std::string& folder, Log* log = nullptr);
// The flag file itself (a name from busy_name_for_file or a base name plus
// "bsy"). Our flags hold our process id and host name in ASCII, the id
// first, as mailers write theirs. A flag whose process no longer runs on
// this host is stale: it is removed (with a log line when a log is given)
// and taken. One without an id, or of another host, is stale only when it
// is older than 12 hours; one with a live id is respected: false. A take
// that fails for any other reason also gives false (busy).
bool take_flag_file(const std::string& flag, Log* log = nullptr);
// Removes a flag this process holds, while it still is the file we linked;
// false when it holds none of that name.
bool release_flag_file(const std::string& flag);
// Removes every flag this process holds and the file they are linked to
// (the end of a run, or a fatal stop).
void release_all_busy_flags();
// Removes the stale flags of one outbound directory (path ending in a
// separator), each with a log line.
void remove_stale_flags(const std::string& dir, Log& log);
// Creates the flow file of poll entry index and logs the poll line.
void create_poll(const Settings& settings, Log& log, int index);
