// Placeholder until this phase is built; the file goes when it lands.
#include "outbound/packer.h"
#include "outbound/rescan.h"

void pack_bundle(const Settings&, Log&, time_t) {}
void rescan_outbound(const Settings&, Log&) {}
