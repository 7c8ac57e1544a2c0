// The power cut, replayed forward from a copy of the tree taken before the
// run. The model: every operation after the cut is lost; before it,
// creates, renames, links, deletes and folder changes persist in the
// order they were made (an ordered journal, as ext4 keeps them); data
// written to a file (a write, a truncation, the truncation of an open
// with O_TRUNC) persists only where an fsync or fdatasync of that file, a
// syncfs of its file system or a sync came after it and before the cut, or
// the file was opened O_SYNC/O_DSYNC. A file's modification time is
// metadata, journaled in order like the names: it is what the last change
// of the file before the cut gave it (the time set, or the time of the
// last create, write or truncation), whether that change's data persists
// or not.
//
// Replaying forward rather than undoing backward from the end state keeps
// every step simple: the names are redone one after the other as they were
// made, so at each step a recorded path names the same file in the copy as
// it did in the run, whatever was renamed or deleted before or after; a
// data change that does not persist is simply not made, which leaves its
// pre-image in place. Files are told apart by identity (device and inode,
// a new identity at each create, so that a reused inode number is another
// file); the changes of one file that do not persist are always the last
// ones before the cut, so skipping them never leaves a later change of that
// file without the state it was made on. Each change that is redone is
// first checked against the pre-image the run recorded: a copy that
// differs there is reported rather than patched into something the run
// never saw.
#include "replay.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Which data changes up to the cut persist.
std::vector<bool> durable_changes(const std::vector<Record>& ops, size_t cut) {
    std::map<Key, int> identity;
    int next_identity = 0;
    auto identity_of = [&](const Record& r, bool fresh) {
        Key key{r.numbers[kDev], r.numbers[kIno]};
        auto it = identity.find(key);
        if (fresh || it == identity.end()) return identity[key] = next_identity++;
        return it->second;
    };
    std::vector<int> owner(cut, -1);          // identity of each data change
    std::map<int, size_t> file_synced;        // identity -> index of its last sync
    std::map<int64_t, size_t> device_synced;  // device -> index of its last syncfs
    size_t all_synced = 0;                    // index of the last sync, + 1
    std::map<int, int64_t> device_of;
    for (size_t i = 0; i < cut; ++i) {
        const Record& r = ops[i];
        switch (r.type()) {
        case Op::Create: identity_of(r, true); break;
        case Op::Write:
        case Op::Truncate:
            owner[i] = identity_of(r, false);
            device_of[owner[i]] = r.numbers[kDev];
            break;
        case Op::Fsync: file_synced[identity_of(r, false)] = i + 1; break;
        case Op::Syncfs: device_synced[r.numbers[kDev]] = i + 1; break;
        case Op::Sync: all_synced = i + 1; break;
        default: break;
        }
    }
    std::vector<bool> durable(cut, false);
    for (size_t i = 0; i < cut; ++i) {
        if (owner[i] < 0) continue;
        size_t covered = all_synced;
        if (auto f = file_synced.find(owner[i]); f != file_synced.end()) covered = std::max(covered, f->second);
        if (auto d = device_synced.find(device_of[owner[i]]); d != device_synced.end())
            covered = std::max(covered, d->second);
        durable[i] = i + 1 < covered || (ops[i].header.flags & kDurable);
    }
    return durable;
}

// The names of the copy and the files they hold, kept in step with the
// replayed name changes, to find a file that was written through a
// descriptor whose name was already gone.
struct Names {
    std::map<std::string, Key> file_of;

    void forget_below(const std::string& path) {
        for (auto it = file_of.begin(); it != file_of.end();) {
            if (it->first == path || it->first.rfind(path + "/", 0) == 0)
                it = file_of.erase(it);
            else
                ++it;
        }
    }
    void rename(const std::string& from, const std::string& to) {
        forget_below(to);
        std::map<std::string, Key> moved;
        for (auto it = file_of.begin(); it != file_of.end();) {
            if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = file_of.erase(it);
            } else {
                ++it;
            }
        }
        file_of.insert(moved.begin(), moved.end());
    }
    std::string name_of(Key key) const {
        for (const auto& [name, k] : file_of)
            if (k == key) return name;
        return "";
    }
};

void check_pre_image(int fd, const Record& r, const std::string& where) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw Failure(system_error("cannot look at", where));
    if (int64_t(st.st_size) != r.numbers[kSizeBefore])
        throw Failure(where + " is " + std::to_string(st.st_size) + " bytes where the run found " +
                      std::to_string(r.numbers[kSizeBefore]));
    const std::string& pre = r.blobs[kPre];
    // A write's pre-image lies where it wrote; a truncation's, past the new end.
    const int64_t at = r.numbers[kOffset];
    if (read_range(fd, at, pre.size()) != pre)
        throw Failure(where + " differs at " + std::to_string(at) + " from what the run overwrote there");
    if (r.header.flags & kShortPre) throw Failure(where + ": the run's pre-image is incomplete");
}

void replay(const Record& r, bool durable, const std::string& dir, Names& names) {
    const std::string path = dir + "/" + r.path();
    const std::string path2 = dir + "/" + r.blobs[kPath2];
    const Key key{r.numbers[kDev], r.numbers[kIno]};
    switch (r.type()) {
    case Op::Create: {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) throw Failure(system_error("cannot create", path));
        ::close(fd);
        names.forget_below(r.path());
        names.file_of[r.path()] = key;
        return;
    }
    case Op::Mkdir:
        if (::mkdir(path.c_str(), 0755) != 0) throw Failure(system_error("cannot make the folder", path));
        return;
    case Op::Rmdir:
        if (::rmdir(path.c_str()) != 0) throw Failure(system_error("cannot remove the folder", path));
        names.forget_below(r.path());
        return;
    case Op::Unlink:
        if (::unlink(path.c_str()) != 0) throw Failure(system_error("cannot delete", path));
        names.forget_below(r.path());
        return;
    case Op::Rename:
        if (::syscall(SYS_renameat2, AT_FDCWD, path.c_str(), AT_FDCWD, path2.c_str(), unsigned(r.numbers[kExtra])) != 0)
            throw Failure(system_error("cannot rename", path + " to " + path2));
        names.rename(r.path(), r.blobs[kPath2]);
        return;
    case Op::Link: {
        if (::link(path.c_str(), path2.c_str()) != 0) throw Failure(system_error("cannot link", path + " to " + path2));
        auto it = names.file_of.find(r.path());
        if (it != names.file_of.end()) names.file_of[r.blobs[kPath2]] = it->second;
        return;
    }
    case Op::Symlink:
        if (::symlink(r.blobs[kPath2].c_str(), path.c_str()) != 0) throw Failure(system_error("cannot make the link", path));
        return;
    case Op::Write:
    case Op::Truncate: {
        std::string name = r.path();
        if (r.header.flags & kDeleted) {
            name = names.name_of(key);
            if (name.empty()) return;   // a file without a name any more: nothing to see
        } else if (!names.file_of.count(name)) {
            names.file_of[name] = key;   // a file that was there before the run
        }
        if (!durable) return;
        const std::string where = dir + "/" + name;
        int fd = ::open(where.c_str(), O_RDWR);
        if (fd < 0) throw Failure(system_error("cannot open", where));
        try {
            check_pre_image(fd, r, where);
            if (r.type() == Op::Write) {
                const std::string& data = r.blobs[kData];
                if (::pwrite(fd, data.data(), data.size(), off_t(r.numbers[kOffset])) != ssize_t(data.size()))
                    throw Failure(system_error("cannot write", where));
            } else if (::ftruncate(fd, off_t(r.numbers[kOffset])) != 0) {
                throw Failure(system_error("cannot truncate", where));
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        return;
    }
    case Op::Times:
        if (!(r.header.flags & kDeleted) && !names.file_of.count(r.path())) names.file_of[r.path()] = key;
        return;
    case Op::Fsync:
    case Op::Syncfs:
    case Op::Sync:
    case Op::SyncRange:
    case Op::Root:
        return;
    case Op::Unsupported:
        throw Failure("an operation across the root's border (" + op_name(Op(r.numbers[kExtra])) + " " + r.path() +
                      " to " + r.blobs[kPath2] + ") cannot be replayed");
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
    const std::vector<bool> durable = durable_changes(operations, cut);
    Names names;
    std::map<Key, int64_t> modified;   // file -> its modification time at the cut
    for (size_t i = 0; i < cut; ++i) {
        const Record& r = operations[i];
        try {
            replay(r, durable[i], dir, names);
        } catch (const Failure& failure) {
            return "operation " + std::to_string(i + 1) + " (" + describe(r) + "): " + failure.what();
        }
        const Key key{r.numbers[kDev], r.numbers[kIno]};
        if (r.type() == Op::Create || r.type() == Op::Write || r.type() == Op::Truncate || r.type() == Op::Times)
            modified[key] = r.numbers[kTime];
    }
    for (const auto& [key, time] : modified) {
        const std::string name = names.name_of(key);
        if (name.empty()) continue;
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = time_t(time / 1000000000);
        times[1].tv_nsec = long(time % 1000000000);
        const std::string path = dir + "/" + name;
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return system_error("cannot set the time of", path);
    }
    return "";
}

}  // namespace powercut
