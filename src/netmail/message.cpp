// Stored messages: the 190-byte header and the kludge reader.
//
// The kludge reader makes one pass over a message text with five prefix
// recognisers that share each byte, and reads the value of a recognised
// kludge straight from the stream, with the number rules of formatted
// input ("%hd"). It runs over a file (the spool, read back by the packer)
// or over a text already in memory (the message processor), through the
// same code.
#include "netmail/message.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/bytes.h"

// ---------------------------------------------------------------- header

void encode_message_header(const MessageHeader& h, unsigned char out[kMessageHeaderSize]) {
    // String fields are copied whole, so a header read and written back
    // keeps every byte, also after the NUL or in a field without one.
    std::memcpy(out + 0, h.from_user_name, 36);
    std::memcpy(out + 36, h.to_user_name, 36);
    std::memcpy(out + 72, h.subject, 72);
    std::memcpy(out + 144, h.date_time, 20);
    bytes::put_u16(out + 164, h.times_read);
    bytes::put_i16(out + 166, h.dest_node);
    bytes::put_i16(out + 168, h.orig_node);
    bytes::put_u16(out + 170, h.cost);
    bytes::put_i16(out + 172, h.orig_net);
    bytes::put_i16(out + 174, h.dest_net);
    std::memcpy(out + 176, h.reserved, 8);
    bytes::put_u16(out + 184, h.reply_to);
    bytes::put_u16(out + 186, h.attribute);
    bytes::put_u16(out + 188, h.next_reply);
}

MessageHeader decode_message_header(const unsigned char in[kMessageHeaderSize]) {
    MessageHeader h;
    std::memcpy(h.from_user_name, in + 0, 36);
    std::memcpy(h.to_user_name, in + 36, 36);
    std::memcpy(h.subject, in + 72, 72);
    std::memcpy(h.date_time, in + 144, 20);
    h.times_read = bytes::get_u16(in + 164);
    h.dest_node = bytes::get_i16(in + 166);
    h.orig_node = bytes::get_i16(in + 168);
    h.cost = bytes::get_u16(in + 170);
    h.orig_net = bytes::get_i16(in + 172);
    h.dest_net = bytes::get_i16(in + 174);
    std::memcpy(h.reserved, in + 176, 8);
    h.reply_to = bytes::get_u16(in + 184);
    h.attribute = bytes::get_u16(in + 186);
    h.next_reply = bytes::get_u16(in + 188);
    return h;
}

// ---------------------------------------------------------------- kludges

namespace {

// A text in memory; ends at size (a NUL is seen by the scanner itself).
struct MemorySource {
    const unsigned char* p;
    const unsigned char* end;
    int get() { return p < end ? *p++ : EOF; }
    // Passes over bytes that can neither begin a kludge (0x01) nor end the
    // text (NUL).
    void skip_plain() {
        // The first 0x01, then the first NUL before it: two vector scans.
        const void* kludge = std::memchr(p, 0x01, size_t(end - p));
        const unsigned char* stop = kludge ? static_cast<const unsigned char*>(kludge) : end;
        const void* nul = std::memchr(p, 0, size_t(stop - p));
        p = nul ? static_cast<const unsigned char*>(nul) : stop;
    }
};

// A file read in blocks; the caller puts the position back afterwards.
struct FileSource {
    platform::File& file;
    unsigned char buffer[4096];
    size_t pos = 0;
    size_t len = 0;
    explicit FileSource(platform::File& f) : file(f) {}
    int get() {
        if (pos == len) {
            len = file.read(buffer, sizeof buffer);
            pos = 0;
            if (len == 0) return EOF;
        }
        return buffer[pos++];
    }
    void skip_plain() {
        for (;;) {
            while (pos < len && buffer[pos] > 0x01) ++pos;
            if (pos < len) return;
            len = file.read(buffer, sizeof buffer);
            pos = 0;
            if (len == 0) return;
        }
    }
};

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A byte source with one byte of push-back, as formatted input has.
template <class Source>
class Stream {
public:
    explicit Stream(Source& source) : source_(source) {}
    int get() {
        if (pending_ != kNone) {
            int c = pending_;
            pending_ = kNone;
            return c;
        }
        return source_.get();
    }
    void unget(int c) {
        if (c != EOF) pending_ = c;
    }
    // Passes over the bytes that change no recogniser in the idle state.
    void skip_plain() {
        if (pending_ == kNone) source_.skip_plain();
    }

    // "%hd": white space skipped, optional sign, decimal digits; the value
    // is converted as a long and stored as a short, as formatted input does.
    // 1: converted; 0: no number here (the offending byte is pushed back);
    // -1: the end came before anything but white space.
    int read_number(int16_t& out) {
        int c = get();
        while (is_space(c)) c = get();
        if (c == EOF) return -1;
        bool negative = false;
        if (c == '+' || c == '-') {
            negative = c == '-';
            c = get();
        }
        if (!is_digit(c)) {
            unget(c);
            return 0;
        }
        constexpr long long kMax = 0x7fffffffffffffffLL;
        long long value = 0;
        while (is_digit(c)) {
            int digit = c - '0';
            value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
            c = get();
        }
        unget(c);
        if (negative) value = -value;
        out = int16_t(uint16_t(static_cast<unsigned long long>(value)));
        return 1;
    }

    void skip_space() {
        int c = get();
        while (is_space(c)) c = get();
        unget(c);
    }

    // A literal byte of a format: true when it comes next; otherwise the
    // byte is pushed back.
    bool expect(int wanted) {
        int c = get();
        if (c == wanted) return true;
        unget(c);
        return false;
    }

private:
    static constexpr int kNone = -2;
    Source& source_;
    int pending_ = kNone;
};

// Finds address_text in line as a whole address: not directly preceded or
// followed by a digit, so 3:100/200.0 is not found inside 13:100/200.01.
bool contains_address(std::string_view line, std::string_view address_text) {
    for (size_t at = line.find(address_text); at != std::string_view::npos;
         at = line.find(address_text, at + 1)) {
        size_t after = at + address_text.size();
        bool digit_before = at > 0 && is_digit(static_cast<unsigned char>(line[at - 1]));
        bool digit_after = after < line.size() && is_digit(static_cast<unsigned char>(line[after]));
        if (!digit_before && !digit_after) return true;
    }
    return false;
}

struct Prefix {
    const char* text;
    int length;
};

enum Kludge { Intl, Topt, Fmpt, Via, Flags, KludgeCount };

constexpr Prefix kPrefixes[KludgeCount] = {
    {"\x01INTL ", 6}, {"\x01TOPT ", 6}, {"\x01" "FMPT ", 6}, {"\x01Via", 4}, {"\x01" "FLAGS ", 7},
};

struct FlagToken {
    char text[4];
    uint16_t bit;
};

constexpr FlagToken kFlagTokens[] = {
    {"KFS", FlagKFS}, {"TFS", FlagTFS}, {"DIR", FlagDIR}, {"IMM", FlagIMM}, {"LOK", FlagLOK},
};

char upper(int c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : char(c); }

template <class Source>
void scan_kludges(Source& source, const Settings& settings, KludgeInfo& info) {
    const FtnAddress& main = settings.main_address();
    // This node's address as text, made at the first Via line that needs it.
    char own[48];
    std::string_view own_text;

    info.dest_zone = main.zone;
    info.orig_zone = main.zone;
    info.dest_point = 0;
    info.orig_point = 0;
    info.kludge_flags = 0;
    info.loop_detected = false;

    Stream<Source> in(source);
    int counts[KludgeCount] = {};
    bool idle = true;   // every count is zero
    for (;;) {
        // While every count is zero, a byte other than 0x01 and NUL leaves
        // them all at zero: such runs (most of a text) are passed over.
        if (idle) in.skip_plain();
        int c = in.get();
        if (c == EOF || c == 0) return;
        for (int k = 0; k < KludgeCount; ++k) {
            const Prefix& prefix = kPrefixes[k];
            if (c == static_cast<unsigned char>(prefix.text[counts[k]]))
                ++counts[k];
            else
                counts[k] = c == 0x01 ? 1 : 0;
            if (counts[k] < prefix.length) continue;
            counts[k] = 0;

            switch (k) {
            case Intl: {
                // "%hd:%hd/%hd %hd": destination zone, net, node, origin zone.
                int16_t dest_zone = 0, net = 0, node = 0, orig_zone = 0;
                bool complete = in.read_number(dest_zone) == 1 && in.expect(':') && in.read_number(net) == 1 &&
                                in.expect('/') && in.read_number(node) == 1;
                if (complete) {
                    in.skip_space();
                    complete = in.read_number(orig_zone) == 1;
                }
                info.dest_zone = complete ? dest_zone : main.zone;
                info.orig_zone = complete ? orig_zone : main.zone;
                break;
            }
            case Topt:
            case Fmpt: {
                int16_t& field = k == Topt ? info.dest_point : info.orig_point;
                int16_t value = 0;
                int result = in.read_number(value);
                if (result == 1)
                    field = value;
                else if (result == 0)
                    field = 0;
                break;
            }
            case Via: {
                // The rest of the line as a 128-byte line read would take it.
                char line[127];
                size_t n = 0;
                bool text_ends = false;
                while (n < sizeof line) {
                    int b = in.get();
                    if (b == EOF || b == 0) {
                        text_ends = true;
                        break;
                    }
                    line[n++] = char(b);
                    if (b == '\n') break;
                }
                std::string_view view(line, n);
                if (settings.loop_check && view.find("Kiv") != std::string_view::npos) {
                    if (own_text.empty()) {
                        int length = std::snprintf(own, sizeof own, "%d:%d/%d.%d", main.zone, main.net, main.node,
                                                   main.point);
                        own_text = std::string_view(own, size_t(length));
                    }
                    if (contains_address(view, own_text)) info.loop_detected = true;
                }
                if (text_ends) return;
                break;
            }
            case Flags: {
                for (;;) {
                    char token[3];
                    for (char& t : token) {
                        int b = in.get();
                        if (b == EOF || b == 0) return;
                        t = upper(b);
                    }
                    for (const FlagToken& known : kFlagTokens)
                        if (std::memcmp(token, known.text, 3) == 0) info.kludge_flags |= known.bit;
                    int after = in.get();
                    if (after == EOF || after == 0) return;
                    if (after != ' ') break;   // this byte is dropped
                }
                break;
            }
            }
        }
        idle = (counts[Intl] | counts[Topt] | counts[Fmpt] | counts[Via] | counts[Flags]) == 0;
    }
}

}  // namespace

void read_kludges(platform::File& file, const Settings& settings, KludgeInfo& info) {
    int64_t start = file.tell();
    FileSource source(file);
    scan_kludges(source, settings, info);
    if (start >= 0) file.seek(start, SEEK_SET);
    info.valid = true;
}

void read_kludges(const char* text, size_t size, const Settings& settings, KludgeInfo& info) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    MemorySource source{p, p + size};
    scan_kludges(source, settings, info);
    info.valid = true;
}
