// Bundle spool: any file left as bundle.kiv (the -r switch packs it as it
// is), read by the spool reader and packed.
//
// Beyond not crashing:
// - the records read are those of a plain walk of the bytes: 34-byte
//   header, 144-byte name block, text up to its NUL or the end;
// - the records written again by the spool writer read back the same, and
//   a spool in the writer's own form is written back byte for byte;
// - packing puts every record into a packet: the packets in the outbound
//   hold the records' texts, each once, and read back whole (header,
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
#include "outbound/spool.h"

namespace {

struct Record {
    std::string header;   // 34 bytes
    std::string names;    // 144 bytes as decoded and encoded again
    std::string text;
    bool operator==(const Record&) const = default;
};

std::vector<Record> read_spool(const std::string& path) {
    std::vector<Record> records;
    SpoolReader reader;
    if (!reader.open(path, fuzz::quiet_log())) return records;
    PackedMessageHeader h;
    NameBlock names;
    std::string text;
    while (reader.next(h, names, text)) {
        Record r;
        r.header.resize(kPackedHeaderSize);
        encode_packed_header(h, reinterpret_cast<unsigned char*>(r.header.data()));
        r.names.resize(kNameBlockSize);
        encode_name_block(names, reinterpret_cast<unsigned char*>(r.names.data()));
        r.text = text;
        records.push_back(r);
    }
    reader.close();
    return records;
}

// A name field as the writer leaves it: up to width-1 bytes, then zeros.
std::string canonical_field(const std::string& raw) {
    std::string out(raw.size(), '\0');
    for (size_t n = 0; n + 1 < raw.size() && raw[n]; ++n) out[n] = raw[n];
    return out;
}

std::vector<Record> walk(const std::string& data, bool& canonical) {
    std::vector<Record> records;
    canonical = true;
    size_t at = 0;
    const size_t fixed = kPackedHeaderSize + kNameBlockSize;
    while (data.size() - at >= fixed) {
        Record r;
        r.header = data.substr(at, kPackedHeaderSize);
        std::string names = data.substr(at + kPackedHeaderSize, kNameBlockSize);
        r.names = canonical_field(names.substr(0, 36)) + canonical_field(names.substr(36, 36)) +
                  canonical_field(names.substr(72, 72));
        canonical &= r.names == names;
        at += fixed;
        size_t nul = data.find('\0', at);
        r.text = data.substr(at, nul == std::string::npos ? std::string::npos : nul - at);
        canonical &= nul != std::string::npos;
        at = nul == std::string::npos ? data.size() : nul + 1;
        records.push_back(r);
    }
    canonical &= at == data.size();
    return records;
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
    {
        SpoolWriter writer(copy, fuzz::quiet_log());
        SpoolReader reader;
        reader.open(s.bundle_path, fuzz::quiet_log());
        PackedMessageHeader h;
        NameBlock names;
        std::string text;
        while (reader.next(h, names, text)) writer.append_record(h, names, text);
        writer.close();
    }
    FUZZ_CHECK(read_spool(copy) == records, "the records written again read back otherwise");
    if (canonical && !records.empty()) {
        std::string written;
        fuzz::read_file(copy, written);
        FUZZ_CHECK(written == input, "a spool in the writer's form was written back otherwise");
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
    for (const Record& r : records) wanted.push_back(r.text);
    std::sort(texts.begin(), texts.end());
    std::sort(wanted.begin(), wanted.end());
    FUZZ_CHECK(texts == wanted, "%zu records packed into %zu messages (or their texts differ)", wanted.size(),
               texts.size());
    return 0;
}
