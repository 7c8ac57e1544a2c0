// The packing phase: polls first, then every record of the bundle spool is
// routed to its target and appended to the target's packet; file attaches
// and requests become flow-file and request-list entries with a packet of
// their own. The spool is deleted at the end.
//
// Each destination's busy flag is taken at its first message and held,
// with its packet, until the end of the pass (or until the table of open
// files is full); appends are buffered. A progress file beside the spool
// records the spool offset from which the open files are being written and,
// for each of them, which file it is and the lengths it had before the pass
// and may have after the latest write. Recovery after a stop cuts each file
// that is still that file back (journal/recovery), and packing goes on from
// that offset, so no message is lost and none is packed twice. The files
// reach the disk (one sync each, with their folders) only when they are
// closed and the progress file moves on.
#include "outbound/packer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "journal/progress.h"
#include "journal/recovery.h"
#include "journal/spool.h"
#include "netmail/message.h"
#include "netmail/processor.h"
#include "outbound/busy.h"
#include "outbound/naming.h"
#include "outbound/packet.h"
#include "outbound/walk.h"
#include "platform/platform.h"
#include "route/resolve.h"

namespace {

// The prefixes a mailer acts on at the start of a flow-file line ('^' and
// '-' delete, '#' truncates, '~' and '!' skip, '@' leaves the file).
constexpr const char* kFlowPrefixes = "^#-~!@";

bool has_control_character(const std::string& word) {
    for (unsigned char c : word)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// For the log: control characters shown as '?'.
std::string printable(const std::string& word) {
    std::string out = word;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// The subject with only the file names of its words: a separator throws
// away what came before it in the same word.
std::string file_names_only(const char* subject) {
    std::string out;
    size_t mark = 0;
    for (const char* p = subject; *p; ++p) {
        if (platform::is_separator(*p)) {
            out.resize(mark);
            continue;
        }
        out += *p;
        if (*p == ' ' || *p == ',') mark = out.size();
    }
    return out;
}

int flavour_index(Flavour f) { return int(f); }

// A name of the spool record up to its NUL, or all of its width without one.
template <size_t N>
std::string_view whole_name(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

// Buffered bytes of all open files that are then written out. They lie in
// one buffer of the packer, so the budget is what they take: with hundreds
// of packets open, each file gets a few kilobytes a write.
constexpr size_t kBufferBudget = 384u << 10;
// What the buffer is given: the budget and room for the record that crosses it.
constexpr size_t kBufferReserve = kBufferBudget + (64u << 10);
// Files a pass takes on at most (destinations with their packets and
// lists); the spool is packed in as many passes as its destinations need.
// A pass that meets more files than this all the same (attaches, each with
// a packet of its own) closes them all and goes on.
constexpr size_t kPassFiles = 400;
constexpr size_t kSpareFiles = 64;

// Sorted names in one block, each ended by a NUL: a few bytes a name where
// a string object takes 32, for an outbound of thousands of packets.
class NameSet {
public:
    bool contains(std::string_view name) const {
        auto it = std::lower_bound(starts_.begin(), starts_.end(), name,
                                   [this](uint32_t at, std::string_view n) { return name_at(at) < n; });
        return it != starts_.end() && name_at(*it) == name;
    }
    // Takes in names, sorted and without repeats.
    void merge(const std::vector<std::string>& names) {
        std::string blob;
        std::vector<uint32_t> starts;
        size_t bytes = blob_.size();
        for (const std::string& n : names) bytes += n.size() + 1;
        blob.reserve(bytes);
        starts.reserve(starts_.size() + names.size());
        size_t i = 0, j = 0;
        while (i < starts_.size() || j < names.size()) {
            std::string_view next;
            if (j == names.size() || (i < starts_.size() && name_at(starts_[i]) < names[j])) {
                next = name_at(starts_[i++]);
            } else {
                if (i < starts_.size() && name_at(starts_[i]) == names[j]) ++i;
                next = names[j++];
            }
            starts.push_back(uint32_t(blob.size()));
            blob.append(next);
            blob.push_back('\0');
        }
        blob_.swap(blob);
        starts_.swap(starts);
    }

private:
    std::string_view name_at(uint32_t at) const { return std::string_view(blob_.data() + at); }
    std::string blob_;
    std::vector<uint32_t> starts_;
};

// The names that an outbound folder holds, learned with one listing a run
// and kept current as its passes make files: a destination's packet is
// known missing without a look of its own. Busy flags are never taken from
// here, and a name made meanwhile by another program is found by the
// exclusive create.
class FolderNames {
public:
    // The name on disk of path's last part (any case), "" when the folder
    // held none at its listing and the passes made none.
    std::string find(const std::string& path) {
        const size_t slash = platform::last_separator(path);
        const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        Folder& f = folder(dir);
        const std::string name = path.substr(dir.size());
        const std::string lower = lower_ascii(name);
        if (!f.listed.contains(lower) && !f.added.count(lower)) return "";
        auto spelled = f.spelled.find(lower);
        return dir + (spelled == f.spelled.end() ? lower : spelled->second);
    }
    void added(const std::string& path) {
        const size_t slash = platform::last_separator(path);
        const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        auto known = folders_.find(dir);
        if (known == folders_.end()) return;   // listed when first asked
        const std::string name = path.substr(dir.size());
        const std::string lower = lower_ascii(name);
        known->second.added.insert(lower);
        if (lower != name) known->second.spelled[lower] = name;
    }
    // The names made since join the listing, where each takes less room.
    void settle() {
        for (auto& [dir, f] : folders_) {
            if (f.added.empty()) continue;
            std::vector<std::string> names(f.added.begin(), f.added.end());
            std::unordered_set<std::string>().swap(f.added);
            std::sort(names.begin(), names.end());
            f.listed.merge(names);
        }
    }

private:
    // Lower-case names of the listing and of the files the passes made
    // before this one; the names made since; the spelling of the few that
    // are not lower case on disk.
    struct Folder {
        NameSet listed;
        std::unordered_set<std::string> added;
        std::unordered_map<std::string, std::string> spelled;
    };
    Folder& folder(const std::string& dir) {
        auto known = folders_.find(dir);
        if (known != folders_.end()) return known->second;
        Folder& f = folders_[dir];
        std::vector<std::string> names;
        platform::DirSearch search((dir.empty() ? std::string(".") + platform::separator : dir) + "*", false, true);
        platform::DirEntry entry;
        while (search.next(entry)) {
            std::string lower = lower_ascii(entry.name);
            if (lower != entry.name) f.spelled[lower] = entry.name;
            names.push_back(std::move(lower));
        }
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        f.listed.merge(names);
        return f;
    }
    std::unordered_map<std::string, Folder> folders_;
};

// A destination's key: its net and node, from the record's header alone.
uint32_t destination_key(const PackedMessageHeader& h) { return uint32_t(uint16_t(h.dest_net)) << 16 | uint16_t(h.dest_node); }
uint32_t key_class(uint32_t key, uint32_t classes) { return uint32_t((uint64_t(key) * 0x9E3779B1u) >> 11) % classes; }

// ln x for 0 < x <= 1, without the maths library (which would cost a run
// half a megabyte of resident memory for this one call): x = m / 2^e with
// m in [1, 2), ln m = 2 atanh((m - 1) / (m + 1)).
double natural_log(double x) {
    int halvings = 0;
    while (x < 1.0) {
        x *= 2.0;
        ++halvings;
    }
    const double t = (x - 1.0) / (x + 1.0), t2 = t * t;
    double term = t, sum = 0.0;
    for (int k = 1; k < 60; k += 2) {
        sum += term / k;
        term *= t2;
    }
    return 2.0 * sum - halvings * 0.69314718055994530942;
}

// How many keys went by: linear counting on a bitmap of 2^16 bits, for the
// number of later passes.
class KeyCount {
public:
    KeyCount() : bits_(kBits / 64, 0) {}
    void add(uint32_t key) {
        const uint32_t bit = uint32_t((uint64_t(key) * 0xD6E8FEB86659FD93ull) >> 48);
        bits_[bit / 64] |= uint64_t(1) << (bit % 64);
    }
    double estimate() const {
        size_t zeros = 0;
        for (uint64_t w : bits_) zeros += size_t(64 - __builtin_popcountll(w));
        if (zeros == 0) return 10.0 * kBits;
        return -double(kBits) * natural_log(double(zeros) / kBits);
    }

private:
    static constexpr size_t kBits = 65536;
    std::vector<uint64_t> bits_;
};

// A file this pass appends to: a packet or a flow file or request list.
struct OutFile {
    std::string path;
    bool packet = false;      // ends in an end marker
    bool exists = false;      // on disk (else created at the first flush)
    bool created = false;     // made by this pass
    int64_t base = -1;        // length before this pass; -1: made in this pass
    int64_t disk = 0;         // length on disk, without an end marker
    bool named = false;       // in the progress file
    bool identified = false;  // in it with its identity
    int64_t recorded = -1;    // the length the progress file allows it
    platform::FileId id;      // which file it is, once it exists
    // This file's bytes waiting in the packer's buffer, in order: where
    // each piece starts there and how long it is.
    std::vector<std::pair<size_t, size_t>> pieces;
    platform::File file;

    int64_t pending() const {
        int64_t n = 0;
        for (const auto& piece : pieces) n += int64_t(piece.second);
        return n;
    }
};

// What the progress file records of a file: which it is and the lengths
// between which recovery may cut it back.
ProgressEntry progress_entry(const OutFile& f, int64_t last) {
    ProgressEntry e;
    e.path = f.path;
    e.packet = f.packet;
    e.base = f.base;
    e.known = f.exists;
    e.id = f.id;
    e.last = last;
    return e;
}

struct Destination {
    bool busy = false;        // a mailer's flag: this pass's mail goes to BUT
};

class Packer {
public:
    Packer(const Settings& settings, Log& log, time_t now, const std::unordered_set<std::string>* not_cut_back);
    ~Packer();

    // Whether this pass packs a record for the destination: a record of the
    // first pass past its split that it leaves is counted for the later
    // passes.
    bool takes(const PackedMessageHeader& header);
    // Packs a record of the spool that takes() accepted. offset is where it
    // begins in the spool.
    void offer(const PackedMessageHeader& header, const NameBlock& names, const std::string& text, int64_t offset);
    // All records up to offset are in the buffers.
    void record_done(int64_t offset);
    // After the last record: where the next pass begins, -1 when this was
    // the last. The files of this pass are closed and the progress file
    // moves on to that pass.
    int64_t next_pass(int64_t end);
    // Writes every buffer, the end markers; releases flags.
    void finish();
    void resume(int64_t offset, const PassState& passes);

private:
    // False, with nothing done, when room_only and the record would need
    // more files than the pass has room for.
    bool pack_record(const PackedMessageHeader& header, NameBlock names, const std::string& text, bool room_only);
    Flavour choose_flavour(const PackedMessageHeader& header, const KludgeInfo& info, FtnAddress& target);
    std::string reserve_standalone_packet(const FtnAddress& target);
    void write_list_entries(const PackedMessageHeader& header, const KludgeInfo& info, const std::string& base,
                            Flavour flavour, const char* subject);
    bool attach_word_allowed(const PackedMessageHeader& header, const KludgeInfo& info, const std::string& word,
                             bool into_flow_file, std::string& why) const;
    void write_message(const std::string& path, const FtnAddress& target, const PackedMessageHeader& header,
                       const NameBlock& names, const std::string& text);
    OutFile& out_file(const std::string& path, bool packet);
    void adopt_existing(OutFile& f);
    void create_new_files();
    void append(OutFile& file, std::string_view data);
    void flush_buffers();
    // With next, the progress file moves on to that pass with the offset.
    void close_all(int64_t offset, const PassState* next = nullptr);
    bool write_journal(int64_t offset, bool with_files);
    bool rollback();
    [[noreturn]] void fatal_write(const std::string& path);

    const Settings& settings_;
    Log& log_;
    time_t now_;
    HubIndex hubs_;
    std::string journal_path_;
    ProgressWriter progress_;
    std::vector<std::unique_ptr<OutFile>> files_;
    std::unordered_map<std::string, size_t> by_path_;
    std::unordered_map<std::string, Destination> destinations_;
    std::vector<std::string> flags_;   // flags taken in this pass
    std::string buffer_;   // the bytes of every open file not yet written
    int64_t done_ = 0;             // spool offset whose records are all buffered
    int64_t journal_offset_ = 0;   // spool offset the progress file records
    // Packets that recovery could not cut back, and the new packet that
    // takes each one's messages in this pass.
    const std::unordered_set<std::string>* not_cut_back_;
    std::unordered_map<std::string, std::string> replacement_;
    // Attach words that were not written, logged after the message's line.
    std::vector<std::string> refused_words_;
    LineText line_, log_line_;   // the lines of each message, kept for their buffers
    // The outbound name of each destination of this pass, made once.
    std::unordered_map<uint64_t, std::string> base_names_;
    const std::string& base_name(const FtnAddress& target);
    std::function<void()> previous_cleanup_;
    FolderNames names_;
    size_t pass_files_ = kPassFiles;   // files a pass takes on
    size_t spare_files_ = kSpareFiles; // and may meet beyond that
    PassState passes_;
    std::unordered_set<uint32_t> first_set_;   // keys of the first pass (before its split)
    KeyCount later_keys_;                      // keys left for later passes
};

Packer::Packer(const Settings& settings, Log& log, time_t now, const std::unordered_set<std::string>* not_cut_back)
    : settings_(settings), log_(log), now_(now), hubs_(settings, log), journal_path_(progress_path(settings)),
      progress_(journal_path_), not_cut_back_(not_cut_back) {
    // A fatal stop leaves the files as the progress file records them and
    // gives the flags back.
    buffer_.reserve(kBufferReserve);
    const size_t limit = platform::open_file_limit();
    // Half the descriptors the process may hold, with room for the spool,
    // the log and the files a pass meets beyond its table.
    pass_files_ = std::clamp<size_t>(limit / 2 > 16 ? limit / 2 - 16 : 16, 16, kPassFiles);
    spare_files_ = std::min(kSpareFiles, pass_files_ / 2);
    previous_cleanup_ = set_fatal_cleanup([this] {
        // A packet that could not be cut back keeps its flag: no mailer
        // may send it as it is.
        if (rollback() && previous_cleanup_) previous_cleanup_();
    });
}

Packer::~Packer() { set_fatal_cleanup(std::move(previous_cleanup_)); }

void Packer::fatal_write(const std::string& path) { fatal_file_error(log_, path); }

bool Packer::write_journal(int64_t offset, bool with_files) {
    std::vector<ProgressEntry> entries;
    if (with_files) {
        entries.reserve(files_.size());
        for (const auto& f : files_) {
            // The length it may reach with what waits in the buffer.
            entries.push_back(progress_entry(*f, f->disk + f->pending()));
        }
    }
    if (!progress_.write(offset, entries, passes_)) return false;
    if (with_files)
        for (auto& f : files_) {
            f->named = true;
            f->identified = f->exists;
            f->recorded = f->disk + f->pending();
        }
    return true;
}

// The length before this pass of a file found on disk, from its open handle.
void Packer::adopt_existing(OutFile& f) {
    f.file.set_unbuffered();
    const int64_t size = f.file.size();
    if (size < 0 || !f.file.identity(f.id)) fatal_write(f.path);
    f.exists = true;
    if (!f.packet) {
        f.base = f.disk = size;
        // A list whose last line has no line end gets one first, so the
        // next entry is not glued onto it.
        if (size > 0 && f.file.seek(size - 1, SEEK_SET) && f.file.get_byte() != '\n') {
            const std::string_view end(platform::line_end);
            f.pieces.insert(f.pieces.begin(), {buffer_.size(), end.size()});
            buffer_.append(end);
        }
    } else if (size >= int64_t(kPacketHeaderSize + kPacketEndSize)) {
        // Extended over its end marker.
        f.base = f.disk = size - int64_t(kPacketEndSize);
    } else {
        // Too short to hold a header and an end marker: no message in it;
        // it gets a fresh header.
        if (!f.file.truncate(0)) fatal_write(f.path);
        f.base = -1;
        f.disk = 0;
        f.created = true;
    }
}

OutFile& Packer::out_file(const std::string& path, bool packet) {
    auto it = by_path_.find(path);
    if (it != by_path_.end()) return *files_[it->second];
    auto f = std::make_unique<OutFile>();
    f->path = path;
    f->packet = packet;
    // Known missing from the folder's listing: made at the first flush. A
    // file listed but gone since is made the same way.
    const std::string on_disk = names_.find(path);
    if (!on_disk.empty()) {
        if (f->file.open_as_named(on_disk, "r+b"))
            adopt_existing(*f);
        else if (platform::last_error() != ENOENT)
            fatal_write(path);
    }
    by_path_[path] = files_.size();
    files_.push_back(std::move(f));
    return *files_.back();
}

// Files this pass makes are named in the progress file first, then created
// exclusively: a stop in between leaves an empty file that recovery knows
// as ours, and a file that another program made meanwhile is found by the
// create and appended to like any file that was there.
void Packer::create_new_files() {
    bool any = false;
    for (const auto& f : files_) any |= !f->exists && !f->pieces.empty();
    if (!any) return;
    if (!write_journal(journal_offset_, true)) fatal_write(journal_path_);
    for (auto& f : files_) {
        if (f->exists || f->pieces.empty()) continue;
        if (f->file.open_as_named(f->path, "w+bx")) {
            f->file.set_unbuffered();
            if (!f->file.identity(f->id)) fatal_write(f->path);
            f->exists = true;
            f->created = true;
            f->base = -1;
            f->disk = 0;
            names_.added(f->path);
            continue;   // its identity is recorded before its first byte
        }
        if (platform::last_error() != EEXIST || !f->file.open(f->path, "r+b")) fatal_write(f->path);
        // Made by someone else since it was found missing.
        std::vector<std::pair<size_t, size_t>> ours;
        ours.swap(f->pieces);
        adopt_existing(*f);
        if (f->packet && f->base >= 0) {
            // Our new packet's header is not written into a packet that has one.
            size_t skip = kPacketHeaderSize;
            for (auto& piece : ours) {
                const size_t n = std::min(skip, piece.second);
                piece.first += n;
                piece.second -= n;
                skip -= n;
            }
        }
        for (const auto& piece : ours)
            if (piece.second) f->pieces.push_back(piece);
    }
}

void Packer::append(OutFile& file, std::string_view data) {
    // Bytes that follow this file's last piece in the buffer extend it.
    if (!file.pieces.empty() && file.pieces.back().first + file.pieces.back().second == buffer_.size())
        file.pieces.back().second += data.size();
    else
        file.pieces.emplace_back(buffer_.size(), data.size());
    buffer_.append(data);
}

void Packer::flush_buffers() {
    create_new_files();
    // Every file's length after this write is in the progress file before
    // a byte of it reaches the disk.
    bool grows = false;
    for (const auto& f : files_) grows |= !f->identified || f->disk + f->pending() > f->recorded;
    if (grows && !write_journal(journal_offset_, true)) fatal_write(journal_path_);
    std::vector<std::string_view> parts;
    for (auto& f : files_) {
        if (f->pieces.empty()) continue;
        parts.clear();
        int64_t size = 0;
        for (const auto& [at, length] : f->pieces) {
            parts.emplace_back(buffer_.data() + at, length);
            size += int64_t(length);
        }
        if (!f->file.write_at(f->disk, parts.data(), parts.size())) fatal_write(f->path);
        f->disk += size;
        f->pieces.clear();
    }
    buffer_.clear();
    // A record far above the budget grew the buffer: not kept.
    if (buffer_.capacity() > 2 * kBufferBudget) {
        std::string().swap(buffer_);
        buffer_.reserve(kBufferReserve);
    }
}

void Packer::close_all(int64_t offset, const PassState* next) {
    // The progress file keeps each file's length from before this pass
    // until here: a stop in between cuts them all back and packs again from
    // the recorded offset. Only now, with every packet whole and on the
    // disk (and the names of new ones in their folders), does the progress
    // file move on and let the files go.
    flush_buffers();
    std::vector<platform::File*> open;
    std::vector<std::string> folders;
    for (auto& f : files_) {
        if (!f->file.is_open()) continue;
        if (f->packet && !f->file.write_at(f->disk, "\0\0", kPacketEndSize)) fatal_write(f->path);
        open.push_back(&f->file);
        if (f->created) {
            std::string folder = platform::folder_of(f->path);
            if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
        }
    }
    // Each file is synced on its own: a sync of the whole file system would
    // also wait for the Sent marks of the pass, which are scattered over
    // the netmail folder and may reach the disk later (the spool that
    // protects them stays until they have).
    if (!platform::File::sync_all(open)) fatal_write(files_.front()->path);
    for (const std::string& folder : folders)
        if (!platform::sync_directory(folder)) fatal_write(folder);
    // Closed files are the mailer's again: nothing cuts them back.
    if (next) passes_ = *next;
    if (!write_journal(offset, false)) fatal_write(journal_path_);
    journal_offset_ = offset;
    for (auto& f : files_)
        if (f->file.is_open() && !f->file.close()) fatal_write(f->path);
    files_.clear();
    by_path_.clear();
    destinations_.clear();
    replacement_.clear();
    log_.flush();
    for (const std::string& flag : flags_) remove_busy_flag(flag);
    flags_.clear();
}

bool Packer::rollback() {
    bool all = true;
    for (auto& f : files_) {
        if (!f->named) continue;   // nothing of it reached the disk
        const CutBack result = cut_back(progress_entry(*f, f->recorded));
        if (result == CutBack::Failed || result == CutBack::Foreign) all = false;
    }
    if (all) {
        write_journal(journal_offset_, false);
        for (const std::string& flag : flags_) remove_busy_flag(flag);
        flags_.clear();
    }
    return all;
}

void Packer::record_done(int64_t offset) {
    done_ = offset;
    if (buffer_.size() >= kBufferBudget) flush_buffers();
}

void Packer::finish() {
    close_all(done_);
    progress_.close();   // the run deletes it next
}

void Packer::resume(int64_t offset, const PassState& passes) {
    journal_offset_ = done_ = offset;
    passes_ = passes;
    first_set_.clear();
    first_set_.insert(passes_.first_keys.begin(), passes_.first_keys.end());
}

bool Packer::takes(const PackedMessageHeader& header) {
    const uint32_t key = destination_key(header);
    if (passes_.pass > 0) {
        // A later pass: the destinations of its class that the first pass
        // left. The class is tested first: it turns away most records
        // without a lookup.
        return key_class(key, passes_.classes) == passes_.pass - 1 && !first_set_.count(key);
    }
    if (passes_.split < 0 || first_set_.count(key)) return true;
    // The first pass after its table filled: its own destinations only.
    later_keys_.add(key);
    return false;
}

void Packer::offer(const PackedMessageHeader& header, const NameBlock& names, const std::string& text, int64_t offset) {
    if (passes_.split >= 0) {
        pack_record(header, names, text, false);
        return;
    }
    const uint32_t key = destination_key(header);
    if (pack_record(header, names, text, true)) {
        first_set_.insert(key);
        return;
    }
    // The table is full: from here on the first pass keeps to the
    // destinations it has met, and later passes take the rest.
    passes_.split = offset;
    passes_.first_keys.assign(first_set_.begin(), first_set_.end());
    std::sort(passes_.first_keys.begin(), passes_.first_keys.end());
    later_keys_.add(key);
}

int64_t Packer::next_pass(int64_t end) {
    if (passes_.split < 0 || (passes_.pass > 0 && passes_.pass >= passes_.classes)) return -1;
    PassState next = passes_;
    if (next.pass == 0) {
        const double keys = later_keys_.estimate();
        const double share = keys * 1.25 / double(pass_files_);
        next.classes = std::max<uint32_t>(1, uint32_t(share) + (double(uint32_t(share)) < share ? 1 : 0));
    }
    ++next.pass;
    (void)end;
    log_.printf(" " KIV_PROGRESS " More destinations than files open at once: packing pass %u of %u\n",
                unsigned(next.pass + 1), unsigned(next.classes + 1));
    // The files of this pass go, recorded as this pass's until they are on
    // the disk; only then does the progress file name the next pass.
    close_all(passes_.split, &next);
    // The folder names stay: they are kept current with the files the
    // passes made, and what another program made since is found by the
    // exclusive create or, when gone, by the open.
    names_.settle();
    base_names_.clear();
    return passes_.split;
}

const std::string& Packer::base_name(const FtnAddress& target) {
    const uint64_t key = uint64_t(uint16_t(target.zone)) << 48 | uint64_t(uint16_t(target.net)) << 32 |
                         uint64_t(uint16_t(target.node)) << 16 | uint16_t(target.point);
    auto it = base_names_.find(key);
    if (it == base_names_.end()) it = base_names_.emplace(key, outbound_base_name(settings_, target, false)).first;
    return it->second;
}

Flavour Packer::choose_flavour(const PackedMessageHeader& header, const KludgeInfo& info, FtnAddress& target) {
    const uint16_t attr = header.attribute;
    MessageMarks marks;
    marks.local = attr & AttrLocal;
    marks.crash = attr & AttrCrash;
    marks.hold = attr & AttrHold;
    marks.attach = attr & AttrFileAttached;
    marks.request = attr & AttrFileRequest;
    marks.flag_imm = info.kludge_flags & FlagIMM;
    marks.flag_dir = info.kludge_flags & FlagDIR;
    return route_message(settings_, hubs_, marks, target);
}

std::string Packer::reserve_standalone_packet(const FtnAddress& target) {
    for (;;) {
        FtnAddress name = target;
        if (target.point != 0) {
            // A random name inside the point's own directory.
            do name.point = int16_t(platform::random15());
            while (name.point == 0);
        } else {
            name.net = int16_t(platform::random15());
            name.node = int16_t(platform::random15());
        }
        std::string path = outbound_base_name(settings_, name, true) + platform::name_case("pkt");
        if (by_path_.count(path) || !names_.find(path).empty()) continue;
        // Made at the next flush, exclusively (a name taken meanwhile is
        // appended to like any packet that is there).
        out_file(path, true);
        return path;
    }
}

// Whether a word of an attach subject may become an entry of a list file.
// Outside input must not turn into an instruction that the mailer carries
// out on a file the message did not attach.
bool Packer::attach_word_allowed(const PackedMessageHeader& header, const KludgeInfo& info, const std::string& word,
                                 bool into_flow_file, std::string& why) const {
    if (has_control_character(word)) {
        why = "control character";
        return false;
    }
    if (!into_flow_file || !(header.attribute & AttrFileAttached)) return true;
    if (!word.empty() && std::strchr(kFlowPrefixes, word[0])) {
        why = "flow-file prefix";
        return false;
    }
    // Files attached by others must lie under a FILEPATH folder, each word
    // of the subject alike.
    const FtnAddress origin{info.orig_zone, header.orig_net, header.orig_node, info.orig_point};
    const bool own = (header.attribute & AttrLocal) && is_own_address(settings_, origin);
    if (own || settings_.file_paths.empty() || word.empty()) return true;
    if (!attach_path_allowed(word, settings_.file_paths)) {
        why = "outside FILEPATH";
        return false;
    }
    return true;
}

void Packer::write_list_entries(const PackedMessageHeader& header, const KludgeInfo& info, const std::string& base,
                                Flavour flavour, const char* subject) {
    const bool attach = header.attribute & AttrFileAttached;
    const bool request = header.attribute & AttrFileRequest;
    const std::string list =
        base + platform::name_case(request ? "req" : flow_extensions[flavour_index(flavour)]);

    OutFile& file = out_file(list, false);
    std::string prefix;
    if (attach) {
        if (info.kludge_flags & FlagKFS)
            prefix = "^";
        else if (info.kludge_flags & FlagTFS)
            prefix = "#";
    }
    // One line per word; words end at a blank or a comma, and the blanks
    // after a separator are skipped.
    const char* p = subject;
    for (;;) {
        const char* end = p;
        while (*end && *end != ' ' && *end != ',') ++end;
        std::string word(p, size_t(end - p));
        std::string why;
        if (attach_word_allowed(header, info, word, !request, why)) {
            // Name the file as it lies on disk, so that the mailer opens it.
            if (!request && !word.empty() && platform::is_absolute_path(word)) word = platform::resolve(word);
            append(file, prefix + word + platform::line_end);
        } else {
            refused_words_.push_back(printable(word) + " (" + why + ")");
        }
        if (!*end) break;
        p = end + 1;
        while (*p == ' ') ++p;
        if (!*p) break;
    }
}

void Packer::write_message(const std::string& path, const FtnAddress& target, const PackedMessageHeader& header,
                           const NameBlock& names, const std::string& text) {
    // The message type is always 2: a damaged spool record's 0 would read
    // as the packet's end marker and hide every message after it.
    PackedMessageHeader packed = header;
    packed.message_type = 2;
    OutFile& packet = out_file(path, true);
    if (packet.disk == 0 && packet.pieces.empty()) {
        // A new packet (or one too short to hold a message) starts with
        // its header; the end marker is written when the pass ends.
        unsigned char raw[kPacketHeaderSize];
        encode_packet_header(make_packet_header(settings_.packet_type, settings_.main_address(), target, now_), raw);
        append(packet, std::string_view(reinterpret_cast<const char*>(raw), kPacketHeaderSize));
    }
    unsigned char message[kPackedHeaderSize];
    encode_packed_header(packed, message);
    append(packet, std::string_view(reinterpret_cast<const char*>(message), kPackedHeaderSize));
    // The three names and the text, each followed by a NUL.
    for (std::string_view part : {whole_name(names.to), whole_name(names.from), whole_name(names.subject),
                                  std::string_view(text)}) {
        append(packet, part);
        append(packet, std::string_view("\0", 1));
    }
}

bool Packer::pack_record(const PackedMessageHeader& header, NameBlock names, const std::string& text, bool room_only) {
    KludgeInfo info;
    // With the NUL that ends the record's text (the string holds one after
    // its end): a TOPT or FMPT cut off by it reads as 0, as in the file.
    read_kludges(text.data(), text.size() + 1, settings_, info);

    FtnAddress target{info.dest_zone, header.dest_net, header.dest_node, info.dest_point};
    const FtnAddress origin{info.orig_zone, header.orig_net, header.orig_node, info.orig_point};
    const FtnAddress addressee = target;

    Flavour flavour = choose_flavour(header, info, target);
    const std::string& base = base_name(target);
    const bool attach_or_request = header.attribute & (AttrFileAttached | AttrFileRequest);
    if (room_only) {
        size_t need = destinations_.count(base) ? 0 : 1;
        if (attach_or_request) need += 3;
        if (files_.size() + need > pass_files_) return false;
    }
    // A message touches at most four files (packet, list, flow file, and
    // the new packet of one that recovery could not cut back).
    if (files_.size() + 4 > pass_files_ + spare_files_) close_all(done_);
    // The flag is taken at the destination's first message and held until
    // the end of the pass. Taking it is also the test: a flag that exists
    // already (the mailer's) makes this pass's mail for it wait in a BUT
    // packet. It makes the zone and point directories when they are
    // missing. It comes before the message's line, so that a report made
    // on the way (a stale flag removed) does not split that line.
    auto known = destinations_.find(base);
    if (known == destinations_.end()) {
        Destination d;
        d.busy = !create_busy_flag(settings_, target, &log_);
        if (!d.busy) flags_.push_back(base);
        known = destinations_.emplace(base, d).first;
    }
    const bool busy = known->second.busy;
    if (busy) flavour = Flavour::Busy;

    // The log names sender and addressee, the console only their addresses.
    if (log_.is_open()) {
        log_line_.clear();
        log_line_.add("   MSG ").from_to(origin, addressee, !settings_.no_names, whole_name(names.from),
                                         whole_name(names.to));
        log_.write(log_line_.attributes(header.attribute).text());
    }
    line_.clear();
    line_.from_to(origin, addressee, false).attributes(header.attribute);
    platform::console_write(line_.text().data(), line_.text().size());

    std::string packet;
    const char* extension = packet_extensions[flavour_index(flavour)];
    refused_words_.clear();
    if (attach_or_request && !busy) {
        packet = reserve_standalone_packet(target);
        extension = packet_extensions[0];
        write_list_entries(header, info, base, flavour, names.subject);
        const std::string flow = base + platform::name_case(flow_extensions[flavour_index(flavour)]);
        append(out_file(flow, false), "^" + platform::cached_spelling(packet) + platform::line_end);
        std::string shortened = file_names_only(names.subject);
        std::memset(names.subject, 0, sizeof names.subject);
        std::memcpy(names.subject, shortened.data(), std::min(shortened.size(), sizeof names.subject - 1));
    } else {
        packet = base + platform::name_case(extension);
        if (!busy && not_cut_back_ && not_cut_back_->count(packet)) {
            // Its old file is another program's now: a packet of its own,
            // sent through the flow file.
            auto it = replacement_.find(packet);
            if (it == replacement_.end()) {
                std::string own = reserve_standalone_packet(target);
                const std::string flow = base + platform::name_case(flow_extensions[flavour_index(flavour)]);
                append(out_file(flow, false), "^" + platform::cached_spelling(own) + platform::line_end);
                it = replacement_.emplace(packet, std::move(own)).first;
            }
            packet = it->second;
        }
    }

    line_.clear();
    line_.add(" via ").address(target).add(" (").add(extension).add(")\n");
    log_.write_both(line_.text());
    for (const std::string& word : refused_words_) log_.printf("     Attach entry not written: %s\n", word.c_str());

    write_message(packet, target, header, names, text);
    return true;
}

}  // namespace

namespace {

// Damaged bytes of the spool go into a file of their own beside it, for the
// sysop; the messages of the whole records around them are packed.
void keep_damaged(SpoolReader& spool, const Settings& settings, Log& log) {
    const long long from = spool.damaged_from(), to = spool.damaged_to();
    if (spool.torn()) {
        // The record a stop cut off: its message was never marked sent.
        log.both(" " KIV_PROGRESS " The spool ends in a record cut off by a stop (%lld bytes): dropped\n", to - from);
        return;
    }
    std::string kept = settings.bundle_path + ".bad";
    for (int n = 1; platform::exists(kept); ++n) kept = settings.bundle_path + "." + std::to_string(n) + ".bad";
    if (!spool.copy_range(from, to, kept)) {
        report_file_error(log, kept);
        log.error("\n " KIV_ERROR " Error : the spool holds %lld damaged bytes at offset %lld: not packed\n", to - from,
                  from);
        return;
    }
    log.error("\n " KIV_ERROR " Error : the spool holds %lld damaged bytes at offset %lld: not packed, kept in %s\n",
              to - from, from, shown_path(kept).c_str());
    log.count_failure();
}

void pack_spool(const Settings& settings, Log& log, time_t now, int64_t resume_at, const PassState& passes,
                const std::unordered_set<std::string>* committed, const std::unordered_set<std::string>* not_cut_back) {
    SpoolReader spool;
    if (!spool.open(settings.bundle_path, log)) {
        log.printf(" " KIV_PROGRESS " Nothing to pack\n");
        platform::remove_file(progress_path(settings));
        return;
    }
    if (spool.plain_format()) log.both(" " KIV_PROGRESS " The spool is in the plain record format: packed as such\n");
    Packer packer(settings, log, now, not_cut_back);
    // Only the messages this pass packs are decoded whole.
    struct PassFilter final : RecordFilter {
        Packer& packer;
        const std::unordered_set<std::string>* committed;
        PassFilter(Packer& p, const std::unordered_set<std::string>* c) : packer(p), committed(c) {}
        bool wants(const SpoolRecord& record) override {
            // A packet's messages count only when its end mark says that all
            // of them reached the spool; else the packet still waits.
            if (record.kind == RecordKind::PacketMessage && committed && !committed->count(record.source))
                return false;
            return packer.takes(record.header);
        }
    } filter(packer, committed);
    SpoolRecord record;
    packer.resume(resume_at, passes);
    int64_t reported = 0;   // damage up to here is reported (passes read it again)
    for (int64_t at = resume_at;;) {
        if (at > 0 && !spool.seek(at)) fatal_file_error(log, settings.bundle_path);
        SpoolReader::Result result;
        int64_t start = spool.offset();
        while ((result = spool.read(record, &filter)) != SpoolReader::Result::End) {
            if (result == SpoolReader::Result::Damaged) {
                if (spool.damaged_from() >= reported) {
                    keep_damaged(spool, settings, log);
                    reported = spool.damaged_to();
                }
            } else if (result == SpoolReader::Result::Record &&
                       (record.kind == RecordKind::StoredMessage || record.kind == RecordKind::PacketMessage)) {
                packer.offer(record.header, record.names, record.text, start);
            }
            start = spool.offset();
            packer.record_done(start);
        }
        at = packer.next_pass(spool.offset());
        if (at < 0) break;
    }
    const int64_t end = spool.offset();
    packer.finish();
    spool.close();
    log.flush();
    // The Sent marks, moves and deletions the spool protects are scattered
    // over the folders: rather than wait for them all, the run leaves them
    // to the system's writeback and keeps the spool as sent.kiv for the
    // next start to settle. Where the system gives no boot id, or a change
    // failed, they are synced now.
    if (log.unfinished_changes() == 0 && leave_to_writeback(settings, platform::boot_id())) return;
    // What the spool protects is on the disk before it goes.
    if (!sync_file_systems(settings)) {
        report_file_error(log, settings.bundle_path);
        return;   // the spool and progress stay: the next run finishes them
    }
    if (log.unfinished_changes() > 0) {
        // A change it protects failed: the spool stays, with nothing left to
        // pack, so that the next run retries that change.
        if (!write_progress(progress_path(settings), end, {})) report_file_error(log, progress_path(settings));
        log.error("\n " KIV_ERROR " Error : %s is kept: the next run retries what failed\n",
                  shown_path(settings.bundle_path).c_str());
        return;
    }
    if (!platform::remove_file(settings.bundle_path)) report_file_error(log, settings.bundle_path);
    platform::remove_file(progress_path(settings));
}

}  // namespace

void pack_bundle(const Settings& settings, Log& log, time_t now) {
    for (size_t i = 0; i < settings.poll_entries.size(); ++i) create_poll(settings, log, int(i));
    if (!settings.poll_entries.empty()) platform::console_printf("\n");
    pack_spool(settings, log, now, 0, PassState{}, nullptr, nullptr);
}

void resume_packing(const Settings& settings, Log& log, time_t now, const Recovery& recovery) {
    for (size_t i = 0; i < settings.poll_entries.size(); ++i) create_poll(settings, log, int(i));
    if (!settings.poll_entries.empty()) platform::console_printf("\n");
    pack_spool(settings, log, now, recovery.resume_at, recovery.passes, &recovery.committed, &recovery.not_cut_back);
    // Flags the stopped run held for destinations it had not yet written.
    walk_outbound(settings, [&](const std::string& dir) { remove_stale_flags(dir, log); });
}
