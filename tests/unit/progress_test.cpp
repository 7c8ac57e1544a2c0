// The packing pass's progress file: written in place slot by slot, read
// back as the last whole write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/progress.h"
#include "support/node.h"

namespace {

struct State {
    int64_t offset = 0;
    PassState passes;
    std::vector<ProgressEntry> files;
};

State state(int n) {
    State s;
    s.offset = 8 + 1000 * n;
    if (n % 3 == 1) {
        s.passes.split = 77;
        s.passes.classes = 4;
        s.passes.pass = uint32_t(n % 5);
        s.passes.first_keys = {0x139c0034u, uint32_t(n)};
    }
    // The number of files rises to 300 and falls again, so that the file
    // grows past its slots and later states are smaller than earlier ones.
    const int count = n < 30 ? n * 10 : 600 - n * 10;
    for (int i = 0; i < count; ++i) {
        ProgressEntry e;
        e.path = "/var/spool/ftn/out/" + std::to_string(10000000 + i) + (i % 2 ? ".cut" : ".clo");
        e.packet = i % 2;
        e.base = i % 7 == 0 ? -1 : i * 3;
        e.last = i * 3 + n;
        e.known = i % 5 != 0;
        if (e.known) e.id = {uint64_t(2049 + i), uint64_t(1234567 + i)};
        s.files.push_back(e);
    }
    return s;
}

void expect_state(const State& want, const Progress& got) {
    ASSERT_TRUE(got.found);
    ASSERT_FALSE(got.damaged);
    EXPECT_EQ(want.offset, got.offset);
    EXPECT_EQ(want.passes.split, got.passes.split);
    EXPECT_EQ(want.passes.classes, got.passes.classes);
    EXPECT_EQ(want.passes.pass, got.passes.pass);
    EXPECT_EQ(want.passes.first_keys, got.passes.first_keys);
    ASSERT_EQ(want.files.size(), got.files.size());
    for (size_t i = 0; i < want.files.size(); ++i) {
        const ProgressEntry &w = want.files[i], &g = got.files[i];
        EXPECT_EQ(w.path, g.path);
        EXPECT_EQ(w.packet, g.packet);
        EXPECT_EQ(w.base, g.base);
        EXPECT_EQ(w.last, g.last);
        EXPECT_EQ(w.known, g.known);
        if (w.known) {
            EXPECT_TRUE(w.id == g.id) << w.path;
        }
    }
}

// Where the slot written last begins: the slot whose sequence is higher.
size_t newest_slot(const std::string& file) {
    const size_t capacity = std::stoul(file.substr(9, file.find('\n') - 9));
    const std::string a = file.substr(64, 25), b = file.substr(64 + capacity, 25);
    return b.compare(0, 9, "KIVPACK3 ") == 0 && b > a ? 64 + capacity : 64;
}

TEST(ProgressWriter, EveryWriteReadsBackAndACutOffWriteLeavesTheOneBefore) {
    test::TempNode node;
    const std::string path = node.path("packing.kiv");
    ProgressWriter writer(path);
    std::string before;   // the file after the write before the latest
    for (int n = 0; n < 60; ++n) {
        SCOPED_TRACE("write " + std::to_string(n));
        const State s = state(n);
        ASSERT_TRUE(writer.write(s.offset, s.files, s.passes));
        expect_state(s, read_progress(path));
        if (n == 0) continue;
        std::string file = node.read("packing.kiv");
        if (file.size() != before.size()) {
            before = file;
            continue;   // a new, larger file: nothing of the one before is in it
        }
        // The latest write cut off or damaged anywhere in its slot: the
        // write before holds.
        const size_t slot = newest_slot(file);
        for (size_t at : {slot, slot + 20, slot + 40, slot + 300}) {
            std::string damaged = file;
            damaged[at] = char(damaged[at] ^ 0x04);
            node.write("packing.kiv", damaged);
            expect_state(state(n - 1), read_progress(path));
        }
        // Both slots damaged: nothing whole is left.
        std::string both = file;
        both[64 + 10] = 'x';
        both[file.size() - (file.size() - 64) / 2 + 10] = 'x';
        node.write("packing.kiv", both);
        EXPECT_TRUE(read_progress(path).damaged);
        node.write("packing.kiv", file);
        before = file;
    }
    writer.close();
    // One write of a new file, as recovery makes it.
    const State last = state(3);
    ASSERT_TRUE(write_progress(path, last.offset, last.files, last.passes));
    expect_state(last, read_progress(path));
    EXPECT_FALSE(node.exists("packing.kiv.new"));
}

}  // namespace
