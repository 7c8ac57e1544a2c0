// The run driver: one complete pass of the program (start-up, gathering,
// packing, arcmail, shutdown). Returns the exit status.
#pragma once

int run_kiv(int argc, char** argv);

#include "base/report.h"
#include "config/settings.h"
#include "journal/recovery.h"

// What recovery needs from gathering and packing (flags, Sent marks).
RecoveryHooks recovery_hooks(const Settings& settings, Log& log);
