// The progress file: a text file of lines, its last line "end" so that a
// copy that is not whole is known.
//   KIVPACK2
//   <spool offset>
//   PASS <split> <classes> <pass> <key> ...          (only when packing in passes)
//   <base> <last> <device> <inode> <P|L> <path>     (device, inode "-" when not known)
//   end
#include "journal/progress.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string progress_path(const Settings& settings) {
    const std::string& spool = settings.bundle_path;
    size_t slash = platform::last_separator(spool);
    return (slash == std::string::npos ? std::string() : spool.substr(0, slash + 1)) + "packing.kiv";
}

bool write_progress(const std::string& path, int64_t offset, const std::vector<ProgressEntry>& files,
                    const PassState& passes) {
    std::string text = "KIVPACK2\n" + std::to_string(offset) + "\n";
    if (passes.split >= 0) {
        text += "PASS " + std::to_string(passes.split) + " " + std::to_string(passes.classes) + " " +
                std::to_string(passes.pass);
        char key[12];
        for (uint32_t k : passes.first_keys) {
            std::snprintf(key, sizeof key, " %08x", unsigned(k));
            text += key;
        }
        text += "\n";
    }
    for (const ProgressEntry& f : files) {
        text += std::to_string(f.base) + " " + std::to_string(f.last) + " ";
        text += f.known ? std::to_string(f.id.device) + " " + std::to_string(f.id.inode) : std::string("- -");
        text += (f.packet ? " P " : " L ") + f.path + "\n";
    }
    text += "end\n";
    const std::string fresh = path + ".new";
    platform::File out;
    bool ok = out.open(fresh, "wb") && out.write_text(text) && out.sync() && out.close() &&
              platform::replace_file(fresh, path);
    if (!ok) {
        int error = platform::last_error();
        out.close();
        platform::remove_file(fresh);
        platform::set_last_error(error);
    }
    return ok;
}

namespace {

bool read_number(const char*& p, int64_t& value) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    if (end == p || errno != 0 || *end != ' ') return false;
    value = v;
    p = end + 1;
    return true;
}

bool read_id_part(const char*& p, bool& known, uint64_t& value) {
    if (p[0] == '-' && p[1] == ' ') {
        known = false;
        p += 2;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p || errno != 0 || *end != ' ') return false;
    value = v;
    p = end + 1;
    return true;
}

// "<base> <last> <device> <inode> <P|L> <path>"; the earlier form
// "<base> <P|L> <path>" has no identity and no upper length.
bool read_entry(const std::string& line, bool with_identity, ProgressEntry& e) {
    const char* p = line.c_str();
    if (!read_number(p, e.base) || e.base < -1) return false;
    if (with_identity) {
        bool known_device = true, known_inode = true;
        if (!read_number(p, e.last) || e.last < 0) return false;
        if (!read_id_part(p, known_device, e.id.device) || !read_id_part(p, known_inode, e.id.inode)) return false;
        if (known_device != known_inode) return false;
        e.known = known_device;
    } else {
        e.last = INT64_MAX - 2;
        e.known = false;
    }
    if ((p[0] != 'P' && p[0] != 'L') || p[1] != ' ' || p[2] == 0) return false;
    e.packet = p[0] == 'P';
    e.path = p + 2;
    return true;
}

bool read_passes(const std::string& text, PassState& passes) {
    const char* p = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long split = std::strtoll(p, &end, 10);
    if (end == p || *end != ' ' || split < 0 || errno) return false;
    p = end + 1;
    const unsigned long classes = std::strtoul(p, &end, 10);
    if (end == p || *end != ' ' || classes > 0xFFFFFF || errno) return false;
    p = end + 1;
    const unsigned long pass = std::strtoul(p, &end, 10);
    if (end == p || (*end != ' ' && *end != 0) || pass > classes || errno) return false;
    passes.split = split;
    passes.classes = uint32_t(classes);
    passes.pass = uint32_t(pass);
    p = end;
    while (*p == ' ') {
        ++p;
        const unsigned long key = std::strtoul(p, &end, 16);
        if (end != p + 8 || key > 0xFFFFFFFFul || errno) return false;
        passes.first_keys.push_back(uint32_t(key));
        p = end;
    }
    return *p == 0;
}

}  // namespace

Progress read_progress(const std::string& path) {
    Progress p;
    platform::File file;
    if (!file.open(path, "rb")) return p;
    p.found = true;
    std::string line;
    bool ok = file.read_until('\n', line) && (line == "KIVPACK2" || line == "KIVPACK1");
    const bool with_identity = line == "KIVPACK2";
    line.clear();
    ok = ok && file.read_until('\n', line);
    if (ok) {
        char* end = nullptr;
        errno = 0;
        p.offset = std::strtoll(line.c_str(), &end, 10);
        ok = end != line.c_str() && *end == 0 && errno == 0 && p.offset >= 0;
    }
    bool ended = false;
    while (ok && !ended) {
        line.clear();
        if (!file.read_until('\n', line)) break;
        if (line == "end") {
            ended = true;
            break;
        }
        if (line.compare(0, 5, "PASS ") == 0 && p.files.empty() && p.passes.split < 0) {
            ok = read_passes(line.substr(5), p.passes);
            continue;
        }
        ProgressEntry e;
        ok = read_entry(line, with_identity, e);
        if (ok) p.files.push_back(std::move(e));
    }
    // Nothing may follow the end line.
    if (ok && ended && file.get_byte() != EOF) ok = false;
    if (!ok || !ended) {
        p.damaged = true;
        p.offset = 0;
        p.files.clear();
    }
    return p;
}
