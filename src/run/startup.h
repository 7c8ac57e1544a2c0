// Start-up steps that a run shares with --check and --explain: the banner,
// the working-file names, the LOGFILE pre-scan and the mandatory settings.
#pragma once

#include "base/report.h"
#include "config/settings.h"
#include "platform/platform.h"

void print_banner();
// The version text of --version.
void print_version();
// program_path from argv[0] and the working files beside the program.
void set_working_paths(Settings& settings, const char* argv0);
// The first LOGFILE line of the open configuration names the log; later
// ones are never looked at, and nothing is reported here. Closes config.
void prescan_logfile(platform::File& config, Settings& settings);
// The settings without which no mail may be touched, and the lines that
// show them. With stop the first missing one is fatal; otherwise each is
// reported as an error and counted in the result.
int check_mandatory_settings(const Settings& settings, Log& log, bool stop);
// Why a configured folder cannot be used: missing (the path and the first
// part of it that is missing) or not a folder; "" when it is a folder.
std::string folder_fault(const Settings& settings, const std::string& folder);
