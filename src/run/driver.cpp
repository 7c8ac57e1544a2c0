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
    case Options::Mode::Run:
        break;
    }

    const time_t now = platform::now();
    platform::seed_random(unsigned(now));

    Settings settings;
    set_working_paths(settings, argc > 0 ? argv[0] : nullptr);

    print_banner();

    const std::string running_marker = path_beside_program(settings, running_marker_name);
    if (path_status(running_marker) != 1) stop_already_running();

    const bool repack_spool = options.repack_spool;
    if (options.config_given) settings.config_path = options.config_path;

    platform::console_printf("\n " KIV_PROGRESS " Using config file: %s\n", shown_path(settings.config_path).c_str());
    platform::File config;
    if (!config.open(settings.config_path, "r")) {
        print_system_error(shown_path(settings.config_path).c_str());
        return 1;
    }

    // The marker is created exclusively: of two runs started at the same
    // moment, both of which passed the test above, only one goes on. Any
    // other failure to create it is not reported, as before.
    if (!platform::create_exclusive(running_marker) && platform::last_error() == EEXIST) stop_already_running();

    prescan_logfile(config, settings);

    Log log;
    if (!log.open(settings.log_path)) {
        print_system_error(shown_path(settings.log_path).c_str());
        return 1;
    }
    log.printf("\n === %s\n\n", platform::time_text(now).c_str());

    if (platform::tz_required && !platform::env_defined("TZ")) fatal(log, "Environment variable 'TZ' is not defined");

    read_config_file(settings, log);
    platform::console_printf(" " KIV_PROGRESS " Using route file: %s\n", shown_path(settings.route_path).c_str());

    check_mandatory_settings(settings, log, true);
    prepare_nodelist(settings, log);
    read_route_file(settings, log, now);
    platform::console_write("\n");

    if (settings.error_count != 0) fatal(log, "Some errors encountered while reading config files");

    platform::File spool;
    if (spool.open(settings.bundle_path, "rb")) {
        // A spool survived an interrupted run: pack it unchanged with -r,
        // refuse to gather more on top of it without.
        spool.close();
        if (!repack_spool) fatal(log, "BUNDLE.KIV found, delete it or use '-r' switch");
    } else {
        scan_netmail_folders(settings, log, now);
        rescan_outbound(settings, log);
    }

    pack_bundle(settings, log, now);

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
