// Gathering of stored netmail: every NETMAIL folder is scanned and each
// message that may have changed is handed to the message processor.
#pragma once

#include <ctime>

#include "config/settings.h"
#include "base/report.h"

void scan_netmail_folders(Settings& settings, Log& log, time_t now);
