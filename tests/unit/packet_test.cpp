// Packet headers of the four packet types, byte by byte, and the reading of
// a header back.
#include "outbound/packet.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <vector>

#include "platform/bytes.h"
#include "support/packet.h"

namespace {

// 2026-03-14 15:09:26 UTC.
time_t example_time() {
    // struct tm counts years from 1900 and months from 0, so 126 and 2 mean March 2026. The
    // expected header words also carry the month as 2.
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 14;
    t.tm_hour = 15;
    t.tm_min = 9;
    t.tm_sec = 26;
    // timegm reads the fields as UTC whatever TZ says, so the instant stays fixed while the tests
    // change the zone.
    return timegm(&t);
}

// One expected header. main becomes the packet's origin, and packet_type selects the layout; a
// word at index w is compared with the two bytes at offset 2 * w.
struct HeaderCase {
    const char* name;
    int packet_type;
    FtnAddress main;
    // The 29 little-endian words of the 58 bytes (bytes 24/25 and 42/43 are
    // single-byte fields, all zero here).
    std::vector<int> words;
};

// Target of every case: 1:123/45.6.
const std::vector<HeaderCase> kCases = {
    {"plain type 2", 1, {2, 5020, 52, 0},
     {52, 45, 2026, 2, 14, 15, 9, 26, 0, 2, 5020, 123, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"type 2+ (FSC-0039)", 39, {2, 5020, 52, 0},
     {52, 45, 2026, 2, 14, 15, 9, 26, 0, 2, 5020, 123, 0, 0, 0, 0, 0,
      2, 1, 0, 0x0100, 0, 1, 2, 1, 0, 6, 0, 0}},
    {"type 2+ (FSC-0039), main a point", 39, {2, 5020, 52, 3},
     {52, 45, 2026, 2, 14, 15, 9, 26, 0, 2, 5020, 123, 0, 0, 0, 0, 0,
      2, 1, 0, 0x0100, 0, 1, 2, 1, 3, 6, 0, 0}},
    {"type 2.2 (FSC-0045), main a point", 45, {2, 5020, 52, 7},
     {52, 45, 7, 6, 0, 0, 0, 0, 2, 2, 5020, 123, 0, 0, 0, 0, 0,
      2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"type 2+ (FSC-0048), main a node", 48, {2, 5020, 52, 0},
     {52, 45, 2026, 2, 14, 15, 9, 26, 0, 2, 5020, 123, 0, 0, 0, 0, 0,
      2, 1, 0, 0x0100, 0, 1, 2, 1, 0, 6, 0, 0}},
    {"type 2+ (FSC-0048), main a point", 48, {2, 5020, 52, 3},
     {52, 45, 2026, 2, 14, 15, 9, 26, 0, 2, 0xFFFF, 123, 0, 0, 0, 0, 0,
      2, 1, 5020, 0x0100, 0, 1, 2, 1, 3, 6, 0, 0}},
    {"unknown type gives plain type 2", 7, {2, 5020, 52, 0},
     {52, 45, 2026, 2, 14, 15, 9, 26, 0, 2, 5020, 123, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

class PacketHeaderTest : public ::testing::Test {
protected:
    // The expected hour 15 holds only in UTC. Setting the zone before each test also undoes the
    // EST5 that another test leaves behind; tzset makes the C library take up the new value.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(PacketHeaderTest, EncodesEachTypeByteForByte) {
    const FtnAddress target{1, 123, 45, 6};
    for (const HeaderCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // A short list would make the loop below read past its end, so a wrong count ends the test
        // here.
        ASSERT_EQ(c.words.size(), 29u);
        unsigned char bytes[kPacketHeaderSize];
        encode_packet_header(make_packet_header(c.packet_type, c.main, target, example_time()), bytes);
        for (size_t w = 0; w < 29; ++w)
            EXPECT_EQ(bytes::get_u16(bytes + 2 * w), c.words[w]) << "offset " << 2 * w;

        // The independent test decoder reads the same fields back.
        test::Packet p = test::decode_packet(std::string(reinterpret_cast<char*>(bytes), 58) + std::string(2, '\0'));
        // The two zero bytes appended above are the packet's end marker, so a bare header decodes
        // as a complete packet without messages.
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.header.orig_node, 52);
        EXPECT_EQ(p.header.dest_net, 123);
        EXPECT_TRUE(p.messages.empty());
    }
}

TEST_F(PacketHeaderTest, LocalTimeFillsTheDate) {
    // A POSIX zone string with the offset written out: five hours west of UTC, no summer time, no
    // zone data needed.
    setenv("TZ", "EST5", 1);
    tzset();
    unsigned char bytes[kPacketHeaderSize];
    encode_packet_header(make_packet_header(39, {2, 5020, 52, 0}, {2, 5020, 1, 0}, example_time()), bytes);
    // Offsets 8 and 10 are the day and hour words. The shift does not cross midnight, so the day
    // stays 14.
    EXPECT_EQ(bytes::get_u16(bytes + 8), 14);
    EXPECT_EQ(bytes::get_u16(bytes + 10), 10);   // 15:09 UTC is 10:09 at UTC-5
}

TEST_F(PacketHeaderTest, DecodeReadsEveryField) {
    unsigned char bytes[kPacketHeaderSize];
    // The 58 values are all different and none is zero, so a field that is swapped, skipped or
    // left cleared shows up in the round trip.
    for (size_t i = 0; i < kPacketHeaderSize; ++i) bytes[i] = uint8_t(i * 7 + 1);
    PacketHeader h = decode_packet_header(bytes);
    unsigned char again[kPacketHeaderSize];
    encode_packet_header(h, again);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 58), std::string(reinterpret_cast<char*>(again), 58));
    // Bytes 20 and 21 hold 141 and 148, which is 38029 unsigned and -27507 as int16_t. The net is
    // expected to come back signed.
    EXPECT_EQ(h.orig_net, int16_t(bytes::get_u16(bytes + 20)));
    EXPECT_EQ(h.capability_word, bytes::get_u16(bytes + 44));
    EXPECT_EQ(h.product_data, bytes::get_u32(bytes + 54));
}

}  // namespace
