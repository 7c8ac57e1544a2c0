// Bundle spool: any file left as bundle.kiv (the -r switch packs it as it
// is), read by the spool reader and packed.
//
// Beyond not crashing:
// - the records read are those of a plain walk of the journal: the mark,
//   then frames of u32 length, body and check word, up to the first frame
//   that is cut off, fails its check or holds no record of a known kind;
// - the records written again by the spool writer read back the same, and
//   a spool in the writer's own form is written back byte for byte;
// - the copy cut off at any point, or with one byte changed, reads back as
//   a leading part of the records: a cut-off or changed record is never
//   read as a message;
// - packing puts every message into a packet: the packets in the outbound
//   hold the messages' texts, each once, and read back whole (header,
//   messages, end marker, nothing more); no busy flag is left behind and
//   the spool is gone.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "outbound/naming.h"
#include "outbound/packer.h"
#include "journal/spool.h"

namespace {

struct Record {
    uint8_t kind = 0;
    std::string source;
    std::string header;   // 34 bytes
    std::string names;    // 144 bytes as decoded and encoded again
    std::string text;
    uint64_t packet_size = 0;
    bool operator==(const Record&) const = default;
};

Record from_spool(const SpoolRecord& s) {
    Record r;
    r.kind = uint8_t(s.kind);
    r.source = s.source;
    if (s.kind == RecordKind::PacketDone) {
        r.packet_size = s.packet_size;
        return r;
    }
    r.header.resize(kPackedHeaderSize);
    encode_packed_header(s.header, reinterpret_cast<unsigned char*>(r.header.data()));
    r.names.resize(kNameBlockSize);
    encode_name_block(s.names, reinterpret_cast<unsigned char*>(r.names.data()));
    r.text = s.text;
    return r;
}

std::vector<Record> read_spool(const std::string& path) {
    std::vector<Record> records;
    SpoolReader reader;
    if (!reader.open(path, fuzz::quiet_log())) return records;
    SpoolRecord s;
    while (reader.read(s) == SpoolReader::Result::Record) records.push_back(from_spool(s));
    reader.close();
    return records;
}

// A name field as the writer leaves it: up to width-1 bytes, then zeros.
std::string canonical_field(const std::string& raw) {
    std::string out(raw.size(), '\0');
    for (size_t n = 0; n + 1 < raw.size() && raw[n]; ++n) out[n] = raw[n];
    return out;
}

uint32_t get_u32(const std::string& data, size_t at) {
    return uint32_t(uint8_t(data[at])) | uint32_t(uint8_t(data[at + 1])) << 8 |
           uint32_t(uint8_t(data[at + 2])) << 16 | uint32_t(uint8_t(data[at + 3])) << 24;
}

// The records of a plain walk of the bytes; 'canonical' when the writer
// would write them back byte for byte.
std::vector<Record> walk(const std::string& data, bool& canonical) {
    std::vector<Record> records;
    canonical = false;
    if (data.empty()) return records;
    if (data.size() < kSpoolMarkSize || data.compare(0, kSpoolMarkSize, kSpoolMark, kSpoolMarkSize) != 0)
        return records;
    size_t at = kSpoolMarkSize;
    bool writer_form = true;
    for (;;) {
        if (at == data.size()) {
            canonical = writer_form;
            return records;
        }
        if (data.size() - at < 4) return records;
        const size_t body = get_u32(data, at);
        if (body < 3 || body > (64u << 20) || data.size() - at - 4 < body + 4) return records;
        const unsigned char* frame = reinterpret_cast<const unsigned char*>(data.data()) + at;
        if (get_u32(data, at + 4 + body) != spool_check(frame, 4 + body)) return records;
        const std::string b = data.substr(at + 4, body);
        Record r;
        r.kind = uint8_t(b[0]);
        const size_t src = size_t(uint8_t(b[1])) | size_t(uint8_t(b[2])) << 8;
        if (b.size() - 3 < src) return records;
        r.source = b.substr(3, src);
        const std::string rest = b.substr(3 + src);
        if (r.kind == 3) {
            if (rest.size() != 8) return records;
            for (int n = 7; n >= 0; --n) r.packet_size = r.packet_size << 8 | uint8_t(rest[size_t(n)]);
        } else if (r.kind == 1 || r.kind == 2) {
            const size_t fixed = kPackedHeaderSize + kNameBlockSize;
            if (rest.size() < fixed + 1 || rest.back() != '\0') return records;
            r.header = rest.substr(0, kPackedHeaderSize);
            const std::string names = rest.substr(kPackedHeaderSize, kNameBlockSize);
            r.names = canonical_field(names.substr(0, 36)) + canonical_field(names.substr(36, 36)) +
                      canonical_field(names.substr(72, 72));
            writer_form &= r.names == names;
            const size_t nul = rest.find('\0', fixed);
            r.text = rest.substr(fixed, nul - fixed);
            writer_form &= nul == rest.size() - 1;
        } else {
            return records;
        }
        records.push_back(r);
        at += 4 + body + 4;
    }
}

// Writes records with the spool writer as the gathering phases do.
void write_spool(const std::string& path, const std::vector<Record>& records) {
    SpoolWriter writer(path, fuzz::quiet_log());
    for (const Record& r : records) {
        if (r.kind == 3) {
            writer.append_packet_done(r.source, r.packet_size);
            continue;
        }
        const PackedMessageHeader h = decode_packed_header(reinterpret_cast<const unsigned char*>(r.header.data()));
        const NameBlock names = decode_name_block(reinterpret_cast<const unsigned char*>(r.names.data()));
        writer.append_message(RecordKind(r.kind), r.source, h, names, r.text);
    }
    writer.close();
}

bool leading_part(const std::vector<Record>& part, const std::vector<Record>& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

Settings packing_settings() {
    Settings s = fuzz::node_settings();
    s.outbound_path = fuzz::path("out");
    s.file_paths = {fuzz::path("files")};
    auto rule = [&](Flavour f, RuleKind kind, FtnAddress target, std::vector<AddressMask> masks) {
        RouteRule r;
        r.flavour = f;
        r.kind = kind;
        r.target = target;
        for (const AddressMask& m : masks) r.masks[size_t(r.mask_count++)] = m;
        s.route_rules.push_back(r);
    };
    // The route file of the example node.
    rule(Flavour::Normal, NetmailRule, {2, 5020, 10, 0}, {{2, kAny, kAny, kAny}});
    rule(Flavour::Normal, NetmailRule, {1, 1, 100, 0}, {{1, kAny, kAny, kAny}, {3, kAny, kAny, kAny}});
    rule(Flavour::Normal, NetmailRule, {kAny, kAny, kAny, kAny}, {{2, 5020, kAny, kAny}});
    rule(Flavour::Crash, NetmailRule, {2, 5020, 52, 0}, {{2, 5020, 52, kAny}});
    rule(Flavour::Hold, FileRule, {2, 5020, 52, 0}, {{2, 5020, 52, kAny}});
    s.mypoints_flavour = Flavour::Hold;
    s.change_rules.push_back({Flavour::Crash, {2, 5020, 10, 0}});
    return s;
}

bool has_extension(const std::string& name, const char* const (&extensions)[7]) {
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = char(toupper(static_cast<unsigned char>(c)));
    for (const char* e : extensions)
        if (ext == e) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    static bool index_written = false;
    if (!index_written) {
        fuzz::write_example_index(fuzz::node_settings());
        index_written = true;
    }
    fuzz::reset_tree({"out", "files"});
    Settings s = packing_settings();
    fuzz::write_file(s.bundle_path, input);

    bool canonical = false;
    const std::vector<Record> expected = walk(input, canonical);
    const std::vector<Record> records = read_spool(s.bundle_path);
    FUZZ_CHECK(records == expected, "%zu records read, %zu in the bytes (or they differ)", records.size(),
               expected.size());

    // Written again by the writer.
    const std::string copy = fuzz::path("copy.kiv");
    write_spool(copy, records);
    FUZZ_CHECK(read_spool(copy) == records, "the records written again read back otherwise");
    std::string written;
    fuzz::read_file(copy, written);
    if (canonical && !records.empty())
        FUZZ_CHECK(written == input, "a spool in the writer's form was written back otherwise");

    // The copy cut off, and with one byte changed, at a point the input
    // chooses: only whole, unchanged records are read.
    if (!written.empty()) {
        uint32_t h = spool_check(data, size);
        const size_t cut = h % written.size();
        fuzz::write_file(copy, written.substr(0, cut));
        const std::vector<Record> cut_records = read_spool(copy);
        FUZZ_CHECK(leading_part(cut_records, records), "a spool cut at %zu of %zu reads %zu records otherwise", cut,
                   written.size(), cut_records.size());
        size_t whole = 0;   // records that end before the cut
        for (size_t at = kSpoolMarkSize; at + 4 <= cut;) {
            const size_t next = at + 4 + get_u32(written, at) + 4;
            if (next > cut) break;
            ++whole;
            at = next;
        }
        FUZZ_CHECK(cut_records.size() == (cut < kSpoolMarkSize ? 0 : whole),
                   "a spool cut at %zu reads %zu records, %zu are whole", cut, cut_records.size(), whole);

        std::string changed = written;
        const size_t at = (h >> 8) % changed.size();
        changed[at] = char(changed[at] ^ (1 + (h >> 24) % 255));
        fuzz::write_file(copy, changed);
        const std::vector<Record> changed_records = read_spool(copy);
        size_t before = 0;   // records wholly before the changed byte
        for (size_t p = kSpoolMarkSize; p + 4 <= written.size();) {
            const size_t next = p + 4 + get_u32(written, p) + 4;
            if (next > at) break;
            ++before;
            p = next;
        }
        FUZZ_CHECK(changed_records.size() == (at < kSpoolMarkSize ? 0 : before) &&
                       leading_part(changed_records, records),
                   "a spool with byte %zu changed reads %zu records, %zu lie before it", at, changed_records.size(),
                   before);
    }

    // Packed.
    const time_t now = 1797412800;
    pack_bundle(s, fuzz::quiet_log(), now);
    FUZZ_CHECK(!fuzz::file_exists(s.bundle_path), "the spool is still there after packing");

    std::vector<std::string> texts;
    for (const auto& [name, content] : fuzz::snapshot(fuzz::root())) {
        FUZZ_CHECK(!has_extension(name, {"BSY", "BSY", "BSY", "BSY", "BSY", "BSY", "BSY"}),
                   "busy flag %s left behind", name.c_str());
        if (!has_extension(name, packet_extensions)) continue;
        bool clean = false;
        std::vector<fuzz::Message> messages = fuzz::whole_messages(content, clean);
        FUZZ_CHECK(clean, "packet %s (%zu bytes) does not read back whole", name.c_str(), content.size());
        for (const fuzz::Message& m : messages) texts.push_back(m.text);
    }
    std::vector<std::string> wanted;
    for (const Record& r : records)
        if (r.kind != 3) wanted.push_back(r.text);
    std::sort(texts.begin(), texts.end());
    std::sort(wanted.begin(), wanted.end());
    FUZZ_CHECK(texts == wanted, "%zu messages packed into %zu messages (or their texts differ)", wanted.size(),
               texts.size());
    return 0;
}
