// Arcmail mover: large mail bundles listed in flow files move from the
// outbound into the hold directory.
#pragma once

#include "config/settings.h"
#include "base/report.h"

void move_arcmail(const Settings& settings, Log& log);
