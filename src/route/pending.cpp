// Placeholder until this phase is built; the file goes when it lands.
#include "route/route_file.h"

void read_route_file(Settings&, Log&, time_t) {}
int day_of_week(int, int, int) { return 0; }
