// Placeholder until this phase is built; the file goes when it lands.
#include "nodelist/nodelist.h"

void find_nodelist_file(Settings&) {}
void compile_nodelist(const Settings&, Log&) {}
