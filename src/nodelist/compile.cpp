// Compiles the nodelist into the index: per net, each node with the hub it
// stands under. The nodelist is streamed; one net's entries are in memory.
#include <cstring>
#include <vector>

#include "nodelist/node_index.h"
#include "nodelist/nodelist.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "base/lines.h"

namespace {

constexpr int kMaxNetEntries = 10000;
constexpr int kLineSize = 1024;   // lines up to 1023 characters

// True when the index names this nodelist with this stamp.
bool index_is_current(const std::string& index_path, const IndexHeader& wanted) {
    platform::File index;
    if (!index.open(index_path, "rb")) return false;
    unsigned char raw[kIndexHeaderSize];
    if (index.read(raw, sizeof raw) != sizeof raw) return false;
    IndexHeader found;
    decode_index_header(raw, found);
    return found.nodelist_path == wanted.nodelist_path && found.date == wanted.date && found.time == wanted.time;
}

// The decimal number at the start of text, as atoi reads it, kept as a
// 16-bit value; long digit runs cannot overflow.
long leading_number(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = (value * 10 + (*text - '0')) % 100000000;
    return negative ? -value : value;
}

// A line as the console shows it: without its line end.
std::string shown(const char* line) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class Compiler {
public:
    explicit Compiler(platform::File& index) : index_(index) { entries_.reserve(kMaxNetEntries); }

    // Acts on one nodelist line. False when the net overflows.
    bool line(const char* text);
    void flush_net_block();
    bool write_failed() const { return write_failed_; }

private:
    bool add(int16_t node, int16_t hub) {
        entries_.push_back({node, hub});
        return entries_.size() < size_t(kMaxNetEntries);
    }

    platform::File& index_;
    int16_t zone_ = 0, net_ = 0, hub_ = 0;
    std::vector<NodeEntry> entries_;
    std::vector<unsigned char> block_;
    bool write_failed_ = false;
};

bool Compiler::line(const char* text) {
    long value = 0;
    int which = nodelist_keyword(text, value);
    if (which < 0) return true;   // no entry line (end-of-file mark, stray text)

    if (value == 0) platform::console_printf("Invalid value\n%s\n", shown(text).c_str());
    int16_t n = int16_t(value);

    switch (which) {
    case 0:   // Zone: its coordinator's net carries the zone's number
        flush_net_block();
        zone_ = n;
        net_ = n;
        hub_ = 0;
        entries_.clear();
        return true;
    case 1:   // Region
    case 2:   // Host
        flush_net_block();
        entries_.clear();
        net_ = n;
        if (zone_ == 0) platform::console_printf("Zone == 0\n%s\n", shown(text).c_str());
        hub_ = 0;
        return add(0, 0);
    case 3:   // Hub
        hub_ = n;
        return add(n, n);
    default:   // Pvt, Down, Hold and plain nodes
        return add(n, hub_);
    }
}

void Compiler::flush_net_block() {
    // Net 0 is no net; a zone's own net that lists nobody needs no block.
    if (net_ == 0 || entries_.empty()) return;
    block_.assign(kNetBlockHeaderSize + entries_.size() * kNodeEntrySize, 0);
    bytes::put_i16(&block_[0], zone_);
    bytes::put_i16(&block_[2], net_);
    bytes::put_i16(&block_[4], int16_t(entries_.size()));
    unsigned char* p = &block_[kNetBlockHeaderSize];
    for (const NodeEntry& e : entries_) {
        bytes::put_i16(p, e.node);
        bytes::put_i16(p + 2, e.hub);
        p += kNodeEntrySize;
    }
    if (!index_.write(block_.data(), block_.size())) write_failed_ = true;
}

}  // namespace

int nodelist_keyword(const char* text, long& value) {
    static const char* const keywords[] = {"Zone,", "Region,", "Host,", "Hub,", "Pvt,", "Down,", "Hold,", ","};
    for (int k = 0; k < 8; ++k) {
        size_t length = std::strlen(keywords[k]);
        if (std::strncmp(text, keywords[k], length) == 0) {
            value = leading_number(text + length);
            return k;
        }
    }
    return -1;
}

bool read_nodelist_line(platform::File& file, char* buffer) {
    if (!file.read_line(buffer, kLineSize)) return false;
    size_t length = std::strlen(buffer);
    if (length == size_t(kLineSize - 1) && buffer[length - 1] != '\n') {
        char rest[kLineSize];
        while (file.read_line(rest, kLineSize)) {
            size_t n = std::strlen(rest);
            if (n > 0 && rest[n - 1] == '\n') break;
        }
    }
    return true;
}

namespace {

// The header an index of the open nodelist must hold to be current.
IndexHeader wanted_header(const Settings& settings, platform::File& nodelist) {
    IndexHeader header;
    header.nodelist_path = settings.nodelist_path;
    uint32_t stamp = 0;
    nodelist.get_dos_stamp(stamp);
    header.date = uint16_t(stamp >> 16);
    header.time = uint16_t(stamp);
    return header;
}

}  // namespace

IndexState node_index_state(const Settings& settings) {
    platform::File nodelist;
    if (!nodelist.open(settings.nodelist_path, "r")) return IndexState::NodelistUnreadable;
    if (path_status(settings.node_index_path) == 1) return IndexState::Missing;
    return index_is_current(settings.node_index_path, wanted_header(settings, nodelist)) ? IndexState::Current
                                                                                         : IndexState::OutOfDate;
}

void compile_nodelist(const Settings& settings, Log& log) {
    platform::File nodelist;
    if (!nodelist.open(settings.nodelist_path, "r")) {
        print_system_error(settings.nodelist_path.c_str());
        return;
    }
    const IndexHeader header = wanted_header(settings, nodelist);
    if (index_is_current(settings.node_index_path, header)) return;

    platform::console_printf(" " KIV_PROGRESS " Compiling nodelist ");
    platform::File index;
    if (!index.open(settings.node_index_path, "wb")) {
        platform::console_printf("\n");
        print_system_error(settings.node_index_path.c_str());
        return;
    }
    // The header is written blank first and filled in last, so an index
    // whose compile was cut short never passes for a current one.
    unsigned char raw[kIndexHeaderSize];
    encode_index_header(raw, IndexHeader{});
    bool ok = index.write(raw, sizeof raw);

    Compiler compiler(index);
    static const char progress[] = {'/', '-', '|', '\\'};
    // The spinner is for a person watching; a log or a pipe gets none.
    const bool spin = platform::console_is_terminal();
    char line[kLineSize];
    unsigned long count = 0;
    while (ok && read_nodelist_line(nodelist, line)) {
        if (spin) platform::console_printf("%c\b", progress[(count / 128) % 4]);
        ++count;
        if (line[0] == ';') continue;
        if (!compiler.line(line)) {
            index.close();
            platform::remove_file(settings.node_index_path);
            platform::console_printf("\n");
            fatal(log, "Too many nodes");
        }
        ok = !compiler.write_failed();
    }
    compiler.flush_net_block();
    ok = ok && !compiler.write_failed();
    if (ok) {
        encode_index_header(raw, header);
        ok = index.seek(0, SEEK_SET) && index.write(raw, sizeof raw);
    }
    ok = index.close() && ok;
    platform::console_printf("- Done!\n");
    if (!ok) {
        print_system_error(settings.node_index_path.c_str());
        platform::remove_file(settings.node_index_path);
    }
}
