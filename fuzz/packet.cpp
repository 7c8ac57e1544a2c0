// Outbound packet as the rescan reads it: any file lying in the outbound
// as a packet waiting for a node.
//
// Beyond not crashing:
// - the packet header decodes and encodes back to the same 58 bytes;
// - every whole message before the end marker reaches the spool as it was
//   in the packet: its header, its names and its text, in packet order;
// - no cut-off message is spooled as whole (a name without its NUL ends
//   after its width, cut to width-1, as the rescan reads it);
// - the packet leaves its name (a mailer would send it); bytes that were
//   not repacked (a cut-off message, anything but zeros after the end
//   marker, a file too short for a header) are kept in <packet>.bad, from
//   the first of them to the end; an empty file just goes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "outbound/packet.h"
#include "outbound/rescan.h"
#include "journal/spool.h"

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
    size_t end = 0;
    const std::vector<Message> expected = fuzz::whole_messages(input, clean, &end, true);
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
    FUZZ_CHECK(spooled.size() == expected.size(), "a cut-off message was spooled as whole (%zu whole, %zu spooled)",
               expected.size(), spooled.size());

    // What the rescan cannot repack: nothing when every message is whole
    // and the end marker, if any, is followed by zeros only.
    const std::string rest = input.substr(end);
    const bool damaged =
        size > 0 && (end == 0 || (!rest.empty() && (rest.size() < 2 || rest.find_first_not_of('\0') != std::string::npos)));
    FUZZ_CHECK(!fuzz::file_exists(packet_path), "the packet (%zu bytes) stays under a name that a mailer sends", size);
    std::string bad;
    const bool kept = fuzz::read_file(packet_path + ".bad", bad);
    FUZZ_CHECK(kept == damaged, "a %s packet (%zu bytes, %zu whole messages) was %s", damaged ? "damaged" : "sound",
               size, expected.size(), kept ? "kept as .bad" : "not kept");
    if (kept)
        FUZZ_CHECK(bad == rest, "the .bad file holds %zu bytes, %zu were not repacked", bad.size(), rest.size());
    return 0;
}
