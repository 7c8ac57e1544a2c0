// Case-insensitive name resolution.
#include "platform.h"

#include <cerrno>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace platform {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool same_ignoring_case(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return i == a.size() && b[i] == 0;
}

bool lstat_ok(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Directories resolved during this run, keyed by the spelling asked for in
// the form of cache_key(), so that every spelling of a folder shares one
// entry. Only directories are cached: files come and go (busy flags,
// packets) and are always looked up afresh.
std::unordered_map<std::string, std::string>& dir_cache() {
    static std::unordered_map<std::string, std::string> cache;
    return cache;
}

// A directory path without "." components, repeated separators and a
// trailing separator: it names the same directory in every case. ".." is
// kept, since through a link it may lead elsewhere than its text says.
std::string cache_key(const std::string& dir) {
    std::string key = !dir.empty() && dir[0] == '/' ? "/" : "";
    size_t start = 0;
    while (start <= dir.size()) {
        size_t slash = dir.find('/', start);
        if (slash == std::string::npos) slash = dir.size();
        const size_t length = slash - start;
        if (length > 0 && !(length == 1 && dir[start] == '.')) {
            if (!key.empty() && key.back() != '/') key += '/';
            key.append(dir, start, length);
        }
        start = slash + 1;
    }
    return key.empty() ? "." : key;
}

// Finds the on-disk spelling of one component inside the directory 'base'
// (which is already resolved; "" means the current directory, "/" the root).
bool resolve_component(const std::string& base, const std::string& name, std::string& found) {
    auto join = [&](const std::string& n) {
        if (base.empty()) return n;
        if (base.back() == '/') return base + n;
        return base + "/" + n;
    };
    if (name.empty() || name == "." || name == "..") {
        found = name;
        return true;
    }
    if (lstat_ok(join(name))) {
        found = name;
        return true;
    }
    std::string low, up;
    for (char c : name) {
        low += lower(c);
        up += upper(c);
    }
    if (low != name && lstat_ok(join(low))) {
        found = low;
        return true;
    }
    if (up != name && up != low && lstat_ok(join(up))) {
        found = up;
        return true;
    }
    DIR* d = ::opendir(base.empty() ? "." : base.c_str());
    if (!d) return false;
    bool ok = false;
    while (struct dirent* e = ::readdir(d)) {
        if (same_ignoring_case(name, e->d_name)) {
            found = e->d_name;
            ok = true;
            break;
        }
    }
    ::closedir(d);
    return ok;
}

}  // namespace

namespace {

// Splits path into its directory part ("" when it has none, "/" for the
// root) and its last component ("" after a trailing '/').
void split_path(const std::string& path, std::string& dir, std::string& last) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        dir.clear();
        last = path;
    } else {
        dir = path.substr(0, slash == 0 ? 1 : slash);
        last = path.substr(slash + 1);
    }
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace

std::string resolve(const std::string& path) {
    if (path.empty()) return path;
    std::string dir, last;
    split_path(path, dir, last);
    auto& cache = dir_cache();

    // A directory resolved before is taken from the cache without asking the
    // file system again; only the last component is looked up afresh.
    std::string resolved_dir;
    const std::string key = dir.empty() ? dir : cache_key(dir);
    auto cached = dir.empty() ? cache.end() : cache.find(key);
    if (cached != cache.end()) {
        resolved_dir = cached->second;
    } else {
        if (lstat_ok(path)) return path;   // the exact spelling exists
        if (!dir.empty()) {
            resolved_dir = resolve(dir);
            struct stat st;
            if (::stat(resolved_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                resolved_dir = cache_key(resolved_dir);
                cache.emplace(key, resolved_dir);
                // Paths built from the on-disk spelling find it too.
                cache.emplace(resolved_dir, resolved_dir);
            }
        }
    }
    if (last.empty()) return resolved_dir + (resolved_dir == "/" ? "" : "/");
    std::string found;
    if (!resolve_component(resolved_dir, last, found)) found = last;
    return join(resolved_dir, found);
}

std::string cached_spelling(const std::string& path) {
    std::string dir, last;
    split_path(path, dir, last);
    if (dir.empty()) return path;
    auto& cache = dir_cache();
    auto cached = cache.find(cache_key(dir));
    if (cached == cache.end()) return path;
    if (last.empty()) return cached->second + (cached->second == "/" ? "" : "/");
    return join(cached->second, last);
}

bool exists(const std::string& path) {
    struct stat st;
    if (::stat(resolve(path).c_str(), &st) == 0) return true;
    set_last_error(errno);
    return false;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(resolve(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writable_directory(const std::string& path) {
    // The effective ids decide, as for the creates of a run.
    if (::eaccess(resolve(path).c_str(), W_OK | X_OK) == 0) return true;
    set_last_error(errno);
    return false;
}

}  // namespace platform
