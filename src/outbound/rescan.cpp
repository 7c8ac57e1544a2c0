// The outbound rescan: every packet that waits in the outbound goes back
// into the bundle spool, message by message, so that this run routes it
// again by the current rules. Packets of busy nodes and of NOREPACK
// addresses stay; with KILLEMPTY empty flow files (old polls) go; empty zone
// and point directories are removed.
#include "outbound/rescan.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "outbound/naming.h"
#include "outbound/spool.h"
#include "outbound/walk.h"
#include "platform/platform.h"

namespace {

constexpr char kSep = platform::separator;

// The path prefix under which the packets of a NOREPACK mask lie. Built
// like the base names of the outbound (lower-case hexadecimal digits) and
// compared without regard to case.
std::string norepack_prefix(const Settings& settings, const AddressMask& mask) {
    std::string prefix = settings.outbound_path;
    if (mask.zone == kAny) return prefix;
    char part[32];
    if (mask.zone == settings.main_address().zone)
        prefix += kSep;
    else {
        std::snprintf(part, sizeof part, ".%03x%c", unsigned(uint16_t(mask.zone)), kSep);
        prefix += part;
    }
    if (mask.net == kAny) return prefix;
    std::snprintf(part, sizeof part, "%04x", unsigned(uint16_t(mask.net)));
    prefix += part;
    if (mask.node == kAny) return prefix;
    std::snprintf(part, sizeof part, "%04x", unsigned(uint16_t(mask.node)));
    prefix += part;
    if (mask.point > 0) {
        std::snprintf(part, sizeof part, ".pnt%c%08x.", kSep, unsigned(uint16_t(mask.point)));
        prefix += part;
    }
    return prefix;
}

}  // namespace

int norepack_mask_for(const Settings& settings, const std::string& path) {
    for (size_t i = 0; i < settings.norepack_masks.size(); ++i)
        if (starts_with_ignoring_case(path, norepack_prefix(settings, settings.norepack_masks[i]))) return int(i);
    return -1;
}

namespace {

class Rescan {
public:
    Rescan(const Settings& settings, Log& log) : settings_(settings), log_(log), spool_(settings.bundle_path, log) {}

    void directory(const std::string& dir);
    // Closes the spool; a failure is fatal like any other on the spool.
    void finish() { spool_.close(); }

private:
    void kill_empty_flow_files(const std::string& dir);
    void repack_packet(const std::string& dir, const std::string& name);
    bool read_name(platform::File& packet, char* field, size_t width, bool& at_end);

    const Settings& settings_;
    Log& log_;
    SpoolWriter spool_;
};

void Rescan::directory(const std::string& dir) {
    log_.printf(" " KIV_PROGRESS " Processing: %s\n", dir.c_str());
    if (settings_.kill_empty) kill_empty_flow_files(dir);
    for (int flavour = int(Flavour::Normal); flavour <= int(Flavour::Busy); ++flavour) {
        platform::DirSearch packets(dir + "*." + packet_extensions[flavour], false);
        platform::DirEntry entry;
        while (packets.next(entry)) {
            log_.printf("   File: %s, size: %ld", entry.name.c_str(), entry.size);
            repack_packet(dir, entry.name);
        }
    }
}

void Rescan::kill_empty_flow_files(const std::string& dir) {
    platform::DirSearch flows(dir + "*.?lo", false);
    platform::DirEntry entry;
    while (flows.next(entry)) {
        if (entry.size != 0) continue;
        log_.printf("   Empty: %s ", entry.name.c_str());
        if (settings_.demo_mode)
            log_.printf("-> Just a demo :)\n");
        else if (platform::remove_file(dir + entry.name))
            log_.printf("-> Deleted\n");
        else
            log_.printf("-> Can't delete\n");
    }
}

// Reads a NUL-terminated name of at most width bytes (NUL included) into a
// zeroed field; one that brings no NUL keeps its first width-1 characters.
bool Rescan::read_name(platform::File& packet, char* field, size_t width, bool& at_end) {
    for (size_t n = 0; n < width; ++n) {
        int c = packet.get_byte();
        if (c == EOF) {
            at_end = true;
            return false;
        }
        if (c == 0) return true;
        if (n + 1 < width) field[n] = char(c);
    }
    return true;
}

void Rescan::repack_packet(const std::string& dir, const std::string& name) {
    const std::string path = dir + name;

    // Packets for a busy node (BUT) always go back to be packed properly.
    if (upper_ascii(name).find(".BUT") == std::string::npos && norepack_mask_for(settings_, path) >= 0) {
        log_.printf(", is not repacked\n");
        return;
    }
    if (platform::exists(busy_name_for_file(path))) {
        log_.printf(" is BUSY, flag processed\n");
        return;
    }
    log_.printf("\n");

    platform::File packet;
    if (!packet.open(path, "r+b")) {
        report_file_error(log_, path);
        return;
    }
    unsigned char packet_header[58];
    if (packet.read(packet_header, sizeof packet_header) != sizeof packet_header) {
        if (packet.at_end()) platform::set_last_error(ENODATA);   // too short to be a packet
        report_file_error(log_, path);
        return;
    }
    unsigned char raw[kPackedHeaderSize];
    std::string text;   // reused from message to message
    // The packet's own header is not needed: zones and points come back
    // from each message's kludges when it is packed.
    for (;;) {
        if (packet.read(raw, kPackedHeaderSize) != kPackedHeaderSize) break;
        PackedMessageHeader header = decode_packed_header(raw);
        if (header.message_type == 0) break;   // the end marker, whatever follows it

        NameBlock names;
        bool at_end = false;
        if (read_name(packet, names.to, sizeof names.to, at_end) &&
            read_name(packet, names.from, sizeof names.from, at_end))
            read_name(packet, names.subject, sizeof names.subject, at_end);
        text.clear();
        if (!at_end) at_end = !packet.read_until(0, text);   // the end of the file ends the text

        if (settings_.no_names)
            log_.printf("     PKT from: (%d/%d) to (%d/%d)", header.orig_net, header.orig_node, header.dest_net,
                        header.dest_node);
        else
            log_.printf("     PKT from: %s (%d/%d) to %s (%d/%d)", names.from, header.orig_net, header.orig_node,
                        names.to, header.dest_net, header.dest_node);
        for (int bit = 0; bit < 16; ++bit)
            if (header.attribute & (1u << bit)) log_.printf(" %s", attribute_names[bit]);
        log_.printf("\n");

        spool_.append_record(header, names, text);
        if (at_end) break;
    }
    packet.close();
    // Every message is in the spool now; only then the packet goes.
    if (!settings_.demo_mode) platform::remove_file(path);
}

}  // namespace

void rescan_outbound(const Settings& settings, Log& log) {
    if (settings.outbound_path.empty()) return;
    Rescan rescan(settings, log);
    walk_outbound(settings, [&](const std::string& dir) { rescan.directory(dir); });
    rescan.finish();
}
