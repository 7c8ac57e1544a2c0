// Console and error output, the same on every system: the C streams (in
// text mode on Windows, where a line end reaches the console as CR LF).
// Error output flushes the console first, so the two keep their order.
#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

namespace platform {

void console_write(const char* text) { std::fputs(text, stdout); }

void console_write(const char* text, size_t size) { std::fwrite(text, 1, size, stdout); }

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

void report_vprintf(const char* format, va_list args) {
    std::fflush(stdout);
    std::vfprintf(stderr, format, args);
}

void report_write(const char* text) {
    std::fflush(stdout);
    std::fputs(text, stderr);
}

void console_flush() { std::fflush(stdout); }

}  // namespace platform
