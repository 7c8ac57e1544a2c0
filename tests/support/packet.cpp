// Independent decoders of packets, spool records, flow files and request
// lists (see packet.h).
#include "support/packet.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace test {

namespace {

// Turns raw bytes of packets, spools, flow files and line lists into plain structs, and those
// structs into readable dumps. decode_packet and decode_spool take a whole file as one string and
// move a position through it; they share packed_header for the fixed start of a message, but a
// packet stores the names as NUL-terminated strings and a spool record in fixed-width fields. The
// low-level readers check no bounds, so callers compare sizes first. Failures are reported through
// ok and error in the result, beside whatever was decoded before them. The describe functions
// build text only, and no state is kept between calls.
const char* const kAttributeNames[16] = {"Pvt", "Cra", "Rec", "Snt", "Att", "Trs", "Orp", "K/s",
                                         "Loc", "Hld", "***", "Frq", "RRq", "RRc", "ARq", "URq"};

// Little-endian reads from a byte string at an offset known to be in range.
int u16(const std::string& b, size_t at) { return int(uint8_t(b[at])) | int(uint8_t(b[at + 1])) << 8; }
// The casts restore the sign: bytes FF FF are 65535 to u16 and -1 here.
int i16(const std::string& b, size_t at) { return int(int16_t(uint16_t(u16(b, at)))); }
// The halves are joined as uint32_t because a high half of 0x8000 or more, shifted by 16, does not
// fit an int. Bytes 78 56 34 12 give 0x12345678.
uint32_t u32(const std::string& b, size_t at) { return uint32_t(u16(b, at)) | uint32_t(u16(b, at + 2)) << 16; }

// Stops at the first NUL or at the full width, so a completely filled field needs no NUL. Bytes
// behind the NUL are dropped. The caller must make sure that at + width lies inside b.
std::string text_field(const std::string& b, size_t at, size_t width) {
    std::string s;
    for (size_t i = 0; i < width && b[at + i]; ++i) s += b[at + i];
    return s;
}

// Reads the 34-byte packed message header at pos.
PackedMessage packed_header(const std::string& b, size_t pos) {
    // Only the fixed part is filled in. Names and text stay empty here, because packets and spool
    // records store them differently and each decoder adds its own.
    PackedMessage m;
    m.message_type = u16(b, pos);
    m.orig_node = i16(b, pos + 2);
    m.dest_node = i16(b, pos + 4);
    m.orig_net = i16(b, pos + 6);
    m.dest_net = i16(b, pos + 8);
    m.attribute = u16(b, pos + 10);
    m.cost = u16(b, pos + 12);
    // The date takes 20 bytes however short its text is, so 14 + 20 gives the 34 by which both
    // callers move on.
    m.date_time = text_field(b, pos + 14, 20);
    return m;
}

// A NUL-terminated string of at most limit bytes before its NUL; false
// when no NUL comes in time or the data ends.
bool c_string(const std::string& b, size_t& pos, size_t limit, std::string& out) {
    out.clear();
    while (pos < b.size()) {
        // pos also moves past the NUL, so after success it stands on the first byte of the next
        // field.
        char c = b[pos++];
        if (c == 0) return true;
        // Tested after the NUL check, so exactly limit characters and a NUL still pass: with a
        // limit of 35, the 36th character is the one that fails.
        if (out.size() >= limit) return false;
        out += c;
    }
    return false;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string printable(const std::string& s) {
    std::string out;
    char hex[8];
    // The unsigned type matters: a byte 0x8D held in a signed char would be widened to a negative
    // int and print as FFFFFF8D instead of 8D.
    for (unsigned char c : s) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7F || c == '\\') {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

void describe_message(std::ostringstream& o, const PackedMessage& m) {
    o << "  type " << m.message_type << "  " << m.orig_net << "/" << m.orig_node << " -> " << m.dest_net << "/"
      << m.dest_node << "  cost " << m.cost << "  date \"" << printable(m.date_time) << "\"\n";
    // hex stays set on the stream, so without dec the numbers of the next message would be printed
    // in hexadecimal.
    o << "  attributes 0x" << std::hex << m.attribute << std::dec << " " << attribute_text(m.attribute) << "\n";
    o << "  from \"" << printable(m.from) << "\"  to \"" << printable(m.to) << "\"\n";
    o << "  subject \"" << printable(m.subject) << "\"\n";
    for (const std::string& line : text_body_lines(m.text)) o << "  | " << printable(line) << "\n";
}

}  // namespace

Packet decode_packet(const std::string& b) {
    Packet p;
    // The fixed offsets below depend on this check; the last field read is the four bytes at 54 to
    // 57.
    if (b.size() < 58) {
        p.error = "shorter than a packet header";
        return p;
    }
    PacketHeaderFields& h = p.header;
    h.raw = b.substr(0, 58);
    h.orig_node = i16(b, 0);
    h.dest_node = i16(b, 2);
    h.year = i16(b, 4);
    h.month = i16(b, 6);
    h.day = i16(b, 8);
    h.hour = i16(b, 10);
    h.minute = i16(b, 12);
    h.second = i16(b, 14);
    h.baud = u16(b, 16);
    h.packet_version = u16(b, 18);
    h.orig_net = i16(b, 20);
    h.dest_net = i16(b, 22);
    h.product_code = uint8_t(b[24]);
    h.product_revision = uint8_t(b[25]);
    h.password = text_field(b, 26, 8);
    h.qm_orig_zone = i16(b, 34);
    h.qm_dest_zone = i16(b, 36);
    h.aux_net = i16(b, 38);
    h.capability_check = u16(b, 40);
    h.product_code_high = uint8_t(b[42]);
    h.product_revision_minor = uint8_t(b[43]);
    h.capability_word = u16(b, 44);
    h.orig_zone = i16(b, 46);
    h.dest_zone = i16(b, 48);
    h.orig_point = i16(b, 50);
    h.dest_point = i16(b, 52);
    h.product_data = u32(b, 54);

    size_t pos = 58;
    for (;;) {
        // Data that ends right after a message is reported here, not as a cut header. The smallest
        // complete packet has 60 bytes: the header and two zero bytes.
        if (pos + 2 > b.size()) {
            p.error = "no end marker";
            return p;
        }
        // This only peeks. The type word is also the first field of the message header, so pos
        // stays put and packed_header reads the word again.
        if (u16(b, pos) == 0) {
            p.end_marker = true;
            // pos + 2 is known to be within the data, so this cannot wrap: 62 bytes with the
            // marker at 58 leave 2.
            p.trailing_bytes = b.size() - pos - 2;
            p.ok = true;
            return p;
        }
        if (pos + 34 > b.size()) {
            p.error = "message header cut short";
            return p;
        }
        PackedMessage m = packed_header(b, pos);
        pos += 34;
        // The order is to, from, subject, and each call starts where the one before left pos. The
        // limits plus a NUL equal the 36, 36 and 72 bytes of the spool's name fields.
        if (!c_string(b, pos, 35, m.to) || !c_string(b, pos, 35, m.from) || !c_string(b, pos, 71, m.subject)) {
            p.error = "names of message " + std::to_string(p.messages.size() + 1) + " cut short or too long";
            return p;
        }
        // npos sets no length limit, so only the end of the data can make this fail.
        if (!c_string(b, pos, std::string::npos, m.text)) {
            p.error = "text of message " + std::to_string(p.messages.size() + 1) + " has no NUL";
            // Header and names are complete, so the message is kept with the text read so far. The
            // number in the error was taken before this push and is therefore this message's own.
            p.messages.push_back(m);
            return p;
        }
        p.messages.push_back(m);
    }
}

Packet read_packet(const std::string& path) {
    // read_all returns an empty string for a file that cannot be opened, so without this probe a
    // missing file would be reported as a short packet.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
        Packet p;
        p.error = "cannot open " + path;
        return p;
    }
    return decode_packet(read_all(path));
}

namespace {

// The check word of a spool record, computed independently of the program.
uint32_t spool_check_word(const std::string& b, size_t pos, size_t size) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
    size_t i = 0;
    // Whole groups of eight bytes go first, then the rest singly: 13 bytes make one group and five
    // single steps.
    for (; i + 8 <= size; i += 8) {
        uint64_t w = 0;
        // Built from the highest byte down, which reads the group as little-endian whatever the
        // byte order of the host.
        for (int k = 7; k >= 0; --k) w = w << 8 | uint8_t(b[pos + i + size_t(k)]);
        h = (h ^ w) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    for (; i < size; ++i) h = (h ^ uint8_t(b[pos + i])) * 0x100000001B3ull;
    // Folds the upper half into the lower one, so that it still counts after the cut to 32 bits.
    h ^= h >> 32;
    return uint32_t(h);
}

uint32_t le32(const std::string& b, size_t pos) {
    return uint32_t(uint8_t(b[pos])) | uint32_t(uint8_t(b[pos + 1])) << 8 | uint32_t(uint8_t(b[pos + 2])) << 16 |
           uint32_t(uint8_t(b[pos + 3])) << 24;
}

}  // namespace

// A record is a 4-byte body length, the body and a 4-byte check word. The body opens with a kind
// byte, a 2-byte source length and the source; for kinds 3 and 4 nothing more is read, other kinds
// go on with a message.
Spool decode_spool(const std::string& b) {
    Spool s;
    if (b.empty()) {
        s.ok = true;
        return s;
    }
    // compare clips to the data there is, so a file of one to seven bytes simply fails to match.
    if (b.compare(0, 8, "KIVJRNL1") != 0) {
        s.error = "no spool mark";
        return s;
    }
    size_t pos = 8;
    while (pos < b.size()) {
        const std::string where = "record " + std::to_string(s.records.size() + s.packets_done.size() + 1);
        if (pos + 4 > b.size()) {
            s.error = where + " cut short";
            return s;
        }
        size_t body = le32(b, pos);
        if (body < 3 || pos + 4 + body + 4 > b.size()) {
            s.error = where + " cut short";
            return s;
        }
        // The check starts at pos, not at the body, so the length word is covered as well.
        if (le32(b, pos + 4 + body) != spool_check_word(b, pos, 4 + body)) {
            s.error = where + " fails its check";
            return s;
        }
        size_t p = pos + 4;
        int kind = uint8_t(b[p]);
        size_t src = size_t(uint8_t(b[p + 1])) | size_t(uint8_t(b[p + 2])) << 8;
        std::string source = b.substr(p + 3, src);
        p += 3 + src;
        size_t end = pos + 4 + body;
        // Moved on before the kind is examined, or the continue statements below would read the
        // same record forever.
        pos = end + 4;
        if (kind == 3) {
            s.packets_done.push_back(source);
            continue;
        }
        if (kind == 4) {
            s.settled_by = source.substr(0, source.find('\0'));
            continue;
        }
        if (end - p < 34 + 144 + 1) {
            s.error = where + " too short";
            return s;
        }
        PackedMessage m = packed_header(b, p);
        // Each name has a fixed place in the 144-byte block, at 0, 36 and 72, so a short name does
        // not shift the next one.
        m.to = text_field(b, p + 34, 36);
        m.from = text_field(b, p + 34 + 36, 36);
        m.subject = text_field(b, p + 34 + 72, 72);
        p += 34 + 144;
        size_t nul = b.find('\0', p);
        m.text = b.substr(p, nul - p);
        m.source = source;
        m.from_packet = kind == 2;
        s.records.push_back(m);
    }
    s.ok = true;
    return s;
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') {
            // Only a CR directly before the LF belongs to the line end: "a\r\nb\rc" gives "a" and
            // "b\rc".
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<FlowEntry> decode_flow_file(const std::string& text) {
    std::vector<FlowEntry> entries;
    for (const std::string& line : text_lines(text)) {
        FlowEntry e;
        std::string rest = line;
        // At most one character is taken as prefix, so "~~x" has prefix ~ and path "~x". An empty
        // line still yields an entry, with prefix 0 and an empty path.
        if (!rest.empty() && std::string("^#~!@-").find(rest[0]) != std::string::npos) {
            e.prefix = rest[0];
            rest.erase(0, 1);
        }
        e.path = rest;
        entries.push_back(e);
    }
    return entries;
}

std::vector<std::string> text_body_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            // CR LF is one line end; without this step it would add an empty line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string kludge(const std::string& text, const std::string& name) {
    for (const std::string& line : text_body_lines(text)) {
        if (line.size() < name.size() + 1 || line[0] != '\x01') continue;
        if (line.compare(1, name.size(), name) != 0) continue;
        size_t at = name.size() + 1;
        // For MSGID and the line "\x01MSGID: abc", at starts at 6 on the colon, moves to 7, and
        // the blanks are skipped to the value at 8.
        if (at < line.size() && line[at] == ':') ++at;
        if (at < line.size() && line[at] != ' ') continue;   // a longer kludge name
        while (at < line.size() && line[at] == ' ') ++at;
        return line.substr(at);
    }
    return "";
}

std::string attribute_text(int attribute) {
    std::string s;
    for (int bit = 0; bit < 16; ++bit) {
        // Names come out from the lowest bit up: 0x0081 gives "Pvt K/s".
        if (!(attribute & (1 << bit))) continue;
        if (!s.empty()) s += ' ';
        s += kAttributeNames[bit];
    }
    return s;
}

std::string describe_packet(const Packet& p) {
    std::ostringstream o;
    const PacketHeaderFields& h = p.header;
    o << "packet header:\n";
    o << "  orig " << h.orig_net << "/" << h.orig_node << "  dest " << h.dest_net << "/" << h.dest_node
      << "  version " << h.packet_version << "  baud/sub-version " << h.baud << "\n";
    char date[96];
    // The month field counts from 0, so 0 prints as 01; the raw field follows in brackets.
    std::snprintf(date, sizeof date, "  date %04d-%02d-%02d %02d:%02d:%02d (month field %d)  (as 2.2: points %d -> %d)\n",
                  h.year, h.month + 1, h.day, h.hour, h.minute, h.second, h.month, h.year, h.month);
    o << date;
    o << "  zones (34/36) " << h.qm_orig_zone << " -> " << h.qm_dest_zone << "  aux net " << h.aux_net
      << "  capability 0x" << std::hex << h.capability_word << " check 0x" << h.capability_check << std::dec
      << "\n";
    o << "  2+ address " << h.orig_zone << ":" << h.orig_net << "/" << h.orig_node << "." << h.orig_point
      << " -> " << h.dest_zone << ":" << h.dest_net << "/" << h.dest_node << "." << h.dest_point << "\n";
    o << "  product " << h.product_code << "." << h.product_revision << "  password \"" << printable(h.password)
      << "\"\n";
    for (size_t i = 0; i < p.messages.size(); ++i) {
        o << "message " << i + 1 << ":\n";
        describe_message(o, p.messages[i]);
    }
    if (p.ok)
        o << "end marker" << (p.trailing_bytes ? ", then " + std::to_string(p.trailing_bytes) + " bytes" : "")
          << "\n";
    else
        o << "ERROR: " << p.error << "\n";
    return o.str();
}

std::string describe_spool(const Spool& s) {
    std::ostringstream o;
    for (size_t i = 0; i < s.records.size(); ++i) {
        o << "record " << i + 1 << ":\n";
        describe_message(o, s.records[i]);
    }
    if (!s.settled_by.empty()) o << "packed whole; its changes left to the writeback of boot " << s.settled_by << "\n";
    if (!s.ok) o << "ERROR: " << s.error << "\n";
    return o.str();
}

std::string describe_flow_file(const std::string& text) {
    std::ostringstream o;
    for (const FlowEntry& e : decode_flow_file(text)) {
        // Stays in force for an entry without prefix.
        const char* action = "send";
        switch (e.prefix) {
        case '^':
        case '-': action = "send, delete"; break;
        case '#': action = "send, truncate"; break;
        case '~':
        case '!': action = "skip"; break;
        case '@': action = "send, leave"; break;
        default: break;
        }
        o << "  " << (e.prefix ? std::string(1, e.prefix) : std::string(" ")) << " " << printable(e.path) << "  ("
          << action << ")\n";
    }
    return o.str();
}

}  // namespace test
