// Address and mask parsing.
#include "config/address.h"

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal value of the leading digits. False when it does not fit 0 to
// 32767: a wrapped value could turn into a wildcard (65535 is -1 as a
// 16-bit number) or the hub marker.
bool leading_number(const char* p, int16_t& result) {
    long value = 0;
    for (; is_digit(*p); ++p) {
        value = value * 10 + (*p - '0');
        if (value > 32767) return false;
    }
    result = int16_t(value);
    return true;
}

}  // namespace

int parse_address(const char* input, FtnAddress& r, const FtnAddress& main) {
    r = {kNotWritten, kNotWritten, kNotWritten, kNotWritten};
    std::string token(input);
    size_t blank = token.find(' ');
    if (blank != std::string::npos) token.resize(blank);
    const char* p = token.c_str();

    if (*p != '.') {
        for (int component = 1; component <= 4; ++component) {
            if (!is_digit(*p) && *p != '*') return 1;
            int16_t value = kAny;
            if (*p != '*' && !leading_number(p, value)) return 1;
            while (is_digit(*p) || *p == '*') ++p;
            char sep = *p;
            if (sep == ':') {
                if (component != 1) return 1;
                r.zone = value;
            } else if (sep == '/') {
                if (component == 4) return 1;
                r.net = value;
            } else {
                if (r.net != kNotWritten) {
                    r.node = value;
                } else if (r.zone == kNotWritten) {
                    r.net = value < 0 ? kAny : main.net;
                    r.node = value;
                } else {
                    r.net = value;
                    r.node = kAny;
                }
                if (r.zone == kNotWritten)
                    r.zone = (r.net == kAny && r.node == kAny) ? kAny : main.zone;
            }
            if (sep == '.' || sep == 0) break;
            ++p;
        }
    }
    if (*p == '.') {
        ++p;
        if (*p == '*')
            r.point = kAny;
        else if (*p == '#')
            r.point = kHubMarker;
        else if (is_digit(*p)) {
            // No sign: "-1" and "-3" would pass for the wildcard and the hub
            // marker.
            if (!leading_number(p, r.point)) return 1;
        } else
            return 1;   // empty point, a sign, or no number
    }
    if (r.zone == kNotWritten || r.net == kNotWritten || r.node == kNotWritten)
        platform::console_write("ALARM!!! \n");
    return 0;
}

bool unusual_address_text(const char* text) {
    for (const char* p = text; *p && *p != ' '; ++p)
        if (!is_digit(*p) && *p != ':' && *p != '/' && *p != '.' && *p != '*' && *p != '#') return true;
    return false;
}
