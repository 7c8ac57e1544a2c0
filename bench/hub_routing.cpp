// Hub routing: compiling a nodelist into the index, and resolving 100,000
// hub-routed destinations through the index held in memory, compared with
// walking the index file for every message as a reference.
//
// Inputs: the real world nodelist NODELIST.122 when it is found (in
// $KIV_DATA_DIR/nodelist, else in the data folder beside the checkout),
// and a generated world-sized nodelist.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench.h"
#include "nodelist/node_index.h"
#include "nodelist/nodelist.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "route/resolve.h"
#include "route/route_file.h"

namespace {

constexpr int kDestinations = 100000;

// Console output of the compiler (progress characters) is kept out of the
// figures' display.
struct QuietConsole {
    int saved;
    QuietConsole() {
        std::fflush(stdout);
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietConsole() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

// The reference: what the walk of the file finds for one address, opening
// and reading the index afresh for each message, block by block to the
// first block of the address's net.
FtnAddress walk_find_hub(const Settings& settings, FtnAddress address) {
    static std::vector<unsigned char> scratch(size_t(32767) * kNodeEntrySize);
    int16_t hub = 0;
    platform::File index;
    if (index.open(settings.node_index_path, "rb") && index.seek(kIndexHeaderSize, SEEK_SET)) {
        unsigned char block[kNetBlockHeaderSize];
        while (index.read(block, sizeof block) == sizeof block) {
            int16_t zone = bytes::get_i16(block), net = bytes::get_i16(block + 2);
            int16_t count = bytes::get_i16(block + 4);
            if (count < 0) break;
            if (zone != address.zone || net != address.net) {
                // Skipped by reading through the buffer: cheaper than a seek.
                size_t skip = size_t(count) * kNodeEntrySize;
                if (index.read(scratch.data(), skip) != skip) break;
                continue;
            }
            unsigned char entry[kNodeEntrySize];
            for (int i = 0; i < count && index.read(entry, sizeof entry) == sizeof entry; ++i)
                if (bytes::get_i16(entry) == address.node) hub = bytes::get_i16(entry + 2);
            break;
        }
    }
    bool own_hub = false;
    for (const FtnAddress& own : settings.addresses)
        if (own.zone == address.zone && own.net == address.net && own.node == hub) own_hub = true;
    if (!own_hub) address.node = hub;
    address.point = 0;
    return address;
}

long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// A world-sized nodelist (about 40,000 nodes): 4 zones, 20 regions each,
// 8 nets per region; each net lists 10 nodes under no hub, then 5 hubs
// with 9 nodes each.
long generate_world_nodelist(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    long lines = 0;
    out << ";A Generated world nodelist\r\n";
    for (int zone = 1; zone <= 4; ++zone) {
        out << "Zone," << zone << ",Zone_" << zone << ",Somewhere,Zc,-Unpublished-,300,CM\r\n";
        for (int region = 1; region <= 20; ++region) {
            int region_net = zone * 100 + region;
            out << "Region," << region_net << ",Region,Somewhere,Rc,-Unpublished-,300,CM\r\n";
            out << ",1,Node,Somewhere,Sysop,-Unpublished-,300,CM\r\n";
            for (int n = 0; n < 8; ++n) {
                int net = zone * 1000 + region * 20 + n;
                out << "Host," << net << ",Net,Somewhere,Nc,-Unpublished-,300,CM,INA:host.example\r\n";
                int node = 1;
                for (int i = 0; i < 10; ++i, ++node) out << "," << node << ",Node,City,Sysop,-Unpublished-,300,CM\r\n";
                for (int h = 0; h < 5; ++h) {
                    out << "Hub," << node++ << ",Hub,City,Sysop,-Unpublished-,300,CM\r\n";
                    for (int i = 0; i < 9; ++i, ++node)
                        out << (i % 3 ? "," : "Pvt,") << node << ",Node,City,Sysop,-Unpublished-,300,CM\r\n";
                }
                lines += 61;
            }
            lines += 2;
        }
        lines += 1;
    }
    out << "\x1a";
    return lines + 1;
}

struct Figures {
    double compile_ms = 0, current_ms = 0, load_ms = 0, index_ms = 0, walk_ms = 0;
    long index_bytes = 0;
    size_t nets = 0, entries = 0, checked = 0, same = 0;
};

// Compiles the nodelist in dir and resolves kDestinations destinations.
// Both ways must give the same target for every destination.
bool run(const std::string& dir, const std::string& nodelist, const FtnAddress& own_hub, Figures& f) {
    Settings settings;
    Log log;
    settings.addresses[0] = {2, 5020, 52, 0};
    settings.addresses[1] = own_hub;
    settings.nodelist_path = nodelist;
    settings.node_index_path = dir + "/node_idx.kiv";
    settings.route_path = dir + "/route.kiv";

    {
        QuietConsole quiet;
        auto start = bench::Clock::now();
        compile_nodelist(settings, log);
        f.compile_ms = bench::ms_since(start);
        start = bench::Clock::now();
        compile_nodelist(settings, log);   // unchanged: only the header is read
        f.current_ms = bench::ms_since(start);
    }
    f.index_bytes = file_size(settings.node_index_path);

    std::vector<NetBlock> blocks;
    read_node_index(settings.node_index_path, blocks);
    std::vector<FtnAddress> known;
    std::set<std::pair<int, int>> nets;
    for (const NetBlock& b : blocks) {
        if (!nets.insert({b.zone, b.net}).second) continue;
        for (const NodeEntry& e : b.entries) known.push_back({b.zone, b.net, e.node, 0});
    }
    f.nets = nets.size();
    f.entries = known.size();

    // Nine in ten destinations are listed nodes (some as points), the rest
    // unlisted nodes of listed nets and nodes of nets that do not exist.
    std::mt19937 random(20140502);
    std::vector<FtnAddress> destinations;
    destinations.reserve(kDestinations);
    for (int i = 0; i < kDestinations; ++i) {
        FtnAddress a = known[random() % known.size()];
        switch (random() % 10) {
        case 0: a.node = int16_t(20000 + random() % 10000); break;
        case 1: a.net = int16_t(30000 + random() % 1000); break;
        case 2: a.point = int16_t(1 + random() % 20); break;
        default: break;
        }
        destinations.push_back(a);
    }

    std::ofstream(settings.route_path) << "HUBNORM *\n";
    read_route_file(settings, log, platform::now());

    std::vector<FtnAddress> by_index(destinations.size());
    HubIndex hubs(settings, log);   // loaded on the first message
    auto start = bench::Clock::now();
    for (size_t i = 0; i < destinations.size(); ++i) {
        FtnAddress a = destinations[i];
        resolve_route(settings, hubs, a, NetmailRule);
        by_index[i] = a;
        if (i == 0) f.load_ms = bench::ms_since(start);
    }
    f.index_ms = bench::ms_since(start);

    f.checked = destinations.size();
    start = bench::Clock::now();
    f.same = 0;
    for (size_t i = 0; i < f.checked; ++i)
        if (walk_find_hub(settings, destinations[i]) == by_index[i]) ++f.same;
    f.walk_ms = bench::ms_since(start);
    return f.same == f.checked;
}

void print(const char* name, long bytes, long lines, const Figures& f, bool ok) {
    std::printf("\n%s: %ld bytes, %ld lines -> index %ld bytes, %zu nets, %zu node entries\n", name, bytes, lines,
                f.index_bytes, f.nets, f.entries);
    std::printf("  compile:                %9.2f ms\n", f.compile_ms);
    std::printf("  up-to-date check:       %9.3f ms\n", f.current_ms);
    std::printf("  %d hub-routed destinations:\n", kDestinations);
    std::printf("    index read once:      %9.2f ms  (%.3f us each; loading on the first message %.2f ms)\n",
                f.index_ms, f.index_ms * 1000.0 / kDestinations, f.load_ms);
    std::printf("    walk of the file:     %9.2f ms  (%.3f us each; the reference, file opened per message)\n",
                f.walk_ms, f.walk_ms * 1000.0 / double(f.checked));
    std::printf("    identical results:    %zu of %zu%s\n", f.same, f.checked, ok ? "" : "  <-- MISMATCH");
}

long count_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    long lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

}  // namespace

int bench_hub_routing() {
    setenv("TZ", getenv("TZ") ? getenv("TZ") : "UTC", 1);
    int failures = 0;
    std::printf("== hub routing: nodelist compile and %d hub-routed destinations\n", kDestinations);

    const char* env = std::getenv("KIV_DATA_DIR");
    std::string real = std::string(env && *env ? env : KIV_DATA_DIR) + "/nodelist/NODELIST.122";
    if (file_size(real) < 0) {
        std::printf("\nreal nodelist not found at %s: skipped (set KIV_DATA_DIR)\n", real.c_str());
    } else {
        std::string dir = bench::temp_dir();
        Figures f;
        bool ok = run(dir, real, {2, 5020, 758, 0}, f);
        print("NODELIST.122 (real, 2 May 2014)", file_size(real), count_lines(real), f, ok);
        failures += !ok;
        bench::remove_tree(dir);
    }

    std::string dir = bench::temp_dir();
    std::string world = dir + "/NODELIST.365";
    long lines = generate_world_nodelist(world);
    Figures f;
    bool ok = run(dir, world, {2, 2021, 11, 0}, f);
    print("generated world nodelist", file_size(world), lines, f, ok);
    failures += !ok;
    bench::remove_tree(dir);
    return failures;
}
