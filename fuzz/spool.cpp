// Bundle spool: the journal reader and the packer (kiv -r packs a spool as
// it is). The input is a list of record bodies (journal_input.h); the
// harness frames them, so that mutations reach the bodies.
//
// Beyond not crashing:
// - every framed record whose body is whole reads back equal, and each
//   frame whose body is not is reported as damage, never as a message;
// - the records written again by the spool writer read back the same, and
//   a spool in the writer's own form is written back byte for byte;
// - the spool cut off at a point the input chooses, or with one byte
//   changed there: every record whose frame is untouched reads back, before
//   the damage and after it; the damaged bytes are reported once (as torn
//   only when they are the cut-off tail), with the offsets they lie at;
// - packing (the spool as made, changed and cut) puts exactly the messages
//   of the whole records into packets that read back whole (header,
//   messages, end marker), keeps the damaged bytes that are not a torn
//   tail in bundle.kiv.bad (bundle.kiv.N.bad), leaves no busy flag, and
//   removes the spool;
// - the same messages in the plain record format (no mark) pack the same.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "journal_input.h"
#include "outbound/naming.h"
#include "outbound/busy.h"
#include "outbound/packer.h"

namespace {

using fuzz::Event;
using fuzz::Frame;
using fuzz::Record;
using fuzz::describe;
using fuzz::expected_events;
using fuzz::read_events;

// Writes records with the spool writer as the gathering phases do.
void write_spool(const std::string& path, const std::vector<Record>& records) {
    SpoolWriter writer(path, fuzz::quiet_log());
    for (const Record& r : records) {
        if (r.kind == 3) {
            writer.append_packet_done(r.source, r.packet_size, platform::FileId{r.device, r.inode});
            continue;
        }
        const PackedMessageHeader h = decode_packed_header(reinterpret_cast<const unsigned char*>(r.header.data()));
        const NameBlock names = decode_name_block(reinterpret_cast<const unsigned char*>(r.names.data()));
        writer.append_message(RecordKind(r.kind), r.source, h, names, r.text);
    }
    writer.close();
}

// Packs bytes as the spool (kiv -r) and checks the outcome: the packets
// hold exactly the texts wanted, the damage that is not torn is kept.
void check_packing(const char* what, const std::string& bytes, std::vector<std::string> wanted,
                   const std::vector<Event>& events) {
    fuzz::reset_tree({"out", "files"});
    const Settings s = fuzz::packing_settings();
    fuzz::write_file(s.bundle_path, bytes);
    pack_bundle(s, fuzz::quiet_log(), 1797412800);
    release_all_busy_flags();   // as at the end of a run
    FUZZ_CHECK(!fuzz::file_exists(s.bundle_path), "%s: the spool is still there after packing", what);

    std::vector<std::string> kept;   // the damaged bytes wanted in .bad files, in order
    for (const Event& e : events)
        if (e.damaged && !e.torn) kept.push_back(bytes.substr(size_t(e.from), size_t(e.to - e.from)));
    for (size_t n = 0; n <= kept.size(); ++n) {
        const std::string name = s.bundle_path + (n == 0 ? std::string() : "." + std::to_string(n)) + ".bad";
        std::string content;
        if (n == kept.size()) {
            FUZZ_CHECK(!fuzz::file_exists(name), "%s: %s made, %zu damaged runs", what, name.c_str(), kept.size());
            break;
        }
        FUZZ_CHECK(fuzz::read_file(name, content), "%s: damaged bytes not kept in %s", what, name.c_str());
        FUZZ_CHECK(content == kept[n], "%s: %s holds %zu bytes, %zu damaged ones wanted", what, name.c_str(),
                   content.size(), kept[n].size());
    }

    std::vector<std::string> texts;
    for (const auto& [name, content] : fuzz::snapshot(fuzz::root())) {
        FUZZ_CHECK(!fuzz::has_extension(name, {"BSY", "BSY", "BSY", "BSY", "BSY", "BSY", "BSY"}),
                   "%s: busy flag %s left behind", what, name.c_str());
        if (!fuzz::has_extension(name, packet_extensions)) continue;
        bool clean = false;
        std::vector<fuzz::Message> messages = fuzz::whole_messages(content, clean);
        FUZZ_CHECK(clean, "%s: packet %s (%zu bytes) does not read back whole", what, name.c_str(), content.size());
        for (const fuzz::Message& m : messages) texts.push_back(m.text);
    }
    std::sort(texts.begin(), texts.end());
    std::sort(wanted.begin(), wanted.end());
    FUZZ_CHECK(texts == wanted, "%s: %zu messages packed into %zu messages (or their texts differ)", what,
               wanted.size(), texts.size());
}

std::vector<std::string> texts_of(const std::vector<Event>& events) {
    std::vector<std::string> texts;
    for (const Event& e : events)
        if (!e.damaged && fuzz::is_message(e.record)) texts.push_back(e.record.text);
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    static bool index_written = false;
    if (!index_written) {
        fuzz::write_example_index(fuzz::node_settings());
        index_written = true;
    }
    // Two bytes choose where the damage goes, the rest are the records.
    if (size < 2) return 0;
    const uint16_t where = uint16_t(data[0] | data[1] << 8);
    size_t at = 2;
    const std::vector<fuzz::InputRecord> input = fuzz::take_records(data, size, at, 256);
    std::vector<Frame> frames;
    const std::string spool = fuzz::frame_spool(input, frames);

    fuzz::reset_tree();
    const std::string copy = fuzz::path("copy.kiv");
    fuzz::write_file(copy, spool);
    const std::vector<Event> events = read_events(copy);
    const std::vector<Event> wanted = expected_events(spool, frames, std::string::npos);
    FUZZ_CHECK(events == wanted, "the framed records read as %s, wanted %s", describe(events).c_str(),
               describe(wanted).c_str());

    // Written again by the writer.
    std::vector<Record> records;
    bool writer_form = true;
    for (const Frame& f : frames) {
        // The writer makes no settle marks: those are left out here.
        writer_form &= f.valid && f.writer_form;
        if (f.valid && f.record.kind != 4) records.push_back(f.record);
    }
    const std::string again = fuzz::path("again.kiv");
    write_spool(again, records);
    std::vector<Event> again_events = read_events(again);
    std::vector<Event> again_wanted;
    for (const Record& r : records) again_wanted.push_back(Event{false, r, 0, 0, false});
    FUZZ_CHECK(again_events == again_wanted, "the records written again read back as %s",
               describe(again_events).c_str());
    std::string written;
    fuzz::read_file(again, written);
    if (writer_form && !records.empty())
        FUZZ_CHECK(written == spool, "a spool in the writer's form was written back otherwise");

    // Cut off, and with one byte changed, where the input says.
    const size_t cut = where % (spool.size() + 1);
    const std::string cut_spool = spool.substr(0, cut);
    fuzz::write_file(copy, cut_spool);
    const std::vector<Event> cut_events = read_events(copy);
    const std::vector<Event> cut_wanted = expected_events(cut_spool, frames, std::string::npos);
    FUZZ_CHECK(cut_events == cut_wanted, "the spool cut at %zu of %zu reads as %s, wanted %s", cut, spool.size(),
               describe(cut_events).c_str(), describe(cut_wanted).c_str());

    const size_t changed_at = where % spool.size();
    std::string changed = spool;
    changed[changed_at] = char(changed[changed_at] ^ (1 + data[1] % 255));
    fuzz::write_file(copy, changed);
    const std::vector<Event> changed_events = read_events(copy);
    const std::vector<Event> changed_wanted = expected_events(changed, frames, changed_at);
    FUZZ_CHECK(changed_events == changed_wanted, "the spool with byte %zu of %zu changed reads as %s, wanted %s",
               changed_at, spool.size(), describe(changed_events).c_str(), describe(changed_wanted).c_str());
    if (changed_at >= kSpoolMarkSize && std::all_of(frames.begin(), frames.end(), [](const Frame& f) {
            return f.valid;
        })) {
        // One damaged run; torn only when the changed length reaches past
        // the end, which a cut-off tail cannot be told from.
        size_t damaged = 0;
        for (const Event& e : changed_events) {
            if (!e.damaged) continue;
            ++damaged;
            FUZZ_CHECK(!e.torn || changed_at < frames.back().start + 4,
                       "a changed byte at %zu is taken for a torn tail", changed_at);
        }
        FUZZ_CHECK(damaged == 1, "a changed byte at %zu is reported as %zu damaged runs", changed_at, damaged);
    }

    check_packing("as framed", spool, texts_of(wanted), wanted);
    check_packing("changed", changed, texts_of(changed_wanted), changed_wanted);
    check_packing("cut", cut_spool, texts_of(cut_wanted), cut_wanted);

    // The plain record format: every message of a whole record.
    const std::string plain = fuzz::plain_spool(frames, spool);
    std::vector<std::string> plain_texts;
    for (const Frame& f : frames)
        if (f.valid && fuzz::is_message(f.record)) plain_texts.push_back(f.record.text);
    check_packing("plain format", plain, plain_texts, {});
    return 0;
}
