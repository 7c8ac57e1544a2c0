// Address and mask parsing.
#include "config/address.h"

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal value of the leading digits (with an optional sign when signed_ok),
// kept as a signed 16-bit number.
int16_t leading_number(const char* p, bool signed_ok) {
    long value = 0;
    bool negative = false;
    if (signed_ok && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    while (is_digit(*p)) {
        value = (value * 10 + (*p - '0')) & 0xffff;   // wraps like a 16-bit store
        ++p;
    }
    return int16_t(negative ? -value : value);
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
            int16_t value = *p == '*' ? kAny : leading_number(p, false);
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
        else if (is_digit(*p) || ((*p == '+' || *p == '-') && is_digit(p[1])))
            r.point = leading_number(p, true);
        else
            return 1;   // empty point or one that is no number
    }
    if (r.zone == kNotWritten || r.net == kNotWritten || r.node == kNotWritten)
        platform::console_write("ALARM!!! \n");
    return 0;
}
