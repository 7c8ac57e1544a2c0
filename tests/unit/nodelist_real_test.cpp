// The real world nodelist of 2 May 2014 (NODELIST.122): its index and hub
// routing through it, checked against entries read off the file by hand.
#include <gtest/gtest.h>

#include <cstdlib>

#include "nodelist/node_index.h"
#include "nodelist/nodelist.h"
#include "route/resolve.h"
#include "route/route_file.h"
#include "support/node.h"

namespace {

// KIV_DATA_DIR in the environment overrides the place beside the checkout.
std::string data_dir() {
    const char* env = std::getenv("KIV_DATA_DIR");
    return env && *env ? env : KIV_DATA_DIR;
}

FtnAddress A(int zone, int net, int node, int point) {
    return {int16_t(zone), int16_t(net), int16_t(node), int16_t(point)};
}

class RealNodelist : public testing::Test {
protected:
    void SetUp() override {
        std::string source = data_dir() + "/nodelist/NODELIST.122";
        if (!platform::exists(source)) GTEST_SKIP() << "real nodelist not found at " << source;
        setenv("TZ", "UTC", 1);
        tzset();
        node.write("NODELIST.122", test::read_file(source));
        settings.addresses[0] = {2, 5020, 52, 0};
        settings.node_index_path = node.path("node_idx.kiv");
        settings.route_path = node.path("route.kiv");
        settings.nodelist_path = node.path("NODELIST");
        find_nodelist_file(settings);
        testing::internal::CaptureStdout();
        compile_nodelist(settings, log);
        console = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(read_node_index(settings.node_index_path, blocks));
    }
    std::vector<std::pair<int, int>> entries(int zone, int net) {
        std::vector<std::pair<int, int>> list;
        if (const NetBlock* b = find_net_block(blocks, int16_t(zone), int16_t(net)))
            for (const NodeEntry& e : b->entries) list.push_back({e.node, e.hub});
        return list;
    }
    int hub_of(int zone, int net, int node_number) {
        for (const auto& [node_entry, hub] : entries(zone, net))
            if (node_entry == node_number) return hub;
        return -1;
    }

    test::TempNode node;
    Settings settings;
    Log log;
    std::string console;
    std::vector<NetBlock> blocks;
};

using Entries = std::vector<std::pair<int, int>>;

TEST_F(RealNodelist, IndexHoldsEveryNetWithItsHubs) {
    EXPECT_EQ(settings.nodelist_path, node.path("NODELIST.122"));
    EXPECT_EQ(console.find("Invalid value"), std::string::npos);
    EXPECT_EQ(console.find("Zone == 0"), std::string::npos);
    EXPECT_NE(console.find("- Done!\n"), std::string::npos);

    // 33 regions and 211 hosts, and the nodes listed under zones 2, 1 and 4
    // (zone 3 begins straight with a region).
    EXPECT_EQ(blocks.size(), 33u + 211u + 3u);
    EXPECT_EQ(entries(2, 2).front(), (std::pair<int, int>{2, 0}));
    EXPECT_EQ(entries(1, 1).size(), 5u);
    EXPECT_TRUE(entries(3, 3).empty());

    // A region with one node.
    EXPECT_EQ(entries(2, 20), (Entries{{0, 0}, {228, 0}}));
    // A net without hubs: the host and 18 nodes, Pvt ones included.
    Entries net201 = entries(2, 201);
    ASSERT_EQ(net201.size(), 19u);
    for (const auto& e : net201) EXPECT_EQ(e.second, 0) << e.first;
    EXPECT_EQ(net201[3], (std::pair<int, int>{329, 0}));
    EXPECT_EQ(net201.back(), (std::pair<int, int>{2146, 0}));
    // A net with eight hubs: the host and 132 nodes.
    EXPECT_EQ(entries(2, 5020).size(), 133u);
    const struct {
        int node, hub;
    } moscow[] = {{0, 0},      {274, 274}, {245, 274},   {11200, 274}, {545, 545},     {5545, 545},
                  {844, 715},  {8, 758},   {8086, 758},  {2323, 1042}, {9696, 3274},   {390, 5020},
                  {5020, 5020}, {4040, 12000}};
    for (const auto& m : moscow) EXPECT_EQ(hub_of(2, 5020, m.node), m.hub) << m.node;
    // The last net of the file.
    EXPECT_EQ(entries(4, 904), (Entries{{0, 0}, {1, 1}, {10, 1}, {13, 1}}));
    EXPECT_EQ(blocks.back().zone, 4);
    EXPECT_EQ(blocks.back().net, 904);
}

TEST_F(RealNodelist, HubRoutingFindsTheHubs) {
    settings.addresses[1] = {2, 5020, 758, 0};   // we are hub 758 of net 5020
    node.write("route.kiv", "HUBNORM *\nROUTECRASH 2:5020/1 2:5020/274.#\n");
    testing::internal::CaptureStdout();
    read_route_file(settings, log, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(settings.error_count, 0);

    // The hub marker took the downlinks of 2:5020/274 from the index.
    ASSERT_EQ(settings.route_rules.size(), 2u);
    const RouteRule& expanded = settings.route_rules[1];
    std::vector<int> nodes;
    for (int i = 0; i < expanded.mask_count; ++i) nodes.push_back(expanded.masks[size_t(i)].node);
    EXPECT_EQ(nodes, (std::vector<int>{245, 830, 873, 1200, 1521, 1906, 2158, 2613, 11200, 274}));

    const struct {
        FtnAddress destination, target;
    } cases[] = {
        {A(2, 5020, 545, 0), A(2, 5020, 545, 0)},   // a hub itself
        {A(2, 5020, 5410, 3), A(2, 5020, 545, 0)},
        {A(2, 5020, 844, 0), A(2, 5020, 715, 0)},
        {A(2, 5020, 9696, 0), A(2, 5020, 3274, 0)},
        {A(2, 5020, 4040, 0), A(2, 5020, 12000, 0)},
        {A(2, 5020, 8, 0), A(2, 5020, 8, 0)},       // under our own hub: straight to the node
        {A(2, 5020, 9999, 0), A(2, 5020, 0, 0)},    // unlisted: the host
        {A(2, 201, 2146, 0), A(2, 201, 0, 0)},      // a net without hubs
        {A(2, 20, 228, 0), A(2, 20, 0, 0)},         // a region
        {A(2, 2, 20, 0), A(2, 2, 0, 0)},            // under the zone coordinator
        {A(4, 904, 13, 0), A(4, 904, 1, 0)},        // the last net
        {A(1, 9999, 1, 0), A(1, 9999, 0, 0)},       // a net that does not exist
    };
    HubIndex hubs(settings, log);
    for (const auto& c : cases) {
        FtnAddress address = c.destination;
        EXPECT_EQ(resolve_route(settings, hubs, address, NetmailRule), Flavour::Normal);
        EXPECT_EQ(address, c.target) << c.destination.net << "/" << c.destination.node;
    }
    FtnAddress address = A(2, 5020, 1906, 0);   // covered by the expanded rule
    EXPECT_EQ(resolve_route(settings, hubs, address, NetmailRule), Flavour::Crash);
    EXPECT_EQ(address, A(2, 5020, 1, 0));
}

}  // namespace
