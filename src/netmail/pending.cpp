// Placeholder until this phase is built; the file goes when it lands.
#include "netmail/scanner.h"

void scan_netmail_folders(Settings&, Log&, time_t) {}
