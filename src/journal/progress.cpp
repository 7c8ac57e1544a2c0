// The progress file (its form is described in progress.h).
#include "journal/progress.h"

#include "journal/spool.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The separator is kept in the cut, so "a/b/x" gives "a/b/packing.kiv"; a spool path without one
// gives the bare name, which is relative to the current folder.
std::string progress_path(const Settings& settings) {
    const std::string& spool = settings.bundle_path;
    size_t slash = platform::last_separator(spool);
    return (slash == std::string::npos ? std::string() : spool.substr(0, slash + 1)) + "packing.kiv";
}

namespace {

constexpr size_t kHeadSize = 64;        // "KIVPACK3 <slot size>\n", zero-padded
// 9 + 16 + 1 + 8 + 1 = 35 characters. read_slot relies on these fixed positions, so the format in
// slot_bytes, this length and the reader must change together.
constexpr size_t kSlotLine = 35;        // "KIVPACK3 <16 hex> <8 hex>\n"
constexpr size_t kCheckLine = 9;        // "<8 hex>\n" after the state
constexpr int64_t kSmallestSlot = 512;
constexpr int64_t kLargestSlot = 64 << 20;

// A slot's bytes: its line and the state, then the check of both.
std::string slot_bytes(uint64_t sequence, int64_t offset, const std::vector<ProgressEntry>& files,
                       const PassState& passes) {
    // The line holds the length of the state, which is known only once the state is built, so
    // blanks keep its place until then.
    std::string text(kSlotLine, ' ');
    text += std::to_string(offset) + "\n";
    if (passes.split >= 0) {
        text += "PASS " + std::to_string(passes.split) + " " + std::to_string(passes.classes) + " " +
                std::to_string(passes.pass);
        char key[12];
        for (uint32_t k : passes.first_keys) {
            std::snprintf(key, sizeof key, " %08x", unsigned(k));
            text += key;
        }
        text += "\n";
    }
    for (const ProgressEntry& f : files) {
        text += std::to_string(f.base) + " " + std::to_string(f.last) + " ";
        // Both parts are numbers or both are "-": read_entry refuses an identity that is only half
        // known.
        text += f.known ? std::to_string(f.id.device) + " " + std::to_string(f.id.inode) : std::string("- -");
        // The path comes last because it may hold spaces: the reader takes everything up to the
        // line end as the path.
        text += (f.packet ? " P " : " L ") + f.path + "\n";
    }
    text += "end\n";
    char line[kSlotLine + 1];
    std::snprintf(line, sizeof line, "KIVPACK3 %016llx %08x\n", static_cast<unsigned long long>(sequence),
                  unsigned(text.size() - kSlotLine));
    // The line goes in before the check is computed, since the check covers the sequence and
    // length too. Only 35 characters are copied, without the terminating zero.
    text.replace(0, kSlotLine, line, kSlotLine);
    std::snprintf(line, sizeof line, "%08x\n",
                  unsigned(spool_check(reinterpret_cast<const unsigned char*>(text.data()), text.size())));
    text.append(line, kCheckLine);
    return text;
}

}  // namespace

// Tries the slot in place and falls back to write_new when no file is open or the slot has
// outgrown its room. After a failed write in place the file is closed, so the next call builds a
// new file instead of writing into the doubtful one.
bool ProgressWriter::write(int64_t offset, const std::vector<ProgressEntry>& files, const PassState& passes) {
    const std::string slot = slot_bytes(sequence_ + 1, offset, files, passes);
    if (!file_.is_open() || int64_t(slot.size()) > capacity_) return write_new(slot);
    ++sequence_;
    // With slots of 512 bytes, sequence 2 is written at 64 and sequence 3 at 576, so the slot of
    // the write before stays untouched.
    if (file_.write_at(int64_t(kHeadSize) + int64_t(sequence_ % 2) * capacity_, slot.data(), slot.size()) &&
        file_.sync())
        return true;
    // Closing may change the last error, so it is saved first and put back for the caller.
    const int error = platform::last_error();
    close();
    platform::set_last_error(error);
    return false;
}

// Builds the complete file under a second name and puts it in place of the old one, which stays
// readable until then. The members capacity_ and sequence_ change only on success, so a failed
// call can simply be repeated.
bool ProgressWriter::write_new(const std::string& slot) {
    close();
    // Room for the state to grow to twice its size. The whole file is
    // written (the unused room as zeros), so that a write in place later
    // changes no size and allocates nothing: its sync is the data's alone.
    int64_t capacity = kSmallestSlot;
    while (capacity < 2 * int64_t(slot.size()) && capacity < kLargestSlot) capacity *= 2;
    if (int64_t(slot.size()) > capacity) {
        platform::set_last_error(EFBIG);
        return false;
    }
    // The slot goes where its sequence puts it, as in place.
    const uint64_t sequence = sequence_ + 1;
    char head[kHeadSize] = {};
    std::snprintf(head, sizeof head, "KIVPACK3 %lld\n", static_cast<long long>(capacity));
    static const char zeros[4096] = {};
    // The pieces are views, not copies: head, zeros and slot must stay alive and unchanged until
    // write_at has returned.
    std::vector<std::string_view> pieces{std::string_view(head, kHeadSize)};
    auto add_zeros = [&](int64_t n) {
        for (; n > 0; n -= int64_t(sizeof zeros))
            pieces.emplace_back(zeros, size_t(std::min<int64_t>(n, int64_t(sizeof zeros))));
    };
    // For sequence 1 the order is head, empty slot 0, then the state in slot 1; for an even
    // sequence the state comes first. Either way the size is 64 + 2 * capacity, which
    // read_progress demands exactly.
    if (sequence % 2) add_zeros(capacity);
    pieces.emplace_back(slot);
    add_zeros(capacity - int64_t(slot.size()));
    if (sequence % 2 == 0) add_zeros(capacity);
    const std::string fresh = path_ + ".new";
    platform::File out;
    // Closed before the rename (a system may refuse to rename an open file)
    // and opened again for the writes in place.
    bool ok = out.open(fresh, "wb");
    if (ok) out.set_unbuffered();
    // The order matters: the data is synced before the rename, so that the final name does not
    // come to stand for unwritten contents, and the folder is synced after it to make the new name
    // last. The first failure skips the rest.
    ok = ok && out.write_at(0, pieces.data(), pieces.size()) && out.sync() && out.close() &&
         platform::replace_file(fresh, path_) && platform::sync_directory(platform::folder_of(path_)) &&
         file_.open(path_, "r+b");
    if (!ok) {
        const int error = platform::last_error();
        out.close();
        file_.close();
        platform::remove_file(fresh);
        platform::set_last_error(error);
        return false;
    }
    file_.set_unbuffered();
    capacity_ = capacity;
    sequence_ = sequence;
    return true;
}

// The sequence is kept and only the capacity is dropped, so a later write makes a new file with
// the next number.
void ProgressWriter::close() {
    file_.close();
    capacity_ = 0;
}

bool write_progress(const std::string& path, int64_t offset, const std::vector<ProgressEntry>& files,
                    const PassState& passes) {
    return ProgressWriter(path).write(offset, files, passes);
}

namespace {

// Reads a decimal number that must be followed by a space and moves p past that space. On failure
// p and value stay as they were. errno is cleared first because strtoll reports overflow through
// it.
bool read_number(const char*& p, int64_t& value) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    if (end == p || errno != 0 || *end != ' ') return false;
    value = v;
    p = end + 1;
    return true;
}

// A "-" only clears known and leaves value alone; a number leaves known as the caller set it, so
// the caller must start with true.
bool read_id_part(const char*& p, bool& known, uint64_t& value) {
    if (p[0] == '-' && p[1] == ' ') {
        known = false;
        p += 2;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p || errno != 0 || *end != ' ') return false;
    value = v;
    p = end + 1;
    return true;
}

// "<base> <last> <device> <inode> <P|L> <path>"; the earlier form
// "<base> <P|L> <path>" has no identity and no upper length.
bool read_entry(const std::string& line, bool with_identity, ProgressEntry& e) {
    const char* p = line.c_str();
    if (!read_number(p, e.base) || e.base < -1) return false;
    if (with_identity) {
        bool known_device = true, known_inode = true;
        if (!read_number(p, e.last) || e.last < 0) return false;
        if (!read_id_part(p, known_device, e.id.device) || !read_id_part(p, known_inode, e.id.inode)) return false;
        if (known_device != known_inode) return false;
        e.known = known_device;
    } else {
        // The largest length to which cut_back can still add the 2-byte end marker without
        // overflow.
        e.last = INT64_MAX - 2;
        e.known = false;
    }
    // Each test runs only if the one before passed, so the reading stops at the string's
    // terminating zero. An empty path is refused.
    if ((p[0] != 'P' && p[0] != 'L') || p[1] != ' ' || p[2] == 0) return false;
    e.packet = p[0] == 'P';
    e.path = p + 2;
    return true;
}

// Takes what follows "PASS ": "4096 3 0 00010002" gives split 4096, 3 classes, pass 0 and one key.
// On failure passes may be partly filled, so the result must be thrown away.
bool read_passes(const std::string& text, PassState& passes) {
    const char* p = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long split = std::strtoll(p, &end, 10);
    if (end == p || *end != ' ' || split < 0 || errno) return false;
    p = end + 1;
    const unsigned long classes = std::strtoul(p, &end, 10);
    if (end == p || *end != ' ' || classes > 0xFFFFFF || errno) return false;
    p = end + 1;
    const unsigned long pass = std::strtoul(p, &end, 10);
    // Pass 0 is the first pass and later ones count from 1, so a pass equal to classes is still
    // valid.
    if (end == p || (*end != ' ' && *end != 0) || pass > classes || errno) return false;
    passes.split = split;
    passes.classes = uint32_t(classes);
    passes.pass = uint32_t(pass);
    p = end;
    while (*p == ' ') {
        ++p;
        const unsigned long key = std::strtoul(p, &end, 16);
        if (end != p + 8 || key > 0xFFFFFFFFul || errno) return false;
        passes.first_keys.push_back(uint32_t(key));
        p = end;
    }
    return *p == 0;
}

// The state's lines from text[at], up to and with its "end" line, nothing
// after it.
bool read_state(const std::string& text, size_t at, bool with_identity, Progress& p) {
    // Text without a line end does not count as a line, so a state cut off in the middle of one is
    // refused.
    auto next_line = [&](std::string& line) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        line.assign(text, at, end - at);
        at = end + 1;
        return true;
    };
    std::string line;
    if (!next_line(line)) return false;
    char* end = nullptr;
    errno = 0;
    p.offset = std::strtoll(line.c_str(), &end, 10);
    if (end == line.c_str() || *end != 0 || errno != 0 || p.offset < 0) return false;
    while (next_line(line)) {
        // By now at stands behind the "end" line, so any byte after it makes the state invalid.
        if (line == "end") return at == text.size();
        // Accepted once and only before the first entry. A later PASS line is tried as an entry
        // and fails there, because it does not start with a number.
        if (line.compare(0, 5, "PASS ") == 0 && p.files.empty() && p.passes.split < 0) {
            if (!read_passes(line.substr(5), p.passes)) return false;
            continue;
        }
        ProgressEntry e;
        if (!read_entry(line, with_identity, e)) return false;
        p.files.push_back(std::move(e));
    }
    return false;
}

// Takes lower-case digits only, as slot_bytes writes them. It clears ok but does not set it, so
// one flag can gather several calls. The caller must make sure that the digits lie within text.
uint64_t hex_field(const std::string& text, size_t at, size_t digits, bool& ok) {
    uint64_t value = 0;
    for (size_t i = at; i < at + digits; ++i) {
        const char c = text[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) ok = false;
        value = value << 4 | uint64_t(d < 0 ? 0 : d);
    }
    return value;
}

// The slot at text[at], size bytes: its sequence and state, when whole.
bool read_slot(const std::string& text, size_t at, size_t size, uint64_t& sequence, Progress& p) {
    // The size is tested first, so that the fixed positions behind it lie within the slot.
    if (size < kSlotLine + kCheckLine || text.compare(at, 9, "KIVPACK3 ") != 0 || text[at + 25] != ' ' ||
        text[at + 34] != '\n')
        return false;
    bool ok = true;
    sequence = hex_field(text, at + 9, 16, ok);
    const uint64_t length = hex_field(text, at + 26, 8, ok);
    // The length comes from the file and must be bounded before it is used as a position: a slot
    // of 512 bytes holds at most 512 - 35 - 9 = 468 bytes of state.
    if (!ok || length > size - kSlotLine - kCheckLine) return false;
    const size_t check_at = at + kSlotLine + size_t(length);
    const uint32_t check = uint32_t(hex_field(text, check_at, 8, ok));
    // What follows the check is ignored: it may be zeros or the rest of a longer state written
    // there earlier.
    if (!ok || text[check_at + 8] != '\n' ||
        spool_check(reinterpret_cast<const unsigned char*>(text.data() + at), kSlotLine + size_t(length)) != check)
        return false;
    return read_state(text.substr(at, check_at - at), kSlotLine, true, p);
}

}  // namespace

Progress read_progress(const std::string& path) {
    Progress p;
    platform::File file;
    if (!file.open(path, "rb")) return p;
    p.found = true;
    std::string text;
    char block[65536];
    for (size_t n; (n = file.read(block, sizeof block)) > 0;) {
        text.append(block, n);
        // One block past the largest valid size is enough to know that the file is too long; the
        // exact size test below then refuses it.
        if (text.size() > size_t(kHeadSize + 2 * kLargestSlot)) break;
    }
    bool ok = false;
    if (text.compare(0, 9, "KIVPACK3 ") == 0) {
        // The slot size from the head, then the whole slot written last.
        char* end = nullptr;
        const long long capacity = std::strtoll(text.c_str() + 9, &end, 10);
        if (*end == '\n' && capacity >= int64_t(kSlotLine) && capacity <= kLargestSlot &&
            text.size() == kHeadSize + 2 * size_t(capacity)) {
            uint64_t best = 0;
            for (size_t slot = 0; slot < 2; ++slot) {
                Progress candidate;
                uint64_t sequence = 0;
                // Each slot is read into its own candidate, so a slot that fails halfway leaves
                // nothing in p. If the newer slot was cut off, the older one is used; with whole
                // slots 6 and 7, 7 wins.
                if (read_slot(text, kHeadSize + slot * size_t(capacity), size_t(capacity), sequence, candidate) &&
                    (!ok || sequence > best)) {
                    candidate.found = true;
                    p = std::move(candidate);
                    best = sequence;
                    ok = true;
                }
            }
        }
    } else {
        const size_t line_end = text.find('\n');
        // Without a line end this is empty and matches neither form, so line_end + 1 is not used
        // with npos.
        const std::string first = text.substr(0, line_end == std::string::npos ? 0 : line_end);
        if (first == "KIVPACK2" || first == "KIVPACK1") ok = read_state(text, line_end + 1, first == "KIVPACK2", p);
    }
    if (!ok) {
        // A failed read may have left some entries behind. They are dropped, so that a caller gets
        // no files or offset from a damaged file.
        p = Progress();
        p.found = true;
        p.damaged = true;
    }
    return p;
}
