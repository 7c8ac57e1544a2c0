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
#include "journal/progress.h"
#include "journal/recovery.h"
#include "netmail/processor.h"
#include "outbound/busy.h"
#include "outbound/naming.h"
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

// What the marker holds: the process id, then when the run started, for
// people who look at it.
std::string marker_text(time_t now) {
    return std::to_string(platform::process_id()) + "\n" + platform::time_text(now) + "\n";
}

// The process id and start time a marker holds, for a report: "process
// 4711 since Wed Feb 17 01:01:08 1999".
std::string marker_holder(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\r' || text[i] == '\n')) ++i;
    std::string pid;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && pid.size() < 10) pid += text[i++];
    if (pid.empty()) return "process unknown (the marker holds no process id yet)";
    std::string since;
    size_t line = text.find('\n', i);
    if (line != std::string::npos) {
        for (size_t j = line + 1; j < text.size() && text[j] != '\n' && text[j] != '\r' && since.size() < 40; ++j)
            since += (text[j] >= ' ' && text[j] < 0x7f) ? text[j] : '?';
    }
    return "process " + pid + (since.empty() ? "" : " since " + since);
}

[[noreturn]] void stop_already_running(const std::string& holder_text) {
    const std::string holder = marker_holder(holder_text);
    platform::report_write("\n " KIV_ERROR " Kiv is already running\n");
    platform::report_write(("   " + holder + "\n\n").c_str());
    platform::console_flush();
    std::exit(1);
}

// Takes the single-instance marker, waiting up to wait_seconds for a run
// that holds it. A marker that no process holds is what an interrupted run
// left, whatever it holds.
void take_running_marker(platform::InstanceLock& lock, const std::string& marker, time_t now, int wait_seconds) {
    using Result = platform::InstanceLock::Result;
    Result result = lock.take(marker, marker_text(now));
    if (result == Result::Busy && wait_seconds > 0) {
        platform::console_printf("\n " KIV_PROGRESS " Kiv is already running (%s): waiting up to %d seconds\n",
                                 marker_holder(lock.found_content()).c_str(), wait_seconds);
        platform::console_flush();
        const time_t until = platform::now() + wait_seconds;
        std::string holder = lock.found_content();
        while (result == Result::Busy && platform::now() < until) {
            platform::sleep_milliseconds(200);
            result = lock.take(marker, marker_text(platform::now()));
            if (result == Result::Busy && !lock.found_content().empty()) holder = lock.found_content();
        }
        if (result == Result::Busy) stop_already_running(holder);
    }
    if (result == Result::Busy) stop_already_running(lock.found_content());
    if (result == Result::Failed) {
        print_system_error(shown_path(marker).c_str());
        std::exit(1);
    }
}

// Gathering and packing, or the recovery of what an interrupted run left:
// its spool (packing resumes where the progress file says) or the
// progress file of a pass that had packed everything.
void gather_and_pack(Settings& settings, Log& log, time_t now, bool repack_spool, bool interrupted,
                     platform::InstanceLock& running_marker) {
    platform::File spool;
    const bool spool_left = spool.open(settings.bundle_path, "rb");
    spool.close();
    // The spool the last run left to the system's writeback: what it
    // protects is put on the disk first.
    if (platform::exists(settled_spool_path(settings)) && !settle_journal(settings, log, recovery_hooks(settings, log)))
        return;
    // A progress file is our own journal: what it guards is always finished.
    const Progress progress = read_progress(progress_path(settings));
    bool progress_left = progress.found;
    if (progress_left && !spool_left && !progress.damaged && progress.files.empty()) {
        // A pass that closed its files and whose spool is gone: done.
        platform::remove_file(progress_path(settings));
        progress_left = false;
    }
    if (spool_left || progress_left) {
        if (!repack_spool && !interrupted && !progress_left) {
            // Nothing was touched: the marker goes, so that the sysop can
            // start again with -r at once.
            running_marker.remove();
            fatal(log, "BUNDLE.KIV found, delete it or use '-r' switch");
        }
        const Recovery recovery = recover_journal(settings, log, recovery_hooks(settings, log), repack_spool);
        if (!recovery.ok) return;   // everything stays for the next run
        resume_packing(settings, log, now, recovery);
        return;
    }
    scan_netmail_folders(settings, log, now);
    rescan_outbound(settings, log);
    pack_bundle(settings, log, now);
}

void prepare_nodelist(Settings& s, Log& log) {
    if (s.nodelist_path.empty()) {
        // An index never outlives the setting; its absence is no error.
        platform::remove_file(s.node_index_path);
        return;
    }
    find_nodelist_file(s);
    if (path_status(s.nodelist_path) == 1) {
        print_error(log, shown_path(s.as_written(s.nodelist_path)).c_str());
        fatal(log, "Can't find nodelist", missing_path_cause(s.as_written(s.nodelist_path)));
    }
    platform::console_printf(" " KIV_PROGRESS " Using nodelist: %s\n", shown_path(s.nodelist_path).c_str());
    compile_nodelist(s, log);
}

}  // namespace

RecoveryHooks recovery_hooks(const Settings& settings, Log& log) {
    RecoveryHooks hooks;
    hooks.flag_for = [](const std::string& path) {
        // BUT packets are written beside a mailer's flag, never under one.
        const std::string tail = path.size() >= 4 ? lower_ascii(path.substr(path.size() - 4)) : std::string();
        return tail == ".but" ? std::string() : busy_name_for_file(path);
    };
    hooks.take_flag = [&log](const std::string& flag) { return take_flag_file(flag, &log); };
    hooks.release_flag = [](const std::string& flag) { release_flag_file(flag); };
    hooks.finish_message = [&settings, &log](const SpoolRecord& record) { finish_spooled_message(settings, log, record); };
    return hooks;
}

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

    const std::string running_marker_path = path_beside_program(settings, running_marker_name);
    platform::InstanceLock running_marker;
    take_running_marker(running_marker, running_marker_path, now, options.wait_seconds);
    const bool interrupted = running_marker.found_left();
    const long interrupted_pid = interrupted ? std::atol(running_marker.found_content().c_str()) : 0;

    const bool repack_spool = options.repack_spool;
    if (options.config_given) settings.config_path = options.config_path;

    platform::console_printf("\n " KIV_PROGRESS " Using config file: %s\n", shown_path(settings.config_path).c_str());
    platform::File config;
    if (!config.open(settings.config_path, "r")) {
        print_system_error(shown_path(settings.config_path).c_str());
        // Nothing was done: a marker this start made goes, one that an
        // interrupted run left stays as it was.
        if (interrupted)
            running_marker.rewrite(running_marker.found_content());
        else
            running_marker.remove();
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
        log.both(" " KIV_PROGRESS " The run of process %ld was interrupted (it left %s)\n", interrupted_pid,
                 shown_path(running_marker_path).c_str());
    else if (interrupted)
        log.both(" " KIV_PROGRESS " An interrupted run left %s\n", shown_path(running_marker_path).c_str());

    if (platform::tz_required && !platform::env_defined("TZ")) fatal(log, "Environment variable 'TZ' is not defined");

    read_config_file(settings, log);
    platform::console_printf(" " KIV_PROGRESS " Using route file: %s\n", shown_path(settings.route_path).c_str());

    check_mandatory_settings(settings, log, true);
    prepare_nodelist(settings, log);
    read_route_file(settings, log, now);
    platform::console_write("\n");

    if (settings.error_count != 0) fatal(log, "Some errors encountered while reading config files");

    if (!settings.outbound_path.empty()) set_flag_folder(platform::resolve(settings.outbound_path), &log);
    gather_and_pack(settings, log, now, repack_spool, interrupted, running_marker);

    if (!settings.hold_path.empty()) {
        platform::console_write(" " KIV_PROGRESS " Process arcmail\n");
        log.printf(" " KIV_PROGRESS " Process arcmail\n");
        move_arcmail(settings, log);
    }

    release_all_busy_flags();
    // The count of refusals, where cron listens: each is reported above.
    if (settings.refused_messages > 0)
        log.error("\n " KIV_ERROR " Done, %d message%s refused\n", int(settings.refused_messages),
                  settings.refused_messages == 1 ? "" : "s");

    // What the run could not handle is reported above; cron and systemd
    // learn of it from the exit status.
    const int status = log.failures() > 0 ? 1 : 0;
    running_marker.remove();
    log.close();
    platform::console_flush();
    return status;
}
