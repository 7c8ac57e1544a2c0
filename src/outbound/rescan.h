// Outbound rescan: the messages of every waiting packet go back into the
// bundle spool so that this run routes them by the current rules.
#pragma once

#include "config/settings.h"
#include "base/report.h"

void rescan_outbound(const Settings& settings, Log& log);
