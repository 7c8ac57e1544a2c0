// Decoders of what kiv writes into the outbound, for tests and for the
// kivdump tool: mail packets (header fields and every packed message),
// bundle spool records, flow files and request lists.
//
// The decoders read the bytes themselves, field by field at the offsets of
// the formats, and never call kiv's own encoders, so a test that decodes
// kiv's output checks kiv's encoding against an independent reading.
//
//   test::Packet p = test::read_packet(node.path("out/139c0034.out"));
//   ASSERT_TRUE(p.ok) << p.error;
//   EXPECT_EQ(p.messages[0].subject, "Hello");
//   EXPECT_EQ(test::kludge(p.messages[0].text, "INTL"), "2:5020/52 2:5020/1");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

// The 58 bytes of a packet header, each field at its own offset. Fields
// are named for the type 2+ layout; type 2.2 reads points at 4 and 6 (year
// and month here) and domain names from 38 to 53.
struct PacketHeaderFields {
    int orig_node = 0;            // 0
    int dest_node = 0;            // 2
    int year = 0;                 // 4
    int month = 0;                // 6 (0-11)
    int day = 0;                  // 8
    int hour = 0;                 // 10
    int minute = 0;               // 12
    int second = 0;               // 14
    int baud = 0;                 // 16
    int packet_version = 0;       // 18
    int orig_net = 0;             // 20
    int dest_net = 0;             // 22
    int product_code = 0;         // 24
    int product_revision = 0;     // 25
    std::string password;         // 26, 8 bytes up to the first NUL
    int qm_orig_zone = 0;         // 34
    int qm_dest_zone = 0;         // 36
    int aux_net = 0;              // 38
    int capability_check = 0;     // 40 (unsigned)
    int product_code_high = 0;    // 42
    int product_revision_minor = 0;  // 43
    int capability_word = 0;      // 44 (unsigned)
    int orig_zone = 0;            // 46
    int dest_zone = 0;            // 48
    int orig_point = 0;           // 50
    int dest_point = 0;           // 52
    uint32_t product_data = 0;    // 54
    std::string raw;              // the 58 bytes as read
};

// One packed message, or one record of the bundle spool.
struct PackedMessage {
    int message_type = 0;
    int orig_node = 0;
    int dest_node = 0;
    int orig_net = 0;
    int dest_net = 0;
    int attribute = 0;            // unsigned 16-bit
    int cost = 0;
    std::string date_time;        // up to its NUL (20-byte field)
    std::string to, from, subject;
    std::string text;             // without its NUL
    std::string source;           // spool: where the message came from
    bool from_packet = false;     // spool: taken from a packet in the outbound
};

struct Packet {
    bool ok = false;              // header, messages and end marker all read
    std::string error;            // what was wrong when !ok
    PacketHeaderFields header;
    std::vector<PackedMessage> messages;
    bool end_marker = false;      // a zero message type was found
    size_t trailing_bytes = 0;    // bytes after the end marker
};

// Decodes a whole packet. ok is false when the file is shorter than a
// header, a message is cut short, or the end marker is missing; what was
// read before that point is kept.
Packet decode_packet(const std::string& bytes);
Packet read_packet(const std::string& path);

// The messages of a bundle spool, in order (fixed 144-byte name block),
// and the packets marked done. ok is false when the spool ends inside a
// record or a record fails its check.
struct Spool {
    bool ok = false;
    std::string error;
    std::vector<PackedMessage> records;
    std::vector<std::string> packets_done;
    std::string settled_by;   // the boot id of a last record of kind 4 (sent.kiv)
};
Spool decode_spool(const std::string& bytes);

// Lines of a text file (flow file, request list), line ends (LF or CR LF)
// removed. A last line without line end counts; an empty file has none.
std::vector<std::string> text_lines(const std::string& text);

struct FlowEntry {
    char prefix = 0;              // '^', '#', '~', '!', '@', '-' or 0
    std::string path;
    bool operator==(const FlowEntry&) const = default;
};
std::vector<FlowEntry> decode_flow_file(const std::string& text);

// The value of the first kludge line "\x01<name> value" or "\x01<name>:
// value" in a message text (up to its CR or LF); "" when absent.
std::string kludge(const std::string& text, const std::string& name);
// The text split at CR (and LF) into lines, kludges included.
std::vector<std::string> text_body_lines(const std::string& text);

// Human-readable dumps (kivdump).
std::string describe_packet(const Packet& packet);
std::string describe_spool(const Spool& spool);
std::string describe_flow_file(const std::string& text);
// Names the attribute bits "Pvt Cra ...".
std::string attribute_text(int attribute);

}  // namespace test
