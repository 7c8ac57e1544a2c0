// Outbound rescan: the messages of every waiting packet go back into the
// bundle spool so that this run routes them by the current rules.
#pragma once

#include "config/settings.h"
#include "base/report.h"

void rescan_outbound(const Settings& settings, Log& log);

// The NOREPACK mask (index into norepack_masks) that keeps a packet of the
// outbound where it is, -1 when none does. path is the packet's path.
int norepack_mask_for(const Settings& settings, const std::string& path);
