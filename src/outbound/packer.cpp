// The packing phase: polls first, then every record of the bundle spool is
// routed to its target and appended to the target's packet; file attaches
// and requests become flow-file and request-list entries with a packet of
// their own. The spool is deleted at the end.
//
// Each destination's busy flag is taken at its first message and held,
// with its packet, until the end of the pass (or until the table of open
// files is full); appends are buffered. A progress file beside the spool
// records the spool offset from which the open files are being written and,
// for each of them, its length before that. Recovery after a stop cuts each
// file back to that length, restores a packet's end marker, and packs again
// from that offset, so no message is lost and none is packed twice. The
// files reach the disk (one sync each) only when they are closed and the
// progress file moves on.
#include "outbound/packer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "netmail/message.h"
#include "netmail/processor.h"
#include "outbound/busy.h"
#include "outbound/naming.h"
#include "outbound/packet.h"
#include "outbound/spool.h"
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
constexpr size_t kBufferBudget = 768u << 10;
// What the buffer is given: the budget and room for the record that crosses it.
constexpr size_t kBufferReserve = kBufferBudget + (64u << 10);
// Files held open at once; more close them all first.
constexpr size_t kMaxOpenFiles = 400;

// A file this pass appends to: a packet or a flow file or request list.
struct OutFile {
    std::string path;
    bool packet = false;      // ends in an end marker
    bool exists = false;      // on disk (else created at the first flush)
    int64_t base = -1;        // length before this pass; -1: made in this pass
    int64_t disk = 0;         // length on disk, without an end marker
    bool journaled = false;   // named in the progress file
    // This file's bytes waiting in the packer's buffer, in order: where
    // each piece starts there and how long it is.
    std::vector<std::pair<size_t, size_t>> pieces;
    platform::File file;
};

struct Destination {
    bool busy = false;        // a mailer's flag: this pass's mail goes to BUT
};

class Packer {
public:
    Packer(const Settings& settings, Log& log, time_t now);
    ~Packer();

    void pack_record(const PackedMessageHeader& header, NameBlock names, const std::string& text);
    // All records up to offset are in the buffers.
    void record_done(int64_t offset);
    // Writes every buffer, the end markers; releases flags.
    void finish();
    void set_resume_offset(int64_t offset) { journal_offset_ = done_ = offset; }

private:
    Flavour choose_flavour(const PackedMessageHeader& header, const KludgeInfo& info, FtnAddress& target);
    std::string reserve_standalone_packet(const FtnAddress& target);
    void write_list_entries(const PackedMessageHeader& header, const KludgeInfo& info, const std::string& base,
                            Flavour flavour, const char* subject);
    bool attach_word_allowed(const PackedMessageHeader& header, const KludgeInfo& info, const std::string& word,
                             bool into_flow_file, std::string& why) const;
    void write_message(const std::string& path, const FtnAddress& target, const PackedMessageHeader& header,
                       const NameBlock& names, const std::string& text);
    OutFile& out_file(const std::string& path, bool packet);
    void append(OutFile& file, std::string_view data);
    void flush_buffers();
    void close_all(int64_t offset);
    bool write_journal(int64_t offset, bool with_files);
    bool rollback();
    [[noreturn]] void fatal_write(const std::string& path);

    const Settings& settings_;
    Log& log_;
    time_t now_;
    HubIndex hubs_;
    std::string journal_path_;
    std::vector<std::unique_ptr<OutFile>> files_;
    std::unordered_map<std::string, size_t> by_path_;
    std::unordered_map<std::string, Destination> destinations_;
    std::vector<std::string> flags_;   // flags taken in this pass
    std::string buffer_;   // the bytes of every open file not yet written
    int64_t done_ = 0;             // spool offset whose records are all buffered
    int64_t journal_offset_ = 0;   // spool offset the progress file records
    // Attach words that were not written, logged after the message's line.
    std::vector<std::string> refused_words_;
    LineText line_, log_line_;   // the lines of each message, kept for their buffers
    // The outbound name of each destination of this pass, made once.
    std::unordered_map<uint64_t, std::string> base_names_;
    const std::string& base_name(const FtnAddress& target);
    std::function<void()> previous_cleanup_;
};

Packer::Packer(const Settings& settings, Log& log, time_t now)
    : settings_(settings), log_(log), now_(now), hubs_(settings, log), journal_path_(progress_path(settings)) {
    // A fatal stop leaves the files as the progress file records them and
    // gives the flags back.
    buffer_.reserve(kBufferReserve);
    previous_cleanup_ = set_fatal_cleanup([this] {
        // A packet that could not be cut back keeps its flag: no mailer
        // may send it as it is.
        if (rollback() && previous_cleanup_) previous_cleanup_();
    });
}

Packer::~Packer() { set_fatal_cleanup(std::move(previous_cleanup_)); }

void Packer::fatal_write(const std::string& path) { fatal_file_error(log_, path); }

bool Packer::write_journal(int64_t offset, bool with_files) {
    std::string text = "KIVPACK1\n" + std::to_string(offset) + "\n";
    if (with_files)
        for (const auto& f : files_)
            text += std::to_string(f->base) + (f->packet ? " P " : " L ") + f->path + "\n";
    text += "end\n";
    const std::string fresh = journal_path_ + ".new";
    platform::File out;
    bool ok = out.open(fresh, "wb") && out.write_text(text) && out.sync() && out.close() &&
              platform::replace_file(fresh, journal_path_);
    if (!ok) {
        int error = platform::last_error();
        out.close();
        platform::remove_file(fresh);
        platform::set_last_error(error);
    }
    return ok;
}

OutFile& Packer::out_file(const std::string& path, bool packet) {
    auto it = by_path_.find(path);
    if (it != by_path_.end()) return *files_[it->second];
    auto f = std::make_unique<OutFile>();
    f->path = path;
    f->packet = packet;
    if (f->file.open(path, "r+b")) {
        f->file.set_unbuffered();
        int64_t size = f->file.size();
        if (size < 0) fatal_write(path);
        f->exists = true;
        if (!packet) {
            f->base = f->disk = size;
            // A list whose last line has no line end gets one first, so
            // the next entry is not glued onto it.
            if (size > 0 && f->file.seek(size - 1, SEEK_SET) && f->file.get_byte() != '\n') append(*f, platform::line_end);
        } else if (size >= int64_t(kPacketHeaderSize + kPacketEndSize)) {
            // Extended over its end marker.
            f->base = f->disk = size - int64_t(kPacketEndSize);
        } else {
            // Too short to hold a header and an end marker: no message in
            // it; it gets a fresh header.
            if (!f->file.truncate(0)) fatal_write(path);
            f->base = -1;
            f->disk = 0;
        }
    } else if (platform::last_error() != ENOENT) {
        fatal_write(path);
    }
    by_path_[path] = files_.size();
    files_.push_back(std::move(f));
    return *files_.back();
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
    // Files not yet named in the progress file are named (with their
    // length before this pass) before a byte of theirs reaches the disk.
    bool unnamed = false;
    for (const auto& f : files_) unnamed |= !f->journaled;
    if (unnamed) {
        if (!write_journal(journal_offset_, true)) fatal_write(journal_path_);
        for (auto& f : files_) f->journaled = true;
    }
    std::vector<std::string_view> parts;
    for (auto& f : files_) {
        if (f->pieces.empty()) continue;
        if (!f->file.is_open()) {
            // The name was found missing in every spelling when the file was
            // first met: created under it without a new look.
            if (!f->file.open_as_named(f->path, "w+b")) fatal_write(f->path);
            f->file.set_unbuffered();
            f->exists = true;
        }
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

void Packer::close_all(int64_t offset) {
    // The progress file keeps each file's length from before this pass
    // until here: a stop in between cuts them all back and packs again from
    // the recorded offset. Only now, with every packet whole and on the
    // disk, does the progress file move on and let the files go.
    flush_buffers();
    std::vector<platform::File*> open;
    for (auto& f : files_) {
        if (!f->file.is_open()) continue;
        if (f->packet && !f->file.write_at(f->disk, "\0\0", kPacketEndSize)) fatal_write(f->path);
        open.push_back(&f->file);
    }
    if (!platform::File::sync_all(open)) fatal_write(files_.front()->path);
    // Closed files are the mailer's again: nothing cuts them back.
    if (!write_journal(offset, false)) fatal_write(journal_path_);
    journal_offset_ = offset;
    for (auto& f : files_)
        if (f->file.is_open() && !f->file.close()) fatal_write(f->path);
    files_.clear();
    by_path_.clear();
    destinations_.clear();
    for (const std::string& flag : flags_) remove_busy_flag(flag);
    flags_.clear();
}

bool Packer::rollback() {
    bool all = true;
    for (auto& f : files_) {
        if (!f->journaled) continue;   // nothing of it reached the disk
        if (!cut_back_file(f->path, f->base, f->packet)) all = false;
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

void Packer::finish() { close_all(done_); }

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
        if (platform::exists(path) || by_path_.count(path)) continue;
        // Named in the progress file before it exists, so that a stop
        // never leaves an empty packet that nothing refers to.
        OutFile& f = out_file(path, true);
        if (!write_journal(journal_offset_, true)) fatal_write(journal_path_);
        for (auto& each : files_) each->journaled = true;
        if (f.file.open_as_named(path, "wxb")) {
            f.file.set_unbuffered();
            f.exists = true;
            return path;
        }
        if (platform::last_error() != EEXIST) fatal_write(path);
        // Taken meanwhile by someone else: forgotten again.
        by_path_.erase(path);
        files_.pop_back();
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

void Packer::pack_record(const PackedMessageHeader& header, NameBlock names, const std::string& text) {
    // A message touches at most three files (packet, list, flow file).
    if (files_.size() + 3 > kMaxOpenFiles) close_all(done_);
    KludgeInfo info;
    // With the NUL that ends the record's text (the string holds one after
    // its end): a TOPT or FMPT cut off by it reads as 0, as in the file.
    read_kludges(text.data(), text.size() + 1, settings_, info);

    FtnAddress target{info.dest_zone, header.dest_net, header.dest_node, info.dest_point};
    // The log names sender and addressee, the console only their addresses.
    const FtnAddress origin{info.orig_zone, header.orig_net, header.orig_node, info.orig_point};
    if (log_.is_open()) {
        log_line_.clear();
        log_line_.add("   MSG ").from_to(origin, target, !settings_.no_names, whole_name(names.from),
                                         whole_name(names.to));
        log_.write(log_line_.attributes(header.attribute).text());
    }
    line_.clear();
    line_.from_to(origin, target, false).attributes(header.attribute);
    platform::console_write(line_.text().data(), line_.text().size());

    Flavour flavour = choose_flavour(header, info, target);
    const std::string& base = base_name(target);
    // The flag is taken at the destination's first message and held until
    // the end of the pass. Creating it is also the test: a flag that exists
    // already (the mailer's) makes this pass's mail for it wait in a BUT
    // packet. It makes the zone and point directories when they are
    // missing.
    auto known = destinations_.find(base);
    if (known == destinations_.end()) {
        Destination d;
        d.busy = !create_busy_flag(settings_, target, &log_);
        if (!d.busy) flags_.push_back(base);
        known = destinations_.emplace(base, d).first;
    }
    const bool busy = known->second.busy;
    if (busy) flavour = Flavour::Busy;

    const bool attach_or_request = header.attribute & (AttrFileAttached | AttrFileRequest);
    std::string packet;
    const char* extension = packet_extensions[flavour_index(flavour)];
    refused_words_.clear();
    if (attach_or_request && !busy) {
        packet = reserve_standalone_packet(target);
        extension = packet_extensions[0];
        write_list_entries(header, info, base, flavour, names.subject);
        const std::string flow = base + platform::name_case(flow_extensions[flavour_index(flavour)]);
        append(out_file(flow, false), "^" + platform::resolve(packet) + platform::line_end);
        std::string shortened = file_names_only(names.subject);
        std::memset(names.subject, 0, sizeof names.subject);
        std::memcpy(names.subject, shortened.data(), std::min(shortened.size(), sizeof names.subject - 1));
    } else {
        packet = base + platform::name_case(extension);
    }

    line_.clear();
    line_.add(" via ").address(target).add(" (").add(extension).add(")\n");
    log_.write_both(line_.text());
    for (const std::string& word : refused_words_) log_.printf("     Attach entry not written: %s\n", word.c_str());

    write_message(packet, target, header, names, text);
}

}  // namespace

bool cut_back_file(const std::string& path, int64_t length, bool packet) {
    if (length < 0) return platform::remove_file(path) || platform::last_error() == ENOENT;
    platform::File file;
    if (!file.open(path, "r+b")) return platform::last_error() == ENOENT;   // sent and deleted meanwhile
    if (!file.truncate(length)) return false;
    if (packet && !file.write_at(length, "\0\0", kPacketEndSize)) return false;
    return file.sync() && file.close();
}

std::string progress_path(const Settings& settings) {
    const std::string& spool = settings.bundle_path;
    size_t slash = platform::last_separator(spool);
    return (slash == std::string::npos ? std::string() : spool.substr(0, slash + 1)) + "packing.kiv";
}

namespace {

bool ends_with_ignoring_case(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && equal_ignoring_case(text.substr(text.size() - tail.size()), tail);
}

struct Progress {
    bool found = false;
    int64_t offset = 0;
    struct Entry {
        int64_t length;
        bool packet;
        std::string path;
    };
    std::vector<Entry> files;
};

Progress read_progress(const std::string& path, Log& log) {
    Progress p;
    platform::File file;
    if (!file.open(path, "rb")) return p;
    p.found = true;
    std::string line;
    bool ok = file.read_until('\n', line) && line == "KIVPACK1";
    line.clear();
    ok = ok && file.read_until('\n', line);
    if (ok) p.offset = std::strtoll(line.c_str(), nullptr, 10);
    bool ended = false;
    while (ok && !ended) {
        line.clear();
        if (!file.read_until('\n', line)) break;
        if (line == "end") {
            ended = true;
            break;
        }
        char* rest = nullptr;
        int64_t length = std::strtoll(line.c_str(), &rest, 10);
        if (!rest || std::strlen(rest) < 4 || rest[0] != ' ' || rest[2] != ' ') {
            ok = false;
            break;
        }
        p.files.push_back({length, rest[1] == 'P', std::string(rest + 3)});
    }
    if (!ok || !ended) {
        // Written whole or not at all (a new copy put in its place), so
        // this is outside damage: start from the beginning of the spool.
        log.both("\n " KIV_ERROR " Error : %s is damaged, packing starts at the beginning of the spool\n", path.c_str());
        p.offset = 0;
        p.files.clear();
    }
    return p;
}

void pack_spool(const Settings& settings, Log& log, time_t now, int64_t resume_at,
                const std::unordered_set<std::string>* committed) {
    SpoolReader spool;
    if (!spool.open(settings.bundle_path, log)) {
        log.printf(" " KIV_PROGRESS " Nothing to pack\n");
        platform::remove_file(progress_path(settings));
        return;
    }
    Packer packer(settings, log, now);
    SpoolRecord record;
    if (resume_at > 0) {
        if (!spool.seek(resume_at)) fatal_file_error(log, settings.bundle_path);
        packer.set_resume_offset(resume_at);
    }
    SpoolReader::Result result;
    while ((result = spool.read(record)) == SpoolReader::Result::Record) {
        // A packet's messages count only when its end mark says that all
        // of them reached the spool; else the packet still waits.
        if (record.kind == RecordKind::PacketMessage && committed && !committed->count(record.source)) {
        } else if (record.kind != RecordKind::PacketDone) {
            packer.pack_record(record.header, record.names, record.text);
        }
        packer.record_done(spool.offset());
    }
    if (result == SpoolReader::Result::Damaged)
        log.both("\n " KIV_ERROR " Error : the spool ends in a damaged record at offset %lld: what follows is not packed\n",
                 static_cast<long long>(spool.offset()));
    packer.finish();
    spool.close();
    if (!platform::remove_file(settings.bundle_path)) report_file_error(log, settings.bundle_path);
    platform::remove_file(progress_path(settings));
}

}  // namespace

void pack_bundle(const Settings& settings, Log& log, time_t now) {
    for (size_t i = 0; i < settings.poll_entries.size(); ++i) create_poll(settings, log, int(i));
    if (!settings.poll_entries.empty()) platform::console_printf("\n");
    pack_spool(settings, log, now, 0, nullptr);
}

void recover_bundle(const Settings& settings, Log& log, time_t now) {
    log.both(" " KIV_PROGRESS " Recovering the spool of an interrupted run\n");
    // Files the stopped pass was writing go back to their recorded length.
    Progress progress = read_progress(progress_path(settings), log);
    for (const Progress::Entry& e : progress.files) {
        // BUT packets are written beside a mailer's flag, never under one.
        const bool beside_flag = ends_with_ignoring_case(e.path, ".but");
        const std::string flag = busy_name_for_file(e.path);
        if (!beside_flag && !take_flag_file(flag, &log)) {
            log.both("\n " KIV_ERROR " Error : %s is busy, not cut back to %lld bytes\n", e.path.c_str(),
                     static_cast<long long>(e.length));
            continue;
        }
        if (!cut_back_file(e.path, e.length, e.packet)) report_file_error(log, e.path);
        if (!beside_flag) release_flag_file(flag);
    }

    // What gathering left half done: messages not yet marked sent, packets
    // whose messages are all in the spool but that were not yet deleted.
    std::unordered_set<std::string> committed;
    SpoolReader spool;
    if (spool.open(settings.bundle_path, log)) {
        SpoolRecord record;
        while (spool.read(record) == SpoolReader::Result::Record) {
            if (record.kind == RecordKind::StoredMessage) {
                finish_spooled_message(settings, log, record);
            } else if (record.kind == RecordKind::PacketDone) {
                committed.insert(record.source);
                // Only a stop before packing began can leave such a packet
                // (with a progress file, a packet of that name may be a new
                // one that this pass made).
                int64_t size = 0;
                uint32_t stamp = 0;
                if (progress.found || settings.demo_mode || !platform::file_info(record.source, size, stamp) ||
                    uint64_t(size) != record.packet_size)
                    continue;
                const std::string flag = busy_name_for_file(record.source);
                if (!take_flag_file(flag, &log)) continue;
                platform::remove_file(record.source);
                release_flag_file(flag);
            }
        }
        spool.close();
    }

    for (size_t i = 0; i < settings.poll_entries.size(); ++i) create_poll(settings, log, int(i));
    if (!settings.poll_entries.empty()) platform::console_printf("\n");
    pack_spool(settings, log, now, progress.offset, &committed);
    // Flags the stopped run held for destinations it had not yet written.
    walk_outbound(settings, [&](const std::string& dir) { remove_stale_flags(dir, log); });
}
