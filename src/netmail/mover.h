// Moving files: rename, falling back to a copy that keeps the modification
// time when source and target lie on different file systems.
#pragma once

#include <string>

#include "config/settings.h"
#include "base/report.h"

// 0 when the file now lies at target, 1 when it was not moved (reported).
// With size_floor a file below MAXARCSIZE kilobytes stays; with recreate
// an empty file is left under the source path after the move. Never
// replaces an existing target.
int relocate_file(const Settings& settings, Log& log, const std::string& source, const std::string& target,
                  bool recreate, bool size_floor);
// Copies source to target with the source's modification time, then
// deletes the source. 0 on success, 1 otherwise (reported).
int move_file(Log& log, const std::string& source, const std::string& target);
