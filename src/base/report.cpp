// Console and log output and the reporting operations.
#include "base/report.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace {

// The one piece of state a fatal stop needs: it may come from anywhere.
std::function<void()>& fatal_cleanup() {
    // Built at the first call, so code that runs before this file's own statics are set up can use
    // it too. It is empty until set_fatal_cleanup stores something.
    static std::function<void()> cleanup;
    return cleanup;
}

// The cleanup runs while the log is still open, so what it reports still reaches the file. The log
// is closed by hand because std::exit does not destroy objects on the stack, and a Log living
// there would lose its buffered text.
[[noreturn]] void exit_fatal(Log& log) {
    // Taken out first: a failure inside the cleanup must not run it again.
    std::function<void()> cleanup = std::move(fatal_cleanup());
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly.
    fatal_cleanup() = nullptr;
    if (cleanup) cleanup();
    log.close();
    platform::console_flush();
    std::exit(1);
}

void file_error_line(Log& log, const std::string& path) {
    // Read before shown_path, whose file system calls could replace the error being reported.
    int error = platform::last_error();
    std::string shown = shown_path(path);
    log.error("\n " KIV_ERROR " Fatal error : %s -> %s\n", shown.c_str(), platform::error_text(error));
}

// Null, empty text or bare line ends print nothing, so callers pass optional details unchecked.
void indented(Log& log, const char* text) {
    const std::string line = shown_line(text);
    if (!line.empty()) log.error("   %s\n", line.c_str());
}

}  // namespace

std::function<void()> set_fatal_cleanup(std::function<void()> cleanup) {
    std::function<void()> previous = std::move(fatal_cleanup());
    fatal_cleanup() = std::move(cleanup);
    return previous;
}

// The index is the bit number: 0x0001 is "Pvt", 0x0100 (bit 8) is "Loc" and 0x8000 is "URq".
const char* const attribute_names[16] = {"Pvt", "Cra", "Rec", "Snt", "Att", "Trs", "Orp", "K/s",
                                         "Loc", "Hld", "***", "Frq", "RRq", "RRc", "ARq", "URq"};

namespace {
// Buffered log text beyond this goes to the file at the next line end.
constexpr size_t kLogFlushAt = 32 * 1024;
}  // namespace

bool Log::open(const std::string& path) {
    if (!file_.open(path, "a")) return false;
    // Flushing waits for a line end, so the buffer can pass the 32 KB mark; the extra 8 KB usually
    // spares a reallocation then.
    buffer_.reserve(kLogFlushAt + 8 * 1024);
    // buffer_ is the only buffer wanted: a second one inside the file would hold text back after
    // flush().
    file_.set_unbuffered();
    return true;
}

// The flush has to come first: once the file is closed, flush() discards the waiting text.
void Log::close() {
    flush();
    file_.close();
}

void Log::flush() {
    if (buffer_.empty()) return;
    if (file_.is_open()) file_.write(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void Log::append(const char* format, va_list args) {
    char small[512];
    // The first vsnprintf uses up the list it is given, so it gets a copy and args stays fresh for
    // the second pass.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    // n leaves out the terminating zero: 511 characters still fit into small, 512 take the second
    // pass.
    if (size_t(n) < sizeof small) {
        write(std::string_view(small, size_t(n)));
        return;
    }
    // One byte more than the text, for the zero that vsnprintf writes; pop_back then removes it.
    std::string large(size_t(n) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, args);
    large.pop_back();
    write(large);
}

void Log::printf(const char* format, ...) {
    if (!file_.is_open()) return;
    va_list args;
    va_start(args, format);
    append(format, args);
    va_end(args);
}

void Log::log_and(void (*echo)(const char*, va_list), const char* format, va_list args) {
    // append uses up its list, so it works on a copy and echo gets the untouched original. The
    // echo happens even when no log is open.
    va_list copy;
    va_copy(copy, args);
    if (file_.is_open()) append(format, copy);
    va_end(copy);
    echo(format, args);
}

void Log::both(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_and(platform::console_vprintf, format, args);
    va_end(args);
}

void Log::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_and(platform::report_vprintf, format, args);
    va_end(args);
}

void Log::write(std::string_view text) {
    if (!file_.is_open()) return;
    buffer_.append(text);
    // A long stretch without a change goes out at a line end, whole lines only.
    if (buffer_.size() >= kLogFlushAt && !text.empty() && text.back() == '\n') flush();
}

void Log::write_both(std::string_view text) {
    write(text);
    platform::console_write(text.data(), text.size());
}

LineText& LineText::add(int value) {
    // The longest int, -2147483648, takes 11 characters, so to_chars cannot run out of room. It
    // writes no terminating zero; the returned end gives the length.
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, size_t(end - digits));
    return *this;
}

LineText& LineText::address(int zone, int net, int node, int point) {
    return add(zone).add(":").add(net).add("/").add(node).add(".").add(point);
}

LineText& LineText::from_to(const FtnAddress& orig, const FtnAddress& dest, bool names, std::string_view from,
                            std::string_view to) {
    add("from: ");
    if (names) add(from).add(" ");
    add("(").address(orig).add(") to ");
    if (names) add(to).add(" ");
    return add("(").address(dest).add(")");
}

// Each name brings its own leading blank: 0x0101 adds " Pvt Loc", and 0 adds nothing.
LineText& LineText::attributes(uint16_t attribute) {
    for (int bit = 0; bit < 16; ++bit)
        if (attribute & (1u << bit)) add(" ").add(attribute_names[bit]);
    return *this;
}

void print_error(Log& log, const char* text, const std::string& detail) {
    log.error("\n " KIV_ERROR " Error : %s\n", text);
    indented(log, detail.c_str());
}

// Both reports must precede exit_fatal, which closes the log and does not return.
void fatal(Log& log, const char* text, const std::string& detail) {
    log.error("\n " KIV_ERROR " Fatal : %s\n", text);
    indented(log, detail.c_str());
    exit_fatal(log);
}

void report_file_error(Log& log, const std::string& path) {
    file_error_line(log, path);
    log.count_failure();
}

void report_file_gone(Log& log, const std::string& path) { file_error_line(log, path); }

void fatal_file_error(Log& log, const std::string& path) {
    file_error_line(log, path);
    exit_fatal(log);
}

void print_system_error(const char* word) {
    const char* text = platform::error_text(platform::last_error());
    if (word && *word)
        platform::error_printf("%s: %s\n", word, text);
    else
        platform::error_printf("%s\n", text);
}

// The count only has to say "some"; it stops at the top of its 16 bits so
// that a file with tens of thousands of faulty lines cannot wrap it to 0.
static void count_error(Settings& settings) {
    if (settings.error_count < INT16_MAX) ++settings.error_count;
}

void report_config_error(Log& log, Settings& settings, int line, const char* text, const char* line_text,
                         const std::string& detail) {
    log.error("\n " KIV_ERROR " Config file error at line %d : %s\n", int(int16_t(line)), text);
    indented(log, line_text);
    indented(log, detail.c_str());
    count_error(settings);
}

void report_route_error(Log& log, Settings& settings, int line, const char* text, const char* line_text) {
    log.error("\n " KIV_ERROR " Route file error at line %d : %s\n", int(int16_t(line)), text);
    indented(log, line_text);
    count_error(settings);
}

std::string shown_path(const std::string& path) { return platform::resolve(path); }

std::string shown_folder(const Settings& settings, const std::string& folder) {
    // The folder is kept in upper case, so when that is not found the spelling from the
    // configuration line is looked up instead.
    return platform::exists(folder) ? shown_path(folder) : shown_path(settings.as_written(folder));
}

void report_refused(Log& log, const std::string& path, const char* reason, const std::string& target,
                    bool badmail_configured) {
    // A target decides alone; badmail_configured only matters when target is empty.
    const std::string where = !target.empty()      ? "moved to " + shown_path(target)
                              : badmail_configured ? std::string("left in place: the move to BADMAIL failed")
                                                   : std::string("left in place: no BADMAIL folder is set");
    log.error("\n " KIV_ERROR " Refused : %s: %s, %s\n", shown_path(path).c_str(), reason, where.c_str());
}

std::string missing_path_cause(const std::string& path) {
    const std::string shown = shown_path(path);
    // ENOENT is named directly because the check that found the path missing lies in the past, and
    // last_error may have changed since.
    std::string cause = shown + ": " + platform::error_text(ENOENT);
    // The first part of the path that is not there, in any spelling.
    for (size_t end = 1; end < shown.size(); ++end) {
        // Starting at 1 skips a leading separator, which would give an empty part. With /mail
        // present and /mail/in missing, /mail/in/bad reports "/mail/in".
        if (!platform::is_separator(shown[end])) continue;
        std::string part = shown.substr(0, end);
        if (!platform::exists(part)) return cause + " (" + part + " does not exist)";
    }
    // Reached when every parent exists: only the last component is missing, and the path already
    // shown says so.
    return cause;
}

std::string shown_line(const char* line) {
    std::string text = line ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Plain range tests instead of toupper keep the result independent of the locale and leave bytes
// above 127 alone.
std::string upper_ascii(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

std::string lower_ascii(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
    // Case conversion keeps the length, so differing sizes settle the answer without making two
    // copies.
    return a.size() == b.size() && upper_ascii(a) == upper_ascii(b);
}

bool starts_with_ignoring_case(const std::string& text, const std::string& prefix) {
    // The size test comes first so that substr yields exactly the prefix's length; an empty prefix
    // matches any text.
    return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}
