// Reader of the configuration file: fills the settings and reports every
// faulty line with its line number.
#pragma once

#include <string>

#include "config/settings.h"
#include "base/report.h"

// Reads settings.config_path. Counted errors go to settings.error_count;
// a file that cannot be opened is a fatal file error.
void read_config_file(Settings& settings, Log& log);

// Drops a final line-end character, then one final directory separator.
void trim_path(std::string& path);
// Replaces a final line-end character by a separator, else appends one.
void add_backslash(std::string& path);

// Fills rule (all but its rule_type) from the argument of a MOVE line: the
// destination folder, then the patterns. 0 on success, 1 when the folder is
// missing or does not exist, 2 when ten or more patterns were given (the
// rule then holds none).
int parse_move_rule(const std::string& argument, MoveRule& rule);
