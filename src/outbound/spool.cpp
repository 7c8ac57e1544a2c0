// The bundle spool: records encoded field by field; each record is written
// to the spool in a single write, and read back through a block buffer.
#include "outbound/spool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/bytes.h"

// ---------------------------------------------------------------- records

void encode_packed_header(const PackedMessageHeader& h, unsigned char out[kPackedHeaderSize]) {
    bytes::put_u16(out + 0, h.message_type);
    bytes::put_i16(out + 2, h.orig_node);
    bytes::put_i16(out + 4, h.dest_node);
    bytes::put_i16(out + 6, h.orig_net);
    bytes::put_i16(out + 8, h.dest_net);
    bytes::put_u16(out + 10, h.attribute);
    bytes::put_u16(out + 12, h.cost);
    // The 20 bytes are copied whole, including whatever follows the NUL, so a header comes through
    // the spool unchanged. With the seven 2-byte fields before them they fill the 34 bytes
    // exactly.
    std::memcpy(out + 14, h.date_time, 20);
}

PackedMessageHeader decode_packed_header(const unsigned char in[kPackedHeaderSize]) {
    PackedMessageHeader h;
    h.message_type = bytes::get_u16(in + 0);
    h.orig_node = bytes::get_i16(in + 2);
    h.dest_node = bytes::get_i16(in + 4);
    h.orig_net = bytes::get_i16(in + 6);
    h.dest_net = bytes::get_i16(in + 8);
    h.attribute = bytes::get_u16(in + 10);
    h.cost = bytes::get_u16(in + 12);
    std::memcpy(h.date_time, in + 14, 20);
    return h;
}

namespace {

// put_text for a char field that may lack a NUL: at most width-1 bytes.
void put_field(unsigned char* p, const char* field, size_t width) {
    // Zeroing first supplies both the padding and the final NUL, since the loop never reaches the
    // last byte. A 36-byte field thus holds at most 35 characters, and nothing behind the NUL in
    // the source gets into the spool.
    std::memset(p, 0, width);
    for (size_t n = 0; n + 1 < width && field[n]; ++n) p[n] = static_cast<unsigned char>(field[n]);
}

}  // namespace

void encode_name_block(const NameBlock& names, unsigned char out[kNameBlockSize]) {
    put_field(out + 0, names.to, 36);
    put_field(out + 36, names.from, 36);
    put_field(out + 72, names.subject, 72);
}

NameBlock decode_name_block(const unsigned char in[kNameBlockSize]) {
    NameBlock names;
    bytes::get_text(names.to, in + 0, 36);
    bytes::get_text(names.from, in + 36, 36);
    bytes::get_text(names.subject, in + 72, 72);
    return names;
}

// ---------------------------------------------------------------- writer

SpoolWriter::~SpoolWriter() { file_.close(); }

void SpoolWriter::append_record(const PackedMessageHeader& header, const NameBlock& names, std::string_view text,
                                std::string_view tail) {
    if (!file_.is_open()) {
        if (!file_.open(path_, "ab")) fatal_file_error(log_, path_);
        file_.set_unbuffered();
    }
    // The last 1 is for the closing NUL: a text of 100 bytes with a tail of 20 makes 34 + 144 +
    // 120 + 1 = 299 bytes.
    size_t size = kPackedHeaderSize + kNameBlockSize + text.size() + tail.size() + 1;
    record_.resize(size);
    unsigned char* p = reinterpret_cast<unsigned char*>(record_.data());
    encode_packed_header(header, p);
    encode_name_block(names, p + kPackedHeaderSize);
    p += kPackedHeaderSize + kNameBlockSize;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    if (!tail.empty()) std::memcpy(p + text.size(), tail.data(), tail.size());
    // This NUL is the sole mark between records, as no length is stored. text and tail must hold
    // no NUL themselves, or the reader would take the bytes behind it for the next header.
    p[text.size() + tail.size()] = 0;
    // Unbuffered: the whole record reaches the kernel in this one write.
    if (!file_.write(record_.data(), size)) fatal_file_error(log_, path_);
}

void SpoolWriter::close() {
    if (file_.is_open() && !file_.close()) fatal_file_error(log_, path_);
}

// ---------------------------------------------------------------- reader

bool SpoolReader::open(const std::string& path, Log& log) {
    if (!file_.open(path, "rb")) {
        // A missing spool is a normal case, because the writer creates the file only with its
        // first record.
        if (platform::last_error() == ENOENT) return false;
        fatal_file_error(log, path);
    }
    buffer_.resize(65536);
    // Equal positions mean an empty buffer, so the first read goes to the file and not to bytes
    // left from an earlier spool.
    pos_ = len_ = 0;
    return true;
}

// Overwrites the whole buffer, so it may be called only once pos_ has reached len_.
bool SpoolReader::fill() {
    pos_ = 0;
    len_ = file_.is_open() ? file_.read(buffer_.data(), buffer_.size()) : 0;
    return len_ > 0;
}

size_t SpoolReader::read(unsigned char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        // A header or name block may straddle two blocks: with 16 bytes left in the buffer, a
        // 34-byte header takes those, refills, and takes the other 18.
        if (pos_ == len_ && !fill()) break;
        size_t n = std::min(size - done, len_ - pos_);
        std::memcpy(out + done, buffer_.data() + pos_, n);
        pos_ += n;
        done += n;
    }
    return done;
}

bool SpoolReader::next(PackedMessageHeader& header, NameBlock& names, std::string& text) {
    unsigned char head[kPackedHeaderSize], block[kNameBlockSize];
    // A clean end and a cut-off header both stop here, before any of the caller's variables is
    // changed.
    if (read(head, sizeof head) != sizeof head) return false;
    if (read(block, sizeof block) != sizeof block) return false;
    header = decode_packed_header(head);
    names = decode_name_block(block);
    text.clear();
    for (;;) {
        if (pos_ == len_ && !fill()) break;   // the end of the file ends the text
        const unsigned char* start = buffer_.data() + pos_;
        const void* nul = std::memchr(start, 0, len_ - pos_);
        // Without a NUL in the rest of the block, all of it belongs to the text and the loop goes
        // on with the next block.
        size_t n = nul ? size_t(static_cast<const unsigned char*>(nul) - start) : len_ - pos_;
        text.append(reinterpret_cast<const char*>(start), n);
        pos_ += n;
        if (nul) {
            // Steps over the NUL, which is not part of text, so that the next call starts on a
            // header.
            ++pos_;
            break;
        }
    }
    return true;
}

void SpoolReader::close() { file_.close(); }
