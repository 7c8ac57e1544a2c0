// Start-up steps shared by a run, --check and --explain.
#include "run/startup.h"

#include "base/lines.h"

void print_banner() {
    platform::console_printf("\n " KIV_MARK_BANNER_TOP " Quimbel %s\n", platform::version_text);
    platform::console_write(" " KIV_MARK_BANNER_MID " Netmail packer for FidoNet nodes and points, by the kiv authors\n");
    platform::console_write(" " KIV_MARK_BANNER_END " Compiled on " __DATE__ ", at " __TIME__ "\n");
}

void print_version() {
    platform::console_printf("kiv (Quimbel) %s\nNetmail packer for FidoNet nodes and points\nCompiled on " __DATE__
                             ", at " __TIME__ "\n",
                             platform::version_text);
}

void set_working_paths(Settings& settings, const char* argv0) {
    settings.program_path = lower_ascii(platform::program_file_path(argv0));
    settings.config_path = path_beside_program(settings, "config.kiv");
    settings.route_path = path_beside_program(settings, "route.kiv");
    settings.bundle_path = path_beside_program(settings, "bundle.kiv");
    settings.scaninfo_path = path_beside_program(settings, "scaninfo.kiv");
    settings.node_index_path = path_beside_program(settings, "node_idx.kiv");
    settings.log_path = path_beside_program(settings, "kiv.log");
}

void prescan_logfile(platform::File& config, Settings& settings) {
    char line[128];
    while (config.read_line(line, sizeof line)) {
        if (!normalise_line(line)) continue;
        if (first_word(line) == "LOGFILE") {
            settings.log_path = rest_of_line(line);
            break;
        }
    }
    config.close();
}

int check_mandatory_settings(const Settings& s, Log& log, bool stop) {
    int problems = 0;
    auto fail = [&](const char* text, const std::string& detail = "") {
        if (stop) fatal(log, text, detail);
        print_error(log, text, detail);
        ++problems;
    };
    auto missing = [](const std::string& path) { return path_status(path) == 1; };

    const FtnAddress& main = s.main_address();
    if (main.net == 0)
        fail("No address defined");
    else
        platform::console_printf("\n " KIV_PROGRESS " Address: %d:%d/%d.%d\n", main.zone, main.net, main.node,
                                 main.point);

    if (s.netmail_folders.empty())
        fail("No netmail path defined");
    else if (missing(s.netmail_folders[0]))
        fail("Netmail path invalid", missing_path_cause(s.netmail_folders[0]));
    else
        platform::console_printf(" " KIV_PROGRESS " Netmail path: %s\n", shown_path(s.netmail_folders[0]).c_str());

    if (s.outbound_path.empty())
        fail("No outbound path defined");
    else if (missing(s.outbound_path))
        fail("Outbound path invalid", missing_path_cause(s.outbound_path));
    else
        platform::console_printf(" " KIV_PROGRESS " Outbound path: %s\n", shown_path(s.outbound_path).c_str());

    if (!s.hold_path.empty()) {
        if (missing(s.hold_path))
            fail("Hold path invalid", missing_path_cause(s.hold_path));
        else
            platform::console_printf(" " KIV_PROGRESS " Hold path: %s\n", shown_path(s.hold_path).c_str());
    }
    return problems;
}
