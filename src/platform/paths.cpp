// Path syntax of both systems, lexical only: nothing here asks the disk.
#include "platform/paths.h"

#include <vector>

namespace platform {

namespace {

char written_separator(PathSyntax syntax) { return syntax == PathSyntax::Windows ? '\\' : '/'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Only ASCII letters fold, so any other byte has to match exactly.
bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A path taken apart: its root as written in normal form ("", "/", "\",
// "C:", "C:\", "\\server\share\") and its components.
struct Parsed {
    // The root stays out of parts, so a ".." that removes a component can never remove the root.
    std::string root;
    std::vector<std::string> parts;
    bool absolute = false;
    bool odd_name = false;   // a Windows name that the system would trim
};

// Length of the root at the start of path, and its normal spelling.
size_t parse_root(const std::string& path, PathSyntax syntax, Parsed& out) {
    if (syntax == PathSyntax::Posix) {
        if (!path.empty() && path[0] == '/') {
            out.root = "/";
            out.absolute = true;
            return 1;
        }
        return 0;
    }
    // The bounds check is part of the test, so an empty or one-character path can be probed at
    // positions 0 to 2.
    auto sep = [&](size_t i) { return i < path.size() && is_separator(path[i], syntax); };
    // This has to come before the single-separator case below, which would otherwise take
    // "\\server\share" for a path on the current drive with the server as its first folder.
    if (sep(0) && sep(1)) {
        // \\server\share\: ".." never climbs above the share.
        size_t i = 2;
        std::string server, share;
        while (i < path.size() && !sep(i)) server += path[i++];
        if (sep(i)) ++i;
        while (i < path.size() && !sep(i)) share += path[i++];
        // "//srv/pub/x" gives the root "\\srv\pub\" and returns 9, the position of the separator
        // after the share; parse() drops the empty component found there. A root without a share
        // still ends in a separator: "\\srv\".
        out.root = "\\\\" + server + "\\" + share + (share.empty() ? "" : "\\");
        out.absolute = true;
        return i;
    }
    if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':') {
        out.root = path.substr(0, 2);
        if (sep(2)) {
            out.root += '\\';
            out.absolute = true;
            return 3;
        }
        return 2;   // "C:name": relative to that drive's current folder
    }
    if (sep(0)) {
        out.root = "\\";
        out.absolute = true;
        return 1;
    }
    return 0;
}

Parsed parse(const std::string& path, PathSyntax syntax) {
    Parsed out;
    size_t i = parse_root(path, syntax, out);
    // At i == path.size() the remaining part is empty and is skipped, so a bare root or a trailing
    // separator adds no component.
    while (i <= path.size()) {
        size_t end = i;
        while (end < path.size() && !is_separator(path[end], syntax)) ++end;
        std::string part = path.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." already kept must not be cancelled by the next one: "a/../../b" drops "a",
            // keeps the second ".." and ends as "../b".
            if (!out.parts.empty() && out.parts.back() != "..")
                out.parts.pop_back();
            else if (!out.absolute)
                out.parts.push_back(part);   // a relative path may start above its base
            continue;                        // at the root, ".." stays at the root
        }
        // Windows drops trailing dots and blanks of a name (".. " is "..").
        if (syntax == PathSyntax::Windows && (part.back() == '.' || part.back() == ' ')) out.odd_name = true;
        // The name is stored untrimmed, and odd_name stays set even if a later ".." removes this
        // component.
        out.parts.push_back(part);
    }
    return out;
}

}  // namespace

bool is_separator(char c, PathSyntax syntax) {
    return c == '/' || (syntax == PathSyntax::Windows && c == '\\');
}

size_t last_separator(const std::string& path, PathSyntax syntax) {
    return syntax == PathSyntax::Windows ? path.find_last_of("\\/") : path.find_last_of('/');
}

// Only the root is examined: on Windows "C:\x" and "\x" are absolute, "C:x" is not.
bool is_absolute_path(const std::string& path, PathSyntax syntax) {
    Parsed p;
    parse_root(path, syntax, p);
    return p.absolute;
}

std::string join_path(const std::string& dir, const std::string& name, PathSyntax syntax) {
    if (dir.empty()) return name;
    if (is_separator(dir.back(), syntax)) return dir + name;
    return dir + written_separator(syntax) + name;
}

std::string last_component(const std::string& path, PathSyntax syntax) {
    size_t sep = last_separator(path, syntax);
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

std::string folder_of(const std::string& path, PathSyntax syntax) {
    const size_t sep = last_separator(path, syntax);
    return sep == std::string::npos ? std::string(".") : path.substr(0, sep + 1);
}

std::string normalise_path(const std::string& path, PathSyntax syntax) {
    Parsed p = parse(path, syntax);
    std::string out = p.root;
    // No separator goes before the first component: a root that needs one already ends in it, and
    // adding one to "C:" would turn the drive-relative "C:a" into "C:\a".
    for (size_t i = 0; i < p.parts.size(); ++i) {
        if (i > 0) out += written_separator(syntax);
        out += p.parts[i];
    }
    // Reached when the components cancel out, as in "a/..".
    if (out.empty()) out = ".";
    return out;
}

// Comparing whole components keeps "/in/boxes/a" out of "/in/box", which a plain text prefix test
// would let in.
bool path_is_inside(const std::string& folder, const std::string& path, PathSyntax syntax) {
    Parsed f = parse(folder, syntax), p = parse(path, syntax);
    if (p.odd_name || !same_ignoring_case(f.root, p.root)) return false;
    // Equal counts are refused too, so a folder is not inside itself; the check also keeps
    // p.parts[i] in range in the loop below.
    if (p.parts.size() <= f.parts.size()) return false;
    for (size_t i = 0; i < f.parts.size(); ++i)
        if (!same_ignoring_case(f.parts[i], p.parts[i])) return false;
    return true;
}

std::string name_case(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        // native_syntax is fixed at build time, so only one of these two conversions can ever
        // apply.
        if (native_syntax == PathSyntax::Windows && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (native_syntax == PathSyntax::Posix && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

}  // namespace platform
