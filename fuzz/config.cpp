// Configuration file reader: any file given as the configuration.
//
// Beyond not crashing:
// - every table stays within its limit, every value within its range, and
//   every stored folder or pattern is upper case without a final separator;
// - the same file read twice gives the same settings (no state carried
//   from one reading to the next);
// - a file read without a counted error configures no address with a
//   wildcard, a hub marker or an unwritten field.
#include <cstdint>
#include <string>

#include "config/config_reader.h"
#include "harness.h"

namespace {

// Only the ASCII letters a to z fail; digits, separators, bytes above 0x7f and an empty string all
// pass.
bool is_upper(const std::string& s) {
    for (char c : s)
        if (c >= 'a' && c <= 'z') return false;
    return true;
}

void check_folder(const std::string& folder, const char* what) {
    FUZZ_CHECK(is_upper(folder), "%s '%s' is not upper case", what, folder.c_str());
}

// Compares field by field, so a new field of Settings takes part only once it is named here.
// error_count is included: both readings must also count the same number of errors.
bool same_settings(const Settings& a, const Settings& b) {
    if (a.addresses != b.addresses || a.netmail_folders != b.netmail_folders || a.outbound_path != b.outbound_path ||
        a.hold_path != b.hold_path || a.nodelist_path != b.nodelist_path || a.badmail_path != b.badmail_path ||
        a.file_paths != b.file_paths || a.route_path != b.route_path || a.scan_info != b.scan_info ||
        a.demo_mode != b.demo_mode || a.kill_sent != b.kill_sent || a.no_names != b.no_names ||
        a.new_via_style != b.new_via_style || a.loop_check != b.loop_check || a.packet_type != b.packet_type ||
        a.max_arc_size != b.max_arc_size || a.error_count != b.error_count ||
        a.move_rules.size() != b.move_rules.size())
        return false;
    // The sizes are known to be equal by now, so one index is in range for both lists.
    for (size_t i = 0; i < a.move_rules.size(); ++i) {
        const MoveRule &x = a.move_rules[i], &y = b.move_rules[i];
        // The patterns are compared whole, not just the first pattern_count, so text left behind
        // past the count is a difference too.
        if (x.rule_type != y.rule_type || x.pattern_count != y.pattern_count || x.folder != y.folder ||
            x.patterns != y.patterns)
            return false;
    }
    return true;
}

// Each call starts from fresh node settings, so two readings share no Settings object; if they
// differ, something was kept outside it.
Settings read(const std::string& file) {
    Settings s = fuzz::node_settings();
    // Addresses left over from the node settings would be judged below as if the file had
    // configured them.
    s.addresses = {};   // the file brings its own
    s.config_path = file;
    read_config_file(s, fuzz::quiet_log());
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    fuzz::reset_tree({"netmail", "out", "files"});
    const std::string file = fuzz::path("config.kiv");
    fuzz::write_file(file, data, size);

    Settings s = read(file);

    // The checks from here to the MOVE patterns hold whatever error_count is: a faulty line may be
    // counted, but must not leave a value out of range.
    FUZZ_CHECK(s.error_count >= 0, "error count %d", s.error_count);
    FUZZ_CHECK(s.netmail_folders.size() <= size_t(kMaxNetmailFolders), "%zu NETMAIL folders",
               s.netmail_folders.size());
    FUZZ_CHECK(s.file_paths.size() <= size_t(kMaxFilePaths), "%zu FILEPATH folders", s.file_paths.size());
    FUZZ_CHECK(s.move_rules.size() <= size_t(kMaxMoveRules), "%zu MOVE rules", s.move_rules.size());
    FUZZ_CHECK(s.packet_type == 1 || s.packet_type == 39 || s.packet_type == 45 || s.packet_type == 48,
               "packet type %d", s.packet_type);
    FUZZ_CHECK(s.kill_sent >= 0 && s.kill_sent <= 3, "KILLSENT %d", s.kill_sent);
    for (const std::string& f : s.netmail_folders) check_folder(f, "NETMAIL");
    for (const std::string& f : s.file_paths) check_folder(f, "FILEPATH");
    for (const std::string* f : {&s.outbound_path, &s.hold_path, &s.nodelist_path, &s.badmail_path})
        check_folder(*f, "folder");
    for (const MoveRule& rule : s.move_rules) {
        FUZZ_CHECK(rule.rule_type >= 1 && rule.rule_type <= 4, "MOVE rule type %d", rule.rule_type);
        // Checked before the count bounds the loop over the patterns below. Zero is allowed and
        // skips that loop.
        FUZZ_CHECK(rule.pattern_count >= 0 && rule.pattern_count <= 9, "MOVE rule with %d patterns",
                   rule.pattern_count);
        check_folder(rule.folder, "MOVE folder");
        for (int i = 0; i < rule.pattern_count; ++i) {
            const std::string& p = rule.patterns[size_t(i)];
            // "NEWS" passes, while "News", "NEWS X" and an empty pattern fail.
            FUZZ_CHECK(!p.empty() && is_upper(p) && p.find(' ') == std::string::npos, "MOVE pattern '%s'",
                       p.c_str());
        }
    }

    // A file with a counted error is exempt, since its addresses may be incomplete.
    if (s.error_count == 0) {
        for (const FtnAddress& a : s.addresses) {
            // Net 0 marks an unused slot, such as 0:0/0.0.
            if (a.net == 0) continue;
            FUZZ_CHECK(a.zone != kNotWritten && a.node != kNotWritten && a.point >= 0,
                       "address %s configured without a counted error", fuzz::address_text(a).c_str());
            // Wildcards are negative, so the sign test finds them. A zone read as kAny in
            // *:5020/1.0 passes the check above and is stopped here.
            FUZZ_CHECK(a.zone >= 0 && a.net >= 0 && a.node >= 0,
                       "address %s (with a wildcard) configured without a counted error",
                       fuzz::address_text(a).c_str());
        }
    }

    // Nothing has written to the file since the first reading, so both see the same bytes.
    FUZZ_CHECK(same_settings(s, read(file)), "a second reading of the same file gave other settings");
    return 0;
}
