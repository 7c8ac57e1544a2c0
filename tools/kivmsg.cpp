// kivmsg: writes one stored netmail message (N.MSG) into a folder, for
// scripts and for the example node. The message gets the next free number.
//
//   kivmsg FOLDER FROM ORIG TO DEST SUBJECT [-a ATTRS] [-k KLUDGE]... [-t TEXT]
//
// ORIG and DEST are 4D addresses; zones and points go into INTL, FMPT and
// TOPT kludges as mail readers write them. ATTRS is a comma list of the
// attribute names shown in kiv's log (Pvt,Cra,Att,Trs,K/s,Loc,Hld,Frq,...).
// Each -k adds a kludge line (without the leading ^A), e.g. "FLAGS KFS".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/address.h"
#include "netmail/message.h"
#include "platform/platform.h"
#include "base/report.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: kivmsg FOLDER FROM ORIG TO DEST SUBJECT [-a ATTRS] [-k KLUDGE]... [-t TEXT]\n");
    return 2;
}

bool parse_full(const char* text, FtnAddress& a) {
    FtnAddress none{kNotWritten, kNotWritten, kNotWritten, kNotWritten};
    if (parse_address(text, a, none) != 0) return false;
    if (a.point < 0) a.point = 0;
    return a.zone >= 0 && a.net >= 0 && a.node >= 0;
}

void copy_field(char* field, size_t width, const std::string& text) {
    std::strncpy(field, text.c_str(), width - 1);
    field[width - 1] = 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) return usage();
    std::string folder = argv[1];
    FtnAddress orig, dest;
    if (!parse_full(argv[3], orig) || !parse_full(argv[5], dest)) {
        std::fprintf(stderr, "kivmsg: addresses must be written zone:net/node[.point]\n");
        return 2;
    }
    MessageHeader h;
    copy_field(h.from_user_name, sizeof h.from_user_name, argv[2]);
    copy_field(h.to_user_name, sizeof h.to_user_name, argv[4]);
    copy_field(h.subject, sizeof h.subject, argv[6]);
    std::vector<std::string> kludges;
    std::string body;
    for (int i = 7; i < argc; ++i) {
        std::string opt = argv[i];
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (opt == "-a") {
            size_t start = 0;
            while (start <= value.size()) {
                size_t end = value.find(',', start);
                if (end == std::string::npos) end = value.size();
                std::string name = value.substr(start, end - start);
                bool known = false;
                for (int bit = 0; bit < 16; ++bit)
                    if (equal_ignoring_case(name, attribute_names[bit])) {
                        h.attribute |= uint16_t(1u << bit);
                        known = true;
                    }
                if (!known && !name.empty()) {
                    std::fprintf(stderr, "kivmsg: unknown attribute %s\n", name.c_str());
                    return 2;
                }
                start = end + 1;
            }
        } else if (opt == "-k") {
            kludges.push_back(value);
        } else if (opt == "-t") {
            body = value;
        } else {
            return usage();
        }
    }
    h.orig_net = orig.net;
    h.orig_node = orig.node;
    h.dest_net = dest.net;
    h.dest_node = dest.node;
    std::time_t now = platform::now();
    std::strftime(h.date_time, sizeof h.date_time, "%d %b %y  %H:%M:%S", std::localtime(&now));

    std::string text;
    char line[128];
    std::snprintf(line, sizeof line, "\x01INTL %d:%d/%d %d:%d/%d\r", dest.zone, dest.net, dest.node, orig.zone,
                  orig.net, orig.node);
    text += line;
    if (orig.point) {
        std::snprintf(line, sizeof line, "\x01" "FMPT %d\r", orig.point);
        text += line;
    }
    if (dest.point) {
        std::snprintf(line, sizeof line, "\x01TOPT %d\r", dest.point);
        text += line;
    }
    for (const auto& k : kludges) text += "\x01" + k + "\r";
    for (char c : body) text += c == '\n' ? '\r' : c;
    if (!body.empty() && text.back() != '\r') text += '\r';

    // Next free number in the folder.
    int highest = 0;
    platform::DirSearch search(folder + "/*.msg", false);
    platform::DirEntry entry;
    while (search.next(entry)) highest = std::max(highest, std::atoi(entry.name.c_str()));
    std::string path = folder + "/" + std::to_string(highest + 1) + ".msg";

    unsigned char raw[kMessageHeaderSize];
    encode_message_header(h, raw);
    platform::File out;
    if (!out.open(path, "wb") || !out.write(raw, sizeof raw) || !out.write(text.data(), text.size()) ||
        !out.put_byte(0) || !out.close()) {
        std::fprintf(stderr, "kivmsg: %s: %s\n", path.c_str(), platform::error_text(platform::last_error()));
        return 1;
    }
    std::printf("%s\n", path.c_str());
    return 0;
}
