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
    std::string raw;          // the line in hand as read, for the reports
    int16_t event_line = 0;   // the EVENT line of the block in hand

    RouteOrigin origin() const { return {int16_t(line), event_line}; }
    void error(const char* text) { report_route_error(log, settings, line, text, raw.c_str()); }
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
