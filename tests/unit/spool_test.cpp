// Bundle spool records: layout, writer and reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "journal/spool.h"
#include "platform/platform.h"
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

// The spool mark, then per record its length, kind, source and check.
constexpr size_t kMark = 8;
constexpr size_t kFrame = 4 + 3;   // body length; kind and source length
constexpr size_t kCheck = 4;

TEST(SpoolWriter, EmptyTextRecordIs178BytesAndNulInItsFrame) {
    test::TempNode node;
    Log log;
    {
        SpoolWriter spool(node.path("bundle.kiv"), log);
        spool.append_record(sample_header(), names("", "", ""), "");
        spool.close();
    }
    std::string raw = node.read("bundle.kiv");
    ASSERT_EQ(kMark + kFrame + 179u + kCheck, raw.size());
    EXPECT_EQ("KIVJRNL1", raw.substr(0, 8));
    EXPECT_EQ(std::string("\xB6\0\0\0\x01\0\0", 7), raw.substr(8, 7));   // 3 + 179 bytes, a stored message
    std::string bytes = raw.substr(kMark + kFrame);
    EXPECT_EQ('\0', bytes[178]);
    std::string framed = raw;
    raw = bytes;
    bytes = framed;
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
    EXPECT_EQ(std::string("16 Dec 26  10:00:00\0", 20), raw.substr(14, 20));
    EXPECT_EQ(std::string(144, '\0'), raw.substr(34, 144));   // empty names keep their full width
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
    const std::string framed = node.read("bundle.kiv");
    test::Spool decoded = test::decode_spool(framed);
    const std::string bytes = framed.substr(kMark + kFrame);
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
    EXPECT_NE(std::string::npos, node.read_lines("kiv.log").find(" " KIV_MARK_ERROR " Fatal error : " + path +
                                                             " -> No such file or directory\n"));
}

TEST(SpoolReader, MissingSpoolIsNothingToPack) {
    test::TempNode node;
    Log log;
    SpoolReader reader;
    EXPECT_FALSE(reader.open(node.path("bundle.kiv"), log));
}

// Records cut at every length, as a full disk or a kill leaves them: the
// reader yields exactly the whole records before the cut and reports the
// damage; a cut record is never taken for a message, however much of its
// text is there.
TEST(SpoolReader, ACutOffRecordIsNeverAMessage) {
    test::TempNode node;
    Log log;
    std::vector<long> ends;
    {
        SpoolWriter spool(node.path("full.kiv"), log);
        spool.append_message(RecordKind::StoredMessage, "/mail/1.msg", sample_header(), names("One", "A", "first"),
                             "text one\r");
        ends.push_back(spool.offset());
        spool.append_message(RecordKind::PacketMessage, "/out/x.out", sample_header(), names("Two", "B", "second"), "");
        ends.push_back(spool.offset());
        spool.append_packet_done("/out/x.out", 1234567890123ull);
        ends.push_back(spool.offset());
        spool.append_record(sample_header(), names("Three", "C", "third"), "the third text\r", "\x01Via x");
        ends.push_back(spool.offset());
        spool.close();
    }
    const std::string full = node.read("full.kiv");
    ASSERT_EQ(size_t(ends.back()), full.size());
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        node.write("bundle.kiv", full.substr(0, cut));
        size_t whole = 0;
        while (whole < ends.size() && size_t(ends[whole]) <= cut) ++whole;
        SpoolReader reader;
        ASSERT_TRUE(reader.open(node.path("bundle.kiv"), log));
        SpoolRecord r;
        std::vector<SpoolRecord> got;
        SpoolReader::Result result;
        while ((result = reader.read(r)) == SpoolReader::Result::Record) got.push_back(r);
        ASSERT_EQ(whole, got.size());
        const bool boundary = cut == 0 || cut == kMark || std::count(ends.begin(), ends.end(), long(cut)) > 0;
        EXPECT_EQ(boundary ? SpoolReader::Result::End : SpoolReader::Result::Damaged, result);
        if (!boundary) {
            // The cut-off tail, known as such, and nothing after it.
            EXPECT_EQ(whole ? ends[whole - 1] : long(cut < kMark ? 0 : kMark), reader.damaged_from());
            EXPECT_EQ(long(cut), reader.damaged_to());
            EXPECT_TRUE(reader.torn());
            EXPECT_EQ(SpoolReader::Result::End, reader.read(r));
        }
        if (whole >= 1) {
            EXPECT_EQ(RecordKind::StoredMessage, got[0].kind);
            EXPECT_EQ("/mail/1.msg", got[0].source);
            EXPECT_STREQ("One", got[0].names.to);
            EXPECT_EQ("text one\r", got[0].text);
        }
        if (whole >= 3) {
            EXPECT_EQ(RecordKind::PacketMessage, got[1].kind);
            EXPECT_EQ("/out/x.out", got[1].source);
            EXPECT_EQ(RecordKind::PacketDone, got[2].kind);
            EXPECT_EQ(1234567890123ull, got[2].packet_size);
        }
        if (whole == 4) { EXPECT_EQ("the third text\r\x01Via x", got[3].text); }
        reader.close();
    }
}

// A changed byte anywhere in a record (a torn or zero-filled block after a
// power cut) fails its check: that record and all after it are not read.
TEST(SpoolReader, AChangedByteFailsTheCheck) {
    test::TempNode node;
    Log log;
    long first_end = 0;
    {
        SpoolWriter spool(node.path("full.kiv"), log);
        spool.append_record(sample_header(), names("One", "A", "first"), "text one\r");
        first_end = spool.offset();
        spool.append_record(sample_header(), names("Two", "B", "second"), "text two\r");
        spool.close();
    }
    const std::string full = node.read("full.kiv");
    for (size_t at = size_t(first_end); at < full.size(); ++at) {
        std::string bad = full;
        bad[at] = char(bad[at] ^ 0x20);
        node.write("bundle.kiv", bad);
        SpoolReader reader;
        ASSERT_TRUE(reader.open(node.path("bundle.kiv"), log));
        SpoolRecord r;
        ASSERT_EQ(SpoolReader::Result::Record, reader.read(r));
        EXPECT_EQ(SpoolReader::Result::Damaged, reader.read(r)) << "byte " << at;
    }
    node.write("bundle.kiv", std::string(full.size(), '\0'));   // not a spool at all
    SpoolReader reader;
    ASSERT_TRUE(reader.open(node.path("bundle.kiv"), log));
    SpoolRecord r;
    EXPECT_EQ(SpoolReader::Result::Damaged, reader.read(r));
}

// Passes over one spool: a filter leaves the records it does not want
// undecoded, records of every size (across the reader's 64 KB buffer) come
// back whole, and a damaged record is reported again on a pass that seeks
// back to it, while the whole records around it are read each time.
TEST(SpoolReader, PassesWithAFilterReadEveryRecordAndEveryDamage) {
    test::TempNode node;
    Log log;
    std::vector<std::string> texts;
    std::vector<long> starts;
    {
        SpoolWriter spool(node.path("bundle.kiv"), log);
        for (int i = 0; i < 120; ++i) {
            PackedMessageHeader h = sample_header();
            h.dest_node = int16_t(i);
            texts.push_back(std::string(size_t(i * 997 % 70000), char('a' + i % 26)) + "\r");
            starts.push_back(spool.offset());
            spool.append_record(h, names("To " + std::to_string(i), "F", "s"), texts.back());
        }
        spool.close();
    }
    std::string raw = node.read("bundle.kiv");
    const size_t bad = size_t(starts[77]) + 40;   // inside record 77's name block
    raw[bad] = char(raw[bad] ^ 1);
    node.write("bundle.kiv", raw);

    struct Odd final : RecordFilter {
        int asked = 0;
        bool wants(const SpoolRecord& r) override {
            ++asked;
            return r.header.dest_node % 2 == 1;
        }
    } odd;
    SpoolReader reader;
    ASSERT_TRUE(reader.open(node.path("bundle.kiv"), log));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        ASSERT_TRUE(reader.seek(starts[pass == 0 ? 0 : 50]));
        std::vector<int> read, skipped;
        int damaged = 0;
        SpoolRecord r;
        SpoolReader::Result result;
        while ((result = reader.read(r, &odd)) != SpoolReader::Result::End) {
            if (result == SpoolReader::Result::Damaged) {
                ++damaged;
                EXPECT_EQ(starts[77], reader.damaged_from());
                EXPECT_EQ(starts[78], reader.damaged_to());
                EXPECT_FALSE(reader.torn());
            } else if (result == SpoolReader::Result::Skipped) {
                skipped.push_back(r.header.dest_node);
            } else {
                read.push_back(r.header.dest_node);
                EXPECT_EQ(texts[size_t(r.header.dest_node)], r.text);
                EXPECT_EQ("To " + std::to_string(r.header.dest_node), std::string(r.names.to));
            }
        }
        EXPECT_EQ(1, damaged);
        const int first = pass == 0 ? 0 : 50;
        std::vector<int> want_read, want_skipped;
        for (int i = first; i < 120; ++i)
            if (i != 77) (i % 2 ? want_read : want_skipped).push_back(i);
        EXPECT_EQ(want_read, read);
        EXPECT_EQ(want_skipped, skipped);
    }
    EXPECT_EQ(119 + 69, odd.asked);
}

// A record whose check word holds but whose body is no record vouches for
// nothing inside it: after a resync into it, each record found there is
// checked on its own, so bytes shaped like a record are damage, not a mark.
TEST(SpoolReader, ACheckedButMalformedRecordVouchesForNothingInsideIt) {
    test::TempNode node;
    Log log;
    {
        SpoolWriter spool(node.path("two.kiv"), log);
        spool.append_record(sample_header(), names("In", "A", "inner"), "inner\r");
        spool.append_record(sample_header(), names("After", "B", "after"), "after\r");
        spool.close();
    }
    const std::string two = node.read("two.kiv");
    SpoolReader probe;
    ASSERT_TRUE(probe.open(node.path("two.kiv"), log));
    SpoolRecord r;
    ASSERT_EQ(SpoolReader::Result::Record, probe.read(r));
    const size_t split = size_t(probe.offset());
    probe.close();
    const std::string inner = two.substr(kMark, split - kMark), after = two.substr(split);

    auto u32 = [](uint32_t v) {
        std::string s(4, '\0');
        for (int n = 0; n < 4; ++n) s[size_t(n)] = char(v >> (8 * n));
        return s;
    };
    auto check = [](const std::string& s) { return spool_check(reinterpret_cast<const unsigned char*>(s.data()), s.size()); };
    // An end mark of a packet in shape, with a wrong check word.
    std::string fake = u32(3 + 8) + std::string("\x03\x00\x00", 3) + std::string(8, '\x05');
    fake += u32(check(fake) ^ 1);
    // A record of no known kind that holds both, with a right check word.
    const std::string body = std::string("\x09\x00\x00", 3) + inner + fake;
    std::string outer = u32(uint32_t(body.size())) + body;
    outer += u32(check(outer));
    const size_t outer_at = kMark, inner_at = outer_at + 4 + 3, fake_at = inner_at + inner.size();
    node.write("bundle.kiv", two.substr(0, kMark) + outer + after);

    SpoolReader reader;
    ASSERT_TRUE(reader.open(node.path("bundle.kiv"), log));
    ASSERT_EQ(SpoolReader::Result::Damaged, reader.read(r));
    EXPECT_EQ(int64_t(outer_at), reader.damaged_from());
    EXPECT_EQ(int64_t(inner_at), reader.damaged_to());
    ASSERT_EQ(SpoolReader::Result::Record, reader.read(r));
    EXPECT_EQ("inner\r", r.text);
    ASSERT_EQ(SpoolReader::Result::Damaged, reader.read(r)) << "bytes shaped like a record taken unchecked";
    EXPECT_EQ(int64_t(fake_at), reader.damaged_from());
    EXPECT_EQ(int64_t(kMark + outer.size()), reader.damaged_to());
    ASSERT_EQ(SpoolReader::Result::Record, reader.read(r));
    EXPECT_EQ("after\r", r.text);
    EXPECT_EQ(SpoolReader::Result::End, reader.read(r));
}

// Resuming at an offset the reader gave, and a writer dropping the records
// of a packet it could not finish, while another writer's spool goes on.
TEST(SpoolReader, ResumesAtARecordAndWritersContinueOneSpool) {
    test::TempNode node;
    Log log;
    long second = 0;
    {
        SpoolWriter first(node.path("bundle.kiv"), log);
        first.append_record(sample_header(), names("One", "A", "1"), "one");
        first.close();
        SpoolWriter more(node.path("bundle.kiv"), log);
        more.append_record(sample_header(), names("Two", "B", "2"), "two");
        second = more.offset();
        more.append_message(RecordKind::PacketMessage, "p", sample_header(), names("X", "X", "X"), "dropped");
        more.sync();
        more.truncate_to(second);
        more.append_record(sample_header(), names("Three", "C", "3"), "three");
        more.close();
    }
    test::Spool decoded = test::decode_spool(node.read("bundle.kiv"));
    ASSERT_TRUE(decoded.ok) << decoded.error;
    ASSERT_EQ(3u, decoded.records.size());
    EXPECT_EQ("3", decoded.records[2].subject);
    SpoolReader reader;
    ASSERT_TRUE(reader.open(node.path("bundle.kiv"), log));
    ASSERT_TRUE(reader.seek(second));
    SpoolRecord r;
    ASSERT_EQ(SpoolReader::Result::Record, reader.read(r));
    EXPECT_EQ("three", r.text);
    EXPECT_EQ(SpoolReader::Result::End, reader.read(r));
}

// A spool packed whole ends in a record naming the system's start; only a
// whole such record at the very end counts, and readers pass over it.
TEST(SpoolReader, ASettleRecordEndsASpoolAndIsNoMessage) {
    test::TempNode node;
    Log log;
    const std::string spool = node.path("sent.kiv");
    const std::string boot = "5ace0749-b83b-410f-b146-b0c576e5452c";
    {
        SpoolWriter writer(spool, log);
        writer.append_record(sample_header(), names("One", "A", "1"), "one");
        writer.close();
    }
    EXPECT_EQ("", settle_record_of(spool));
    ASSERT_TRUE(append_settle_record(spool, boot));
    EXPECT_EQ(boot, settle_record_of(spool));
    const std::string whole = node.read("sent.kiv");
    EXPECT_EQ(boot, test::decode_spool(whole).settled_by);

    SpoolReader reader;
    ASSERT_TRUE(reader.open(spool, log));
    SpoolRecord r;
    ASSERT_EQ(SpoolReader::Result::Record, reader.read(r));
    ASSERT_EQ(SpoolReader::Result::Record, reader.read(r));
    EXPECT_EQ(RecordKind::Settle, r.kind);
    EXPECT_EQ(boot, r.source);
    EXPECT_EQ(SpoolReader::Result::End, reader.read(r));
    reader.close();
    PackedMessageHeader h;
    NameBlock n;
    std::string text;
    ASSERT_TRUE(reader.open(spool, log));
    ASSERT_TRUE(reader.next(h, n, text));
    EXPECT_EQ("one", text);
    EXPECT_FALSE(reader.next(h, n, text));
    reader.close();

    // A changed byte anywhere in it, or a record cut short: no boot id.
    for (size_t at = whole.size() - kSettleRecordSize; at < whole.size(); ++at) {
        std::string bad = whole;
        bad[at] = char(bad[at] ^ 0x01);
        node.write("sent.kiv", bad);
        EXPECT_EQ("", settle_record_of(spool)) << "byte " << at;
    }
    node.write("sent.kiv", whole.substr(0, whole.size() - 1));
    EXPECT_EQ("", settle_record_of(spool));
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
