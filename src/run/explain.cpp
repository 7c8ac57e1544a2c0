// --explain: for each address, why its mail goes where it goes. The
// decisions are the packer's own (route_message with a trace), shown in
// the notation of the route file with line numbers and EVENT blocks.
#include <cstdio>
#include <string>
#include <vector>

#include "config/address.h"
#include "nodelist/nodelist.h"
#include "outbound/busy.h"
#include "outbound/naming.h"
#include "outbound/rescan.h"
#include "platform/platform.h"
#include "route/resolve.h"
#include "run/inspect.h"

namespace {

// Writes the point even when it is 0, so node 2:5020/1042 comes out as 2:5020/1042.0.
std::string address_text(const FtnAddress& a) {
    char text[64];
    std::snprintf(text, sizeof text, "%d:%d/%d.%d", a.zone, a.net, a.node, a.point);
    return text;
}

// The route file's lines as the reader numbers them (a long line arrives
// as several reads), without line ends.
std::vector<std::string> route_file_lines(const Settings& s) {
    std::vector<std::string> lines;
    platform::File file;
    if (!file.open(s.route_path, "r")) return lines;
    // The size decides where a long line is split, and each piece counts as a line of its own. A
    // size other than the reader's would shift the numbers after a long line.
    char line[128];
    while (file.read_line(line, sizeof line)) lines.push_back(shown_line(line));
    return lines;
}

// Explains one destination at a time. explain() asks route_message() for the decisions and hands
// the traces it fills to show_rules() and show_hub(), while show_outcome() turns a target and a
// flavour into an outbound file name. The hub index and the route file's text are set up once, in
// the constructor. The Inspection is held by reference and must outlive the object.
class Explainer {
public:
    Explainer(Inspection& in) : s_(in.settings), in_(in), hubs_(in.settings, in.log), lines_(route_file_lines(s_)) {}
    void explain(const FtnAddress& destination);

private:
    std::string line_text(int16_t line) const {
        if (line <= 0 || size_t(line) > lines_.size()) return "";
        std::string text = lines_[size_t(line - 1)];
        size_t start = text.find_first_not_of(" \t");
        return start == std::string::npos ? "" : text.substr(start);
    }
    std::string block_text(const RouteOrigin& origin) const {
        if (origin.event_line == 0) return "";
        for (const EventBlock& e : s_.event_blocks)
            if (e.line == origin.event_line) return "  [EVENT block of line " + std::to_string(e.line) + ": " + e.text + "]";
        return "";
    }
    void show_origin(const char* label, const RouteOrigin& origin) const {
        platform::console_printf("     %-5s %4d: %s%s\n", label, origin.line, line_text(origin.line).c_str(),
                                 block_text(origin).c_str());
    }
    void show_rules(const RouteTrace& trace, RuleKind kind) const;
    void show_hub(const FtnAddress& destination, const RouteTrace& trace) const;
    void show_outcome(const char* what, const FtnAddress& target, Flavour flavour, bool attach) const;

    // The order of these members counts: they are initialised as declared here, and lines_ is read
    // through s_. With lines_ above s_, the constructor would use a reference that is not yet
    // bound.
    const Settings& s_;
    Inspection& in_;
    HubIndex hubs_;
    std::vector<std::string> lines_;
};

// Serves the netmail trace and the file attach trace alike. kind changes just the heading; the
// covering rules and the reason come from the trace.
void Explainer::show_rules(const RouteTrace& trace, RuleKind kind) const {
    const char* what = kind == FileRule ? "FILE rules" : "Route rules";
    if (trace.covering.empty()) {
        platform::console_printf("   %s covering it: none\n", what);
    } else {
        platform::console_printf("   %s covering it:\n", what);
        for (const RouteRule* rule : trace.covering) show_origin("line", rule->origin);
    }
    using Reason = RouteTrace::Reason;
    // trace.chosen is read only where a rule decided, for Reason::Rule and Reason::DefaultRule.
    // Other cases must not rely on it.
    switch (trace.reason) {
    case Reason::Rule:
        platform::console_printf("   Wins: line %d, the last rule in the file that covers it\n", trace.chosen->origin.line);
        break;
    case Reason::DefaultRule:
        platform::console_printf("   Wins: line %d, the first rule of the file, the default route when no rule "
                                 "covers a destination\n",
                                 trace.chosen->origin.line);
        break;
    case Reason::MyPoints:
        platform::console_printf("   Wins: MYPOINTS %s: a point of this node goes straight to the point, as no rule "
                                 "names the point itself\n",
                                 upper_ascii(flavour_name(s_.mypoints_flavour)).c_str());
        break;
    case Reason::NoFileRule:
        platform::console_printf("   Wins: none: a file attach that no FILE rule covers waits on hold for its "
                                 "destination\n");
        break;
    case Reason::NoRules:
        platform::console_printf("   Wins: none: the route file holds no rule; the mail stays addressed to its "
                                 "destination, on hold\n");
        break;
    case Reason::OwnAddress:
    case Reason::OwnFlavour:
        break;
    }
    if (trace.mypoints && trace.reason == Reason::Rule)
        platform::console_printf("   (a point of this node: with MYPOINTS only rules that name the point count)\n");
}

// The hub lies in the destination's own zone and net: for 2:5020/1042 a trace.hub of 50 gives
// 2:5020/50.0, and 0 gives 2:5020/0.0, the net's host. Mail that is not hub routed prints nothing
// here.
void Explainer::show_hub(const FtnAddress& destination, const RouteTrace& trace) const {
    if (!trace.hub_routed) return;
    const FtnAddress hub{destination.zone, destination.net, trace.hub, 0};
    if (trace.hub == 0)
        platform::console_printf("   Hub: the index lists it under no hub: to the net's host %s\n",
                                 address_text(hub).c_str());
    else if (trace.own_hub)
        platform::console_printf("   Hub: %s, which is this node: straight to the node itself\n",
                                 address_text(hub).c_str());
    else
        platform::console_printf("   Hub: %s\n", address_text(hub).c_str());
    if (in_.index_fresh)
        platform::console_printf("   (from a fresh compile of the nodelist: node_idx.kiv is not current)\n");
    // The list is searched without the point, so for a point the line of its boss node is quoted.
    NodelistPlace place;
    if (s_.nodelist_path.empty() ||
        !find_nodelist_place(s_.nodelist_path, destination.zone, destination.net, destination.node, place)) {
        platform::console_printf("   Nodelist: %s is not listed\n", address_text({destination.zone, destination.net,
                                                                                  destination.node, 0}).c_str());
        return;
    }
    const std::string list = shown_path(s_.nodelist_path);
    platform::console_printf("   Nodelist %s line %ld: %s\n", list.c_str(), place.node_line, place.node_text.c_str());
    // When both numbers are equal, the hub's line is the one just printed and is not shown twice.
    if (place.hub_line != place.node_line)
        platform::console_printf("     under line %ld: %s\n", place.hub_line, place.hub_text.c_str());
}

// The extension comes from flow_extensions for a file attach and from packet_extensions for other
// mail. The int value of Flavour is the index in both tables, so the enum and the tables must keep
// the same order.
void Explainer::show_outcome(const char* what, const FtnAddress& target, Flavour flavour, bool attach) const {
    Flavour shown = flavour;
    // The flag is looked up as the program runs, even when --at asks about another time. It
    // changes only the file name: the routed flavour is still printed after the address, and a
    // file attach moves from the flow file to the busy packet.
    const bool busy = busy_flag_exists(s_, target);
    if (busy) shown = Flavour::Busy;
    const std::string base = outbound_base_name(s_, target, false);
    std::string file;
    if (attach && !busy)
        file = base + platform::name_case(flow_extensions[int(shown)]) + " (flow file; the message in a new .pkt named in it)";
    else
        file = base + platform::name_case(packet_extensions[int(shown)]);
    platform::console_printf("   %-14s via %s, %s -> %s\n", what, address_text(target).c_str(), flavour_name(flavour),
                             file.c_str());
    if (busy)
        platform::console_printf("   %-14s (a busy flag for %s is present now: it would wait in a .but packet)\n", "",
                                 address_text(target).c_str());
}

// Routes the destination three times, as plain netmail, as a local crash message and as a file
// attach, since the marks can change target and flavour. DENY and NOREPACK are looked up for the
// destination as given, CHANGE for the target that routing chose.
void Explainer::explain(const FtnAddress& destination) {
    platform::console_printf("\n " KIV_PROGRESS " %s\n", address_text(destination).c_str());

    RouteTrace netmail;
    // route_message() takes the destination in this variable and leaves the target in it, so it
    // gets a copy. The crash and attach calls below start from fresh copies for the same reason.
    FtnAddress target = destination;
    Flavour flavour = route_message(s_, hubs_, MessageMarks{}, target, &netmail);
    if (netmail.reason == RouteTrace::Reason::OwnAddress) {
        platform::console_printf("   An address of this system: netmail to it stays in the netmail folder and is "
                                 "not packed\n");
        return;
    }

    // What the message processor refuses before any routing.
    bool refused = false;
    // deny_masks and deny_origins run in parallel: the origin at i belongs to the mask at i. Every
    // matching mask is listed, with the heading before the first.
    for (size_t i = 0; i < s_.deny_masks.size(); ++i) {
        if (!mask_matches(s_.deny_masks[i], destination)) continue;
        if (!refused) platform::console_printf("   DENY: new netmail to it is refused (delivery denied)%s:\n",
                                               s_.badmail_path.empty() ? "" : " and moved to BADMAIL");
        refused = true;
        show_origin("line", s_.deny_origins[i]);
    }
    if (!refused) platform::console_printf("   DENY: none\n");
    if (!route_covers(s_, destination, false))
        platform::console_printf("   No rule covers it: new netmail to it is refused (invalid destination); mail "
                                 "already in the outbound takes the route below\n");

    show_rules(netmail, NetmailRule);
    show_hub(destination, netmail);

    // Change rules are matched against the target.
    bool any_change = false;
    for (const ChangeRule& rule : s_.change_rules) {
        if (!mask_matches(rule.mask, target)) continue;
        if (!any_change)
            platform::console_printf("   CHANGE rules for the target %s (the last one sets the flavour):\n",
                                     address_text(target).c_str());
        any_change = true;
        show_origin("line", rule.origin);
    }
    if (!any_change) platform::console_printf("   CHANGE: none for the target %s\n", address_text(target).c_str());

    // Whether a block is active was judged at loading, for the --at time or for now.
    std::vector<std::string> inactive;
    for (const EventBlock& e : s_.event_blocks)
        if (!e.active) inactive.push_back(std::to_string(e.line));
    if (!inactive.empty()) {
        std::string list;
        for (const std::string& l : inactive) list += (list.empty() ? "" : ", ") + l;
        platform::console_printf("   Not in force at this time: the EVENT blocks of line%s %s\n",
                                 inactive.size() > 1 ? "s" : "", list.c_str());
    }

    // Mail waiting in the outbound for this address.
    const int held = norepack_mask_for(s_, outbound_base_name(s_, destination, false) + "out");
    // held is also the index into norepack_origins. Index 0 is a valid mask, so only a negative
    // number means none.
    if (held >= 0) {
        platform::console_printf("   NOREPACK: packets waiting for it in the outbound stay as they are:\n");
        show_origin("line", s_.norepack_origins[size_t(held)]);
    } else {
        platform::console_printf("   NOREPACK: none; packets waiting for it are repacked by each run\n");
    }

    show_outcome("Netmail:", target, flavour, false);

    MessageMarks crash;
    crash.local = crash.crash = true;
    RouteTrace crash_trace;
    FtnAddress crash_target = destination;
    Flavour crash_flavour = route_message(s_, hubs_, crash, crash_target, &crash_trace);
    show_outcome("Crash message:", crash_target, crash_flavour, false);
    if (crash_trace.crash_boss) platform::console_printf("   %-14s (CRASHBOSS: to the point's boss node)\n", "");
    if (crash_trace.change)
        platform::console_printf("   %-14s (flavour from the CHANGE rule of line %d)\n", "", crash_trace.change->origin.line);

    MessageMarks attach;
    attach.attach = true;
    RouteTrace attach_trace;
    FtnAddress attach_target = destination;
    Flavour attach_flavour = route_message(s_, hubs_, attach, attach_target, &attach_trace);
    // The FILE rules are shown this late because they come from attach_trace, which is filled by
    // the call just above.
    show_rules(attach_trace, FileRule);
    show_outcome("File attach:", attach_target, attach_flavour, true);
}

}  // namespace

std::string mask_text(const AddressMask& m) {
    auto field = [](int16_t v) { return v == kAny ? std::string("*") : std::to_string(v); };
    if (m.zone == kAny && m.net == kAny && m.node == kAny && m.point == kAny) return "*";
    std::string text = field(m.zone) + ":" + field(m.net) + "/" + field(m.node);
    if (m.point == kHubMarker) return text + "#";
    if (m.point == kAny && m.node == kAny) return text;
    return text + "." + field(m.point);
}

// The names stand in the order of Flavour's values, and the queue listing casts its extension
// indexes to Flavour to use them. A value outside 0 to 6 gives "?" instead of a read past the
// table.
const char* flavour_name(Flavour flavour) {
    static const char* const names[] = {"none", "normal", "crash", "hold", "direct", "immediate", "busy"};
    int i = int(flavour);
    return i >= 0 && i < 7 ? names[i] : "?";
}

// Faults in the configuration and unreadable addresses set status 1, but the remaining addresses
// are still explained.
int run_explain(const Options& options, const char* argv0) {
    Inspection in;
    const time_t when = options.at.empty() ? platform::now() : options.at_time;
    load_for_inspection(in, options, argv0, when);
    int status = 0;
    if (in.faults() != 0) {
        platform::console_printf("\n " KIV_PROGRESS " The configuration has errors (above): a run would stop at "
                                 "start-up. What follows is what the rules read say.\n");
        status = 1;
    }
    platform::console_printf("\n " KIV_PROGRESS " Routes as the packer decides them %s%s\n",
                             options.at.empty() ? "now, " : "at ", options.at.empty() ? platform::time_text(when).c_str()
                                                                                      : options.at.c_str());
    Explainer explainer(in);
    for (const std::string& text : options.addresses) {
        FtnAddress a;
        // One real address is needed, so a negative zone, net or node is turned away. The point
        // alone may be kNotWritten, which then becomes 0, the node itself.
        if (parse_address(text.c_str(), a, in.settings.main_address()) != 0 || a.zone < 0 || a.net < 0 ||
            a.node < 0 || (a.point < 0 && a.point != kNotWritten)) {
            print_error(in.log, ("Bad address: " + text + " (one address, as 2:5020/1042 or 2:5020/1042.3)").c_str());
            status = 1;
            continue;
        }
        if (a.point == kNotWritten) a.point = 0;
        explainer.explain(a);
    }
    platform::console_flush();
    return status;
}
