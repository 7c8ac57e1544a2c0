// BSO names: the flavour extension tables, the base name of an address
// with its zone and point directories, and the busy flag of a found file.
#include "outbound/naming.h"

#include <cstdio>

#include "platform/platform.h"

const char* const packet_extensions[7] = {"PKT", "OUT", "CUT", "HUT", "DUT", "IUT", "BUT"};
const char* const flow_extensions[7] = {"FLO", "FLO", "CLO", "HLO", "DLO", "ILO", "BLO"};

namespace {

// The outbound folder as it is spelled on disk. The trailing separator makes
// the platform layer resolve it as a directory, which it caches for the run,
// so naming a packet per message costs no directory scan.
std::string outbound_on_disk(const std::string& outbound) {
    if (outbound.empty()) return outbound;
    std::string resolved = platform::resolve(outbound + platform::separator);
    while (resolved.size() > 1 && resolved.back() == platform::separator) resolved.pop_back();
    return resolved;
}

}  // namespace

std::string outbound_base_name(const Settings& settings, int16_t zone, int16_t net, int16_t node, int16_t point,
                               bool create_dirs) {
    std::string name = outbound_on_disk(settings.outbound_path);
    char part[32];
    if (zone != settings.main_address().zone) {
        std::snprintf(part, sizeof part, ".%03x", unsigned(uint16_t(zone)));
        name += platform::name_case(part);
        if (create_dirs) platform::make_dir(name);   // usually exists already
    }
    std::snprintf(part, sizeof part, "%c%04x%04x.", platform::separator, unsigned(uint16_t(net)),
                  unsigned(uint16_t(node)));
    name += platform::name_case(part);
    if (point != 0) {
        name += platform::name_case("pnt");
        if (create_dirs) platform::make_dir(name);
        std::snprintf(part, sizeof part, "%c%08x.", platform::separator, unsigned(uint16_t(point)));
        name += platform::name_case(part);
    }
    return name;
}

std::string busy_name_for_file(const std::string& path) {
    // Only a full stop within the last name counts: one in a directory name
    // (outbound.002/...) is no extension.
    size_t name_start = platform::last_separator(path);
    name_start = name_start == std::string::npos ? 0 : name_start + 1;
    size_t dot = path.find_last_of('.');
    if (dot != std::string::npos && dot >= name_start && path.size() - dot - 1 <= 3)
        return path.substr(0, dot) + platform::name_case(".bsy");
    return path + platform::name_case(".bsy");
}
