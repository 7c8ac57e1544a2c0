// The route statistics log kivroute.log: the route table as it stands
// after reading, written when the route file asks for it (DEBUG).
#pragma once

#include "config/settings.h"

// Replaces kivroute.log in the current directory. A failure is shown on
// the error output; the run goes on.
void write_route_statistics(const Settings& settings);
