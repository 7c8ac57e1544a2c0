// The parts of File that are the same on every system: the error number
// kept for last_error(), the stream's lifetime and its byte and line reads.
// files.cpp and files_win32.cpp hold the rest.
#include "platform.h"

#include <cerrno>

namespace platform {

namespace {

// Each thread sees only its own failures. A success in this file does not reset the number, so it
// means something only after a call has reported failure.
thread_local int saved_error = 0;

// A File belongs to one thread: the byte reads skip the stream lock.
inline int next_byte(FILE* stream) {
#ifdef _WIN32
    return _getc_nolock(stream);
#else
    return getc_unlocked(stream);
#endif
}

}  // namespace

int last_error() { return saved_error; }
void set_last_error(int error_number) { saved_error = error_number; }

// ---------------------------------------------------------------- File

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(other.handle_), text_(other.text_) { other.handle_ = nullptr; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        text_ = other.text_;
        other.handle_ = nullptr;
    }
    return *this;
}

bool File::close() {
    if (!handle_) return true;
    int rc = std::fclose(handle_);
    // fclose() ends the stream even when it fails, so the handle is dropped before the result is
    // checked and a second close() returns true.
    handle_ = nullptr;
    if (rc != 0) {
        set_last_error(errno);
        return false;
    }
    return true;
}

size_t File::read(void* buffer, size_t size) {
    size_t n = std::fread(buffer, 1, size, handle_);
    // A short count at end of file is no error and leaves last_error() as it was.
    if (n < size && std::ferror(handle_)) set_last_error(errno);
    return n;
}

bool File::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = vprintf(format, args);
    va_end(args);
    return ok;
}

// The C library requires this before any other operation on the stream.
void File::set_unbuffered() { std::setvbuf(handle_, nullptr, _IONBF, 0); }

int File::get_byte() { return next_byte(handle_); }

// Appends to out without clearing it. The delimiter is consumed but not stored; false means the
// end came first, though out may still have gained bytes.
bool File::read_until(int delimiter, std::string& out) {
    char chunk[512];
    size_t n = 0;
    for (;;) {
        int c = next_byte(handle_);
        if (c == EOF || c == delimiter) {
            out.append(chunk, n);
            return c != EOF;
        }
        chunk[n++] = char(c);
        if (n == sizeof chunk) {
            out.append(chunk, n);
            n = 0;
        }
    }
}

// Keeps the LF and always terminates the text when size is positive. A longer line continues in
// the next call: with size 4, "abcdef\n" comes back as "abc", "def" and "\n".
bool File::read_line(char* buffer, int size) {
    if (size <= 0) return false;
    int n = 0;
    while (n < size - 1) {
        int c = next_byte(handle_);
        if (c == EOF) break;
        if (c == '\r' && text_) {
            int next = next_byte(handle_);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                // A CR without LF stays as data, and the byte read ahead goes back for the next
                // read.
                std::ungetc(next, handle_);
            }
        }
        buffer[n++] = char(c);
        if (c == '\n') break;
    }
    buffer[n] = 0;
    return n > 0;
}

bool File::flush() {
    if (std::fflush(handle_) != 0) {
        set_last_error(errno);
        return false;
    }
    return true;
}

// True only once a read has run into the end, not when the last byte has just been read.
bool File::at_end() { return std::feof(handle_) != 0; }

}  // namespace platform
