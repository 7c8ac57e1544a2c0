// The nodelist compiler: finds the newest numbered nodelist and condenses
// it into the index node_idx.kiv (per net, each node with its hub).
#pragma once

#include <string>

#include "config/settings.h"
#include "platform/platform.h"
#include "base/report.h"

// Completes settings.nodelist_path in place (largest numbered extension
// when the name holds no '.').
void find_nodelist_file(Settings& settings);
// Whether node_idx.kiv is the index of the completed NODELIST as it is now,
// without writing anything.
enum class IndexState { Current, Missing, OutOfDate, NodelistUnreadable };
IndexState node_index_state(const Settings& settings);
// Rebuilds settings.node_index_path when the nodelist's path, date or time
// differ from those recorded in it.
void compile_nodelist(const Settings& settings, Log& log);

// Lines of the nodelist, as the compiler reads them: at most kNodelistLine-1
// characters, the rest of a longer line skipped. False at the end.
constexpr int kNodelistLine = 1024;
bool read_nodelist_line(platform::File& file, char* buffer);
// The keyword that begins a nodelist line: 0 Zone, 1 Region, 2 Host, 3 Hub,
// 4 Pvt, 5 Down, 6 Hold, 7 a plain node (","); -1 for none. value is the
// number after it.
int nodelist_keyword(const char* text, long& value);

// Where a node stands in the nodelist text, for showing: the line numbers
// (1 for the first line) and texts of its entry and of its hub's entry (or
// the net's host line when it stands under no hub), in the first net block
// of its zone and net as the index counts them. 0 when not found.
struct NodelistPlace {
    long node_line = 0;
    std::string node_text;
    long hub_line = 0;
    std::string hub_text;
};
bool find_nodelist_place(const std::string& nodelist_path, int16_t zone, int16_t net, int16_t node,
                         NodelistPlace& place);
