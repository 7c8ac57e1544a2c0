// Builder of stored messages and decoder of spool records for tests.
#include "support/message.h"

#include <cstdio>

namespace test {

namespace {

// Low byte first, whatever the byte order of the machine: 0x0102 is stored as 02 01.
void put16(std::string& out, size_t at, uint16_t v) {
    out[at] = char(v & 0xff);
    out[at + 1] = char(v >> 8);
}

// The casts keep a byte of 0x80 or more from being sign-extended into the high half.
uint16_t get16(const std::string& in, size_t at) {
    return uint16_t(static_cast<unsigned char>(in[at]) | static_cast<unsigned char>(in[at + 1]) << 8);
}

// Writes no NUL itself: the zeros already in out end a short text, and a text that fills the width
// has none.
void put_string(std::string& out, size_t at, const std::string& text, size_t width) {
    for (size_t i = 0; i < width && i < text.size(); ++i) out[at + i] = text[i];
}

}  // namespace

std::string StoredMessage::encode() const {
    // Starting from zeros pads every field that is not filled. The four text fields take 36 + 36 +
    // 72 + 20 = 164 bytes, where the numbers begin.
    std::string out(190, '\0');
    put_string(out, 0, from, 36);
    put_string(out, 36, to, 36);
    put_string(out, 72, subject, 72);
    put_string(out, 144, date, 20);
    put16(out, 164, times_read);
    put16(out, 166, uint16_t(dest_node));
    put16(out, 168, uint16_t(orig_node));
    put16(out, 170, cost);
    put16(out, 172, uint16_t(orig_net));
    put16(out, 174, uint16_t(dest_net));
    put_string(out, 176, reserved, 8);
    put16(out, 184, reply_to);
    // attribute_of() reads the word back from this same offset.
    put16(out, 186, attribute);
    put16(out, 188, next_reply);
    out += text;
    if (nul) out += '\0';
    return out;
}

std::string intl_line(const std::string& dest, const std::string& orig) {
    return "\x01INTL " + dest + " " + orig + "\r";
}
std::string topt_line(int point) { return "\x01TOPT " + std::to_string(point) + "\r"; }
// The literal is split because F is a hex digit: written as one, the escape would swallow it and
// give 0x1F.
std::string fmpt_line(int point) { return "\x01" "FMPT " + std::to_string(point) + "\r"; }
std::string flags_line(const std::string& tokens) { return "\x01" "FLAGS " + tokens + "\r"; }

void write_message(const TempNode& node, const std::string& relative, const StoredMessage& message) {
    node.write(relative, message.encode());
}

uint16_t attribute_of(const std::string& file_bytes) {
    return file_bytes.size() < 190 ? 0 : get16(file_bytes, 186);
}

}  // namespace test
