// Appending entries to flow files and request lists, which the mailer and
// the sysop also write.
#pragma once

#include <string>

#include "platform/platform.h"

// Opens a flow file or request list for appending in text mode. A last line
// that another writer left without its line end gets one first, so that the
// next entry starts a line of its own. False when it cannot be opened
// (last_error() set).
bool open_list_for_append(platform::File& file, const std::string& path);
