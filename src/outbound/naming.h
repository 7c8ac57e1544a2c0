// Names in the BSO outbound: zone directories, point directories and the
// base name of a 4D address; the flavour extension tables; busy flags.
#pragma once

#include <string>

#include "config/settings.h"

// Extensions by flavour (None..Busy), as the log shows them. Files are
// created with the lower-case form (see lower_ascii in base/report.h).
extern const char* const packet_extensions[7];   // "PKT" "OUT" "CUT" "HUT" "DUT" "IUT" "BUT"
extern const char* const flow_extensions[7];     // "FLO" "FLO" "CLO" "HLO" "DLO" "ILO" "BLO"

// The base path of an address, ending in '.', ready for an extension:
// <outbound>[.zzz]/nnnnnnnn.[pnt/pppppppp.] with lower-case hexadecimal
// digits. The outbound part is the on-disk spelling of OUTBOUND. With
// create_dirs the zone and point directories are made (outcome ignored).
std::string outbound_base_name(const Settings& settings, int16_t zone, int16_t net, int16_t node, int16_t point,
                               bool create_dirs);
inline std::string outbound_base_name(const Settings& settings, const FtnAddress& a, bool create_dirs) {
    return outbound_base_name(settings, a.zone, a.net, a.node, a.point, create_dirs);
}

// The address whose files carry a base name, from the names of the
// outbound layout: zone_extension is the extension of the zone directory
// (".001"; "" for the outbound itself, whose zone is main_zone), point_dir
// the name of the point directory the file lies in ("139c0034.pnt"; ""
// outside one) and name the file's name. Net and node come from the eight
// hexadecimal digits of the file or point directory name, the point from
// the file's name inside a point directory; digits in either case. False
// when a name is not of that form.
bool address_of_outbound_name(int16_t main_zone, const std::string& zone_extension, const std::string& point_dir,
                              const std::string& name, FtnAddress& address);

// The busy flag that guards a packet or flow file found in the outbound:
// the extension (at most three characters after the last '.') becomes
// ".bsy", else ".bsy" is appended.
std::string busy_name_for_file(const std::string& path);

// True when name is a zone directory of the outbound whose own last name is
// outbound_name: that name, a full stop and the zone in hexadecimal as BSO
// names write it (three digits, four from zone 0x1000 on), in any case. A
// sysop's "out.bak" beside "out" is none.
bool is_zone_directory_name(const std::string& outbound_name, const std::string& name);

// True when path lies inside the outbound tree: below OUTBOUND or below one
// of its zone directories, decided on the normal form of both paths, at a
// separator and without regard to case.
bool lies_inside_outbound(const Settings& settings, const std::string& path);
