// The bundle spool bundle.kiv: the hand-over of messages from gathering to
// packing, a plain sequence of records (34-byte packed header, 144-byte
// name block, text ended by NUL).
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "run/report.h"

constexpr size_t kPackedHeaderSize = 34;
constexpr size_t kNameBlockSize = 144;

// The message header of packed messages, used unchanged in the spool and
// in packets.
struct PackedMessageHeader {
    uint16_t message_type = 2;
    int16_t orig_node = 0;
    int16_t dest_node = 0;
    int16_t orig_net = 0;
    int16_t dest_net = 0;
    uint16_t attribute = 0;
    uint16_t cost = 0;
    char date_time[20] = {};   // NUL-terminated text
};

void encode_packed_header(const PackedMessageHeader& header, unsigned char out[kPackedHeaderSize]);
PackedMessageHeader decode_packed_header(const unsigned char in[kPackedHeaderSize]);

// The fixed-width name block of a spool record: to (36), from (36),
// subject (72), each NUL-terminated, the rest zero.
struct NameBlock {
    char to[36] = {};
    char from[36] = {};
    char subject[72] = {};
};

void encode_name_block(const NameBlock& names, unsigned char out[kNameBlockSize]);
NameBlock decode_name_block(const unsigned char in[kNameBlockSize]);

// Appends records to the spool. Each complete record reaches the kernel in
// one write before append_record returns, so the caller may mark its
// message sent afterwards. Every failure is a fatal file error for the
// spool's path.
class SpoolWriter {
public:
    SpoolWriter(const std::string& path, Log& log) : path_(path), log_(log) {}
    ~SpoolWriter();
    // text holds the message text without its final NUL; the NUL is added.
    void append_record(const PackedMessageHeader& header, const NameBlock& names, const std::string& text);
    void close();

private:
    std::string path_;
    Log& log_;
    platform::File file_;   // unbuffered: one write per record
};

// Reads the spool record by record (buffered).
class SpoolReader {
public:
    // False when the spool does not exist (nothing to pack); any other
    // failure to open is a fatal file error for the spool's path.
    bool open(const std::string& path, Log& log);
    // Reads the next record: false at the end or at a partial header or name
    // block. The text ends at its NUL or at the end of the file.
    bool next(PackedMessageHeader& header, NameBlock& names, std::string& text);
    void close();

private:
    platform::File file_;
};
