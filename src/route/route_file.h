// Reader of the route file: route, hub, file, change, no-repack, deny and
// poll lines, the switches, and event blocks by time window and weekday.
#pragma once

#include <ctime>

#include "config/settings.h"
#include "base/report.h"

// Reads settings.route_path into the route tables. Event blocks are judged
// against the local time 'now'. The route statistics of a DEBUG line are
// written only with write_statistics. With every_block the lines of the
// blocks that are not active are read too, into tables of their own that
// are thrown away: their errors are reported and counted as a run at
// another hour would meet them.
void read_route_file(Settings& settings, Log& log, time_t now, bool write_statistics = true,
                     bool every_block = false);
// 0 (Sunday) to 6 (Saturday), Gregorian calendar.
int day_of_week(int day, int month, int year);
