// What `make install` and `make deb` deliver: the examples (cron line,
// systemd template units, binkd exec line, logrotate file, the example
// node's check script) run or verified by the tools that use them, and the
// Debian package built by dpkg-buildpackage from a copy of the source tree,
// checked by lintian, unpacked into a scratch root and run there on the
// example node.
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
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"((\S+\s+){5}ftn\s+(.*))"))) << lines[0];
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

// The template units as shipped: the instance names the node's folder in
// systemd's path escaping, and the service starts the link kiv there.
TEST(Examples, SystemdTemplateUnitsVerifyForANodeFolder) {
    for (const char* tool : {"systemd-analyze", "systemd-escape"})
        if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    test::TempNode node;
    example_node(node);
    ASSERT_TRUE(node.exists("kiv"));   // the link to the program
    test::Outcome escaped = run({"systemd-escape", "--path", node.dir()}, 30);
    ASSERT_EQ(escaped.status, 0) << escaped.output;
    const std::string instance = escaped.output.substr(0, escaped.output.find('\n'));
    // The units, unchanged, under the names of this node's instance.
    test::TempNode units;
    for (const char* kind : {"service", "timer"})
        units.write(std::string("kiv@") + instance + "." + kind,
                    test::read_file(kSource + "/examples/systemd/kiv@." + kind));
    auto verify = [&] {
        return run({"systemd-analyze", "verify", "--man=no", units.path("kiv@" + instance + ".service"),
                    units.path("kiv@" + instance + ".timer")},
                   60);
    };
    test::Outcome o = verify();
    if (has(o.output, "Failed to connect") || has(o.output, "System has not been booted"))
        GTEST_SKIP() << "systemd-analyze cannot run here: " << o.output;
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_FALSE(has(o.output, "kiv@")) << o.output;   // no complaint about a line of ours
    // Without the link the service names exactly what it would start.
    node.remove("kiv");
    o = verify();
    EXPECT_NE(o.status, 0) << o.output;
    EXPECT_TRUE(has(o.output, "Command " + node.dir() + "/kiv is not executable")) << o.output;
}

// binkd reads the exec line, and its command, run as binkd runs it (handed
// to /bin/sh from binkd's own folder), packs the node's netmail with the
// log in the node folder.
TEST(Examples, BinkdExecLineRunsKivInTheNodeFolder) {
    std::vector<std::string> lines = active_lines(kSource + "/examples/binkd/kiv.conf");
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"re(exec "([^"!]*)" \*\.pkt \*\.PKT)re"))) << lines[0];
    if (test::have_program("binkd")) {
        test::TempNode conf;
        conf.mkdir("inbound");
        conf.mkdir("out");
        conf.write("binkd.conf", "domain fidonet " + conf.dir() + "/out 2\naddress 2:5020/1999@fidonet\n"
                                 "sysname test\nsysop test\nlocation test\nnodeinfo 115200,TCP,BINKP\n"
                                 "inbound " + conf.dir() + "/inbound\ntemp-inbound " + conf.dir() + "/inbound\n"
                                 "log " + conf.dir() + "/binkd.log\n" + lines[0] + "\n");
        // -d: parse the configuration, show it and exit.
        test::Outcome o = run({"binkd", "-d", conf.path("binkd.conf")}, 30);
        EXPECT_EQ(o.status, 0) << o.output;
        EXPECT_TRUE(has(o.output, "cd /srv/fido/node && ./kiv")) << o.output;
    }
    test::TempNode node;
    example_node(node);
    test::StoredMessage message;
    message.dest_net = 5020, message.dest_node = 52, message.orig_node = 1999;
    test::write_message(node, "netmail/1.msg", message);
    test::TempNode elsewhere;   // binkd's current directory
    test::Outcome o = test::run_bounded(
        {"/usr/bin/env", "-u", "TZ", "/bin/sh", "-c", replaced(m[1].str(), "/srv/fido/node", node.dir())}, 60,
        elsewhere.dir());
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(o.output, "");
    EXPECT_TRUE(has(node.read("kiv.log"), "MSG from:")) << node.read("kiv.log");
    EXPECT_TRUE(node.exists("out/139c0034.cut"));
    EXPECT_FALSE(elsewhere.exists("kiv.log"));
}

// The example node as it lies, checked by its script with this build's kiv.
TEST(Examples, ExampleNodeChecksCleanInPlace) {
    test::Outcome o = run({"sh", kSource + "/examples/node/check.sh", KIV_BINARY}, 60);
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_TRUE(has(o.output, "No errors: a run can start")) << o.output;
    EXPECT_FALSE(has(o.output, "@NODE@")) << o.output;
    // And it fails where kiv --check fails: a route file with an error.
    test::TempNode copy;
    ASSERT_EQ(run({"cp", "-R", kSource + "/examples/node/.", copy.dir()}, 30).status, 0);
    copy.write("route.kiv", "POLLL 2:5020/10\n" + copy.read("route.kiv"));
    o = run({"sh", copy.path("check.sh"), KIV_BINARY}, 60);
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_FALSE(has(o.output, "No errors")) << o.output;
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

// make deb from a copy of the source tree: dpkg-buildpackage builds the
// package (in the copy's build-debian), lintian passes it without an error
// or a warning, and the package installs kiv, kivmsg, kivdump, the man
// pages, the documentation, the examples and the systemd template units;
// its kiv runs the example node from the scratch root it was unpacked into.
TEST(Package, DebBuildsPassesLintianInstallsAndRuns) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the package does not depend on this build; the plain build's tests build and check it";
#endif
    for (const char* tool : {"dpkg-buildpackage", "dh", "lintian", "dpkg-deb", "dpkg", "cmake", "g++"})
        if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed (debhelper, lintian, dpkg-dev)";
    test::TempNode work;
    // The tree without the build folders, the repository and any package
    // state a build in place left in debian/.
    const std::string tree = work.path("tree");
    work.mkdir("tree");
    test::Outcome copied = run({"sh", "-c",
                                "tar -C \"$1\" --exclude=./.git --exclude='./build*' --exclude=./debian/kiv "
                                "--exclude=./debian/tmp --exclude=./debian/.debhelper -cf - . | tar -C \"$2\" -xf -",
                                "sh", kSource, tree},
                               120);
    ASSERT_EQ(copied.status, 0) << copied.output;
    test::Outcome built = run({"sh", tree + "/tools/make-deb.sh", work.path("out"), "2"}, 1500);
    ASSERT_EQ(built.status, 0) << built.output;   // lintian's tags are in the output
    std::smatch m;
    ASSERT_TRUE(std::regex_search(built.output, m, std::regex("(/\\S*/kiv_0\\.93k-1_[a-z0-9]+\\.deb)\n$")))
        << built.output;
    const std::string package = m[1].str();
    EXPECT_TRUE(work.exists("out/" + std::regex_replace(package.substr(package.rfind('/') + 1),
                                                         std::regex("\\.deb$"), ".changes")));

    test::Outcome info = run({"dpkg-deb", "--field", package, "Package", "Version", "Maintainer", "Depends"}, 30);
    EXPECT_TRUE(has(info.output, "Package: kiv\n")) << info.output;
    EXPECT_TRUE(has(info.output, "Version: 0.93k-1\n")) << info.output;
    EXPECT_FALSE(has(info.output, "localhost")) << info.output;
    EXPECT_TRUE(has(info.output, "libc6")) << info.output;
    test::Outcome contents = run({"dpkg-deb", "--contents", package}, 30);
    for (const char* file : {"./usr/bin/kiv", "./usr/bin/kivmsg", "./usr/bin/kivdump",
                             "./usr/share/man/man1/kiv.1.gz", "./usr/share/man/man1/kivmsg.1.gz",
                             "./usr/share/man/man1/kivdump.1.gz", "./usr/share/doc/kiv/README.md.gz",
                             "./usr/share/doc/kiv/configuration.md.gz", "./usr/share/doc/kiv/copyright",
                             "./usr/share/doc/kiv/changelog.Debian.gz",
                             "./usr/share/doc/kiv/examples/node/config.kiv", "./usr/share/doc/kiv/examples/node/check.sh",
                             "./usr/share/doc/kiv/examples/cron/kiv", "./usr/share/doc/kiv/examples/logrotate/kiv",
                             "./lib/systemd/system/kiv@.service", "./lib/systemd/system/kiv@.timer"})
        EXPECT_TRUE(has(contents.output, std::string(file) + "\n") || has(contents.output, std::string(file) + " "))
            << file << "\n" << contents.output;
    // The logrotate file names one node's log: an example, not a conffile.
    EXPECT_FALSE(has(contents.output, "./etc/")) << contents.output;

    const std::string root = work.path("root");
    test::Outcome unpacked = run({"dpkg", "-x", package, root}, 60);
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;
    const std::string copyright = test::read_file(root + "/usr/share/doc/kiv/copyright");
    EXPECT_TRUE(has(copyright, "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"));
    EXPECT_TRUE(has(copyright, "Copyright: 2026 the kiv authors\nLicense: Expat\n")) << copyright;
    // The template units are installed, never enabled or started: there is
    // no node to name until the sysop names one.
    test::Outcome scripts = run({"sh", "-c", "dpkg-deb --ctrl-tarfile \"$1\" | tar -xOf - 2>/dev/null", "sh", package}, 30);
    EXPECT_FALSE(has(scripts.output, "enable 'kiv@")) << scripts.output;
    EXPECT_FALSE(has(scripts.output, "start 'kiv@")) << scripts.output;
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
    // The example node's own check, with the installed kiv.
    test::Outcome check = run({"sh", root + "/usr/share/doc/kiv/examples/node/check.sh", root + "/usr/bin/kiv"}, 60);
    EXPECT_EQ(check.status, 0) << check.output;
}

}  // namespace
