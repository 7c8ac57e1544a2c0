// Placeholder until this phase is built; the file goes when it lands.
#include "config/config_reader.h"

void read_config_file(Settings&, Log&) {}
void trim_path(std::string&) {}
void add_backslash(std::string&) {}
