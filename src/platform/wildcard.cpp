// DOS wildcard matching of names, the same on every system.
#include "platform.h"

namespace platform {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
}  // namespace

namespace {

// Matches pattern p against text t. '?' at the end of a name part (before a
// '.' or the end of the pattern) may also match nothing, as DOS does.
bool match_from(const char* p, const char* t) {
    while (*p) {
        if (*p == '*') {
            while (*p == '*') ++p;
            if (!*p) return true;
            for (const char* s = t;; ++s) {
                if (match_from(p, s)) return true;
                if (!*s) return false;
            }
        }
        if (*p == '?') {
            if (*t && match_from(p + 1, t + 1)) return true;
            const char* q = p;
            while (*q == '?') ++q;
            if ((*q == '.' || *q == 0) && (*t == '.' || *t == 0)) return match_from(q, t);
            return false;
        }
        if (*p == '.' && p[1] == '*' && p[2] == 0 && *t == 0) return true;  // "NAME.*" matches "NAME"
        if (!*t || lower(*p) != lower(*t)) return false;
        ++p;
        ++t;
    }
    return *t == 0;
}

}  // namespace

bool wildcard_match(const char* pattern, const char* name) { return match_from(pattern, name); }

}  // namespace platform
