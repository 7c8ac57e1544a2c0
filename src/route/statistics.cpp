// Writes the route table, each rule's target and the destinations it
// covers, to kivroute.log in the current directory.
#include "route/statistics.h"

#include "platform/platform.h"
#include "base/report.h"

void write_route_statistics(const Settings& settings) {
    static const char* const name = "kivroute.log";
    platform::File file;
    if (!file.open(name, "w")) {
        print_system_error(name);
        return;
    }
    file.printf("\n*** ROUTE STATISTIC ***\n\nTotal route rules: %d", int(settings.route_rules.size()));
    for (const RouteRule& rule : settings.route_rules) {
        const FtnAddress& t = rule.target;
        file.printf("\n\nTarget: %d:%d/%d.%d, nodes: %d\n", t.zone, t.net, t.node, t.point, rule.mask_count);
        // The heading above prints mask_count as stored, but the loop runs on a copy held between
        // 0 and the size of the masks array, so a count out of range cannot index past it.
        int count = rule.mask_count < 0 ? 0 : rule.mask_count > int(rule.masks.size()) ? int(rule.masks.size())
                                                                                        : rule.mask_count;
        for (int j = 0; j < count; ++j) {
            const AddressMask& m = rule.masks[size_t(j)];
            // Starts a new line before masks 0, 4, 8 and so on: six masks print as four and two.
            if (j % 4 == 0) file.printf("\n");
            file.printf("   %d:%d/%d.%d", m.zone, m.net, m.node, m.point);
        }
    }
    file.printf("\n\n");
    // The prints are not checked one by one, so a failed close is the only sign of trouble after
    // opening.
    if (!file.close()) print_system_error(name);
}
