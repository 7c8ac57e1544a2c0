// The message processor: the checks a stored message must pass, its record
// in the spool, and what becomes of it afterwards.
//
// Per message the work is: open, one read of the whole file, one write of
// the complete record to the spool, one positioned write of the header,
// close. The record reaches the spool before the message is marked sent,
// deleted or moved, so a run broken off at any point loses no message.
#include "netmail/processor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "netmail/message.h"
#include "netmail/mover.h"
#include "platform/platform.h"
#include "route/resolve.h"

namespace {

// The first block read holds the header and the text of almost every
// message; longer texts are read on when the text is needed.
constexpr size_t kFirstRead = 65536;

// A stored message read into memory.
struct StoredFile {
    platform::RawFile file;
    std::string data;     // the bytes read so far
    bool complete = false;

    // Reads the first block; a short read is the end of the file, so no
    // size is asked for.
    void read_first() {
        // One scratch block serves every message; only the bytes read are
        // copied (a string resized to the block would be cleared first).
        static const std::unique_ptr<char[]> block(new char[kFirstRead]);
        const size_t n = file.read_once(block.get(), kFirstRead);
        data.assign(block.get(), n);
        complete = n < kFirstRead;
    }

    // Reads the rest of the file when the text is needed and no NUL has
    // ended it yet.
    void read_text() {
        if (complete || std::memchr(data.data() + kMessageHeaderSize, 0, data.size() - kMessageHeaderSize)) return;
        for (;;) {
            size_t have = data.size();
            data.resize(have + kFirstRead);
            size_t n = file.read_once(data.data() + have, kFirstRead);
            data.resize(have + n);
            if (n == 0) break;
        }
        complete = true;
    }

    std::string_view text() const {
        std::string_view all(data);
        all.remove_prefix(kMessageHeaderSize);
        return all.substr(0, all.find('\0'));
    }
};

bool any_mask_matches(const std::vector<AddressMask>& masks, const FtnAddress& a) {
    for (const AddressMask& m : masks)
        if (mask_matches(m, a)) return true;
    return false;
}

void log_message_line(const Settings& settings, Log& log, const std::string& file_name, const MessageHeader& h,
                      const KludgeInfo& k) {
    if (!log.is_open()) return;
    static LineText line;
    line.clear();
    const FtnAddress orig{k.orig_zone, h.orig_net, h.orig_node, k.orig_point};
    const FtnAddress dest{k.dest_zone, h.dest_net, h.dest_node, k.dest_point};
    line.add("   File: ").add(file_name).add(" ");
    line.from_to(orig, dest, !settings.no_names, field_view(h.from_user_name), field_view(h.to_user_name));
    log.write(line.attributes(h.attribute).text());
}

PackedMessageHeader packed_header_of(const MessageHeader& h) {
    PackedMessageHeader p;
    p.message_type = 2;
    p.orig_node = h.orig_node;
    p.dest_node = h.dest_node;
    p.orig_net = h.orig_net;
    p.dest_net = h.dest_net;
    p.attribute = h.attribute;
    p.cost = 0;
    // The date text, at most 19 characters, padded with blanks to 19.
    std::string date = field_text(h.date_time).substr(0, 19);
    date.resize(19, ' ');
    std::memcpy(p.date_time, date.data(), 19);
    p.date_time[19] = 0;
    return p;
}

NameBlock name_block_of(const MessageHeader& h) {
    NameBlock n;   // the encoder keeps at most width-1 bytes of each field
    std::memcpy(n.to, h.to_user_name, sizeof n.to);
    std::memcpy(n.from, h.from_user_name, sizeof n.from);
    std::memcpy(n.subject, h.subject, sizeof n.subject);
    return n;
}

bool should_kill(const Settings& settings, uint16_t attribute) {
    if (settings.demo_mode || settings.kill_sent == 0) return false;
    if (!(attribute & AttrKillSent) || !(attribute & AttrSent)) return false;
    switch (settings.kill_sent) {
    case 1: return (attribute & AttrInTransit) != 0;
    case 2: return (attribute & AttrLocal) != 0;
    case 3: return true;
    default: return false;
    }
}

// The first MOVE rule that applies, or -1.
int applicable_move_rule(const Settings& settings, uint16_t attribute, const std::string& from, const std::string& to,
                         const std::string& subject) {
    for (size_t i = 0; i < settings.move_rules.size(); ++i) {
        const MoveRule& rule = settings.move_rules[i];
        const std::string* field = nullptr;
        switch (rule.rule_type) {
        case 1: field = &from; break;
        case 2: field = &to; break;
        case 3: field = &subject; break;
        case 4:
            if ((attribute & AttrInTransit) && (attribute & AttrSent)) return int(i);
            continue;
        default: continue;
        }
        int count = std::clamp<int>(rule.pattern_count, 0, int(rule.patterns.size()));
        for (int p = 0; p < count; ++p)
            if (match_wildcard(rule.patterns[size_t(p)].c_str(), field->c_str())) return int(i);
    }
    return -1;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string via_line(const Settings& settings, time_t now) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const FtnAddress& a = settings.main_address();
    struct tm t = platform::utc_time(now);
    char line[160];
    if (settings.new_via_style) {
        std::snprintf(line, sizeof line, "\x01Via %d:%d/%d.%d @%4d%02d%02d.%02d%02d%02d Kiv %s", a.zone, a.net, a.node,
                      a.point, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                      platform::version_text);
    } else {
        std::snprintf(line, sizeof line, "\x01Via Kiv %s at %d:%d/%d.%d, %s %2d %s %d %d:%02d UTC",
                      platform::version_text, a.zone, a.net, a.node, a.point, days[unsigned(t.tm_wday) % 7],
                      t.tm_mday, months[unsigned(t.tm_mon) % 12], t.tm_year + 1900, t.tm_hour, t.tm_min);
    }
    return line;
}

bool match_wildcard(const char* pattern, const char* text) {
    // Backtracking to the last '*' only: the same result as trying every
    // position for every '*', in time linear in the text per '*'.
    const char* star = nullptr;
    const char* star_text = nullptr;
    while (*text) {
        if (*pattern == '*') {
            while (*pattern == '*') ++pattern;
            if (!*pattern) return true;
            star = pattern;
            star_text = text;
            continue;
        }
        if (*pattern && (*pattern == '?' || *pattern == *text)) {
            ++pattern;
            ++text;
            continue;
        }
        if (!star) return false;
        pattern = star;
        text = ++star_text;
    }
    while (*pattern == '*') ++pattern;
    return *pattern == 0;
}

void spaces_to_underscores(std::string& text) { std::replace(text.begin(), text.end(), ' ', '_'); }

int32_t highest_message_number(const std::string& folder) {
    int32_t highest = 0;
    platform::DirSearch search(platform::join_path(folder, "*.MSG"), false);
    platform::DirEntry entry;
    while (search.next(entry)) {
        // The number at the start of the name, as "%d" reads it.
        const char* p = entry.name.c_str();
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        bool negative = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        if (*p < '0' || *p > '9') continue;
        int64_t value = 0;
        for (; *p >= '0' && *p <= '9'; ++p) value = std::min<int64_t>(value * 10 + (*p - '0'), INT32_MAX);
        if (!negative && value > highest) highest = int32_t(value);
    }
    return highest;
}

bool attach_path_allowed(const std::string& path, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders)
        if (platform::path_is_inside(folder, path)) return true;
    return false;
}

// ---------------------------------------------------------------- moving

int store_in_folder(Settings& settings, Log& log, const std::string& folder, const std::string& file_name,
                    const std::string& destination, int rule, std::string* moved_to) {
    if (equal_ignoring_case(platform::normalise_path(folder), platform::normalise_path(destination))) return 1;
    int16_t& cache = rule >= 0 ? settings.move_rules[size_t(rule)].next_number : settings.badmail_next_number;
    int64_t number = cache > 0 ? cache : int64_t(highest_message_number(destination)) + 1;
    // The existence test looks for the name in lower and upper case, as
    // programs write them, without a scan of the folder for each number.
    const std::string on_disk = platform::resolve(destination);
    for (;; ++number) {
        std::string name = std::to_string(number);
        if (!platform::exists_as_named(platform::join_path(on_disk, name + ".msg")) &&
            !platform::exists_as_named(platform::join_path(on_disk, name + ".MSG")))
            break;
    }
    const std::string target = platform::join_path(destination, std::to_string(number) + platform::name_case(".msg"));
    // The next move by the same rule starts after this number; a number
    // beyond the cache's range is found again by a scan.
    cache = number + 1 <= INT16_MAX ? int16_t(number + 1) : 0;
    if (moved_to) *moved_to = target;
    return relocate_file(settings, log, platform::join_path(folder, file_name), target, false, false);
}

// ---------------------------------------------------------------- processor

namespace {

// The Via line of this run: the same for every message of a pass.
const std::string& current_via_line(const Settings& settings, time_t now) {
    static time_t made_for = -1;
    static FtnAddress address;
    static bool new_style = false;
    static std::string line;
    const FtnAddress& main = settings.main_address();
    if (line.empty() || made_for != now || address != main || new_style != settings.new_via_style) {
        line = via_line(settings, now);
        made_for = now;
        address = main;
        new_style = settings.new_via_style;
    }
    return line;
}

// What becomes of a message after its record is in the spool, or of one
// that is passed over: KILLSENT, then the MOVE rules.
void after_message(Settings& settings, Log& log, const std::string& folder, const std::string& file_name,
                   const MessageHeader& h) {
    if (should_kill(settings, h.attribute)) {
        const std::string path = platform::join_path(folder, file_name);
        log.flush();
        log.printf("     Delete sent %s -> ", file_name.c_str());
        log.printf("%s", platform::remove_file(path) ? "Success\n" : "Failed\n");
        return;
    }

    if (settings.demo_mode || settings.move_rules.empty()) return;
    std::string from = field_text(h.from_user_name), to = field_text(h.to_user_name), subject = field_text(h.subject);
    for (std::string* s : {&from, &to, &subject}) {
        spaces_to_underscores(*s);
        *s = upper_ascii(*s);
    }
    int rule = applicable_move_rule(settings, h.attribute, from, to, subject);
    if (rule >= 0) log.flush();
    if (rule >= 0) store_in_folder(settings, log, folder, file_name, settings.move_rules[size_t(rule)].folder, rule);
}

// The Sent mark written back, the message closed, then what follows.
void finish_one(Settings& settings, Log& log, PendingMark& mark) {
    unsigned char raw[kMessageHeaderSize];
    encode_message_header(mark.header, raw);
    const bool marked = mark.file.write_at(0, raw, sizeof raw);
    const bool closed = mark.file.close();
    if (!marked || !closed) {
        // Its record stays in the spool: the next run marks it, and never
        // packs it twice.
        report_file_error(log, platform::join_path(mark.folder, mark.file_name));
        log.count_unfinished_change();
        return;
    }
    after_message(settings, log, mark.folder, mark.file_name, mark.header);
}

}  // namespace

void finish_marks(Settings& settings, Log& log, SpoolWriter& spool, std::vector<PendingMark>& batch) {
    spool.sync();   // the records reach the disk before any message is marked
    mark_batch(settings, log, batch);
}

void mark_batch(Settings& settings, Log& log, std::vector<PendingMark>& batch) {
    log.flush();   // the log tells of these messages before they change
    for (PendingMark& mark : batch) finish_one(settings, log, mark);
    batch.clear();
}

void process_message(Settings& settings, Log& log, SpoolWriter& spool, const std::string& folder,
                     const std::string& file_name, time_t now, std::vector<PendingMark>* batch) {
    const std::string path = platform::join_path(folder, file_name);
    KludgeInfo kludges;
    MessageHeader h;
    bool refused = false;
    const char* refusal = nullptr;   // the reason, " -> ..."
    {
        StoredFile message;
        // By the name the folder listing gave. The reads go straight into
        // memory, the header write-back is one positioned write.
        if (!message.file.open(path)) {
            report_file_error(log, path);
            return;
        }
        message.read_first();
        if (message.data.size() < kMessageHeaderSize) {
            // Shorter than a header: no message to judge. Reported and put
            // aside like a refused one, so that it stops no other message.
            platform::set_last_error(EBADMSG);   // "Bad message"
            report_file_error(log, path);
            message.file.close();
            if (!settings.badmail_path.empty()) {
                log.flush();
                store_in_folder(settings, log, folder, file_name, settings.badmail_path, -1);
            }
            return;
        }
        h = decode_message_header(reinterpret_cast<const unsigned char*>(message.data.data()));

        auto need_kludges = [&] {
            if (kludges.valid) return;
            message.read_text();
            std::string_view text = message.text();
            // With the NUL that ends the text, when there is one: a TOPT or
            // FMPT cut off by it reads as 0, as the scan of the file gives.
            const bool nul = kMessageHeaderSize + text.size() < message.data.size();
            read_kludges(text.data(), text.size() + (nul ? 1 : 0), settings, kludges);
        };

        bool pass_over = (h.attribute & (AttrReceived | AttrSent)) != 0;
        for (size_t i = 0; !pass_over && i < settings.addresses.size(); ++i) {
            const FtnAddress& own = settings.addresses[i];
            if (!address_in_use(own) || own.net != h.dest_net || own.node != h.dest_node) continue;
            need_kludges();
            if (kludges.dest_point == own.point && kludges.dest_zone == own.zone) pass_over = true;
        }

        if (!pass_over) {
            need_kludges();
            log_message_line(settings, log, file_name, h, kludges);
            const FtnAddress dest{kludges.dest_zone, h.dest_net, h.dest_node, kludges.dest_point};
            const FtnAddress orig{kludges.orig_zone, h.orig_net, h.orig_node, kludges.orig_point};
            bool attach = (h.attribute & AttrFileAttached) != 0;

            const char* reason = nullptr;
            if (attach && !settings.file_paths.empty()) {
                bool own = (h.attribute & AttrLocal) && is_own_address(settings, orig);
                if (!own && !attach_path_allowed(field_text(h.subject), settings.file_paths))
                    reason = " -> invalid attach path";
            }
            if (!reason && kludges.loop_detected) reason = " -> loop-mail detected";
            if (!reason && any_mask_matches(settings.deny_masks, dest)) reason = " -> delivery denied";
            if (!reason && !route_covers(settings, dest, attach)) reason = " -> invalid destination";
            if (!reason && (kludges.kludge_flags & FlagLOK)) reason = " -> message locked";
            if (reason) log.write(reason);
            log.write("\n");
            refused = reason != nullptr;
            refusal = reason;

            if (!refused) {
                std::string_view text = message.text();
                static std::string tail;   // kept from message to message
                tail.clear();
                if (!text.empty() && text.back() != '\r') tail = '\r';
                tail += current_via_line(settings, now);
                spool.append_message(RecordKind::StoredMessage, path, packed_header_of(h), name_block_of(h), text,
                                     tail);
                if (settings.demo_mode) return;   // never marked, deleted or moved
                // The message is marked sent (then deleted or moved) only
                // once its record is on the disk.
                h.attribute |= AttrSent;
                PendingMark mark{std::move(message.file), folder, file_name, h};
                if (batch) {
                    batch->push_back(std::move(mark));
                } else {
                    spool.sync();
                    log.flush();
                    finish_one(settings, log, mark);
                }
                return;
            }
        }
    }   // the stored message is closed here

    if (refused) {
        // Reported on the error output too: the sysop must hear of it.
        ++settings.refused_messages;
        std::string target;
        if (!settings.badmail_path.empty()) log.flush();
        const bool moved = !settings.badmail_path.empty() &&
                           store_in_folder(settings, log, folder, file_name, settings.badmail_path, -1, &target) == 0;
        report_refused(log, path, refusal + 4, moved ? target : "", !settings.badmail_path.empty());
        return;
    }
    after_message(settings, log, folder, file_name, h);
}

bool finish_spooled_message(const Settings& settings, Log& log, const SpoolRecord& record) {
    if (settings.demo_mode || record.kind != RecordKind::StoredMessage || record.source.empty()) return false;
    // Only a message of a netmail folder is ours to mark.
    if (!attach_path_allowed(record.source, settings.netmail_folders)) return false;
    platform::File file;
    if (!file.open(record.source, "r+b")) {
        if (platform::last_error() == ENOENT) return false;   // moved or deleted: done already
        report_file_error(log, record.source);
        log.count_unfinished_change();
        return false;
    }
    file.set_unbuffered();
    unsigned char raw[kMessageHeaderSize];
    if (file.read(raw, sizeof raw) != sizeof raw) return false;
    MessageHeader h = decode_message_header(raw);
    if (h.attribute & (AttrSent | AttrReceived)) return false;
    // The same message as the record, not a new one saved under its name.
    const PackedMessageHeader p = packed_header_of(h);
    const NameBlock n = name_block_of(h);
    unsigned char a[kNameBlockSize], b[kNameBlockSize];
    encode_name_block(n, a);
    encode_name_block(record.names, b);
    if (p.orig_node != record.header.orig_node || p.dest_node != record.header.dest_node ||
        p.orig_net != record.header.orig_net || p.dest_net != record.header.dest_net ||
        p.attribute != record.header.attribute || std::memcmp(p.date_time, record.header.date_time, 20) != 0 ||
        std::memcmp(a, b, sizeof a) != 0)
        return false;
    h.attribute |= AttrSent;
    encode_message_header(h, raw);
    if (!file.write_at(0, raw, sizeof raw) || !file.close()) {
        report_file_error(log, record.source);
        log.count_unfinished_change();
        return false;
    }
    return true;
}
