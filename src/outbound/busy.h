// Busy flags, shared with the mailer, and polls (empty flow files).
#pragma once

#include "config/settings.h"
#include "run/report.h"

// A flag in either case of its name counts (mailers write lower case).
bool busy_flag_exists(const Settings& settings, const FtnAddress& address);
// Creates the flag (directories too), exclusively: a present one is left as
// it is. False when a flag of that name (in any case) already existed, so
// that the test and the creation are one step; other failures are ignored
// and give true.
bool create_busy_flag(const Settings& settings, const FtnAddress& address);
void remove_busy_flag(const Settings& settings, const FtnAddress& address);
// Creates the flow file of poll entry index and logs the poll line.
void create_poll(const Settings& settings, Log& log, int index);
