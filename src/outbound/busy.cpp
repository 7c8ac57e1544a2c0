// Busy flags and polls. The flag is the only agreement with a mailer that
// works on the same outbound: whoever holds a node's flag owns its files.
#include "outbound/busy.h"

#include <cerrno>

#include "outbound/naming.h"
#include "platform/platform.h"

namespace {

std::string flag_name(const Settings& settings, const FtnAddress& a, bool create_dirs) {
    return outbound_base_name(settings, a, create_dirs) + "bsy";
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

bool create_busy_flag(const Settings& settings, const FtnAddress& address) {
    if (platform::create_exclusive(flag_name(settings, address, true))) return true;
    return platform::last_error() != EEXIST;
}

void remove_busy_flag(const Settings& settings, const FtnAddress& address) {
    platform::remove_file(flag_name(settings, address, false));
}

void create_poll(const Settings& settings, Log& log, int index) {
    if (index < 0 || size_t(index) >= settings.poll_entries.size()) return;
    const PollEntry& poll = settings.poll_entries[size_t(index)];
    const char* extension = flow_extensions[flavour_index(poll.flavour)];
    std::string path = outbound_base_name(settings, poll.address, true) + lower_ascii(extension);
    platform::File flow;
    if (flow.open(path, "ab")) flow.close();
    const FtnAddress& a = poll.address;
    log.both(" " KIV_PROGRESS " Poll to the %d:%d/%d.%d (%s)\n", a.zone, a.net, a.node, a.point, extension);
}
