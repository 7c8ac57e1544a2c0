// Line operations of the two file readers and working-file names.
#include "base/lines.h"

#include <cerrno>

#include "platform/platform.h"
#include "base/report.h"

// Works in two passes within the caller's buffer: the first turns tabs into blanks and cuts the
// line, the second squeezes it. For example, " a\t b ;c" becomes " a  b " and then "a b".
int normalise_line(char* line) {
    for (char* p = line; *p; ++p) {
        if (*p == '\t') *p = ' ';
        if (*p == ';' || *p == '\n' || *p == '\r') {
            *p = 0;
            break;
        }
    }
    char* out = line;
    // The write position never passes the read position, so no unread character is overwritten.
    for (const char* p = line; *p; ++p) {
        if (*p == ' ' && (out == line || out[-1] == ' ')) continue;
        *out++ = *p;
    }
    // Squeezing leaves at most one blank at the end, so one step back is enough.
    if (out > line && out[-1] == ' ') --out;
    *out = 0;
    return out != line;
}

std::string first_word(const char* line) {
    std::string word;
    for (const char* p = line; *p && *p != ' '; ++p) word += *p;
    return upper_ascii(word.substr(0, kMaxPath));
}

std::string rest_of_line(const char* line) {
    const char* blank = line;
    while (*blank && *blank != ' ') ++blank;
    if (!*blank) return std::string();
    return std::string(blank + 1).substr(0, kMaxPath);
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < text.size()) {
        size_t blank = text.find(' ', start);
        if (blank == std::string::npos) blank = text.size();
        // Two blanks in a row give an empty stretch, which adds no word.
        if (blank > start) words.push_back(text.substr(start, blank - start));
        start = blank + 1;
    }
    return words;
}

std::string path_beside_program(const Settings& settings, const char* file_name) {
    const std::string& program = settings.program_path;
    size_t slash = platform::last_separator(program);
    // The separator stays in dir; a program path without one gives the bare file name.
    std::string dir = slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
    // Not cut to the 127 characters of a configured path: a cut name would
    // put the working files somewhere else.
    return dir + file_name;
}

int path_status(const std::string& path) {
    if (platform::exists(path)) return 0;
    int err = platform::last_error();
    // ENOTDIR means a parent in the path is no directory, so the name cannot exist; EACCES, for
    // example, is returned as it is.
    return (err == ENOENT || err == ENOTDIR || err == 0) ? 1 : err;
}
