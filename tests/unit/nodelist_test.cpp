// The nodelist compiler: choice of the newest nodelist, the index bytes,
// the up-to-date test, console reports and malformed input.
#include <gtest/gtest.h>

#include <cstdlib>

#include "nodelist/node_index.h"
#include "nodelist/nodelist.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "support/node.h"

namespace {

const long kStamp = 946684800;   // 2000-01-01 00:00:00 UTC

struct Fixture {
    test::TempNode node;
    Settings settings;
    Log log;   // not open: nothing goes to a log file

    Fixture() {
        setenv("TZ", "UTC", 1);
        tzset();
        settings.node_index_path = node.path("node_idx.kiv");
        settings.nodelist_path = node.path("NODELIST.001");
    }
    void nodelist(const std::string& text, long stamp = kStamp) {
        node.write("NODELIST.001", text);
        node.touch("NODELIST.001", stamp);
    }
    std::string compile() {
        testing::internal::CaptureStdout();
        compile_nodelist(settings, log);
        return testing::internal::GetCapturedStdout();
    }
    // The index after the header, as 16-bit numbers.
    std::vector<int> body() const {
        std::string raw = node.read("node_idx.kiv");
        std::vector<int> numbers;
        for (size_t i = kIndexHeaderSize; i + 1 < raw.size(); i += 2)
            numbers.push_back(bytes::get_i16(reinterpret_cast<const unsigned char*>(raw.data()) + i));
        return numbers;
    }
};

TEST(CompileNodelist, WritesHeaderAndOneBlockPerNet) {
    Fixture f;
    f.nodelist(
        ";A FidoNet Nodelist\r\n"
        "Zone,2,Europe,B,Zc,-Unpublished-,300,CM\r\n"
        ",2,Zone_node,x\r\n"
        "Region,20,Sweden,x\r\n"
        ",228,x\r\n"
        "Host,5020,Moscow,x\r\n"
        ",1,a\r\n"
        "Pvt,2,b\r\n"
        "Down,3,c\r\n"
        "Hub,10,d\r\n"
        "Hold,11,e\r\n"
        ",12,f\r\n"
        "Hub,20,g\r\n"
        "hub,30,lower case is no keyword\r\n"
        ",21,h\r\n"
        "Host,0,no net\r\n"
        ",5,vanishes\r\n"
        "Zone,1,North_America\r\n"
        "Host,123,x\r\n"
        ",45,last\r\n"
        "\x1a");
    std::string out = f.compile();
    EXPECT_NE(out.find(" " KIV_MARK_PROGRESS " Compiling nodelist "), std::string::npos);
    EXPECT_NE(out.find("Invalid value\nHost,0,no net\n"), std::string::npos);
    // Standard output is no terminal here: no spinner.
    EXPECT_EQ(out.find('\b'), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 8), "- Done!\n");

    std::string raw = f.node.read("node_idx.kiv");
    ASSERT_GE(raw.size(), size_t(kIndexHeaderSize));
    std::string path(raw.data(), f.settings.nodelist_path.size());
    EXPECT_EQ(path, f.settings.nodelist_path);
    EXPECT_EQ(raw.find_first_not_of('\0', f.settings.nodelist_path.size()), size_t(128));
    auto u = reinterpret_cast<const unsigned char*>(raw.data());
    EXPECT_EQ(bytes::get_u16(u + 128), (20 << 9) | (1 << 5) | 1);   // 2000-01-01
    EXPECT_EQ(bytes::get_u16(u + 130), 0);                          // 00:00:00

    std::vector<int> expected = {
        2, 2, 1, 2, 0,                       // nodes under the zone coordinator
        2, 20, 2, 0, 0, 228, 0,              // a region
        2, 5020, 9, 0, 0, 1, 0, 2, 0, 3, 0,  // host, then nodes under no hub
        10, 10, 11, 10, 12, 10,              // hub 10 and its nodes
        20, 20, 21, 20,                      // hub 20; the lower-case line is skipped
                                             // net 0: no block
        1, 123, 2, 0, 0, 45, 0,              // the last net
    };
    EXPECT_EQ(f.body(), expected);
}

TEST(CompileNodelist, RecompilesOnlyWhenNameDateOrTimeChange) {
    Fixture f;
    f.nodelist("Zone,1,x\nHost,100,x\n,1,x\n");
    EXPECT_NE(f.compile().find("Compiling"), std::string::npos);
    std::string first = f.node.read("node_idx.kiv");

    // Unchanged: not even opened for writing.
    f.nodelist("Zone,1,x\nHost,100,x\n,1,x\n,2,x\n");   // same stamp
    EXPECT_EQ(f.compile(), "");
    EXPECT_EQ(f.node.read("node_idx.kiv"), first);

    // Touched: the stamp differs, so the new content is compiled.
    f.node.touch("NODELIST.001", kStamp + 60);
    EXPECT_NE(f.compile().find("- Done!"), std::string::npos);
    EXPECT_EQ(f.body(), (std::vector<int>{1, 100, 3, 0, 0, 1, 0, 2, 0}));

    // Named differently (same file, same stamp): recompiled under the new name.
    f.node.write("NODELIST.002", f.node.read("NODELIST.001"));
    f.node.touch("NODELIST.002", kStamp + 60);
    f.settings.nodelist_path = f.node.path("NODELIST.002");
    EXPECT_NE(f.compile().find("Compiling"), std::string::npos);
    EXPECT_EQ(f.node.read("node_idx.kiv").substr(0, f.settings.nodelist_path.size()), f.settings.nodelist_path);
    EXPECT_EQ(f.compile(), "");

    // A damaged header counts as not current.
    f.node.write("node_idx.kiv", "short");
    EXPECT_NE(f.compile().find("Compiling"), std::string::npos);
}

// A nodelist that cannot be opened is reported and leaves the index alone.
TEST(CompileNodelist, UnopenableNodelistLeavesTheIndexAlone) {
    const struct {
        const char* name;
        bool folder;   // a folder of the nodelist's name, else nothing there
        const char* report;
    } cases[] = {
        {"missing", false, ": No such file or directory\n"},
        {"a folder", true, ": Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.folder) f.node.mkdir("NODELIST.001");
        f.node.write("node_idx.kiv", "old index");
        testing::internal::CaptureStderr();
        std::string out = f.compile();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, f.settings.nodelist_path + c.report);
        EXPECT_EQ(f.node.read("node_idx.kiv"), "old index");
    }
}

TEST(CompileNodelist, ReportsHostWithoutZone) {
    Fixture f;
    f.nodelist("Host,100,x\n,1,x\n");
    EXPECT_NE(f.compile().find("Zone == 0\nHost,100,x\n"), std::string::npos);
    EXPECT_EQ(f.body(), (std::vector<int>{0, 100, 2, 0, 0, 1, 0}));
}

TEST(CompileNodelist, MalformedInputNeverCrashes) {
    Fixture f;
    std::string text = "Zone,2\nHost,5020\n";
    text += std::string(5000, 'x') + "Hub,7,hidden in an overlong line\n";   // rest of a long line is no entry
    text += std::string(1022, ',') + "\n";                                   // exactly at the limit
    text += ",99999999999999999999999,huge\n";
    text += "Hub,-5\n";
    text += std::string("\x00\xff\x80,\x01", 5) + "\n";
    text += ",3" + std::string(3000, '9') + "\n";
    text += "Pvt,\n,4";   // no number; last line without line end
    f.nodelist(text);
    std::string out = f.compile();
    EXPECT_NE(out.find("- Done!"), std::string::npos);
    std::vector<NetBlock> blocks;
    ASSERT_TRUE(read_node_index(f.settings.node_index_path, blocks));
    ASSERT_EQ(blocks.size(), 1u);
    for (const NodeEntry& e : blocks[0].entries) EXPECT_NE(e.hub, 7) << "node " << e.node;
    EXPECT_EQ(blocks[0].entries.back().node, 4);
    EXPECT_EQ(blocks[0].entries.back().hub, -5);
}

TEST(CompileNodelistDeathTest, TooManyNodesInOneNetIsFatalAndLeavesNoIndex) {
    Fixture f;
    std::string text = "Zone,1\nHost,100\n";
    for (int i = 1; i < 9999; ++i) text += "," + std::to_string(i) + "\n";
    f.nodelist(text);   // host and 9998 nodes: fits
    f.compile();
    EXPECT_EQ(f.body().size(), 3u + 2 * 9999);

    f.nodelist(text + ",9999\n", kStamp + 60);   // the 10000th entry
    std::string log_path = f.node.path("kiv.log");
    EXPECT_EXIT(
        {
            f.log.open(log_path);
            f.compile();
        },
        testing::ExitedWithCode(1), "");
    EXPECT_NE(f.node.read_lines("kiv.log").find("\n " KIV_MARK_ERROR " Fatal : Too many nodes\n"), std::string::npos);
    EXPECT_FALSE(f.node.exists("node_idx.kiv"));
}

TEST(FindNodelistFile, TakesTheLargestNumberedExtension) {
    const struct {
        std::vector<std::string> files;
        std::string setting;   // below the node directory
        std::string result;
    } cases[] = {
        {{"NODELIST.096", "NODELIST.103", "NODELIST.ZIP"}, "NODELIST", "NODELIST.103"},
        {{"nodelist.360", "nodelist.003"}, "NODELIST", "NODELIST.360"},   // by number, not by date
        {{"NODELIST.ZIP"}, "NODELIST", "NODELIST.000"},
        {{}, "NODELIST", "NODELIST.000"},
        {{"NODELIST.096", "NODELIST.103"}, "NODELIST.096", "NODELIST.096"},   // named in full
        {{"NL.D/NODELIST.103"}, "NL.D/NODELIST", "NL.D/NODELIST"},            // a dot anywhere
        {{"NODELIST.7", "NODELIST.12x"}, "NODELIST", "NODELIST.012"},
        {{"NODELIST.103", "NODELIST.200/old"}, "NODELIST", "NODELIST.103"},   // a folder is no nodelist
    };
    for (const auto& c : cases) {
        test::TempNode node;
        for (const auto& name : c.files) node.write(name, "");
        Settings settings;
        settings.nodelist_path = node.path(c.setting);
        find_nodelist_file(settings);
        EXPECT_EQ(settings.nodelist_path, node.path(c.result)) << c.setting;
    }
}

TEST(ReadNodeIndex, DamagedIndexYieldsOnlyCompleteData) {
    auto index = [](std::vector<int> numbers, size_t extra_bytes = 0) {
        std::string raw(kIndexHeaderSize, '\0');
        for (int n : numbers) {
            raw += char(n & 0xff);
            raw += char((n >> 8) & 0xff);
        }
        raw += std::string(extra_bytes, '\x7f');
        return raw;
    };
    const struct {
        std::string raw;
        size_t blocks;
        size_t last_entries;
    } cases[] = {
        {"", 0, 0},
        {std::string(100, 'x'), 0, 0},                          // shorter than the header
        {index({2, 5020, 2, 1, 0, 2, 0}), 1, 2},                // intact
        {index({2, 5020, 2, 1, 0, 2, 0}, 3), 1, 2},             // a partial block header after it
        {index({2, 5020, 5, 1, 0, 2, 0}), 1, 2},                // count runs past the end
        {index({2, 5020, 2, 1, 0, 2}), 1, 1},                   // entry cut in half
        {index({2, 5020, 1, 1, 0, 2, 5021, -3, 1, 0}), 1, 1},   // negative count ends the walk
        {index({2, 5020, 0, 2, 5021, 1, 7, 7}), 2, 1},          // an empty block
    };
    for (const auto& c : cases) {
        test::TempNode node;
        node.write("node_idx.kiv", c.raw);
        std::vector<NetBlock> blocks;
        ASSERT_TRUE(read_node_index(node.path("node_idx.kiv"), blocks));
        ASSERT_EQ(blocks.size(), c.blocks) << c.raw.size();
        if (c.blocks) {
            EXPECT_EQ(blocks.back().entries.size(), c.last_entries) << c.raw.size();
        }
    }
    std::vector<NetBlock> blocks;
    EXPECT_FALSE(read_node_index("/nonexistent/node_idx.kiv", blocks));
}

}  // namespace
