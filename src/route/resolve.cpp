// Route resolution at packing time: the rule that routes a destination,
// the hub of a node from the nodelist index, flavour changes.
#include "route/resolve.h"

#include <algorithm>
#include <set>
#include <utility>

#include "nodelist/node_index.h"
#include "base/lines.h"

namespace {

bool same_node(const FtnAddress& a, const FtnAddress& b) {
    return a.zone == b.zone && a.net == b.net && a.node == b.node;
}

// The point matches when equal; a wildcard point only while no flavour has
// been decided, so that with MYPOINTS set the points of an own node are
// routed only by masks that name them.
bool rule_mask_matches(const AddressMask& m, const FtnAddress& a, Flavour flavour) {
    return (m.zone == kAny || m.zone == a.zone) && (m.net == kAny || m.net == a.net) &&
           (m.node == kAny || m.node == a.node) &&
           (m.point == a.point || (m.point == kAny && flavour == Flavour::None));
}

bool rule_matches(const RouteRule& rule, const FtnAddress& a, Flavour flavour) {
    int count = std::clamp<int>(rule.mask_count, 0, int(rule.masks.size()));
    for (int i = 0; i < count; ++i)
        if (rule_mask_matches(rule.masks[size_t(i)], a, flavour)) return true;
    return false;
}

bool key_less(int16_t z1, int16_t n1, int16_t d1, int16_t z2, int16_t n2, int16_t d2) {
    if (z1 != z2) return z1 < z2;
    if (n1 != n2) return n1 < n2;
    return d1 < d2;
}

}  // namespace

// The index is read once into a table sorted by zone, net and node that
// holds, for every node of the first block of its net, the hub of its last
// entry in that block: what a walk of the file would find for each node.
void HubIndex::load() {
    loaded_ = true;
    if (path_status(settings_.node_index_path) == 1) fatal(log_, "Can't find nodelist index");
    std::vector<NetBlock> blocks;
    read_node_index(settings_.node_index_path, blocks);   // unreadable: no hubs, mail goes to the hosts

    std::set<std::pair<int16_t, int16_t>> seen;
    for (const NetBlock& block : blocks) {
        if (!seen.insert({block.zone, block.net}).second) continue;   // only the first block counts
        for (const NodeEntry& e : block.entries) entries_.push_back({block.zone, block.net, e.node, e.hub});
    }
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return key_less(a.zone, a.net, a.node, b.zone, b.net, b.node);
    });
    // Of equal keys the stable sort keeps file order: keep the last.
    std::vector<Entry> unique;
    unique.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (i + 1 < entries_.size() && !key_less(e.zone, e.net, e.node, entries_[i + 1].zone, entries_[i + 1].net,
                                                 entries_[i + 1].node))
            continue;
        unique.push_back(e);
    }
    entries_.swap(unique);
}

void HubIndex::find_hub(FtnAddress& address) {
    if (!loaded_) load();
    int16_t hub = 0;
    auto it = std::lower_bound(entries_.begin(), entries_.end(), address, [](const Entry& e, const FtnAddress& a) {
        return key_less(e.zone, e.net, e.node, a.zone, a.net, a.node);
    });
    if (it != entries_.end() && it->zone == address.zone && it->net == address.net && it->node == address.node)
        hub = it->hub;

    // When the hub is one of our own nodes, the mail goes straight to the
    // destination node.
    if (!is_own_node(settings_, FtnAddress{address.zone, address.net, hub, 0})) address.node = hub;
    address.point = 0;
}

Flavour resolve_route(const Settings& settings, HubIndex& hubs, FtnAddress& address, RuleKind kind) {
    Flavour flavour = Flavour::None;
    for (const FtnAddress& own : settings.addresses) {
        if (!address_in_use(own) || !same_node(own, address)) continue;
        if (own.point == address.point) return Flavour::Hold;   // mail for this system itself
        if (own.point == 0) flavour = settings.mypoints_flavour;   // a point of an own node
    }

    const RouteRule* chosen = nullptr;
    for (auto rule = settings.route_rules.rbegin(); rule != settings.route_rules.rend() && !chosen; ++rule)
        if (rule->kind == kind && rule_matches(*rule, address, flavour)) chosen = &*rule;
    if (!chosen) {
        if (kind == FileRule) return Flavour::None;
        if (flavour != Flavour::None) return flavour;
        // The first rule of the file is the default route. Without any
        // rule the mail stays addressed to its destination, undecided.
        if (settings.route_rules.empty()) return Flavour::None;
        chosen = &settings.route_rules.front();
    }

    if (chosen->target.zone == kAny)
        hubs.find_hub(address);
    else
        address = chosen->target;
    return chosen->flavour;
}

void apply_change_rules(const Settings& settings, const FtnAddress& target, Flavour& flavour) {
    for (auto rule = settings.change_rules.rbegin(); rule != settings.change_rules.rend(); ++rule) {
        if (mask_matches(rule->mask, target)) {
            flavour = rule->flavour;
            return;
        }
    }
}
