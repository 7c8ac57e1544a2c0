// Parser of FidoNet addresses and address masks: zone:net/node.point with
// leading parts taken from the main address, "*" as a wildcard and "#" as
// the hub marker in the point.
#pragma once

#include "config/settings.h"

// Parses text up to its first blank into result. Fields not written hold
// -2 unless a default from main applied; "*" gives -1, a "#" point -3.
// Returns 0 when accepted, 1 when refused. Prints "ALARM!!! \n" to the
// console when zone, net or node is still unwritten.
int parse_address(const char* text, FtnAddress& result, const FtnAddress& main);
// True when text, up to its first blank, holds a character that the
// notation does not use (digits, ':', '/', '.', '*' and '#'): parse_address
// reads such text otherwise than it looks ("2:50z0/666" as 2:0/666).
bool unusual_address_text(const char* text);
