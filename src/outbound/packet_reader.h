// Reading a mail packet of the outbound message by message: the rescan
// copies what it reads into the spool, --queue counts it. Damage (a packet
// cut off inside a message, bytes after the end marker) is told by the
// offset where the bytes that cannot be read as whole messages begin.
#pragma once

#include <cstdint>
#include <string>

#include "outbound/packet.h"
#include "journal/spool.h"
#include "platform/platform.h"

struct PacketMessage {
    int64_t offset = 0;          // where its message header begins
    PackedMessageHeader header;
    NameBlock names;             // each field NUL-terminated within its width
    std::string text;            // without its NUL
};

class PacketReader {
public:
    // Opens the packet for reading and reads its 58-byte header. False when
    // it cannot be opened (last_error() set); a packet too short for its
    // header opens, damaged from offset 0.
    bool open(const std::string& path);
    // The next whole message. False at the end of the packet: after its end
    // marker (followed by nothing but zeros), at the end of the file after a
    // whole message, or where damage begins (damaged_at() then says where).
    bool next(PacketMessage& message);
    // Where the bytes that are no whole message begin, -1 while none were
    // found.
    int64_t damaged_at() const { return damaged_at_; }
    // The packet's own header as read (zeros when it was too short).
    const unsigned char* header() const { return header_; }
    // The open file, for copying damaged bytes aside.
    platform::File& file() { return file_; }
    void close() { file_.close(); }

private:
    platform::File file_;
    unsigned char header_[kPacketHeaderSize] = {};
    int64_t offset_ = 0;        // bytes read so far
    int64_t damaged_at_ = -1;
    bool done_ = false;
};
