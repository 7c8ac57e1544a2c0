// Finds a node's lines in the nodelist text, walking it as the compiler
// does, so that a report can show the sysop the lines behind a hub route.
#include <cstring>

#include "nodelist/nodelist.h"

namespace {

std::string without_line_end(const char* line) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

bool find_nodelist_place(const std::string& nodelist_path, int16_t zone, int16_t net, int16_t node,
                         NodelistPlace& place) {
    place = {};
    platform::File file;
    if (!file.open(nodelist_path, "r")) return false;
    int16_t current_zone = 0, current_net = 0;
    long hub_line = 0, number = 0;
    std::string hub_text;
    bool in_block = false, block_has_entries = false;
    char line[kNodelistLine];
    while (read_nodelist_line(file, line)) {
        ++number;
        if (line[0] == ';') continue;
        long value = 0;
        int which = nodelist_keyword(line, value);
        if (which < 0) continue;
        const int16_t n = int16_t(value);
        if (which <= 2) {
            // A new block: only the first block of a net that holds entries
            // counts, as in the index.
            if (in_block && block_has_entries) break;
            if (which == 0) current_zone = n;
            current_net = n;
            in_block = current_zone == zone && current_net == net;
            block_has_entries = false;
            hub_line = number;
            hub_text = without_line_end(line);
            if (which == 0) continue;   // a Zone line adds no entry
        }
        if (which == 3) {
            hub_line = number;
            hub_text = without_line_end(line);
        }
        if (!in_block) continue;
        block_has_entries = true;
        const int16_t entry = which <= 2 ? 0 : n;
        if (entry == node) {   // the last entry of a node wins, as in the index
            place.node_line = number;
            place.node_text = without_line_end(line);
            place.hub_line = hub_line;
            place.hub_text = hub_text;
        }
    }
    return place.node_line != 0;
}
