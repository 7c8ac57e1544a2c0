// The arcmail mover: mail bundles that flow files list for deletion or
// truncation after sending, that lie inside the outbound and that have
// reached MAXARCSIZE kilobytes move into the hold directory; their entries
// are rewritten to the new place, so the mailer still sends them.
#include "arcmail/arcmail.h"

#include <cerrno>
#include <string>

#include "netmail/mover.h"
#include "outbound/busy.h"
#include "outbound/naming.h"
#include "outbound/walk.h"
#include "platform/platform.h"

namespace {

// Reads one whole line, however long and whatever bytes it holds: line
// gets its text, end its line end as it stands (LF, CR LF, or at the end of
// the file a lone CR or nothing). False at the end of the file before any
// byte.
bool read_whole_line(platform::File& file, std::string& line, std::string& end) {
    line.clear();
    end.clear();
    int c = file.get_byte();
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = file.get_byte()) line += char(c);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
        end = "\r";
    }
    if (c == '\n') end += '\n';
    return true;
}

class Arcmail {
public:
    Arcmail(const Settings& settings, Log& log) : settings_(settings), log_(log) {}
    void directory(const std::string& dir);

private:
    void flow_file(const std::string& dir, const std::string& name);
    std::string rewrite_entry(const std::string& line, bool& moved);

    const Settings& settings_;
    Log& log_;
};

void Arcmail::directory(const std::string& dir) {
    log_.printf(" " KIV_PROGRESS " Processing: %s\n", dir.c_str());
    platform::DirSearch flows(dir + "*.?lo", false);
    platform::DirEntry entry;
    while (flows.next(entry)) {
        log_.printf("   ArcMail: %s ", entry.name.c_str());
        if (settings_.demo_mode)
            log_.printf("-> Just a demo :)\n");
        else
            flow_file(dir, entry.name);
    }
}

// The entry as it stays or as it reads after its bundle moved to HOLD.
std::string Arcmail::rewrite_entry(const std::string& line, bool& moved) {
    if (line.size() < 2 || (line[0] != '#' && line[0] != '^')) return line;
    // The entry ends at a NUL, as the system and the mailer read the name:
    // the file judged, moved and named in hold is the one the mailer sends.
    const std::string entry = line.substr(1, line.find('\0', 1) - 1);
    // The file is named by the path that was judged: its normal form.
    const std::string source = platform::normalise_path(entry);
    const size_t last = platform::last_separator(source);
    if (last == std::string::npos || last + 1 == source.size()) return line;   // no file name
    if (!lies_inside_outbound(settings_, source)) return line;

    const std::string target = settings_.hold_path + source.substr(last);
    const bool truncate_after_sending = line[0] == '#';
    if (relocate_file(settings_, log_, source, target, truncate_after_sending, true) != 0) return line;
    moved = true;
    // The mailer opens the entry exactly as written: the real spelling.
    return "^" + platform::resolve(target);
}

void Arcmail::flow_file(const std::string& dir, const std::string& name) {
    const std::string path = dir + name;
    const std::string flag = busy_name_for_file(path);
    if (platform::exists(flag) || !take_flag_file(flag, &log_)) {
        log_.printf(" is BUSY, flag processed\n");
        return;
    }
    log_.printf("processed\n");

    const std::string temporary = dir + "$$$$$$$$.$$$";
    platform::File in, out;
    if (!in.open(path, "rb")) {
        report_file_error(log_, path);
    } else if (!out.open(temporary, "wb")) {
        report_file_error(log_, temporary);
        in.close();
    } else {
        // Every line keeps its bytes and its line end; a moved bundle's entry
        // is the only text that changes.
        bool moved = false, written = true;
        std::string line, end;
        while (read_whole_line(in, line, end))
            if (!out.write_text(rewrite_entry(line, moved) + end)) written = false;
        in.close();
        if (!out.close()) written = false;

        if (!written) {
            // The flow file keeps its old entries; the new list is incomplete.
            report_file_error(log_, temporary);
            platform::remove_file(temporary);
        } else if (moved) {
            // One step: the flow file is never missing, whenever the run stops.
            if (!platform::replace_file(temporary, path)) print_system_error("rename");
        } else {
            platform::remove_file(temporary);
        }
    }
    release_flag_file(flag);
}

}  // namespace

void move_arcmail(const Settings& settings, Log& log) {
    if (settings.outbound_path.empty() || settings.hold_path.empty()) return;
    Arcmail arcmail(settings, log);
    walk_outbound(settings, [&](const std::string& dir) { arcmail.directory(dir); });
}
