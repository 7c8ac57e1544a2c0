// The walk over the outbound layout that the rescan and the arcmail mover
// share: the outbound and its zone directories, each with its point
// directories.
#pragma once

#include <functional>
#include <string>

#include "config/settings.h"

// Calls visit with every directory of the outbound layout, its path ending
// in a separator: the outbound itself and each zone directory (the outbound's
// name plus ".zzz"), each followed by its point directories ("????????.pnt").
// Unless DEMOMODE is set or the walk only looks (OutboundWalk::ReadOnly),
// point and zone directories that are empty afterwards are removed (the
// outbound itself stays).
enum class OutboundWalk { RemoveEmpty, ReadOnly };
void walk_outbound(const Settings& settings, const std::function<void(const std::string& dir)>& visit,
                   OutboundWalk mode = OutboundWalk::RemoveEmpty);
