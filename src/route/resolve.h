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
    // index file does not exist. hub (when given) receives the hub the
    // index names, 0 when it names none; own_hub whether that is our node.
    void find_hub(FtnAddress& address, int16_t* hub = nullptr, bool* own_hub = nullptr);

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

// Why a message goes where it goes: filled by the decisions below when
// asked for, for the operator's questions. The decisions are the same with
// or without it.
struct RouteTrace {
    enum class Reason {
        OwnAddress,    // mail for this system itself: Hold, not routed
        Rule,          // the last covering rule of the file
        DefaultRule,   // no rule covers it: the first rule of the file
        MyPoints,      // a point of an own node, MYPOINTS, no rule names it
        NoFileRule,    // a file attach that no FILE rule covers: held
        NoRules,       // the route file holds no rule at all
        OwnFlavour,    // mail written here with a flavour of its own
    };
    Reason reason = Reason::NoRules;
    bool mypoints = false;                     // MYPOINTS decided the point rule
    std::vector<const RouteRule*> covering;    // rules of the kind asked, file order
    const RouteRule* chosen = nullptr;
    bool hub_routed = false;                   // the chosen rule routes to the hub
    int16_t hub = 0;                           // hub from the index, 0 for none
    bool own_hub = false;                      // ... which is an own node
    bool crash_boss = false;                   // CRASHBOSS sent it to the boss node
    const ChangeRule* change = nullptr;        // the change rule that set the flavour
};

// Sets address to the route target and returns the flavour; None only for
// a file attach (kind FileRule) that no FILE rule covers.
Flavour resolve_route(const Settings& settings, HubIndex& hubs, FtnAddress& address, RuleKind kind,
                      RouteTrace* trace = nullptr);
// The flavour of the last change rule (in file order) matching target.
void apply_change_rules(const Settings& settings, const FtnAddress& target, Flavour& flavour,
                        RouteTrace* trace = nullptr);

// What the packer needs to know of a message to route it: its attributes
// and FLAGS kludge, as plain marks.
struct MessageMarks {
    bool local = false;      // written on this system
    bool crash = false;
    bool hold = false;
    bool attach = false;     // file attached
    bool request = false;    // file request
    bool flag_imm = false;   // FLAGS IMM
    bool flag_dir = false;   // FLAGS DIR
};

// The packer's whole decision for one message: mail written here with a
// flavour of its own goes straight to its destination (CRASHBOSS: crash
// mail for another node's point to its boss); all other mail is routed,
// a file attach by the FILE rules (held when none covers it); then the
// change rules, except for attaches and requests. Sets target to the node
// that receives the message and returns its flavour (Normal to Immediate).
Flavour route_message(const Settings& settings, HubIndex& hubs, const MessageMarks& marks, FtnAddress& target,
                      RouteTrace* trace = nullptr);

// Whether some rule covers a destination, as the message processor asks
// before it takes a message in: netmail by any netmail rule, a file attach
// by any rule. Wildcard points match here.
bool route_covers(const Settings& settings, const FtnAddress& destination, bool attach);
