// Busy flags and polls. The flag is the only agreement with a mailer that
// works on the same outbound: whoever holds a node's flag owns its files.
#include "outbound/busy.h"

#include <cerrno>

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

Take take_flag(const std::string& base_name) {
    const std::string flag = base_name + platform::name_case("bsy");
    const size_t name_start = platform::last_separator(flag) + 1;
    const std::string upper = flag.substr(0, name_start) + upper_ascii(flag.substr(name_start));
    if (platform::exists_as_named(upper)) return Take::Held;
    if (platform::create_exclusive_as_named(flag)) return Take::Taken;
    return platform::last_error() == EEXIST ? Take::Held : Take::Failed;
}

}  // namespace

bool create_busy_flag(const std::string& base_name) { return take_flag(base_name) != Take::Held; }

void remove_busy_flag(const std::string& base_name) { platform::remove_file(base_name + platform::name_case("bsy")); }

bool create_busy_flag(const Settings& settings, const FtnAddress& address) {
    // The zone and point directories exist for every address that had mail
    // before: they are made only when the flag cannot be created for want
    // of them, which spares a failing mkdir per message.
    const std::string base = outbound_base_name(settings, address, false);
    Take result = take_flag(base);
    if (result == Take::Failed && platform::last_error() == ENOENT) {
        outbound_base_name(settings, address, true);
        result = take_flag(base);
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
