// Busy flags, shared with the mailer, and polls (empty flow files).
#pragma once

#include <string>

#include "config/settings.h"
#include "base/report.h"

// True when the address's flag exists, its name in any case (mailers such
// as binkd write lower case, DOS-style ones upper case).
bool busy_flag_exists(const Settings& settings, const FtnAddress& address);
// Takes the flag (directories too, when missing): creates it exclusively
// under its lower-case name unless it exists in lower or upper case, so
// that the test and the creation are one step against a mailer that
// creates it the same way. False when the flag was there (a present one is
// left as it is); other failures are ignored and give true. Never scans
// the directory.
bool create_busy_flag(const Settings& settings, const FtnAddress& address);
void remove_busy_flag(const Settings& settings, const FtnAddress& address);
// The same for a base name from outbound_base_name whose directories exist.
bool create_busy_flag(const std::string& base_name);
void remove_busy_flag(const std::string& base_name);
// Creates the flow file of poll entry index and logs the poll line.
void create_poll(const Settings& settings, Log& log, int index);
