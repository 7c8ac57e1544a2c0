// The command line: the configuration file name and -r of a run, and the
// options. A word that begins with '-' is an option, never a configuration
// file name, unless it follows "--".
#pragma once

#include <ctime>
#include <string>
#include <vector>

struct Options {
    enum class Mode { Run, Help, Version, Check, Explain, Queue };
    Mode mode = Mode::Run;
    bool repack_spool = false;                // -r, /r, -R, /R
    std::string config_path;                  // the last other argument, as written
    bool config_given = false;
    std::vector<std::string> addresses;       // of --explain and --queue
    std::string at;                           // --at "DAY HH:MM", empty for now
    int wait_seconds = 0;                     // --wait: how long a run waits for a running one
    time_t at_time = 0;                       // that moment in the current week
    std::string error;                        // a usage error, empty when none
};

// Reads the arguments after the program name. On a usage error the result
// has error set.
Options parse_options(int argc, char** argv);
// The moment of an --at value ("Mon 23:30", "monday 7:05", "23:30" for
// today) in the week of now, local time. False when it cannot be read.
bool parse_at(const std::string& text, time_t now, time_t& when);
// The usage text (for --help, and after a usage error).
extern const char* const usage_text;
