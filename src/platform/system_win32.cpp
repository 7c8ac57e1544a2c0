// Process and console on Windows.
#include "platform.h"

#include <cstdlib>
#include <vector>
#include <windows.h>

namespace platform {

const char* const version_text = "v0.93k/W32";

// ---------------------------------------------------------------- process

// The program's own file as the system loaded it, whatever argv[0] says.
std::string program_file_path(const char* argv0) {
    std::vector<char> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameA(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0) return argv0 ? argv0 : "kiv.exe";
        if (n < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);   // cut off: try a larger buffer
    }
}

bool env_defined(const char* name) { return std::getenv(name) != nullptr; }

// ---------------------------------------------------------------- console
// The streams are in text mode: a line end reaches the console as CR LF.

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
