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

void HubIndex::find_hub(FtnAddress& address, int16_t* hub_found, bool* own_hub_found) {
    if (!loaded_) load();
    int16_t hub = 0;
    auto it = std::lower_bound(entries_.begin(), entries_.end(), address, [](const Entry& e, const FtnAddress& a) {
        return key_less(e.zone, e.net, e.node, a.zone, a.net, a.node);
    });
    if (it != entries_.end() && it->zone == address.zone && it->net == address.net && it->node == address.node)
        hub = it->hub;

    // When the hub is one of our own nodes, the mail goes straight to the
    // destination node.
    const bool own_hub = is_own_node(settings_, FtnAddress{address.zone, address.net, hub, 0});
    if (!own_hub) address.node = hub;
    address.point = 0;
    if (hub_found) *hub_found = hub;
    if (own_hub_found) *own_hub_found = own_hub;
}

Flavour resolve_route(const Settings& settings, HubIndex& hubs, FtnAddress& address, RuleKind kind,
                      RouteTrace* trace) {
    using Reason = RouteTrace::Reason;
    auto decided = [&](Reason reason, Flavour f) {
        if (trace) trace->reason = reason;
        return f;
    };
    Flavour flavour = Flavour::None;
    for (const FtnAddress& own : settings.addresses) {
        if (!address_in_use(own) || !same_node(own, address)) continue;
        if (own.point == address.point) return decided(Reason::OwnAddress, Flavour::Hold);   // this system itself
        if (own.point == 0) flavour = settings.mypoints_flavour;   // a point of an own node
    }
    if (trace) {
        trace->mypoints = flavour != Flavour::None;
        for (const RouteRule& rule : settings.route_rules)
            if (rule.kind == kind && rule_matches(rule, address, flavour)) trace->covering.push_back(&rule);
    }

    const RouteRule* chosen = nullptr;
    Reason reason = Reason::Rule;
    for (auto rule = settings.route_rules.rbegin(); rule != settings.route_rules.rend() && !chosen; ++rule)
        if (rule->kind == kind && rule_matches(*rule, address, flavour)) chosen = &*rule;
    if (!chosen) {
        if (kind == FileRule) return decided(Reason::NoFileRule, Flavour::None);
        if (flavour != Flavour::None) return decided(Reason::MyPoints, flavour);
        // The first rule of the file is the default route. Without any
        // rule the mail stays addressed to its destination, undecided.
        if (settings.route_rules.empty()) return decided(Reason::NoRules, Flavour::None);
        chosen = &settings.route_rules.front();
        reason = Reason::DefaultRule;
    }
    if (trace) {
        trace->chosen = chosen;
        trace->hub_routed = chosen->target.zone == kAny;
    }

    if (chosen->target.zone == kAny)
        hubs.find_hub(address, trace ? &trace->hub : nullptr, trace ? &trace->own_hub : nullptr);
    else
        address = chosen->target;
    return decided(reason, chosen->flavour);
}

void apply_change_rules(const Settings& settings, const FtnAddress& target, Flavour& flavour, RouteTrace* trace) {
    for (auto rule = settings.change_rules.rbegin(); rule != settings.change_rules.rend(); ++rule) {
        if (mask_matches(rule->mask, target)) {
            flavour = rule->flavour;
            if (trace) trace->change = &*rule;
            return;
        }
    }
}

Flavour route_message(const Settings& settings, HubIndex& hubs, const MessageMarks& marks, FtnAddress& target,
                      RouteTrace* trace) {
    Flavour flavour = Flavour::None;
    // Mail written here carries its own flavour and goes straight to its
    // destination; mail in transit is routed.
    if (marks.local) {
        if (marks.crash) {
            flavour = Flavour::Crash;
            if (settings.crash_boss && !is_own_node(settings, target)) {
                if (trace) trace->crash_boss = target.point != 0;
                target.point = 0;
            }
        } else if (marks.flag_imm) {
            flavour = Flavour::Immediate;
        } else if (marks.hold) {
            flavour = Flavour::Hold;
        } else if (marks.request || marks.flag_dir) {
            flavour = Flavour::Direct;
        }
        if (trace && flavour != Flavour::None) trace->reason = RouteTrace::Reason::OwnFlavour;
    }
    if (flavour == Flavour::None) {
        flavour = resolve_route(settings, hubs, target, marks.attach ? FileRule : NetmailRule, trace);
        // A file attach that no FILE rule covers waits for its destination.
        if (flavour == Flavour::None) flavour = Flavour::Hold;
    }
    if (!marks.attach && !marks.request) apply_change_rules(settings, target, flavour, trace);
    if (int(flavour) < int(Flavour::Normal) || int(flavour) > int(Flavour::Immediate)) flavour = Flavour::Hold;
    return flavour;
}

bool route_covers(const Settings& settings, const FtnAddress& dest, bool attach) {
    for (const RouteRule& rule : settings.route_rules) {
        if (rule.kind == FileRule && !attach) continue;
        int count = std::clamp<int>(rule.mask_count, 0, int(rule.masks.size()));
        for (int i = 0; i < count; ++i)
            if (mask_matches(rule.masks[size_t(i)], dest)) return true;
    }
    return false;
}
