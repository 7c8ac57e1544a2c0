// Start-up steps shared by a run, --check and --explain.
#include "run/startup.h"

#include <cerrno>

#include "base/lines.h"

namespace {

// "0.93k/LNX": the version as the name kiv is followed by (the Via line
// keeps its "v").
const char* bare_version() { return platform::version_text + (platform::version_text[0] == 'v' ? 1 : 0); }

}  // namespace

void print_banner() {
    platform::console_printf("\n " KIV_MARK_BANNER_TOP " kiv %s\n", bare_version());
    platform::console_write(" " KIV_MARK_BANNER_MID " Netmail packer for FidoNet nodes and points, by the kiv authors\n");
    // The compiler fills in __DATE__ and __TIME__ when it compiles this source file, so a build
    // that recompiles only other files keeps the earlier stamp.
    platform::console_write(" " KIV_MARK_BANNER_END " Compiled on " __DATE__ ", at " __TIME__ "\n");
}

void print_version() {
    platform::console_printf("kiv %s\nNetmail packer for FidoNet nodes and points\nCompiled on " __DATE__
                             ", at " __TIME__ "\n",
                             bare_version());
}

void set_working_paths(Settings& settings, const char* argv0) {
    // Set before the names below: path_beside_program is given only settings and a file name, so
    // the program's place has to be in settings by then.
    settings.program_path = lower_ascii(platform::program_file_path(argv0));
    settings.config_path = path_beside_program(settings, "config.kiv");
    settings.route_path = path_beside_program(settings, "route.kiv");
    settings.bundle_path = path_beside_program(settings, "bundle.kiv");
    settings.scaninfo_path = path_beside_program(settings, "scaninfo.kiv");
    settings.node_index_path = path_beside_program(settings, "node_idx.kiv");
    // Only the default. prescan_logfile may replace it, so it has to run after this function, or
    // its LOGFILE name would be overwritten here.
    settings.log_path = path_beside_program(settings, "kiv.log");
}

// Without a LOGFILE line log_path keeps the value it came with.
void prescan_logfile(platform::File& config, Settings& settings) {
    char line[128];
    while (config.read_line(line, sizeof line)) {
        if (!normalise_line(line)) continue;
        if (first_word(line) == "LOGFILE") {
            settings.log_path = rest_of_line(line);
            break;
        }
    }
    // Reached after a match and at the end of the file alike. The caller has to open the
    // configuration again to read its settings.
    config.close();
}

std::string folder_fault(const Settings& s, const std::string& folder) {
    const std::string written = s.as_written(folder);
    if (path_status(folder) == 1) return missing_path_cause(written);
    if (!platform::is_directory(folder)) return shown_path(written) + ": " + platform::error_text(ENOTDIR);
    return "";
}

int check_mandatory_settings(const Settings& s, Log& log, bool stop) {
    int problems = 0;
    // With stop, fatal ends the run, so the error line and the count are reached only without it.
    auto fail = [&](const char* text, const std::string& detail = "") {
        if (stop) fatal(log, text, detail);
        print_error(log, text, detail);
        ++problems;
    };
    auto shown = [&](const std::string& folder) { return shown_folder(s, folder); };

    const FtnAddress& main = s.main_address();
    // A net of 0 stands for no address: 2:0/1.0 is refused just like a missing ADDRESS line.
    if (main.net == 0)
        fail("No address defined");
    else
        platform::console_printf("\n " KIV_PROGRESS " Address: %d:%d/%d.%d\n", main.zone, main.net, main.node,
                                 main.point);

    // A configured folder that is missing, or is a file: the run would
    // find no mail in it, or stop halfway writing into it.
    std::string fault;
    // The empty test comes first because element 0 may be read only when a folder exists. Further
    // netmail folders are not tested here.
    if (s.netmail_folders.empty())
        fail("No netmail path defined");
    else if (!(fault = folder_fault(s, s.netmail_folders[0])).empty())
        fail("Netmail path invalid", fault);
    else
        platform::console_printf(" " KIV_PROGRESS " Netmail path: %s\n", shown(s.netmail_folders[0]).c_str());

    if (s.outbound_path.empty())
        fail("No outbound path defined");
    else if (!(fault = folder_fault(s, s.outbound_path)).empty())
        fail("Outbound path invalid", fault);
    else
        platform::console_printf(" " KIV_PROGRESS " Outbound path: %s\n", shown(s.outbound_path).c_str());

    // The hold folder is optional: left empty, it prints no line and counts no problem.
    if (!s.hold_path.empty()) {
        if (!(fault = folder_fault(s, s.hold_path)).empty())
            fail("Hold path invalid", fault);
        else
            platform::console_printf(" " KIV_PROGRESS " Hold path: %s\n", shown(s.hold_path).c_str());
    }
    // Each of the four settings adds at most one: no address, a missing netmail folder and a file
    // as outbound give 3.
    return problems;
}
