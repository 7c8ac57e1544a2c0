// Address parser: any text given as an address or a mask.
//
// Beyond not crashing:
// - a text in the plain form zone:net/node.point (decimal numbers up to
//   32767) gives exactly those numbers;
// - an accepted result prints and parses back to the same fields
//   ("*" for a wildcard, "#" for the hub marker);
// - nothing after the first blank changes the result;
// - a wildcard or the hub marker comes only from a written '*' or '#'
//   (or the zone:net form, which stands for every node of the net).
#include <cstdint>
#include <cstring>
#include <string>

#include "config/address.h"
#include "harness.h"

namespace {

bool strict_number(const std::string& text, size_t& i, int& value) {
    size_t start = i;
    long v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + (text[i] - '0');
        if (v > 32767) return false;
        ++i;
    }
    value = int(v);
    return i > start;
}

// The plain four-part form, read independently of the parser.
bool strict_full_address(const std::string& text, FtnAddress& a) {
    size_t i = 0;
    int z, n, f, p;
    if (!strict_number(text, i, z) || i >= text.size() || text[i++] != ':') return false;
    if (!strict_number(text, i, n) || i >= text.size() || text[i++] != '/') return false;
    if (!strict_number(text, i, f) || i >= text.size() || text[i++] != '.') return false;
    if (!strict_number(text, i, p) || i != text.size()) return false;
    a = {int16_t(z), int16_t(n), int16_t(f), int16_t(p)};
    return true;
}

std::string field_text(int16_t v) {
    if (v == kAny) return "*";
    if (v == kHubMarker) return "#";
    return std::to_string(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    const FtnAddress main{2, 5020, 1999, 0};

    FtnAddress result;
    const int refused = parse_address(text.c_str(), result, main);
    FUZZ_CHECK(refused == 0 || refused == 1, "result %d", refused);

    // Only the first word counts.
    const std::string word = text.substr(0, text.find(' '));
    FtnAddress again;
    FUZZ_CHECK(parse_address(word.c_str(), again, main) == refused && (refused || again == result),
               "the text after the first blank changed the result of '%s'", text.c_str());

    FtnAddress expected;
    if (strict_full_address(word, expected))
        FUZZ_CHECK(refused == 0 && result == expected, "'%s' read as %s", word.c_str(),
                   fuzz::address_text(result).c_str());
    if (refused) return 0;

    for (int16_t v : {result.zone, result.net, result.node})
        FUZZ_CHECK(v >= 0 || v == kAny || v == kNotWritten, "'%s' gave the field %d", word.c_str(), v);

    // A wildcard or a hub marker only where one was written.
    const bool star = word.find('*') != std::string::npos;
    const size_t dot = word.find('.');
    const std::string point_part = dot == std::string::npos ? "" : word.substr(dot + 1);
    // A signed point ("-1", "-3") must not pass for the wildcard or the hub
    // marker: the check below holds it to a written '*' or '#'.
    FUZZ_CHECK(result.point >= 0 || result.point == kNotWritten || (result.point == kAny && point_part[0] == '*') ||
                   (result.point == kHubMarker && point_part[0] == '#'),
               "'%s' gave the point %d", word.c_str(), result.point);
    if (result.zone == kAny || result.net == kAny)
        FUZZ_CHECK(star, "'%s' gave a wildcard without a '*'", word.c_str());
    // zone:net stands for every node of the net.
    const size_t colon = word.find(':');
    const size_t after_net = colon == std::string::npos ? colon : word.find_first_not_of("0123456789", colon + 1);
    const bool zone_net_form = colon != std::string::npos && (after_net == std::string::npos || word[after_net] != '/');
    if (result.node == kAny)
        FUZZ_CHECK(star || zone_net_form, "'%s' gave a wildcard node without a '*'", word.c_str());

    // Printed and read back: the same fields.
    if (result.zone != kNotWritten && result.net != kNotWritten && result.node != kNotWritten &&
        result.point != kNotWritten) {
        std::string printed = field_text(result.zone) + ":" + field_text(result.net) + "/" + field_text(result.node) +
                              "." + field_text(result.point);
        FtnAddress back;
        FUZZ_CHECK(parse_address(printed.c_str(), back, main) == 0 && back == result,
                   "'%s' read as %s, which reads back as %d:%d/%d.%d", word.c_str(), printed.c_str(), back.zone,
                   back.net, back.node, back.point);
    }
    return 0;
}
