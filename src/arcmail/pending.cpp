// Placeholder until this phase is built; the file goes when it lands.
#include "arcmail/arcmail.h"

void move_arcmail(const Settings&, Log&) {}
