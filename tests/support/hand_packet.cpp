// Hand-written packets and addresses of the test code: plain bytes, built
// on every system (the peers of peers.cpp are POSIX programs).
#include "support/peers.h"

namespace test {

std::string Address::text() const {
    return std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node) + "." + std::to_string(point);
}

// ---------------------------------------------------------------- hand-written packets

namespace {

void put16(std::string& s, int v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}

}  // namespace

std::string hand_packet(const Address& orig, const Address& dest, const std::vector<HandMessage>& messages) {
    std::string p;
    put16(p, orig.node);
    put16(p, dest.node);
    for (int v : {2026, 11, 16, 10, 0, 0}) put16(p, v);  // year, month 0-11, day, hour, minute, second
    put16(p, 0);                                         // baud
    put16(p, 2);                                         // packet version
    put16(p, orig.net);
    put16(p, dest.net);
    p += std::string(2, '\0');   // product code and revision
    p += std::string(8, '\0');   // password
    put16(p, orig.zone);
    put16(p, dest.zone);
    put16(p, 0);                 // auxiliary net
    put16(p, 0x0100);            // capability word, validation copy
    p += std::string(2, '\0');
    put16(p, 1);                 // capability word: type 2+
    put16(p, orig.zone);
    put16(p, dest.zone);
    put16(p, orig.point);
    put16(p, dest.point);
    p += std::string(4, '\0');
    for (const auto& m : messages) {
        put16(p, 2);
        put16(p, m.orig.node);
        put16(p, m.dest.node);
        put16(p, m.orig.net);
        put16(p, m.dest.net);
        put16(p, m.attribute);
        put16(p, 0);
        std::string date = m.date.substr(0, 19);
        date.resize(19, ' ');
        p += date + '\0';
        p += m.to_name + '\0' + m.from_name + '\0' + m.subject + '\0' + m.text + '\0';
    }
    p += std::string(2, '\0');
    return p;
}

}  // namespace test
