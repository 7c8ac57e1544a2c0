// Flow file as the arcmail mover reads it: any file lying in the outbound
// as a flow file, in a tree with bundles inside the outbound and files
// beside it (a sibling folder whose name begins with the outbound's, a file
// above it). "@R" in the input stands for the tree's root, so that inputs
// can name its files wherever the tree lies.
//
// The mover runs as whatever user runs the fuzzer, and the containment
// fault below could let it rename any file that an entry names: inputs with
// an acted-on entry ('^' or '#') that leads outside the tree are skipped.
//
// Beyond not crashing:
// - nothing outside the outbound and the hold folder changes: no file
//   outside is moved, emptied, changed or made;
// - every bundle of the outbound either stays as it was, or lies in the
//   hold folder with the same bytes (an empty file left in its place for a
//   '#' entry); a file that was in the hold folder stays as it was;
// - the flow file keeps its lines, each as it was or rewritten to
//   "^<hold>/<name>" of a file that is there; no busy flag or temporary
//   file is left behind.
// Entries like "^<out>/../x" and "#<out>side/x" only seem to lie in the
// outbound, and an entry may name a folder: neither is acted on.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "arcmail/arcmail.h"
#include "harness.h"
#include "netmail/processor.h"

namespace {

using fuzz::inside;
using fuzz::lower;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    std::string flow(reinterpret_cast<const char*>(data), size);
    const std::string& root = fuzz::root();
    for (size_t at = flow.find("@R"); at != std::string::npos; at = flow.find("@R", at + root.size()))
        flow.replace(at, 2, root);

    const std::string out = root + "/out", hold = root + "/hold";
    // Entries that the mover may act on.
    for (const std::string& line : lines_of(flow)) {
        if (line.size() < 2 || (line[0] != '^' && line[0] != '#')) continue;
        const std::string entry = line.substr(1, line.find('\0') == std::string::npos ? std::string::npos
                                                                                      : line.find('\0') - 1);
        if (entry.empty() || entry[0] != '/' || !inside(entry, root)) return 0;   // could reach outside the tree
    }

    fuzz::reset_tree({"out/sub", "out.002", "hold", "outside", "outx"});
    const std::string big(2048, 'B');
    fuzz::write_file(out + "/0f1e2d3c.mo0", big + "1");
    fuzz::write_file(out + "/0f1e2d3c.tu1", big + "2");
    fuzz::write_file(out + "/small.we2", "small");
    fuzz::write_file(out + "/sub/a.th3", big + "3");
    fuzz::write_file(out + "/taken.fr4", big + "4");
    fuzz::write_file(hold + "/taken.fr4", "in hold before");
    fuzz::write_file(root + "/outside/secret.txt", big + "5");
    fuzz::write_file(root + "/outx/c.we2", big + "6");
    fuzz::write_file(root + "/top.txt", big + "7");
    const std::string flow_path = out + "/13a40034.flo";
    fuzz::write_file(flow_path, flow);

    Settings s = fuzz::node_settings();
    s.outbound_path = out;
    s.hold_path = hold;
    s.max_arc_size = 1;
    const auto before = fuzz::snapshot(root);
    move_arcmail(s, fuzz::quiet_log());
    const auto after = fuzz::snapshot(root);

    auto in_out = [](const std::string& rel) { return starts_with(rel, "out/"); };
    auto in_hold = [](const std::string& rel) { return starts_with(rel, "hold/"); };
    auto in_hold_as = [&](const std::string& content) {
        for (const auto& [name, c] : after)
            if (in_hold(name) && c == content && !before.count(name)) return true;
        return false;
    };

    for (const auto& [name, content] : before) {
        auto now = after.find(name);
        if (!in_out(name) && !in_hold(name)) {
            FUZZ_CHECK(now != after.end() && now->second == content, "%s outside the outbound was %s",
                       name.c_str(), now == after.end() ? "moved" : "changed");
            continue;
        }
        if (in_hold(name)) {
            FUZZ_CHECK(now != after.end() && now->second == content, "%s in the hold folder was changed", name.c_str());
            continue;
        }
        if (name == "out/13a40034.flo") continue;
        if (now != after.end() && now->second == content) continue;
        FUZZ_CHECK(in_hold_as(content), "%s left the outbound, but is not in the hold folder", name.c_str());
        FUZZ_CHECK(now == after.end() || now->second.empty(), "%s was changed", name.c_str());
    }
    for (const auto& [name, content] : after) {
        if (before.count(name)) continue;
        FUZZ_CHECK(in_out(name) || in_hold(name), "%s was made outside the outbound", name.c_str());
        FUZZ_CHECK(name.size() < 4 || lower(name.substr(name.size() - 4)) != ".bsy", "busy flag %s left behind",
                   name.c_str());
        FUZZ_CHECK(name.find("$$$$$$$$.$$$") == std::string::npos, "temporary file %s left behind", name.c_str());
    }

    // The flow file: each line as it was, or pointing into the hold folder.
    auto now = after.find("out/13a40034.flo");
    FUZZ_CHECK(now != after.end(), "the flow file is gone");
    if (now->second != flow) {
        const std::vector<std::string> old_lines = lines_of(flow), new_lines = lines_of(now->second);
        FUZZ_CHECK(old_lines.size() == new_lines.size(), "the flow file had %zu lines, now %zu", old_lines.size(),
                   new_lines.size());
        for (size_t i = 0; i < old_lines.size(); ++i) {
            if (new_lines[i] == old_lines[i]) continue;
            // Up to a NUL, as the system calls take the name.
            const std::string line = new_lines[i].substr(0, new_lines[i].find('\0'));
            FUZZ_CHECK(starts_with(line, "^" + hold + "/") && after.count(line.substr(root.size() + 2)),
                       "flow line %zu rewritten to '%s'", i, line.c_str());
        }
    }
    return 0;
}
