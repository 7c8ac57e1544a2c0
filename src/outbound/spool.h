// The bundle spool bundle.kiv: the hand-over of messages from gathering to
// packing, a plain sequence of records (34-byte packed header, 144-byte
// name block, text ended by NUL).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "base/report.h"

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
    char date_time[20] = {};   // NUL-terminated text; kept byte for byte
};

void encode_packed_header(const PackedMessageHeader& header, unsigned char out[kPackedHeaderSize]);
PackedMessageHeader decode_packed_header(const unsigned char in[kPackedHeaderSize]);

// The fixed-width name block of a spool record: to (36), from (36),
// subject (72), each NUL-terminated, the rest zero. Encoding writes at most
// width-1 characters of each field; decoding always yields a NUL within the
// width.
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
    // The spool is opened for append by the first record (so a phase that
    // gathers nothing leaves no spool). text holds the message text without
    // its final NUL; tail, when given, follows it (the processor's carriage
    // return and Via line); the NUL is added.
    void append_record(const PackedMessageHeader& header, const NameBlock& names, std::string_view text,
                       std::string_view tail = {});
    void close();

private:
    std::string path_;
    Log& log_;
    platform::File file_;   // unbuffered: one write per record
    std::string record_;    // the record being built, reused
};

// Reads the spool record by record (buffered).
class SpoolReader {
public:
    // False when the spool does not exist (nothing to pack); any other
    // failure to open is a fatal file error for the spool's path.
    bool open(const std::string& path, Log& log);
    // Reads the next record: false at the end or at a partial header or name
    // block. text receives the message text without its NUL; the text ends at
    // its NUL or at the end of the file. read_kludges(text.data(),
    // text.size(), ...) recovers zones, points and FLAGS from it.
    bool next(PackedMessageHeader& header, NameBlock& names, std::string& text);
    void close();

private:
    // Copies up to size bytes; fewer only at the end of the file.
    size_t read(unsigned char* out, size_t size);
    bool fill();

    platform::File file_;
    std::vector<unsigned char> buffer_;
    size_t pos_ = 0;
    size_t len_ = 0;
};
