// The 58-byte header of a mail packet (FTS-0001 type 2) in the four layouts
// that PKTTYPE selects: 1 (plain type 2), 39 (type 2+ of FSC-0039),
// 45 (type 2.2 of FSC-0045) and 48 (type 2+ of FSC-0048).
#pragma once

#include <cstdint>
#include <ctime>

#include "config/settings.h"

constexpr size_t kPacketHeaderSize = 58;
// A packet ends with a message type word of zero.
constexpr size_t kPacketEndSize = 2;

// Field by field at the offsets of the type 2 header. Type 2.2 reuses some
// offsets: year/month hold the origin/destination points, baud the
// sub-version, and bytes 38 to 53 the two domain names (kiv writes zeros).
struct PacketHeader {
    int16_t orig_node = 0;              // 0
    int16_t dest_node = 0;              // 2
    int16_t year = 0;                   // 4   (2.2: origin point)
    int16_t month = 0;                  // 6   0-11 (2.2: destination point)
    int16_t day = 0;                    // 8
    int16_t hour = 0;                   // 10
    int16_t minute = 0;                 // 12
    int16_t second = 0;                 // 14
    uint16_t baud = 0;                  // 16  (2.2: sub-version)
    uint16_t packet_version = 2;        // 18
    int16_t orig_net = 0;               // 20
    int16_t dest_net = 0;               // 22
    uint8_t product_code = 0;           // 24
    uint8_t product_revision = 0;       // 25
    char password[8] = {};              // 26
    int16_t qm_orig_zone = 0;           // 34
    int16_t qm_dest_zone = 0;           // 36
    int16_t aux_net = 0;                // 38  (2.2: origin domain)
    uint16_t capability_check = 0;      // 40  capability word, bytes swapped
    uint8_t product_code_high = 0;      // 42
    uint8_t product_revision_minor = 0; // 43
    uint16_t capability_word = 0;       // 44
    int16_t orig_zone = 0;              // 46  (2.2: destination domain)
    int16_t dest_zone = 0;              // 48
    int16_t orig_point = 0;             // 50
    int16_t dest_point = 0;             // 52
    uint32_t product_data = 0;          // 54
};

// The header of a packet that main creates for target at the local time of
// now. Any packet_type other than 39, 45 and 48 gives the plain type 2
// header. No password is ever written.
PacketHeader make_packet_header(int packet_type, const FtnAddress& main, const FtnAddress& target, time_t now);

void encode_packet_header(const PacketHeader& header, unsigned char out[kPacketHeaderSize]);
PacketHeader decode_packet_header(const unsigned char in[kPacketHeaderSize]);
