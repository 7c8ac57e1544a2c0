// What `make install` and `make deb` deliver: the examples (cron line,
// systemd units, binkd exec line, logrotate file) run or verified by the
// tools that use them, and the Debian package built from this build tree,
// unpacked into a scratch root and run there on the example node.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "support/message.h"
#include "support/node.h"
#include "support/peers.h"

namespace {

const std::string kSource = KIV_SOURCE_DIR;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// run_bounded with the program found along PATH, as a shell would.
test::Outcome run(std::vector<std::string> argv, double seconds = 60) {
    if (argv[0].find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::string list = path ? path : "/usr/bin:/bin";
        for (size_t start = 0; start <= list.size();) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            std::string candidate = list.substr(start, end - start) + "/" + argv[0];
            if (::access(candidate.c_str(), X_OK) == 0) {
                argv[0] = candidate;
                break;
            }
            start = end + 1;
        }
    }
    return test::run_bounded(argv, seconds);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

// The lines of a file that are neither empty nor comments.
std::vector<std::string> active_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

// The example node of `make demo`, at home in node (its link kiv is used).
void example_node(const test::TempNode& node) {
    const std::string examples = kSource + "/examples/node/";
    for (const char* f : {"config.kiv", "route.kiv"})
        node.write(f, replaced(test::read_file(examples + f), "@NODE@", node.dir()));
    node.write("nodelist/NODELIST.350", test::read_file(examples + "nodelist/NODELIST.350"));
    for (const char* d : {"netmail", "out", "hold", "badmail", "sent", "files"}) node.mkdir(d);
}

TEST(Examples, CronLineRunsKivWithoutTZ) {
    std::vector<std::string> lines = active_lines(kSource + "/examples/cron/kiv");
    ASSERT_EQ(lines.size(), 1u);
    // minute hour day month weekday user command
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"((\S+\s+){5}fido\s+(.*))"))) << lines[0];
    test::TempNode node;
    example_node(node);
    test::StoredMessage message;
    message.dest_net = 5020, message.dest_node = 52, message.orig_node = 1999;
    test::write_message(node, "netmail/1.msg", message);
    const std::string command = replaced(m[2].str(), "/srv/fido/node", node.dir());
    // As cron starts it: sh, no TZ, standard output thrown away.
    test::Outcome o = run({"/usr/bin/env", "-u", "TZ", "/bin/sh", "-c", command}, 60);
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(o.output, "");   // nothing on the error output: nothing for cron to mail
    EXPECT_TRUE(has(node.read("kiv.log"), "MSG from:")) << node.read("kiv.log");
    EXPECT_TRUE(node.exists("out/139c0034.cut"));
}

TEST(Examples, SystemdUnitsVerify) {
    if (!test::have_program("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    test::TempNode node;
    example_node(node);
    // The units name /srv/fido/node; point them at this node and verify.
    for (const char* unit : {"kiv.service", "kiv.timer"})
        node.write("units/" + std::string(unit),
                   replaced(test::read_file(kSource + "/examples/systemd/" + unit), "/srv/fido/node", node.dir()));
    const std::string user = ::getuid() == 0 ? "root" : "nobody";
    node.write("units/kiv.service", replaced(replaced(node.read("units/kiv.service"), "User=fido", "User=" + user),
                                             "Group=fido", "Group=" + user));
    test::Outcome o = run({"systemd-analyze", "verify", "--man=no", node.path("units/kiv.service"),
                                         node.path("units/kiv.timer")},
                                        60);
    if (has(o.output, "Failed to connect") || has(o.output, "System has not been booted"))
        GTEST_SKIP() << "systemd-analyze cannot run here: " << o.output;
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_FALSE(has(o.output, "kiv.service:")) << o.output;   // no complaint about a line of ours
    EXPECT_FALSE(has(o.output, "kiv.timer:")) << o.output;
}

TEST(Examples, BinkdTakesTheExecLine) {
    if (!test::have_program("binkd")) GTEST_SKIP() << "binkd is not installed";
    std::vector<std::string> lines = active_lines(kSource + "/examples/binkd/kiv.conf");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(exec "!/srv/fido/node/kiv" .*)"))) << lines[0];
    test::TempNode node;
    node.mkdir("inbound");
    node.mkdir("out");
    node.write("binkd.conf", "domain fidonet " + node.dir() + "/out 2\naddress 2:5020/1999@fidonet\n"
                             "sysname test\nsysop test\nlocation test\nnodeinfo 115200,TCP,BINKP\n"
                             "inbound " + node.dir() + "/inbound\ntemp-inbound " + node.dir() + "/inbound\n"
                             "log " + node.dir() + "/binkd.log\n" + lines[0] + "\n");
    // -d: parse the configuration, show it and exit.
    test::Outcome o = run({"binkd", "-d", node.path("binkd.conf")}, 30);
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_TRUE(has(o.output, "/srv/fido/node/kiv")) << o.output;
}

TEST(Examples, LogrotateTakesTheLogFile) {
    if (!test::have_program("logrotate")) GTEST_SKIP() << "logrotate is not installed";
    test::TempNode node;
    node.write("kiv.log", "\n === Wed Dec 16 10:00:00 2026\n\n");
    node.write("kiv.logrotate", replaced(test::read_file(kSource + "/examples/logrotate/kiv"), "/srv/fido/node",
                                         node.dir()));
    ::chmod(node.path("kiv.logrotate").c_str(), 0644);
    test::Outcome o = run(
        {"logrotate", "-f", "-s", node.path("state"), node.path("kiv.logrotate")}, 30);
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_TRUE(node.exists("kiv.log.1")) << o.output;   // rotated (compressed from the next rotation on)
    EXPECT_FALSE(node.exists("kiv.log"));
}

// make deb, from this build tree: a package that installs kiv, kivmsg,
// kivdump, the man pages, the examples and the documentation, and whose kiv
// runs the example node from the scratch root it was unpacked into.
TEST(Package, DebInstallsAndRuns) {
    for (const char* tool : {"dpkg-deb", "dpkg", "cmake"})
        if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    test::TempNode work;
    test::Outcome built = run({"sh", kSource + "/tools/make-deb.sh", KIV_BUILD_DIR, work.dir()}, 300);
    ASSERT_EQ(built.status, 0) << built.output;
    std::string package = built.output.substr(0, built.output.find('\n'));
    ASSERT_TRUE(std::regex_match(package, std::regex(".*/kiv_0\\.93k-1_[a-z0-9]+\\.deb"))) << built.output;

    test::Outcome info = run({"dpkg-deb", "--field", package, "Package", "Version", "Depends"}, 30);
    EXPECT_TRUE(has(info.output, "Package: kiv\n")) << info.output;
    EXPECT_TRUE(has(info.output, "libc6")) << info.output;
    test::Outcome contents = run({"dpkg-deb", "--contents", package}, 30);
    for (const char* file : {"./usr/bin/kiv", "./usr/bin/kivmsg", "./usr/bin/kivdump",
                             "./usr/share/man/man1/kiv.1.gz", "./usr/share/man/man1/kivmsg.1.gz",
                             "./usr/share/man/man1/kivdump.1.gz", "./usr/share/doc/kiv/README.md",
                             "./usr/share/doc/kiv/configuration.md", "./usr/share/doc/kiv/copyright",
                             "./usr/share/doc/kiv/examples/node/config.kiv", "./usr/share/doc/kiv/examples/cron/kiv",
                             "./usr/share/doc/kiv/examples/systemd/kiv.timer"})
        EXPECT_TRUE(has(contents.output, std::string(file) + "\n") || has(contents.output, std::string(file) + " "))
            << file << "\n" << contents.output;

    const std::string root = work.path("root");
    test::Outcome unpacked = run({"dpkg", "-x", package, root}, 60);
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;
    // The man page names the documentation folder of the prefix /usr.
    test::Outcome man = run({"sh", "-c", "gzip -dc " + root + "/usr/share/man/man1/kiv.1.gz"}, 30);
    EXPECT_TRUE(has(man.output, "/usr/share/doc/kiv/configuration.md")) << man.output;
    EXPECT_FALSE(has(man.output, "@KIV_DOCDIR@"));

    test::Outcome version = run({root + "/usr/bin/kiv", "--version"}, 30);
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(has(version.output, "kiv 0.93k/LNX\n")) << version.output;

    // The installed kiv, linked into the example node, runs it.
    test::TempNode node;
    node.remove("kiv");
    ASSERT_EQ(::symlink((root + "/usr/bin/kiv").c_str(), node.path("kiv").c_str()), 0);
    example_node(node);
    test::Outcome written = run({root + "/usr/bin/kivmsg", node.path("netmail"), "Sysop",
                                               "2:5020/1999", "Friend", "2:5020/52", "Hello", "-a", "Pvt,Loc",
                                               "-t", "Hello there."},
                                              30);
    ASSERT_EQ(written.status, 0) << written.output;
    test::RunResult r = node.run({}, {}, "", /*unset_tz=*/true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(node.exists("out/139c0034.cut")) << r.out;
    test::Outcome dump = run({root + "/usr/bin/kivdump", node.path("out/139c0034.cut")}, 30);
    EXPECT_EQ(dump.status, 0) << dump.output;
    EXPECT_TRUE(has(dump.output, "Hello")) << dump.output;
}

}  // namespace
