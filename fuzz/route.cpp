// Route file reader, with EVENT blocks: any file given as the route file.
//
// The nodelist index of the example node is in place, so HUB lines and hub
// markers expand through it instead of stopping the run.
//
// Beyond not crashing:
// - every table stays within its limit; a rule holds at most 19 masks,
//   a route target and a poll name one node (no wildcard, no hub marker);
// - lines before the first EVENT line apply at any time: the tables they
//   make come first, whatever the time;
// - the same file read twice at the same time gives the same tables.
#include <cstdint>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "harness.h"
#include "route/route_file.h"

namespace {

bool same_mask(const AddressMask& a, const AddressMask& b) { return a == b; }

bool same_tables(const Settings& a, const Settings& b) {
    if (a.route_rules.size() != b.route_rules.size() || a.change_rules.size() != b.change_rules.size() ||
        a.poll_entries.size() != b.poll_entries.size() || a.norepack_masks != b.norepack_masks ||
        a.deny_masks != b.deny_masks || a.mypoints_flavour != b.mypoints_flavour || a.kill_empty != b.kill_empty ||
        a.crash_boss != b.crash_boss || a.route_debug != b.route_debug || a.error_count != b.error_count)
        return false;
    for (size_t i = 0; i < a.route_rules.size(); ++i) {
        const RouteRule &x = a.route_rules[i], &y = b.route_rules[i];
        if (x.flavour != y.flavour || x.mask_count != y.mask_count || x.kind != y.kind || !(x.target == y.target))
            return false;
        for (int m = 0; m < x.mask_count; ++m)
            if (!same_mask(x.masks[size_t(m)], y.masks[size_t(m)])) return false;
    }
    for (size_t i = 0; i < a.change_rules.size(); ++i)
        if (a.change_rules[i].flavour != b.change_rules[i].flavour || !(a.change_rules[i].mask == b.change_rules[i].mask))
            return false;
    for (size_t i = 0; i < a.poll_entries.size(); ++i)
        if (a.poll_entries[i].flavour != b.poll_entries[i].flavour ||
            !(a.poll_entries[i].address == b.poll_entries[i].address))
            return false;
    return true;
}

bool complete(const FtnAddress& a) { return a.zone >= 0 && a.net >= 0 && a.node >= 0 && a.point >= 0; }

Settings read(const std::string& file, time_t now) {
    Settings s = fuzz::node_settings();
    s.route_path = file;
    // DEBUG writes its statistics to the current directory: the scratch tree.
    int here = ::open(".", O_RDONLY | O_DIRECTORY);
    if (here < 0 || ::chdir(fuzz::root().c_str()) != 0) std::abort();
    read_route_file(s, fuzz::quiet_log(), now);
    if (::fchdir(here) != 0) std::abort();
    ::close(here);
    return s;
}

void check_tables(const Settings& s) {
    FUZZ_CHECK(s.route_rules.size() <= size_t(kMaxRouteRules), "%zu route rules", s.route_rules.size());
    FUZZ_CHECK(s.change_rules.size() <= size_t(kMaxChangeRules), "%zu change rules", s.change_rules.size());
    FUZZ_CHECK(s.poll_entries.size() <= size_t(kMaxPolls), "%zu polls", s.poll_entries.size());
    FUZZ_CHECK(s.norepack_masks.size() <= size_t(kMaxNorepack), "%zu NOREPACK masks", s.norepack_masks.size());
    FUZZ_CHECK(s.deny_masks.size() <= size_t(kMaxDeny), "%zu DENY masks", s.deny_masks.size());
    for (const RouteRule& rule : s.route_rules) {
        FUZZ_CHECK(rule.mask_count >= 0 && rule.mask_count <= kMaxRuleMasks, "a rule with %d masks", rule.mask_count);
        const FtnAddress& t = rule.target;
        const bool hub = t.zone == kAny && t.net == kAny && t.node == kAny && t.point == kAny;
        FUZZ_CHECK(hub || complete(t), "route target %s", fuzz::address_text(t).c_str());
        FUZZ_CHECK(rule.flavour >= Flavour::Normal && rule.flavour <= Flavour::Immediate, "rule flavour %d",
                   int(rule.flavour));
        for (int m = 0; m < rule.mask_count; ++m)
            FUZZ_CHECK(rule.masks[size_t(m)].point != kHubMarker, "a hub marker left in a rule");
    }
    for (const PollEntry& poll : s.poll_entries)
        FUZZ_CHECK(complete(poll.address), "poll address %s", fuzz::address_text(poll.address).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    static bool index_written = false;
    if (!index_written) {
        fuzz::write_example_index(fuzz::node_settings());
        index_written = true;
    }
    fuzz::reset_tree();
    const std::string file = fuzz::path("route.kiv");
    fuzz::write_file(file, data, size);

    // Tuesday 10:30 and Saturday 23:59 local time.
    struct tm t1 = {}, t2 = {};
    t1.tm_year = 126, t1.tm_mon = 11, t1.tm_mday = 15, t1.tm_hour = 10, t1.tm_min = 30, t1.tm_isdst = -1;
    t2.tm_year = 126, t2.tm_mon = 11, t2.tm_mday = 19, t2.tm_hour = 23, t2.tm_min = 59, t2.tm_isdst = -1;
    static const time_t weekday = mktime(&t1), weekend = mktime(&t2);

    Settings a = read(file, weekday);
    check_tables(a);
    FUZZ_CHECK(same_tables(a, read(file, weekday)), "a second reading of the same file gave other tables");

    // The part before the first EVENT line applies at any time: its rules
    // are the first ones, whenever the file is read.
    Settings b = read(file, weekend);
    check_tables(b);
    std::string text(reinterpret_cast<const char*>(data), size);
    // The first EVENT line; only for files whose lines all fit one read.
    size_t event = std::string::npos;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.size() > 100) return 0;
        size_t first = line.find_first_not_of(" \t");
        std::string word = first == std::string::npos ? "" : line.substr(first, 5);
        for (char& c : word) c = char(toupper(static_cast<unsigned char>(c)));   // keywords in any case
        if (event == std::string::npos && word == "EVENT" &&
            (first + 5 == line.size() || std::string(" \t;\r").find(line[first + 5]) != std::string::npos))
            event = at;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (event != std::string::npos && event > 0) {
        // The same lines alone, with the line numbers kept.
        fuzz::write_file(file, text.substr(0, event));
        Settings head = read(file, weekday);
        for (const Settings* whole : {&a, &b}) {
            FUZZ_CHECK(whole->route_rules.size() >= head.route_rules.size() &&
                           whole->change_rules.size() >= head.change_rules.size(),
                       "rules before the first EVENT line were lost");
            for (size_t i = 0; i < head.route_rules.size(); ++i)
                FUZZ_CHECK(whole->route_rules[i].target == head.route_rules[i].target &&
                               whole->route_rules[i].mask_count == head.route_rules[i].mask_count,
                           "rule %zu before the first EVENT line differs", i);
        }
    }
    return 0;
}
