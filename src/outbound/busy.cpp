// Busy flags and polls. The flag is the only agreement with a mailer that
// works on the same outbound: whoever holds a node's flag owns its files.
//
// Our flags are never half made: one complete file holding our process id
// and host name is written and synced once per run, and each flag is a new
// name linked to it (link() fails when the name exists, so taking the flag
// and testing for it are one step). Every flag we hold is therefore the same
// file, and a flag is removed only while it still is that file.
#include "outbound/busy.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "outbound/naming.h"
#include "platform/platform.h"

namespace {

std::string flag_name(const Settings& settings, const FtnAddress& a, bool create_dirs) {
    return outbound_base_name(settings, a, create_dirs) + platform::name_case("bsy");
}

int flavour_index(Flavour f) {
    int i = int(f);
    return (i >= 0 && i <= 6) ? i : 0;
}

}  // namespace

bool busy_flag_exists(const Settings& settings, const FtnAddress& address) {
    // The platform resolves the name without regard to case, so a mailer's
    // 139C0034.BSY counts as well as our 139c0034.bsy.
    return platform::exists(flag_name(settings, address, false));
}

namespace {

enum class Take { Taken, Held };

struct HeldFlag {
    std::string path;
    platform::FileId id;
};

// The flags this process holds and the file they are linked to, so that a
// fatal stop can give them back. The only state kept across calls: a stop
// may come from anywhere.
struct FlagState {
    std::vector<HeldFlag> held;
    std::string folder;   // where the linked file is made
    std::string source;   // the linked file; empty until the first flag
    platform::FileId source_id;
};

FlagState& state() {
    static FlagState s;
    return s;
}

const std::string& flag_text() {
    static const std::string text = [] {
        std::string host = platform::host_name();
        std::string t = std::to_string(platform::process_id());
        if (!host.empty() && host.find_first_of(" \r\n") == std::string::npos) t += " " + host;
        return t + "\n";
    }();
    return text;
}

std::string directory_of(const std::string& path) {
    const size_t slash = platform::last_separator(path);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A complete flag file under a temporary name: written, synced, closed.
bool write_flag_file(const std::string& path) {
    platform::File out;
    if (!out.open_as_named(path, "wbx")) return false;
    bool ok = out.write_text(flag_text()) && out.sync();
    if (!out.close()) ok = false;
    if (!ok) {
        const int error = platform::last_error();
        platform::remove_file(path);
        platform::set_last_error(error);
    }
    return ok;
}

std::string temporary_name(const std::string& dir) {
    return dir + "kivflag." + std::to_string(platform::process_id()) + ".tmp";
}

// The file every flag of this run is linked to, made at the first flag.
bool ensure_source(const std::string& flag) {
    FlagState& s = state();
    if (!s.source.empty()) return true;
    const std::string dir = s.folder.empty() ? platform::resolve(directory_of(flag)) : s.folder;
    const std::string source = temporary_name(dir);
    platform::remove_file(source);   // an earlier run of the same process id
    int64_t size = 0;
    if (!write_flag_file(source) || !platform::file_identity(source, s.source_id, size)) return false;
    s.source = source;
    return true;
}

// Links a complete flag file to name; on another file system than the
// run's linked file, a file of its own is made beside the flag.
bool link_flag(const std::string& name, platform::FileId& id) {
    FlagState& s = state();
    if (platform::link_file(s.source, name)) {
        id = s.source_id;
        return true;
    }
    if (platform::last_error() == ENOENT) {
        // The linked file itself may be gone (removed by hand): made again.
        platform::FileId now;
        int64_t size = 0;
        if (!platform::file_identity(s.source, now, size) || now != s.source_id) {
            s.source.clear();
            if (!ensure_source(name)) return false;
            if (platform::link_file(s.source, name)) {
                id = s.source_id;
                return true;
            }
        }
        platform::set_last_error(ENOENT);
        return false;
    }
    if (platform::last_error() != EXDEV) return false;
    const std::string own = temporary_name(directory_of(name));
    platform::remove_file(own);
    int64_t size = 0;
    bool ok = write_flag_file(own) && platform::file_identity(own, id, size) && platform::link_file(own, name);
    const int error = platform::last_error();
    platform::remove_file(own);
    platform::set_last_error(error);
    return ok;
}

// A flag held by nobody alive is removed and taken; beyond this age a flag
// that cannot be judged by its process (empty, or another host's) is taken
// for one that its maker left behind.
constexpr time_t kStaleAge = 12 * 60 * 60;

struct FlagContent {
    std::string text;
    long pid = 0;
    std::string host;
    time_t age = 0;
};

bool read_flag(const std::string& flag, FlagContent& c) {
    platform::File file;
    if (!file.open_as_named(flag, "rb")) return false;
    char buffer[128];
    const size_t n = file.read(buffer, sizeof buffer);
    c.text.assign(buffer, n);
    uint32_t stamp = 0;
    c.age = file.get_dos_stamp(stamp) ? platform::now() - platform::from_dos_stamp(stamp) : 0;
    size_t i = 0;
    while (i < n && (buffer[i] == ' ' || buffer[i] == '\t' || buffer[i] == '\r' || buffer[i] == '\n')) ++i;
    for (; i < n && buffer[i] >= '0' && buffer[i] <= '9' && c.pid < 100000000; ++i) c.pid = c.pid * 10 + (buffer[i] - '0');
    while (i < n && (buffer[i] == ' ' || buffer[i] == '\t')) ++i;
    size_t end = i;
    while (end < n && buffer[end] > ' ') ++end;
    c.host.assign(buffer + i, end - i);
    return true;
}

bool held_here(const std::string& flag) {
    for (const HeldFlag& h : state().held)
        if (h.path == flag) return true;
    return false;
}

// Whether a flag was left by a process that no longer holds it.
bool stale_flag(const std::string& flag, const FlagContent& c) {
    if (held_here(flag)) return false;
    static const std::string here = platform::host_name();
    const bool this_host = c.host.empty() || here.empty() || equal_ignoring_case(c.host, here);
    if (c.pid == 0 || !this_host) return c.age > kStaleAge;
    // Our own id on a flag we do not hold: an earlier run that had it.
    if (c.pid == platform::process_id()) return true;
    return !platform::process_alive(c.pid);
}

void report_stale(Log* log, const std::string& flag, const FlagContent& c) {
    if (!log) return;
    if (c.pid != 0)
        log->printf(" " KIV_PROGRESS " Stale busy flag %s (process %ld) removed\n", shown_path(flag).c_str(), c.pid);
    else
        log->printf(" " KIV_PROGRESS " Stale busy flag %s (empty, %lld hours old) removed\n", shown_path(flag).c_str(),
                    static_cast<long long>(c.age / 3600));
}

// Removes a stale flag; read once more just before, so that a flag just
// taken anew by someone else is left alone.
void remove_if_stale(const std::string& flag, Log* log) {
    FlagContent c;
    if (!read_flag(flag, c) || !stale_flag(flag, c)) return;
    FlagContent again;
    if (!read_flag(flag, again) || again.text != c.text) return;
    if (platform::remove_file(flag)) report_stale(log, flag, c);
}

std::string upper_spelling(const std::string& flag) {
    const size_t name_start = platform::last_separator(flag) + 1;
    return flag.substr(0, name_start) + upper_ascii(flag.substr(name_start));
}

// One attempt: false when the flag exists in either spelling or cannot be
// made (a failed take means busy).
bool take_once(const std::string& flag) {
    if (platform::exists_as_named(upper_spelling(flag))) return false;
    if (!ensure_source(flag)) return false;
    platform::FileId id;
    bool ok = link_flag(flag, id);
    if (!ok && platform::last_error() == ENOENT) {
        // The directory as it lies on disk, when the name given is not its spelling.
        const std::string on_disk = platform::resolve(directory_of(flag)) + flag.substr(directory_of(flag).size());
        if (on_disk != flag) ok = link_flag(on_disk, id);
    }
    if (!ok) return false;
    state().held.push_back({flag, id});
    return true;
}

Take take_flag(const std::string& flag, Log* log) {
    if (take_once(flag)) return Take::Taken;
    const int error = platform::last_error();
    if (error != EEXIST && !platform::exists_as_named(upper_spelling(flag))) {
        platform::set_last_error(error);   // ENOENT: the folder is missing
        return Take::Held;
    }
    // Held: by a live process, or left by one that is gone.
    for (const std::string& name : {flag, upper_spelling(flag)})
        if (platform::exists_as_named(name)) remove_if_stale(name, log);
    return take_once(flag) ? Take::Taken : Take::Held;
}

// Removes the flag when it still is ours.
void remove_ours(const HeldFlag& h) {
    platform::FileId id;
    int64_t size = 0;
    if (platform::file_identity(h.path, id, size) && id == h.id) platform::remove_file(h.path);
}

}  // namespace

void set_flag_folder(const std::string& folder, Log* log) {
    FlagState& s = state();
    s.folder = folder;
    if (!s.folder.empty() && !platform::is_separator(s.folder.back())) s.folder += platform::separator;
    // Linked files that runs stopped by a power cut or a kill left behind.
    platform::DirSearch left(s.folder + "kivflag.*", false, true);
    platform::DirEntry entry;
    while (left.next(entry)) {
        if (entry.name.size() < 13 || lower_ascii(entry.name.substr(entry.name.size() - 4)) != ".tmp") continue;
        const std::string digits = entry.name.substr(8, entry.name.size() - 12);
        const long pid = std::atol(digits.c_str());
        if (pid > 0 && pid != platform::process_id() && platform::process_alive(pid)) continue;
        if (platform::remove_file(s.folder + entry.name) && log)
            log->printf(" " KIV_PROGRESS " Left-over %s removed\n", shown_path(s.folder + entry.name).c_str());
    }
}

bool take_flag_file(const std::string& flag, Log* log) { return take_flag(flag, log) == Take::Taken; }

bool release_flag_file(const std::string& flag) {
    auto& held = state().held;
    for (size_t i = 0; i < held.size(); ++i) {
        if (held[i].path != flag) continue;
        remove_ours(held[i]);
        held.erase(held.begin() + long(i));
        return true;
    }
    return false;
}

void release_all_busy_flags() {
    FlagState& s = state();
    for (const HeldFlag& h : s.held) remove_ours(h);
    s.held.clear();
    if (!s.source.empty()) platform::remove_file(s.source);
    s.source.clear();
}

void remove_stale_flags(const std::string& dir, Log& log) {
    platform::DirSearch flags(dir + "*.bsy", false, true);
    platform::DirEntry entry;
    while (flags.next(entry)) remove_if_stale(dir + entry.name, &log);
}

bool create_busy_flag(const std::string& base_name, Log* log) {
    return take_flag(base_name + platform::name_case("bsy"), log) == Take::Taken;
}

void remove_busy_flag(const std::string& base_name) { release_flag_file(base_name + platform::name_case("bsy")); }

bool create_busy_flag(const Settings& settings, const FtnAddress& address, Log* log) {
    // The zone and point directories exist for every address that had mail
    // before: they are made only when the flag cannot be created for want
    // of them, which spares a failing mkdir per message.
    const std::string base = outbound_base_name(settings, address, false);
    const std::string flag = base + platform::name_case("bsy");
    if (take_flag(flag, log) == Take::Taken) return true;
    if (platform::last_error() != ENOENT) return false;
    outbound_base_name(settings, address, true);
    return take_flag(flag, log) == Take::Taken;
}

void remove_busy_flag(const Settings& settings, const FtnAddress& address) {
    remove_busy_flag(outbound_base_name(settings, address, false));
}

void create_poll(const Settings& settings, Log& log, int index) {
    if (index < 0 || size_t(index) >= settings.poll_entries.size()) return;
    const PollEntry& poll = settings.poll_entries[size_t(index)];
    const char* extension = flow_extensions[flavour_index(poll.flavour)];
    std::string path = outbound_base_name(settings, poll.address, true) + platform::name_case(extension);
    platform::File flow;
    if (flow.open(path, "ab")) flow.close();
    const FtnAddress& a = poll.address;
    log.both(" " KIV_PROGRESS " Poll to the %d:%d/%d.%d (%s)\n", a.zone, a.net, a.node, a.point, extension);
}
