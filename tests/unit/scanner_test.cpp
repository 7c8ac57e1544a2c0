// The folder scanner: the scan marker's threshold and the LASTREAD repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <ctime>

#include "netmail/scanner.h"
#include "support/message.h"
#include "support/node.h"
#include "support/packet.h"

namespace {

// 2026-12-16 10:00:00 UTC and the times around it.
const long kTen = 1797415200;
// Added to kTen this gives the same hour on the next UTC date, which turns a marker stamped kTen
// into one of an earlier day.
const long kDay = 86400;

struct Scan {
    test::TempNode node;
    Settings settings;
    Log log;
    // UTC is set before any scan because the marker is judged by calendar day, and a local zone
    // could move midnight between two test times.
    Scan() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        node.mkdir("netmail");
        settings.addresses[0] = {2, 5020, 52, 0};
        // The setting holds the path in upper case while the directory is in lower case, so every
        // scan here also depends on lookup that ignores case.
        settings.netmail_folders = {upper_ascii(node.path("netmail"))};
        settings.bundle_path = node.path("bundle.kiv");
        settings.scaninfo_path = node.path("scaninfo.kiv");
        // One rule with a wildcard in each address field, so that no message is left without a
        // matching route.
        RouteRule all;
        all.mask_count = 1;
        all.masks[0] = {-1, -1, -1, -1};
        settings.route_rules = {all};
        log.open(node.path("kiv.log"));
    }
    // The subject repeats the file name, which lets scan() report which files were spooled. The
    // time is set last, since writing the file would reset it.
    void message(const std::string& name, long mtime) {
        test::StoredMessage m;
        m.subject = name;
        test::write_message(node, "netmail/" + name, m);
        node.touch("netmail/" + name, mtime);
    }
    // The subjects spooled by a scan at now, in order; the spool is removed.
    std::vector<std::string> scan(long now) {
        scan_netmail_folders(settings, log, time_t(now));
        std::vector<std::string> subjects;
        for (const auto& r : test::decode_spool(node.read("bundle.kiv")).records) subjects.push_back(r.subject);
        // A spool writer continues an existing file, so a leftover spool would mix its records
        // into the next scan's result.
        node.remove("bundle.kiv");
        // Directory order is not fixed, so the subjects are sorted before they are compared.
        std::sort(subjects.begin(), subjects.end());
        return subjects;
    }
};

using Names = std::vector<std::string>;

TEST(ScanNetmailFolders, MarkerOfTodayLimitsTheScan) {
    Scan s;
    s.message("1.msg", kTen - 60);
    s.message("2.msg", kTen);        // the marker's own two-second step: saved
    s.message("3.msg", kTen + 1);    // after the last scan began, looked at
    s.message("4.msg", kTen + 60);
    s.node.write("scaninfo.kiv", "");
    s.node.touch("scaninfo.kiv", kTen);
    // 1.msg is 60 seconds older than the marker and is left out; the scan is an hour later on the
    // same day, so the marker applies.
    EXPECT_EQ(Names({"2.msg", "3.msg", "4.msg"}), s.scan(kTen + 3600));
    // Written when the scan has finished, stamped with its start.
    struct stat st;
    ASSERT_EQ(0, ::stat(s.node.path("scaninfo.kiv").c_str(), &st));
    // The stamp is the time passed to the scan, not the time it ended. A message saved while a
    // scan runs is therefore not older than the marker and is found next time.
    EXPECT_EQ(kTen + 3600, long(st.st_mtime));
    EXPECT_FALSE(s.node.exists("scaninfo.kiv.new"));
}

TEST(ScanNetmailFolders, MarkerOfAnEarlierDayOrNoneScansAll) {
    for (bool have_marker : {false, true}) {
        Scan s;
        s.message("1.msg", kTen - 60);
        s.message("2.msg", kTen + 60);
        if (have_marker) {
            s.node.write("scaninfo.kiv", "stale content");
            s.node.touch("scaninfo.kiv", kTen);
        }
        // 1.msg is older than the marker and would be skipped on the same day; on the next day the
        // marker sets no limit.
        EXPECT_EQ(Names({"1.msg", "2.msg"}), s.scan(kTen + kDay));
        EXPECT_EQ("", s.node.read("scaninfo.kiv"));   // made anew, empty
    }
}

TEST(ScanNetmailFolders, WithoutScanInfoEveryRunScansAllAndNoMarker) {
    Scan s;
    // With this off the marker is neither obeyed nor renewed: 1.msg is spooled although it is
    // older, and the stamp stays at kTen.
    s.settings.scan_info = 0;
    s.message("1.msg", kTen - 60);
    s.node.write("scaninfo.kiv", "");
    s.node.touch("scaninfo.kiv", kTen);
    EXPECT_EQ(Names({"1.msg"}), s.scan(kTen + 60));
    // The lambda gives -1 when stat fails, so a deleted marker fails the comparison too.
    EXPECT_EQ(kTen, [&] {
        struct stat st;
        return ::stat(s.node.path("scaninfo.kiv").c_str(), &st) == 0 ? long(st.st_mtime) : -1L;
    }());
}

TEST(ScanNetmailFolders, EveryFolderAndNonNumericNames) {
    Scan s;
    s.node.mkdir("second");
    s.settings.netmail_folders.push_back(upper_ascii(s.node.path("second")));
    // A folder that does not exist must not keep the others from being scanned.
    s.settings.netmail_folders.push_back(s.node.path("missing"));
    s.message("1.msg", kTen);
    s.message("README.MSG", kTen);
    test::StoredMessage m;
    m.subject = "second";
    test::write_message(s.node, "second/5.MSG", m);
    s.node.write("netmail/note.txt", "not a message");
    EXPECT_EQ(Names({"1.msg", "README.MSG", "second"}), s.scan(kTen));
}

TEST(ScanNetmailFolders, LastreadIsLoweredNeverRaised) {
    struct Case {
        const char* name;
        Names messages;
        std::string lastread;   // bytes before the scan
        std::string expected;   // bytes after
    };
    // Writes a number as four bytes, low byte first. The two-byte row, 14 00, reads as 20; that is
    // above the highest message, 12, so it is lowered and stored in four bytes.
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    const Case cases[] = {
        {"lowered to the highest", {"1.msg", "7.msg", "12.msg"}, le32(20), le32(12)},
        {"kept when lower", {"1.msg", "7.msg", "12.msg"}, le32(5), le32(5)},
        {"empty folder lowers to 0", {}, le32(3), le32(0)},
        {"two bytes read as a number, rewritten as four", {"12.msg"}, std::string("\x14\x00", 2), le32(12)},
        {"further bytes kept", {"12.msg"}, le32(20) + "tail", le32(12) + "tail"},
        {"empty file left alone", {"1.msg"}, "", ""},
        {"highest beyond 16 bits", {"40000.msg"}, le32(50000), le32(40000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scan s;
        s.settings.kill_sent = 0;
        // The contents are all zero bytes, so the highest message number can come only from the
        // file names.
        for (const std::string& name : c.messages) s.node.write("netmail/" + name, std::string(190, '\0'));
        s.node.write("netmail/LASTREAD", c.lastread);
        // Called directly rather than through scan(), as these cases look at LASTREAD and not at
        // the spool.
        scan_netmail_folders(s.settings, s.log, time_t(kTen));
        EXPECT_EQ(c.expected, s.node.read("netmail/LASTREAD"));
    }
}

}  // namespace
