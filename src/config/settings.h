// The settings of one run: the configuration file's values, the working
// file names and the route tables. One instance per run, built by the run
// driver and passed by reference to every phase.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A FidoNet 4D address, printed "%d:%d/%d.%d".
struct FtnAddress {
    int16_t zone = 0;
    int16_t net = 0;
    int16_t node = 0;
    int16_t point = 0;
    bool operator==(const FtnAddress&) const = default;
};

// The same four fields as a mask: -1 any value, -2 not written, -3 the hub
// marker (point only). -2 and -3 match no address.
using AddressMask = FtnAddress;

constexpr int16_t kAny = -1;
constexpr int16_t kNotWritten = -2;
constexpr int16_t kHubMarker = -3;

// True when each field of the mask equals the address's or is -1.
inline bool mask_matches(const AddressMask& m, const FtnAddress& a) {
    return (m.zone == kAny || m.zone == a.zone) && (m.net == kAny || m.net == a.net) &&
           (m.node == kAny || m.node == a.node) && (m.point == kAny || m.point == a.point);
}

// Outbound flavours; the numbers index the extension tables of the outbound.
enum class Flavour : int16_t { None = 0, Normal = 1, Crash = 2, Hold = 3, Direct = 4, Immediate = 5, Busy = 6 };

enum RuleKind : int16_t { NetmailRule = 0, FileRule = 1 };

struct MoveRule {
    int16_t rule_type = 0;       // 1 MOVEFROM, 2 MOVETO, 3 MOVESUBJ, 4 MOVETRANSIT
    int16_t pattern_count = 0;   // 0 to 9
    int16_t next_number = 0;     // run-time cache of the next message number to try
    std::string folder;          // upper case, no trailing separator
    std::array<std::string, 10> patterns;  // upper case, at most 31 characters each
};

// Where a route-file entry came from, for the reports that explain a
// route: its line and the EVENT line that begins its block (0 before the
// first EVENT line).
struct RouteOrigin {
    int16_t line = 0;
    int16_t event_line = 0;
};

struct RouteRule {
    Flavour flavour = Flavour::None;
    int16_t mask_count = 0;      // 0 to 19
    RuleKind kind = NetmailRule;
    FtnAddress target;           // all -1 for a hub rule
    std::array<AddressMask, 32> masks{};
    RouteOrigin origin;
};

struct ChangeRule {
    Flavour flavour = Flavour::None;
    AddressMask mask;
    RouteOrigin origin;
};

// An EVENT line of the route file and whether its block applies this run.
struct EventBlock {
    int16_t line = 0;
    bool active = false;
    std::string text;   // the line as normalised
};

// An address or mask whose text holds characters that the notation does
// not use, and what it was read as. A run goes on with that reading;
// --check reports it.
struct OddAddress {
    bool route_file = false;   // else the configuration file
    int line = 0;
    std::string text;          // the word as written
    AddressMask reading;
};

struct PollEntry {
    Flavour flavour = Flavour::None;
    FtnAddress address;
};

// Table limits that the readers enforce.
constexpr int kMaxAddresses = 32;
constexpr int kMaxNetmailFolders = 20;
constexpr int kMaxFilePaths = 10;
constexpr int kMaxMoveRules = 64;
constexpr int kMaxRouteRules = 240;
constexpr int kMaxRuleMasks = 19;
constexpr int kMaxChangeRules = 256;
constexpr int kMaxPolls = 256;
constexpr int kMaxNorepack = 256;
constexpr int kMaxDeny = 64;
constexpr size_t kMaxPath = 127;

struct Settings {
    // Working files (beside the program unless the operator named them).
    std::string program_path;    // lower case
    std::string config_path = "config.kiv";
    std::string route_path = "route.kiv";
    std::string bundle_path = "bundle.kiv";
    std::string scaninfo_path = "scaninfo.kiv";
    std::string node_index_path = "node_idx.kiv";
    std::string log_path = "kiv.log";

    // The node's addresses; the first is the main address. An entry whose
    // net is 0 is free and is no one's (see address_in_use).
    std::array<FtnAddress, kMaxAddresses> addresses{};

    // Folders of stored messages, in configuration order (upper case).
    std::vector<std::string> netmail_folders;
    std::string outbound_path;
    std::string hold_path;
    std::string nodelist_path;
    std::string badmail_path;
    int16_t badmail_next_number = 0;       // run-time cache, as MoveRule::next_number
    std::vector<std::string> file_paths;   // at most 10
    std::vector<MoveRule> move_rules;      // at most 64

    int16_t scan_info = 1;       // 0 after STUPID
    int16_t demo_mode = 0;
    int16_t kill_sent = 0;       // 0 NONE, 1 TRANSIT, 2 LOCAL, 3 ALL
    int16_t no_names = 0;
    int16_t new_via_style = 0;
    int16_t loop_check = 0;
    int16_t packet_type = 39;    // 1, 39, 45 or 48
    int32_t max_arc_size = 300;  // kilobytes
    int16_t error_count = 0;

    // Route file.
    Flavour mypoints_flavour = Flavour::None;
    int16_t kill_empty = 0;
    int16_t crash_boss = 0;
    int16_t route_debug = 0;
    std::vector<RouteRule> route_rules;        // at most 240
    std::vector<ChangeRule> change_rules;      // at most 256
    std::vector<PollEntry> poll_entries;       // at most 256
    std::vector<AddressMask> norepack_masks;   // at most 256
    std::vector<AddressMask> deny_masks;       // at most 64
    // The lines of the entries above (same index), and the EVENT blocks.
    std::vector<RouteOrigin> norepack_origins;
    std::vector<RouteOrigin> deny_origins;
    std::vector<EventBlock> event_blocks;
    // Addresses of both files that are read otherwise than they are written.
    std::vector<OddAddress> odd_addresses;
    // Configured folders as the sysop wrote them: upper case (as kept
    // above), then the spelling of the line, for reports.
    std::vector<std::pair<std::string, std::string>> written_folders;
    // Messages refused this run (run-time count, for the summary).
    int32_t refused_messages = 0;

    const FtnAddress& main_address() const { return addresses[0]; }
    // A configured folder as the sysop wrote it (folder itself when not
    // known): what reports show of a part that does not exist on disk.
    const std::string& as_written(const std::string& folder) const {
        for (const auto& [upper, written] : written_folders)
            if (upper == folder) return written;
        return folder;
    }
};

// The node's own addresses are the entries that ADDRESS lines filled; a free
// entry (net 0, as in 0:0/0.0) stands for no address. Every test of "is this
// one of ours" goes through these, so a forged 0:0/0.0 is never ours.
inline bool address_in_use(const FtnAddress& own) { return own.net != 0; }

// One of the node's addresses, in all four numbers.
inline bool is_own_address(const Settings& settings, const FtnAddress& a) {
    for (const FtnAddress& own : settings.addresses)
        if (address_in_use(own) && own == a) return true;
    return false;
}

// One of the node's own nodes: zone, net and node (any point).
inline bool is_own_node(const Settings& settings, const FtnAddress& a) {
    for (const FtnAddress& own : settings.addresses)
        if (address_in_use(own) && own.zone == a.zone && own.net == a.net && own.node == a.node) return true;
    return false;
}
