// Route resolution at packing time: the node that carries a message and
// its flavour, hub lookup through the nodelist index, flavour changes.
#pragma once

#include <vector>

#include "config/settings.h"
#include "base/report.h"

// The nodelist index held in memory, loaded once per run on first use.
// Lookups give the same hubs as walking the file: the first block of a zone
// and net counts, and within it the last entry for a node wins.
class HubIndex {
public:
    HubIndex(const Settings& settings, Log& log) : settings_(settings), log_(log) {}
    // Replaces node and point of address by those of the node that receives
    // hub-routed mail for it. Fatal "Can't find nodelist index" when the
    // index file does not exist.
    void find_hub(FtnAddress& address);

private:
    void load();
    const Settings& settings_;
    Log& log_;
    bool loaded_ = false;
    // Implementation detail of the loader (sorted lookup table).
    struct Entry {
        int16_t zone, net, node, hub;
    };
    std::vector<Entry> entries_;
};

// Sets address to the route target and returns the flavour; None only for
// a file attach (kind FileRule) that no FILE rule covers.
Flavour resolve_route(const Settings& settings, HubIndex& hubs, FtnAddress& address, RuleKind kind);
// The flavour of the last change rule (in file order) matching target.
void apply_change_rules(const Settings& settings, const FtnAddress& target, Flavour& flavour);
