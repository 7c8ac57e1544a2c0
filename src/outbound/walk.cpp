// The walk over the outbound layout shared by the rescan and the arcmail
// mover.
#include "outbound/walk.h"

#include "outbound/naming.h"
#include "platform/platform.h"
#include "base/report.h"

void walk_outbound(const Settings& settings, const std::function<void(const std::string& dir)>& visit,
                   OutboundWalk mode) {
    const bool remove_empty = mode == OutboundWalk::RemoveEmpty && !settings.demo_mode;
    if (settings.outbound_path.empty()) return;
    // The spelling on disk, found once: every directory handed on (and
    // shown in reports) is named as it lies there.
    const std::string outbound = platform::resolve(settings.outbound_path);
    const size_t slash = platform::last_separator(outbound);
    const std::string base = slash == std::string::npos ? outbound : outbound.substr(slash + 1);

    platform::DirSearch zones(outbound + ".*", true);
    platform::DirEntry zone;
    while (zones.next(zone)) {
        if (!zone.is_dir) continue;
        // The outbound itself, or one of its zone folders (its name plus a
        // zone extension; an outbound whose name holds a '.' is no zone
        // folder). Nothing else beside it is walked: a backup "out.bak" is
        // the sysop's.
        if (!equal_ignoring_case(zone.name, base) && !is_zone_directory_name(base, zone.name)) continue;
        const std::string extension = zone.name.substr(base.size());
        const std::string dir = outbound + extension;
        const std::string zone_dir = dir + platform::separator;
        visit(zone_dir);

        platform::DirSearch points(zone_dir + "????????.pnt", true);
        platform::DirEntry point;
        while (points.next(point)) {
            if (!point.is_dir) continue;
            visit(zone_dir + point.name + platform::separator);
            if (remove_empty) platform::remove_dir(zone_dir + point.name);   // kept when not empty
        }
        if (!extension.empty() && remove_empty) platform::remove_dir(dir);
    }
}
