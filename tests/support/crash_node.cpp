// The node of the interrupted-run tests and its check.
#include "support/crash_node.h"

#include <map>
#include <sys/stat.h>

#include "support/packet.h"
#include "support/peers.h"

namespace test {

namespace {

// The last dot of the whole relative path counts and the case is kept: "out/13ba0001.out" gives
// "out", a name without a dot gives "".
std::string extension(const std::string& name) {
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? "" : name.substr(dot + 1);
}

}  // namespace

// Recurses depth first, appending to out without clearing it. Folders themselves are not listed.
void list_tree(const TempNode& node, const std::string& dir, std::vector<std::string>& out) {
    for (const std::string& name : node.list(dir)) {
        std::string rel = dir.empty() ? name : dir + "/" + name;
        struct stat st;
        // stat() follows links, so the node's link "kiv" is listed as a plain file. An entry that
        // cannot be looked up is skipped.
        if (::stat(node.path(rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            list_tree(node, rel, out);
        else
            out.push_back(rel);
    }
}

std::string message_id(const std::string& text) {
    size_t at = text.find("ID ");
    if (at == std::string::npos) return "?";
    // Without a '\r' the count wraps to a huge value and substr() stops at the end of the text.
    // "ID 3\rBody\r" gives "ID 3".
    return text.substr(at, text.find('\r', at) - at);
}

// The text must hold "ID " first in its own id line, since message_id() takes the first match; the
// kludge lines before it do not contain it.
StoredMessage crash_node_message(int id, int zone_net, int node, uint16_t attribute, int point) {
    StoredMessage m;
    m.orig_net = 5020;
    m.orig_node = 1;
    m.dest_net = int16_t(zone_net);
    m.dest_node = int16_t(node);
    m.attribute = attribute;
    m.subject = "Subject " + std::to_string(id);
    // The INTL line names no point, so a point goes into a TOPT line. Id 13 to 2:5030/1 point 5
    // becomes INTL "2:5030/1 2:5020/1", then TOPT "5", "ID 13" and "Body".
    m.text = intl_line("2:" + std::to_string(zone_net) + "/" + std::to_string(node), "2:5020/1") +
             (point ? topt_line(point) : std::string()) + "ID " + std::to_string(id) + "\rBody\r";
    return m;
}

CrashNode::CrashNode() {
    node.write_basic_config("", "2:5020/1.0");
    node.write("route.kiv", "ROUTENORM 2:5020/99 2:*/*.*\n");
    int id = 1;
    // id is captured by reference and raised last. The caller's argument is built before that, so
    // the file name, the id in the text and the entry in ids agree.
    auto add = [&](const StoredMessage& m) {
        write_message(node, "netmail/" + std::to_string(id) + ".msg", m);
        ids.insert("ID " + std::to_string(id));
        ++id;
    };
    // Gives ids 1 to 8 for nodes 10 to 17, spread over nets 5030 to 5032: i = 4 goes to 5031/14.
    for (int i = 0; i < 8; ++i) add(crash_node_message(id, 5030 + i % 3, 10 + i, 0x0000));   // transit, routed
    for (int i = 0; i < 4; ++i) add(crash_node_message(id, 5030, 1 + i % 2, 0x0102));        // crash, direct
    for (int i = 0; i < 2; ++i) add(crash_node_message(id, 5030, 1, 0x0102, 5));             // crash to a point
    for (int i = 0; i < 3; ++i) add(crash_node_message(id, 5040, 7, 0x0102));                // to the busy node
    for (int i = 0; i < 2; ++i) {
        std::string file = node.path("files/a" + std::to_string(i) + ".zip");
        node.write("files/a" + std::to_string(i) + ".zip", "data");
        StoredMessage m = crash_node_message(id, 5030, 2, 0x0110);
        // The subject carries the full path, the same string that attached holds, because
        // problems() compares it with the path in the flow file. It has to fit the 72 bytes that
        // encode() keeps of a subject.
        m.subject = file;
        attached.insert(file);
        add(m);
    }
    node.write(kCrashNodeMailerFlag, "");   // a mailer's flag without an id: respected
    // Packets that wait from an earlier run.
    for (int p = 0; p < 2; ++p) {
        std::vector<HandMessage> messages;
        for (int i = 0; i < 3; ++i) {
            HandMessage m;
            m.orig = {2, 5010, 7, 0};
            m.dest = {2, 5050, 1 + p, 0};
            m.to_name = "To";
            m.from_name = "From";
            m.subject = "waiting";
            // The ids "w00" to "w12" (packet, then message) cannot meet the plain numbers of the
            // stored messages.
            m.text = "\x01INTL 2:5050/" + std::to_string(1 + p) + " 2:5010/7\rID w" + std::to_string(p) +
                     std::to_string(i) + "\rBody\r";
            ids.insert("ID w" + std::to_string(p) + std::to_string(i));
            messages.push_back(m);
        }
        // The file name is net and node in hex, four digits each: 5050 is 13ba, so packet p = 0
        // for 2:5050/1 is 13ba0001.out.
        node.write("out/13ba000" + std::to_string(1 + p) + ".out",
                   hand_packet({2, 5020, 1, 0}, {2, 5050, 1 + p, 0}, messages));
    }
}

// One walk over the files collects what the packets and flow files hold; the loops after it
// compare those collections with ids and attached in both directions, so losses and strangers both
// show.
std::vector<std::string> CrashNode::problems() const {
    std::vector<std::string> found;
    std::vector<std::string> files;
    list_tree(node, "", files);
    // A packet is entered once per copy, so two copies inside one packet count as two.
    std::map<std::string, std::vector<std::string>> seen;   // id -> the packets holding it
    std::map<std::string, int> attach_entries;
    // Both sets hold full paths, the form in which flow entries are compared.
    std::set<std::string> packets, referenced;
    for (const std::string& f : files) {
        const std::string ext = extension(f);
        // Outside out/ just the three working files are looked for; the other files, such as the
        // configuration and the link "kiv", are passed over.
        if (f.rfind("out/", 0) != 0) {
            if (f == "running.kiv" || f == "bundle.kiv" || f == "packing.kiv") found.push_back(f + " left");
            continue;
        }
        if (ext == "bsy") {
            if (f != kCrashNodeMailerFlag) found.push_back("flag left: " + f);
        } else if (ext == "bad") {
            // Reported by name alone; its content is not read, so its messages also show up as
            // missing.
            found.push_back("damaged packet kept: " + f);
        } else if (ext.size() == 3 && ext[1] == 'l' && ext[2] == 'o') {
            // Matches any three-letter extension ending in "lo", such as "flo" or "clo". Entries
            // for packets are kept apart from attaches, which are counted to catch one listed
            // twice.
            for (const FlowEntry& e : decode_flow_file(node.read(f))) {
                if (extension(e.path) == "pkt")
                    referenced.insert(e.path);
                else
                    ++attach_entries[e.path];
            }
        } else {
            // Any other name under out/ has to read as a packet, so a stray file there does not
            // pass unnoticed.
            Packet p = read_packet(node.path(f));
            if (!p.ok) found.push_back("packet not whole: " + f + ": " + p.error);
            if (p.trailing_bytes) found.push_back(f + ": " + std::to_string(p.trailing_bytes) + " bytes after the end");
            // A ".pkt" needs a flow file that names it; an ".out" packet is not held to that.
            if (ext == "pkt") packets.insert(node.path(f));
            for (const PackedMessage& m : p.messages) seen[message_id(m.text)].push_back(f);
        }
    }
    for (const std::string& id : ids) {
        auto it = seen.find(id);
        if (it == seen.end()) {
            found.push_back(id + " missing");
        } else if (it->second.size() != 1) {
            std::string where;
            for (const std::string& f : it->second) where += " " + f;
            found.push_back(id + " " + std::to_string(it->second.size()) + " times:" + where);
        }
    }
    // front() is valid because an entry of seen is created together with its first packet name.
    for (const auto& [id, where] : seen)
        if (!ids.count(id)) found.push_back("unknown message " + id + " in " + where.front());
    for (const std::string& file : attached) {
        auto it = attach_entries.find(file);
        // An attach that no flow file lists counts as 0 and is reported like a double one.
        const int n = it == attach_entries.end() ? 0 : it->second;
        if (n != 1) found.push_back("attach " + file + " listed " + std::to_string(n) + " times");
    }
    for (const auto& [file, n] : attach_entries)
        if (!attached.count(file)) found.push_back("unknown attach entry " + file);
    for (const std::string& p : packets)
        if (!referenced.count(p)) found.push_back("packet in no flow file: " + p);
    for (const std::string& p : referenced)
        if (!packets.count(p)) found.push_back("flow file names a missing packet: " + p);
    // attribute_of() gives 0 for a file shorter than the header, so a truncated message is
    // reported here too.
    for (const std::string& name : node.list("netmail"))
        if (!(attribute_of(node.read("netmail/" + name)) & 0x0008)) found.push_back("netmail/" + name + " not marked Sent");
    return found;
}

}  // namespace test
