// Busy flags, shared with the mailer, and polls (empty flow files).
#pragma once

#include "config/settings.h"
#include "run/report.h"

// A flag in either case of its name counts (mailers write lower case).
bool busy_flag_exists(const Settings& settings, const FtnAddress& address);
// Creates the flag (directories too), leaving a present one as it is.
void create_busy_flag(const Settings& settings, const FtnAddress& address);
void remove_busy_flag(const Settings& settings, const FtnAddress& address);
// Creates the flow file of poll entry index and logs the poll line.
void create_poll(const Settings& settings, Log& log, int index);
