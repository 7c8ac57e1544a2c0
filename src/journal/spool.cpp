// The bundle spool: records encoded field by field; each record is written
// to the spool in a single write, and read back through a block buffer.
#include "journal/spool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/bytes.h"

// ---------------------------------------------------------------- records

void encode_packed_header(const PackedMessageHeader& h, unsigned char out[kPackedHeaderSize]) {
    // Field by field at fixed offsets, so the stored layout does not depend on the compiler's
    // struct padding. Seven two-byte fields fill bytes 0 to 13 and the date the next 20: 34 in
    // all, kPackedHeaderSize.
    bytes::put_u16(out + 0, h.message_type);
    bytes::put_i16(out + 2, h.orig_node);
    bytes::put_i16(out + 4, h.dest_node);
    bytes::put_i16(out + 6, h.orig_net);
    bytes::put_i16(out + 8, h.dest_net);
    bytes::put_u16(out + 10, h.attribute);
    bytes::put_u16(out + 12, h.cost);
    // The date goes over as raw bytes, whatever follows its NUL included, so that decoding gives
    // back the same 20 bytes.
    std::memcpy(out + 14, h.date_time, 20);
}

// Mirrors encode_packed_header offset by offset; a change to one side must be made to the other,
// and to the plain format, which shares this header.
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
    // Zeroing first supplies both the padding and the final NUL: the loop stops at width-1, so
    // with width 36 at most 35 characters are copied and byte 35 stays zero.
    std::memset(p, 0, width);
    for (size_t n = 0; n + 1 < width && field[n]; ++n) p[n] = static_cast<unsigned char>(field[n]);
}

}  // namespace

// The three widths, 36 + 36 + 72, add up to kNameBlockSize, and decode_name_block uses the same
// offsets.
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

// ---------------------------------------------------------------- check

uint32_t spool_check(const unsigned char* data, size_t size) {
    // Eight bytes a step, mixed by multiplication: cheap, and any change or
    // cut of the record changes the word.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
    size_t i = 0;
    // memcpy loads the word without needing data to be aligned. A 20-byte input takes two of these
    // steps and leaves four bytes for the loop below.
    for (; i + 8 <= size; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        h = (h ^ w) * 0x100000001B3ull;
        // Multiplying carries changes only towards the higher bits; this shift brings them back
        // down so that they spread in the next step.
        h ^= h >> 29;
    }
    for (; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
    // Only the low 32 bits are returned, so the high half is folded into them first.
    h ^= h >> 32;
    return uint32_t(h);
}

// ---------------------------------------------------------------- writer

namespace {
constexpr size_t kWriteAt = 64 * 1024;   // buffered bytes that are written out
constexpr size_t kMaxBody = 64u << 20;    // a larger length is damage
}  // namespace

// Does not write what is still in buffer_, nor look at the result of a started sync: a caller that
// wants its records kept must end with sync() or close().
SpoolWriter::~SpoolWriter() {
    if (pending_.valid()) pending_.wait();   // the wait uses the file
    file_.close();
}

// The length goes in front of data that is not there yet, so the caller must append exactly rest
// bytes before end_record(). For a 20-byte packet path and the 24 bytes of an end mark, body is 1
// + 2 + 20 + 24 = 47, and the whole record 55 with its length and check words.
void SpoolWriter::begin_record(RecordKind kind, std::string_view source, size_t rest) {
    // The source length is stored as a u16; a longer source is cut to 65535 bytes.
    size_t src = std::min<size_t>(source.size(), 0xFFFF);
    size_t body = 1 + 2 + src + rest;
    size_t at = buffer_.size();
    buffer_.resize(at + 4 + 3 + src);
    // Taken after the resize, which may move the buffer.
    unsigned char* p = reinterpret_cast<unsigned char*>(buffer_.data()) + at;
    bytes::put_u32(p, uint32_t(body));
    p[4] = uint8_t(kind);
    bytes::put_u16(p + 5, uint16_t(src));
    if (src) std::memcpy(p + 7, source.data(), src);
}

// start is the index in buffer_ of the record's length word; the check covers everything from
// there on, so a damaged length is noticed too.
void SpoolWriter::end_record(size_t start) {
    unsigned char check[4];
    bytes::put_u32(check, spool_check(reinterpret_cast<const unsigned char*>(buffer_.data()) + start,
                                      buffer_.size() - start));
    buffer_.append(reinterpret_cast<const char*>(check), 4);
    // The size is tested only after a whole record, so a write to the file never ends in the
    // middle of one by intent, and a large record goes out in one piece.
    if (buffer_.size() >= kWriteAt) write_buffer();
}

void SpoolWriter::append_message(RecordKind kind, std::string_view source, const PackedMessageHeader& header,
                                 const NameBlock& names, std::string_view text, std::string_view tail) {
    // The last 1 is the NUL added below. With 100 bytes of text and a tail of 20, rest is 34 + 144
    // + 120 + 1 = 299.
    size_t rest = kPackedHeaderSize + kNameBlockSize + text.size() + tail.size() + 1;
    // Must come before start is taken: for a new spool it inserts the 8-byte mark at the front of
    // buffer_, which would shift the record away from start.
    open_file();
    size_t start = buffer_.size();
    begin_record(kind, source, rest);
    size_t at = buffer_.size();
    buffer_.resize(at + kPackedHeaderSize + kNameBlockSize);
    unsigned char* p = reinterpret_cast<unsigned char*>(buffer_.data()) + at;
    encode_packed_header(header, p);
    encode_name_block(names, p + kPackedHeaderSize);
    // Appending may move the buffer, so p is not used from here on.
    buffer_.append(text.data(), text.size());
    buffer_.append(tail.data(), tail.size());
    buffer_ += '\0';
    end_record(start);
}

namespace {
// Low half first; get_u64 must join the halves in the same order.
void put_u64(unsigned char* p, uint64_t value) {
    bytes::put_u32(p, uint32_t(value));
    bytes::put_u32(p + 4, uint32_t(value >> 32));
}
uint64_t get_u64(const unsigned char* p) { return uint64_t(bytes::get_u32(p)) | uint64_t(bytes::get_u32(p + 4)) << 32; }
}  // namespace

void SpoolWriter::append_packet_done(std::string_view packet, uint64_t size, const platform::FileId& id) {
    open_file();
    size_t start = buffer_.size();
    // 24 is the size of the three u64 below, and one of the two lengths framed() accepts after the
    // source of an end mark.
    begin_record(RecordKind::PacketDone, packet, 24);
    unsigned char raw[24];
    put_u64(raw, size);
    put_u64(raw + 8, id.device);
    put_u64(raw + 16, id.inode);
    buffer_.append(reinterpret_cast<const char*>(raw), sizeof raw);
    end_record(start);
}

void SpoolWriter::open_file() {
    if (file_.is_open()) return;
    if (!file_.open(path_, "ab")) fatal_file_error(log_, path_);
    file_.set_unbuffered();
    // Append mode keeps what is in the file, so counting starts at its present length; offset()
    // and truncate_to() work with positions in the whole file.
    written_ = file_.size();
    if (written_ < 0) fatal_file_error(log_, path_);
    // A new spool begins with its mark; another writer's spool goes on.
    if (written_ == 0) {
        // The mark is only buffered and reaches the file together with the first records. offset()
        // already counts it: 8 for a new, empty spool.
        buffer_.insert(0, kSpoolMark, kSpoolMarkSize);
        created_ = true;
    }
}

// Does its work once for a spool this writer made; created_ is cleared only after the folder is on
// the disk.
void SpoolWriter::sync_folder() {
    if (!created_) return;
    if (!platform::sync_directory(platform::folder_of(path_))) fatal_file_error(log_, path_);
    created_ = false;
}

void SpoolWriter::write_buffer() {
    if (buffer_.empty()) return;
    if (!file_.write(buffer_.data(), buffer_.size())) fatal_file_error(log_, path_);
    written_ += int64_t(buffer_.size());
    buffer_.clear();
    // One very long message would otherwise keep its memory for the rest of the run; clear() does
    // not give it back, swapping with an empty string does.
    if (buffer_.capacity() > 2 * kWriteAt) std::string().swap(buffer_);
}

// offset must be a value offset() gave earlier and not lie past the present end, as the resize
// would then add zeros. With 70000 bytes written and 500 buffered, 70200 keeps the first 200
// buffered bytes and leaves the file alone; 60000 drops the buffer and cuts the file.
void SpoolWriter::truncate_to(int64_t offset) {
    if (offset >= written_) {
        buffer_.resize(size_t(offset - written_));
        return;
    }
    buffer_.clear();
    if (!file_.truncate(offset)) fatal_file_error(log_, path_);
    written_ = offset;
}

void SpoolWriter::sync() {
    // A sync started earlier is finished first, so that its error is reported and not lost.
    wait_sync();
    // An empty buffer alone is no reason to return: end_record() may have written records that no
    // sync has covered yet.
    if (buffer_.empty() && !file_.is_open()) return;
    write_buffer();
    if (!file_.sync()) fatal_file_error(log_, path_);
    sync_folder();
}

void SpoolWriter::start_sync() {
    // There is one pending_ at a time; an earlier sync is waited for before it is replaced.
    wait_sync();
    if (buffer_.empty() && !file_.is_open()) return;
    write_buffer();
    // The thread uses file_ through a pointer, so the file must stay open until the wait is over.
    // It only returns the error number; reporting is left to wait_sync() on the caller's thread.
    pending_ = std::async(std::launch::async, [file = &file_] { return file->sync_written(); });
}

void SpoolWriter::wait_sync() {
    if (!pending_.valid()) return;
    // get() leaves the future invalid, so a second wait_sync() returns at once.
    const int error = pending_.get();
    if (error != 0) {
        // The error was met on the other thread; it is set again here so that the report that
        // follows can name it.
        platform::set_last_error(error);
        fatal_file_error(log_, path_);
    }
    // The folder of a new spool is synced here and not by the thread, so its name is on the disk
    // before the caller goes on to mark or delete a source.
    sync_folder();
}

void SpoolWriter::close() {
    sync();
    if (file_.is_open() && !file_.close()) fatal_file_error(log_, path_);
}

// ---------------------------------------------------------------- reader

bool SpoolReader::open(const std::string& path, Log& log) {
    if (!file_.open(path, "rb")) {
        if (platform::last_error() == ENOENT) return false;
        fatal_file_error(log, path);
    }
    // Taken once: every later test for a record cut short or for the end compares with this size.
    size_ = file_.size();
    if (size_ < 0) fatal_file_error(log, path);
    buffer_.resize(65536);
    pos_ = len_ = 0;
    offset_ = 0;
    plain_ = false;
    torn_ = false;
    torn_mark_ = false;
    damaged_from_ = damaged_to_ = 0;
    verified_from_ = verified_to_ = -1;
    unsigned char mark[kSpoolMarkSize] = {};
    const size_t n = read(mark, sizeof mark);
    if (n == sizeof mark && std::memcmp(mark, kSpoolMark, sizeof mark) == 0) {
        // No seek is needed: read() has taken just the mark, and the buffer stands at the first
        // record.
        offset_ = int64_t(kSpoolMarkSize);
        return true;
    }
    if (n > 0 && n < sizeof mark && std::memcmp(mark, kSpoolMark, n) == 0) {
        // A mark cut off: a new spool that a stop ended at once.
        damaged_from_ = 0;
        damaged_to_ = offset_ = size_;
        torn_ = true;
        torn_mark_ = true;
        return true;
    }
    // The plain record format starts with message type 2; anything else
    // is a journal whose mark is damaged, read from its first whole record.
    plain_ = n >= 2 && mark[0] == 2 && mark[1] == 0;
    // The bytes tried as a mark are read again as data. For a damaged mark, framed() fails at 0
    // and next_whole_record() finds the first record at 8. An empty file also comes here and gives
    // End at once.
    if (!seek(0)) fatal_file_error(log, path);
    return true;
}

bool SpoolReader::fill() {
    pos_ = 0;
    len_ = file_.is_open() ? file_.read(buffer_.data(), buffer_.size()) : 0;
    return len_ > 0;
}

// Moves pos_ but not offset_; framed() and plain() advance offset_ once they have a record.
size_t SpoolReader::read(unsigned char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        if (pos_ == len_ && !fill()) break;
        size_t n = std::min(size - done, len_ - pos_);
        std::memcpy(out + done, buffer_.data() + pos_, n);
        pos_ += n;
        done += n;
    }
    return done;
}

bool SpoolReader::seek(int64_t offset) {
    if (!file_.seek(offset, SEEK_SET)) return false;
    // What is buffered belongs to the old position; emptying it makes the next read() fill from
    // the new one.
    pos_ = len_ = 0;
    offset_ = offset;
    return true;
}

// On false, offset_ is unchanged but the buffer may have moved on, so the caller has to seek
// before it reads again. cut_short tells a record that runs past the end of the file from one that
// is simply wrong.
bool SpoolReader::framed(SpoolRecord& record, bool& cut_short, RecordFilter* filter, bool& skipped) {
    cut_short = false;
    skipped = false;
    const unsigned char* b = nullptr;
    // Eight bytes are the length and check words; having them also keeps the subtraction in the
    // next test from wrapping. A body of 0 leads to the copying branch.
    size_t body = len_ - pos_ >= 8 ? bytes::get_u32(buffer_.data() + pos_) : 0;
    if (body >= 3 && body <= len_ - pos_ - 8) {
        // The whole record lies in the buffer: read in place.
        b = buffer_.data() + pos_;
        if (offset_ + int64_t(8 + body) > size_) {
            cut_short = true;
            return false;
        }
        pos_ += 8 + body;
    } else {
        unsigned char head[4];
        if (read(head, 4) != 4) {
            cut_short = true;
            return false;
        }
        body = bytes::get_u32(head);
        // Tested before the resize below, so a damaged length cannot ask for a huge buffer. Three
        // bytes, the kind and an empty source's length, are the smallest body.
        if (body < 3 || body > kMaxBody) return false;
        if (offset_ + int64_t(8 + body) > size_) {
            cut_short = true;
            return false;
        }
        body_.resize(4 + body + 4);
        std::memcpy(body_.data(), head, 4);
        unsigned char* copy = reinterpret_cast<unsigned char*>(body_.data());
        if (read(copy + 4, body + 4) != body + 4) {
            cut_short = true;
            return false;
        }
        b = copy;
    }
    const int64_t end_offset = offset_ + int64_t(4 + body + 4);
    // After a seek back, records in this range skip the check word; the tests of the layout below
    // are still made.
    const bool verified = offset_ >= verified_from_ && offset_ < verified_to_;
    if (!verified && bytes::get_u32(b + 4 + body) != spool_check(b, 4 + body)) return false;

    const unsigned char* p = b + 4;
    const unsigned char* end = p + body;
    uint8_t kind = p[0];
    size_t src = bytes::get_u16(p + 1);
    p += 3;
    if (size_t(end - p) < src) return false;
    record.source.assign(reinterpret_cast<const char*>(p), src);
    p += src;
    if (kind == uint8_t(RecordKind::PacketDone)) {
        // An end mark holds the size alone or the size with the identity; in the short form the
        // identity stays zero.
        if (end - p != 8 && end - p != 24) return false;
        record.kind = RecordKind::PacketDone;
        record.packet_size = get_u64(p);
        record.packet_id = end - p == 24 ? platform::FileId{get_u64(p + 8), get_u64(p + 16)} : platform::FileId{};
        record.text.clear();
    } else if (kind == uint8_t(RecordKind::Settle)) {
        if (src != kSettleIdSize || p != end) return false;
        record.kind = RecordKind::Settle;
        // Cuts off the NUL padding, leaving the bare boot id.
        record.source.resize(std::strlen(record.source.c_str()));
        record.text.clear();
    } else if (kind == uint8_t(RecordKind::StoredMessage) || kind == uint8_t(RecordKind::PacketMessage)) {
        // The final NUL is required here, so the memchr below always finds one.
        if (size_t(end - p) < kPackedHeaderSize + kNameBlockSize + 1 || end[-1] != 0) return false;
        record.kind = RecordKind(kind);
        record.header = decode_packed_header(p);
        // Asked before names and text are decoded, which saves their copying. A skipped record
        // still advances offset_ and joins the verified range.
        if (filter && !filter->wants(record)) {
            skipped = true;
        } else {
            record.names = decode_name_block(p + kPackedHeaderSize);
            p += kPackedHeaderSize + kNameBlockSize;
            // The text ends at its first NUL.
            const void* nul = std::memchr(p, 0, size_t(end - p));
            record.text.assign(reinterpret_cast<const char*>(p), static_cast<const unsigned char*>(nul) - p);
        }
    } else {
        return false;
    }
    // Only a record that reads whole joins the verified range: a resync
    // may land inside one whose check word holds but whose body does not.
    if (!verified) {
        // A record that starts where the range ends extends it; after a jump over damage a new
        // range begins, so unchecked bytes never fall inside it.
        if (offset_ != verified_to_) verified_from_ = offset_;
        verified_to_ = end_offset;
    }
    offset_ = end_offset;
    return true;
}

SpoolReader::Result SpoolReader::plain(SpoolRecord& record, RecordFilter* filter) {
    if (offset_ >= size_) return Result::End;
    unsigned char fixed[kPackedHeaderSize + kNameBlockSize];
    if (read(fixed, sizeof fixed) != sizeof fixed) {
        // A header or name block cut off: the tail of a stopped writer.
        damaged_from_ = offset_;
        damaged_to_ = offset_ = size_;
        torn_ = true;
        return Result::Damaged;
    }
    record.kind = RecordKind::StoredMessage;
    record.source.clear();
    record.header = decode_packed_header(fixed);
    record.names = decode_name_block(fixed + kPackedHeaderSize);
    record.text.clear();
    // The text up to its NUL; the end of the file ends it as well.
    int64_t used = int64_t(sizeof fixed);
    // The text may span several buffer fills. There is no length to jump by, so even a record the
    // filter does not want is read to its NUL.
    for (;;) {
        if (pos_ == len_ && !fill()) break;
        const unsigned char* start = buffer_.data() + pos_;
        const void* nul = std::memchr(start, 0, len_ - pos_);
        const size_t n = nul ? size_t(static_cast<const unsigned char*>(nul) - start) : len_ - pos_;
        record.text.append(reinterpret_cast<const char*>(start), n);
        pos_ += n;
        used += int64_t(n);
        if (nul) {
            ++pos_;
            ++used;
            break;
        }
    }
    offset_ += used;
    return filter && !filter->wants(record) ? Result::Skipped : Result::Record;
}

int64_t SpoolReader::next_whole_record(int64_t from) {
    std::vector<unsigned char> window;
    int64_t window_at = 0;
    std::vector<unsigned char> whole;
    // The bytes at..at+n, from a window read ahead; null past the end.
    auto bytes_at = [&](int64_t at, size_t n) -> const unsigned char* {
        if (window.empty() || at < window_at || at + int64_t(n) > window_at + int64_t(window.size())) {
            window.resize(65536);
            if (!file_.seek(at, SEEK_SET)) return nullptr;
            window.resize(file_.read(window.data(), window.size()));
            window_at = at;
            if (window.size() < n) return nullptr;
        }
        return window.data() + (at - window_at);
    };
    // 11 is the smallest record: a 4-byte length, 3 bytes of body and a 4-byte check. Every offset
    // is tried, since damage may have any length.
    for (int64_t at = from; at + 11 <= size_; ++at) {
        const unsigned char* h = bytes_at(at, 7);
        if (!h) break;
        // Cheap tests first: a plausible length, kind and source length.
        const size_t body = bytes::get_u32(h);
        if (body < 3 || body > kMaxBody || at + int64_t(8 + body) > size_) continue;
        if (h[4] < uint8_t(RecordKind::StoredMessage) || h[4] > uint8_t(RecordKind::Settle)) continue;
        if (bytes::get_u16(h + 5) > body - 3) continue;
        whole.resize(8 + body);
        if (!file_.seek(at, SEEK_SET) || file_.read(whole.data(), whole.size()) != whole.size()) continue;
        window.clear();
        // The cheap tests can pass by chance inside a text; the check word over the whole
        // candidate decides.
        if (bytes::get_u32(whole.data() + 4 + body) == spool_check(whole.data(), 4 + body)) return at;
    }
    return size_;
}

bool SpoolReader::only_zeros(int64_t from, int64_t to) {
    if (!file_.seek(from, SEEK_SET)) return false;
    std::vector<unsigned char> block(65536);
    for (int64_t at = from; at < to;) {
        const size_t n = file_.read(block.data(), size_t(std::min<int64_t>(int64_t(block.size()), to - at)));
        if (n == 0) return false;
        for (size_t i = 0; i < n; ++i)
            if (block[i] != 0) return false;
        at += int64_t(n);
    }
    return true;
}

SpoolReader::Result SpoolReader::read(SpoolRecord& record, RecordFilter* filter) {
    // Reports the cut-off mark once; open() has set offset_ to the end, so the next call gives
    // End.
    if (torn_mark_) {
        torn_mark_ = false;
        return Result::Damaged;
    }
    if (plain_) return plain(record, filter);
    if (offset_ >= size_) return Result::End;
    bool cut_short = false, skipped = false;
    const int64_t start = offset_;
    if (framed(record, cut_short, filter, skipped)) return skipped ? Result::Skipped : Result::Record;
    damaged_from_ = start;
    // Starts one byte on, as the record at start has just failed; this way each Damaged result
    // moves the reader forward.
    damaged_to_ = next_whole_record(start + 1);
    // A whole record further on rules out a torn tail, even when cut_short is set: a damaged
    // length can point past the end too.
    torn_ = damaged_to_ == size_ && (cut_short || only_zeros(start, size_));
    // The search moved the file position and the buffer is out of date.
    seek(damaged_to_);
    return Result::Damaged;
}

bool SpoolReader::copy_range(int64_t from, int64_t to, const std::string& path) {
    platform::File out;
    bool ok = out.open(path, "wbx") && file_.seek(from, SEEK_SET);
    std::vector<char> block(65536);
    for (int64_t at = from; ok && at < to;) {
        const size_t n = file_.read(block.data(), size_t(std::min<int64_t>(int64_t(block.size()), to - at)));
        // Reading nothing before to is reached counts as failure, so a short copy is not reported
        // as complete.
        ok = n > 0 && out.write(block.data(), n);
        at += int64_t(n);
    }
    ok = ok && out.sync();
    if (!out.close()) ok = false;
    // The copy used the reader's own file; this puts it back so that reading goes on where it was.
    seek(offset_);
    return ok;
}

bool SpoolReader::next(PackedMessageHeader& header, NameBlock& names, std::string& text) {
    for (;;) {
        const Result result = read(scratch_);
        if (result == Result::End) return false;
        if (result == Result::Damaged || scratch_.kind == RecordKind::PacketDone || scratch_.kind == RecordKind::Settle)
            continue;
        header = scratch_.header;
        names = scratch_.names;
        // Swapping hands over the text without copying and leaves the caller's old string to be
        // reused for the next record.
        text.swap(scratch_.text);
        return true;
    }
}

void SpoolReader::close() { file_.close(); }

namespace {

// Builds all 75 bytes: length 67 (3 + 64), kind, source length, padded id and the check over the
// first 71. The id is cut to 63 bytes, so a NUL always follows it.
void settle_record(const std::string& boot_id, unsigned char out[kSettleRecordSize]) {
    std::memset(out, 0, kSettleRecordSize);
    bytes::put_u32(out, uint32_t(3 + kSettleIdSize));
    out[4] = uint8_t(RecordKind::Settle);
    bytes::put_u16(out + 5, uint16_t(kSettleIdSize));
    std::memcpy(out + 7, boot_id.data(), std::min(boot_id.size(), kSettleIdSize - 1));
    bytes::put_u32(out + 7 + kSettleIdSize, spool_check(out, 7 + kSettleIdSize));
}

}  // namespace

bool append_settle_record(const std::string& path, const std::string& boot_id) {
    unsigned char record[kSettleRecordSize];
    settle_record(boot_id, record);
    platform::File file;
    if (!file.open(path, "r+b")) return false;
    const int64_t size = file.size();
    // A file too short to hold the mark is refused; otherwise the record goes right behind the
    // present end.
    const bool ok = size >= int64_t(kSpoolMarkSize) && file.write_at(size, record, sizeof record);
    // Kept before close(), which may set an error of its own and hide the one from the write.
    const int error = platform::last_error();
    if (!file.close() || !ok) {
        if (!ok) platform::set_last_error(error);
        return false;
    }
    return true;
}

std::string settle_record_of(const std::string& path) {
    platform::File file;
    if (!file.open(path, "rb")) return "";
    const int64_t size = file.size();
    unsigned char found[kSettleRecordSize];
    if (size < int64_t(kSpoolMarkSize + kSettleRecordSize) || !file.seek(size - int64_t(kSettleRecordSize), SEEK_SET) ||
        file.read(found, sizeof found) != sizeof found)
        return "";
    // The bytes may be anything, such as the end of a message, so the length is bounded by the
    // field and not by a NUL.
    const std::string id(reinterpret_cast<const char*>(found + 7), strnlen(reinterpret_cast<const char*>(found + 7), kSettleIdSize));
    unsigned char expected[kSettleRecordSize];
    settle_record(id, expected);
    // Building the record again from the id and comparing every byte tests length, kind, padding
    // and check word at once. An id field without a NUL fails too, since settle_record() keeps
    // only 63 of its bytes.
    return !id.empty() && std::memcmp(found, expected, sizeof found) == 0 ? id : "";
}
