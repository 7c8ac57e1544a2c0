// Counting what an outbound holds: the packets of every flavour in the
// outbound, its zone and point directories, and the messages in them.
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include "bench.h"
#include "platform/bytes.h"

namespace bench {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts the messages of one packet; -1 when it is not a whole packet.
long packet_messages(const std::string& data) {
    if (data.size() < 60) return -1;
    size_t p = 58;
    long count = 0;
    for (;;) {
        if (p + 2 > data.size()) return -1;
        if (bytes::get_u16(reinterpret_cast<const unsigned char*>(data.data()) + p) == 0)
            return p + 2 == data.size() ? count : -1;
        p += 34;
        for (int field = 0; field < 4; ++field) {   // to, from, subject, text
            size_t nul = data.find('\0', p);
            if (nul == std::string::npos) return -1;
            p = nul + 1;
        }
        ++count;
    }
}

OutboundCount* counting = nullptr;

bool is_packet_name(const std::string& name) {
    if (name.size() < 4 || name[name.size() - 4] != '.') return false;
    std::string ext = name.substr(name.size() - 3);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext == "out" || ext == "cut" || ext == "hut" || ext == "dut" || ext == "iut" || ext == "but";
}

int count_entry(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type != FTW_F || !S_ISREG(st->st_mode) || !is_packet_name(path)) return 0;
    long n = packet_messages(read_file(path));
    ++counting->packets;
    if (n < 0)
        ++counting->broken;
    else
        counting->messages += n;
    return 0;
}

}  // namespace

OutboundCount count_outbound(const std::string& dir) {
    OutboundCount c;
    counting = &c;
    nftw(dir.c_str(), count_entry, 16, FTW_PHYS);
    counting = nullptr;
    return c;
}

}  // namespace bench
