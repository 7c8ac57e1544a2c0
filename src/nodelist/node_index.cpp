// Encoding and reading of the nodelist index.
#include "nodelist/node_index.h"

#include "platform/bytes.h"
#include "platform/platform.h"

// The path comes first, then date and time as 16-bit values; decode_index_header must use the same
// offsets, since a compile is skipped only when all three read back equal.
void encode_index_header(unsigned char* out, const IndexHeader& header) {
    bytes::put_text(out, header.nodelist_path.c_str(), kIndexPathSize);
    bytes::put_u16(out + kIndexPathSize, header.date);
    bytes::put_u16(out + kIndexPathSize + 2, header.time);
}

void decode_index_header(const unsigned char* in, IndexHeader& header) {
    char path[kIndexPathSize];
    bytes::get_text(path, in, kIndexPathSize);
    header.nodelist_path = path;
    header.date = bytes::get_u16(in + kIndexPathSize);
    header.time = bytes::get_u16(in + kIndexPathSize + 2);
}

bool read_node_index(const std::string& path, std::vector<NetBlock>& blocks) {
    blocks.clear();
    platform::File file;
    if (!file.open(path, "rb")) return false;
    unsigned char header[kIndexHeaderSize];
    // Only a failed open gives false: a file too short for its header gives true with no blocks.
    // The header is not compared here; node_index_state does that.
    if (file.read(header, sizeof header) != sizeof header) return true;
    unsigned char block_header[kNetBlockHeaderSize];
    std::vector<unsigned char> data;
    while (file.read(block_header, sizeof block_header) == sizeof block_header) {
        int16_t count = bytes::get_i16(block_header + 4);
        // A negative count would become a huge size in the resize below, so reading ends with the
        // blocks gathered so far.
        if (count < 0) break;
        NetBlock block;
        block.zone = bytes::get_i16(block_header);
        block.net = bytes::get_i16(block_header + 2);
        data.resize(size_t(count) * kNodeEntrySize);
        // The division drops a partial entry: with count 5 and data for three and a half entries,
        // got is 3, those three are kept, and reading stops after this block.
        size_t got = file.read(data.data(), data.size()) / kNodeEntrySize;
        block.entries.resize(got);
        for (size_t i = 0; i < got; ++i) {
            block.entries[i].node = bytes::get_i16(&data[i * kNodeEntrySize]);
            block.entries[i].hub = bytes::get_i16(&data[i * kNodeEntrySize + 2]);
        }
        blocks.push_back(std::move(block));
        if (got < size_t(count)) break;
    }
    return true;
}

// The first block in file order wins when a net occurs twice. The pointer refers into blocks and
// lasts only until that vector is changed.
const NetBlock* find_net_block(const std::vector<NetBlock>& blocks, int16_t zone, int16_t net) {
    for (const NetBlock& block : blocks)
        if (block.zone == zone && block.net == net) return &block;
    return nullptr;
}
