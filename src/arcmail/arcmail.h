// Arcmail mover: large mail bundles listed in flow files move from the
// outbound into the hold directory.
#pragma once

#include "config/settings.h"
#include "run/report.h"

void move_arcmail(const Settings& settings, Log& log);
