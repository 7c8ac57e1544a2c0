// Completes the NODELIST setting with the largest numbered extension.
#include <cstdio>

#include "nodelist/nodelist.h"
#include "platform/platform.h"

void find_nodelist_file(Settings& settings) {
    std::string& path = settings.nodelist_path;
    if (path.find('.') != std::string::npos) return;   // named in full

    // The largest number wins, not the newest file: after the turn of the
    // year NODELIST.360 is still preferred to NODELIST.003.
    // Only files count: a folder of that name is no nodelist.
    int best = 0;
    platform::DirSearch search(path + ".???", false);
    platform::DirEntry entry;
    while (search.next(entry)) {
        size_t dot = entry.name.find_last_of('.');
        int value = 0;
        for (size_t i = dot + 1; dot != std::string::npos && i < entry.name.size(); ++i) {
            char c = entry.name[i];
            if (c < '0' || c > '9' || value > 99999) break;
            value = value * 10 + (c - '0');
        }
        if (value > best) best = value;
    }
    char extension[16];
    std::snprintf(extension, sizeof extension, ".%03d", best);
    path += extension;
}
