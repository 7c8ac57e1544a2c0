// --queue: what waits in the outbound, node by node: packets with their
// messages, flow-file entries, request lists and busy flags. The outbound
// is walked and its packets read by the rescan's own code, but only read:
// no flag is taken, no folder removed, no log written, so that a listing
// is safe beside a running pass.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "config/address.h"
#include "config/config_reader.h"
#include "outbound/naming.h"
#include "outbound/packet_reader.h"
#include "outbound/walk.h"
#include "platform/platform.h"
#include "run/inspect.h"
#include "run/startup.h"

namespace {

// One packet as read_packet() found it; flavour is its index in packet_extensions. An unreadable
// packet has name, flavour, size, stamp and error, while messages stays 0. damaged_at is an offset
// in the file, or negative when no damage was met.
struct PacketInfo {
    std::string name;
    int flavour = 0;
    int64_t size = 0;
    long messages = 0;
    time_t oldest = 0;          // the oldest message's date, else the file's stamp
    int64_t damaged_at = -1;
    bool unreadable = false;
    int error = 0;              // why it could not be read
};

// One line of a flow file. For a skipped prefix the file is not looked up, so size stays 0 and
// missing false. messages is -1 also for a .pkt that could not be opened, and print() then shows
// it like any other file.
struct FlowEntry {
    char prefix = 0;            // 0 for none
    std::string path;
    int64_t size = 0;
    bool missing = false;
    long messages = -1;         // a packet's messages, -1 for other files
    int64_t damaged_at = -1;
};

// An empty list of entries with unreadable false is an empty flow file, which print() reports as a
// poll. The flag keeps a file that could not be opened from looking the same.
struct FlowInfo {
    std::string name;
    int flavour = 0;
    std::vector<FlowEntry> entries;
    bool unreadable = false;
};

struct RequestInfo {
    std::string name;
    std::vector<std::string> files;
    bool unreadable = false;
};

// pid 0 stands for a flag that names no process. since is the stamp of the flag file, not a time
// read from its content.
struct BusyInfo {
    std::string name;
    long pid = 0;
    time_t since = 0;
};

// What was found for one address. node_for() makes the element before the kind of file is judged,
// so one can remain with its lists all empty; print() passes over those.
struct NodeQueue {
    std::string dir;            // the directory its files lie in
    std::vector<PacketInfo> packets;
    std::vector<FlowInfo> flows;
    std::vector<RequestInfo> requests;
    std::vector<BusyInfo> busy;
    std::vector<std::string> damaged;   // parts of packets kept aside (".bad")
};

using NodeKey = std::tuple<int, int, int, int>;

// Sums for the last line of the listing. A packet named by a flow file counts under packets,
// messages and bytes and under flow_entries as well.
struct Totals {
    int nodes = 0;
    long packets = 0, messages = 0, flow_entries = 0, missing = 0, requests = 0, busy = 0;
    int64_t bytes = 0;
};

// "2:5020/52", "2:5020/1999.2".
std::string address_text(const FtnAddress& a) {
    char text[64];
    if (a.point == 0)
        std::snprintf(text, sizeof text, "%d:%d/%d", a.zone, a.net, a.node);
    else
        std::snprintf(text, sizeof text, "%d:%d/%d.%d", a.zone, a.net, a.node, a.point);
    return text;
}

// "3d 04h", "2h 05m", "12m", "40s".
std::string age_text(time_t now, time_t then) {
    long s = long(now - then);
    // A stamp later than now counts as 0 seconds. The remainders below work from left to right:
    // 273600 seconds are 3 days with 14400 seconds left, which gives "3d 04h".
    if (s < 0) s = 0;
    char text[32];
    if (s >= 86400)
        std::snprintf(text, sizeof text, "%ldd %02ldh", s / 86400, s % 86400 / 3600);
    else if (s >= 3600)
        std::snprintf(text, sizeof text, "%ldh %02ldm", s / 3600, s % 3600 / 60);
    else if (s >= 60)
        std::snprintf(text, sizeof text, "%ldm", s / 60);
    else
        std::snprintf(text, sizeof text, "%lds", s);
    return text;
}

// The date of a packed message: "DD Mon YY  HH:MM:SS" (FTS-0001), or the
// "Www DD Mon YY HH:MM" some writers use, local time. 0 when it is neither.
time_t message_date(const char* field) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // At most 20 characters are copied and the last byte stays 0, so sscanf() gets a terminated
    // text even from a field without a NUL.
    char text[21] = {};
    for (size_t i = 0; i < 20 && field[i]; ++i) text[i] = field[i];
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month[4] = {}, weekday[4] = {};
    // The first form is accepted from five values on, so its seconds may be missing. A text that
    // begins with a weekday fails at the first %d, and the second form, which needs all six
    // values, is tried.
    if (std::sscanf(text, "%d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) < 5 &&
        std::sscanf(text, "%3s %d %3s %d %d:%d", weekday, &day, month, &year, &hour, &minute) != 6)
        return 0;
    int m = 0;
    while (m < 12 && !equal_ignoring_case(month, months[m])) ++m;
    if (m == 12 || day < 1 || day > 31 || year < 0 || year > 99 || hour > 23 || minute > 59 || second > 59) return 0;
    struct tm tm = {};
    // tm_year counts from 1900, and two-digit years below 80 are taken as 2000 and later: 25
    // becomes 125, which is 2025, while 95 stays 95, which is 1995.
    tm.tm_year = year < 80 ? year + 100 : year;
    tm.tm_mon = m;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    const time_t t = std::mktime(&tm);
    return t == time_t(-1) ? 0 : t;
}

// The index in table (1 to 6) whose extension the name carries, 0 when none.
int flavour_of(const std::string& extension, const char* const table[7]) {
    // Index 0 is not searched, so a result of 0 can mean no match and directory() can use it as a
    // condition.
    for (int i = 1; i <= 6; ++i)
        if (equal_ignoring_case(extension, table[i])) return i;
    return 0;
}

const char* flavour_word(int flavour) { return flavour_name(Flavour(flavour)); }

// Walks through the packet to count its messages and find the oldest date. oldest starts as the
// file's stamp and only moves back, so a message dated later than the file, or one whose date
// cannot be read, leaves it as it is.
PacketInfo read_packet(const std::string& path, const platform::DirEntry& entry, int flavour) {
    PacketInfo p;
    p.name = entry.name;
    p.flavour = flavour;
    p.size = entry.size;
    p.oldest = platform::from_dos_stamp(entry.stamp);
    PacketReader reader;
    if (!reader.open(path)) {
        p.unreadable = true;   // gone meanwhile (a pass took it back), or not ours to read
        // Fetched straight after the failed open, before another system call can replace the
        // error.
        p.error = platform::last_error();
        return p;
    }
    PacketMessage message;
    while (reader.next(message)) {
        ++p.messages;
        const time_t date = message_date(message.header.date_time);
        if (date != 0 && date < p.oldest) p.oldest = date;
    }
    // Asked for once next() has given up, so the messages ahead of the damage are already counted.
    p.damaged_at = reader.damaged_at();
    return p;
}

// The lines of a text file, a CR before the line end dropped; an entry
// ends at a NUL, as mailers read it.
bool read_lines(const std::string& path, std::vector<std::string>& lines) {
    platform::File file;
    if (!file.open(path, "rb")) return false;
    std::string line;
    // The last line may lack its line end. The text is therefore handled after read_until() has
    // returned false too, and only then does the loop stop.
    bool more = true;
    while (more) {
        line.clear();
        more = file.read_until('\n', line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t nul = line.find('\0');
        if (nul != std::string::npos) line.resize(nul);
        // Empty lines are dropped, also those emptied by the CR or NUL cut. read_flow() relies on
        // this when it looks at line[0].
        if (!line.empty()) lines.push_back(line);
    }
    return true;
}

// Prefixes of a flow-file entry: '#' truncate and '^' or '-' delete after
// sending, '~' and '!' skip (sent already), '@' send and leave.
bool is_flow_prefix(char c) { return c == '^' || c == '#' || c == '-' || c == '~' || c == '!' || c == '@'; }
bool is_skipped(char c) { return c == '~' || c == '!'; }

// Looks up the files named by the entries, so the listing can show which are missing. A line
// without a prefix is a path from its first character on.
FlowInfo read_flow(const std::string& path, const std::string& name, int flavour) {
    FlowInfo f;
    f.name = name;
    f.flavour = flavour;
    std::vector<std::string> lines;
    if (!read_lines(path, lines)) {
        f.unreadable = true;
        return f;
    }
    for (const std::string& line : lines) {
        FlowEntry e;
        e.path = line;
        if (is_flow_prefix(line[0])) {
            e.prefix = line[0];
            e.path = line.substr(1);
        }
        uint32_t stamp = 0;
        // file_info() fills e.size along the way. A directory of that name counts as missing too.
        if (!is_skipped(e.prefix)) e.missing = !platform::file_info(e.path, e.size, stamp) || platform::is_directory(e.path);
        // A packet sent by way of the flow file (a file attach or request
        // in its stand-alone packet) holds mail: its messages count.
        const size_t dot = e.path.find_last_of('.');
        PacketReader reader;
        if (!e.missing && !is_skipped(e.prefix) && dot != std::string::npos &&
            equal_ignoring_case(e.path.substr(dot + 1), "pkt") && reader.open(e.path)) {
            PacketMessage message;
            e.messages = 0;
            while (reader.next(message)) ++e.messages;
            e.damaged_at = reader.damaged_at();
        }
        f.entries.push_back(e);
    }
    return f;
}

// Gathers first and prints afterwards: directory() is called for the folders of the walk, and
// print() once the walk has ended. nodes_ is a sorted map, so the listing goes by zone, net, node
// and point whatever the order on disk. The settings and the filter are held by reference and must
// outlive the object.
class Queue {
public:
    Queue(const Settings& s, const std::vector<AddressMask>& filter, time_t now) : s_(s), filter_(filter), now_(now) {}
    void directory(const std::string& dir);
    // Prints the table and the total line; returns the totals.
    Totals print() const;

private:
    NodeQueue* node_for(const std::string& dir, const std::string& zone_extension, const std::string& point_dir,
                        const std::string& name);

    const Settings& s_;
    const std::vector<AddressMask>& filter_;
    time_t now_;
    std::map<NodeKey, NodeQueue> nodes_;
};

// Null means that the name gives no outbound address or that the filter does not want it, and the
// caller leaves the file out. An empty filter lets every address through. The pointer leads into a
// std::map, whose elements stay in place as others are added.
NodeQueue* Queue::node_for(const std::string& dir, const std::string& zone_extension, const std::string& point_dir,
                           const std::string& name) {
    FtnAddress a;
    if (!address_of_outbound_name(s_.main_address().zone, zone_extension, point_dir, name, a)) return nullptr;
    if (!filter_.empty()) {
        bool wanted = false;
        for (const AddressMask& m : filter_) wanted = wanted || mask_matches(m, a);
        if (!wanted) return nullptr;
    }
    NodeQueue& q = nodes_[NodeKey{a.zone, a.net, a.node, a.point}];
    q.dir = dir;
    return &q;
}

void Queue::directory(const std::string& dir) {
    // dir is OUTBOUND, then a zone extension or nothing, a separator, and
    // within a point directory its name and a separator.
    const std::string rest = dir.substr(s_.outbound_path.size());
    // With OUTBOUND "/out" and '/' as separator, "/out.002/P/" leaves ".002/P/": sep is 4,
    // zone_extension is ".002" and point_dir is "P/", which then loses its last character. For
    // "/out/" both are empty.
    const size_t sep = rest.find(platform::separator);
    const std::string zone_extension = rest.substr(0, sep);
    std::string point_dir = rest.substr(sep + 1);
    if (!point_dir.empty()) point_dir.pop_back();

    platform::DirSearch files(dir + "*", false);
    platform::DirEntry entry;
    while (files.next(entry)) {
        const std::string& name = entry.name;
        const size_t dot = name.find_last_of('.');
        if (dot == std::string::npos) continue;
        const std::string extension = name.substr(dot + 1);
        const std::string path = dir + name;
        // Stand-alone packets (random names) are listed by the flow files
        // that name them.
        if (equal_ignoring_case(extension, "pkt")) continue;
        // Comes before the file is read, so packets and flow files of nodes outside the filter are
        // not opened.
        NodeQueue* q = node_for(dir, zone_extension, point_dir, name);
        if (!q) continue;
        // A .bad name may have any length, while the other kinds are listed only with eight
        // characters before the dot. flavour_of() returns 0 for an extension outside its table,
        // which counts as false and passes the name to the next test.
        if (equal_ignoring_case(extension, "bad")) {
            q->damaged.push_back(name);
        } else if (int f = flavour_of(extension, packet_extensions)) {
            if (dot == 8) q->packets.push_back(read_packet(path, entry, f));
        } else if (int g = flavour_of(extension, flow_extensions)) {
            if (dot == 8) q->flows.push_back(read_flow(path, name, g));
        } else if (dot == 8 && equal_ignoring_case(extension, "req")) {
            RequestInfo r;
            r.name = name;
            r.unreadable = !read_lines(path, r.files);
            q->requests.push_back(r);
        } else if (dot == 8 && equal_ignoring_case(extension, "bsy")) {
            BusyInfo b;
            b.name = name;
            b.pid = platform::process_id_in_file(path);
            b.since = platform::from_dos_stamp(entry.stamp);
            q->busy.push_back(b);
        }
    }
}

// Prints and adds up in one pass. An unreadable packet still counts with its size; a skipped flow
// entry counts as an entry but adds no bytes.
Totals Queue::print() const {
    Totals t;
    for (const auto& [key, q] : nodes_) {
        const FtnAddress a{int16_t(std::get<0>(key)), int16_t(std::get<1>(key)), int16_t(std::get<2>(key)),
                           int16_t(std::get<3>(key))};
        // Such an element comes from a name that no list took, for example one with another
        // extension. Counting it would raise t.nodes and suppress the message that nothing waits.
        if (q.packets.empty() && q.flows.empty() && q.requests.empty() && q.busy.empty() && q.damaged.empty())
            continue;
        ++t.nodes;
        platform::console_printf("\n %s  (%s)\n", address_text(a).c_str(), shown_path(q.dir).c_str());
        for (const PacketInfo& p : q.packets) {
            ++t.packets;
            t.messages += p.messages;
            t.bytes += p.size;
            platform::console_printf("   packet   %-14s %-9s %9lld bytes", p.name.c_str(), flavour_word(p.flavour),
                                     static_cast<long long>(p.size));
            if (p.unreadable) {
                platform::console_printf("  cannot be read: %s\n", platform::error_text(p.error));
                continue;
            }
            platform::console_printf("  %5ld message%s", p.messages, p.messages == 1 ? " " : "s");
            // Without messages p.oldest is just the file's stamp, so no age is shown.
            if (p.messages > 0) platform::console_printf("  oldest %s", age_text(now_, p.oldest).c_str());
            if (p.damaged_at >= 0)
                platform::console_printf("  DAMAGED from offset %lld", static_cast<long long>(p.damaged_at));
            platform::console_printf("\n");
        }
        for (const FlowInfo& f : q.flows) {
            platform::console_printf("   flow     %-14s %-9s ", f.name.c_str(), flavour_word(f.flavour));
            if (f.unreadable) {
                platform::console_printf("cannot be read\n");
                continue;
            }
            if (f.entries.empty()) {
                platform::console_printf("empty (a poll)\n");
                continue;
            }
            platform::console_printf("%d entr%s\n", int(f.entries.size()), f.entries.size() == 1 ? "y" : "ies");
            for (const FlowEntry& e : f.entries) {
                ++t.flow_entries;
                // A string of one character, with a space for no prefix so that the paths line up.
                const char prefix[2] = {e.prefix ? e.prefix : ' ', 0};
                if (is_skipped(e.prefix))
                    platform::console_printf("     %s %s  (skipped: sent already)\n", prefix, e.path.c_str());
                else if (e.missing) {
                    ++t.missing;
                    platform::console_printf("     %s %s  MISSING\n", prefix, e.path.c_str());
                } else {
                    t.bytes += e.size;
                    platform::console_printf("     %s %s  %lld bytes", prefix, e.path.c_str(),
                                             static_cast<long long>(e.size));
                    // 0 is a packet without messages and still counts as a packet; -1 is a file
                    // not read as one.
                    if (e.messages >= 0) {
                        ++t.packets;
                        t.messages += e.messages;
                        platform::console_printf(", a packet of %ld message%s", e.messages, e.messages == 1 ? "" : "s");
                    }
                    if (e.damaged_at >= 0)
                        platform::console_printf("  DAMAGED from offset %lld", static_cast<long long>(e.damaged_at));
                    platform::console_printf("\n");
                }
            }
        }
        for (const RequestInfo& r : q.requests) {
            platform::console_printf("   request  %-14s           ", r.name.c_str());
            if (r.unreadable) {
                platform::console_printf("cannot be read\n");
                continue;
            }
            platform::console_printf("%d file%s\n", int(r.files.size()), r.files.size() == 1 ? "" : "s");
            for (const std::string& file : r.files) {
                ++t.requests;
                platform::console_printf("       %s\n", file.c_str());
            }
        }
        for (const BusyInfo& b : q.busy) {
            ++t.busy;
            platform::console_printf("   busy     %-14s           ", b.name.c_str());
            if (b.pid == 0)
                platform::console_printf("no process named");
            else
                platform::console_printf("process %ld%s", b.pid,
                                         platform::process_alive(b.pid) ? "" : " (not running here: stale)");
            platform::console_printf(", since %s (%s ago)\n", platform::time_text(b.since).c_str(),
                                     age_text(now_, b.since).c_str());
        }
        for (const std::string& name : q.damaged)
            platform::console_printf("   damaged  %-14s kept aside by the rescan, not sent\n", name.c_str());
    }
    if (t.nodes == 0) platform::console_printf("\n Nothing waits in the outbound%s.\n", filter_.empty() ? "" : " for those addresses");
    platform::console_printf("\n Total: %d node%s, %ld packet%s with %ld message%s, %ld flow-file entr%s (%ld missing), "
                             "%ld request%s, %ld busy flag%s, %lld bytes\n",
                             t.nodes, t.nodes == 1 ? "" : "s", t.packets, t.packets == 1 ? "" : "s", t.messages,
                             t.messages == 1 ? "" : "s", t.flow_entries, t.flow_entries == 1 ? "y" : "ies", t.missing,
                             t.requests, t.requests == 1 ? "" : "s", t.busy, t.busy == 1 ? "" : "s",
                             static_cast<long long>(t.bytes));
    return t;
}

}  // namespace

// Errors inside the configuration and bad addresses set status 1, but the listing goes on. A
// configuration file that cannot be opened, or an outbound path that is empty or not a directory,
// ends it at once.
int run_queue(const Options& options, const char* argv0) {
    const time_t now = platform::now();
    Settings s;
    Log log;   // never opened: a listing writes no log
    set_working_paths(s, argv0);
    print_banner();
    // Comes after set_working_paths(), so that nothing set there can replace the name from the
    // command line.
    if (options.config_given) s.config_path = options.config_path;
    platform::console_printf("\n " KIV_PROGRESS " Using config file: %s\n", shown_path(s.config_path).c_str());
    platform::File config;
    if (!config.open(s.config_path, "r")) {
        print_system_error(shown_path(s.config_path).c_str());
        return 1;
    }
    prescan_logfile(config, s);
    read_config_file(s, log);
    int status = s.error_count == 0 ? 0 : 1;
    if (s.outbound_path.empty()) {
        print_error(log, "No outbound path defined");
        return 1;
    }
    if (!platform::is_directory(s.outbound_path)) {
        print_error(log, "Outbound path invalid", missing_path_cause(s.outbound_path));
        return 1;
    }

    std::vector<AddressMask> filter;
    for (const std::string& text : options.addresses) {
        AddressMask m;
        // Masks are accepted here, unlike in --explain, so the test looks for parts not written
        // and for the hub marker instead of for negative values.
        if (parse_address(text.c_str(), m, s.main_address()) != 0 || m.zone == kNotWritten || m.net == kNotWritten ||
            m.node == kNotWritten || m.point == kHubMarker) {
            print_error(log, ("Bad address: " + text + " (an address or mask, as 2:5020/1042 or 2:5020/*)").c_str());
            status = 1;
            continue;
        }
        // No point written means the node itself: 2:5020/1042 is taken with point 0.
        if (m.point == kNotWritten) m.point = 0;
        filter.push_back(m);
    }
    // An empty filter means every address, so without this return a command line with nothing but
    // bad addresses would list the whole outbound.
    if (!options.addresses.empty() && filter.empty()) return status;

    platform::console_printf(" " KIV_PROGRESS " Outbound: %s, as of %s\n", shown_path(s.outbound_path).c_str(),
                             platform::time_text(now).c_str());
    Queue queue(s, filter, now);
    walk_outbound(s, [&](const std::string& dir) { queue.directory(dir); }, OutboundWalk::ReadOnly);
    queue.print();
    platform::console_flush();
    return status;
}
