// Bundle spool records: layout, writer and reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "outbound/spool.h"
#include "support/packet.h"
#include "support/node.h"

namespace {

PackedMessageHeader sample_header() {
    PackedMessageHeader h;
    h.orig_node = 52;
    h.dest_node = -3;
    h.orig_net = 5020;
    h.dest_net = 5030;
    h.attribute = 0x0191;
    h.cost = 7;
    std::strcpy(h.date_time, "16 Dec 26  10:00:00");
    return h;
}

NameBlock names(const std::string& to, const std::string& from, const std::string& subject) {
    // A text as long as its field fills it without a NUL.
    NameBlock n;
    std::memcpy(n.to, to.data(), std::min(to.size(), sizeof n.to));
    std::memcpy(n.from, from.data(), std::min(from.size(), sizeof n.from));
    std::memcpy(n.subject, subject.data(), std::min(subject.size(), sizeof n.subject));
    return n;
}

TEST(SpoolWriter, EmptyTextRecordIs178BytesAndNul) {
    test::TempNode node;
    Log log;
    {
        SpoolWriter spool(node.path("bundle.kiv"), log);
        spool.append_record(sample_header(), names("", "", ""), "");
        spool.close();
    }
    std::string bytes = node.read("bundle.kiv");
    ASSERT_EQ(179u, bytes.size());
    EXPECT_EQ('\0', bytes[178]);
    test::Spool spool = test::decode_spool(bytes);
    EXPECT_TRUE(spool.ok) << spool.error;
    ASSERT_EQ(1u, spool.records.size());
    const test::PackedMessage& r = spool.records[0];
    EXPECT_EQ(2, r.message_type);
    EXPECT_EQ(52, r.orig_node);
    EXPECT_EQ(-3, r.dest_node);
    EXPECT_EQ(5020, r.orig_net);
    EXPECT_EQ(5030, r.dest_net);
    EXPECT_EQ(0x0191, r.attribute);
    EXPECT_EQ(7, r.cost);
    EXPECT_EQ(std::string("16 Dec 26  10:00:00\0", 20), bytes.substr(14, 20));
    EXPECT_EQ(std::string(144, '\0'), bytes.substr(34, 144));   // empty names keep their full width
    EXPECT_EQ("", r.text);
}

TEST(SpoolWriter, NamesAtFullWidthAndTextWithTail) {
    test::TempNode node;
    Log log;
    SpoolWriter spool(node.path("bundle.kiv"), log);
    // A to name of 40 characters, a from name of exactly 35, a subject that
    // fills its 72 bytes without a NUL: each keeps at most width-1.
    spool.append_record(sample_header(), names(std::string(40, 'T'), std::string(35, 'F'), std::string(72, 'S')),
                        "Hello\r", "\x01Via tail");
    spool.append_record(sample_header(), names("To", "From", "Subj"), std::string("bin\x01\xff", 5));
    spool.close();
    std::string bytes = node.read("bundle.kiv");
    test::Spool decoded = test::decode_spool(bytes);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    const auto& records = decoded.records;
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(std::string(35, 'T'), records[0].to);
    EXPECT_EQ(std::string(35, 'F'), records[0].from);
    EXPECT_EQ(std::string(71, 'S'), records[0].subject);
    EXPECT_EQ('\0', bytes[34 + 35]);
    EXPECT_EQ('\0', bytes[34 + 71]);
    EXPECT_EQ('\0', bytes[34 + 143]);
    EXPECT_EQ("Hello\r\x01Via tail", records[0].text);
    EXPECT_EQ("To", records[1].to);
    EXPECT_EQ("From", records[1].from);
    EXPECT_EQ("Subj", records[1].subject);
    EXPECT_EQ(std::string("bin\x01\xff", 5), records[1].text);
}

TEST(SpoolWriter, NoRecordNoSpool) {
    test::TempNode node;
    Log log;
    SpoolWriter spool(node.path("bundle.kiv"), log);
    spool.close();
    EXPECT_FALSE(node.exists("bundle.kiv"));
}

TEST(SpoolWriterDeathTest, UnopenableSpoolIsFatal) {
    test::TempNode node;
    std::string path = node.path("missing/bundle.kiv");
    EXPECT_EXIT(
        {
            Log log;
            log.open(node.path("kiv.log"));
            SpoolWriter spool(path, log);
            spool.append_record(sample_header(), names("a", "b", "c"), "x");
        },
        testing::ExitedWithCode(1), "");
    EXPECT_NE(std::string::npos, node.read("kiv.log").find(" ■ Fatal error : " + path +
                                                             " -> No such file or directory\n"));
}

TEST(SpoolReader, MissingSpoolIsNothingToPack) {
    test::TempNode node;
    Log log;
    SpoolReader reader;
    EXPECT_FALSE(reader.open(node.path("bundle.kiv"), log));
}

// Three records, cut at every length: the reader yields exactly the records
// whose header and name block are complete, a text cut short ends at the
// end of the file, and its fields match the independent decoder's.
TEST(SpoolReader, CutAtEveryLength) {
    test::TempNode node;
    Log log;
    {
        SpoolWriter spool(node.path("full.kiv"), log);
        spool.append_record(sample_header(), names("One", "A", "first"), "text one\r");
        spool.append_record(sample_header(), names("Two", "B", "second"), "");
        spool.append_record(sample_header(), names("Three", "C", "third"), "the third text\r", "\x01Via x");
        spool.close();
    }
    const std::string full = node.read("full.kiv");
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        node.write("bundle.kiv", full.substr(0, cut));
        auto expected = test::decode_spool(full.substr(0, cut)).records;
        SpoolReader reader;
        ASSERT_TRUE(reader.open(node.path("bundle.kiv"), log));
        PackedMessageHeader h;
        NameBlock n;
        std::string text;
        size_t count = 0;
        while (reader.next(h, n, text)) {
            ASSERT_LT(count, expected.size()) << "cut " << cut;
            const test::PackedMessage& e = expected[count];
            EXPECT_EQ(e.to, n.to) << "cut " << cut;
            EXPECT_EQ(e.subject, n.subject) << "cut " << cut;
            EXPECT_EQ(e.attribute, h.attribute);
            EXPECT_EQ(e.text, text) << "cut " << cut;
            ++count;
        }
        EXPECT_EQ(expected.size(), count) << "cut " << cut;
        reader.close();
    }
}

// Texts longer than the reader's block, and records that straddle blocks.
TEST(SpoolReader, LongTextsAcrossBlocks) {
    test::TempNode node;
    Log log;
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i += 97) big[i] = '\r';
    {
        SpoolWriter spool(node.path("bundle.kiv"), log);
        for (int i = 0; i < 5; ++i) spool.append_record(sample_header(), names("To", "From", std::to_string(i)), big);
        spool.close();
    }
    SpoolReader reader;
    ASSERT_TRUE(reader.open(node.path("bundle.kiv"), log));
    PackedMessageHeader h;
    NameBlock n;
    std::string text;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(reader.next(h, n, text));
        EXPECT_EQ(std::to_string(i), n.subject);
        EXPECT_EQ(big, text);
        EXPECT_EQ(2, h.message_type);
    }
    EXPECT_FALSE(reader.next(h, n, text));
}

TEST(PackedHeader, RoundTrip) {
    unsigned char raw[kPackedHeaderSize];
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(i * 29 + 5);
    PackedMessageHeader h = decode_packed_header(raw);
    EXPECT_EQ(uint16_t(raw[0] | raw[1] << 8), h.message_type);
    EXPECT_EQ(int16_t(raw[8] | raw[9] << 8), h.dest_net);
    EXPECT_EQ(uint16_t(raw[12] | raw[13] << 8), h.cost);
    unsigned char again[kPackedHeaderSize];
    encode_packed_header(h, again);
    EXPECT_EQ(0, std::memcmp(raw, again, sizeof raw));
}

}  // namespace
