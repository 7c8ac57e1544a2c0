// Files, directories, renames, directory search and DOS time stamps.
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace platform {

namespace {
void remember_error() { set_last_error(errno); }

// Threads that wait on syncs at once in File::sync_all.
constexpr size_t kSyncThreads = 8;
}  // namespace

const char* error_text(int error_number) { return std::strerror(error_number); }

// ---------------------------------------------------------------- File

namespace {

// The directory part resolved (a directory path is cached by resolve()),
// the last name kept exactly as given.
std::string resolve_directory_only(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return path;
    std::string dir = resolve(path.substr(0, slash + 1));
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + path.substr(slash + 1);
}

// attempt(name) on first and, when that name is missing, once more on the
// name that resolved() gives, unless that is first again: for trying the
// likely spelling of a name before resolving it. False when no attempt
// succeeded, with errno from the last one.
template <typename Resolved, typename Attempt>
bool first_then_resolved(const std::string& first, Resolved resolved, Attempt attempt) {
    if (attempt(first)) return true;
    if (errno != ENOENT) return false;
    const std::string second = resolved();
    if (second == first) {
        errno = ENOENT;   // resolving may have left another number
        return false;
    }
    return attempt(second);
}

// Writes the pieces one after the other from offset on descriptor fd, with
// as few calls as the system takes (up to 1024 pieces each; one piece is a
// plain positioned write), going on after a short write. False, with
// errno set, on failure; a write of nothing on a full disk is ENOSPC.
bool write_all_at(int fd, int64_t offset, const std::string_view* pieces, size_t count) {
    constexpr size_t kMostPieces = 1024;   // IOV_MAX on Linux
    size_t next = 0, done = 0;              // done: bytes of pieces[next] written
    while (next < count) {
        iovec io[kMostPieces];
        int n = 0;
        for (size_t i = next; i < count && size_t(n) < kMostPieces; ++i) {
            const size_t skip = i == next ? done : 0;
            if (pieces[i].size() == skip) continue;
            io[n].iov_base = const_cast<char*>(pieces[i].data() + skip);
            io[n].iov_len = pieces[i].size() - skip;
            ++n;
        }
        if (n == 0) break;
        const ssize_t written = n == 1 ? ::pwrite(fd, io[0].iov_base, io[0].iov_len, off_t(offset))
                                       : ::pwritev(fd, io, n, off_t(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = ENOSPC;
            return false;
        }
        offset += written;
        // Past the pieces that were written whole.
        size_t left = size_t(written);
        while (next < count && left >= pieces[next].size() - done) {
            left -= pieces[next].size() - done;
            ++next;
            done = 0;
        }
        done += left;
    }
    return true;
}

// Opening a directory for reading alone succeeds here, and reads then
// see an empty file; elsewhere it fails. A folder is no file: the caller
// gets the failure it gives for a file that cannot be opened.
bool is_open_directory(FILE* handle) {
    struct stat st;
    return ::fstat(fileno(handle), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool File::open(const std::string& path, const char* mode) {
    close();
    auto open_name = [&](const std::string& name) { return (handle_ = std::fopen(name.c_str(), mode)) != nullptr; };
    if (mode[0] == 'r') {
        // Nothing is created, so trying the likely spelling first finds what
        // resolving would find: resolving starts with that very name.
        first_then_resolved(cached_spelling(path), [&] { return resolve(path); }, open_name);
    } else {
        handle_ = std::fopen(resolve(path).c_str(), mode);
    }
    if (handle_ && mode[0] == 'r' && !std::strchr(mode, '+') && is_open_directory(handle_)) {
        std::fclose(handle_);
        handle_ = nullptr;
        errno = EISDIR;
    }
    if (!handle_) {
        remember_error();
        return false;
    }
    text_ = std::strchr(mode, 'b') == nullptr;
    return true;
}

bool File::open_as_named(const std::string& path, const char* mode) {
    close();
    auto open_name = [&](const std::string& name) { return (handle_ = std::fopen(name.c_str(), mode)) != nullptr; };
    if (!first_then_resolved(path, [&] { return resolve_directory_only(path); }, open_name)) {
        remember_error();
        return false;
    }
    text_ = std::strchr(mode, 'b') == nullptr;
    return true;
}

bool File::write(const void* data, size_t size) {
    if (size == 0) return true;
    if (std::fwrite(data, 1, size, handle_) != size) {
        remember_error();
        return false;
    }
    return true;
}

bool File::vprintf(const char* format, va_list args) {
    if (std::vfprintf(handle_, format, args) < 0) {
        remember_error();
        return false;
    }
    return true;
}

bool File::truncate(int64_t size) {
    if (!flush()) return false;
    if (::ftruncate(fileno(handle_), off_t(size)) != 0) {
        remember_error();
        return false;
    }
    return true;
}

size_t File::read_once(void* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(fileno(handle_), buffer, size);
        if (n >= 0) return size_t(n);
        if (errno != EINTR) {
            remember_error();
            return 0;
        }
    }
}

bool File::sync() {
    if (!flush()) return false;
    if (::fdatasync(fileno(handle_)) != 0) {
        remember_error();
        return false;
    }
    return true;
}

bool RawFile::open(const std::string& path) {
    close();
    // Reading a message does not count as an access: without O_NOATIME
    // the read dirties the inode once for its access time, and the Sent
    // mark, written later, dirties it again. Only a file's owner may ask;
    // the first refusal turns it off for the rest of the run.
    static int no_atime = O_NOATIME;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | no_atime);
    if (fd < 0 && errno == EPERM && no_atime != 0) {
        no_atime = 0;
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
        remember_error();
        return false;
    }
    handle_ = fd;
    return true;
}

size_t RawFile::read_once(void* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(int(handle_), buffer, size);
        if (n >= 0) return size_t(n);
        if (errno != EINTR) {
            remember_error();
            return 0;
        }
    }
}

bool RawFile::write_at(int64_t offset, const void* data, size_t size) {
    const std::string_view piece(static_cast<const char*>(data), size);
    if (!write_all_at(int(handle_), offset, &piece, 1)) {
        remember_error();
        return false;
    }
    return true;
}

bool RawFile::close() {
    if (handle_ == kClosed) return true;
    const int rc = ::close(int(handle_));
    handle_ = kClosed;
    if (rc != 0) {
        remember_error();
        return false;
    }
    return true;
}

int File::sync_written() { return ::fdatasync(fileno(handle_)) == 0 ? 0 : errno; }

bool File::sync_all(const std::vector<File*>& files) {
    for (File* f : files)
        if (!f->flush()) return false;
    // The data of every file is sent to the disk first, without waiting:
    // the file system then allocates their blocks in one transaction, and
    // most syncs below find that committed and their data under way. Not
    // durable by itself, and an error shows again at the sync.
    if (files.size() > 1)
        for (File* f : files) ::sync_file_range(fileno(f->handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
    // The syncs wait on a few threads at once, so that the disk works on
    // many files together and the file system commits them together; one
    // sync call per file all the same.
    const size_t threads = std::min<size_t>(files.size(), kSyncThreads);
    std::atomic<size_t> next{0};
    std::atomic<int> failure{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < files.size();)
            if (::fdatasync(fileno(files[i]->handle_)) != 0) {
                int expected = 0;
                failure.compare_exchange_strong(expected, errno);
            }
    };
    std::vector<std::thread> pool;
    try {
        for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads: the ones there are do the rest.
    }
    work();
    for (std::thread& t : pool) t.join();
    if (failure.load() != 0) {
        set_last_error(failure.load());
        return false;
    }
    return true;
}

// A File belongs to one thread: the byte writes skip the stream lock.
bool File::put_byte(int byte) {
    if (putc_unlocked(byte, handle_) == EOF) {
        remember_error();
        return false;
    }
    return true;
}

bool File::write_at(int64_t offset, const void* data, size_t size) {
    const std::string_view piece(static_cast<const char*>(data), size);
    return write_at(offset, &piece, 1);
}

bool File::write_at(int64_t offset, const std::string_view* pieces, size_t count) {
    if (__fpending(handle_) > 0 && !flush()) return false;
    if (!write_all_at(fileno(handle_), offset, pieces, count)) {
        remember_error();
        return false;
    }
    return true;
}

bool File::seek(int64_t offset, int whence) {
    if (::fseeko(handle_, off_t(offset), whence) != 0) {
        remember_error();
        return false;
    }
    return true;
}

int64_t File::tell() { return int64_t(::ftello(handle_)); }

int64_t File::size() {
    std::fflush(handle_);
    struct stat st;
    if (::fstat(fileno(handle_), &st) != 0) {
        remember_error();
        return -1;
    }
    return int64_t(st.st_size);
}

bool File::get_dos_stamp(uint32_t& stamp) {
    struct stat st;
    if (::fstat(fileno(handle_), &st) != 0) {
        remember_error();
        return false;
    }
    stamp = to_dos_stamp(st.st_mtime);
    return true;
}

bool File::set_dos_stamp(uint32_t stamp) {
    if (!flush()) return false;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = from_dos_stamp(stamp);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (::futimens(fileno(handle_), times) != 0) {
        remember_error();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- paths

bool exists_as_named(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    std::string resolved = resolve_directory_only(path);
    if (resolved != path && ::stat(resolved.c_str(), &st) == 0) return true;
    remember_error();
    return false;
}

namespace {

// Creates an empty file under path only if nothing of that name exists,
// with the rules of O_CREAT|O_EXCL (a dangling link counts as existing).
// mknod makes it without opening it: one call where open and close are
// two. File systems that refuse mknod for files get the open.
int create_empty_file(const char* path) {
    if (::mknod(path, S_IFREG | 0644, 0) == 0) return 0;
    if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return -1;
    ::close(fd);
    return 0;
}

}  // namespace

bool create_exclusive_as_named(const std::string& path) {
    // The directory as written first: it usually is the real one.
    auto create = [](const std::string& name) { return create_empty_file(name.c_str()) == 0; };
    if (!first_then_resolved(path, [&] { return resolve_directory_only(path); }, create)) {
        remember_error();
        return false;
    }
    return true;
}

bool create_exclusive_with(const std::string& path, const std::string& content) {
    std::string name;
    int fd = -1;
    auto create = [&](const std::string& attempt) {
        name = attempt;
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0;
    };
    if (!first_then_resolved(path, [&] { return resolve_directory_only(path); }, create)) {
        remember_error();
        return false;
    }
    ssize_t n = content.empty() ? 0 : ::write(fd, content.data(), content.size());
    if (n != ssize_t(content.size())) {
        if (n >= 0) errno = ENOSPC;
        remember_error();
        ::close(fd);
        ::unlink(name.c_str());
        return false;
    }
    ::close(fd);
    return true;
}

bool create_exclusive(const std::string& path) {
    if (create_empty_file(resolve(path).c_str()) != 0) {
        remember_error();
        return false;
    }
    return true;
}

bool remove_file(const std::string& path) {
    // The likely spelling first, as File::open does for reading.
    auto unlink_name = [](const std::string& name) { return ::unlink(name.c_str()) == 0; };
    if (!first_then_resolved(cached_spelling(path), [&] { return resolve(path); }, unlink_name)) {
        remember_error();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- instance lock

namespace {

// A marker holds a process id and a time: what is read back of it.
constexpr size_t kMarkerRead = 256;

std::string read_marker_text(int fd) {
    char buffer[kMarkerRead];
    ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

bool write_marker_text(int fd, const std::string& text) {
    if (::ftruncate(fd, 0) != 0) return false;
    ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
    if (n == ssize_t(text.size())) return true;
    if (n >= 0) errno = ENOSPC;
    return false;
}

// True when the file open as fd still lies under path: a holder that ends
// removes its marker, and a lock on a removed file guards nothing.
bool still_named(int fd, const std::string& path) {
    struct stat open_st, named_st;
    return ::fstat(fd, &open_st) == 0 && ::stat(path.c_str(), &named_st) == 0 && open_st.st_dev == named_st.st_dev &&
           open_st.st_ino == named_st.st_ino;
}

// A new marker is made whole and locked under a name of its own, then
// linked to its name, so that no other start ever finds it empty or not
// yet locked. 1 when linked (fd holds it), 0 when the name exists, -1
// (errno set) when no such file can be made or linked here.
int link_new_marker(const std::string& path, const std::string& content, int& fd) {
    const std::string temporary = path + "." + std::to_string(::getpid());
    fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int linked = -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && write_marker_text(fd, content))
        linked = ::link(temporary.c_str(), path.c_str());
    const int error = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) return 1;
    ::close(fd);
    fd = -1;
    errno = error;
    return error == EEXIST ? 0 : -1;
}

}  // namespace

InstanceLock::~InstanceLock() {
    if (handle_ >= 0) ::close(int(handle_));
}

bool marker_held(const std::string& path) {
    const int fd = ::open(resolve(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared lock for a moment: refused while a run holds its exclusive one.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

InstanceLock::Result InstanceLock::take(const std::string& path, const std::string& content) {
    found_left_ = false;
    found_.clear();
    // A marker removed or replaced between our open and our lock is looked
    // up afresh; a few rounds settle any race between starts.
    for (int round = 0; round < 100; ++round) {
        const std::string name = resolve(path);
        int fd = -1;
        const int linked = link_new_marker(name, content, fd);
        if (linked == 1) {
            handle_ = fd;
            path_ = name;
            return Result::Held;
        }
        bool created = false;
        if (linked < 0) {
            // No links here (some file systems): the marker is made in place.
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            created = fd >= 0;
            if (fd < 0 && errno != EEXIST) {
                remember_error();
                return Result::Failed;
            }
        }
        if (fd < 0) fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;   // its holder removed it meanwhile
            remember_error();
            return Result::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) found_ = read_marker_text(fd);
            ::close(fd);
            if (error == EWOULDBLOCK) return Result::Busy;
            set_last_error(error);
            return Result::Failed;
        }
        if (!still_named(fd, name)) {
            ::close(fd);
            continue;
        }
        if (!created) {
            found_left_ = true;
            found_ = read_marker_text(fd);
        }
        handle_ = fd;
        path_ = name;
        if (!rewrite(content)) {
            const int error = last_error();
            if (created) ::unlink(name.c_str());
            ::close(fd);
            handle_ = -1;
            set_last_error(error);
            return Result::Failed;
        }
        return Result::Held;
    }
    set_last_error(EAGAIN);
    return Result::Failed;
}

bool InstanceLock::rewrite(const std::string& content) {
    if (handle_ < 0) return false;
    if (write_marker_text(int(handle_), content)) return true;
    remember_error();
    return false;
}

void InstanceLock::remove() {
    if (handle_ < 0) return;
    // Removed while still locked: a start that opened it meanwhile finds
    // it gone once it has the lock, and makes its own.
    ::unlink(path_.c_str());
    ::close(int(handle_));
    handle_ = -1;
}

bool make_dir(const std::string& path) {
    if (::mkdir(resolve(path).c_str(), 0755) != 0) {
        remember_error();
        return false;
    }
    return true;
}

bool remove_dir(const std::string& path) {
    if (::rmdir(resolve(path).c_str()) != 0) {
        remember_error();
        return false;
    }
    return true;
}

bool replace_file(const std::string& from, const std::string& to) {
    if (::rename(resolve(from).c_str(), resolve(to).c_str()) != 0) {
        remember_error();
        return false;
    }
    return true;
}

RenameResult rename_noreplace(const std::string& from, const std::string& to) {
    std::string src = resolve(from), dst = resolve(to);
    int rc = int(::syscall(SYS_renameat2, AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE));
    if (rc != 0 && (errno == ENOSYS || errno == EINVAL)) {
        // No renameat2 on this file system: link + unlink never replaces.
        rc = ::link(src.c_str(), dst.c_str());
        if (rc == 0) ::unlink(src.c_str());
    }
    if (rc == 0) return RenameResult::Ok;
    remember_error();
    if (errno == EEXIST || errno == ENOTEMPTY) return RenameResult::Exists;
    if (errno == EXDEV) return RenameResult::CrossDevice;
    return RenameResult::Failed;
}

bool file_info(const std::string& path, int64_t& size, uint32_t& dos_stamp) {
    struct stat st;
    if (::stat(resolve(path).c_str(), &st) != 0) {
        remember_error();
        return false;
    }
    size = int64_t(st.st_size);
    dos_stamp = to_dos_stamp(st.st_mtime);
    return true;
}

// ---------------------------------------------------------------- search

DirSearch::DirSearch(const std::string& pattern, bool with_dirs, bool names_only)
    : with_dirs_(with_dirs), names_only_(names_only) {
    size_t slash = pattern.find_last_of('/');
    std::string dir;
    if (slash == std::string::npos) {
        mask_ = pattern;
    } else {
        dir = pattern.substr(0, slash == 0 ? 1 : slash);
        mask_ = pattern.substr(slash + 1);
    }
    directory_ = dir.empty() ? std::string(".") : resolve(dir);
    dir_ = ::opendir(directory_.c_str());
    if (!dir_) remember_error();
}

DirSearch::~DirSearch() {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

bool DirSearch::next(DirEntry& entry) {
    if (!dir_) return false;
    while (struct dirent* e = ::readdir(static_cast<DIR*>(dir_))) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (!wildcard_match(mask_.c_str(), e->d_name)) continue;
        if (names_only_ && (e->d_type == DT_REG || e->d_type == DT_DIR)) {
            bool is_dir = e->d_type == DT_DIR;
            if (is_dir && !with_dirs_) continue;
            entry.name = e->d_name;
            entry.size = 0;
            entry.stamp = 0;
            entry.is_dir = is_dir;
            return true;
        }
        // Relative to the open directory: no path to walk again per entry.
        struct stat st;
        if (::fstatat(::dirfd(static_cast<DIR*>(dir_)), e->d_name, &st, 0) != 0) continue;
        bool is_dir = S_ISDIR(st.st_mode);
        if (is_dir ? !with_dirs_ : !S_ISREG(st.st_mode)) continue;
        entry.name = e->d_name;
        entry.size = int64_t(st.st_size);
        entry.stamp = to_dos_stamp(st.st_mtime);
        entry.is_dir = is_dir;
        return true;
    }
    ::closedir(static_cast<DIR*>(dir_));
    dir_ = nullptr;
    return false;
}

}  // namespace platform

// ---------------------------------------------------------------- durability

namespace platform {

namespace {
FileId id_of(const struct stat& st) { return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

// Opens a directory (or the folder of a file) for a sync; -1 on failure.
int open_for_sync(const std::string& path) {
    int fd = ::open(resolve(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) remember_error();
    return fd;
}
}  // namespace

bool File::identity(FileId& id) {
    struct stat st;
    if (::fstat(fileno(handle_), &st) != 0) {
        remember_error();
        return false;
    }
    id = id_of(st);
    return true;
}

bool file_identity(const std::string& path, FileId& id, int64_t& size) {
    struct stat st;
    auto ask = [&](const std::string& name) { return ::stat(name.c_str(), &st) == 0; };
    if (!first_then_resolved(cached_spelling(path), [&] { return resolve(path); }, ask)) {
        remember_error();
        return false;
    }
    id = id_of(st);
    size = int64_t(st.st_size);
    return true;
}

bool sync_directory(const std::string& dir) {
    int fd = open_for_sync(dir.empty() ? "." : dir);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    if (!ok) remember_error();
    ::close(fd);
    return ok;
}

bool sync_file_system(const std::string& path) {
    int fd = open_for_sync(path.empty() ? "." : path);
    if (fd < 0) return false;
    bool ok = ::syncfs(fd) == 0;
    if (!ok) remember_error();
    ::close(fd);
    return ok;
}

bool link_file(const std::string& from, const std::string& name) {
    if (::link(from.c_str(), name.c_str()) != 0) {
        remember_error();
        return false;
    }
    return true;
}

}  // namespace platform
