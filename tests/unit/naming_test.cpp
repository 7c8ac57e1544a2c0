// Outbound names: base names of addresses, zone and point directories,
// busy flags of found files, the extension tables.
#include <gtest/gtest.h>

#include "outbound/naming.h"
#include "base/report.h"
#include "platform/platform.h"
#include "support/node.h"

namespace {

// The name of a file of the node that outbound_base_name() gives for an
// upper-cased configured outbound: here the spelling on disk, so that zone
// folders sit beside it; on Windows, whose names match without regard to
// case, the configured spelling, every name upper-case.
std::string expected_name(const test::TempNode& node, const std::string& relative) {
#ifdef _WIN32
    return upper_ascii(node.path(relative));
#else
    return node.path(relative);
#endif
}

struct NamingCase {
    FtnAddress address;
    const char* name;   // below the outbound folder's parent
    std::vector<const char*> made;   // directories made with create_dirs
};

TEST(OutboundBaseName, NamesAddressesLikeTheOutboundFolderOnDisk) {
    const NamingCase cases[] = {
        {{2, 5020, 52, 0}, "out/139c0034.", {}},
        {{2, 5020, 52, 3}, "out/139c0034.pnt/00000003.", {"out/139c0034.pnt"}},
        {{1, 123, 45, 6}, "out.001/007b002d.pnt/00000006.", {"out.001", "out.001/007b002d.pnt"}},
        {{3, 640, 10, 0}, "out.003/0280000a.", {"out.003"}},
        {{2, -1, 4096, -1}, "out/ffff1000.pnt/0000ffff.", {"out/ffff1000.pnt"}},
        {{300, 1, 2, 0}, "out.12c/00010002.", {"out.12c"}},
    };
    for (const auto& c : cases) {
        test::TempNode node;
        node.mkdir("fido/out");
        Settings settings;
        settings.addresses[0] = {2, 5020, 1, 0};
        // Configured folders are stored upper-cased; the name must use the
        // real spelling so that created zone directories sit beside it.
        settings.outbound_path = upper_ascii(node.path("fido/out"));
        SCOPED_TRACE(c.name);

        EXPECT_EQ(outbound_base_name(settings, c.address, false), expected_name(node, "fido/" + std::string(c.name)));
        for (const char* dir : c.made) EXPECT_FALSE(node.exists("fido/" + std::string(dir))) << dir;

        EXPECT_EQ(outbound_base_name(settings, c.address, true), expected_name(node, "fido/" + std::string(c.name)));
        for (const char* dir : c.made) EXPECT_TRUE(node.exists("fido/" + std::string(dir))) << dir;
        EXPECT_EQ(node.list("fido").size(), c.address.zone == 2 ? 1u : 2u);
    }
}

TEST(OutboundBaseName, ExistingZoneDirectoryInOtherCaseIsNotDuplicated) {
    test::TempNode node;
    node.mkdir("out");
    node.mkdir("OUT.001");
    Settings settings;
    settings.addresses[0] = {2, 5020, 1, 0};
    settings.outbound_path = node.path("out");
    outbound_base_name(settings, {1, 123, 45, 6}, true);
    EXPECT_EQ(node.list(), test::with_program_entry({"OUT.001", "out"}));
    EXPECT_EQ(node.list("OUT.001"), (std::vector<std::string>{platform::name_case("007b002d.pnt")}));
}

TEST(BusyNameForFile, ReplacesAShortExtensionElseAppends) {
    const struct {
        const char* file;
        const char* flag;
    } cases[] = {
        {"/o/139c0034.out", "/o/139c0034.bsy"},
        {"/o/139c0034.ILO", "/o/139c0034.bsy"},
        {"/o/139c0034.pnt/0000000a.cut", "/o/139c0034.pnt/0000000a.bsy"},
        {"/o/139c0034.a", "/o/139c0034.bsy"},
        {"/o/139c0034", "/o/139c0034.bsy"},
        {"/o/139c0034.long", "/o/139c0034.long.bsy"},
        {"/o/out.002/139c0034", "/o/out.002/139c0034.bsy"},   // a dot in a directory is no extension
        {"/o.x/name", "/o.x/name.bsy"},
    };
    // The flag's extension in the case this system writes names.
    for (const auto& c : cases) {
        std::string flag = c.flag;
        flag.replace(flag.size() - 3, 3, platform::name_case("bsy"));
        EXPECT_EQ(busy_name_for_file(c.file), flag) << c.file;
    }
    // The flag of a found packet is the one the base name gives.
    Settings settings;
    settings.addresses[0] = {2, 5020, 1, 0};
    settings.outbound_path = "/nonexistent/out";
    EXPECT_EQ(busy_name_for_file(outbound_base_name(settings, {2, 5020, 52, 0}, false) + "out"),
              outbound_base_name(settings, {2, 5020, 52, 0}, false) + platform::name_case("bsy"));
}

struct ReverseCase {
    const char* zone_extension;
    const char* point_dir;
    const char* name;
    bool ok;
    FtnAddress address;
};

TEST(AddressOfOutboundName, ReadsBackWhatBaseNamesWrite) {
    // Main zone 2: the outbound itself holds zone 2.
    const ReverseCase cases[] = {
        {"", "", "139c0034.out", true, {2, 5020, 52, 0}},
        {"", "", "139C0034.CLO", true, {2, 5020, 52, 0}},      // DOS-style upper case
        {"", "139c0034.pnt", "00000003.hut", true, {2, 5020, 52, 3}},
        {"", "139C0034.PNT", "0000000A.REQ", true, {2, 5020, 52, 10}},
        {".001", "007b002d.pnt", "00000006.bsy", true, {1, 123, 45, 6}},
        {".003", "", "0280000a.out", true, {3, 640, 10, 0}},
        {".12c", "", "00010002.flo", true, {300, 1, 2, 0}},
        {".1000", "", "00010002.flo", true, {4096, 1, 2, 0}},  // four digits from zone 0x1000 on
        {"", "ffff1000.pnt", "0000ffff.out", true, {2, -1, 4096, -1}},
        {"", "", "139c0034.out.bad", true, {2, 5020, 52, 0}},  // a packet's part kept aside
        // Not of the form.
        {"", "", "139c003.out", false, {}},
        {"", "", "139c003g.out", false, {}},
        {"", "", "139c0034", false, {}},
        {"", "", "readme.txt", false, {}},
        {".bak", "", "139c0034.out", false, {}},
        {".01", "", "139c0034.out", false, {}},
        {".0001", "", "139c0034.out", false, {}},
        {"", "139c0034.dir", "00000003.out", false, {}},
        {"", "139c0034.pnt", "00010000.out", false, {}},       // a point beyond 16 bits
    };
    for (const ReverseCase& c : cases) {
        SCOPED_TRACE(std::string(c.zone_extension) + " " + c.point_dir + " " + c.name);
        FtnAddress a{9, 9, 9, 9};
        ASSERT_EQ(address_of_outbound_name(2, c.zone_extension, c.point_dir, c.name, a), c.ok);
        if (c.ok)
            EXPECT_EQ(a, c.address);
        else
            EXPECT_EQ(a, (FtnAddress{9, 9, 9, 9}));   // untouched
    }
}

TEST(AddressOfOutboundName, IsTheInverseOfTheBaseName) {
    Settings settings;
    settings.addresses[0] = {2, 5020, 1, 0};
    settings.outbound_path = "/o/out";
    const FtnAddress addresses[] = {{2, 5020, 52, 0}, {2, 5020, 52, 7}, {1, 1, 100, 0}, {3, 640, 10, 65},
                                    {2, 32767, 32767, 32767}, {7, 0, 0, 1}};
    for (const FtnAddress& want : addresses) {
        const std::string base = outbound_base_name(settings, want, false) + "out";
        // Split it as the walk sees it: zone extension, point directory, name.
        std::string rest = base.substr(settings.outbound_path.size());
        const size_t first = rest.find(platform::separator);
        const std::string zone_extension = rest.substr(0, first);
        rest = rest.substr(first + 1);
        const size_t second = rest.find(platform::separator);
        const std::string point_dir = second == std::string::npos ? "" : rest.substr(0, second);
        const std::string name = second == std::string::npos ? rest : rest.substr(second + 1);
        FtnAddress got;
        SCOPED_TRACE(base);
        ASSERT_TRUE(address_of_outbound_name(2, zone_extension, point_dir, name, got));
        EXPECT_EQ(got, want);
    }
}

}  // namespace
