// The bundle spool bundle.kiv: the hand-over of messages from gathering to
// packing, and the journal that lets a stopped run be finished: every
// message is in it, on the disk, before its source is marked, moved or
// deleted.
#pragma once

#include <cstdint>
#include <future>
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

// The spool is a journal. It begins with an 8-byte mark, then holds
// records back to back, each framed so that one cut off by a full disk or a
// stop is known and never taken for a message:
//   u32 body length, body, u32 check of the length and body.
// A body is a kind byte, u16 length and the source (the stored message's
// path, or the packet's), then for a message the 34-byte packed header, the
// 144-byte name block and the text ended by NUL; for a packet's end mark
// its size as u64, then its identity (device, inode) as two u64. A packet's
// messages count only when its end mark follows them (the rescan writes it
// once every message is in the spool).
//
// A spool without the mark is read in the plain record format (header,
// name block, text ended by NUL, no framing), as earlier releases and other
// packers leave it.
constexpr char kSpoolMark[] = "KIVJRNL1";
constexpr size_t kSpoolMarkSize = 8;

enum class RecordKind : uint8_t { StoredMessage = 1, PacketMessage = 2, PacketDone = 3, Settle = 4 };

// A spool whose every record is packed becomes sent.kiv, and the changes
// it protects (Sent marks, moves, deletions) are left to the system's
// writeback until the next start. Its last record then names the start of
// the system that made them (its boot id, as source, NUL-padded to 64
// bytes), so that the next start knows whether they may have been lost.
constexpr size_t kSettleIdSize = 64;
constexpr size_t kSettleRecordSize = 4 + 3 + kSettleIdSize + 4;
// Appends that record (not synced). False on failure, last_error() set.
bool append_settle_record(const std::string& path, const std::string& boot_id);
// The boot id of the spool's last record when it is such a record, else "".
std::string settle_record_of(const std::string& path);

struct SpoolRecord {
    RecordKind kind = RecordKind::StoredMessage;
    std::string source;
    PackedMessageHeader header;
    NameBlock names;
    std::string text;           // without its NUL
    uint64_t packet_size = 0;   // PacketDone: the packet's size when spooled
    platform::FileId packet_id; // PacketDone: the packet's identity (zero when not recorded)
};

// The check word of a record: length bytes and body.
uint32_t spool_check(const unsigned char* data, size_t size);

// Appends records to the spool through a buffer. Nothing is durable until
// sync(): a caller marks a message sent, deletes or moves it, only after
// the sync that follows its record. The first sync of a new spool also
// syncs its folder, so the spool's name is on the disk with its records.
// Every failure is a fatal file error for the spool's path.
class SpoolWriter {
public:
    SpoolWriter(const std::string& path, Log& log) : path_(path), log_(log) {}
    ~SpoolWriter();
    // The spool is opened for append by the first record (so a phase that
    // gathers nothing leaves no spool). text holds the message text without
    // its final NUL; tail, when given, follows it (the processor's carriage
    // return and Via line); the NUL is added.
    void append_message(RecordKind kind, std::string_view source, const PackedMessageHeader& header,
                        const NameBlock& names, std::string_view text, std::string_view tail = {});
    void append_record(const PackedMessageHeader& header, const NameBlock& names, std::string_view text,
                       std::string_view tail = {}) {
        append_message(RecordKind::StoredMessage, {}, header, names, text, tail);
    }
    void append_packet_done(std::string_view packet, uint64_t size, const platform::FileId& id = {});
    // The spool's length with what is buffered (the spool is opened, and
    // made when missing, so that the offset counts what another writer put
    // in it before).
    int64_t offset() {
        open_file();
        return written_ + int64_t(buffer_.size());
    }
    // Drops everything after offset (a packet whose messages cannot all be
    // spooled, or whose deletion failed).
    void truncate_to(int64_t offset);
    // Writes what is buffered and waits until it is on the disk.
    void sync();
    // Writes what is buffered and starts the wait until it is on the disk
    // on a thread of its own, so that gathering goes on meanwhile;
    // wait_sync() returns when that wait is over. Records appended in
    // between are not covered by it.
    void start_sync();
    void wait_sync();
    size_t buffered() const { return buffer_.size(); }
    void close();

private:
    void begin_record(RecordKind kind, std::string_view source, size_t rest);
    void end_record(size_t start);
    void write_buffer();
    void open_file();
    void sync_folder();

    std::string path_;
    Log& log_;
    platform::File file_;
    std::string buffer_;
    int64_t written_ = 0;   // bytes in the file
    bool created_ = false;  // made by this writer, its folder not yet synced
    std::future<int> pending_;   // a started sync: its error number
};

// Chooses the message records a reader decodes whole: asked with the
// record's kind, source and header; the names and text of a record it
// does not want are passed over.
class RecordFilter {
public:
    virtual bool wants(const SpoolRecord& record) = 0;

protected:
    ~RecordFilter() = default;
};

// Reads the spool record by record (buffered), checking each record. A
// record that fails its check is passed over: reading goes on at the next
// offset where a whole record lies, and the reader tells where the damaged
// bytes were. The spool does not change while it is read: a record read
// again after a seek back is not checked again.
class SpoolReader {
public:
    enum class Result { Record, Skipped, End, Damaged };
    // False when the spool does not exist (nothing to pack); any other
    // failure to open is a fatal file error for the spool's path.
    bool open(const std::string& path, Log& log);
    // The next record. Damaged when bytes that are no whole record come
    // first: damaged_from()/damaged_to() give them, torn() says whether they
    // are the cut-off tail a stop leaves (nothing whole after them, the last
    // record cut short or zeros); the next read() goes on after them.
    // With a filter, a message record it does not want is Skipped: only
    // its kind, source and header are set.
    Result read(SpoolRecord& record, RecordFilter* filter = nullptr);
    // The next message (end marks and damage passed over): false at the end.
    // read_kludges(text.data(), text.size(), ...) recovers zones, points and
    // FLAGS from the text.
    bool next(PackedMessageHeader& header, NameBlock& names, std::string& text);
    // Offset just after the last record read (or after the mark).
    int64_t offset() const { return offset_; }
    int64_t damaged_from() const { return damaged_from_; }
    int64_t damaged_to() const { return damaged_to_; }
    bool torn() const { return torn_; }
    // True for a spool in the plain record format (no journal mark).
    bool plain_format() const { return plain_; }
    // Continues reading at offset, a record boundary that offset() gave.
    bool seek(int64_t offset);
    // Copies the bytes from..to of the spool into a new file at path.
    bool copy_range(int64_t from, int64_t to, const std::string& path);
    void close();

private:
    // Copies up to size bytes; fewer only at the end of the file.
    size_t read(unsigned char* out, size_t size);
    bool fill();
    // Reads the framed record at offset_ into record: false when there is
    // none whole there (cut_short set when the file ends inside it).
    // Skipped set for a message record that filter does not want.
    bool framed(SpoolRecord& record, bool& cut_short, RecordFilter* filter, bool& skipped);
    Result plain(SpoolRecord& record, RecordFilter* filter);
    // The next offset after from where a whole framed record lies, or the
    // file's size.
    int64_t next_whole_record(int64_t from);
    bool only_zeros(int64_t from, int64_t to);

    platform::File file_;
    std::vector<unsigned char> buffer_;
    std::string body_;
    SpoolRecord scratch_;
    size_t pos_ = 0;
    size_t len_ = 0;
    int64_t offset_ = 0;
    int64_t size_ = 0;
    bool plain_ = false;
    int64_t damaged_from_ = 0, damaged_to_ = 0;
    // Records from verified_from_ to verified_to_ passed their check (a
    // later pass over them does not check them again).
    int64_t verified_from_ = -1, verified_to_ = -1;
    bool torn_ = false;
    bool torn_mark_ = false;   // the mark itself cut off: reported by the first read
};
