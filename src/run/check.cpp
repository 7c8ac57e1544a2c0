// --check: reads the configuration, the route file and the nodelist index
// as a run would, shows every report and what is in force, and says
// whether a run could start. Nothing a run writes is touched: a stale or
// missing index is compiled into a temporary file for the route file.
#include <cstdlib>
#include <string>

#include "base/lines.h"
#include "config/config_reader.h"
#include "journal/progress.h"
#include "nodelist/nodelist.h"
#include "platform/platform.h"
#include "route/route_file.h"
#include "run/inspect.h"
#include "run/startup.h"

namespace {

// A temporary index, removed at any exit (a fatal report included).
std::string temporary_index;

// An exit handler takes no arguments, so the path lives in a file-level string. That string is
// constructed before the handler is registered and is therefore destroyed after it has run.
void remove_temporary_index() {
    if (!temporary_index.empty()) platform::remove_file(temporary_index);
}

// Points node_index_path at a new temporary file, so that whatever compiles or reads the index
// afterwards uses that one. On failure the settings are left as they were. It holds one path only,
// so inspect_nodelist calls it at most once on each way through; a second call would lose the
// first file's name.
bool use_temporary_index(Settings& s) {
    temporary_index = platform::make_temporary_file("kiv-index");
    if (temporary_index.empty()) return false;
    std::atexit(remove_temporary_index);
    s.node_index_path = temporary_index;
    return true;
}

// The format must hold exactly one %s, which receives the text.
void note(const char* format, const std::string& text) {
    platform::console_printf(" " KIV_PROGRESS " ");
    platform::console_printf(format, text.c_str());
    platform::console_printf("\n");
}

// The nodelist as a run would find and compile it, without writing
// node_idx.kiv: the route file is read against an index that is current.
void inspect_nodelist(Inspection& in) {
    Settings& s = in.settings;
    // Copied before use_temporary_index replaces the setting, so that the notes below name the
    // index a run would use.
    const std::string index = s.node_index_path;
    if (s.nodelist_path.empty()) {
        if (path_status(index) != 1) note("No NODELIST: the next run deletes %s", shown_path(index));
        // Hub rules meet no index, as in that run.
        if (use_temporary_index(s)) platform::remove_file(s.node_index_path);
        return;
    }
    find_nodelist_file(s);
    if (path_status(s.nodelist_path) == 1) {
        print_error(in.log, shown_path(s.as_written(s.nodelist_path)).c_str());
        print_error(in.log, "Can't find nodelist", missing_path_cause(s.as_written(s.nodelist_path)));
        ++in.problems;
        // The temporary file is made only for its name and removed at once. The route reader then
        // finds status 1 for that path, and a hub rule ends in its fatal report instead of being
        // expanded from an old index.
        if (use_temporary_index(s)) platform::remove_file(s.node_index_path);
        return;
    }
    platform::console_printf(" " KIV_PROGRESS " Using nodelist: %s\n", shown_path(s.nodelist_path).c_str());
    // A current index is used where it stands, since the route reader only reads it. Missing and
    // out of date leave the switch and go on to compile; an unreadable nodelist is counted as a
    // problem and ends here.
    switch (node_index_state(s)) {
    case IndexState::Current:
        note("Nodelist index %s is current", shown_path(index));
        return;
    case IndexState::NodelistUnreadable:
        print_system_error(shown_path(s.nodelist_path).c_str());
        ++in.problems;
        return;
    case IndexState::Missing:
        note("Nodelist index %s is missing: the next run compiles it", shown_path(index));
        break;
    case IndexState::OutOfDate:
        note("Nodelist index %s is out of date: the next run compiles it again", shown_path(index));
        break;
    }
    // Without a temporary file the compile must not go ahead: node_index_path still names the real
    // index, and that would be written.
    if (!use_temporary_index(s)) {
        print_system_error("temporary index");
        ++in.problems;
        return;
    }
    compile_nodelist(s, in.log);
    // Set only when the index was compiled here, not when a current one was found.
    in.index_fresh = true;
}

// Puts ", " between the items, so "A" and "B" give "A, B"; an empty list gives "none".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out.empty() ? "none" : out;
}

std::string shown_paths(const Settings& s, const std::vector<std::string>& paths) {
    std::vector<std::string> shown;
    for (const std::string& p : paths) shown.push_back(shown_folder(s, p));
    return joined(shown);
}

// What a mask was read as, in the sysop's notation ("2:0/666").
std::string reading_text(AddressMask mask) {
    // Remembers that the point was left out before 0 takes the marker's place for mask_text. If
    // the text then ends in ".0", that ending is cut: 2:5/10 formatted as "2:5/10.0" is shown as
    // "2:5/10". A zero point that was written keeps whatever mask_text makes of it. The mask is a
    // copy, so the caller's stays unchanged.
    const bool no_point = mask.point == kNotWritten;
    if (no_point) mask.point = 0;
    std::string text = mask_text(mask);
    if (no_point && text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return text;
}

// Every configured folder is a folder, and those a run writes into can be
// written: a run meets these only halfway, or never says so. Faults that
// the readers and the mandatory settings reported already are not
// repeated.
void check_folders(Inspection& in) {
    const Settings& s = in.settings;
    // Reports and counts in one step, so that no fault found here is printed without also failing
    // the check.
    auto fault = [&](const char* text, const std::string& detail) {
        print_error(in.log, text, detail);
        ++in.problems;
    };
    // Speaks up only for a path that exists and is something other than a folder; unset and
    // missing paths are passed over.
    auto not_folder = [&](const char* text, const std::string& folder) {
        if (folder.empty() || path_status(folder) == 1 || platform::is_directory(folder)) return;
        fault(text, folder_fault(s, folder));
    };
    // Starts at 1, so the first netmail folder is not judged in this loop. An empty text from
    // folder_fault means the folder has no fault.
    for (size_t i = 1; i < s.netmail_folders.size(); ++i) {
        const std::string why = folder_fault(s, s.netmail_folders[i]);
        if (!why.empty()) fault("Netmail path invalid", why);
    }
    not_folder("Invalid BADMAIL path", s.badmail_path);
    for (const std::string& folder : s.file_paths) not_folder("Invalid FilePath", folder);
    for (const MoveRule& rule : s.move_rules) not_folder("MOVE path invalid", rule.folder);

    const struct {
        const char* text;
        const std::string& folder;
    } written[] = {{"Outbound path cannot be written", s.outbound_path},
                   {"Hold path cannot be written", s.hold_path},
                   {"BADMAIL path cannot be written", s.badmail_path}};
    for (const auto& w : written) {
        // Only an existing folder is tested for writing, so one wrong path does not bring a second
        // report here.
        if (w.folder.empty() || !platform::is_directory(w.folder) || platform::writable_directory(w.folder)) continue;
        fault(w.text, shown_path(s.as_written(w.folder)) + ": " + platform::error_text(platform::last_error()));
    }
}

// Addresses and masks whose text holds characters the notation does not
// use: a run goes on with a reading the sysop did not mean.
void check_odd_addresses(Inspection& in) {
    // The entries are gathered while the config and route files are read, so this has to run after
    // both.
    for (const OddAddress& odd : in.settings.odd_addresses) {
        const std::string text = std::string(odd.route_file ? "Route" : "Config") + " file line " +
                                 std::to_string(odd.line) + ": " + odd.text + " is read as " +
                                 reading_text(odd.reading);
        print_error(in.log, text.c_str());
        // Exactly one problem for each entry: run_check subtracts the size of this same list to
        // find the errors that would stop a run.
        ++in.problems;
    }
}

void print_summary(const Inspection& in, const Options& options) {
    const Settings& s = in.settings;
    // Pads the label to 15 characters so that the values line up; a longer label would push its
    // value to the right.
    auto line = [](const char* label, const std::string& value) {
        platform::console_printf("   %-15s %s\n", label, value.c_str());
    };
    platform::console_printf("\n " KIV_PROGRESS " In force%s%s:\n", options.at.empty() ? "" : " at ",
                             options.at.c_str());

    std::vector<std::string> addresses;
    for (const FtnAddress& a : s.addresses) {
        // Addresses with net 0 are left out; if no others remain, the line reads "none".
        if (a.net == 0) continue;
        // Four ints of at most 11 characters and three separators need 47, so 64 leaves room.
        char text[64];
        std::snprintf(text, sizeof text, "%d:%d/%d.%d", a.zone, a.net, a.node, a.point);
        addresses.push_back(text);
    }
    line("Addresses:", joined(addresses));
    auto shown = [&](const std::string& folder) { return shown_folder(s, folder); };
    line("Netmail:", shown_paths(s, s.netmail_folders));
    line("Outbound:", s.outbound_path.empty() ? "none" : shown(s.outbound_path));
    // Hold, bad mail, file paths and nodelist get a line only when set, while netmail and outbound
    // are shown as "none".
    if (!s.hold_path.empty()) line("Hold:", shown(s.hold_path) + " (bundles over " +
                                                std::to_string(s.max_arc_size) + " KB)");
    if (!s.badmail_path.empty()) line("Bad mail:", shown(s.badmail_path));
    if (!s.file_paths.empty()) line("File paths:", shown_paths(s, s.file_paths));
    if (!s.nodelist_path.empty()) line("Nodelist:", shown_path(s.nodelist_path));
    line("Log:", shown_path(s.log_path));
    line("Route file:", shown_path(s.route_path));

    int netmail = 0, file = 0;
    // The conditional picks which counter to raise. Every kind but FileRule counts as netmail, so
    // both add up to the table size: five rules with two of FileRule give "5 (3 netmail, 2 file)".
    // These are table entries, not lines, as one hub expansion can store several rules.
    for (const RouteRule& r : s.route_rules) (r.kind == FileRule ? file : netmail)++;
    char counts[200];
    std::snprintf(counts, sizeof counts, "%zu (%d netmail, %d file); %zu CHANGE, %zu DENY, %zu NOREPACK, %zu POLL",
                  s.route_rules.size(), netmail, file, s.change_rules.size(), s.deny_masks.size(),
                  s.norepack_masks.size(), s.poll_entries.size());
    line("Route rules:", counts);
    if (s.mypoints_flavour != Flavour::None) line("MYPOINTS:", upper_ascii(flavour_name(s.mypoints_flavour)));

    std::vector<std::string> events;
    // Lists active and inactive blocks alike, although the counts above leave out the lines of
    // inactive ones.
    for (const EventBlock& e : s.event_blocks)
        events.push_back("line " + std::to_string(e.line) + (e.active ? " active" : " inactive") + " (" + e.text +
                         ")");
    line("EVENT blocks:", events.empty() ? "none (every line applies)" : "");
    if (!events.empty())
        for (const std::string& e : events) platform::console_printf("     %s\n", e.c_str());

    std::vector<std::string> switches;
    if (s.demo_mode) switches.push_back("DEMOMODE (packets are written; messages are not marked, moved or deleted)");
    // The sense is reversed: the switch is shown when scan_info is off.
    if (!s.scan_info) switches.push_back("STUPID");
    if (s.kill_sent) {
        static const char* const kill[] = {"NONE", "TRANSIT", "LOCAL", "ALL"};
        // The mask keeps the index within the four names: 1 gives TRANSIT, 2 gives LOCAL, and 3,
        // with both bits set, gives ALL.
        switches.push_back(std::string("KILLSENT ") + kill[s.kill_sent & 3]);
    }
    if (s.loop_check) switches.push_back("LOOPCHECK");
    if (s.no_names) switches.push_back("NONAMES");
    if (s.new_via_style) switches.push_back("NEWVIASTYLE");
    if (s.kill_empty) switches.push_back("KILLEMPTY");
    if (s.crash_boss) switches.push_back("CRASHBOSS");
    if (s.route_debug) switches.push_back("DEBUG");
    // Added in every case, so the list of switches is never empty.
    switches.push_back("PKTTYPE " + std::to_string(s.packet_type));
    line("Switches:", joined(switches));
    if (!s.move_rules.empty()) line("MOVE rules:", std::to_string(s.move_rules.size()));
}

}  // namespace

// Follows the order of a real run, because each step needs the one before: working paths, config
// file, nodelist index, then the route file that may expand hubs from that index. It looks at the
// running marker but never takes it, and where a run would stop it mostly counts a problem and
// reads on, so that one check shows as much as possible.
void load_for_inspection(Inspection& in, const Options& options, const char* argv0, time_t when) {
    Settings& s = in.settings;
    set_working_paths(s, argv0);
    print_banner();
    const std::string marker = path_beside_program(s, "running.kiv");
    // Held means a live run, while a marker that merely exists was left behind. Both are only
    // notes and do not fail the check.
    if (platform::marker_held(marker))
        note("%s is held: a run is going on (the next run waits for it or stops)", shown_path(marker));
    else if (path_status(marker) != 1)
        note("%s was left by a run that was stopped: the next run finishes its work (this check does not touch it)",
             shown_path(marker));
    // Comes after set_working_paths so that the path from the command line has the last word.
    if (options.config_given) s.config_path = options.config_path;

    platform::console_printf("\n " KIV_PROGRESS " Using config file: %s\n", shown_path(s.config_path).c_str());
    platform::File config;
    if (!config.open(s.config_path, "r")) {
        print_system_error(shown_path(s.config_path).c_str());
        // Without a config file there is nothing further to inspect, so this ends the program with
        // the status of a failed check.
        std::exit(1);
    }
    prescan_logfile(config, s);
    if (platform::tz_required && !platform::env_defined("TZ")) {
        print_error(in.log, "Environment variable 'TZ' is not defined");
        // A run stops here with a fatal report; the check counts it and goes on.
        ++in.problems;
    }
    read_config_file(s, in.log);
    platform::console_printf(" " KIV_PROGRESS " Using route file: %s\n", shown_path(s.route_path).c_str());
    in.problems += check_mandatory_settings(s, in.log, false);
    inspect_nodelist(in);
    // The false keeps kivroute.log from being written, and 'when' decides which event blocks are
    // active, so another hour can be inspected.
    read_route_file(s, in.log, when, false, in.every_block);
}

int run_check(const Options& options, const char* argv0) {
    Inspection in;
    in.every_block = true;   // an error in a block of another hour stops the run of that hour
    // A time given on the command line replaces the clock for the event blocks.
    const time_t when = options.at.empty() ? platform::now() : options.at_time;
    load_for_inspection(in, options, argv0, when);
    const Settings& s = in.settings;
    check_folders(in);
    check_odd_addresses(in);

    platform::File spool;
    // A spool with a progress file beside it is recovered or settled by a
    // run; without one, and without an interrupted run, it stops the run.
    if (spool.open(s.bundle_path, "rb") && !options.repack_spool &&
        path_status(path_beside_program(s, "running.kiv")) == 1 && !platform::exists(progress_path(s))) {
        spool.close();
        // The same condition under which gather_and_pack refuses to start.
        print_error(in.log, "BUNDLE.KIV found, delete it or use '-r' switch", shown_path(s.bundle_path));
        ++in.problems;
    }

    print_summary(in, options);
    const int faults = in.faults();
    // Addresses read otherwise than written fail the check but stop no run.
    const int odd = int(s.odd_addresses.size());
    // With 5 faults of which 2 are odd addresses, 3 would stop a run. With 2 and 2 nothing stops
    // it, yet the check still returns 1.
    const int stops = faults - odd;
    std::string readings;
    if (odd > 0)
        readings = std::to_string(odd) + (odd == 1 ? " address" : " addresses") + " read otherwise than written";
    // The last branch is reached only with faults but no stops, which means odd addresses exist
    // and the readings text is not empty.
    if (faults == 0)
        platform::console_printf("\n " KIV_PROGRESS " No errors: a run can start\n");
    else if (stops > 0)
        platform::console_printf("\n " KIV_PROGRESS " %d error%s: a run would stop at start-up%s%s\n", stops,
                                 stops == 1 ? "" : "s", odd > 0 ? "; and " : "", readings.c_str());
    else
        platform::console_printf("\n " KIV_PROGRESS " %s: a run would start, and read them so\n", readings.c_str());
    platform::console_flush();
    return faults == 0 ? 0 : 1;
}
