// Console and log output and every reporting operation. Reports go to the
// log first, then to the console; a fatal report ends the process with
// exit status 1.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "platform/platform.h"

// Markers of the console and log lines, as the platform writes them.
#define KIV_PROGRESS KIV_MARK_PROGRESS
#define KIV_ERROR KIV_MARK_ERROR

// The log of the run: appended to through a buffer of its own that goes to
// the file in whole lines, one write each time it is flushed. flush() comes
// before every change that the log reports (a message marked, moved or
// deleted, a packet deleted), so the log of a stopped run holds what it did.
// It also counts what the run could not do, for its exit status.
class Log {
public:
    ~Log() { close(); }
    bool open(const std::string& path);   // append, text mode
    bool is_open() const { return file_.is_open(); }
    void close();
    // Formatted output to the log (nothing when it is not open).
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The same text to the log, then to the console.
    void both(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // An error report: the same text to the log, then to the error output.
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Text as it stands: to the log only, or to the log and the console.
    void write(std::string_view text);
    void write_both(std::string_view text);
    // Writes what waits in the buffer to the file.
    void flush();

    // A message, packet or folder the run could not handle: the run ends
    // with exit status 1 after finishing what it can.
    void count_failure() { ++failures_; }
    int failures() const { return failures_; }
    // A change that a synced spool record protects (a Sent mark) failed:
    // the spool is kept, so that the next run retries the change and packs
    // nothing twice. Counts as a failure.
    void count_unfinished_change() {
        ++unfinished_;
        ++failures_;
    }
    int unfinished_changes() const { return unfinished_; }

private:
    // The text to the log, then through echo (the console or the error output).
    void log_and(void (*echo)(const char*, va_list), const char* format, va_list args);
    void append(const char* format, va_list args);

    platform::File file_;
    std::string buffer_;
    int failures_ = 0;
    int unfinished_ = 0;
};

// A line put together in place, for the lines written for every message:
// the bytes "%s" and "%d" would give, without formatted output's cost. The
// buffer is kept from line to line.
class LineText {
public:
    LineText() { text_.reserve(256); }
    LineText& add(std::string_view text) {
        text_.append(text);
        return *this;
    }
    LineText& add(int value);
    // "zone:net/node.point".
    LineText& address(int zone, int net, int node, int point);
    LineText& address(const FtnAddress& a) { return address(a.zone, a.net, a.node, a.point); }
    // "from: NAME (orig) to NAME (dest)"; without names "from: (orig) to (dest)".
    LineText& from_to(const FtnAddress& orig, const FtnAddress& dest, bool names, std::string_view from = {},
                      std::string_view to = {});
    // " Pvt Loc ...": the name of each attribute bit that is set, in bit order.
    LineText& attributes(uint16_t attribute);
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

private:
    std::string text_;
};

// Work a fatal stop does before the process ends (giving back busy flags,
// cutting packets back to what the progress file records). Returns the
// cleanup it replaces, which the new one should call in turn.
std::function<void()> set_fatal_cleanup(std::function<void()> cleanup);

// Error reports go to the log, then to the error output (Log::error).
// "\n \xFE Error : %s\n"; the error count is unchanged.
void print_error(Log& log, const char* text, const std::string& detail = "");
// "\n \xFE Fatal : %s\n", then exit status 1. A detail, when given, follows
// on a line of its own (the path and the cause of a path report).
[[noreturn]] void fatal(Log& log, const char* text, const std::string& detail = "");
// "\n \xFE Fatal error : %s -> %s\n": the path as it lies on disk and the
// system's text for the last failed operation. The run goes on, and ends
// with exit status 1.
void report_file_error(Log& log, const std::string& path);
// The same line for a file whose absence is no failure of the run (an
// entry of a flow file that was sent meanwhile).
void report_file_gone(Log& log, const std::string& path);
// As report_file_error, then exit status 1.
[[noreturn]] void fatal_file_error(Log& log, const std::string& path);
// On the error output: word, ": ", the system's text for the last failed
// operation and a line end (only the text when word is empty).
void print_system_error(const char* word);
// "\n \xFE Config file error at line %d : %s\n", then the line it is about
// (when given) and a detail (when given), each indented on a line of its
// own; adds 1 to error_count.
void report_config_error(Log& log, Settings& settings, int line, const char* text, const char* line_text = nullptr,
                         const std::string& detail = "");
// "\n \xFE Route file error at line %d : %s\n", then the line, as above.
void report_route_error(Log& log, Settings& settings, int line, const char* text, const char* line_text = nullptr);

// A refused message, in the log and on the error output: "\n \xFE Refused :
// PATH: REASON, moved to TARGET" (or why it stayed where it is, with no
// target: no BADMAIL folder, or the move failed and was reported).
void report_refused(Log& log, const std::string& path, const char* reason, const std::string& target,
                    bool badmail_configured);

// A path as reports show it: the spelling that lies on disk (the parts
// that exist), since an upper-cased path names another file here.
std::string shown_path(const std::string& path);
// A configured folder as reports show it: as it lies on disk when it is
// there, else as the configuration wrote it.
std::string shown_folder(const Settings& settings, const std::string& folder);
// Why a path that path_status found missing cannot be used: the path as
// on disk, the system's text and the first part of it that is missing.
std::string missing_path_cause(const std::string& path);
// A line read from a file, without its line end, for showing in a report.
std::string shown_line(const char* line);

// ASCII letters a to z upper-cased; other bytes unchanged.
std::string upper_ascii(const std::string& text);
std::string lower_ascii(const std::string& text);
// Compares without regard to case over the ASCII letters.
bool equal_ignoring_case(const std::string& a, const std::string& b);
bool starts_with_ignoring_case(const std::string& text, const std::string& prefix);

// Names of the attribute bits in bit order ("Pvt" ... "URq").
extern const char* const attribute_names[16];
