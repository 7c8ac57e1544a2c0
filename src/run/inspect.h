// --check and --explain: the configuration, the route file and the
// nodelist index read as a run reads them, shown to the sysop, without
// touching mail, the marker, the outbound, the scan marker or the index.
#pragma once

#include <ctime>

#include "base/report.h"
#include "config/settings.h"
#include "run/options.h"

// Settings loaded for an inspection. The log is never opened: reports go
// to the console and the error output only.
struct Inspection {
    Settings settings;
    Log log;
    int problems = 0;   // start-up faults besides the counted file errors
    bool index_fresh = false;   // hub routes use a fresh compile, not node_idx.kiv
    bool every_block = false;   // read the lines of inactive EVENT blocks too
    int faults() const { return problems + settings.error_count; }
};

// Reads everything a run reads before it touches mail, with event blocks
// judged at 'when', reporting as a run would but going on after a fault.
void load_for_inspection(Inspection& in, const Options& options, const char* argv0, time_t when);

// The entry points; each returns the exit status.
int run_check(const Options& options, const char* argv0);
int run_explain(const Options& options, const char* argv0);
int run_queue(const Options& options, const char* argv0);

// The sysop's notation of a mask: "*" for any value, "2:5020/*" when node
// and point are any, "#" for the hub marker.
std::string mask_text(const AddressMask& mask);
// The keyword suffix of a flavour ("CRASH"), and its name ("crash").
const char* flavour_name(Flavour flavour);
