// Packet headers: filling one for the configured packet type, and the
// 58-byte encoding.
#include "outbound/packet.h"

#include <cstring>

#include "platform/bytes.h"
#include "platform/platform.h"

// Fills the 58-byte packet header and converts it to and from its byte form. make_packet_header
// turns two addresses, a time and a packet type into a struct, leaving fields that the chosen
// layout does not use at zero. The encoder and decoder map that struct to the same fixed offsets,
// so a change to one table needs the same change in the other. Neither looks at the packet type: a
// type 2.2 header decodes with its points still in year and month.
PacketHeader make_packet_header(int packet_type, const FtnAddress& main, const FtnAddress& target, time_t now) {
    PacketHeader h;
    h.orig_node = main.node;
    h.dest_node = target.node;
    h.orig_net = main.net;
    h.dest_net = target.net;
    h.packet_version = 2;

    if (packet_type == 45) {
        // Type 2.2: points where the date was, no date, sub-version 2.
        h.year = main.point;
        h.month = target.point;
        h.baud = 2;
        h.qm_orig_zone = main.zone;
        h.qm_dest_zone = target.zone;
        // Leaving here keeps day to second and both capability words at zero.
        return h;
    }

    struct tm t = platform::local_time(now);
    // tm_year counts from 1900, so 124 is stored as 2024; tm_mon already starts at 0 for January
    // and goes in unchanged.
    h.year = int16_t(t.tm_year + 1900);
    h.month = int16_t(t.tm_mon);
    h.day = int16_t(t.tm_mday);
    h.hour = int16_t(t.tm_hour);
    h.minute = int16_t(t.tm_min);
    h.second = int16_t(t.tm_sec);
    // Without zones and points, a packet from 2:5020/100.7 names its sender only as net 5020, node
    // 100.
    if (packet_type != 39 && packet_type != 48) return h;   // plain type 2

    h.qm_orig_zone = main.zone;
    h.qm_dest_zone = target.zone;
    // The capability word and its byte-swapped copy: readers take the header
    // for a type 2+ one only when the two agree.
    h.capability_word = 1;
    // 0x0001 with its bytes swapped; a new capability bit above must be mirrored here.
    h.capability_check = 0x0100;
    h.orig_zone = main.zone;
    h.dest_zone = target.zone;
    h.orig_point = main.point;
    h.dest_point = target.point;
    if (packet_type == 48) {
        // For 2:5020/100.7 this gives orig_net -1, aux_net 5020 and orig_point 7. Type 39 keeps
        // 5020 in orig_net and leaves aux_net zero.
        if (main.point != 0) {
            // A point sends with net -1 and its boss's net in the auxiliary
            // field, so that old software takes the packet for a point's.
            h.orig_net = -1;
            h.aux_net = main.net;
        }
    }
    return h;
}

// Written field by field because the struct cannot be copied whole: product_data belongs at offset
// 54, where usual 4-byte alignment would move it to 56.
void encode_packet_header(const PacketHeader& h, unsigned char out[kPacketHeaderSize]) {
    using namespace bytes;
    std::memset(out, 0, kPacketHeaderSize);
    put_i16(out + 0, h.orig_node);
    put_i16(out + 2, h.dest_node);
    put_i16(out + 4, h.year);
    put_i16(out + 6, h.month);
    put_i16(out + 8, h.day);
    put_i16(out + 10, h.hour);
    put_i16(out + 12, h.minute);
    put_i16(out + 14, h.second);
    put_u16(out + 16, h.baud);
    put_u16(out + 18, h.packet_version);
    put_i16(out + 20, h.orig_net);
    put_i16(out + 22, h.dest_net);
    out[24] = h.product_code;
    out[25] = h.product_revision;
    std::memcpy(out + 26, h.password, 8);
    put_i16(out + 34, h.qm_orig_zone);
    put_i16(out + 36, h.qm_dest_zone);
    put_i16(out + 38, h.aux_net);
    put_u16(out + 40, h.capability_check);
    out[42] = h.product_code_high;
    out[43] = h.product_revision_minor;
    put_u16(out + 44, h.capability_word);
    put_i16(out + 46, h.orig_zone);
    put_i16(out + 48, h.dest_zone);
    put_i16(out + 50, h.orig_point);
    put_i16(out + 52, h.dest_point);
    put_u32(out + 54, h.product_data);
}

// Checks nothing: version and capability words are returned as read, for the caller to judge.
PacketHeader decode_packet_header(const unsigned char in[kPacketHeaderSize]) {
    using namespace bytes;
    PacketHeader h;
    h.orig_node = get_i16(in + 0);
    h.dest_node = get_i16(in + 2);
    h.year = get_i16(in + 4);
    h.month = get_i16(in + 6);
    h.day = get_i16(in + 8);
    h.hour = get_i16(in + 10);
    h.minute = get_i16(in + 12);
    h.second = get_i16(in + 14);
    h.baud = get_u16(in + 16);
    h.packet_version = get_u16(in + 18);
    h.orig_net = get_i16(in + 20);
    h.dest_net = get_i16(in + 22);
    h.product_code = in[24];
    h.product_revision = in[25];
    // All 8 bytes may be in use, so the field need not end in a NUL and must not be read as a C
    // string.
    std::memcpy(h.password, in + 26, 8);
    h.qm_orig_zone = get_i16(in + 34);
    h.qm_dest_zone = get_i16(in + 36);
    h.aux_net = get_i16(in + 38);
    h.capability_check = get_u16(in + 40);
    h.product_code_high = in[42];
    h.product_revision_minor = in[43];
    h.capability_word = get_u16(in + 44);
    h.orig_zone = get_i16(in + 46);
    h.dest_zone = get_i16(in + 48);
    h.orig_point = get_i16(in + 50);
    h.dest_point = get_i16(in + 52);
    h.product_data = get_u32(in + 54);
    return h;
}
