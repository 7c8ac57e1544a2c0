// The run driver: one complete pass of the program. Start-up checks come
// first and stop the run before any mail is touched; then gathering into
// the bundle spool, packing, arcmail and shutdown, in this fixed order.
#include "run/driver.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "arcmail/arcmail.h"
#include "config/config_reader.h"
#include "config/settings.h"
#include "netmail/scanner.h"
#include "nodelist/nodelist.h"
#include "outbound/busy.h"
#include "outbound/packer.h"
#include "outbound/rescan.h"
#include "platform/platform.h"
#include "route/route_file.h"
#include "run/inspect.h"
#include "run/options.h"
#include "run/startup.h"
#include "base/lines.h"
#include "base/report.h"

namespace {

const char* const running_marker_name = "running.kiv";

[[noreturn]] void stop_already_running() {
    platform::report_write("\n " KIV_ERROR " Kiv is already running\n\n");
    platform::console_flush();
    std::exit(1);
}

// The single-instance marker holds the process id of the run, in ASCII.
// One whose process no longer runs is what an interrupted run left: its id
// is returned, 0 when the marker is free. A marker without an id, or with a
// live one, means a run is going on.
long test_running_marker(const std::string& marker) {
    if (path_status(marker) == 1) return 0;
    long pid = platform::process_id_in_file(marker);
    if (pid == 0 || pid == platform::process_id() || platform::process_alive(pid)) stop_already_running();
    return pid;
}

// Creates the marker with our id, exclusively, after removing the one an
// interrupted run left (read once more, so that a marker another start has
// just made is not removed). False, with the system's error, when it
// cannot be made for another reason than a run holding it.
bool claim_running_marker(const std::string& marker, long left_by) {
    if (left_by != 0 && platform::process_id_in_file(marker) == left_by) platform::remove_file(marker);
    if (platform::create_exclusive_with(platform::resolve(marker), std::to_string(platform::process_id()) + "\n"))
        return true;
    if (platform::last_error() == EEXIST) stop_already_running();
    return false;
}

// Gathering and packing, or the recovery of what an interrupted run left:
// its spool (packing resumes where the progress file says) or the
// progress file of a pass that had packed everything.
void gather_and_pack(Settings& settings, Log& log, time_t now, bool repack_spool, bool interrupted,
                     const std::string& running_marker) {
    platform::File spool;
    bool left = spool.open(settings.bundle_path, "rb");
    spool.close();
    left = left || platform::exists(progress_path(settings));
    if (!left) {
        scan_netmail_folders(settings, log, now);
        rescan_outbound(settings, log);
        pack_bundle(settings, log, now);
        return;
    }
    if (!repack_spool && !interrupted) {
        // Nothing was touched: the marker goes, so that the sysop can start
        // again with -r at once.
        platform::remove_file(running_marker);
        fatal(log, "BUNDLE.KIV found, delete it or use '-r' switch");
    }
    recover_bundle(settings, log, now);
}

void prepare_nodelist(Settings& s, Log& log) {
    if (s.nodelist_path.empty()) {
        // An index never outlives the setting; its absence is no error.
        platform::remove_file(s.node_index_path);
        return;
    }
    find_nodelist_file(s);
    if (path_status(s.nodelist_path) == 1) {
        print_error(log, shown_path(s.nodelist_path).c_str());
        fatal(log, "Can't find nodelist", missing_path_cause(s.nodelist_path));
    }
    platform::console_printf(" " KIV_PROGRESS " Using nodelist: %s\n", shown_path(s.nodelist_path).c_str());
    compile_nodelist(s, log);
}

}  // namespace

int run_kiv(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (!options.error.empty()) {
        platform::error_printf("kiv: %s\nTry 'kiv --help' for more information.\n", options.error.c_str());
        return 2;
    }
    switch (options.mode) {
    case Options::Mode::Help:
        platform::console_write(usage_text);
        return 0;
    case Options::Mode::Version:
        print_version();
        return 0;
    case Options::Mode::Check:
        return run_check(options, argc > 0 ? argv[0] : nullptr);
    case Options::Mode::Explain:
        return run_explain(options, argc > 0 ? argv[0] : nullptr);
    case Options::Mode::Queue:
        return run_queue(options, argc > 0 ? argv[0] : nullptr);
    case Options::Mode::Run:
        break;
    }

    const time_t now = platform::now();
    platform::seed_random(unsigned(now));

    Settings settings;
    set_working_paths(settings, argc > 0 ? argv[0] : nullptr);

    print_banner();

    const std::string running_marker = path_beside_program(settings, running_marker_name);
    const long interrupted_pid = test_running_marker(running_marker);

    const bool repack_spool = options.repack_spool;
    if (options.config_given) settings.config_path = options.config_path;

    platform::console_printf("\n " KIV_PROGRESS " Using config file: %s\n", shown_path(settings.config_path).c_str());
    platform::File config;
    if (!config.open(settings.config_path, "r")) {
        print_system_error(shown_path(settings.config_path).c_str());
        return 1;
    }

    // The marker is created exclusively: of two runs started at the same
    // moment, both of which passed the test above, only one goes on.
    if (!claim_running_marker(running_marker, interrupted_pid)) {
        print_system_error(running_marker.c_str());
        return 1;
    }
    // A fatal stop gives back the busy flags this run holds.
    set_fatal_cleanup(release_all_busy_flags);

    prescan_logfile(config, settings);

    Log log;
    if (!log.open(settings.log_path)) {
        print_system_error(shown_path(settings.log_path).c_str());
        return 1;
    }
    log.printf("\n === %s\n\n", platform::time_text(now).c_str());
    if (interrupted_pid != 0)
        log.both(" " KIV_PROGRESS " The run of process %ld was interrupted: %s removed\n", interrupted_pid,
                 shown_path(running_marker).c_str());

    if (platform::tz_required && !platform::env_defined("TZ")) fatal(log, "Environment variable 'TZ' is not defined");

    read_config_file(settings, log);
    platform::console_printf(" " KIV_PROGRESS " Using route file: %s\n", shown_path(settings.route_path).c_str());

    check_mandatory_settings(settings, log, true);
    prepare_nodelist(settings, log);
    read_route_file(settings, log, now);
    platform::console_write("\n");

    if (settings.error_count != 0) fatal(log, "Some errors encountered while reading config files");

    gather_and_pack(settings, log, now, repack_spool, interrupted_pid != 0, running_marker);

    if (!settings.hold_path.empty()) {
        platform::console_write(" " KIV_PROGRESS " Process arcmail\n");
        log.printf(" " KIV_PROGRESS " Process arcmail\n");
        move_arcmail(settings, log);
    }

    platform::remove_file(running_marker);
    log.close();
    platform::console_flush();
    return 0;
}
