// Spool records taken from a fuzz input and framed by the harness, so that
// mutations reach the record bodies instead of dying at the check word.
//
// Input layout, record after record until the input ends:
//   kind byte: below 0xF0 it gives kind 1 + k % 3 (stored message, packet
//              message, packet's end mark); from 0xF0 on, k & 0x0F as it
//              stands (4 is the settle mark, whole with a 64-byte source
//              and no rest; 0 and 5..15 are no kind the reader knows)
//   u8 source length, source
//   u16 rest length (little-endian), rest
// A message's rest is its packed header, name block and text; it is padded
// with zeros to the header and name block and always gets a final NUL, so
// that most message bodies are whole. An end mark's rest is used as it
// stands (8 or 24 bytes are whole). Whatever the input lacks at its end is
// taken as empty.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "journal/spool.h"

namespace fuzz {

struct InputRecord {
    uint8_t kind = 0;
    std::string source;
    std::string rest;
};

// One record as the reader gives it, in bytes.
struct Record {
    uint8_t kind = 0;
    std::string source;
    std::string header;   // 34 bytes as written
    std::string names;    // 144 bytes, each field cut at its NUL (the writer's form)
    std::string text;
    uint64_t packet_size = 0;
    uint64_t device = 0, inode = 0;
    bool operator==(const Record&) const = default;
};

// A frame of the spool as the harness laid it out.
struct Frame {
    size_t start = 0, end = 0;   // offsets in the spool
    bool valid = false;          // a body the reader takes as a record
    bool writer_form = false;    // the spool writer writes it so, byte for byte
    Record record;               // when valid
};

inline void put_u32(std::string& out, uint32_t v) {
    for (int n = 0; n < 4; ++n) out.push_back(char(v >> (8 * n)));
}
inline void put_u64(std::string& out, uint64_t v) {
    for (int n = 0; n < 8; ++n) out.push_back(char(v >> (8 * n)));
}
inline uint32_t get_u32(const std::string& data, size_t at) {
    return uint32_t(uint8_t(data[at])) | uint32_t(uint8_t(data[at + 1])) << 8 |
           uint32_t(uint8_t(data[at + 2])) << 16 | uint32_t(uint8_t(data[at + 3])) << 24;
}
inline uint64_t get_u64(const std::string& data, size_t at) {
    uint64_t v = 0;
    for (int n = 7; n >= 0; --n) v = v << 8 | uint8_t(data[at + size_t(n)]);
    return v;
}

// Takes records from data[at..) until the input ends or max records are read.
inline std::vector<InputRecord> take_records(const uint8_t* data, size_t size, size_t& at, size_t max) {
    std::vector<InputRecord> records;
    auto take = [&](size_t n) {
        n = std::min(n, size - at);
        std::string s(reinterpret_cast<const char*>(data) + at, n);
        at += n;
        return s;
    };
    while (at < size && records.size() < max) {
        InputRecord r;
        const uint8_t k = data[at++];
        r.kind = k < 0xF0 ? uint8_t(1 + k % 3) : uint8_t(k & 0x0F);
        const std::string len = take(1);
        r.source = take(len.empty() ? 0 : uint8_t(len[0]));
        const std::string rest_len = take(2);
        size_t n = rest_len.size() == 2 ? size_t(uint8_t(rest_len[0])) | size_t(uint8_t(rest_len[1])) << 8 : 0;
        r.rest = take(n);
        if (r.kind == 1 || r.kind == 2) {
            if (r.rest.size() < kPackedHeaderSize + kNameBlockSize) r.rest.resize(kPackedHeaderSize + kNameBlockSize);
            r.rest.push_back('\0');
        }
        records.push_back(std::move(r));
    }
    return records;
}

// A name field as the writer leaves it: up to width-1 bytes, then zeros.
inline std::string canonical_field(const std::string& raw) {
    std::string out(raw.size(), '\0');
    for (size_t n = 0; n + 1 < raw.size() && raw[n]; ++n) out[n] = raw[n];
    return out;
}

// The body of a record: kind, u16 source length, source, rest.
inline std::string body_of(const InputRecord& r) {
    std::string body(1, char(r.kind));
    body.push_back(char(r.source.size()));
    body.push_back(char(r.source.size() >> 8));
    return body + r.source + r.rest;
}

// What the reader should make of a body whose frame holds: the plain
// reading of the layout.
inline bool parse_body(const InputRecord& in, Record& r, bool& writer_form) {
    r = Record{};
    r.kind = in.kind;
    r.source = in.source;
    const std::string& rest = in.rest;
    writer_form = false;
    if (in.kind == 3) {
        if (rest.size() != 8 && rest.size() != 24) return false;
        r.packet_size = get_u64(rest, 0);
        if (rest.size() == 24) {
            r.device = get_u64(rest, 8);
            r.inode = get_u64(rest, 16);
        }
        writer_form = rest.size() == 24;
        return true;
    }
    if (in.kind == 4) {
        // The settle mark: a NUL-padded boot id and nothing else.
        r.source = in.source.substr(0, in.source.find('\0'));
        return in.source.size() == 64 && rest.empty();
    }
    if (in.kind != 1 && in.kind != 2) return false;
    const size_t fixed = kPackedHeaderSize + kNameBlockSize;
    if (rest.size() < fixed + 1 || rest.back() != '\0') return false;
    r.header = rest.substr(0, kPackedHeaderSize);
    const std::string names = rest.substr(kPackedHeaderSize, kNameBlockSize);
    r.names = canonical_field(names.substr(0, 36)) + canonical_field(names.substr(36, 36)) +
              canonical_field(names.substr(72, 72));
    const size_t nul = rest.find('\0', fixed);
    r.text = rest.substr(fixed, nul - fixed);
    writer_form = r.names == names && nul == rest.size() - 1;
    return true;
}

// The mark, then each record framed: u32 body length, body, u32 check.
inline std::string frame_spool(const std::vector<InputRecord>& records, std::vector<Frame>& frames) {
    std::string spool(kSpoolMark, kSpoolMarkSize);
    frames.clear();
    for (const InputRecord& in : records) {
        Frame f;
        f.start = spool.size();
        std::string frame;
        put_u32(frame, uint32_t(body_of(in).size()));
        frame += body_of(in);
        put_u32(frame, spool_check(reinterpret_cast<const unsigned char*>(frame.data()), frame.size()));
        spool += frame;
        f.end = spool.size();
        f.valid = parse_body(in, f.record, f.writer_form);
        frames.push_back(std::move(f));
    }
    return spool;
}

inline bool is_message(const Record& r) { return r.kind == 1 || r.kind == 2; }

// The same messages in the plain record format (no mark, no framing):
// header, name block, text and NUL. The first header starts with message
// type 2, as the format's readers expect.
inline std::string plain_spool(const std::vector<Frame>& frames, const std::string& spool) {
    std::string out;
    for (const Frame& f : frames) {
        if (!f.valid || !is_message(f.record)) continue;
        std::string header = f.record.header;
        if (out.empty()) header[0] = 2, header[1] = 0;
        // The names as they lie in the body (the reader cuts them itself).
        const size_t names_at = f.start + 4 + 3 + f.record.source.size() + kPackedHeaderSize;
        out += header + spool.substr(names_at, kNameBlockSize) + f.record.text + '\0';
    }
    return out;
}

inline Record record_of(const SpoolRecord& s) {
    Record r;
    r.kind = uint8_t(s.kind);
    r.source = s.source;
    if (s.kind == RecordKind::PacketDone) {
        r.packet_size = s.packet_size;
        r.device = s.packet_id.device;
        r.inode = s.packet_id.inode;
        return r;
    }
    if (s.kind == RecordKind::Settle) return r;
    r.header.resize(kPackedHeaderSize);
    encode_packed_header(s.header, reinterpret_cast<unsigned char*>(r.header.data()));
    r.names.resize(kNameBlockSize);
    encode_name_block(s.names, reinterpret_cast<unsigned char*>(r.names.data()));
    r.text = s.text;
    return r;
}

// One result of SpoolReader::read: a record, or damaged bytes.
struct Event {
    bool damaged = false;
    Record record;
    int64_t from = 0, to = 0;
    bool torn = false;
    bool operator==(const Event&) const = default;
};

inline std::vector<Event> read_events(const std::string& path, int64_t start = 0) {
    std::vector<Event> events;
    SpoolReader reader;
    if (!reader.open(path, quiet_log())) return events;
    if (start > 0 && !reader.seek(start)) return events;
    SpoolRecord s;
    for (;;) {
        const SpoolReader::Result result = reader.read(s);
        if (result == SpoolReader::Result::End) break;
        Event e;
        if (result == SpoolReader::Result::Damaged) {
            e.damaged = true;
            e.from = reader.damaged_from();
            e.to = reader.damaged_to();
            e.torn = reader.torn();
        } else {
            e.record = record_of(s);
        }
        events.push_back(e);
        FUZZ_CHECK(events.size() <= 100000, "the reader does not come to an end");
    }
    reader.close();
    return events;
}

// What the reader should give for bytes: the spool as framed with frames
// cut off at its end or with the byte at 'changed' altered (npos: none).
// A frame whose bytes are all there and untouched is whole; damage runs
// from where no whole record starts to the next whole frame of a known
// kind (the reader's resync point), or to the end. start: reading begins
// there (after the mark) instead.
inline std::vector<Event> expected_events(const std::string& bytes, const std::vector<Frame>& frames, size_t changed,
                                          size_t start = 0) {
    std::vector<Event> events;
    const size_t size = bytes.size();
    if (size == 0) return events;
    if (size < kSpoolMarkSize) {   // the mark cut off
        Event e;
        e.damaged = true;
        e.to = int64_t(size);
        e.torn = true;
        events.push_back(e);
        return events;
    }
    auto intact = [&](const Frame& f) { return f.end <= size && (changed < f.start || changed >= f.end); };
    const bool mark_ok = bytes.compare(0, kSpoolMarkSize, kSpoolMark, kSpoolMarkSize) == 0;
    size_t at = mark_ok ? kSpoolMarkSize : 0;
    if (start > at) at = start;
    size_t i = 0;
    while (i < frames.size() && frames[i].start < at) ++i;
    while (at < size) {
        if (i < frames.size() && at == frames[i].start && intact(frames[i]) && frames[i].valid) {
            Event e;
            e.record = frames[i].record;
            events.push_back(e);
            at = frames[i].end;
            ++i;
            continue;
        }
        size_t j = i;
        while (j < frames.size() && !(frames[j].start > at && intact(frames[j]) && frames[j].record.kind >= 1 &&
                                      frames[j].record.kind <= 4))
            ++j;
        Event e;
        e.damaged = true;
        e.from = int64_t(at);
        e.to = int64_t(j < frames.size() ? frames[j].start : size);
        if (size_t(e.to) == size) {
            bool cut_short = size - at < 4;
            if (!cut_short) {
                const size_t length = get_u32(bytes, at);
                cut_short = length >= 3 && length <= (64u << 20) && at + 8 + length > size;
            }
            e.torn = cut_short || bytes.find_first_not_of('\0', at) == std::string::npos;
        }
        events.push_back(e);
        at = size_t(e.to);
        i = j;
    }
    return events;
}

inline std::string describe(const std::vector<Event>& events) {
    std::string s;
    for (const Event& e : events) {
        if (e.damaged)
            s += "[damaged " + std::to_string(e.from) + ".." + std::to_string(e.to) + (e.torn ? " torn]" : "]");
        else
            s += "[kind " + std::to_string(e.record.kind) + " text " + std::to_string(e.record.text.size()) + "]";
    }
    return s;
}

}  // namespace fuzz
