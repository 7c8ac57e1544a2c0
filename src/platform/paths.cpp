// Path syntax: the lexical normal form of a path and the test whether a
// path lies inside a folder.
#include "platform.h"

#include <string_view>
#include <vector>

namespace platform {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string normalise_path(const std::string& path) {
    bool absolute = !path.empty() && path[0] == separator;
    std::vector<std::string_view> parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        size_t slash = rest.find(separator);
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);   // a relative path may start above its base
            continue;                    // at the root, ".." stays at the root
        }
        parts.push_back(part);
    }
    std::string out = absolute ? std::string(1, separator) : std::string();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    if (out.empty()) out.push_back('.');
    return out;
}

bool path_lies_inside(const std::string& folder, const std::string& path) {
    const std::string file = normalise_path(path);
    const std::string dir = normalise_path(folder);
    // Below the folder: its name, a separator, then more.
    size_t start = dir.size();
    if (dir.size() == 1 && dir[0] == separator)
        start = 0;   // the root: every other absolute path
    else if (dir == ".")
        return false;
    if (file.size() <= start + 1 || file[start] != separator) return false;
    for (size_t i = 0; i < start; ++i)
        if (lower(file[i]) != lower(dir[i])) return false;
    return true;
}

}  // namespace platform
