// Recovery of a stopped run: recover_journal and resume_packing, as the
// driver runs them, on a spool and a progress file made from the input,
// beside a small node (netmail folder, outbound with packets and a flow
// file) and a folder outside it with files named like the node's.
//
// Input: u8 flags (1: write packing.kiv, 2: leave off its "end" line, 4: the
// spool is the sent.kiv of a finished run instead, settled as the next
// start does: 8 ends it in a record naming this start of the system, else
// another),
// u8 number of progress entries (% 6), 4 bytes per entry (file, base, last,
// mode), u16 progress offset (a record's number when it is at most their
// count, else a raw offset), then records as journal_input.h reads them.
// Every path the journal names is one of the files below (a source of one
// byte chooses it, any other source names none): raw paths would reach
// files outside the scratch tree.
//
// Beyond not crashing:
// - nothing outside the node's outbound and netmail folders changes, apart
//   from kiv's own bundle.kiv* and packing.kiv*;
// - a file of the node whose identity no progress entry or end mark
//   records is neither cut nor deleted: what it held stays (a packet may
//   grow over its end marker, a flow file may grow);
// - a stored message is changed only in its Sent mark, never one already
//   sent;
// - (recovery only) after a recovery that went on, every message of a whole record from the
//   progress offset on (a packet's only when its end mark is in the spool)
//   is in the outbound packets, and no message is there more often than
//   the spool and the packets before gave it.
//
// Out of reach: an end mark without identity (the earlier 8-byte form)
// naming a file outside the node, and a journal naming a file outside with
// that file's real identity. Recovery trusts such a record by path and
// size, or by identity, as it must for the spool it wrote itself; only a
// forged journal names them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "journal/progress.h"
#include "journal/recovery.h"
#include "journal_input.h"
#include "netmail/message.h"
#include "outbound/naming.h"
#include "outbound/busy.h"
#include "outbound/packer.h"
#include "platform/platform.h"
#include "run/driver.h"

namespace {

using fuzz::Frame;

// The files a journal may name: relative to the tree.
const char* const candidates[] = {
    "netmail/1.msg", "netmail/2.msg", "netmail/3.msg", "netmail/4.msg",   // 4.msg: already sent
    "out/139c004d.out", "out/139c0034.cut", "out/139c004d.flo", "out/139c0001.out", "out/139c000a.pkt",
    "outside/139c004d.out", "outside/1.msg", "outside/139c0001.out",
};
constexpr size_t kCandidates = sizeof candidates / sizeof candidates[0];
bool outside(size_t n) { return std::strncmp(candidates[n], "outside/", 8) == 0; }

struct Stored {
    PackedMessageHeader header;
    NameBlock names;
};

std::string packed_message(const PackedMessageHeader& h, const std::string& to, const std::string& from,
                           const std::string& subject, const std::string& text) {
    std::string m(kPackedHeaderSize, '\0');
    encode_packed_header(h, reinterpret_cast<unsigned char*>(m.data()));
    return m + to + '\0' + from + '\0' + subject + '\0' + text + '\0';
}

std::string packet_file(const std::string& tag, int messages) {
    std::string p(58, '\0');
    p[0] = char(0xcf), p[1] = 0x07;   // nodes and nets, as a header holds them
    p[18] = 2;                        // packet type 2
    PackedMessageHeader h;
    h.orig_node = 77, h.orig_net = 5020, h.dest_node = 1999, h.dest_net = 5020;
    std::memcpy(h.date_time, "01 Jan 25  12:00:00", 19);
    for (int n = 0; n < messages; ++n)
        p += packed_message(h, "Sysop", "Demo", "packet", tag + " message " + std::to_string(n) + "\r");
    return p + std::string(2, '\0');
}

// A stored message with its header; the packed header and name block a
// record of it carries.
Stored stored_message(const std::string& path, int n, bool sent) {
    MessageHeader h;
    std::snprintf(h.from_user_name, sizeof h.from_user_name, "Demo %d", n);
    std::snprintf(h.to_user_name, sizeof h.to_user_name, "Sysop");
    std::snprintf(h.subject, sizeof h.subject, "stored %d", n);
    std::memcpy(h.date_time, "01 Jan 25  12:00:00", 19);
    h.orig_node = 1999, h.orig_net = 5020, h.dest_node = 77, h.dest_net = 5020;
    h.attribute = AttrPrivate | (sent ? AttrSent : 0);
    unsigned char raw[kMessageHeaderSize];
    encode_message_header(h, raw);
    fuzz::write_file(path, std::string(reinterpret_cast<char*>(raw), sizeof raw) + "stored text " +
                               std::to_string(n) + "\r" + std::string(1, '\0'));
    Stored s;
    s.header.orig_node = h.orig_node, s.header.orig_net = h.orig_net;
    s.header.dest_node = h.dest_node, s.header.dest_net = h.dest_net;
    s.header.attribute = h.attribute;
    std::memcpy(s.header.date_time, h.date_time, 20);
    std::memcpy(s.names.to, h.to_user_name, 36);
    std::memcpy(s.names.from, h.from_user_name, 36);
    std::memcpy(s.names.subject, h.subject, 72);
    return s;
}

struct Known {
    bool exists = false;
    platform::FileId id;
    int64_t size = 0;
};

Known identity(const std::string& path) {
    Known k;
    k.exists = platform::file_identity(path, k.id, k.size);
    return k;
}

std::string u64(uint64_t v) {
    std::string s;
    fuzz::put_u64(s, v);
    return s;
}

// Texts of the messages of every packet below the tree's outbound folders.
std::map<std::string, int> packet_texts(const std::map<std::string, std::string>& files) {
    std::map<std::string, int> texts;
    for (const auto& [name, content] : files) {
        if (!fuzz::has_extension(name, packet_extensions)) continue;
        bool clean = false;
        for (const fuzz::Message& m : fuzz::whole_messages(content, clean)) ++texts[m.text];
    }
    return texts;
}

std::string listing(const std::map<std::string, std::string>& files) {
    std::string names;
    for (const auto& [name, content] : files) names += name + " (" + std::to_string(content.size()) + ") ";
    return names;
}

bool node_file(const std::string& name) {
    return name.compare(0, 4, "out/") == 0 || name.compare(0, 4, "out.") == 0 || name.compare(0, 8, "netmail/") == 0;
}
bool own_file(const std::string& name) {
    return name.compare(0, 10, "bundle.kiv") == 0 || name.compare(0, 11, "packing.kiv") == 0 || name == "sent.kiv";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536 || size < 4) return 0;
    static bool index_written = false;
    if (!index_written) {
        fuzz::write_example_index(fuzz::node_settings());
        index_written = true;
    }
    fuzz::reset_tree({"out", "netmail", "outside", "files"});
    Settings s = fuzz::packing_settings();
    s.netmail_folders = {fuzz::path("netmail")};

    // The node and the folder beside it.
    Stored stored[4];
    for (int n = 0; n < 4; ++n) stored[n] = stored_message(fuzz::path(candidates[n]), n + 1, n == 3);
    fuzz::write_file(fuzz::path("out/139c004d.out"), packet_file("waiting", 2));
    fuzz::write_file(fuzz::path("out/139c0034.cut"), packet_file("crash", 1));
    fuzz::write_file(fuzz::path("out/139c004d.flo"), "^" + fuzz::path("files/a.zip") + "\n");
    fuzz::write_file(fuzz::path("files/a.zip"), "zip");
    fuzz::write_file(fuzz::path("outside/139c004d.out"), packet_file("outside", 2));
    stored_message(fuzz::path("outside/1.msg"), 9, true);
    Known known[kCandidates];
    for (size_t n = 0; n < kCandidates; ++n) known[n] = identity(fuzz::path(candidates[n]));

    // The progress file.
    size_t at = 0;
    const uint8_t flags = data[at++];
    const size_t entries = data[at++] % 6;
    std::vector<ProgressEntry> progress;
    for (size_t n = 0; n < entries && at + 4 <= size; ++n, at += 4) {
        const size_t file = 4 + data[at] % (kCandidates - 4);   // never a stored message
        const Known& k = known[file];
        ProgressEntry e;
        e.path = fuzz::path(candidates[file]);
        const uint8_t base = data[at + 1], last = data[at + 2], mode = data[at + 3];
        e.packet = mode & 1;
        const int64_t length = std::max<int64_t>(0, k.size - (e.packet ? 2 : 0));
        switch (base % 4) {
        case 0: e.base = -1; break;
        case 1: e.base = 0; break;
        case 2: e.base = std::max<int64_t>(0, length - base / 4); break;
        default: e.base = base / 4; break;
        }
        switch (last % 4) {
        case 0: e.last = length; break;
        case 1: e.last = length + last / 4; break;
        case 2: e.last = std::max<int64_t>(0, length - last / 4); break;
        default: e.last = last / 4; break;
        }
        switch (mode >> 1 & 3) {
        case 0: e.known = false; break;   // named before it was made
        case 1: e.known = true, e.id = {k.id.device, k.id.inode ^ 1}; break;
        case 2: e.known = true, e.id = {mode, uint64_t(base) << 8 | last}; break;
        default: e.known = true, e.id = k.id; break;
        }
        if (outside(file) && e.id == k.id && e.known) e.id.inode ^= 1;
        progress.push_back(e);
    }
    uint16_t offset_choice = 0;
    if (at + 2 <= size) offset_choice = uint16_t(data[at] | data[at + 1] << 8), at += 2;

    // The spool: sources chosen from the files, message headers taken from
    // the stored message named when the input leaves them zero, end marks
    // with the size and identity of the packet named when the input gives
    // no whole body.
    std::vector<fuzz::InputRecord> input = fuzz::take_records(data, size, at, 128);
    for (fuzz::InputRecord& r : input) {
        int file = -1;
        if (r.source.size() == 1) {
            file = uint8_t(r.source[0]) % kCandidates;
            r.source = fuzz::path(candidates[file]);
        } else {
            r.source.clear();
        }
        if ((r.kind == 1 || r.kind == 2) && file >= 0 && file < 4 &&
            r.rest.find_first_not_of('\0') >= kPackedHeaderSize + kNameBlockSize) {
            std::string fixed(kPackedHeaderSize + kNameBlockSize, '\0');
            encode_packed_header(stored[file].header, reinterpret_cast<unsigned char*>(fixed.data()));
            encode_name_block(stored[file].names, reinterpret_cast<unsigned char*>(fixed.data()) + kPackedHeaderSize);
            r.rest.replace(0, fixed.size(), fixed);
        }
        if (r.kind == 3 && file >= 0) {
            const Known& k = known[file];
            if (r.rest.size() != 8 && r.rest.size() != 24) {
                const bool exact = r.rest.empty() || r.rest[0] & 1;
                r.rest = u64(uint64_t(k.size) + (exact ? 0 : uint8_t(r.rest[0]) / 2)) + u64(k.id.device) +
                         u64(k.id.inode);
            }
            if (outside(size_t(file))) {
                if (r.rest.size() == 8) r.rest += u64(k.id.device) + u64(k.id.inode);
                if (fuzz::get_u64(r.rest, 8) == k.id.device && fuzz::get_u64(r.rest, 16) == k.id.inode)
                    r.rest = r.rest.substr(0, 16) + u64(k.id.inode ^ 1);
            }
        }
    }
    std::vector<Frame> frames;
    const std::string spool = fuzz::frame_spool(input, frames);
    const bool settling = flags & 4;
    if (settling) {
        const std::string sent = settled_spool_path(s);
        fuzz::write_file(sent, spool);
        FUZZ_CHECK(append_settle_record(sent, flags & 8 ? platform::boot_id() : "0123456789abcdef-other-start"),
                   "cannot end the spool in a settle record");
    } else {
        fuzz::write_file(s.bundle_path, spool);
    }
    size_t resume_at = offset_choice;
    if (offset_choice <= frames.size())
        resume_at = offset_choice < frames.size() ? frames[offset_choice].start : spool.size();
    if ((flags & 1) && !settling) {
        FUZZ_CHECK(write_progress(progress_path(s), int64_t(resume_at), progress), "cannot write the progress file");
        if (flags & 2) {
            std::string text;
            fuzz::read_file(progress_path(s), text);
            fuzz::write_file(progress_path(s), text.substr(0, text.size() - 4));
        }
    }
    if (!(flags & 1) || settling) resume_at = 0;

    const std::map<std::string, std::string> before = fuzz::snapshot(fuzz::root());

    // As the driver runs it.
    Log log;
    Recovery recovery;
    if (settling) {
        settle_journal(s, log, recovery_hooks(s, log));
    } else {
        recovery = recover_journal(s, log, recovery_hooks(s, log), false);
        if (recovery.ok) resume_packing(s, log, 1797412800, recovery);
    }
    release_all_busy_flags();   // as at the end of a run

    const std::map<std::string, std::string> after = fuzz::snapshot(fuzz::root());

    // Nothing outside the node changes.
    for (const auto& [name, content] : before) {
        if (node_file(name) || own_file(name)) continue;
        auto it = after.find(name);
        FUZZ_CHECK(it != after.end() && it->second == content, "%s outside the node was changed or removed",
                   name.c_str());
    }
    for (const auto& [name, content] : after)
        FUZZ_CHECK(node_file(name) || own_file(name) || before.count(name), "%s made outside the node", name.c_str());

    // Files whose identity nothing in the journal records keep what they held.
    for (size_t n = 0; n < kCandidates; ++n) {
        if (!known[n].exists || outside(n)) continue;
        const std::string path = fuzz::path(candidates[n]);
        bool recorded = false;
        for (const ProgressEntry& e : progress)
            recorded |= (flags & 1) && !(flags & 2) && !settling && e.path == path && (!e.known || e.id == known[n].id);
        for (const Frame& f : frames)
            recorded |= f.valid && f.record.kind == 3 && f.record.source == path &&
                        ((f.record.device == 0 && f.record.inode == 0) ||
                         (f.record.device == known[n].id.device && f.record.inode == known[n].id.inode));
        if (recorded) continue;
        const std::string& old = before.at(candidates[n]);
        auto it = after.find(candidates[n]);
        FUZZ_CHECK(it != after.end(), "%s, recorded with another identity or not at all, was deleted", candidates[n]);
        const std::string& now = it->second;
        if (n < 4) {
            // A stored message: only its Sent mark may change, and only once.
            const size_t attribute = 186;
            std::string unmarked = now;
            unmarked[attribute] = old[attribute];
            FUZZ_CHECK(now.size() == old.size() && unmarked == old, "stored message %s was changed", candidates[n]);
            FUZZ_CHECK(n != 3 || now == old, "a message already sent was changed");
            continue;
        }
        const bool packet = fuzz::has_extension(candidates[n], packet_extensions);
        const std::string kept = packet && old.size() >= 2 ? old.substr(0, old.size() - 2) : old;
        FUZZ_CHECK(now.compare(0, kept.size(), kept) == 0, "%s (%zu bytes), not recorded as the file written, was cut to %zu",
                   candidates[n], old.size(), now.size());
    }

    // Every message of a whole record from the progress offset on, once.
    std::map<std::string, int> had = packet_texts(before), got = packet_texts(after), wanted;
    if (recovery.ok) {
        // End marks count for packets of the outbound only: recovery never
        // acts on a file outside it, and a packet it may not delete keeps
        // its messages.
        std::vector<std::string> committed;
        const std::string outbound = fuzz::path("out/");
        for (const Frame& f : frames)
            if (f.valid && f.record.kind == 3 && f.record.source.compare(0, outbound.size(), outbound) == 0)
                committed.push_back(f.record.source);
        for (const fuzz::Event& e : fuzz::expected_events(spool, frames, std::string::npos, resume_at)) {
            if (e.damaged || !fuzz::is_message(e.record)) continue;
            if (e.record.kind == 2 &&
                std::find(committed.begin(), committed.end(), e.record.source) == committed.end())
                continue;
            ++wanted[e.record.text];
        }
    }
    for (const auto& [text, count] : wanted)
        FUZZ_CHECK(got[text] >= count, "a message of the spool is packed %d times, %d wanted: \"%.60s\"; outbound: %s",
                   got[text], count, text.c_str(), listing(after).c_str());
    // A cut back to a recorded length inside a message leaves a new, shorter
    // one: once.
    for (const auto& [text, count] : got)
        FUZZ_CHECK(count <= std::max(1, wanted[text] + had[text]),
                   "a message is in the outbound %d times: %d from the spool, %d before", count, wanted[text],
                   had[text]);
    return 0;
}
