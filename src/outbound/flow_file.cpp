// Appending entries to flow files and request lists.
#include "outbound/flow_file.h"

#include <cstdio>

bool open_list_for_append(platform::File& file, const std::string& path) {
    if (!file.open(path, "a+")) return false;
    const long size = file.size();
    if (size > 0 && file.seek(size - 1, SEEK_SET) && file.get_byte() != '\n') {
        // Writes go to the end in append mode; the seek lets the stream
        // turn from reading to writing. A failed write shows at the close.
        file.seek(0, SEEK_END);
        file.put_byte('\n');
    }
    return true;
}
