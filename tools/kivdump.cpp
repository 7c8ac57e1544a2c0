// kivdump: shows what kiv wrote, in readable form.
//
//   kivdump FILE...
//
// Mail packets (*.pkt and the packet extensions *.out *.cut *.hut *.dut
// *.iut *.but) are shown with their header fields and every message; the
// bundle spool (bundle.kiv, sent.kiv) record by record; flow files (*.?lo) entry by
// entry with the mailer's action; request lists (*.req) and any other file
// line by line.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/packet.h"

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string extension(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return lower(path.substr(dot + 1));
}

bool is_packet_extension(const std::string& ext) {
    return ext == "pkt" || ext == "out" || ext == "cut" || ext == "hut" || ext == "dut" || ext == "iut" ||
           ext == "but";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kivdump FILE...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::string path = argv[i];
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "kivdump: cannot open %s\n", path.c_str());
            status = 1;
            continue;
        }
        std::ostringstream s;
        s << in.rdbuf();
        std::string data = s.str();
        std::string ext = extension(path);
        size_t slash = path.find_last_of('/');
        std::string name = lower(path.substr(slash == std::string::npos ? 0 : slash + 1));

        std::printf("== %s (%zu bytes)\n", path.c_str(), data.size());
        if (is_packet_extension(ext)) {
            test::Packet p = test::decode_packet(data);
            std::fputs(test::describe_packet(p).c_str(), stdout);
            if (!p.ok) status = 1;
        } else if (name == "bundle.kiv" || name == "sent.kiv") {
            test::Spool sp = test::decode_spool(data);
            std::fputs(test::describe_spool(sp).c_str(), stdout);
            if (!sp.ok) status = 1;
        } else if (ext.size() == 3 && ext[1] == 'l' && ext[2] == 'o') {
            std::fputs(test::describe_flow_file(data).c_str(), stdout);
        } else {
            for (const std::string& line : test::text_lines(data)) std::printf("  %s\n", line.c_str());
        }
    }
    return status;
}
