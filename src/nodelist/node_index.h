// The nodelist index node_idx.kiv: a 132-byte header naming the nodelist it
// was compiled from, then one block per net of each node with its hub.
// All numbers are little-endian 16-bit values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kIndexPathSize = 128;
constexpr int kIndexHeaderSize = 132;   // path, DOS date, DOS time
constexpr int kNetBlockHeaderSize = 6;  // zone, net, count
constexpr int kNodeEntrySize = 4;       // node, hub

struct IndexHeader {
    std::string nodelist_path;
    uint16_t date = 0;
    uint16_t time = 0;
};

struct NodeEntry {
    int16_t node = 0;
    int16_t hub = 0;   // 0: the node stands under no hub
};

struct NetBlock {
    int16_t zone = 0;
    int16_t net = 0;
    std::vector<NodeEntry> entries;
};

void encode_index_header(unsigned char* out, const IndexHeader& header);
void decode_index_header(const unsigned char* in, IndexHeader& header);

// Reads every net block of the index in file order. False when the file
// cannot be opened. A damaged tail never yields invented data: a block cut
// short by the end of the file keeps only its complete entries, and a
// negative count ends the walk.
bool read_node_index(const std::string& path, std::vector<NetBlock>& blocks);
// The first block of zone and net (the one that counts), or nullptr.
const NetBlock* find_net_block(const std::vector<NetBlock>& blocks, int16_t zone, int16_t net);
