// Moving files: a rename that never replaces its target, and a copy that
// keeps the modification time for moves between file systems. A source is
// deleted only after its copy is complete.
#include "netmail/mover.h"

#include <cerrno>

namespace {

void report_exists(Log& log, const std::string& target) {
    log.error("\n " KIV_ERROR " Fatal error : %s -> File exists\n", shown_path(target).c_str());
}

// Leaves an empty file under the old name (for bundles to be truncated).
void recreate_empty(const std::string& path) {
    platform::File empty;
    if (empty.open(path, "wb")) empty.close();
}

}  // namespace

int relocate_file(const Settings& settings, Log& log, const std::string& source, const std::string& target,
                  bool recreate, bool size_floor) {
    int64_t size;
    {
        platform::File file;
        if (!file.open(source, "rb")) {
            if (platform::last_error() == ENOENT)
                report_file_gone(log, source);
            else
                report_file_error(log, source);
            return 1;
        }
        size = file.size();
    }
    // Kilobytes as a 64-bit product: a huge MAXARCSIZE must not overflow.
    if (size_floor && static_cast<long long>(settings.max_arc_size) * 1024 > size) {
        log.printf("    File: %s - <%ldk bytes\n", source.c_str(), long(settings.max_arc_size));
        return 1;
    }

    switch (platform::rename_noreplace(source, target)) {
    case platform::RenameResult::Ok:
        log.both("    File: %s renamed to %s\n", shown_path(source).c_str(), shown_path(target).c_str());
        break;
    case platform::RenameResult::Exists:
        report_exists(log, target);
        return 1;
    case platform::RenameResult::CrossDevice:
        if (move_file(log, source, target) != 0) return 1;
        break;
    case platform::RenameResult::Failed:
        if (platform::last_error() == EACCES) {
            report_exists(log, target);
            return 1;
        }
        report_file_error(log, source);
        return 1;
    }
    if (recreate) recreate_empty(source);
    return 0;
}

int move_file(Log& log, const std::string& source, const std::string& target) {
    if (platform::exists(target)) {
        report_exists(log, target);
        return 1;
    }
    platform::File in;
    if (!in.open(source, "rb")) {
        report_file_error(log, source);
        return 1;
    }
    // Created exclusively: a file that appeared meanwhile is never replaced.
    platform::File out;
    if (!out.open(target, "wbx")) {
        report_file_error(log, target);
        return 1;
    }
    log.both("    File: %s moved to %s\n", source.c_str(), target.c_str());

    uint32_t stamp = 0;
    bool have_stamp = in.get_dos_stamp(stamp);

    // Any failure from here on leaves the source whole and removes the
    // partial copy.
    auto fail = [&](const std::string& path) {
        int error = platform::last_error();
        in.close();
        out.close();
        platform::set_last_error(error);
        report_file_error(log, path);
        platform::remove_file(target);
        return 1;
    };

    char buffer[4096];
    for (;;) {
        size_t n = in.read(buffer, sizeof buffer);
        if (n > 0 && !out.write(buffer, n)) return fail(target);
        if (n < sizeof buffer) {
            if (!in.at_end()) return fail(source);   // a read error, not the end
            break;
        }
    }
    if (!out.flush()) return fail(target);
    if (have_stamp) out.set_dos_stamp(stamp);
    if (!out.close()) return fail(target);
    in.close();
    platform::remove_file(source);
    return 0;
}
