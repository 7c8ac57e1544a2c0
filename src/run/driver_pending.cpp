// Placeholder until this phase is built; the file goes when it lands.
#include "run/driver.h"

int run_kiv(int, char**) { return 1; }
