// Handlers of the route file's table lines, shared by the reader: rule
// lines with hub marker expansion, change, no-repack, deny and poll lines.
// Internal to the route file reader.
#pragma once

#include <string>
#include <vector>

#include "config/settings.h"
#include "nodelist/node_index.h"
#include "base/report.h"

// What a handler needs of the reader: the tables, the log, the number of
// the line in hand and the nodelist index, read once on first need.
struct RouteReader {
    Settings& settings;
    Log& log;
    int line = 0;
    bool index_loaded = false;
    std::vector<NetBlock> index;
};

// Results of the handlers.
enum class LineResult { Ok, BadAddress, TableFull };

// ROUTE..., HUB... and FILE... lines; text is the line after its keyword.
// Rules that a hub expansion closed stay stored whatever the result.
LineResult add_route_rule(RouteReader& reader, const std::string& text, RuleKind kind, Flavour flavour, bool hub);
// CHANGE... lines: every mask gets the flavour; masks before a bad one stay.
LineResult add_change_rules(RouteReader& reader, const std::string& text, Flavour flavour);
LineResult add_norepack_masks(RouteReader& reader, const std::string& text);
LineResult add_deny_masks(RouteReader& reader, const std::string& text);
// POLL... lines: text is the line after its keyword; reports its own errors.
void add_polls(RouteReader& reader, const std::string& text, Flavour flavour);
