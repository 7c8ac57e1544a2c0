// A mail packet read message by message, as the rescan and --queue read
// the packets that wait in the outbound.
#include "outbound/packet_reader.h"

#include <cstdio>

#include "platform/bytes.h"

namespace {

// Reads a NUL-terminated name of at most width bytes (NUL included) into a
// zeroed field; one that brings no NUL keeps its first width-1 characters.
// False when the file ends first.
bool read_name(platform::File& packet, char* field, size_t width, int64_t& offset) {
    for (size_t n = 0; n < width; ++n) {
        int c = packet.get_byte();
        if (c == EOF) return false;
        ++offset;
        if (c == 0) return true;
        if (n + 1 < width) field[n] = char(c);
    }
    return true;
}

}  // namespace

bool PacketReader::open(const std::string& path) {
    offset_ = 0;
    damaged_at_ = -1;
    done_ = false;
    if (!file_.open(path, "rb")) return false;
    if (file_.read(header_, sizeof header_) != sizeof header_) {
        damaged_at_ = 0;   // too short to be a packet
        done_ = true;
    } else {
        offset_ = int64_t(sizeof header_);
    }
    return true;
}

bool PacketReader::next(PacketMessage& message) {
    if (done_) return false;
    done_ = true;   // until a whole message was read
    const int64_t start = offset_;
    unsigned char raw[kPackedHeaderSize];
    size_t got = file_.read(raw, 2);
    if (got == 0) return false;   // no end marker, but every message whole
    if (got == 2 && bytes::get_u16(raw) == 0) {
        // The end marker: whatever follows it must be nothing but zeros.
        offset_ += 2;
        int c;
        while ((c = file_.get_byte()) == 0) ++offset_;
        if (c != EOF) damaged_at_ = start;
        return false;
    }
    if (got != 2 || file_.read(raw + 2, kPackedHeaderSize - 2) != kPackedHeaderSize - 2) {
        damaged_at_ = start;
        return false;
    }
    offset_ += int64_t(kPackedHeaderSize);
    message.offset = start;
    message.header = decode_packed_header(raw);

    message.names = NameBlock{};
    bool whole = read_name(file_, message.names.to, sizeof message.names.to, offset_) &&
                 read_name(file_, message.names.from, sizeof message.names.from, offset_) &&
                 read_name(file_, message.names.subject, sizeof message.names.subject, offset_);
    message.text.clear();
    if (whole) {
        whole = file_.read_until(0, message.text);
        offset_ += int64_t(message.text.size()) + (whole ? 1 : 0);
    }
    if (!whole) {
        // Cut off inside the message: never passed on as whole.
        damaged_at_ = start;
        return false;
    }
    done_ = false;
    return true;
}
