// Nodelist compiler: any file given as the nodelist.
//
// A nodelist of more than 10000 nodes in one net stops the run ("Too many
// nodes") as intended; inputs are kept below the size that could hold so
// many (each entry line takes at least two bytes).
//
// Beyond not crashing:
// - the index names the nodelist and its stamp, so a second compile of the
//   same nodelist leaves it as it is;
// - the index reads back whole (no block cut short), each block of a real
//   net with at least one node;
// - for nodelists whose lines are all short, the blocks equal those of a
//   plain reading of the lines: per net its nodes with their hubs.
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "nodelist/node_index.h"
#include "nodelist/nodelist.h"
#include "platform/bytes.h"
#include "platform/platform.h"

namespace {

long number_after(const std::string& line, size_t at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    bool negative = at < line.size() && line[at] == '-';
    if (at < line.size() && (line[at] == '-' || line[at] == '+')) ++at;
    long v = 0;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) v = (v * 10 + (line[at] - '0')) % 100000000;
    return negative ? -v : v;
}

// The blocks a plain reading of the lines gives.
std::vector<NetBlock> expected_blocks(const std::string& text) {
    std::vector<NetBlock> blocks;
    NetBlock current;
    int16_t hub = 0;
    auto flush = [&] {
        if (current.net != 0 && !current.entries.empty()) blocks.push_back(current);
        current.entries.clear();
    };
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == ';') continue;
        static const char* const words[] = {"Zone,", "Region,", "Host,", "Hub,", "Pvt,", "Down,", "Hold,", ","};
        int which = -1;
        for (int k = 0; k < 8 && which < 0; ++k)
            if (line.rfind(words[k], 0) == 0) which = k;
        if (which < 0) continue;
        int16_t n = int16_t(number_after(line, std::string(words[which]).size()));
        if (which == 0) {
            flush();
            current.zone = current.net = n;
            hub = 0;
        } else if (which <= 2) {
            flush();
            current.net = n;
            hub = 0;
            current.entries.push_back({0, 0});
        } else if (which == 3) {
            hub = n;
            current.entries.push_back({n, n});
        } else {
            current.entries.push_back({n, hub});
        }
    }
    flush();
    return blocks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16000) return 0;
    Settings s = fuzz::index_settings();
    s.nodelist_path = fuzz::path("nodelist.123");
    fuzz::write_file(s.nodelist_path, data, size);

    compile_nodelist(s, fuzz::quiet_log());

    std::string index;
    FUZZ_CHECK(fuzz::read_file(s.node_index_path, index), "no index was written");
    FUZZ_CHECK(index.size() >= size_t(kIndexHeaderSize), "an index of %zu bytes", index.size());
    IndexHeader header;
    decode_index_header(reinterpret_cast<const unsigned char*>(index.data()), header);
    int64_t ignored_size;
    uint32_t stamp = 0;
    platform::file_info(s.nodelist_path, ignored_size, stamp);
    FUZZ_CHECK(header.nodelist_path == s.nodelist_path && header.date == uint16_t(stamp >> 16) &&
                   header.time == uint16_t(stamp),
               "the index header names '%s' %04x %04x", header.nodelist_path.c_str(), header.date, header.time);

    std::vector<NetBlock> blocks;
    FUZZ_CHECK(read_node_index(s.node_index_path, blocks), "the index cannot be read");
    size_t bytes = size_t(kIndexHeaderSize);
    for (const NetBlock& b : blocks) {
        FUZZ_CHECK(b.net != 0 && !b.entries.empty(), "a block for net %d with %zu nodes", b.net, b.entries.size());
        bytes += size_t(kNetBlockHeaderSize) + b.entries.size() * kNodeEntrySize;
    }
    FUZZ_CHECK(bytes == index.size(), "the blocks read back cover %zu of %zu bytes", bytes, index.size());

    // The plain reading, where every line fits the compiler's line buffer
    // and text mode changes nothing.
    std::string text(reinterpret_cast<const char*>(data), size);
    bool plain = text.find('\0') == std::string::npos && text.find('\r') == std::string::npos;
    for (size_t at = 0, end; plain && at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end - at > 1000) plain = false;
    }
    if (plain) {
        const std::string difference = fuzz::block_difference(blocks, expected_blocks(text));
        FUZZ_CHECK(difference.empty(), "the index differs from the nodelist's nets: %s", difference.c_str());
    }

    // Compiled again from the same nodelist: the index is current and stays.
    compile_nodelist(s, fuzz::quiet_log());
    std::string again;
    FUZZ_CHECK(fuzz::read_file(s.node_index_path, again) && again == index, "a current index was rewritten");
    return 0;
}
