// Node index reader: any file given as node_idx.kiv.
//
// Beyond not crashing:
// - the blocks read are those of a plain walk of the bytes: header, then
//   per block zone, net and count with as many whole entries as are there,
//   ending at a negative count or a block cut short;
// - the hub table of the packer (loaded from the same file, sorted) finds
//   for every node what a walk of the blocks finds: the first block of the
//   net counts, and in it the node's last entry;
// - find_net_block gives the first block of a net.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "nodelist/node_index.h"
#include "platform/bytes.h"
#include "route/resolve.h"

namespace {

std::vector<NetBlock> walk(const uint8_t* data, size_t size) {
    std::vector<NetBlock> blocks;
    if (size < size_t(kIndexHeaderSize)) return blocks;
    size_t at = kIndexHeaderSize;
    while (at + kNetBlockHeaderSize <= size) {
        int16_t count = bytes::get_i16(data + at + 4);
        if (count < 0) break;
        NetBlock b;
        b.zone = bytes::get_i16(data + at);
        b.net = bytes::get_i16(data + at + 2);
        at += kNetBlockHeaderSize;
        size_t whole = std::min<size_t>(size_t(count), (size - at) / kNodeEntrySize);
        for (size_t i = 0; i < whole; ++i, at += kNodeEntrySize)
            b.entries.push_back({bytes::get_i16(data + at), bytes::get_i16(data + at + 2)});
        blocks.push_back(b);
        if (whole < size_t(count)) break;
    }
    return blocks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    Settings s = fuzz::index_settings();
    fuzz::write_file(s.node_index_path, data, size);

    std::vector<NetBlock> blocks;
    FUZZ_CHECK(read_node_index(s.node_index_path, blocks), "the index cannot be read");
    const std::vector<NetBlock> expected = walk(data, size);
    const std::string difference = fuzz::block_difference(blocks, expected);
    FUZZ_CHECK(difference.empty(), "the index as read and as walked: %s", difference.c_str());

    if (size >= size_t(kIndexHeaderSize)) {
        IndexHeader header, again;
        decode_index_header(data, header);
        unsigned char raw[kIndexHeaderSize];
        encode_index_header(raw, header);
        decode_index_header(raw, again);
        FUZZ_CHECK(again.nodelist_path == header.nodelist_path && again.date == header.date &&
                       again.time == header.time,
                   "the index header does not read back the same");
    }

    // Hub lookups: every node named in the file, and one that is not.
    HubIndex hubs(s, fuzz::quiet_log());
    std::set<std::pair<int16_t, int16_t>> nets;
    size_t lookups = 0;
    for (size_t i = 0; i < expected.size() && lookups < 2000; ++i) {
        const NetBlock& b = expected[i];
        FUZZ_CHECK(find_net_block(blocks, b.zone, b.net) == &blocks[std::distance(
                                                                 expected.begin(),
                                                                 std::find_if(expected.begin(), expected.end(),
                                                                              [&](const NetBlock& x) {
                                                                                  return x.zone == b.zone &&
                                                                                         x.net == b.net;
                                                                              }))],
                   "find_net_block did not give the first block of %d:%d", b.zone, b.net);
        if (!nets.insert({b.zone, b.net}).second) continue;   // only the first block counts
        std::vector<int16_t> nodes;
        for (const NodeEntry& e : b.entries) nodes.push_back(e.node);
        nodes.push_back(int16_t(b.entries.size() + 12345));
        for (int16_t node : nodes) {
            if (++lookups > 2000) break;
            int16_t hub = 0;
            for (const NodeEntry& e : b.entries)
                if (e.node == node) hub = e.hub;
            FtnAddress wanted{b.zone, b.net, hub, 0};
            // A node whose hub is one of ours is sent to directly; the unused
            // address slots (net 0) are no one's.
            for (const FtnAddress& own : s.addresses)
                if (own.net != 0 && own.zone == b.zone && own.net == b.net && own.node == hub) wanted.node = node;
            FtnAddress address{b.zone, b.net, node, 7};
            hubs.find_hub(address);
            FUZZ_CHECK(address == wanted, "the hub of %d:%d/%d: %s, a walk finds %s", b.zone, b.net, node,
                       fuzz::address_text(address).c_str(), fuzz::address_text(wanted).c_str());
        }
    }
    return 0;
}
