// Packet builder: polls, then every record of the bundle spool into the
// packet of its target, attaches and requests into flow files and request
// lists; the spool is deleted at the end.
#pragma once

#include <ctime>

#include "config/settings.h"
#include "base/report.h"

void pack_bundle(const Settings& settings, Log& log, time_t now);
