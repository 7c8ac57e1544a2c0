// Process and console.
#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

const char* const version_text = "v0.93k/LNX";

// ---------------------------------------------------------------- process

std::string program_file_path(const char* argv0) {
    std::string name = argv0 ? argv0 : "kiv";
    if (name.find('/') == std::string::npos) {
        // Found along PATH, as the shell did.
        const char* path = std::getenv("PATH");
        std::string list = path ? path : "";
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            std::string dir = end > start ? list.substr(start, end - start) : std::string(1, '.');
            std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) {
                name = candidate;
                break;
            }
            start = end + 1;
        }
    }
    if (!name.empty() && name[0] == '/') return name;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return name;
    std::string base = cwd;
    while (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    return base == "/" ? "/" + name : base + "/" + name;
}

bool env_defined(const char* name) { return std::getenv(name) != nullptr; }

// ---------------------------------------------------------------- console

void console_write(const char* text) { std::fputs(text, stdout); }

void console_vprintf(const char* format, va_list args) { std::vfprintf(stdout, format, args); }

void console_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    console_vprintf(format, args);
    va_end(args);
}

void error_printf(const char* format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void console_flush() { std::fflush(stdout); }

}  // namespace platform
