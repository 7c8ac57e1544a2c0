// Stored message and its kludges: any file given as a message in a NETMAIL
// folder, handled by the message processor.
//
// Beyond not crashing:
// - a file shorter than the 190-byte header is moved unchanged to the
//   bad-mail folder and nothing is spooled;
// - the kludge reader gives the same over the file as over the text in
//   memory;
// - the header decodes and encodes back to the same 190 bytes;
// - the message ends in exactly one state: left as it was (sent or
//   received before, or for this system by its header and kludges), in the
//   spool and marked sent (nothing else of the file changed), or moved
//   unchanged to the bad-mail folder;
// - the spool record reads back as the message: its header fields, its
//   names, its text with a carriage return where it lacked one and our Via
//   line.
#include <cstdint>
#include <cstring>
#include <string>

#include "harness.h"
#include "netmail/message.h"
#include "netmail/processor.h"
#include "journal/spool.h"
#include "platform/bytes.h"

namespace {

bool same_kludges(const KludgeInfo& a, const KludgeInfo& b) {
    return a.dest_zone == b.dest_zone && a.orig_zone == b.orig_zone && a.dest_point == b.dest_point &&
           a.orig_point == b.orig_point && a.kludge_flags == b.kludge_flags && a.loop_detected == b.loop_detected;
}

std::string field(const char* p, size_t width) { return std::string(p, strnlen(p, width - 1)); }

Settings message_settings() {
    Settings s = fuzz::node_settings();
    s.netmail_folders = {fuzz::path("netmail")};
    s.badmail_path = fuzz::path("bad");
    s.outbound_path = fuzz::path("out");
    s.file_paths = {fuzz::path("files")};
    s.loop_check = 1;
    s.new_via_style = 1;
    // Zone 2 goes to the hub; 2:5020/666 is denied; other zones have no
    // route and are refused.
    RouteRule rule;
    rule.flavour = Flavour::Normal;
    rule.target = {2, 5020, 10, 0};
    rule.mask_count = 1;
    rule.masks[0] = {2, kAny, kAny, kAny};
    s.route_rules.push_back(rule);
    s.deny_masks.push_back({2, 5020, 666, 0});
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    fuzz::reset_tree({"netmail", "bad", "out", "files"});
    Settings s = message_settings();
    const std::string message_path = fuzz::path("netmail/1.msg");
    fuzz::write_file(message_path, input);
    const time_t now = 1797412800;   // 2026-12-16 08:00 UTC

    if (size < kMessageHeaderSize) {
        {
            SpoolWriter spool(s.bundle_path, fuzz::quiet_log());
            process_message(s, fuzz::quiet_log(), spool, fuzz::path("netmail"), "1.msg", now);
            spool.close();
        }
        std::string bad;
        FUZZ_CHECK(!fuzz::file_exists(message_path) && fuzz::read_file(fuzz::path("bad/1.msg"), bad) && bad == input &&
                       !fuzz::file_exists(s.bundle_path),
                   "a %zu-byte message was not moved whole to bad mail", size);
        return 0;
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(input.data());

    // Header round trip.
    MessageHeader h = decode_message_header(raw);
    unsigned char back[kMessageHeaderSize];
    encode_message_header(h, back);
    FUZZ_CHECK(std::memcmp(back, raw, kMessageHeaderSize) == 0, "the message header does not encode back the same");

    // Kludges over the text in memory and over the file.
    std::string text = input.substr(kMessageHeaderSize);
    const bool nul = text.find('\0') != std::string::npos;
    text = text.substr(0, text.find('\0'));
    // In memory with the NUL that ends the text, where the file has one.
    KludgeInfo in_memory, from_file;
    read_kludges(text.c_str(), text.size() + (nul ? 1 : 0), s, in_memory);
    {
        platform::File file;
        FUZZ_CHECK(file.open(message_path, "rb") && file.seek(long(kMessageHeaderSize), SEEK_SET),
                   "cannot open the message");
        read_kludges(file, s, from_file);
        FUZZ_CHECK(file.tell() == int64_t(kMessageHeaderSize), "the kludge reader moved the file position");
    }
    FUZZ_CHECK(same_kludges(in_memory, from_file),
               "kludges differ: memory %d:%d.%d -> %d:%d.%d flags %x loop %d; file %d:%d.%d -> %d:%d.%d flags %x "
               "loop %d",
               in_memory.orig_zone, h.orig_net, in_memory.orig_point, in_memory.dest_zone, h.dest_net,
               in_memory.dest_point, in_memory.kludge_flags, in_memory.loop_detected, from_file.orig_zone, h.orig_net,
               from_file.orig_point, from_file.dest_zone, h.dest_net, from_file.dest_point, from_file.kludge_flags,
               from_file.loop_detected);

    {
        SpoolWriter spool(s.bundle_path, fuzz::quiet_log());
        process_message(s, fuzz::quiet_log(), spool, fuzz::path("netmail"), "1.msg", now);
        spool.close();
    }

    std::string after;
    const bool still_there = fuzz::read_file(message_path, after);
    std::string bad;
    const bool in_bad = fuzz::read_file(fuzz::path("bad/1.msg"), bad);
    const bool spooled = fuzz::file_exists(s.bundle_path);

    // Passed over: a message sent or received before, or one for this
    // system (its zone and point as the scan of the file finds them). The
    // unused address slots (net 0) are no one's.
    bool for_us = false;
    for (const FtnAddress& own : s.addresses)
        if (own.net != 0 && own.net == h.dest_net && own.node == h.dest_node && own.zone == from_file.dest_zone &&
            own.point == from_file.dest_point)
            for_us = true;
    const bool pass_over = (h.attribute & (AttrSent | AttrReceived)) || for_us;
    FUZZ_CHECK(pass_over == (!in_bad && !spooled), "a message %s was %s", pass_over ? "to pass over" : "to handle",
               pass_over ? "handled" : "passed over");

    if (in_bad) {
        FUZZ_CHECK(!still_there && !spooled && bad == input, "a refused message was not moved whole");
        return 0;
    }
    FUZZ_CHECK(still_there, "the message is gone");
    if (!spooled) {
        FUZZ_CHECK(after == input, "a message that was not sent was changed");
        return 0;
    }
    FUZZ_CHECK((h.attribute & (AttrSent | AttrReceived)) == 0, "a sent or received message was sent again");
    std::string expected = input;
    bytes::put_u16(reinterpret_cast<unsigned char*>(expected.data()) + 186, uint16_t(h.attribute | AttrSent));
    FUZZ_CHECK(after == expected, "sending changed more of the message than its Sent bit");

    SpoolReader reader;
    FUZZ_CHECK(reader.open(s.bundle_path, fuzz::quiet_log()), "the spool cannot be opened");
    PackedMessageHeader p;
    NameBlock names;
    std::string record_text;
    FUZZ_CHECK(reader.next(p, names, record_text), "the spool holds no record");
    FUZZ_CHECK(p.message_type == 2 && p.orig_node == h.orig_node && p.dest_node == h.dest_node &&
                   p.orig_net == h.orig_net && p.dest_net == h.dest_net && p.attribute == h.attribute && p.cost == 0,
               "the record's header differs from the message's");
    std::string date = field_text(h.date_time).substr(0, 19);
    date.resize(19, ' ');
    FUZZ_CHECK(std::string(p.date_time, 19) == date && p.date_time[19] == 0, "the record's date differs");
    FUZZ_CHECK(field(names.to, 36) == field_text(h.to_user_name) &&
                   field(names.from, 36) == field_text(h.from_user_name) &&
                   field(names.subject, 72) == field_text(h.subject),
               "the record's names differ");
    std::string want = text;
    if (!want.empty() && want.back() != '\r') want += '\r';
    want += via_line(s, now);
    FUZZ_CHECK(record_text == want, "the record's text differs (%zu bytes, %zu wanted)", record_text.size(),
               want.size());
    FUZZ_CHECK(!reader.next(p, names, record_text), "the spool holds a second record");
    return 0;
}
