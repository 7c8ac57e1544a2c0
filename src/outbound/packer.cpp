// The packing phase: polls first, then every record of the bundle spool is
// routed to its target and appended to the target's packet; file attaches
// and requests become flow-file and request-list entries with a packet of
// their own. The spool is deleted at the end.
#include "outbound/packer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "netmail/message.h"
#include "netmail/processor.h"
#include "outbound/busy.h"
#include "outbound/naming.h"
#include "outbound/packet.h"
#include "outbound/spool.h"
#include "platform/platform.h"
#include "route/resolve.h"

namespace {

// The prefixes a mailer acts on at the start of a flow-file line ('^' and
// '-' delete, '#' truncates, '~' and '!' skip, '@' leaves the file).
constexpr const char* kFlowPrefixes = "^#-~!@";

bool is_own_node(const Settings& settings, const FtnAddress& a) {
    for (const FtnAddress& own : settings.addresses)
        if (own.zone == a.zone && own.net == a.net && own.node == a.node) return true;
    return false;
}

bool is_own_address(const Settings& settings, const FtnAddress& a) {
    for (const FtnAddress& own : settings.addresses)
        if (own == a) return true;
    return false;
}

bool has_control_character(const std::string& word) {
    for (unsigned char c : word)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// For the log: control characters shown as '?'.
std::string printable(const std::string& word) {
    std::string out = word;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// The subject with only the file names of its words: a separator throws
// away what came before it in the same word.
std::string file_names_only(const char* subject) {
    std::string out;
    size_t mark = 0;
    for (const char* p = subject; *p; ++p) {
        if (platform::is_separator(*p)) {
            out.resize(mark);
            continue;
        }
        out += *p;
        if (*p == ' ' || *p == ',') mark = out.size();
    }
    return out;
}

int flavour_index(Flavour f) { return int(f); }

class Packer {
public:
    Packer(const Settings& settings, Log& log, time_t now)
        : settings_(settings), log_(log), now_(now), hubs_(settings, log) {}

    void pack_record(const PackedMessageHeader& header, NameBlock names, const std::string& text);

private:
    Flavour choose_flavour(const PackedMessageHeader& header, const KludgeInfo& info, FtnAddress& target);
    std::string reserve_standalone_packet(const FtnAddress& target);
    void write_list_entries(const PackedMessageHeader& header, const KludgeInfo& info, const std::string& base,
                            Flavour flavour, const char* subject);
    bool attach_word_allowed(const PackedMessageHeader& header, const KludgeInfo& info, const std::string& word,
                             bool into_flow_file, std::string& why) const;
    void write_message(const std::string& path, const FtnAddress& target, const PackedMessageHeader& header,
                       const NameBlock& names, const std::string& text);
    [[noreturn]] void fatal_write(const std::string& path);

    const Settings& settings_;
    Log& log_;
    time_t now_;
    HubIndex hubs_;
    // A stand-alone packet created empty to hold its name; removed if the
    // run stops before the message is in it.
    std::string reserved_packet_;
    // Attach words that were not written, logged after the message's line.
    std::vector<std::string> refused_words_;
};

void Packer::fatal_write(const std::string& path) {
    int error = platform::last_error();
    if (!reserved_packet_.empty()) platform::remove_file(reserved_packet_);
    platform::set_last_error(error);
    fatal_file_error(log_, path);
}

Flavour Packer::choose_flavour(const PackedMessageHeader& header, const KludgeInfo& info, FtnAddress& target) {
    const uint16_t attr = header.attribute;
    const bool attach = attr & AttrFileAttached;
    const bool request = attr & AttrFileRequest;
    Flavour flavour = Flavour::None;

    // Mail written here carries its own flavour and goes straight to its
    // destination; mail in transit is routed.
    if (attr & AttrLocal) {
        if (attr & AttrCrash) {
            flavour = Flavour::Crash;
            if (settings_.crash_boss && !is_own_node(settings_, target)) target.point = 0;
        } else if (info.kludge_flags & FlagIMM) {
            flavour = Flavour::Immediate;
        } else if (attr & AttrHold) {
            flavour = Flavour::Hold;
        } else if (request || (info.kludge_flags & FlagDIR)) {
            flavour = Flavour::Direct;
        }
    }
    if (flavour == Flavour::None) {
        flavour = resolve_route(settings_, hubs_, target, attach ? FileRule : NetmailRule);
        // A file attach that no FILE rule covers waits for its destination.
        if (flavour == Flavour::None) flavour = Flavour::Hold;
    }
    if (!attach && !request) apply_change_rules(settings_, target, flavour);
    if (flavour_index(flavour) < int(Flavour::Normal) || flavour_index(flavour) > int(Flavour::Immediate))
        flavour = Flavour::Hold;
    return flavour;
}

std::string Packer::reserve_standalone_packet(const FtnAddress& target) {
    for (;;) {
        FtnAddress name = target;
        if (target.point != 0) {
            // A random name inside the point's own directory.
            do name.point = int16_t(platform::random15());
            while (name.point == 0);
        } else {
            name.net = int16_t(platform::random15());
            name.node = int16_t(platform::random15());
        }
        std::string path = outbound_base_name(settings_, name, true) + platform::name_case("pkt");
        if (platform::create_exclusive(path)) {
            reserved_packet_ = path;
            return path;
        }
        if (platform::last_error() != EEXIST) fatal_write(path);
    }
}

// Whether a word of an attach subject may become an entry of a list file.
// Outside input must not turn into an instruction that the mailer carries
// out on a file the message did not attach.
bool Packer::attach_word_allowed(const PackedMessageHeader& header, const KludgeInfo& info, const std::string& word,
                                 bool into_flow_file, std::string& why) const {
    if (has_control_character(word)) {
        why = "control character";
        return false;
    }
    if (!into_flow_file || !(header.attribute & AttrFileAttached)) return true;
    if (!word.empty() && std::strchr(kFlowPrefixes, word[0])) {
        why = "flow-file prefix";
        return false;
    }
    // Files attached by others must lie under a FILEPATH folder, each word
    // of the subject alike.
    const FtnAddress origin{info.orig_zone, header.orig_net, header.orig_node, info.orig_point};
    const bool own = (header.attribute & AttrLocal) && is_own_address(settings_, origin);
    if (own || settings_.file_paths.empty() || word.empty()) return true;
    if (!attach_path_allowed(word, settings_.file_paths)) {
        why = "outside FILEPATH";
        return false;
    }
    return true;
}

void Packer::write_list_entries(const PackedMessageHeader& header, const KludgeInfo& info, const std::string& base,
                                Flavour flavour, const char* subject) {
    const bool attach = header.attribute & AttrFileAttached;
    const bool request = header.attribute & AttrFileRequest;
    const std::string list =
        base + platform::name_case(request ? "req" : flow_extensions[flavour_index(flavour)]);

    platform::File file;
    if (!file.open(list, "a")) {
        report_file_error(log_, list);
        return;
    }
    std::string prefix;
    if (attach) {
        if (info.kludge_flags & FlagKFS)
            prefix = "^";
        else if (info.kludge_flags & FlagTFS)
            prefix = "#";
    }
    // One line per word; words end at a blank or a comma, and the blanks
    // after a separator are skipped.
    const char* p = subject;
    for (;;) {
        const char* end = p;
        while (*end && *end != ' ' && *end != ',') ++end;
        std::string word(p, size_t(end - p));
        std::string why;
        if (attach_word_allowed(header, info, word, !request, why)) {
            // Name the file as it lies on disk, so that the mailer opens it.
            if (!request && !word.empty() && platform::is_absolute_path(word)) word = platform::resolve(word);
            if (!file.write_text(prefix + word + "\n")) fatal_write(list);
        } else {
            refused_words_.push_back(printable(word) + " (" + why + ")");
        }
        if (!*end) break;
        p = end + 1;
        while (*p == ' ') ++p;
        if (!*p) break;
    }
    if (!file.close()) fatal_write(list);
}

void Packer::write_message(const std::string& path, const FtnAddress& target, const PackedMessageHeader& header,
                           const NameBlock& names, const std::string& text) {
    // The whole message and the end marker are built first and reach the
    // packet in one write.
    std::string data(kPackedHeaderSize, '\0');
    encode_packed_header(header, reinterpret_cast<unsigned char*>(data.data()));
    data.append(names.to, strnlen(names.to, sizeof names.to));
    data += '\0';
    data.append(names.from, strnlen(names.from, sizeof names.from));
    data += '\0';
    data.append(names.subject, strnlen(names.subject, sizeof names.subject));
    data += '\0';
    data += text;
    data.append(1 + kPacketEndSize, '\0');

    platform::File packet;
    if (!packet.open(path, "r+b")) {
        // No spelling of the name exists (open has just looked for all of
        // them): the packet is created under this name without a new look.
        if (platform::last_error() != ENOENT || !packet.open_as_named(path, "w+b")) fatal_write(path);
    }
    packet.set_unbuffered();
    long size = packet.size();
    if (size < 0) fatal_write(path);

    // An existing packet is extended over its end marker. A file too short
    // to hold a header and an end marker holds no message: it gets a fresh
    // header.
    const bool fresh = size < long(kPacketHeaderSize + kPacketEndSize);
    long start = fresh ? 0 : size - long(kPacketEndSize);
    if (fresh) {
        unsigned char raw[kPacketHeaderSize];
        encode_packet_header(make_packet_header(settings_.packet_type, settings_.main_address(), target, now_), raw);
        data.insert(0, reinterpret_cast<const char*>(raw), kPacketHeaderSize);
        if (size > 0 && !packet.truncate(0)) fatal_write(path);
    }
    if (!packet.write_at(start, data.data(), data.size())) {
        // Leave the packet as it was: without this message, with its end
        // marker (a fresh one goes).
        int error = platform::last_error();
        if (fresh) {
            packet.close();
            platform::remove_file(path);
        } else if (packet.truncate(start) && packet.seek(start, SEEK_SET)) {
            packet.write("\0\0", kPacketEndSize);
        }
        platform::set_last_error(error);
        fatal_write(path);
    }
    if (!packet.close()) fatal_write(path);
}

void Packer::pack_record(const PackedMessageHeader& header, NameBlock names, const std::string& text) {
    KludgeInfo info;
    read_kludges(text.data(), text.size(), settings_, info);

    FtnAddress target{info.dest_zone, header.dest_net, header.dest_node, info.dest_point};
    if (settings_.no_names)
        log_.printf("   MSG from: (%d:%d/%d.%d) to (%d:%d/%d.%d)", info.orig_zone, header.orig_net, header.orig_node,
                    info.orig_point, target.zone, target.net, target.node, target.point);
    else
        log_.printf("   MSG from: %s (%d:%d/%d.%d) to %s (%d:%d/%d.%d)", names.from, info.orig_zone,
                    header.orig_net, header.orig_node, info.orig_point, names.to, target.zone, target.net,
                    target.node, target.point);
    platform::console_printf("from: (%d:%d/%d.%d) to (%d:%d/%d.%d)", info.orig_zone, header.orig_net,
                             header.orig_node, info.orig_point, target.zone, target.net, target.node, target.point);
    for (int bit = 0; bit < 16; ++bit)
        if (header.attribute & (1u << bit)) log_.both(" %s", attribute_names[bit]);

    Flavour flavour = choose_flavour(header, info, target);
    const std::string base = outbound_base_name(settings_, target, false);
    // Creating the flag is also the test: a flag that exists already (the
    // mailer's) makes this message wait in a BUT packet. It makes the zone
    // and point directories when they are missing.
    const bool busy = !create_busy_flag(settings_, target);
    if (busy) flavour = Flavour::Busy;

    const bool attach_or_request = header.attribute & (AttrFileAttached | AttrFileRequest);
    std::string packet;
    const char* extension = packet_extensions[flavour_index(flavour)];
    refused_words_.clear();
    if (attach_or_request && !busy) {
        packet = reserve_standalone_packet(target);
        extension = packet_extensions[0];
        write_list_entries(header, info, base, flavour, names.subject);
        const std::string flow = base + platform::name_case(flow_extensions[flavour_index(flavour)]);
        platform::File file;
        if (!file.open(flow, "a")) {
            report_file_error(log_, flow);
        } else {
            if (!file.printf("^%s\n", platform::resolve(packet).c_str())) fatal_write(flow);
            if (!file.close()) fatal_write(flow);
        }
        std::string shortened = file_names_only(names.subject);
        std::memset(names.subject, 0, sizeof names.subject);
        std::memcpy(names.subject, shortened.data(), std::min(shortened.size(), sizeof names.subject - 1));
    } else {
        packet = base + platform::name_case(extension);
    }

    log_.both(" via %d:%d/%d.%d (%s)\n", target.zone, target.net, target.node, target.point, extension);
    for (const std::string& word : refused_words_) log_.printf("     Attach entry not written: %s\n", word.c_str());

    write_message(packet, target, header, names, text);
    reserved_packet_.clear();
    if (!busy) remove_busy_flag(base);
}

}  // namespace

void pack_bundle(const Settings& settings, Log& log, time_t now) {
    for (size_t i = 0; i < settings.poll_entries.size(); ++i) create_poll(settings, log, int(i));
    if (!settings.poll_entries.empty()) platform::console_printf("\n");

    SpoolReader spool;
    if (!spool.open(settings.bundle_path, log)) {
        log.printf(" " KIV_PROGRESS " Nothing to pack\n");
        return;
    }
    Packer packer(settings, log, now);
    PackedMessageHeader header;
    NameBlock names;
    std::string text;
    while (spool.next(header, names, text)) packer.pack_record(header, names, text);
    spool.close();
    if (!platform::remove_file(settings.bundle_path)) report_file_error(log, settings.bundle_path);
}
