// The nodelist compiler: finds the newest numbered nodelist and condenses
// it into the index node_idx.kiv (per net, each node with its hub).
#pragma once

#include "config/settings.h"
#include "base/report.h"

// Completes settings.nodelist_path in place (largest numbered extension
// when the name holds no '.').
void find_nodelist_file(Settings& settings);
// Rebuilds settings.node_index_path when the nodelist's path, date or time
// differ from those recorded in it.
void compile_nodelist(const Settings& settings, Log& log);
