// The command line. A run takes the switch -r, a configuration file name
// and --wait; every other word that begins with '-' is an option, and an
// unknown one is a usage error (a file whose name begins with '-' follows
// "--").
#include "run/options.h"

#include <cstdlib>

#include "base/lines.h"
#include "base/report.h"
#include "platform/platform.h"

namespace {

// Exactly two characters, so "-rx" is an unknown option and not this switch. A configuration file
// named "/r" can be given only after "--".
bool is_repack_switch(const std::string& arg) {
    return arg.size() == 2 && (arg[0] == '-' || arg[0] == '/') && (arg[1] == 'r' || arg[1] == 'R');
}

// A mode option must not meet another one: "--check --explain" is no
// request that can be carried out.
bool set_mode(Options& o, Options::Mode mode, const std::string& arg) {
    // Run doubles as "no mode chosen yet". The same mode given twice is accepted; a different
    // second one sets the error and leaves the first in place.
    if (o.mode != Options::Mode::Run && o.mode != mode) {
        o.error = "'" + arg + "' cannot be combined with another option of its kind";
        return false;
    }
    o.mode = mode;
    return true;
}

}  // namespace

// A const at namespace scope is private to its file by default; the extern declaration in
// run/options.h is what makes this one visible elsewhere.
const char* const usage_text =
    "Usage: kiv [CONFIG] [-r] [--wait SECONDS]\n"
    "       kiv [CONFIG] --check [--at \"DAY HH:MM\"]\n"
    "       kiv [CONFIG] --explain ADDRESS... [--at \"DAY HH:MM\"]\n"
    "       kiv [CONFIG] --queue [ADDRESS...]\n"
    "       kiv --help | --version\n"
    "\n"
    "Packs the netmail of a FidoNet node or point into its outbound, routed by\n"
    "route.kiv. The configuration is config.kiv beside the program unless CONFIG\n"
    "names another file.\n"
    "\n"
    "  -r, /r            pack a bundle.kiv left by an earlier run first (new mail\n"
    "                    is gathered only when there is none)\n"
    "  --wait SECONDS    when another run is going on, wait up to SECONDS for it\n"
    "                    to end, then run (without it the start ends at once)\n"
    "  --check           read the configuration, the route file and the nodelist\n"
    "                    index as a run would, show every report and what is in\n"
    "                    force; touches no mail. Exit 0 when clean, 1 otherwise\n"
    "  --explain ADDR... for each address: the route rules that cover it, the one\n"
    "                    that wins and why, hub, CHANGE, DENY and NOREPACK, and the\n"
    "                    outbound files its mail would go to; touches no mail\n"
    "  --queue [ADDR...] what waits in the outbound, per node (or only for those\n"
    "                    addresses or masks): packets and their messages, flow\n"
    "                    file entries, request lists, busy flags; writes nothing\n"
    "  --at \"DAY HH:MM\"  judge EVENT blocks at that weekday and time (\"Mon 23:30\")\n"
    "                    instead of now\n"
    "  -h, --help        show this text\n"
    "  -V, --version     show the version\n"
    "\n"
    "  --                the next word is the configuration file, even when it\n"
    "                    begins with '-'\n"
    "\n"
    "Exit status: 0 done, 1 an error stopped the run (or --check found one, or\n"
    "another run was going on), 2 a usage error.\n";

// Reads the words from left to right and stops at the first error. Whether the options go together
// is tested after the loop, since they may come in any order: --at may stand before --explain.
Options parse_options(int argc, char** argv) {
    Options o;
    bool explaining = false;   // further plain words are addresses
    bool options_end = false;  // after "--" every word is a name
    bool wait_given = false;
    for (int i = 1; i < argc && o.error.empty(); ++i) {
        std::string arg = argv[i];
        // Only the first "--" is a marker; a second one is taken as a name.
        if (!options_end && arg == "--") {
            options_end = true;
            continue;
        }
        if (options_end) {
            if (explaining) {
                o.addresses.push_back(arg);
            } else if (o.config_given) {
                o.error = "a second configuration file '" + arg + "' (after '" + o.config_path + "')";
            } else {
                o.config_path = arg;
                o.config_given = true;
            }
            continue;
        }
        std::string value;
        bool has_value = false;
        // Splits "--at=Mon 23:30" into arg "--at" and value "Mon 23:30"; arg must be cut for the
        // comparisons below to match. Words without the leading "--" are not split, so a file name
        // may contain '='.
        if (arg.compare(0, 2, "--") == 0) {
            size_t equals = arg.find('=');
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
                has_value = true;
                arg.resize(equals);
            }
        }
        auto no_value = [&] {
            if (has_value) o.error = "option '" + arg + "' takes no value";
            return !has_value;
        };
        if (is_repack_switch(arg)) {
            o.repack_spool = true;
        } else if (arg == "-h" || arg == "--help") {
            if (no_value()) set_mode(o, Options::Mode::Help, arg);
        } else if (arg == "-V" || arg == "--version") {
            if (no_value()) set_mode(o, Options::Mode::Version, arg);
        } else if (arg == "--check") {
            if (no_value()) set_mode(o, Options::Mode::Check, arg);
        } else if (arg == "--explain") {
            // From here on plain words are addresses, so a configuration file has to come before
            // --explain or --queue: in "kiv my.kiv --explain 2:5020/1042" the first word is the
            // file and the last the address.
            if (no_value() && set_mode(o, Options::Mode::Explain, arg)) explaining = true;
        } else if (arg == "--queue") {
            if (no_value() && set_mode(o, Options::Mode::Queue, arg)) explaining = true;
        } else if (arg == "--at") {
            if (!has_value) {
                if (i + 1 >= argc) {
                    o.error = "option '--at' needs a day and a time (\"Mon 23:30\")";
                    break;
                }
                // Advancing i keeps the loop from reading the value again as a file name. The word
                // is taken even when it begins with '-'.
                value = argv[++i];
            }
            o.at = value;
        } else if (arg == "--wait") {
            if (!has_value) {
                if (i + 1 >= argc) {
                    o.error = "option '--wait' needs a number of seconds";
                    break;
                }
                value = argv[++i];
            }
            char* end = nullptr;
            // strtol() would also take leading blanks and a sign, so the first character must be a
            // digit; otherwise seconds is -1 and end stays null. "30s" gives 30 with end at the
            // 's' and is refused. A number too large for a long comes back as the largest long,
            // which is beyond 86400.
            const bool digits = !value.empty() && value[0] >= '0' && value[0] <= '9';
            const long seconds = digits ? std::strtol(value.c_str(), &end, 10) : -1;
            if (seconds < 0 || seconds > 86400 || (end && *end)) {
                o.error = "cannot read --wait '" + value + "': give a number of seconds from 0 to 86400";
                break;
            }
            o.wait_seconds = int(seconds);
            wait_given = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            o.error = "unknown option '" + arg + "'";
        } else if (explaining) {
            o.addresses.push_back(arg);
        } else if (o.config_given) {
            o.error = "a second configuration file '" + arg + "' (after '" + o.config_path + "')";
        } else {
            o.config_path = arg;   // as written
            o.config_given = true;
        }
    }
    // --queue may go without addresses and then lists the whole outbound.
    if (o.error.empty() && o.mode == Options::Mode::Explain && o.addresses.empty())
        o.error = "--explain needs at least one address";
    if (o.error.empty() && !o.at.empty() && o.mode != Options::Mode::Explain && o.mode != Options::Mode::Check)
        o.error = "--at goes with --check or --explain";
    if (o.error.empty() && wait_given && o.mode != Options::Mode::Run) o.error = "--wait goes with a run only";
    if (o.error.empty() && !o.at.empty() && !parse_at(o.at, platform::now(), o.at_time))
        o.error = "cannot read --at '" + o.at + "': give a day and a time, as \"Mon 23:30\"";
    return o;
}

// The week runs from Sunday to Saturday around now, so the moment may lie in the past or in the
// future. With a time alone the day stays today.
bool parse_at(const std::string& text, time_t now, time_t& when) {
    static const char* const days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    std::vector<std::string> words = split_words(text);
    if (words.empty() || words.size() > 2) return false;
    struct tm tm = platform::local_time(now);
    int day = tm.tm_wday;
    if (words.size() == 2) {
        std::string name = upper_ascii(words[0]);
        // The first three letters decide: "monday" becomes "MONDAY" and matches "MON". A shorter
        // name matches nothing, and day then reaches 7.
        day = 0;
        while (day < 7 && (name.size() < 3 || name.compare(0, 3, days[day]) != 0)) ++day;
        if (day == 7) return false;
    }
    const std::string& clock = words.back();
    size_t colon = clock.find(':');
    // One or two digits for the hour and exactly two for the minute: "7:05" has its colon at 1 and
    // size 4, and 4 - 1 is 3. With the digit check that follows, atoi() meets no sign or letter.
    if (colon == std::string::npos || colon == 0 || colon > 2 || clock.size() - colon != 3) return false;
    for (size_t i = 0; i < clock.size(); ++i)
        if (i != colon && (clock[i] < '0' || clock[i] > '9')) return false;
    int hour = std::atoi(clock.c_str()), minute = std::atoi(clock.c_str() + colon + 1);
    if (hour > 23 || minute > 59) return false;
    // Moves the date by the distance between the weekdays: on a Wednesday (3), "Mon" (1) takes 2
    // off the day of the month. On Wednesday the 1st that gives day -1, which mktime() carries
    // back into the month before.
    tm.tm_mday += day - tm.tm_wday;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    // -1 lets mktime() work out whether summer time holds at that moment. The value copied from
    // now could be an hour off across a change.
    tm.tm_isdst = -1;
    when = std::mktime(&tm);
    return when != time_t(-1);
}
