// Stored-message header layout and the kludge reader.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "netmail/message.h"
#include "platform/platform.h"
#include "support/message.h"
#include "support/node.h"

namespace {

// Fills in just the two settings these tests vary: the main address, whose zone is the default for
// a message and which is searched for in Via lines, and the loop check switch.
Settings settings_for(FtnAddress main, bool loop_check) {
    Settings s;
    s.addresses[0] = main;
    s.loop_check = loop_check ? 1 : 0;
    return s;
}

// ---------------------------------------------------------------- header

TEST(MessageHeader, RoundTripKeepsEveryByte) {
    // A pattern with no NUL in the three name fields (full width) and one
    // inside the date field, so both forms of string field are covered.
    unsigned char raw[kMessageHeaderSize];
    // As 37 is odd, the values do not repeat within 256 bytes, so a byte moved to another place is
    // noticed. The single zero falls at offset 145, since 145 * 37 + 11 is 5376, or 21 * 256; that
    // is the second byte of the date field.
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(i * 37 + 11);
    MessageHeader h = decode_message_header(raw);

    // Numbers are stored low byte first. At offset 164 the pattern gives BF and E4, so times_read
    // must be E4BF, or 58559.
    auto le = [&](size_t at) { return uint16_t(raw[at] | raw[at + 1] << 8); };
    struct Field {
        const char* name;
        size_t offset;
        uint16_t value;
    };
    // The signed fields are cast to unsigned, so that the comparison is about the stored bits and
    // not about their sign.
    const Field fields[] = {
        {"times_read", 164, h.times_read},         {"dest_node", 166, uint16_t(h.dest_node)},
        {"orig_node", 168, uint16_t(h.orig_node)}, {"cost", 170, h.cost},
        {"orig_net", 172, uint16_t(h.orig_net)},   {"dest_net", 174, uint16_t(h.dest_net)},
        {"reply_to", 184, h.reply_to},             {"attribute", 186, h.attribute},
        {"next_reply", 188, h.next_reply},
    };
    for (const Field& f : fields) EXPECT_EQ(f.value, le(f.offset)) << f.name;
    EXPECT_EQ(0, std::memcmp(h.from_user_name, raw + 0, 36));
    EXPECT_EQ(0, std::memcmp(h.to_user_name, raw + 36, 36));
    EXPECT_EQ(0, std::memcmp(h.subject, raw + 72, 72));
    // The whole field is compared, so the bytes behind the NUL must survive decoding too.
    EXPECT_EQ(0, std::memcmp(h.date_time, raw + 144, 20));
    EXPECT_EQ(0, std::memcmp(h.reserved, raw + 176, 8));
    // With no NUL in the field, the text stops one short of the width of 36. The last byte is left
    // out of the text but is still kept in the header, as the comparison above shows.
    EXPECT_EQ(35u, field_text(h.from_user_name).size());   // full field: width-1 characters

    unsigned char again[kMessageHeaderSize];
    encode_message_header(h, again);
    EXPECT_EQ(0, std::memcmp(raw, again, sizeof raw));
}

// The numbers are all different, so that two exchanged fields would show. Both -2 and 0x8111 have
// the top bit set: the node has to come back as a signed number, the attribute as an unsigned one.
TEST(MessageHeader, FieldsAtTheirOffsets) {
    test::StoredMessage m;
    m.from = "Max Mustermann";
    m.to = "Erika Musterfrau";
    m.subject = "/var/files/a.zip";
    m.date = "16 Dec 26  10:00:00";
    m.times_read = 3;
    m.dest_node = -2;
    m.orig_node = 52;
    m.cost = 77;
    m.orig_net = 5020;
    m.dest_net = 30000;
    m.reply_to = 9;
    m.attribute = 0x8111;
    m.next_reply = 12;
    std::string bytes = m.encode();
    MessageHeader h = decode_message_header(reinterpret_cast<const unsigned char*>(bytes.data()));
    EXPECT_EQ(m.from, field_text(h.from_user_name));
    EXPECT_EQ(m.to, field_text(h.to_user_name));
    EXPECT_EQ(m.subject, field_text(h.subject));
    EXPECT_EQ(m.date, field_text(h.date_time));
    EXPECT_EQ(3, h.times_read);
    EXPECT_EQ(-2, h.dest_node);
    EXPECT_EQ(52, h.orig_node);
    EXPECT_EQ(77, h.cost);
    EXPECT_EQ(5020, h.orig_net);
    EXPECT_EQ(30000, h.dest_net);
    EXPECT_EQ(9, h.reply_to);
    EXPECT_EQ(0x8111, h.attribute);
    EXPECT_EQ(12, h.next_reply);
}

// ---------------------------------------------------------------- kludges

struct KludgeCase {
    const char* name;
    std::string text;
    FtnAddress main;
    bool loop_check;
    // The expected results from here on. Where no kludge supplies a value, the zones are that of
    // the main address and the points and flags are 0.
    int16_t dest_zone, orig_zone, dest_point, orig_point;
    uint16_t flags;
    bool loop;
};

// Zone 3 differs from the zones 2 and 1 in the INTL cases, so a default cannot be mistaken for a
// value that was read.
const FtnAddress kMain{3, 100, 200, 0};

// A literal with embedded NULs, whole.
template <size_t N>
std::string literal(const char (&text)[N]) {
    // The array size counts the NUL that ends the literal, hence one less. A string made from the
    // pointer alone would stop at the first embedded NUL.
    return std::string(text, N - 1);
}
// The new form has the address before the program name, the old form after it; a loop must be
// recognised in both.
const std::string kNewVia = "\x01Via 3:100/200.0 @20261216.100000 Kiv v0.93k/LNX";
const std::string kOldVia = "\x01Via Kiv v0.93k/LNX at 3:100/200.0, Wed 16 Dec 2026 10:00 UTC";

// INTL changes the zones only if its numbers can be read in full: "2:50/60.1" stops at the point
// after three numbers, and both zones keep their default. A later TOPT replaces an earlier one,
// with 0 if letters follow, but one at the very end of the text leaves the value alone. For FLAGS,
// DIR is 0x04, IMM 0x08 and LOK 0x10, so "DIR LOK" gives 0x14.
std::vector<KludgeCase> kludge_cases() {
    using std::string;
    // Via counts as a loop when both Kiv and the exact main address lie within the bytes read,
    // which a line feed ends but a bare CR does not. In the block boundary case 4093 letters put
    // the prefix at offsets 4093 to 4098, across 4096. The literals are split before FMPT and
    // FLAGS because F is a hexadecimal digit and would otherwise become part of the escape.
    return {
        {"no kludges", "Hello\rWorld\r", kMain, true, 3, 3, 0, 0, 0, false},
        {"empty text", "", kMain, true, 3, 3, 0, 0, 0, false},
        {"intl", "\x01INTL 2:50/60 1:20/30\rHi\r", kMain, false, 2, 1, 0, 0, 0, false},
        {"intl extra blanks", "\x01INTL   2:50/60    1:20/30\r", kMain, false, 2, 1, 0, 0, 0, false},
        {"intl dest point converts three", "\x01INTL 2:50/60.1 1:20/30\r", kMain, false, 3, 3, 0, 0, 0, false},
        {"intl two addresses missing", "\x01INTL 2:50/60\r", kMain, false, 3, 3, 0, 0, 0, false},
        {"intl letters", "\x01INTL abc\r", kMain, false, 3, 3, 0, 0, 0, false},
        {"intl then topt mid-line", "\x01INTL 2:50/60 1:20/30 \x01TOPT 7\r", kMain, false, 2, 1, 7, 0, 0, false},
        {"topt", "\x01TOPT 7\r", kMain, false, 3, 3, 7, 0, 0, false},
        {"topt letter gives 0", "\x01TOPT 5\r\x01TOPT x\r", kMain, false, 3, 3, 0, 0, 0, false},
        {"topt without blank not seen", "\x01TOPT 5\r\x01TOPT\r 7\r", kMain, false, 3, 3, 5, 0, 0, false},
        {"topt at end keeps value", "\x01TOPT 5\r\x01TOPT ", kMain, false, 3, 3, 5, 0, 0, false},
        {"topt skips line end, next kludge still seen", "\x01TOPT \r\x01" "FMPT 4\r", kMain, false, 3, 3, 0, 4, 0,
         false},
        {"fmpt signed", "\x01" "FMPT -4\r\x01TOPT +12\r", kMain, false, 3, 3, 12, -4, 0, false},
        {"prefix in mid-line", "see \x01" "FMPT 3 here\r", kMain, false, 3, 3, 0, 3, 0, false},
        {"case matters for kludges", "\x01topt 7\r\x01Intl 2:50/60 1:20/30\r", kMain, false, 3, 3, 0, 0, 0, false},
        {"nul ends the text", literal("Hi\0\x01TOPT 5\r"), kMain, false, 3, 3, 0, 0, 0, false},
        {"flags dir lok", "\x01" "FLAGS DIR LOK\r", kMain, false, 3, 3, 0, 0, 0x14, false},
        {"flags lower case", "\x01" "FLAGS dir\r", kMain, false, 3, 3, 0, 0, 0x04, false},
        {"flags comma stops", "\x01" "FLAGS DIR,IMM\r", kMain, false, 3, 3, 0, 0, 0x04, false},
        {"flags unknown token first", "\x01" "FLAGS CFM DIR\r", kMain, false, 3, 3, 0, 0, 0x04, false},
        {"flags all", "\x01" "FLAGS KFS TFS IMM DIR LOK", kMain, false, 3, 3, 0, 0, 0x1f, false},
        {"flags short at end", "\x01" "FLAGS DI", kMain, false, 3, 3, 0, 0, 0, false},
        {"flags drop byte then kludge", "\x01" "FLAGS IMM\r\x01TOPT 2\r", kMain, false, 3, 3, 2, 0, 0x08, false},
        {"via new style loops", "Hi\r" + kNewVia, kMain, true, 3, 3, 0, 0, 0, true},
        {"via old style loops", "Hi\r" + kOldVia, kMain, true, 3, 3, 0, 0, 0, true},
        {"via without loopcheck", "Hi\r" + kNewVia, kMain, false, 3, 3, 0, 0, 0, false},
        {"via other system", "Hi\r" + kNewVia, FtnAddress{3, 100, 201, 0}, true, 3, 3, 0, 0, 0, false},
        {"via without Kiv", "\x01Via 3:100/200.0 @20261216.100000 Other 1.0\r", kMain, true, 3, 3, 0, 0, 0, false},
        {"VIA upper case not seen", "\x01VIA 3:100/200.0 Kiv\r", kMain, true, 3, 3, 0, 0, 0, false},
        {"via lower case not seen", "\x01via 3:100/200.0 Kiv\r", kMain, true, 3, 3, 0, 0, 0, false},
        {"via longer zone is another address", "\x01Via 13:100/200.0 @20261216.100000 Kiv\r", kMain, true, 3, 3, 0, 0,
         0, false},
        {"via longer point is another address", "\x01Via 3:100/200.01 @20261216.100000 Kiv\r", kMain, true, 3, 3, 0,
         0, 0, false},
        {"via runs over bare CR into next line", "\x01Via Kiv\rat 3:100/200.0\r", kMain, true, 3, 3, 0, 0, 0, true},
        {"via stops at line feed", "\x01Via Kiv\nat 3:100/200.0\r", kMain, true, 3, 3, 0, 0, 0, false},
        {"via read is 127 bytes", "\x01Via Kiv" + string(130, ' ') + "3:100/200.0\r", kMain, true, 3, 3, 0, 0, 0,
         false},
        {"via then nul ends scan", literal("\x01Via Kiv 3:100/200.0\0\x01TOPT 5\r"), kMain, true, 3, 3, 0, 0, 0,
         true},
        {"kludges without numbers", "\x01INTL \x01TOPT \x01" "FMPT \x01" "FLAGS \r", kMain, false, 3, 3, 0, 0, 0,
         false},
        // Long runs of plain text are passed over in bulk; kludges after
        // them, and a prefix split across the file reader's 4096-byte blocks,
        // are still seen, and a NUL after them still ends the text.
        {"kludges after long plain text",
         string(5000, 'x') + "\x01TOPT 7\r" + string(5000, 'y') + "\x01INTL 2:50/60 1:20/30\r", kMain, false, 2, 1, 7,
         0, 0, false},
        {"prefix across a block boundary", string(4093, 'x') + "\x01" "FMPT 3\r", kMain, false, 3, 3, 0, 3, 0, false},
        {"nul after long plain text", string(6000, 'a') + literal("\0\x01TOPT 5\r"), kMain, false, 3, 3, 0, 0, 0,
         false},
    };
}

// The same expectations serve both ways of reading; the trace names the one that failed. The
// result must be valid even for an empty text or one without kludges.
void expect_result(const KludgeCase& c, const KludgeInfo& info, const char* how) {
    SCOPED_TRACE(std::string(c.name) + " (" + how + ")");
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(c.dest_zone, info.dest_zone);
    EXPECT_EQ(c.orig_zone, info.orig_zone);
    EXPECT_EQ(c.dest_point, info.dest_point);
    EXPECT_EQ(c.orig_point, info.orig_point);
    EXPECT_EQ(c.flags, info.kludge_flags);
    EXPECT_EQ(c.loop, info.loop_detected);
}

// Runs every case through both forms of read_kludges, so that the reader working in blocks cannot
// drift away from the one working in memory.
TEST(ReadKludges, TableInMemoryAndFromFile) {
    test::TempNode node;
    for (const KludgeCase& c : kludge_cases()) {
        Settings s = settings_for(c.main, c.loop_check);

        KludgeInfo in_memory;
        in_memory.dest_point = 99;   // defaults must be set first
        in_memory.kludge_flags = 0xffff;
        in_memory.loop_detected = true;
        read_kludges(c.text.data(), c.text.size(), s, in_memory);
        expect_result(c, in_memory, "memory");

        // From a file positioned after a header, as the processor and the
        // packer hold it; the position must come back.
        std::string file_bytes = std::string(190, 'H') + c.text;
        // The 190 filler bytes take the place of a header. They are not decoded, so their content
        // does not matter.
        node.write("k.msg", file_bytes);
        platform::File f;
        ASSERT_TRUE(f.open(node.path("k.msg"), "rb"));
        ASSERT_TRUE(f.seek(190, SEEK_SET));
        KludgeInfo from_file;
        from_file.dest_point = 99;
        read_kludges(f, s, from_file);
        expect_result(c, from_file, "file");
        EXPECT_EQ(190, f.tell()) << c.name;
        // Going back one byte must find the last filler byte, which shows that the file can still
        // be used after the scan. A failed seek gives -1, which cannot equal the letter.
        EXPECT_EQ('H', f.seek(189, SEEK_SET) ? f.get_byte() : -1);
    }
}

// For the first texts it is enough that the reader returns with a valid result; what it finds in
// them is not checked.
TEST(ReadKludges, HostileTextsNeverCrash) {
    Settings s = settings_for(kMain, true);
    std::mt19937 random(7);
    std::vector<std::string> texts;
    // A megabyte of random bytes, and a megabyte dense with kludge prefixes
    // followed by random bytes (long numbers, sign runs, cut prefixes).
    std::string noise(1 << 20, '\0');
    // The values run from 1 to 255, because a NUL would end the text and leave the rest of the
    // megabyte unread.
    for (char& c : noise) c = char(random() % 255 + 1);
    texts.push_back(noise);
    const char* prefixes[] = {"\x01INTL ", "\x01TOPT ", "\x01" "FMPT ", "\x01Via", "\x01" "FLAGS ", "\x01"};
    std::string dense;
    while (dense.size() < (1u << 20)) {
        dense += prefixes[random() % 6];
        for (int n = int(random() % 12); n > 0; --n) dense += "0123456789-+ :/.\r\nKivLOK"[random() % 25];
    }
    texts.push_back(dense);
    texts.push_back("\x01TOPT 99999999999999999999999999999\r\x01" "FMPT -70000\r");
    // A single Via with a megabyte behind it and no line end, against the limit of 127 bytes for
    // what is read of such a line.
    texts.push_back(std::string("\x01Via", 4) + std::string(1 << 20, 'K'));
    for (const std::string& t : texts) {
        KludgeInfo info;
        read_kludges(t.data(), t.size(), s, info);
        EXPECT_TRUE(info.valid);
    }
    // The numbers are stored as 16-bit values, as formatted input does.
    KludgeInfo info;
    // Index 2 is the text with the two oversized numbers, so the order in which the texts were
    // added matters.
    std::string t = texts[2];
    read_kludges(t.data(), t.size(), s, info);
    // The largest long has its low 16 bits all set, which is -1 as a signed 16-bit value. For the
    // other number the cut gives -70000 + 65536, or -4464.
    EXPECT_EQ(-1, info.dest_point);            // saturated long cut to 16 bits
    EXPECT_EQ(int16_t(-70000), info.orig_point);
}

}  // namespace
