// Stored messages for tests: a builder that writes N.MSG files byte for
// byte, independently of the program's own encoder, so that a wrong offset
// in the program shows up in a test. (Spool records are decoded by
// test::decode_spool of support/packet.h.)
#pragma once

#include <cstdint>
#include <string>

#include "support/node.h"

namespace test {

// One stored message: the 190-byte header's fields and the text after it.
// String fields are written NUL-terminated when shorter than their width,
// or cut at their width (no NUL) when longer, so tests can make both.
struct StoredMessage {
    std::string from = "John Sender";
    std::string to = "Jane Receiver";
    std::string subject = "Test";
    std::string date = "16 Dec 26  10:00:00";
    uint16_t times_read = 0;
    int16_t dest_node = 1;
    int16_t orig_node = 52;
    uint16_t cost = 0;
    int16_t orig_net = 5020;
    int16_t dest_net = 5030;
    std::string reserved = std::string(8, '\0');   // 8 bytes
    uint16_t reply_to = 0;
    uint16_t attribute = 0;
    uint16_t next_reply = 0;
    std::string text = "Hello\r";   // the text after the header
    bool nul = true;                 // a NUL follows the text

    // The whole file: 190 header bytes, the text, the NUL when set.
    std::string encode() const;
};

// Kludge lines, each ending in a carriage return.
std::string intl_line(const std::string& dest, const std::string& orig);   // "\x01INTL 2:50/60 1:20/30\r"
std::string topt_line(int point);
std::string fmpt_line(int point);
std::string flags_line(const std::string& tokens);                          // "\x01FLAGS DIR LOK\r"

// Writes the message at relative (parents are made).
void write_message(const TempNode& node, const std::string& relative, const StoredMessage& message);
// The 16-bit attribute word at offset 186 of a stored message file's bytes.
uint16_t attribute_of(const std::string& file_bytes);

}  // namespace test
