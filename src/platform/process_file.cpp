// The process id that a busy flag or marker holds, read the same way on
// every system through File.
#include "platform/platform.h"

namespace platform {

long process_id_in_file(const std::string& path) {
    File file;
    if (!file.open(path, "rb")) return 0;
    char buffer[32];
    size_t n = file.read(buffer, sizeof buffer - 1);
    buffer[n] = 0;
    const char* p = buffer;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    long pid = 0;
    for (; *p >= '0' && *p <= '9' && pid < 100000000; ++p) pid = pid * 10 + (*p - '0');
    return pid;
}

}  // namespace platform
