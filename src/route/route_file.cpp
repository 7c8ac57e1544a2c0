// Reads the route file: the keyword lines into the route tables and
// switches, event blocks judged by the time of day and the weekday.
#include "route/route_file.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "route/route_lines.h"
#include "route/statistics.h"
#include "base/lines.h"

namespace {

// Rebuilds the route tables in Settings from the route file, line by line. An EVENT line goes to
// event_active, whose answer switches the lines after it on or off until the next EVENT line;
// other lines of an active block go to keyword_line, which fills a table or sets a switch. Lines
// of inactive blocks are skipped or, with every_block, run through the same parser into a scratch
// Settings, from which only the error count and the odd addresses are carried back. Reports go
// through a RouteReader, so its line number and raw text must be set before a line is parsed.
constexpr int kReadSize = 128;      // a read holds at most 127 characters
constexpr size_t kLongestLine = 118;   // counting the line end

// Reads a signed decimal number at p; false when no digit is there.
bool read_number(const char*& p, long& value) {
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (*p < '0' || *p > '9') return false;
    value = 0;
    // Further digits are passed over but no longer added, so the value cannot overflow and p still
    // ends behind the number: 1234567 reads as 123456.
    for (; *p >= '0' && *p <= '9'; ++p)
        if (value < 100000) value = value * 10 + (*p - '0');
    if (negative) value = -value;
    return true;
}

// hh:mm-hh:mm at the start of word.
bool read_window(const std::string& word, long (&n)[4]) {
    // Only the start of the word has to fit; text after the fourth number is ignored. Hours and
    // minutes are not checked for range, so 08:00-24:00 is accepted and lasts to the end of the
    // day.
    const char* p = word.c_str();
    const char separators[] = {':', '-', ':'};
    for (int i = 0; i < 4; ++i) {
        if (!read_number(p, n[i])) return false;
        if (i < 3 && *p++ != separators[i]) return false;
    }
    return true;
}

// Strictly earlier, so that the negated tests in event_active include both ends: 08:00-17:30 still
// holds during the minute 17:30.
bool before(long h1, long m1, long h2, long m2) { return h1 < h2 || (h1 == h2 && m1 < m2); }

// Evaluates an EVENT line: true when the block that it begins is active.
bool event_active(RouteReader& reader, const std::vector<std::string>& words, const struct tm& now) {
    auto report = [&](const char* text) { reader.error(text); };
    bool active = false;
    size_t i = 0;
    while (i < words.size()) {
        long n[4];
        if (!read_window(words[i++], n)) {
            report("Can't read event time");
            // An unreadable window counts as open, and nothing later in the loop closes it again:
            // from here only the weekday can keep the block inactive.
            active = true;
            continue;   // the next word is tried as a window
        }
        // A window cannot run past midnight: 22:00-06:00 is reported and adds nothing, while other
        // windows on the line still count.
        if (before(n[2], n[3], n[0], n[1]))
            report("Wrong time specified");
        else if (!before(now.tm_hour, now.tm_min, n[0], n[1]) && !before(n[2], n[3], now.tm_hour, now.tm_min))
            active = true;
        // A word that starts with a digit is another window, and one open window is enough.
        // Anything else begins the day names.
        if (i >= words.size() || words[i][0] < '0' || words[i][0] > '9') break;
    }

    static const char* const day_names[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    // One bit for each day, Sunday in bit 0 as day_of_week counts: MON WED gives 2 + 8 = 10. With
    // no valid day the mask stays 0 and the block is inactive.
    unsigned days = 0;
    for (; i < words.size(); ++i) {
        // Three letters decide, in either case, so "Monday" and "mon" are the same.
        std::string start = upper_ascii(words[i].substr(0, 3));
        if (start == "ALL") {
            days = 0x7f;
            break;
        }
        int day = 0;
        while (day < 7 && start != day_names[day]) ++day;
        if (day == 7)
            report("Invalid dayofWeek specified");
        else
            days |= 1u << day;
    }
    if (days == 0) report("dayofWeek not specified");
    int today = day_of_week(now.tm_mday, now.tm_mon + 1, now.tm_year + 1900);
    return active && (days & (1u << today)) != 0;
}

// Flavour words after the keyword prefixes ROUTE, HUB, FILE, CHANGE, POLL.
bool flavour_suffix(const std::string& word, const char* prefix, Flavour& flavour) {
    // The rest of the word must be exactly a flavour: HUBCRASH with prefix HUB gives Crash, while
    // a bare HUB fails. On failure flavour is left unset, so callers may use it only after true.
    size_t n = std::strlen(prefix);
    if (word.compare(0, n, prefix) != 0) return false;
    std::string suffix = word.substr(n);
    if (suffix == "DIR") flavour = Flavour::Direct;
    else if (suffix == "NORM") flavour = Flavour::Normal;
    else if (suffix == "CRASH") flavour = Flavour::Crash;
    else if (suffix == "HOLD") flavour = Flavour::Hold;
    else if (suffix == "IMM") flavour = Flavour::Immediate;
    else return false;
    return true;
}

// Acts on one line of an active block. The reports of the table lines are
// given here; polls report their own.
void keyword_line(RouteReader& reader, const std::string& keyword, const std::string& text, bool table_full) {
    Settings& settings = reader.settings;
    auto report = [&](const char* message) { reader.error(message); };
    auto result = [&](LineResult r) {
        if (r == LineResult::BadAddress) report("Bad address");
        if (r == LineResult::TableFull) report("Too many ROUTE rules");
    };
    Flavour flavour;
    if (flavour_suffix(keyword, "ROUTE", flavour)) {
        // For a line of an active block, read_route_file has already reported the full table, so
        // the rule is dropped without a second report. Keywords that fill other tables carry on.
        if (!table_full) result(add_route_rule(reader, text, NetmailRule, flavour, false));
    } else if (flavour_suffix(keyword, "HUB", flavour)) {
        if (!table_full) result(add_route_rule(reader, text, NetmailRule, flavour, true));
    } else if (flavour_suffix(keyword, "FILE", flavour)) {
        if (!table_full) result(add_route_rule(reader, text, FileRule, flavour, false));
    } else if (flavour_suffix(keyword, "CHANGE", flavour)) {
        result(add_change_rules(reader, text, flavour));
    } else if (keyword == "NOREPACK") {
        result(add_norepack_masks(reader, text));
    } else if (keyword == "DENY") {
        result(add_deny_masks(reader, text));
    } else if (keyword == "POLL") {
        // A bare POLL means crash. POLLHOLD is kept out of the next branch and so ends as an
        // undefined keyword.
        add_polls(reader, text, Flavour::Crash);
    } else if (keyword != "POLLHOLD" && flavour_suffix(keyword, "POLL", flavour)) {
        add_polls(reader, text, flavour);
    } else if (keyword == "MYPOINTS") {
        // IMM is not accepted here, though the other keywords take it; a bad word leaves the
        // earlier flavour in force.
        std::string word = upper_ascii(text);
        if (word == "NORM") settings.mypoints_flavour = Flavour::Normal;
        else if (word == "CRASH") settings.mypoints_flavour = Flavour::Crash;
        else if (word == "DIR") settings.mypoints_flavour = Flavour::Direct;
        else if (word == "HOLD") settings.mypoints_flavour = Flavour::Hold;
        else report("Bad route type");
    } else if (keyword == "KILLEMPTY") {
        settings.kill_empty = 1;
    } else if (keyword == "CRASHBOSS") {
        settings.crash_boss = 1;
    } else if (keyword == "DEBUG") {
        settings.route_debug = 1;
    } else {
        report("Undefined keyword");
    }
}

}  // namespace

int day_of_week(int day, int month, int year) {
    // The year is counted from March, which puts the leap day at its end: January and February
    // become months 11 and 12 of the year before.
    if (month < 3) {
        month += 10;
        year -= 1;
    } else {
        month -= 2;
    }
    int c = year / 100, r = year % 100;
    // Adding 49, a multiple of 7, offsets the negative century term without changing the
    // remainder. For 1 January 2000, day 1, month 11, c 19 and r 99 give 1 + 28 + 99 + 24 + 4 - 38
    // + 49 = 167, remainder 6: Saturday.
    int w = (day + (26 * month - 1) / 10 + r + r / 4 + c / 4 - 2 * c + 49) % 7;
    return w < 0 ? w + 7 : w;
}

void read_route_file(Settings& settings, Log& log, time_t now, bool write_statistics, bool every_block) {
    platform::File file;
    if (!file.open(settings.route_path, "r")) fatal_file_error(log, settings.route_path);
    // Only the tables start empty. Switches such as crash_boss keep the value they came with
    // unless a line sets them.
    settings.route_rules.clear();
    settings.change_rules.clear();
    settings.poll_entries.clear();
    settings.norepack_masks.clear();
    settings.deny_masks.clear();
    settings.norepack_origins.clear();
    settings.deny_origins.clear();
    settings.event_blocks.clear();

    RouteReader reader{settings, log, 0, false, {}, {}, 0};
    // The lines of inactive blocks, read only for their reports: into a
    // copy of the settings whose tables are thrown away.
    Settings elsewhere;
    // Copied after the clearing, so the scratch tables start empty and have a rule limit of their
    // own. The copy brings along earlier errors and odd addresses; the two counts below mark where
    // its own begin.
    if (every_block) elsewhere = settings;
    const int16_t errors_before = elsewhere.error_count;
    const size_t odd_before = elsewhere.odd_addresses.size();
    RouteReader other{elsewhere, log, 0, false, {}, {}, 0};
    const struct tm local = platform::local_time(now);
    bool active = true;   // lines before the first EVENT line always apply
    char line[kReadSize];
    while (file.read_line(line, kReadSize)) {
        ++reader.line;
        reader.raw = shown_line(line);
        if (std::strlen(line) > kLongestLine) reader.error("Line is too long");
        if (!normalise_line(line)) continue;
        bool table_full = settings.route_rules.size() >= size_t(kMaxRouteRules);
        if (table_full) reader.error("Too many ROUTE rules");
        std::string keyword = first_word(line);
        if (keyword == "EVENT") {
            active = event_active(reader, split_words(rest_of_line(line)), local);
            reader.event_line = int16_t(reader.line);
            settings.event_blocks.push_back({reader.event_line, active, line});
            continue;
        }
        if (active) {
            keyword_line(reader, keyword, rest_of_line(line), table_full);
        } else if (every_block) {
            // The second reader takes over the position, so that its reports name the true line
            // and block.
            other.line = reader.line;
            other.raw = reader.raw;
            other.event_line = reader.event_line;
            keyword_line(other, keyword, rest_of_line(line),
                         elsewhere.route_rules.size() >= size_t(kMaxRouteRules));
        }
    }
    file.close();
    if (every_block) {
        // If the copy began with 2 errors and ended with 4 while the active lines brought the real
        // count to 3, the sum is 3 + 4 - 2 = 5.
        settings.error_count = int16_t(settings.error_count + elsewhere.error_count - errors_before);
        settings.odd_addresses.insert(settings.odd_addresses.end(), elsewhere.odd_addresses.begin() + long(odd_before),
                                      elsewhere.odd_addresses.end());
        std::stable_sort(settings.odd_addresses.begin(), settings.odd_addresses.end(),
                         [](const OddAddress& a, const OddAddress& b) {
                             // Addresses from outside the route file come first, then those from
                             // it by line. The stable sort keeps the order of several on one line.
                             return a.route_file != b.route_file ? !a.route_file : a.line < b.line;
                         });
    }
    // A DEBUG line in an inactive block sets only the scratch copy and so does not start the
    // statistics.
    if (settings.route_debug && write_statistics) write_route_statistics(settings);
}
