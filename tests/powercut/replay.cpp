// The power cut, made in place. The run is stopped (killed) right after
// the chosen operation, so the folder holds every name the run made,
// renamed or deleted up to there, with the very files (the same device and
// inode) the run made: the state a power cut leaves for names, which an
// ordered journal (as ext4 keeps) persists in the order they were made.
// What is left to undo is data: a write or a truncation (the truncation
// of an open with O_TRUNC too) persists only where an fsync or fdatasync
// of that file, a syncfs of its file system or a sync came after it and
// before the cut (a write through O_SYNC/O_DSYNC is synced at once and
// takes the file's earlier writes with it). Every other data change up to
// the cut is undone, the last first, on the file where it now lies, found
// by its identity: its overwritten bytes are put back and its size before
// is restored. A file that has no name any more needs nothing.
//
// Files are told apart by identity (device and inode, with a new identity
// at each create, so that a change of a deleted file is never undone on a
// later file that got its inode number). The changes of one file that do
// not persist are always its last ones, so undoing them from the last
// back walks the file through the states the run saw; each undo first
// checks that the file holds what the change made (its bytes, its size),
// and a file that does not is reported rather than patched into something
// the run never saw. A file's modification time is metadata, journaled in
// order like the names: it stays what the run's last change gave it, whether
// that change's data persists or not, so it is put back after the undo.
#include "replay.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <dirent.h>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace powercut {

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string system_error(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

std::string op_name(Op type) {
    switch (type) {
    case Op::Root: return "root";
    case Op::Create: return "create";
    case Op::Mkdir: return "mkdir";
    case Op::Write: return "write";
    case Op::Truncate: return "truncate";
    case Op::Unlink: return "unlink";
    case Op::Rmdir: return "rmdir";
    case Op::Rename: return "rename";
    case Op::Link: return "link";
    case Op::Symlink: return "symlink";
    case Op::Fsync: return "fsync";
    case Op::Syncfs: return "syncfs";
    case Op::Sync: return "sync";
    case Op::SyncRange: return "sync_file_range";
    case Op::Unsupported: return "unsupported";
    case Op::Times: return "set the time of";
    }
    return "?";
}

// The whole content of a file, "" when it cannot be read.
std::string read_range(int fd, int64_t offset, size_t size) {
    std::string out(size, '\0');
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, &out[done], size - done, off_t(offset) + off_t(done));
        if (n <= 0) break;
        done += size_t(n);
    }
    out.resize(done);
    return out;
}

using Key = std::pair<int64_t, int64_t>;   // device, inode

// For each operation up to the cut, the identity of the file its data
// change belongs to (-1 for other operations), whether that change
// persists, and which identity each device and inode holds at the cut.
struct Changes {
    std::vector<int> owner;
    std::vector<bool> durable;
    std::map<Key, int> current;
};

Changes data_changes(const std::vector<Record>& ops, size_t cut) {
    Changes c;
    int next_identity = 0;
    auto identity_of = [&](const Record& r, bool fresh) {
        Key key{r.numbers[kDev], r.numbers[kIno]};
        auto it = c.current.find(key);
        if (fresh || it == c.current.end()) return c.current[key] = next_identity++;
        return it->second;
    };
    c.owner.assign(cut, -1);
    std::map<int, size_t> file_synced;        // identity -> index of its last sync, + 1
    std::map<int64_t, size_t> device_synced;  // device -> index of its last syncfs, + 1
    size_t all_synced = 0;                    // index of the last sync, + 1
    std::map<int, int64_t> device_of;
    for (size_t i = 0; i < cut; ++i) {
        const Record& r = ops[i];
        switch (r.type()) {
        case Op::Create: identity_of(r, true); break;
        case Op::Write:
        case Op::Truncate:
            c.owner[i] = identity_of(r, false);
            device_of[c.owner[i]] = r.numbers[kDev];
            if (r.header.flags & kDurable) file_synced[c.owner[i]] = i + 1;
            break;
        case Op::Fsync: file_synced[identity_of(r, false)] = i + 1; break;
        case Op::Syncfs: device_synced[r.numbers[kDev]] = i + 1; break;
        case Op::Sync: all_synced = i + 1; break;
        default: break;
        }
    }
    c.durable.assign(cut, false);
    for (size_t i = 0; i < cut; ++i) {
        if (c.owner[i] < 0) continue;
        size_t covered = all_synced;
        if (auto f = file_synced.find(c.owner[i]); f != file_synced.end()) covered = std::max(covered, f->second);
        if (auto d = device_synced.find(device_of[c.owner[i]]); d != device_synced.end())
            covered = std::max(covered, d->second);
        c.durable[i] = i < covered;
    }
    return c;
}

// Every regular file below dir by identity (one of its names), links not
// followed.
void files_by_identity(const std::string& dir, const std::string& prefix, std::map<Key, std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw Failure(system_error("cannot read the folder", dir));
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            files_by_identity(path, prefix + name + "/", out);
        else if (S_ISREG(st.st_mode))
            out.emplace(Key{int64_t(st.st_dev), int64_t(st.st_ino)}, prefix + name);
    }
}

int64_t size_of(int fd, const std::string& where) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw Failure(system_error("cannot look at", where));
    return int64_t(st.st_size);
}

void resize(int fd, int64_t size, const std::string& where) {
    if (::ftruncate(fd, off_t(size)) != 0) throw Failure(system_error("cannot truncate", where));
}

void put(int fd, const std::string& bytes, int64_t at, const std::string& where) {
    if (!bytes.empty() && ::pwrite(fd, bytes.data(), bytes.size(), off_t(at)) != ssize_t(bytes.size()))
        throw Failure(system_error("cannot write", where));
}

// Undoes one data change on the file open as fd, which must hold what the
// change left.
void undo(int fd, const Record& r, const std::string& where) {
    if (r.header.flags & kShortPre) throw Failure(where + ": the run's pre-image is incomplete");
    const int64_t at = r.numbers[kOffset], before = r.numbers[kSizeBefore];
    const std::string& pre = r.blobs[kPre];
    const int64_t size = size_of(fd, where);
    if (r.type() == Op::Write) {
        const std::string& data = r.blobs[kData];
        if (size < at + int64_t(data.size()) || read_range(fd, at, data.size()) != data)
            throw Failure(where + " does not hold at " + std::to_string(at) + " what the run wrote there");
        const int64_t overwritten = std::max<int64_t>(0, std::min<int64_t>(before, at + int64_t(data.size())) - at);
        if (int64_t(pre.size()) != overwritten)
            throw Failure(where + ": the run's pre-image is incomplete");
        put(fd, pre, at, where);
        if (before < size) resize(fd, before, where);
    } else {
        if (size != at)
            throw Failure(where + " is " + std::to_string(size) + " bytes where the run left " + std::to_string(at));
        if (before > at && int64_t(pre.size()) != before - at)
            throw Failure(where + ": the run's pre-image is incomplete");
        resize(fd, before, where);
        if (before > at) put(fd, pre, at, where);
    }
}

void undo_all(const std::vector<Record>& ops, size_t cut, const std::string& dir) {
    // A file moved in from outside brings data the log never saw.
    for (size_t i = 0; i < cut; ++i)
        if (ops[i].type() == Op::Unsupported)
            throw Failure("operation " + std::to_string(i + 1) + ": an operation across the root's border (" +
                          op_name(Op(ops[i].numbers[kExtra])) + " " + ops[i].path() + " to " + ops[i].blobs[kPath2] +
                          ") cannot be modelled");
    const Changes changes = data_changes(ops, cut);
    std::map<Key, std::string> files;
    files_by_identity(dir, "", files);
    std::map<std::string, struct timespec> modified;   // file undone -> its time before the undo
    for (size_t i = cut; i-- > 0;) {
        const Record& r = ops[i];
        if (changes.owner[i] < 0 || changes.durable[i]) continue;
        const Key key{r.numbers[kDev], r.numbers[kIno]};
        if (changes.current.at(key) != changes.owner[i]) continue;   // a file deleted since
        auto file = files.find(key);
        if (file == files.end()) continue;   // no name any more
        const std::string where = dir + "/" + file->second;
        int fd = ::open(where.c_str(), O_RDWR | O_NOFOLLOW);
        if (fd < 0) throw Failure(system_error("cannot open", where));
        try {
            if (!modified.count(where)) {
                struct stat st;
                if (::fstat(fd, &st) != 0) throw Failure(system_error("cannot look at", where));
                modified[where] = st.st_mtim;
            }
            undo(fd, r, where);
        } catch (const Failure& failure) {
            ::close(fd);
            throw Failure("operation " + std::to_string(i + 1) + " (" + describe(r) + "): " + failure.what());
        }
        ::close(fd);
    }
    for (const auto& [where, time] : modified) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = time;
        if (::utimensat(AT_FDCWD, where.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            throw Failure(system_error("cannot set the time of", where));
    }
}

}  // namespace

bool read_log(const std::string& path, std::vector<Record>& operations, std::string& error) {
    operations.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = system_error("cannot open", path);
        return false;
    }
    std::string bytes;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
    std::string root;
    size_t at = 0;
    while (at < bytes.size()) {
        Record r;
        if (bytes.size() - at < sizeof r.header) {
            error = "log cut short at " + std::to_string(at);
            return false;
        }
        std::memcpy(&r.header, &bytes[at], sizeof r.header);
        if (r.header.size < sizeof r.header || r.header.size > bytes.size() - at) {
            error = "damaged record at " + std::to_string(at);
            return false;
        }
        const size_t end = at + r.header.size;
        size_t p = at + sizeof r.header;
        for (int64_t& number : r.numbers) {
            if (end - p < sizeof number) {
                error = "damaged record at " + std::to_string(at);
                return false;
            }
            std::memcpy(&number, &bytes[p], sizeof number);
            p += sizeof number;
        }
        for (std::string& blob : r.blobs) {
            uint32_t length;
            if (end - p < sizeof length) {
                error = "damaged record at " + std::to_string(at);
                return false;
            }
            std::memcpy(&length, &bytes[p], sizeof length);
            p += sizeof length;
            if (end - p < length) {
                error = "damaged record at " + std::to_string(at);
                return false;
            }
            blob.assign(bytes, p, length);
            p += length;
        }
        at = end;
        if (r.type() == Op::Root) {
            if (!root.empty() && root != r.path()) {
                error = "the log names two roots: " + root + " and " + r.path();
                return false;
            }
            root = r.path();
            continue;
        }
        operations.push_back(std::move(r));
    }
    return true;
}

std::string encode(const Record& record) {
    std::string bytes(sizeof record.header, '\0');
    for (int64_t number : record.numbers) bytes.append(reinterpret_cast<const char*>(&number), sizeof number);
    for (const std::string& blob : record.blobs) {
        const uint32_t length = uint32_t(blob.size());
        bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
        bytes += blob;
    }
    Header header = record.header;
    header.size = uint32_t(bytes.size());
    std::memcpy(&bytes[0], &header, sizeof header);
    return bytes;
}

std::string describe(const Record& r) {
    std::string text = op_name(r.type()) + " " + r.path();
    switch (r.type()) {
    case Op::Write:
        text += " at " + std::to_string(r.numbers[kOffset]) + ", " + std::to_string(r.blobs[kData].size()) + " bytes";
        break;
    case Op::Truncate:
        text += " to " + std::to_string(r.numbers[kOffset]) + " bytes from " + std::to_string(r.numbers[kSizeBefore]);
        break;
    case Op::Rename:
    case Op::Link:
    case Op::Symlink:
    case Op::Unsupported: text += " -> " + r.blobs[kPath2]; break;
    case Op::Fsync:
        if (r.numbers[kExtra]) text = "fdatasync " + r.path();
        break;
    default: break;
    }
    if (r.header.flags & kDeleted) text += " (no name)";
    if (r.header.flags & kDurable) text += " (synchronous)";
    return text;
}

std::string apply_cut(const std::vector<Record>& operations, size_t cut, const std::string& dir) {
    if (cut > operations.size()) return "the log has only " + std::to_string(operations.size()) + " operations";
    try {
        undo_all(operations, cut, dir);
    } catch (const Failure& failure) {
        return failure.what();
    }
    return "";
}

}  // namespace powercut
