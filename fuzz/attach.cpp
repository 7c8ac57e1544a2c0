// File-attach and file-request subjects: the words of a subject as the
// message processor checks them and as the packer writes them into flow
// files and request lists, both for a stored message (processor, then
// packer) and for a spool record straight from the outbound rescan (packer
// alone).
//
// Input: a selector byte, the subject up to the first line feed, then the
// message text ("@R" stands for the tree's root, so that subjects can name
// files in the tree). Selector bits: 1 attach (else request), 2 Local,
// 4 from our main address (else from 2:5020/52), 8 Crash, 16 Hold,
// 32 from net 0 node 0.
//
// Beyond not crashing:
// - every flow-file entry lies inside FILEPATH or the outbound, unless the
//   message is a Local one from one of the node's own addresses;
// - no flow-file or request-list line holds a control character, and every
//   file that holds lines ends with a line end.
// The unused address slots (0:0/0.0) are not ours: a message from 0:0/0.0
// is held to FILEPATH and the outbound like any other.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "netmail/message.h"
#include "netmail/processor.h"
#include "outbound/packer.h"
#include "journal/spool.h"
#include "platform/bytes.h"

namespace {

using fuzz::inside;
using fuzz::lower;

// Inside the outbound or one of its zone folders (its name, a dot and the
// zone in hexadecimal: three digits, four from zone 4096 on).
bool in_outbound(const std::string& path, const std::string& outbound) {
    const std::string p = lower(platform::normalise_path(path)), o = lower(platform::normalise_path(outbound));
    if (p.compare(0, o.size(), o) != 0) return false;
    size_t at = o.size();
    if (at < p.size() && p[at] == '.') {
        size_t digits = at + 1;
        while (digits < p.size() && isxdigit(static_cast<unsigned char>(p[digits]))) ++digits;
        if (digits > at + 1) at = digits;
    }
    return p.size() > at + 1 && p[at] == '/';
}

Settings attach_settings() {
    Settings s = fuzz::node_settings();
    s.outbound_path = fuzz::path("out");
    s.file_paths = {fuzz::path("files")};
    s.netmail_folders = {fuzz::path("netmail")};
    auto rule = [&](Flavour f, RuleKind kind, FtnAddress target, AddressMask mask) {
        RouteRule r;
        r.flavour = f;
        r.kind = kind;
        r.target = target;
        r.masks[0] = mask;
        r.mask_count = 1;
        s.route_rules.push_back(r);
    };
    rule(Flavour::Normal, NetmailRule, {2, 5020, 10, 0}, {kAny, kAny, kAny, kAny});
    rule(Flavour::Crash, FileRule, {2, 5020, 52, 0}, {2, 5020, 52, kAny});
    rule(Flavour::Normal, FileRule, {2, 5020, 10, 0}, {1, kAny, kAny, kAny});
    return s;
}

bool configured(const Settings& s, const FtnAddress& a) {
    for (const FtnAddress& own : s.addresses)
        if (own.net != 0 && own == a) return true;
    return false;
}

// Checks every list file in the outbound after packing one message.
void check_lists(const Settings& s, const FtnAddress& origin, bool local) {
    const bool own = local && configured(s, origin);
    for (const auto& [name, content] : fuzz::snapshot(fuzz::root())) {
        const std::string ext = name.size() >= 4 ? lower(name.substr(name.size() - 4)) : "";
        const bool flow = ext.size() == 4 && ext[0] == '.' && ext.substr(2) == "lo";
        if (!flow && ext != ".req") continue;
        FUZZ_CHECK(content.empty() || content.back() == '\n', "%s does not end with a line end", name.c_str());
        size_t at = 0;
        while (at < content.size()) {
            size_t end = content.find('\n', at);
            const std::string line = content.substr(at, end - at);
            at = end + 1;
            for (unsigned char c : line)
                FUZZ_CHECK(c >= 0x20 && c != 0x7f, "%s has a line with the control character %02x", name.c_str(), c);
            if (!flow || own) continue;
            const std::string entry = (!line.empty() && (line[0] == '^' || line[0] == '#')) ? line.substr(1) : line;
            // Two separators in a row give an empty line or a bare prefix,
            // which names no file.
            const bool allowed = entry.empty() || (entry[0] == '/' &&
                                 (in_outbound(entry, s.outbound_path) || inside(entry, s.file_paths[0])));
            FUZZ_CHECK(allowed, "%s: entry '%s' of a message from %s lies outside FILEPATH and the outbound",
                       name.c_str(), line.c_str(), fuzz::address_text(origin).c_str());
        }
    }
}

void make_tree() {
    fuzz::reset_tree({"netmail", "out", "files/sub"});
    fuzz::write_file(fuzz::path("files/a.zip"), "a");
    fuzz::write_file(fuzz::path("files/sub/b.zip"), "b");
    fuzz::write_file(fuzz::path("secret.txt"), "s");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    static bool index_written = false;
    if (!index_written) {
        fuzz::write_example_index(fuzz::node_settings());
        index_written = true;
    }
    const uint8_t selector = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string& root = fuzz::root();
    for (size_t at = rest.find("@R"); at != std::string::npos; at = rest.find("@R", at + root.size()))
        rest.replace(at, 2, root);
    size_t newline = rest.find('\n');
    std::string subject = rest.substr(0, std::min<size_t>(newline, 71));
    std::string text = newline == std::string::npos ? "" : rest.substr(newline + 1);
    text = text.substr(0, text.find('\0'));

    uint16_t attribute = (selector & 1) ? AttrFileAttached : AttrFileRequest;
    if (selector & 2) attribute |= AttrLocal;
    if (selector & 8) attribute |= AttrCrash;
    if (selector & 16) attribute |= AttrHold;
    FtnAddress from = (selector & 4) ? FtnAddress{2, 5020, 1999, 0} : FtnAddress{2, 5020, 52, 0};
    if (selector & 32) from.net = from.node = 0;

    Settings s = attach_settings();
    KludgeInfo info;
    read_kludges(text.data(), text.size(), s, info);
    const FtnAddress origin{info.orig_zone, from.net, from.node, info.orig_point};
    const time_t now = 1797412800;

    // A stored message: the processor, then the packer.
    make_tree();
    {
        MessageHeader h;
        std::strncpy(h.from_user_name, "Sysop", sizeof h.from_user_name);
        std::strncpy(h.to_user_name, "John", sizeof h.to_user_name);
        std::memcpy(h.subject, subject.data(), std::min(subject.size(), sizeof h.subject - 1));
        std::strncpy(h.date_time, "16 Dec 26  10:00:00", sizeof h.date_time);
        h.orig_net = from.net;
        h.orig_node = from.node;
        h.dest_net = 5020;
        h.dest_node = 52;
        h.attribute = attribute;
        unsigned char raw[kMessageHeaderSize];
        encode_message_header(h, raw);
        std::string file(reinterpret_cast<const char*>(raw), sizeof raw);
        file += text;
        file += '\0';
        fuzz::write_file(fuzz::path("netmail/1.msg"), file);
        SpoolWriter spool(s.bundle_path, fuzz::quiet_log());
        process_message(s, fuzz::quiet_log(), spool, fuzz::path("netmail"), "1.msg", now);
        spool.close();
        pack_bundle(s, fuzz::quiet_log(), now);
        check_lists(s, origin, attribute & AttrLocal);
    }

    // The same message as a spool record from a rescanned packet: the
    // packer alone.
    make_tree();
    {
        PackedMessageHeader p;
        p.orig_net = from.net;
        p.orig_node = from.node;
        p.dest_net = 5020;
        p.dest_node = 52;
        p.attribute = attribute;
        std::memcpy(p.date_time, "16 Dec 26  10:00:00", 20);
        NameBlock names;
        std::strncpy(names.to, "John", sizeof names.to);
        std::strncpy(names.from, "Sysop", sizeof names.from);
        std::memcpy(names.subject, subject.data(), std::min(subject.size(), sizeof names.subject - 1));
        SpoolWriter spool(s.bundle_path, fuzz::quiet_log());
        spool.append_record(p, names, text);
        spool.close();
        pack_bundle(s, fuzz::quiet_log(), now);
        check_lists(s, origin, attribute & AttrLocal);
    }
    return 0;
}
