// Reader of the configuration file. One setting per line; every faulty line
// is reported with its line number and counted, and reading goes on to the
// end of the file so that the operator sees all faults of one run at once.
#include "config/config_reader.h"

#include <climits>
#include <cstring>
#include <vector>

#include "config/address.h"
#include "platform/platform.h"
#include "base/lines.h"

namespace {

// Lines are read through a buffer of this size, as the file format fixes:
// at most 127 characters per read, the rest of a longer line comes next.
constexpr int kLineBuffer = 128;
// A read longer than this, its line end counted, is reported.
constexpr size_t kLongestLine = 118;

// An optionally signed decimal number at the start of text. False when the
// text does not start with one. Values beyond 32 bits are held at the
// nearest limit instead of wrapping.
bool leading_number(const std::string& text, int32_t& value) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    long long n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + (text[i] - '0');
        if (n > 1LL + INT_MAX) n = 1LL + INT_MAX;
    }
    if (negative) n = -n;
    value = int32_t(n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : n);
    return true;
}

// The argument of a line as a configured folder: upper case, no final
// separator.
std::string path_argument(const char* line) {
    std::string path = upper_ascii(rest_of_line(line));
    trim_path(path);
    return path;
}


struct LineContext {
    Settings& settings;
    Log& log;
    int line_number;
    const char* line;   // normalised
    const char* raw;    // as read, for the reports

    void error(const char* text, const std::string& detail = "") const {
        report_config_error(log, settings, line_number, text, raw, detail);
    }
};

// A configured folder: upper case as kept, with the sysop's spelling
// remembered for the reports.
std::string folder_argument(const LineContext& c) {
    std::string path = path_argument(c.line);
    std::string written = rest_of_line(c.line);
    trim_path(written);
    if (written != path) c.settings.written_folders.emplace_back(path, written);
    return path;
}

// A second value of a single-path keyword replaces the first, reported.
void set_single_path(const LineContext& c, std::string& field, const char* repeat_text) {
    if (!field.empty()) c.error(repeat_text);
    field = folder_argument(c);
}

void on_netmail(const LineContext& c) {
    if (c.settings.netmail_folders.size() >= size_t(kMaxNetmailFolders)) {
        c.error("Too many NETMAIL folders");
        return;
    }
    c.settings.netmail_folders.push_back(folder_argument(c));
}

void on_outbound(const LineContext& c) { set_single_path(c, c.settings.outbound_path, "More than one OUTBOUND path"); }
void on_nodelist(const LineContext& c) { set_single_path(c, c.settings.nodelist_path, "More than one NODELIST path"); }
void on_hold(const LineContext& c) { set_single_path(c, c.settings.hold_path, "More than one HOLD path"); }

void on_badmail(const LineContext& c) {
    set_single_path(c, c.settings.badmail_path, "More than one BADMAIL path");
    if (path_status(c.settings.badmail_path) == 1)
        c.error("Invalid BADMAIL path", missing_path_cause(c.settings.as_written(c.settings.badmail_path)));
}

void on_filepath(const LineContext& c) {
    if (c.settings.file_paths.size() >= size_t(kMaxFilePaths)) {
        c.error("Too many FilePath lines");
        return;
    }
    c.settings.file_paths.push_back(folder_argument(c));
    if (path_status(c.settings.file_paths.back()) == 1)
        c.error("Invalid FilePath", missing_path_cause(c.settings.as_written(c.settings.file_paths.back())));
}

void on_routefile(const LineContext& c) { c.settings.route_path = upper_ascii(rest_of_line(c.line)); }
void on_stupid(const LineContext& c) { c.settings.scan_info = 0; }
void on_demomode(const LineContext& c) { c.settings.demo_mode = 1; }
void on_newviastyle(const LineContext& c) { c.settings.new_via_style = 1; }
void on_loopcheck(const LineContext& c) { c.settings.loop_check = 1; }
void on_nonames(const LineContext& c) { c.settings.no_names = 1; }

void on_killsent(const LineContext& c) {
    static const struct {
        const char* word;
        int16_t value;
    } choices[] = {{"", 3}, {"TRANSIT", 1}, {"LOCAL", 2}, {"NONE", 0}, {"ALL", 3}};
    std::string argument = rest_of_line(c.line);
    for (const auto& choice : choices) {
        if (equal_ignoring_case(argument, choice.word)) {
            c.settings.kill_sent = choice.value;
            return;
        }
    }
    c.error("LOCAL/TRANSIT/ALL/NONE expected");
}

void on_address(const LineContext& c) {
    auto& addresses = c.settings.addresses;
    FtnAddress* entry = nullptr;
    for (auto& a : addresses) {
        if (a.net == 0) {
            entry = &a;
            break;
        }
    }
    if (!entry) {
        c.error("Too many Address lines");
        return;
    }
    // The main address is read at the moment of parsing: while the first
    // address is parsed it is the entry itself, so that one gets no defaults.
    std::string argument = rest_of_line(c.line);
    if (parse_address(argument.c_str(), *entry, addresses[0]) != 0) {
        c.error("Bad address");
        return;
    }
    if (unusual_address_text(argument.c_str()))
        c.settings.odd_addresses.push_back({false, c.line_number, argument.substr(0, argument.find(' ')), *entry});
    // Every part written as a number: not left out (-2), and no wildcard
    // (-1) or hub marker (-3), which make no address of this node.
    if (entry->zone < 0 || entry->net < 0 || entry->node < 0 || entry->point < 0) c.error("4D address required");
}

void on_pkttype(const LineContext& c) {
    int32_t value;
    if (!leading_number(rest_of_line(c.line), value)) {
        c.error("Bad packet type");
        return;
    }
    c.settings.packet_type = (value == 1 || value == 39 || value == 45 || value == 48) ? int16_t(value) : 1;
}

void on_maxarcsize(const LineContext& c) {
    int32_t value;
    if (!leading_number(rest_of_line(c.line), value)) {
        c.error("Invalid ARC length");
        return;
    }
    c.settings.max_arc_size = value;
}

void on_move(const LineContext& c, int16_t rule_type) {
    if (c.settings.move_rules.size() >= size_t(kMaxMoveRules)) {
        c.error("Too many MOVE lines");
        return;
    }
    MoveRule rule;
    int result = parse_move_rule(rest_of_line(c.line), rule);
    if (result == 1) c.error("MOVE path invalid", rule.folder.empty() ? "no folder given" : missing_path_cause(rule.folder));
    if (result == 2) c.error("Too many wildcards");
    rule.rule_type = rule_type;
    c.settings.move_rules.push_back(rule);
}

void on_movefrom(const LineContext& c) { on_move(c, 1); }
void on_moveto(const LineContext& c) { on_move(c, 2); }
void on_movesubj(const LineContext& c) { on_move(c, 3); }
void on_movetransit(const LineContext& c) { on_move(c, 4); }

const struct {
    const char* keyword;
    void (*apply)(const LineContext&);
} keywords[] = {
    {"NETMAIL", on_netmail},       {"OUTBOUND", on_outbound},       {"NODELIST", on_nodelist},
    {"HOLD", on_hold},             {"BADMAIL", on_badmail},         {"FILEPATH", on_filepath},
    {"ROUTEFILE", on_routefile},   {"STUPID", on_stupid},           {"DEMOMODE", on_demomode},
    {"NEWVIASTYLE", on_newviastyle}, {"LOOPCHECK", on_loopcheck},   {"KILLSENT", on_killsent},
    {"NONAMES", on_nonames},       {"ADDRESS", on_address},         {"PKTTYPE", on_pkttype},
    {"MAXARCSIZE", on_maxarcsize}, {"MOVEFROM", on_movefrom},       {"MOVETO", on_moveto},
    {"MOVESUBJ", on_movesubj},     {"MOVETRANSIT", on_movetransit},
};

}  // namespace

void trim_path(std::string& path) {
    if (!path.empty() && path.back() == '\n') path.pop_back();
    if (!path.empty() && platform::is_separator(path.back())) path.pop_back();
}

void add_backslash(std::string& path) {
    if (!path.empty() && path.back() == '\n')
        path.back() = platform::separator;
    else
        path += platform::separator;
}

int parse_move_rule(const std::string& argument, MoveRule& rule) {
    std::string folder = first_word(argument.c_str());   // upper case
    if (folder.empty()) return 1;
    trim_path(folder);
    rule.folder = folder;
    if (path_status(folder) == 1) return 1;

    rule.pattern_count = 0;
    std::vector<std::string> words = split_words(rest_of_line(argument.c_str()));
    if (words.size() >= rule.patterns.size()) {
        for (auto& p : rule.patterns) p.clear();
        return 2;
    }
    for (size_t i = 0; i < words.size(); ++i) rule.patterns[i] = upper_ascii(words[i]);
    rule.pattern_count = int16_t(words.size());
    rule.next_number = 0;
    return 0;
}

void read_config_file(Settings& settings, Log& log) {
    platform::File file;
    if (!file.open(settings.config_path, "r")) fatal_file_error(log, settings.config_path);

    char line[kLineBuffer];
    int16_t line_number = 0;   // 16 bits, as the reports print it
    while (file.read_line(line, sizeof line)) {
        line_number = int16_t(line_number + 1);
        const std::string raw = shown_line(line);
        LineContext context{settings, log, line_number, line, raw.c_str()};
        if (std::strlen(line) > kLongestLine) context.error("Line is too long");
        if (!normalise_line(line)) continue;
        std::string keyword = first_word(line);
        if (keyword == "LOGFILE") continue;   // taken by the driver's pre-scan
        bool known = false;
        for (const auto& k : keywords) {
            if (keyword == k.keyword) {
                k.apply(context);
                known = true;
                break;
            }
        }
        if (!known) context.error("Undefined keyword");
    }
    file.close();
}
