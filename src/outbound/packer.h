// Packet builder: polls, then every record of the bundle spool into the
// packet of its target, attaches and requests into flow files and request
// lists; the spool is deleted at the end.
#pragma once

#include <ctime>

#include "config/settings.h"
#include "base/report.h"
#include "journal/recovery.h"

void pack_bundle(const Settings& settings, Log& log, time_t now);

// After recovery (journal/recovery.h): polls, then packing goes on at the
// recorded record, packets that recovery could not cut back get new ones,
// and stale flags of the outbound are removed.
void resume_packing(const Settings& settings, Log& log, time_t now, const Recovery& recovery);
