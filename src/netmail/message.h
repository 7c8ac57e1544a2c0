// Stored messages (N.MSG): the 190-byte header, the attribute word, and
// the kludge reader that recovers zones, points, FLAGS and own Via lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "platform/platform.h"

constexpr size_t kMessageHeaderSize = 190;

enum MessageAttributes : uint16_t {
    AttrPrivate = 0x0001,
    AttrCrash = 0x0002,
    AttrReceived = 0x0004,
    AttrSent = 0x0008,
    AttrFileAttached = 0x0010,
    AttrInTransit = 0x0020,
    AttrOrphan = 0x0040,
    AttrKillSent = 0x0080,
    AttrLocal = 0x0100,
    AttrHold = 0x0200,
    AttrReserved = 0x0400,
    AttrFileRequest = 0x0800,
    AttrReturnReceiptRequest = 0x1000,
    AttrIsReturnReceipt = 0x2000,
    AttrAuditRequest = 0x4000,
    AttrFileUpdateRequest = 0x8000,
};

struct MessageHeader {
    char from_user_name[36] = {};
    char to_user_name[36] = {};
    char subject[72] = {};
    char date_time[20] = {};
    uint16_t times_read = 0;
    int16_t dest_node = 0;
    int16_t orig_node = 0;
    uint16_t cost = 0;
    int16_t orig_net = 0;
    int16_t dest_net = 0;
    unsigned char reserved[8] = {};
    uint16_t reply_to = 0;
    uint16_t attribute = 0;
    uint16_t next_reply = 0;
};

// The string fields keep their bytes exactly (a field without NUL stays
// so); readers take at most width-1 characters.
void encode_message_header(const MessageHeader& header, unsigned char out[kMessageHeaderSize]);
MessageHeader decode_message_header(const unsigned char in[kMessageHeaderSize]);

// The text of a fixed-width string field: up to its NUL, at most width-1
// characters.
template <size_t N>
std::string_view field_view(const char (&field)[N]) {
    size_t n = 0;
    while (n + 1 < N && field[n]) ++n;
    return std::string_view(field, n);
}
template <size_t N>
std::string field_text(const char (&field)[N]) {
    return std::string(field_view(field));
}

// FLAGS kludge bits.
constexpr uint16_t FlagKFS = 0x01;
constexpr uint16_t FlagTFS = 0x02;
constexpr uint16_t FlagDIR = 0x04;
constexpr uint16_t FlagIMM = 0x08;
constexpr uint16_t FlagLOK = 0x10;

struct KludgeInfo {
    int16_t dest_zone = 0;
    int16_t orig_zone = 0;
    int16_t dest_point = 0;
    int16_t orig_point = 0;
    uint16_t kludge_flags = 0;
    bool loop_detected = false;
    bool valid = false;
};

// Scans the text from the current position of file to its first NUL or the
// end, fills info (defaults first), and puts the position back.
void read_kludges(platform::File& file, const Settings& settings, KludgeInfo& info);
// The same scan over a text in memory, which ends at its first NUL or after
// size bytes.
void read_kludges(const char* text, size_t size, const Settings& settings, KludgeInfo& info);
