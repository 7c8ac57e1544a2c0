// The run driver end to end: banner, start-up lines and their order, the
// single-instance marker, the configuration and log files, every start-up
// stop with its report and exit status, the spool rule and malformed
// configurations.
#include <gtest/gtest.h>

#include "base/report.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#ifndef _WIN32
#include <sys/file.h>
#endif
#include <random>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "support/message.h"
#include "support/node.h"

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool starts_with(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// Checks the three banner lines and returns the output after them.
std::string after_banner(const std::string& out) {
    // The product's name, and the version without the "v" of the Via line.
    const std::string first = std::string("\n ┌ kiv ") + (platform::version_text + 1) + "\n │ ";
    EXPECT_TRUE(starts_with(out, first)) << out;
    size_t authors_end = out.find('\n', first.size());
    size_t third_end = out.find('\n', authors_end + 1);
    if (authors_end == std::string::npos || third_end == std::string::npos) return "";
    std::string third = out.substr(authors_end + 1, third_end - authors_end - 1);
    const std::string third_head = " └ Compiled on ";
    EXPECT_TRUE(starts_with(third, third_head)) << third;
    EXPECT_TRUE(std::regex_match(third.substr(third_head.size()),
                                 std::regex("[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}, at [0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
        << third;
    return out.substr(third_end + 1);
}

std::string fatal_line(const std::string& text) { return "\n ■ Fatal : " + text + "\n"; }


// At a fake time where faketime is installed; elsewhere (Windows) at the
// real time, the log headers then checked by their form.
TEST(Driver, CompleteRunShowsStartupLinesAndLogsItsHeader) {
    const bool fake = test::fake_time_supported();
    test::TempNode node;
    node.write_basic_config();
    test::RunResult r = node.run({}, {}, fake ? "1999-02-17 01:01:08" : "");
    ASSERT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::string rest = after_banner(r.out);
    // Paths as they lie on disk (on POSIX), whatever case the program path
    // and the configured folders were kept in.
    const std::string startup = "\n · Using config file: " + test::beside_program(node.path("config.kiv")) + "\n"
                                " · Using route file: " + test::beside_program(node.path("route.kiv")) + "\n"
                                "\n · Address: 2:5020/52.0\n"
                                " · Netmail path: " + test::configured(node.path("netmail")) + "\n"
                                " · Outbound path: " + test::configured(node.path("out")) + "\n"
                                "\n";
    EXPECT_TRUE(starts_with(rest, startup)) << rest;
    EXPECT_EQ(r.out.find("Process arcmail"), std::string::npos);
    EXPECT_EQ(r.out.find("Hold path"), std::string::npos);
    EXPECT_FALSE(node.exists("running.kiv"));

    const std::string header = "\n === Wed Feb 17 01:01:08 1999\n\n";
    const std::regex any_header("\n === [A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] [0-9]{4}\n\n");
    std::string log = node.read_text("kiv.log");
    if (fake) {
        EXPECT_TRUE(starts_with(log, header)) << log;
    } else {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(log, m, any_header) && m.position(0) == 0) << log;
    }
    EXPECT_EQ(log.find("Process arcmail"), std::string::npos);

    // The next run appends its own header.
    r = node.run({}, {}, fake ? "1999-02-18 12:00:00" : "");
    EXPECT_EQ(r.status, 0);
    log = node.read_text("kiv.log");
    if (fake) {
        EXPECT_TRUE(starts_with(log, header));
        EXPECT_NE(log.find("\n === Thu Feb 18 12:00:00 1999\n\n"), std::string::npos) << log;
    } else {
        const auto headers = std::distance(std::sregex_iterator(log.begin(), log.end(), any_header), std::sregex_iterator());
        EXPECT_EQ(headers, 2) << log;
    }
}

// A marker that no process holds is stale, whatever it holds: an empty one
// (a run stopped before it wrote its id, or another program's), or one
// with the id of a live process that is no run (a reused id). The start
// takes it over as the trace of an interrupted run and ends by removing it.
TEST(Driver, AMarkerNobodyHoldsNeverBlocksARun) {
    const struct {
        const char* name;
        std::string content;
        std::string note;
    } cases[] = {
        {"running.kiv", "", "An interrupted run left "},
        {"RUNNING.KIV", "", "An interrupted run left "},
        {"running.kiv", std::to_string(::getpid()) + "\n", "The run of process " + std::to_string(::getpid())},
        {"running.kiv", "1\nWed Feb 17 01:01:08 1999\n", "The run of process 1 was interrupted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " holding '" + c.content + "'");
        test::TempNode node;
        node.write_basic_config();
        node.write(c.name, c.content);
        test::RunResult r = node.run();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out;
        EXPECT_NE(node.read_text("kiv.log").find(c.note), std::string::npos);
        for (const std::string& name : node.list())   // no marker, nor a name it was made under
            EXPECT_NE(name.substr(0, 7), c.name[0] == 'r' ? "running" : "RUNNING") << name;
    }
}

// A fatal stop leaves the marker with its process id; the next start
// finds that process gone, reports it, removes the marker and runs. A
// marker naming a live process still stops the start.
TEST(Driver, FatalStopLeavesAMarkerTheNextStartClears) {
    test::TempNode node;
    node.write_basic_config("BOGUS\n");
    test::RunResult r = node.run();
    EXPECT_EQ(r.status, 1);
    const std::string stop = fatal_line("Some errors encountered while reading config files");
    EXPECT_TRUE(ends_with(r.err, stop)) << r.err;
    EXPECT_EQ(r.out.find(" ■ "), std::string::npos) << r.out;
    std::string log = node.read_text("kiv.log");
    EXPECT_TRUE(starts_with(log, "\n === "));
    EXPECT_TRUE(ends_with(log, stop)) << log;
    ASSERT_TRUE(node.exists("running.kiv"));
    const std::string pid = node.read("running.kiv");
    EXPECT_GT(std::atol(pid.c_str()), 0) << pid;

    node.write_basic_config();

    r = node.run();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string note = "The run of process " + std::to_string(std::atol(pid.c_str())) + " was interrupted";
    EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
    EXPECT_NE(node.read_text("kiv.log").find(note), std::string::npos);
    EXPECT_FALSE(node.exists("running.kiv"));
}

#ifndef _WIN32
// Without TZ the system's zone is used, as cron and binkd's exec start it
// (Windows needs TZ: see ThisSystem.TimeZoneVariable).
TEST(Driver, RunsWithoutTZ) {
    if (!test::have_program("faketime")) GTEST_SKIP() << "faketime is not installed";
    test::TempNode node;
    node.write_basic_config();
    test::RunResult r = node.run({}, {}, "1999-02-17 01:01:08", /*unset_tz=*/true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(node.exists("running.kiv"));
    // The header carries the local time of the system's zone.
    ::unsetenv("TZ");
    ::tzset();
    struct tm tm {};
    tm.tm_year = 99, tm.tm_mon = 1, tm.tm_mday = 17, tm.tm_hour = 1, tm.tm_min = 1, tm.tm_sec = 8, tm.tm_isdst = -1;
    time_t t = std::mktime(&tm);
    char expected[64];
    std::strftime(expected, sizeof expected, "\n === %a %b %e %H:%M:%S %Y\n", std::localtime(&t));
    EXPECT_TRUE(starts_with(node.read_text("kiv.log"), expected)) << node.read_text("kiv.log");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}
#endif

TEST(Driver, MissingConfigurationFile) {
    test::TempNode node;
    const std::string beside = test::beside_program(node.path("config.kiv"));
    const struct {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{}, beside},
        {{"--", "-x"}, "-x"},                        // after "--" a file name
        {{"-r", "sub/second.cfg"}, "sub/second.cfg"},   // as written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        test::RunResult r = node.run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(ends_with(r.out, "\n · Using config file: " + c.shown + "\n")) << r.out;
        EXPECT_EQ(r.err, c.shown + ": No such file or directory\n");
        EXPECT_FALSE(node.exists("running.kiv"));
        EXPECT_FALSE(node.exists("kiv.log"));
    }
}

TEST(Driver, ConfigurationNamedOnTheCommandLineIsUsedAsWritten) {
    test::TempNode node;
    node.write_basic_config();
    node.write("sub/alt.cfg", node.read("config.kiv") + "LOGFILE alt.log\n");
    node.remove("config.kiv");
    test::RunResult r = node.run({"sub/alt.cfg"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\n · Using config file: sub/alt.cfg\n"), std::string::npos) << r.out;
    EXPECT_TRUE(node.exists("alt.log"));
}

TEST(Driver, MandatorySettingStops) {
    const std::string basic_address = "ADDRESS 2:5020/52.0\n";
    const std::string netmail = "NETMAIL {D}/netmail\n", outbound = "OUTBOUND {D}/out\n";
    const struct {
        std::string config;
        std::string fatal;
        std::string before;   // a line that must come before the stop ("" none)
        std::string detail = "";   // the line after the fatal one: path and cause
    } cases[] = {
        {netmail + outbound, "No address defined", ""},
        {"ADDRESS 2:0/1.0\n" + netmail + outbound, "No address defined", ""},
        {basic_address + outbound, "No netmail path defined", "\n · Address: 2:5020/52.0\n"},
        {basic_address + "NETMAIL {D}/nowhere\n" + outbound, "Netmail path invalid", "Address: 2:5020/52.0",
         "   {W}/nowhere: No such file or directory\n"},
        {basic_address + netmail, "No outbound path defined", "Netmail path: {D}/netmail\n"},
        {basic_address + netmail + "OUTBOUND {D}/no/where\n", "Outbound path invalid", "Netmail path",
         "   {W}/no/where: No such file or directory ({W}/no does not exist)\n"},
        {basic_address + netmail + outbound + "HOLD {D}/nohold\n", "Hold path invalid",
         " · Outbound path: {D}/out\n", "   {W}/nohold: No such file or directory\n"},
        {basic_address + netmail + outbound + "NODELIST {D}/nodelist.123\n", "Can't find nodelist",
         "\n ■ Error : {W}/nodelist.123\n", "   {W}/nodelist.123: No such file or directory\n"},
        // A counted error does not keep a mandatory setting from stopping first.
        {"BOGUS\n" + netmail + outbound, "No address defined", "Config file error at line 1 : Undefined keyword"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        test::TempNode node;
        node.mkdir("netmail");
        node.mkdir("out");
        node.write("route.kiv", "");
        auto fill = [&](std::string s) {
            for (size_t at; (at = s.find("{D}")) != std::string::npos;) s.replace(at, 3, node.dir());
            return s;
        };
        // A path in a report ({D} and the rest of its name) as the program
        // shows a configured folder (see test::configured); {W} a missing
        // one, shown as the configuration wrote it.
        auto shown = [&](std::string s) {
            for (size_t at; (at = s.find("{W}")) != std::string::npos;) s.replace(at, 3, node.dir());
            for (size_t at; (at = s.find("{D}")) != std::string::npos;) {
                const size_t end = s.find_first_of(" :)\n", at);
                s.replace(at, end - at, test::configured(node.dir() + s.substr(at + 3, end - at - 3)));
            }
            return s;
        };
        node.write("config.kiv", fill(c.config));
        test::RunResult r = node.run();
        EXPECT_EQ(r.status, 1);
        const std::string stop = fatal_line(c.fatal) + shown(c.detail);
        EXPECT_TRUE(ends_with(r.err, stop)) << r.err;
        EXPECT_TRUE(ends_with(node.read_text("kiv.log"), stop));
        EXPECT_TRUE(node.exists("running.kiv"));
        if (!c.before.empty()) {
            EXPECT_NE((r.out + r.err).find(shown(c.before)), std::string::npos) << r.out << r.err;
        }
        if (c.fatal == "No address defined") {
            EXPECT_EQ(r.out.find("Address:"), std::string::npos);
        }
    }
}

TEST(Driver, OnlyTheFirstNetmailFolderIsTestedAndHoldRunsArcmail) {
    test::TempNode node;
    node.mkdir("hold");
    node.write_basic_config("NETMAIL " + node.dir() + "/not-there\nHOLD " + node.dir() + "/hold/\n");
    test::RunResult r = node.run();
    // The run goes on without the missing folder, reports it, and ends
    // with status 1: its mail was not looked at.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(lower_ascii(r.err).find(lower_ascii(node.dir() + "/not-there -> No such file or directory")),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find(" · Outbound path: " + test::configured(node.path("out")) +
                         "\n · Hold path: " + test::configured(node.dir() + "/hold") + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" · Process arcmail\n"), std::string::npos);
    EXPECT_NE(node.read_text("kiv.log").find(" · Process arcmail\n"), std::string::npos);
}

TEST(Driver, LogfilePrescan) {
    test::TempNode node;
    node.write_basic_config("; LOGFILE hidden.log\nLOGFILE First.Log ; remark\nLOGFILE second.log\n");
    test::RunResult r = node.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(node.exists("First.Log"));
    // By the names in the folder: on Windows "first.log" names First.Log.
    const std::vector<std::string> names = node.list();
    for (const char* unused : {"hidden.log", "HIDDEN.LOG", "second.log", "kiv.log", "first.log"})
        EXPECT_EQ(std::count(names.begin(), names.end(), unused), 0) << unused;
    EXPECT_TRUE(starts_with(node.read_text("First.Log"), "\n === "));

    // A relative name is relative to the current directory, not to the
    // program's; the other working files stay beside the program.
    node.mkdir("elsewhere");
    node.write("config.kiv", node.read("config.kiv") + "BOGUS\n");
    r = node.run_in("elsewhere");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(node.read("elsewhere/First.Log").find("Undefined keyword"), std::string::npos);
    EXPECT_EQ(node.read("First.Log").find("Undefined keyword"), std::string::npos);
    EXPECT_TRUE(node.exists("running.kiv"));
}

TEST(Driver, UnopenableLogStopsWithTheSystemError) {
    test::TempNode node;
    node.write_basic_config("LOGFILE no-such-dir/kiv.log\n");
    test::RunResult r = node.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no-such-dir/kiv.log: No such file or directory\n");
    EXPECT_TRUE(node.exists("running.kiv"));
}

TEST(Driver, CountedErrorsStopAfterBothFiles) {
    test::TempNode node;
    node.mkdir("out2");
    node.write_basic_config("BOGUS\nPKTTYPE x\nOUTBOUND " + node.dir() + "/out2\n");
    node.write("route.kiv", "; routes\nROUTENORM 2:5020/1 2:*\nNOTAKEYWORD\n");
    test::RunResult r = node.run();
    EXPECT_EQ(r.status, 1);
    const std::string d = node.dir();
    // Errors on the error output, each followed by its line; progress on
    // the standard output.
    const std::string errors = "\n ■ Config file error at line 4 : Undefined keyword\n   BOGUS\n"
                               "\n ■ Config file error at line 5 : Bad packet type\n   PKTTYPE x\n"
                               "\n ■ Config file error at line 6 : More than one OUTBOUND path\n   OUTBOUND " + d +
                               "/out2\n"
                               // The route file is read as well; its error is reported before the stop.
                               "\n ■ Route file error at line 3 : Undefined keyword\n   NOTAKEYWORD\n" +
                               fatal_line("Some errors encountered while reading config files");
    EXPECT_EQ(r.err, errors);
    const std::string progress = " · Using route file: " + test::beside_program(node.path("route.kiv")) + "\n"
                                 "\n · Address: 2:5020/52.0\n"
                                 " · Netmail path: " + test::configured(node.path("netmail")) + "\n"
                                 " · Outbound path: " + test::configured(d + "/out2") + "\n\n";   // the later value
    EXPECT_TRUE(ends_with(r.out, progress)) << r.out;
    std::string log = node.read_text("kiv.log");
    EXPECT_NE(log.find("line 5 : Bad packet type\n"), std::string::npos);
    EXPECT_NE(log.find("\n ■ Route file error at line 3 : Undefined keyword\n"), std::string::npos);
    EXPECT_EQ(log.find("Route file error at line 2"), std::string::npos);
    EXPECT_TRUE(ends_with(log, fatal_line("Some errors encountered while reading config files")));
}

TEST(Driver, SurvivingSpoolNeedsTheRepackSwitch) {
    test::TempNode node;
    node.write_basic_config();
    node.write("bundle.kiv", "");
    test::RunResult r = node.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.err, fatal_line("BUNDLE.KIV found, delete it or use '-r' switch"))) << r.err;
    EXPECT_TRUE(node.exists("bundle.kiv"));
    EXPECT_FALSE(node.exists("running.kiv"));   // the sysop starts with -r at once

    for (const char* sw : {"-r", "/r", "-R", "/R"}) {
        SCOPED_TRACE(sw);
        node.write("bundle.kiv", "");
        r = node.run({sw});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("BUNDLE.KIV found"), std::string::npos);
        EXPECT_FALSE(node.exists("running.kiv"));
    }

    // -r without a spool is an ordinary run.
    node.remove("bundle.kiv");
    r = node.run({"-r"});
    EXPECT_EQ(r.status, 0) << r.out;
}

// With a surviving spool and -r nothing is gathered: the waiting message
// stays unsent. Without a spool, -r changes nothing and it is gathered.
TEST(Driver, RepackSkipsGatheringOnlyWithASpool) {
    for (bool spool : {true, false}) {
        SCOPED_TRACE(spool ? "spool present" : "no spool");
        test::TempNode node;
        node.write_basic_config();
        node.write("route.kiv", "ROUTENORM 2:5030/1 2:*\n");
        test::StoredMessage message;
        message.attribute = 0x0100;   // local
        test::write_message(node, "netmail/1.msg", message);
        if (spool) node.write("bundle.kiv", "");
        test::RunResult r = node.run({"-r"});
        EXPECT_EQ(r.status, 0) << r.out;
        bool sent = (test::attribute_of(node.read("netmail/1.msg")) & 0x0008) != 0;
        EXPECT_EQ(sent, !spool);
    }
}

TEST(Driver, IndexIsDeletedWithoutNodelist) {
    test::TempNode node;
    node.write_basic_config();
    node.write("node_idx.kiv", "stale index");
    test::RunResult r = node.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(node.exists("node_idx.kiv"));
}

TEST(Driver, MalformedConfigurationsNeverCrash) {
    std::vector<std::string> contents;
    std::mt19937 random(2026);
    for (int i = 0; i < 4; ++i) {
        std::string junk(4096 + i * 1000, '\0');
        for (char& c : junk) c = char(random());
        contents.push_back(junk);
    }
    contents.push_back(std::string(5000, '\0'));
    contents.push_back("ADDRESS " + std::string(3000, '9'));                        // no line end at all
    contents.push_back("ADDRESS 2:5020/52.0\rNETMAIL /tmp\rOUTBOUND /tmp\r");        // CR alone ends no line
    contents.push_back("ADDRESS 99999:99999/99999.99999\nMAXARCSIZE 99999999999999999999\nPKTTYPE 65575\n");
    contents.push_back(std::string(200, ';') + "\n" + std::string(1000, '\t') + "\xFF\n");
    for (size_t i = 0; i < contents.size(); ++i) {
        SCOPED_TRACE(i);
        test::TempNode node;
        node.write("route.kiv", "");
        node.write("config.kiv", contents[i]);
        test::RunResult r = node.run();
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("\n ■ Fatal : "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
    }
}

// A folder where a file is expected is a file that cannot be opened: each
// reader gives its usual report instead of reading an empty file.
TEST(Driver, AFolderIsNoFile) {
    test::TempNode node;
    node.write_basic_config();
    node.mkdir("config.d");
    test::RunResult r = node.run({"config.d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "config.d: Is a directory\n");
    EXPECT_FALSE(node.exists("kiv.log"));
    EXPECT_FALSE(node.exists("running.kiv"));

    node.mkdir("route.d");
    node.write("config.kiv", node.read("config.kiv") + "ROUTEFILE " + node.path("route.d") + "\n");
    test::StoredMessage m;
    m.attribute = 0x0100;
    test::write_message(node, "netmail/1.msg", m);
    r = node.run();
    EXPECT_EQ(r.status, 1);
    const std::string report = "\n ■ Fatal error : " + test::configured(node.path("route.d")) + " -> Is a directory\n";
    EXPECT_TRUE(ends_with(r.err, report)) << r.err;
    EXPECT_TRUE(ends_with(node.read_text("kiv.log"), report)) << node.read_text("kiv.log");
    EXPECT_TRUE(node.exists("netmail/1.msg"));   // nothing was refused
}

#ifndef _WIN32
// Holds running.kiv as a run does: locked, with a process id and a start
// time in it. Released by remove() (as a run ends) or release() (as a
// killed run's lock ends).
struct HeldMarker {
    std::string path;
    int fd = -1;
    HeldMarker(const test::TempNode& node, const std::string& content) : path(node.path("running.kiv")) {
        // Not inherited by the runs the test starts: the lock is ours only.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void remove() {
        ::unlink(path.c_str());
        release();
    }
    ~HeldMarker() { release(); }
};

const std::string kHolder = "4242\nWed Feb 17 01:01:08 1999\n";
const std::string kHeldReport = "\n ■ Kiv is already running\n   process 4242 since Wed Feb 17 01:01:08 1999\n\n";

// A marker that a process holds stops the start, which names that process
// and when it started, and touches nothing.
TEST(Driver, HeldMarkerStopsTheStartAndNamesItsHolder) {
    test::TempNode node;
    node.write_basic_config();
    HeldMarker held(node, kHolder);
    test::RunResult r = node.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.out), "");
    EXPECT_EQ(r.err, kHeldReport);
    EXPECT_FALSE(node.exists("kiv.log"));
    EXPECT_EQ(node.read("running.kiv"), kHolder);

    // --wait that ends without the lock: the same report and status.
    r = node.run({"--wait", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(" · Kiv is already running (process 4242 since Wed Feb 17 01:01:08 1999): waiting up to 1 "
                         "seconds\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, kHeldReport);
    EXPECT_FALSE(node.exists("kiv.log"));
    EXPECT_EQ(node.read("running.kiv"), kHolder);
}

// --wait runs once the holder lets go: a run that ends (its marker
// removed) or one that is killed (the marker stays, and the start then
// takes it as an interrupted run's).
TEST(Driver, WaitRunsWhenTheRunningOneEnds) {
    for (bool removed : {true, false}) {
        SCOPED_TRACE(removed ? "marker removed" : "marker left");
        test::TempNode node;
        node.write_basic_config();
        test::StoredMessage m;
        m.attribute = 0x0100;
        m.dest_net = 5020;
        m.dest_node = 99;
        test::write_message(node, "netmail/1.msg", m);
        node.write("route.kiv", "ROUTECRASH 2:5020/99 2:5020/99\n");
        HeldMarker held(node, kHolder);
        test::Started started = node.start({"--wait", "30"});
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_FALSE(node.exists("kiv.log"));   // still waiting
        if (removed)
            held.remove();
        else
            held.release();
        test::RunResult r = node.finish(started, 60);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("waiting up to 30 seconds"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("The run of process 4242 was interrupted") != std::string::npos, !removed) << r.out;
        EXPECT_FALSE(node.exists("running.kiv"));
        EXPECT_NE(test::attribute_of(node.read("netmail/1.msg")) & 0x0008, 0);   // packed: marked sent
        EXPECT_EQ(node.list("out"), std::vector<std::string>{"139c0063.cut"});
    }
}

// Two runs: the second start finds the marker of the first, which holds
// it from its start on (here it waits in the open of its configuration, a
// pipe), and names it; the first then runs to its end.
TEST(Driver, SecondStartNamesTheFirstRun) {
    test::TempNode node;
    node.write_basic_config();
    std::string config = node.read("config.kiv");
    node.remove("config.kiv");
    ASSERT_EQ(::mkfifo(node.path("config.kiv").c_str(), 0644), 0);

    char binary[PATH_MAX];
    ASSERT_NE(::realpath(KIV_BINARY, binary), nullptr);
    test::Started first = node.start();
    // Wait until kiv itself (not the child before its exec) sleeps: in the
    // open of the pipe, with the marker held.
    const std::string proc = "/proc/" + std::to_string(first.pid);
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; ++i) {
        char exe[PATH_MAX] = {};
        ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
        std::string stat = test::read_file(proc + "/stat");
        size_t paren = stat.rfind(')');
        waiting = n > 0 && std::string(exe) == binary && paren != std::string::npos && stat.size() > paren + 2 &&
                  stat[paren + 2] == 'S';
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waiting);
    const std::string marker = node.read("running.kiv");
    EXPECT_TRUE(std::regex_match(marker, std::regex(std::to_string(first.pid) +
                                                    "\n[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-9:]{8} [0-9]{4}\n")))
        << marker;

    test::RunResult second = node.run();
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(after_banner(second.out), "");
    EXPECT_EQ(second.err, "\n ■ Kiv is already running\n   process " + std::to_string(first.pid) + " since " +
                              marker.substr(marker.find('\n') + 1, 24) + "\n\n");

    int fd = ::open(node.path("config.kiv").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The configuration is opened once more to be read in full: a plain
    // file by then.
    node.remove("config.kiv");
    node.write("config.kiv", config);
    (void)!::write(fd, config.data(), config.size());
    ::close(fd);
    test::RunResult r = node.finish(first, 15);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(node.exists("running.kiv"));
}

#endif

}  // namespace
