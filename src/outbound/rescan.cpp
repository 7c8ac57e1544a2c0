// The outbound rescan: every packet that waits in the outbound goes back
// into the bundle spool, message by message, so that this run routes it
// again by the current rules. Packets of busy nodes and of NOREPACK
// addresses stay; with KILLEMPTY empty flow files (old polls) go; empty zone
// and point directories are removed.
#include "outbound/rescan.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "outbound/busy.h"
#include "outbound/naming.h"
#include "journal/spool.h"
#include "outbound/packet_reader.h"
#include "outbound/walk.h"
#include "platform/bytes.h"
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

// Waiting packets taken back at once: their records are synced together,
// one wait for the disk a batch, before any of them is deleted.
constexpr size_t kPacketBatch = 256;

class Rescan {
public:
    Rescan(const Settings& settings, Log& log) : settings_(settings), log_(log), spool_(settings.bundle_path, log) {}

    void directory(const std::string& dir);
    // Closes the spool; a failure is fatal like any other on the spool.
    void finish() {
        settle();
        spool_.close();
    }

private:
    // A packet whose messages are in the spool, held under its node's flag
    // until it is deleted.
    struct Taken {
        std::string path;
        std::string flag;
        int64_t spool_start;
    };

    void kill_empty_flow_files(const std::string& dir);
    void repack_packet(const std::string& dir, const std::string& name, int64_t size);
    bool spool_packet(const std::string& path, int64_t size);
    bool keep_damaged(platform::File& packet, const std::string& path, int64_t from, int64_t size);
    bool holds(const std::string& flag) const;
    // Syncs the records of the taken packets, deletes the packets and gives
    // their flags back.
    void settle();

    const Settings& settings_;
    Log& log_;
    SpoolWriter spool_;
    std::vector<Taken> taken_;
};

bool Rescan::holds(const std::string& flag) const {
    for (const Taken& t : taken_)
        if (t.flag == flag) return true;
    return false;
}

void Rescan::settle() {
    if (taken_.empty()) return;
    spool_.sync();
    log_.flush();
    size_t i = 0;
    for (; i < taken_.size() && !settings_.demo_mode; ++i) {
        if (platform::remove_file(taken_[i].path)) continue;
        // It stays where it is, with every packet after it, and their
        // messages are not packed from the spool: the next run repacks them.
        report_file_error(log_, taken_[i].path);
        spool_.truncate_to(taken_[i].spool_start);
        spool_.sync();
        break;
    }
    for (const Taken& t : taken_) release_flag_file(t.flag);
    taken_.clear();
}

void Rescan::directory(const std::string& dir) {
    log_.printf(" " KIV_PROGRESS " Processing: %s\n", dir.c_str());
    remove_stale_flags(dir, log_);
    if (settings_.kill_empty) kill_empty_flow_files(dir);
    for (int flavour = int(Flavour::Normal); flavour <= int(Flavour::Busy); ++flavour) {
        platform::DirSearch packets(dir + "*." + packet_extensions[flavour], false);
        platform::DirEntry entry;
        while (packets.next(entry)) {
            log_.printf("   File: %s, size: %lld", entry.name.c_str(), static_cast<long long>(entry.size));
            repack_packet(dir, entry.name, entry.size);
        }
    }
    // The folder's packets are gone before the walk looks whether it is empty.
    settle();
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

void Rescan::repack_packet(const std::string& dir, const std::string& name, int64_t size) {
    const std::string path = dir + name;

    // Packets for a busy node (BUT) always go back to be packed properly.
    if (upper_ascii(name).find(".BUT") == std::string::npos && norepack_mask_for(settings_, path) >= 0) {
        log_.printf(", is not repacked\n");
        return;
    }
    // The node's flag is held while its packets are read and deleted, so
    // that a mailer never sends one that is being taken back.
    const std::string flag = busy_name_for_file(path);
    const bool held = holds(flag);
    if (!held && !take_flag_file(flag, &log_)) {
        log_.printf(" is BUSY, flag processed\n");
        return;
    }
    if (size == 0) {
        // Holds no mail: nothing to repack, nothing a mailer should send.
        if (settings_.demo_mode)
            log_.printf(", empty\n");
        else
            log_.printf(platform::remove_file(path) ? ", empty: deleted\n" : ", empty: can't delete\n");
    } else {
        log_.printf("\n");
        const int64_t start = spool_.offset();
        if (spool_packet(path, size)) {
            taken_.push_back({path, flag, start});
            if (taken_.size() >= kPacketBatch) settle();
            return;
        }
    }
    if (!held) release_flag_file(flag);
}

// Copies the bytes from offset from to the end into the packet's name plus
// ".bad" (a name no mailer sends), on the disk before the packet may go.
bool Rescan::keep_damaged(platform::File& packet, const std::string& path, int64_t from, int64_t size) {
    std::string bad = path + ".bad";
    for (int n = 1; platform::exists(bad); ++n) bad = path + "." + std::to_string(n) + ".bad";
    platform::File out;
    if (!out.open(bad, "wb")) {
        report_file_error(log_, bad);
        return false;
    }
    bool ok = packet.seek(from, SEEK_SET);
    std::vector<char> block(65536);
    while (ok) {
        size_t n = packet.read(block.data(), block.size());
        if (n == 0) break;
        ok = out.write(block.data(), n);
    }
    if (!ok || !out.sync() || !out.close()) {
        report_file_error(log_, bad);
        out.close();
        platform::remove_file(bad);
        return false;
    }
    log_.both("\n " KIV_ERROR " Damaged packet %s: %lld bytes from offset %lld not repacked, kept in %s\n",
              platform::resolve(path).c_str(), static_cast<long long>(size - from), static_cast<long long>(from),
              platform::resolve(bad).c_str());
    log_.count_failure();
    return true;
}

bool Rescan::spool_packet(const std::string& path, int64_t size) {
    PacketReader reader;
    if (!reader.open(path)) {
        // Sent and deleted by the mailer since the folder was listed: no failure.
        if (platform::last_error() == ENOENT)
            report_file_gone(log_, path);
        else
            report_file_error(log_, path);
        return false;
    }
    platform::File& packet = reader.file();
    const int64_t spool_start = spool_.offset();
    // The packet's own header is not needed: zones and points come back
    // from each message's kludges when it is packed.
    PacketMessage message;   // its text reused from message to message
    while (reader.next(message)) {
        const PackedMessageHeader& header = message.header;
        const NameBlock& names = message.names;
        if (settings_.no_names)
            log_.printf("     PKT from: (%d/%d) to (%d/%d)", header.orig_net, header.orig_node, header.dest_net,
                        header.dest_node);
        else
            log_.printf("     PKT from: %s (%d/%d) to %s (%d/%d)", names.from, header.orig_net, header.orig_node,
                        names.to, header.dest_net, header.dest_node);
        for (int bit = 0; bit < 16; ++bit)
            if (header.attribute & (1u << bit)) log_.printf(" %s", attribute_names[bit]);
        log_.printf("\n");

        spool_.append_message(RecordKind::PacketMessage, path, header, names, message.text);
    }
    const int64_t damaged_at = reader.damaged_at();   // where the bytes that cannot be repacked start
    if (damaged_at >= 0 && !settings_.demo_mode) {
        if (damaged_at == 0) {
            // Nothing in it could be read: the whole file is set aside.
            packet.close();
            std::string bad = path + ".bad";
            for (int n = 1; platform::exists(bad); ++n) bad = path + "." + std::to_string(n) + ".bad";
            if (platform::rename_noreplace(path, bad) != platform::RenameResult::Ok) {
                report_file_error(log_, path);
                return false;
            }
            log_.both("\n " KIV_ERROR " Damaged packet %s: %lld bytes not repacked, kept in %s\n",
                      platform::resolve(path).c_str(), static_cast<long long>(size), platform::resolve(bad).c_str());
            log_.count_failure();
            return false;
        }
        if (!keep_damaged(packet, path, damaged_at, size)) {
            // The packet stays whole where it is; none of its messages are
            // packed from the spool.
            spool_.truncate_to(spool_start);
            return false;
        }
    }
    platform::FileId id;
    if (!packet.identity(id)) {
        report_file_error(log_, path);
        spool_.truncate_to(spool_start);
        return false;
    }
    packet.close();
    // Every message is in the spool, marked done with the packet and which
    // file it is: the packet goes once that is on the disk (settle()).
    spool_.append_packet_done(path, uint64_t(size), id);
    return true;
}

}  // namespace

void rescan_outbound(const Settings& settings, Log& log) {
    if (settings.outbound_path.empty()) return;
    Rescan rescan(settings, log);
    walk_outbound(settings, [&](const std::string& dir) { rescan.directory(dir); });
    rescan.finish();
}
