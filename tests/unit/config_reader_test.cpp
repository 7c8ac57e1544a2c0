// The configuration file reader: every keyword, its reports with their line
// numbers, the line form and malformed files.
#include "config/config_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>

#include "platform/platform.h"
#include "support/node.h"

namespace {

// What one call of read_config yields. The reports are cut out of the log without the echoed
// source line, so a test can compare them as a whole list, and their number can be checked against
// settings.error_count, which the reader keeps by itself.
struct ReadResult {
    Settings settings;
    std::vector<std::string> reports;   // "line: text"
    std::string log;
    std::string console;
};

// Writes text as config.kiv in node ("{D}" stands for the node directory),
// reads it and collects the reports from the log.
ReadResult read_config(const test::TempNode& node, std::string text) {
    // The search starts from the beginning after every replacement, so the loop ends because a
    // directory name does not itself contain "{D}".
    for (size_t at; (at = text.find("{D}")) != std::string::npos;) text.replace(at, 3, node.dir());
    node.write("config.kiv", text);
    // Tests call this repeatedly with one node. The old log goes first, so that r.log and the
    // reports belong to this read alone.
    node.remove("kiv.log");
    ReadResult r;
    r.settings.config_path = node.path("config.kiv");
    Log log;
    EXPECT_TRUE(log.open(node.path("kiv.log")));
    // Both captures must be running before the reader starts, and each has to be fetched below
    // before the next call can start it again.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    read_config_file(r.settings, log);
    // Reports come on the error output, the parser's ALARM on the console.
    r.console = test::lf_lines(testing::internal::GetCapturedStdout());
    // The two outputs are joined one after the other, so their order in time is lost: whatever the
    // parser printed stands before the reports.
    r.console += test::lf_lines(testing::internal::GetCapturedStderr());
    // Closed before it is read back, so that the result does not depend on output still waiting in
    // a buffer.
    log.close();
    r.log = test::lf_lines(node.read("kiv.log"));
    // A report begins with a line end, which is part of the pattern searched for. Moving past the
    // pattern leaves the position at the line number and lets the next search find the following
    // report.
    const std::string head = "\n " KIV_MARK_ERROR " Config file error at line ";
    for (size_t at = 0; (at = r.log.find(head, at)) != std::string::npos;) {
        at += head.size();
        size_t colon = r.log.find(" : ", at), end = r.log.find('\n', at);
        // The three characters of " : " are skipped and the text runs to the line end, so "2 :
        // Undefined keyword" is collected as "2: Undefined keyword".
        r.reports.push_back(r.log.substr(at, colon - at) + ": " + r.log.substr(colon + 3, end - colon - 3));
    }
    return r;
}

// Expected paths need the same conversion as the stored ones, because the temporary directory may
// have lower-case letters in its name.
std::string upper(const std::string& s) { return upper_ascii(s); }

// The first line is valid, which shows that the number in the report counts lines and not errors.
// The echoed line keeps its tab, its run of blanks and its remark, so it is the text before
// normalising. As the console result joins both outputs, the comparison also shows that nothing
// else was printed.
TEST(ConfigReader, ReportFormatGoesToLogAndErrorOutputAndCounts) {
    test::TempNode node;
    ReadResult r = read_config(node, "STUPID\n\tBOGUS   word ; remark\r\n");
    // The report, then the line it is about as it was read.
    const std::string line = "\n " KIV_MARK_ERROR " Config file error at line 2 : Undefined keyword\n   \tBOGUS   word ; remark\n";
    EXPECT_EQ(r.log, line);
    EXPECT_EQ(r.console, line);
    EXPECT_EQ(r.settings.error_count, 1);
}

// One configuration text with the exact list of reports it must give, in order. The check receives
// the node directory, which is what "{D}" became in the text; without a check the reports and the
// error count are still compared.
struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> reports;
    std::function<void(const Settings&, const std::string& dir)> check;
};

// The cases share one node, but each is read into new Settings, so no value passes from one case
// to the next. The three directories must exist first: BADMAIL, FILEPATH and the MOVE keywords
// report a path that is not there, while the NETMAIL and OUTBOUND paths used below are missing and
// are accepted without a report.
TEST(ConfigReader, KeywordTable) {
    test::TempNode node;
    node.mkdir("files");
    node.mkdir("bad");
    node.mkdir("moved");
    const std::vector<Case> cases = {
        {"defaults", "", {}, [](const Settings& s, auto&) {
             // These are the values that stay when a keyword is absent. Note that scan_info starts
             // at 1 and is switched off by STUPID, whereas the four switches added up below start
             // at 0.
             EXPECT_EQ(s.scan_info, 1);
             EXPECT_EQ(s.packet_type, 39);
             EXPECT_EQ(s.max_arc_size, 300);
             EXPECT_EQ(s.kill_sent, 0);
             EXPECT_EQ(s.demo_mode + s.no_names + s.new_via_style + s.loop_check, 0);
             EXPECT_TRUE(s.netmail_folders.empty());
             EXPECT_EQ(s.addresses[0], (FtnAddress{0, 0, 0, 0}));
         }},
        {"paths upper-cased, final separator dropped, comment cut",
         "NETMAIL /fido/mail/\nNetmail /fido/Other\nOUTBOUND /fido/out ; remark\nHOLD\t/fido/hold//\n"
         "NODELIST /fido/nodelist/nodelist\nROUTEFILE my/route.rte/\n",
         {}, [](const Settings& s, auto&) {
             // NETMAIL may be repeated and collects its folders in file order, unlike the single
             // paths, where a second line replaces the first and is reported.
             EXPECT_EQ(s.netmail_folders, (std::vector<std::string>{"/FIDO/MAIL", "/FIDO/OTHER"}));
             EXPECT_EQ(s.outbound_path, "/FIDO/OUT");
             EXPECT_EQ(s.hold_path, "/FIDO/HOLD/");   // one separator only
             EXPECT_EQ(s.nodelist_path, "/FIDO/NODELIST/NODELIST");
             EXPECT_EQ(s.route_path, "MY/ROUTE.RTE/");   // as written, upper case, not trimmed
         }},
        {"switches ignore words after them", "STUPID x\nDEMOMODE\nnewviastyle\nLOOPCHECK y z\nNONAMES\nLOGFILE x.log\n",
         {}, [](const Settings& s, auto&) {
             // LOGFILE has no value to check here; it stands in the text to show that the reader
             // knows the keyword and gives no report for it.
             EXPECT_EQ(s.scan_info, 0);
             EXPECT_EQ(s.demo_mode, 1);
             EXPECT_EQ(s.new_via_style, 1);
             EXPECT_EQ(s.loop_check, 1);
             EXPECT_EQ(s.no_names, 1);
         }},
        {"undefined keywords", "FOO\n; only a comment\n   \n\tBAR baz\nNETMAILS x\n",
         {"1: Undefined keyword", "4: Undefined keyword", "5: Undefined keyword"}, nullptr},
        {"repeated single paths keep the later value",
         "OUTBOUND /a\nOUTBOUND /b\nNODELIST /a\nNODELIST /b\nHOLD /a\nHOLD /b\n",
         {"2: More than one OUTBOUND path", "4: More than one NODELIST path", "6: More than one HOLD path"},
         [](const Settings& s, auto&) {
             EXPECT_EQ(s.outbound_path, "/B");
             EXPECT_EQ(s.nodelist_path, "/B");
             EXPECT_EQ(s.hold_path, "/B");
         }},
        {"badmail", "BADMAIL {D}/bad/\nBADMAIL {D}/missing\n",
         {"2: More than one BADMAIL path", "2: Invalid BADMAIL path"},
         [](const Settings& s, const std::string& d) { EXPECT_EQ(s.badmail_path, upper(d + "/missing")); }},
        {"filepath", "FILEPATH {D}/files\nFILEPATH {D}/nope\n" + [] {
             std::string more;
             for (int i = 0; i < 9; ++i) more += "FILEPATH {D}/files\n";
             return more;
         }(),
         {"2: Invalid FilePath", "11: Too many FilePath lines"},
         [](const Settings& s, const std::string& d) {
             // The size is asserted rather than expected, because the entries read next would not
             // exist if it were smaller.
             ASSERT_EQ(s.file_paths.size(), 10u);
             EXPECT_EQ(s.file_paths[0], upper(d + "/files"));
             EXPECT_EQ(s.file_paths[1], upper(d + "/nope"));   // stays stored
         }},
        {"netmail limit", [] {
             std::string t;
             for (int i = 1; i <= 21; ++i) t += "NETMAIL /m" + std::to_string(i) + "\n";
             return t;
         }(),
         {"21: Too many NETMAIL folders"},
         [](const Settings& s, auto&) {
             ASSERT_EQ(s.netmail_folders.size(), 20u);
             // The last place still holds the twentieth folder, so the surplus line is dropped and
             // does not replace an entry.
             EXPECT_EQ(s.netmail_folders[19], "/M20");
         }},
        {"killsent alone means all", "KILLSENT\n", {}, [](const Settings& s, auto&) { EXPECT_EQ(s.kill_sent, 3); }},
        {"killsent words", "KILLSENT local\n", {}, [](const Settings& s, auto&) { EXPECT_EQ(s.kill_sent, 2); }},
        {"killsent transit", "KILLSENT Transit\n", {}, [](const Settings& s, auto&) { EXPECT_EQ(s.kill_sent, 1); }},
        {"killsent none after all", "KILLSENT ALL\nKILLSENT none\n", {},
         [](const Settings& s, auto&) { EXPECT_EQ(s.kill_sent, 0); }},
        {"killsent two words", "KILLSENT LOCAL\nKILLSENT LOCAL TRANSIT\n", {"2: LOCAL/TRANSIT/ALL/NONE expected"},
         [](const Settings& s, auto&) { EXPECT_EQ(s.kill_sent, 2); }},
        {"pkttype other number gives 1", "PKTTYPE 2\n", {}, [](const Settings& s, auto&) { EXPECT_EQ(s.packet_type, 1); }},
        {"pkttype 48 with trailing text", "PKTTYPE 48xyz\n", {},
         [](const Settings& s, auto&) { EXPECT_EQ(s.packet_type, 48); }},
        {"pkttype beyond 16 bits does not wrap to 39", "PKTTYPE 65575\n", {},
         [](const Settings& s, auto&) { EXPECT_EQ(s.packet_type, 1); }},
        {"pkttype without number", "PKTTYPE 45\nPKTTYPE\nPKTTYPE type2\nPKTTYPE -\n",
         {"2: Bad packet type", "3: Bad packet type", "4: Bad packet type"},
         [](const Settings& s, auto&) { EXPECT_EQ(s.packet_type, 45); }},
        {"maxarcsize", "MAXARCSIZE -5k\n", {}, [](const Settings& s, auto&) { EXPECT_EQ(s.max_arc_size, -5); }},
        {"maxarcsize beyond 32 bits is held at the limit", "MAXARCSIZE 99999999999999999999\n", {},
         [](const Settings& s, auto&) { EXPECT_EQ(s.max_arc_size, INT_MAX); }},
        {"maxarcsize without number", "MAXARCSIZE big\n", {"1: Invalid ARC length"},
         [](const Settings& s, auto&) { EXPECT_EQ(s.max_arc_size, 300); }},
        {"addresses, later ones take defaults from the main address",
         "ADDRESS 1:123/45.0 extra words\nADDRESS 200/7.0\nADDRESS 7.1\n", {},
         [](const Settings& s, auto&) {
             // Missing parts come from the main address, not from the line before. "200/7.0" takes
             // zone 1, and "7.1" takes zone 1 and net 123, although the preceding address has net
             // 200.
             EXPECT_EQ(s.addresses[0], (FtnAddress{1, 123, 45, 0}));
             EXPECT_EQ(s.addresses[1], (FtnAddress{1, 200, 7, 0}));
             EXPECT_EQ(s.addresses[2], (FtnAddress{1, 123, 7, 1}));
         }},
        {"address faults", "ADDRESS 1:123/45\nADDRESS net5\nADDRESS\nADDRESS 2:99999/1.0\nADDRESS 1:2/3.*\n",
         {"1: 4D address required", "2: Bad address", "3: Bad address", "4: Bad address", "5: 4D address required"},
         nullptr},
        {"wildcards and signs make no own address",
         "ADDRESS *.0\nADDRESS 2:5020/52.0\nADDRESS 2:*/5.0\nADDRESS 2:5020/*.0\nADDRESS 3:*\nADDRESS 2:5020/52.-3\n"
         "ADDRESS 2:5020/52.+1\n",
         {"1: 4D address required", "3: 4D address required", "4: 4D address required", "5: 4D address required",
          "6: Bad address", "7: Bad address"},
         nullptr},
        {"an address with net 0 leaves its entry free", "ADDRESS 0:0/0.0\nADDRESS 2:5020/52.0\n", {},
         [](const Settings& s, auto&) {
             EXPECT_EQ(s.addresses[0], (FtnAddress{2, 5020, 52, 0}));
             EXPECT_EQ(s.addresses[1].net, 0);
         }},
        {"address limit", [] {
             std::string t;
             for (int i = 1; i <= 33; ++i) t += "ADDRESS 2:5020/" + std::to_string(i) + ".0\n";
             return t;
         }(),
         {"33: Too many Address lines"},
         [](const Settings& s, auto&) { EXPECT_EQ(s.addresses[31], (FtnAddress{2, 5020, 32, 0})); }},
        {"move rules", "MOVEFROM {D}/moved/ a b c d e f g h i\nMOVETO {D}/moved x y z 1 2 3 4 5 6 7\n"
                       "MOVESUBJ {D}/gone pat\nMOVETRANSIT\nmovesubj {D}/MOVED Hello_World\n",
         {"2: Too many wildcards", "3: MOVE path invalid", "4: MOVE path invalid"},
         [](const Settings& s, const std::string& d) {
             ASSERT_EQ(s.move_rules.size(), 5u);   // counted in every case
             const MoveRule& r = s.move_rules[0];
             // The types follow the keywords: 1 for MOVEFROM, 2 for MOVETO, 3 for MOVESUBJ and 4
             // for MOVETRANSIT.
             EXPECT_EQ(r.rule_type, 1);
             EXPECT_EQ(r.folder, upper(d + "/moved"));
             // The words a to i are exactly nine, the most a rule may have, and give no report.
             // The element after them must stay empty.
             EXPECT_EQ(r.pattern_count, 9);
             EXPECT_EQ(r.patterns[0], "A");
             EXPECT_EQ(r.patterns[8], "I");
             EXPECT_EQ(r.patterns[9], "");
             EXPECT_EQ(s.move_rules[1].rule_type, 2);
             // Ten words follow this path, x y z and 1 to 7. One word too many voids the whole
             // pattern list: the count is 0, not 9.
             EXPECT_EQ(s.move_rules[1].pattern_count, 0);
             EXPECT_EQ(s.move_rules[2].rule_type, 3);
             EXPECT_EQ(s.move_rules[3].rule_type, 4);
             EXPECT_EQ(s.move_rules[4].patterns[0], "HELLO_WORLD");
             EXPECT_EQ(s.move_rules[4].next_number, 0);
         }},
        {"move limit", [] {
             std::string t;
             // These rules have a path but no patterns, and they count towards the limit of 64 all
             // the same.
             for (int i = 1; i <= 65; ++i) t += "MOVETRANSIT {D}/moved\n";
             return t;
         }(),
         {"65: Too many MOVE lines"}, [](const Settings& s, auto&) { EXPECT_EQ(s.move_rules.size(), 64u); }},
    };
    // The list of reports is compared as a whole, so an additional, missing or misplaced report
    // fails the case even when the settings come out right.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadResult r = read_config(node, c.text);
        EXPECT_EQ(r.reports, c.reports);
        // The counter must agree with the log for reports about limits too, not just for those
        // about bad values.
        EXPECT_EQ(r.settings.error_count, int(c.reports.size()));
        if (c.check) c.check(r.settings, node.dir());
    }
}

// The main address is parsed into itself and holds -2 while its text is read, so there is no zone
// to fill in. The same text gets zone 1 in the table above, where it follows a complete address.
// The incomplete result remains in entry 0 although the line is reported.
TEST(ConfigReader, FirstAddressGetsNoDefaults) {
    test::TempNode node;
    ReadResult r = read_config(node, "ADDRESS 200/7.0\n");
    EXPECT_EQ(r.settings.addresses[0], (FtnAddress{-2, 200, 7, 0}));
    EXPECT_NE(r.console.find("ALARM!!! \n"), std::string::npos);
    EXPECT_EQ(r.reports, (std::vector<std::string>{"1: 4D address required"}));
}

// Line numbers in reports count the pieces read, so after a long line they run ahead of the lines
// in the file.
TEST(ConfigReader, LongLinesAreReadInPiecesOf127) {
    test::TempNode node;
    // The length includes the semicolon but not the line end, which is added on top.
    auto comment = [](size_t length) { return ";" + std::string(length - 1, 'x') + "\n"; };
    // 117 and 118 characters before the line end; then a line of 200
    // characters whose second piece is faulty; the last line lacks its end.
    std::string long_line = "NONAMES" + std::string(120, ' ') + "BOGUS" + std::string(68, 'y') + "\n";
    ReadResult r = read_config(node, comment(117) + comment(118) + long_line + "FOO\r\nSTUPID");
    EXPECT_EQ(r.reports, (std::vector<std::string>{"2: Line is too long", "3: Line is too long",
                                                   "4: Undefined keyword", "5: Undefined keyword"}));
    // The first piece of the long line is carried out in spite of its report.
    EXPECT_EQ(r.settings.no_names, 1);
    // STUPID ends the file without a line end and must still take effect.
    EXPECT_EQ(r.settings.scan_info, 0);
}

TEST(ConfigReader, LineEndsAndOddBytes) {
    test::TempNode node;
    // CR LF is one line end and leaves no CR in a path.
    ReadResult r = read_config(node, "NETMAIL /mail/\r\nOUTBOUND /out\r\nDEMOMODE\r\n");
    // The separator is dropped here as well, which requires the line end to be gone before the
    // path is trimmed.
    EXPECT_EQ(r.settings.netmail_folders, std::vector<std::string>{"/MAIL"});
    EXPECT_EQ(r.settings.outbound_path, "/OUT");
    EXPECT_EQ(r.settings.demo_mode, 1);
    EXPECT_EQ(r.settings.error_count, 0);

    // A NUL byte ends what is seen of a line.
    r = read_config(node, std::string("STUPID\0junk here\nDEMOMODE\n", 26));
    // The text was built with its length of 26, because a string made from the literal alone would
    // end at the NUL. The junk behind the NUL gives no report, and DEMOMODE shows that reading
    // goes on with the next line.
    EXPECT_EQ(r.settings.scan_info, 0);
    EXPECT_EQ(r.settings.demo_mode, 1);
    EXPECT_EQ(r.settings.error_count, 0);

    // CR alone is no line end: the first setting of the line counts.
    r = read_config(node, "STUPID\rDEMOMODE\rNONAMES\r");
    // The text has no line feed, so it is one line, and normalising cuts that line at its first
    // CR. DEMOMODE and NONAMES are therefore not seen and give no report either.
    EXPECT_EQ(r.settings.scan_info, 0);
    EXPECT_EQ(r.settings.demo_mode, 0);
    EXPECT_EQ(r.settings.error_count, 0);
}

// Throws mixed text at the reader and checks what must hold for any input: the lists stay within
// their limits, the packet type is one of the accepted values, and the counter matches the log.
TEST(ConfigReader, RandomBytesNeverBreakTheLimits) {
    test::TempNode node;
    node.mkdir("d");
    // Whole keywords are mixed in because random bytes alone would hardly ever form one. The path
    // to "d" exists, so path checks can succeed; 130 letters are longer than one piece of 127; and
    // the eleven single words exceed the nine patterns of a rule.
    const std::vector<std::string> pieces = {
        "NETMAIL ", "OUTBOUND ", "ADDRESS ", "MOVEFROM ", "FILEPATH ", "PKTTYPE ", "MAXARCSIZE ", "KILLSENT ",
        "BADMAIL ", "1:2/3.4", "99999999", "*", "#", ".", ":", "/", ";", "\t", " ", "\n", "\r", "\r\n",
        std::string(1, '\0'), "\xFF\xFE", node.dir() + "/d ", std::string(130, 'z'), "-", "a b c d e f g h i j k"};
    // The fixed seed gives the same sequence of numbers in every run, so a failing round can be
    // repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 150; ++round) {
        std::string text;
        int count = int(random() % 400);
        for (int i = 0; i < count; ++i) {
            // About one element in three is a raw byte, NUL included; the others come from the
            // list above.
            if (random() % 3 == 0)
                text += char(random() % 256);
            else
                text += pieces[random() % pieces.size()];
        }
        ReadResult r = read_config(node, text);
        ASSERT_LE(r.settings.netmail_folders.size(), 20u);
        ASSERT_LE(r.settings.file_paths.size(), 10u);
        ASSERT_LE(r.settings.move_rules.size(), 64u);
        for (const MoveRule& m : r.settings.move_rules) ASSERT_LE(m.pattern_count, 9);
        // 1 is the result for a number the reader does not accept; 39 is also the default, so it
        // appears when no PKTTYPE line got through.
        ASSERT_TRUE(r.settings.packet_type == 1 || r.settings.packet_type == 39 || r.settings.packet_type == 45 ||
                    r.settings.packet_type == 48);
        ASSERT_EQ(size_t(r.settings.error_count), r.reports.size());
    }
}

// trim_path takes off a line end and then at most one separator, so "/fido/out/\n" loses both but
// "/fido/out//" keeps one, and "/" becomes empty. add_backslash also removes the line end, but
// appends its separator without looking for one: "/fido/out/" becomes "/fido/out//". A caller that
// wants a single separator has to trim first.
TEST(PathEdits, TrimPathAndAddBackslash) {
    const struct {
        const char* in;
        const char* trimmed;
        const char* added;
    } cases[] = {
        {"", "", "/"},
        {"/fido/out", "/fido/out", "/fido/out/"},
        {"/fido/out/", "/fido/out", "/fido/out//"},
        {"/fido/out\n", "/fido/out", "/fido/out/"},
        {"/fido/out/\n", "/fido/out", "/fido/out//"},
        {"/fido/out//", "/fido/out/", "/fido/out///"},
        {"/", "", "//"},
        {"\n", "", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Both functions change their argument in place, so each gets its own copy.
        std::string t = c.in, a = c.in;
        trim_path(t);
        add_backslash(a);
        EXPECT_EQ(t, c.trimmed);
        // The separator added is the one this system writes.
        std::string added = c.added;
        // The table is written with "/" and its last character is exchanged for the system's
        // separator. This relies on the third column being non-empty in every row.
        added.back() = platform::separator;
        EXPECT_EQ(a, added);
    }
}

}  // namespace
