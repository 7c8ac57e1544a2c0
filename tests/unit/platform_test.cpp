// The platform layer: wildcard matching, case-insensitive names, line
// reads, renames that never replace, exclusive creation and DOS stamps.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "support/node.h"

namespace {

TEST(Platform, WildcardMatch) {
    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.MSG", "12.msg", true},
        {"*.msg", "12.msgx", false},
        {"*.msg", "msg", false},
        {"????????.PKT", "0000abcd.pkt", true},
        {"????????.PKT", "000abcd.pkt", true},    // a final '?' may match nothing
        {"????????.PKT", "00000abcd.pkt", false},
        {"*.?UT", "139c0034.OUT", true},
        {"*.?UT", "139c0034.cut", true},
        {"*.?UT", "139c0034.ut", false},
        {"*.?UT", "139c0034.uot", false},
        {"*.SU?", "abc.su", true},
        {"*.*", "name", true},
        {"NAME.*", "name", true},
        {"NAME.*", "names", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbYd", false},
        {"running.kiv", "RUNNING.KIV", true},
        {"\xE4.txt", "\xC4.txt", false},   // only ASCII letters fold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        EXPECT_EQ(platform::wildcard_match(c.pattern, c.name), c.match);
    }
}

TEST(Platform, ResolveFindsTheOnDiskSpelling) {
    test::TempNode node;
    node.write("Out/Sub/File.TXT", "x");
    node.write("Out/new", "");
    node.remove("Out/new");
    const std::string d = node.dir();
#ifdef _WIN32
    // The system matches names without regard to case: paths stay as given.
    for (const char* path : {"/OUT/sub/file.txt", "/out/SUB/", "/out/NEW.txt"})
        EXPECT_EQ(platform::resolve(d + path), d + path);
#else
    EXPECT_EQ(platform::resolve(d + "/OUT/sub/file.txt"), d + "/Out/Sub/File.TXT");
    EXPECT_EQ(platform::resolve(d + "/out/SUB/"), d + "/Out/Sub/");
    // A name that does not exist keeps its spelling under the resolved folder.
    EXPECT_EQ(platform::resolve(d + "/out/NEW.txt"), d + "/Out/NEW.txt");
#endif
    EXPECT_TRUE(platform::exists(d + "/out/sub/FILE.txt"));
    EXPECT_TRUE(platform::is_directory(d + "/OUT/SUB"));
    EXPECT_FALSE(platform::is_directory(d + "/OUT/SUB/file.txt"));
#ifndef _WIN32
    // The exact spelling wins when several exist (names that differ only in
    // case are one name on Windows).
    node.write("Out/a.pkt", "lower");
    node.write("Out/A.PKT", "upper");
    EXPECT_EQ(platform::resolve(d + "/Out/A.PKT"), d + "/Out/A.PKT");
    EXPECT_EQ(platform::resolve(d + "/Out/a.pkt"), d + "/Out/a.pkt");
#endif
}

#ifndef _WIN32
// Every spelling of a folder (with "." components or repeated separators)
// is one entry of the directory cache: resolved once, found by all. (On
// Windows the system itself matches names without regard to case.)
TEST(Platform, DirectoryCacheIsKeyedOnTheNormalForm) {
    test::TempNode node;
    node.write("Out/x", "");
    const std::string d = node.dir();
    EXPECT_EQ(platform::resolve(d + "/OUT/./x"), d + "/Out/x");
    for (const char* spelling : {"/OUT/x", "/OUT//x", "/OUT/././/x", "//OUT/.//x"}) {
        SCOPED_TRACE(spelling);
        const std::string asked = spelling[1] == '/' ? "/" + d + (spelling + 1) : d + spelling;
        EXPECT_EQ(platform::cached_spelling(asked), d + "/Out/x");
    }
    // ".." is not folded: through a link it may lead elsewhere.
    EXPECT_EQ(platform::cached_spelling(d + "/OUT/sub/../x"), d + "/OUT/sub/../x");
}
#endif

TEST(Platform, NormalisePathAndPathIsInside) {
    const struct {
        const char* path;
        const char* normal;
    } forms[] = {
        {"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../a", "/a"}, {"a/../../b", "../b"},
        {"./", "."},             {"", "."},             {"/", "/"},
    };
    for (const auto& f : forms)
        EXPECT_EQ(platform::normalise_path(f.path, platform::PathSyntax::Posix), f.normal) << f.path;

    const struct {
        const char* folder;
        const char* path;
        bool inside;
    } cases[] = {
        {"/fido/out", "/fido/out/a.mo0", true},
        {"/FIDO/OUT", "/fido/out/sub/a.mo0", true},
        {"/fido/out/", "/fido//out/./a.mo0", true},
        {"/fido/out", "/fido/out/../x", false},
        {"/fido/out", "/fido/outside/x", false},
        {"/fido/out", "/fido/out", false},
        {"/fido/out", "/fido/out/", false},
        {"/fido/out", "/fido/out/a/..", false},
        {"/fido/out", "fido/out/a", false},
        {"/", "/a", true},
        {"/", "/", false},
        {"out", "out/a", true},
        {"out", "../out/a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::path_is_inside(c.folder, c.path, platform::PathSyntax::Posix), c.inside)
            << c.folder << " / " << c.path;
}

std::vector<std::string> read_lines(const std::string& path, const char* mode, int size = 128) {
    platform::File f;
    EXPECT_TRUE(f.open(path, mode));
    std::vector<std::string> lines;
    std::vector<char> buffer(size_t(size), 'Q');
    while (f.read_line(buffer.data(), size)) lines.emplace_back(buffer.data());
    return lines;
}

TEST(Platform, ReadLine) {
    test::TempNode node;
    using Lines = std::vector<std::string>;
    const struct {
        const char* name;
        std::string content;
        const char* mode;
        Lines lines;
    } cases[] = {
        {"LF", "a\nbb\n", "r", {"a\n", "bb\n"}},
        {"CR LF is one line end in text mode", "a\r\nbb\r\n\r\n", "r", {"a\n", "bb\n", "\n"}},
        {"binary keeps CR", "a\r\nb", "rb", {"a\r\n", "b"}},
        {"CR alone is no line end", "a\rb\rc", "r", {"a\rb\rc"}},
        {"CR at the end of the file", "a\r", "r", {"a\r"}},
        {"no final line end", "abc", "r", {"abc"}},
        {"empty file", "", "r", {}},
        {"long line in pieces of 127", std::string(300, 'x') + "\n", "r",
         {std::string(127, 'x'), std::string(127, 'x'), std::string(46, 'x') + "\n"}},
        {"CR LF across the last place of the buffer", std::string(126, 'y') + "\r\nz\n", "r",
         {std::string(126, 'y') + "\n", "z\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node.write("lines.txt", c.content);
        EXPECT_EQ(read_lines(node.path("lines.txt"), c.mode), c.lines);
    }
}

TEST(Platform, ReadUntilADelimiter) {
    test::TempNode node;
    const std::string longer(1500, 'x');   // more than one internal chunk
    node.write("texts", std::string("ab\0", 3) + longer + std::string("\0\0tail", 6));
    platform::File f;
    ASSERT_TRUE(f.open(node.path("texts"), "rb"));
    const struct {
        const char* text;
        bool delimited;
    } expected[] = {{"ab", true}, {longer.c_str(), true}, {"", true}, {"tail", false}, {"", false}};
    for (const auto& e : expected) {
        std::string out = "kept:";
        EXPECT_EQ(f.read_until(0, out), e.delimited);
        EXPECT_EQ(out, std::string("kept:") + e.text);
    }
}

// A gathered write puts the pieces one after the other at the offset, also
// past the most one system call takes and with empty pieces among them.
TEST(Platform, WriteAtGathersPieces) {
    test::TempNode node;
    node.write("out", "head");
    std::vector<std::string> texts;
    for (int i = 0; i < 2500; ++i) texts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
    std::vector<std::string_view> pieces(texts.begin(), texts.end());
    std::string expected = "head";
    for (const std::string& t : texts) expected += t;
    platform::File f;
    ASSERT_TRUE(f.open(node.path("out"), "r+b"));
    ASSERT_TRUE(f.write_at(4, pieces.data(), pieces.size()));
    ASSERT_TRUE(f.write_at(int64_t(expected.size()), pieces.data(), 0));
    ASSERT_TRUE(f.close());
    EXPECT_EQ(node.read("out"), expected);
}

// Reading and deleting try the name under the folder's known spelling first
// and resolve only when it is missing: the outcome is the resolved one.
TEST(Platform, OpenForReadingAndRemoveFindTheOnDiskSpelling) {
    test::TempNode node;
    node.write("Net/12.MSG", "twelve");
    node.write("Net/13.msg", "thirteen");
    node.write("Net/a.txt", "lower");
#ifndef _WIN32
    // Names that differ only in case: POSIX only, one name on Windows.
    node.write("Net/A.TXT", "upper");
#endif
    const std::string d = node.dir();
    auto content = [](const std::string& path) {
        platform::File f;
        if (!f.open(path, "rb")) return std::string("<") + platform::error_text(platform::last_error()) + ">";
        char buffer[64];
        return std::string(buffer, f.read(buffer, sizeof buffer));
    };
    EXPECT_EQ(platform::cached_spelling(d + "/NET/13.msg"), d + "/NET/13.msg");   // folder not resolved yet
    EXPECT_EQ(content(d + "/NET/13.msg"), "thirteen");
#ifdef _WIN32
    EXPECT_EQ(platform::cached_spelling(d + "/NET/13.msg"), d + "/NET/13.msg");   // the system resolves
#else
    EXPECT_EQ(platform::cached_spelling(d + "/NET/13.msg"), d + "/Net/13.msg");
    EXPECT_EQ(platform::cached_spelling(d + "/NET/"), d + "/Net/");
    EXPECT_EQ(content(d + "/NET/A.TXT"), "upper");   // the exact spelling wins
#endif
    EXPECT_EQ(content(d + "/NET/12.msg"), "twelve");
    EXPECT_EQ(content(d + "/NET/a.txt"), "lower");
    EXPECT_EQ(content(d + "/NET/14.msg"), "<" + std::string(platform::error_text(ENOENT)) + ">");
    // A folder is no file, whatever the spelling and the read mode.
    const std::string is_a_directory = "<" + std::string(platform::error_text(EISDIR)) + ">";
    EXPECT_EQ(content(d + "/Net"), is_a_directory);
    EXPECT_EQ(content(d + "/net/"), is_a_directory);
    platform::File text;
    EXPECT_FALSE(text.open(d + "/NET", "r"));
    EXPECT_EQ(platform::last_error(), EISDIR);

    EXPECT_TRUE(platform::remove_file(d + "/NET/12.msg"));
    EXPECT_FALSE(node.exists("Net/12.MSG"));
    EXPECT_FALSE(platform::remove_file(d + "/NET/12.msg"));
    EXPECT_EQ(platform::last_error(), ENOENT);
#ifndef _WIN32
    EXPECT_TRUE(platform::remove_file(d + "/NET/A.TXT"));
#endif
    EXPECT_EQ(node.list("Net"), (std::vector<std::string>{"13.msg", "a.txt"}));

    // Creating by exact name: the folder as resolved, the name as given.
    platform::File created;
    ASSERT_TRUE(created.open_as_named(d + "/NET/New.pkt", "w+b"));
    created.close();
    EXPECT_FALSE(created.open_as_named(d + "/NOWHERE/new.pkt", "w+b"));
    EXPECT_EQ(platform::last_error(), ENOENT);
    EXPECT_EQ(node.list("Net"), (std::vector<std::string>{"13.msg", "New.pkt", "a.txt"}));
}

// Busy flags hold the id of the process that made them; a flag whose
// process is gone may be taken over.
TEST(Platform, ProcessIdsInFlagFiles) {
    test::TempNode node;
    const std::string flag = node.path("139c0034.bsy");
    const std::string text = std::to_string(platform::process_id()) + "\n";
    EXPECT_TRUE(platform::create_exclusive_with(flag, text));
    EXPECT_FALSE(platform::create_exclusive_with(flag, "1\n"));
    EXPECT_EQ(platform::last_error(), EEXIST);
    EXPECT_EQ(node.read("139c0034.bsy"), text);
    EXPECT_FALSE(platform::create_exclusive_with(node.path("missing/139c0035.bsy"), text));
    EXPECT_EQ(platform::process_id_in_file(flag), platform::process_id());

    const struct {
        const char* content;
        long pid;
    } cases[] = {{" \t123abc", 123}, {"", 0}, {"x12", 0}, {"\r\n42\r\n", 42}};
    for (const auto& c : cases) {
        node.write("other.bsy", c.content);
        EXPECT_EQ(platform::process_id_in_file(node.path("other.bsy")), c.pid) << c.content;
    }
    EXPECT_EQ(platform::process_id_in_file(node.path("none.bsy")), 0);

    EXPECT_GT(platform::process_id(), 0);
    EXPECT_TRUE(platform::process_alive(platform::process_id()));
    EXPECT_FALSE(platform::process_alive(99999996));   // far above the ids that systems hand out

    const std::string a = platform::make_temporary_file("kiv"), b = platform::make_temporary_file("kiv");
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_TRUE(platform::exists(a));
    EXPECT_TRUE(platform::remove_file(a));
    EXPECT_TRUE(platform::remove_file(b));
}

TEST(Platform, RenameNeverReplaces) {
    test::TempNode node;
    node.write("dir/a.pkt", "A");
    node.write("dir/B.PKT", "B");
    using platform::RenameResult;
    EXPECT_EQ(platform::rename_noreplace(node.path("dir/a.pkt"), node.path("dir/B.PKT")), RenameResult::Exists);
    // Another spelling of an existing name is the same file.
    EXPECT_EQ(platform::rename_noreplace(node.path("dir/a.pkt"), node.path("dir/b.pkt")), RenameResult::Exists);
    EXPECT_EQ(node.read("dir/a.pkt"), "A");
    EXPECT_EQ(node.read("dir/B.PKT"), "B");
    EXPECT_EQ(platform::rename_noreplace(node.path("DIR/A.PKT"), node.path("dir/c.pkt")), RenameResult::Ok);
    EXPECT_FALSE(node.exists("dir/a.pkt"));
    EXPECT_EQ(node.read("dir/c.pkt"), "A");
    EXPECT_EQ(platform::rename_noreplace(node.path("dir/missing"), node.path("dir/d")), RenameResult::Failed);
}

TEST(Platform, CreateExclusive) {
    test::TempNode node;
    EXPECT_TRUE(platform::create_exclusive(node.path("running.kiv")));
    EXPECT_FALSE(platform::create_exclusive(node.path("running.kiv")));
    EXPECT_FALSE(platform::create_exclusive(node.path("RUNNING.KIV")));
    EXPECT_EQ(platform::last_error(), EEXIST);
    EXPECT_EQ(node.list(), test::with_program_entry({"running.kiv"}));

    // By exact name: an empty file, created once; a link to nowhere
    // counts as existing, as with O_CREAT|O_EXCL.
    EXPECT_TRUE(platform::create_exclusive_as_named(node.path("139c0034.bsy")));
    EXPECT_EQ(node.read("139c0034.bsy"), "");
    EXPECT_FALSE(platform::create_exclusive_as_named(node.path("139c0034.bsy")));
    EXPECT_EQ(platform::last_error(), EEXIST);
#ifndef _WIN32
    ASSERT_EQ(::symlink("nowhere", node.path("139c0035.bsy").c_str()), 0);
    EXPECT_FALSE(platform::create_exclusive_as_named(node.path("139c0035.bsy")));
    EXPECT_EQ(platform::last_error(), EEXIST);
#endif
    EXPECT_FALSE(platform::create_exclusive_as_named(node.path("missing/139c0036.bsy")));
    EXPECT_EQ(platform::last_error(), ENOENT);
}

// TZ set to zone while it lives, then as it was before.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        const char* tz = std::getenv("TZ");
        had_ = tz != nullptr;
        saved_ = tz ? tz : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedZone() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

class DosStamps : public testing::Test {
protected:
    // A zone with summer time, written out so that no zone data is needed.
    ScopedZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

TEST_F(DosStamps, RoundTripInTwoSecondSteps) {
    const time_t times[] = {
        315532800 + 3600,   // 1980-01-01 00:00 local
        919213268,          // Feb 1999, winter time
        1751371201,         // Jul 2025, summer time, odd second
        4102444799,         // 2099-12-31
    };
    for (time_t t : times) {
        SCOPED_TRACE(t);
        uint32_t stamp = platform::to_dos_stamp(t);
        EXPECT_EQ(platform::from_dos_stamp(stamp), t - (t % 2));
        struct tm tm = platform::local_time(t);
        EXPECT_EQ(stamp >> 25, uint32_t(tm.tm_year - 80));
        EXPECT_EQ((stamp >> 11) & 31, uint32_t(tm.tm_hour));
    }
    // Before 1980 the stamp holds 1 January 1980.
    EXPECT_EQ(platform::to_dos_stamp(0), (1u << 5 | 1u) << 16);
}

TEST_F(DosStamps, OpenFileStampRoundTrip) {
    test::TempNode node;
    node.write("x.pkt", "data");
    platform::File f;
    ASSERT_TRUE(f.open(node.path("X.PKT"), "r+b"));
    uint32_t stamp = platform::to_dos_stamp(919213268);
    ASSERT_TRUE(f.set_dos_stamp(stamp));
    uint32_t back = 0;
    ASSERT_TRUE(f.get_dos_stamp(back));
    EXPECT_EQ(back, stamp);
    f.close();
    int64_t size = 0;
    uint32_t by_path = 0;
    ASSERT_TRUE(platform::file_info(node.path("x.PKT"), size, by_path));
    EXPECT_EQ(size, 4);
    EXPECT_EQ(by_path, stamp);
}

// Offsets and sizes past 4 GB (a 32-bit long on Windows would wrap): a
// sparse file, written, read, cut and listed there.
TEST(Platform, OffsetsBeyondFourGigabytes) {
    test::TempNode node;
    constexpr int64_t kFar = (int64_t(5) << 30) + 3;
    platform::File f;
    ASSERT_TRUE(f.open(node.path("big.pkt"), "w+b"));
    if (!f.write_at(kFar, "xyz", 3)) GTEST_SKIP() << "no sparse file of 5 GB here: " << platform::last_error();
    EXPECT_EQ(f.size(), kFar + 3);
    ASSERT_TRUE(f.seek(kFar + 1, SEEK_SET));
    EXPECT_EQ(f.tell(), kFar + 1);
    EXPECT_EQ(f.get_byte(), 'y');
    ASSERT_TRUE(f.seek(-3, SEEK_END));
    EXPECT_EQ(f.tell(), kFar);
    ASSERT_TRUE(f.truncate(kFar + 2));
    EXPECT_EQ(f.size(), kFar + 2);
    ASSERT_TRUE(f.close());
    int64_t size = 0;
    uint32_t stamp = 0;
    ASSERT_TRUE(platform::file_info(node.path("big.pkt"), size, stamp));
    EXPECT_EQ(size, kFar + 2);
    platform::DirSearch search(node.path("*.pkt"), false);
    platform::DirEntry e;
    ASSERT_TRUE(search.next(e));
    EXPECT_EQ(e.size, kFar + 2);
}

TEST(Platform, DirSearch) {
    test::TempNode node;
    node.write("d/1.MSG", "a");
    node.write("d/22.msg", "bb");
    node.write("d/note.txt", "");
    node.mkdir("d/Sub.msg");
    auto names = [&](const std::string& pattern, bool dirs) {
        std::set<std::string> found;
        platform::DirSearch search(node.path(pattern), dirs);
        platform::DirEntry e;
        while (search.next(e)) found.insert(e.name + (e.is_dir ? "/" : ":" + std::to_string(e.size)));
        return found;
    };
    EXPECT_EQ(names("D/*.msg", false), (std::set<std::string>{"1.MSG:1", "22.msg:2"}));
    EXPECT_EQ(names("d/*.MSG", true), (std::set<std::string>{"1.MSG:1", "22.msg:2", "Sub.msg/"}));
    EXPECT_EQ(names("missing/*.*", true), std::set<std::string>{});
}

TEST(Platform, TimeText) {
    ScopedZone utc("UTC");
    EXPECT_EQ(platform::time_text(919213268), "Wed Feb 17 01:01:08 1999");
    EXPECT_EQ(platform::time_text(915152400), "Fri Jan  1 01:00:00 1999");
}

}  // namespace
