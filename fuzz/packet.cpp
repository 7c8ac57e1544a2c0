// Outbound packet as the rescan reads it: any file lying in the outbound
// as a packet waiting for a node.
//
// Beyond not crashing:
// - the packet header decodes and encodes back to the same 58 bytes;
// - every whole message before the end marker reaches the spool as it was
//   in the packet: its header, its names and its text, in packet order;
// - a packet that stays in the outbound stays unchanged.
// Known faults, mended on another branch (open faults, see harness.h): no
// cut-off message may be spooled as whole, and a packet with bytes that
// were not repacked (a cut-off message, anything after the end marker, a
// file too short for a header) may not be deleted or left under a name
// that a mailer sends.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "outbound/packet.h"
#include "outbound/rescan.h"
#include "outbound/spool.h"

using fuzz::Message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    fuzz::reset_tree({"out"});
    Settings s = fuzz::node_settings();
    s.outbound_path = fuzz::path("out");
    const std::string packet_path = fuzz::path("out/13a40034.out");
    fuzz::write_file(packet_path, input);

    if (size >= kPacketHeaderSize) {
        unsigned char back[kPacketHeaderSize];
        encode_packet_header(decode_packet_header(data), back);
        FUZZ_CHECK(std::memcmp(back, data, kPacketHeaderSize) == 0, "the packet header does not encode back the same");
    }

    rescan_outbound(s, fuzz::quiet_log());

    bool clean = false;
    const std::vector<Message> expected = fuzz::whole_messages(input, clean);
    std::vector<Message> spooled;
    SpoolReader reader;
    if (reader.open(s.bundle_path, fuzz::quiet_log())) {
        PackedMessageHeader h;
        NameBlock names;
        std::string text;
        while (reader.next(h, names, text)) {
            Message m;
            m.header.resize(kPackedHeaderSize);
            encode_packed_header(h, reinterpret_cast<unsigned char*>(m.header.data()));
            m.to = std::string(names.to, strnlen(names.to, sizeof names.to));
            m.from = std::string(names.from, strnlen(names.from, sizeof names.from));
            m.subject = std::string(names.subject, strnlen(names.subject, sizeof names.subject));
            m.text = text;
            spooled.push_back(m);
        }
    }

    FUZZ_CHECK(spooled.size() >= expected.size(), "%zu whole messages, %zu spooled", expected.size(), spooled.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Message &a = expected[i], &b = spooled[i];
        FUZZ_CHECK(a.header == b.header && a.to == b.to && a.from == b.from && a.subject == b.subject &&
                       a.text == b.text,
                   "message %zu of the packet was spooled otherwise", i);
    }
    FUZZ_OPEN_FAULT(spooled.size() == expected.size(), "a cut-off message was spooled as whole (%zu whole, %zu spooled)",
                    expected.size(), spooled.size());

    std::string after;
    const bool kept = fuzz::read_file(packet_path, after);
    if (kept) FUZZ_CHECK(after == input, "a packet that stays was changed");
    if (!clean) {
        FUZZ_OPEN_FAULT(!kept, "a damaged packet (%zu bytes) stays under a name that a mailer sends", size);
        // Its bytes are somewhere in the outbound, whatever the name.
        bool somewhere = kept;
        for (const auto& [name, content] : fuzz::snapshot(s.outbound_path)) somewhere |= content == input;
        FUZZ_OPEN_FAULT(somewhere, "a damaged packet (%zu bytes, %zu whole messages) was deleted", size,
                        expected.size());
    }
    return 0;
}
