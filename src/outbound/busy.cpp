// Busy flags and polls. The flag is the only agreement with a mailer that
// works on the same outbound: whoever holds a node's flag owns its files.
#include "outbound/busy.h"

#include <cerrno>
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

enum class Take { Taken, Held, Failed };

// The flags this process holds, so that a fatal stop can give them back.
// The only state kept across calls: a stop may come from anywhere.
std::vector<std::string>& held_flags() {
    static std::vector<std::string> flags;
    return flags;
}

std::string pid_text() { return std::to_string(platform::process_id()) + "\n"; }

// A flag is stale when it names a process that is gone (or this one,
// which holds no such flag: a pid of an earlier run that came back).
bool stale_flag(const std::string& flag, long& pid) {
    pid = platform::process_id_in_file(flag);
    if (pid == 0) return false;
    if (pid == platform::process_id()) {
        for (const std::string& held : held_flags())
            if (held == flag) return false;
        return true;
    }
    return !platform::process_alive(pid);
}

void report_stale(Log* log, const std::string& flag, long pid) {
    if (log) log->printf(" " KIV_PROGRESS " Stale busy flag %s (process %ld) removed\n", flag.c_str(), pid);
}

Take take_once(const std::string& flag) {
    const size_t name_start = platform::last_separator(flag) + 1;
    const std::string upper = flag.substr(0, name_start) + upper_ascii(flag.substr(name_start));
    if (platform::exists_as_named(upper)) return Take::Held;
    if (platform::create_exclusive_with(flag, pid_text())) {
        held_flags().push_back(flag);
        return Take::Taken;
    }
    return platform::last_error() == EEXIST ? Take::Held : Take::Failed;
}

Take take_flag(const std::string& flag, Log* log) {
    Take result = take_once(flag);
    if (result != Take::Held) return result;
    // Held: by a live process, or left by one that is gone.
    const size_t name_start = platform::last_separator(flag) + 1;
    for (const std::string& name : {flag, flag.substr(0, name_start) + upper_ascii(flag.substr(name_start))}) {
        long pid = 0;
        if (!platform::exists_as_named(name) || !stale_flag(name, pid)) continue;
        // Read once more just before removing it, so that a flag just
        // taken anew by someone else is not removed.
        if (platform::process_id_in_file(name) != pid) return Take::Held;
        if (platform::remove_file(name)) report_stale(log, name, pid);
    }
    return take_once(flag);
}

}  // namespace

bool take_flag_file(const std::string& flag, Log* log) { return take_flag(flag, log) != Take::Held; }

bool release_flag_file(const std::string& flag) {
    auto& held = held_flags();
    for (size_t i = 0; i < held.size(); ++i) {
        if (held[i] != flag) continue;
        held.erase(held.begin() + long(i));
        platform::remove_file(flag);
        return true;
    }
    return false;
}

void release_all_busy_flags() {
    for (const std::string& flag : held_flags()) platform::remove_file(flag);
    held_flags().clear();
}

void remove_stale_flags(const std::string& dir, Log& log) {
    platform::DirSearch flags(dir + "*.bsy", false, true);
    platform::DirEntry entry;
    while (flags.next(entry)) {
        const std::string flag = dir + entry.name;
        long pid = 0;
        if (!stale_flag(flag, pid)) continue;
        if (platform::process_id_in_file(flag) == pid && platform::remove_file(flag)) report_stale(&log, flag, pid);
    }
}

bool create_busy_flag(const std::string& base_name, Log* log) {
    return take_flag(base_name + platform::name_case("bsy"), log) != Take::Held;
}

void remove_busy_flag(const std::string& base_name) {
    const std::string flag = base_name + platform::name_case("bsy");
    if (!release_flag_file(flag)) platform::remove_file(flag);
}

bool create_busy_flag(const Settings& settings, const FtnAddress& address, Log* log) {
    // The zone and point directories exist for every address that had mail
    // before: they are made only when the flag cannot be created for want
    // of them, which spares a failing mkdir per message.
    const std::string base = outbound_base_name(settings, address, false);
    Take result = take_flag(base + platform::name_case("bsy"), log);
    if (result == Take::Failed && platform::last_error() == ENOENT) {
        outbound_base_name(settings, address, true);
        result = take_flag(base + platform::name_case("bsy"), log);
    }
    return result != Take::Held;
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
