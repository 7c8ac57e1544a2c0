// BSO names: the flavour extension tables, the base name of an address
// with its zone and point directories, and the busy flag of a found file.
#include "outbound/naming.h"

#include <cstdio>

#include "base/report.h"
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

// The extension of a zone directory: '.', then the zone in hexadecimal as
// ".%03x" writes it (three digits, or four without a leading zero).
bool is_zone_extension(const std::string& extension) {
    if (extension.empty() || extension[0] != '.') return false;
    const size_t digits = extension.size() - 1;
    if (digits != 3 && digits != 4) return false;
    if (digits == 4 && extension[1] == '0') return false;
    for (size_t i = 1; i < extension.size(); ++i) {
        const char c = extension[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The value of count hexadecimal digits at text, or -1 when they are not.
long hex_value(const std::string& text, size_t at, size_t count) {
    if (at + count > text.size()) return -1;
    long value = 0;
    for (size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Eight hexadecimal digits and a full stop: a base name's last part.
bool is_base_of(const std::string& name) { return hex_value(name, 0, 8) >= 0 && name.size() > 8 && name[8] == '.'; }

}  // namespace

bool address_of_outbound_name(int16_t main_zone, const std::string& zone_extension, const std::string& point_dir,
                              const std::string& name, FtnAddress& address) {
    FtnAddress a;
    if (zone_extension.empty()) {
        a.zone = main_zone;
    } else {
        if (!is_zone_extension(zone_extension)) return false;
        a.zone = int16_t(uint16_t(hex_value(zone_extension, 1, zone_extension.size() - 1)));
    }
    if (!is_base_of(name)) return false;
    const std::string& node_name = point_dir.empty() ? name : point_dir;
    if (!point_dir.empty()) {
        // nnnnnnnn.pnt, and the file's eight digits are the point.
        if (point_dir.size() != 12 || !is_base_of(point_dir) || !equal_ignoring_case(point_dir.substr(9), "pnt"))
            return false;
        const long point = hex_value(name, 0, 8);
        if (point > 0xFFFF) return false;
        a.point = int16_t(uint16_t(point));
    } else {
        a.point = 0;
    }
    a.net = int16_t(uint16_t(hex_value(node_name, 0, 4)));
    a.node = int16_t(uint16_t(hex_value(node_name, 4, 4)));
    address = a;
    return true;
}

bool is_zone_directory_name(const std::string& outbound_name, const std::string& name) {
    return name.size() > outbound_name.size() && starts_with_ignoring_case(name, outbound_name) &&
           is_zone_extension(name.substr(outbound_name.size()));
}

bool lies_inside_outbound(const Settings& settings, const std::string& path) {
    if (settings.outbound_path.empty()) return false;
    if (platform::path_is_inside(settings.outbound_path, path)) return true;
    // Below a zone directory: the outbound's path, a zone extension, a
    // separator, then more.
    const std::string outbound = platform::normalise_path(settings.outbound_path);
    const std::string file = platform::normalise_path(path);
    if (outbound == "." || outbound.back() == platform::separator) return false;   // no name to extend
    if (file.size() <= outbound.size() || file[outbound.size()] != '.' || !starts_with_ignoring_case(file, outbound))
        return false;
    const size_t end = file.find(platform::separator, outbound.size());
    if (end == std::string::npos || end + 1 == file.size()) return false;
    return is_zone_extension(file.substr(outbound.size(), end - outbound.size())) &&
           platform::path_is_inside(file.substr(0, end), file);
}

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
