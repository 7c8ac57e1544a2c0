// The power-cut recorder, an LD_PRELOAD library (Linux, glibc): every call
// of the program that changes the file system below $KIV_POWERCUT_ROOT, and
// every call that makes data durable, is appended to $KIV_POWERCUT_LOG as a
// record of oplog.h, in the order the calls happened, with what it takes
// to redo it (the bytes written) and to check or undo it (the bytes it
// overwrote or cut off, the size before). Without both variables the
// library only passes the calls on.
//
// The calls are caught where the program makes them. glibc's stdio writes
// its buffers through internal symbols that no preload can catch, so the
// stdio functions themselves are wrapped: before one runs, the bytes it
// may overwrite (what is buffered plus what the call adds) are read; after
// it, the file position (or, when appending, the size) tells what reached
// the kernel. A stream with buffered bytes is flushed through the same
// wrapper before it is closed or moved, and streams still open at exit
// are flushed before glibc's own exit flush.
//
// With $KIV_POWERCUT_STOP_AT=N the process is killed right after its N-th
// recorded operation, so that the folder holds what the run made up to
// there, the very files with their identities; the replayer then undoes
// the data that a power cut there would lose.
//
// One lock orders the calls: an operation and its record are atomic with
// respect to the other threads, so the record order is the real order and
// a sync covers exactly the writes recorded before it.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "oplog.h"

using powercut::Op;

namespace {

// ------------------------------------------------------------ real calls

template <typename F>
F real(F& slot, const char* name) {
    // RTLD_NEXT finds the definition after this library in the search order, the one the program
    // would have called without the preload. The lookup happens at the first use and its result
    // stays in the slot, so later calls cost one test.
    if (!slot) slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return slot;
}
// The macro joins the slot and the symbol string from one name, so REAL(write) uses real_write and
// looks up "write". Work inside the recorder that must not be recorded goes through it, such as
// the writes to the log.
#define REAL(name) real(real_##name, #name)

// The pointers start as null constants, so they need no constructor to run before a hook is first
// called. A newly wrapped function needs a line here with its exact signature, since calls go
// through this type unchecked against the real symbol.
#define DECLARE(ret, name, ...) ret (*real_##name)(__VA_ARGS__) = nullptr
DECLARE(ssize_t, write, int, const void*, size_t);
DECLARE(ssize_t, pwrite, int, const void*, size_t, off_t);
DECLARE(ssize_t, pwrite64, int, const void*, size_t, off_t);
DECLARE(ssize_t, writev, int, const struct iovec*, int);
DECLARE(ssize_t, pwritev, int, const struct iovec*, int, off_t);
DECLARE(ssize_t, pwritev64, int, const struct iovec*, int, off_t);
DECLARE(ssize_t, pwritev2, int, const struct iovec*, int, off_t, int);
DECLARE(ssize_t, pwritev64v2, int, const struct iovec*, int, off_t, int);
DECLARE(ssize_t, copy_file_range, int, off_t*, int, off_t*, size_t, unsigned);
DECLARE(ssize_t, sendfile, int, int, off_t*, size_t);
DECLARE(ssize_t, sendfile64, int, int, off_t*, size_t);
DECLARE(int, open, const char*, int, ...);
DECLARE(int, open64, const char*, int, ...);
DECLARE(int, openat, int, const char*, int, ...);
DECLARE(int, openat64, int, const char*, int, ...);
DECLARE(int, __open_2, const char*, int);
DECLARE(int, __open64_2, const char*, int);
DECLARE(int, __openat_2, int, const char*, int);
DECLARE(int, __openat64_2, int, const char*, int);
DECLARE(int, creat, const char*, mode_t);
DECLARE(int, creat64, const char*, mode_t);
DECLARE(FILE*, fopen, const char*, const char*);
DECLARE(FILE*, fopen64, const char*, const char*);
DECLARE(FILE*, freopen, const char*, const char*, FILE*);
DECLARE(FILE*, freopen64, const char*, const char*, FILE*);
DECLARE(int, mkstemp, char*);
DECLARE(int, mkstemp64, char*);
DECLARE(int, mkostemp, char*, int);
DECLARE(int, mkostemp64, char*, int);
DECLARE(int, mknodat, int, const char*, mode_t, dev_t);
DECLARE(int, ftruncate, int, off_t);
DECLARE(int, ftruncate64, int, off_t);
DECLARE(int, truncate, const char*, off_t);
DECLARE(int, fallocate, int, int, off_t, off_t);
DECLARE(int, fallocate64, int, int, off_t, off_t);
DECLARE(int, posix_fallocate, int, off_t, off_t);
DECLARE(int, posix_fallocate64, int, off_t, off_t);
DECLARE(int, unlink, const char*);
DECLARE(int, unlinkat, int, const char*, int);
DECLARE(int, remove, const char*);
DECLARE(int, rmdir, const char*);
DECLARE(int, mkdir, const char*, mode_t);
DECLARE(int, mkdirat, int, const char*, mode_t);
DECLARE(int, rename, const char*, const char*);
DECLARE(int, renameat, int, const char*, int, const char*);
DECLARE(int, link, const char*, const char*);
DECLARE(int, linkat, int, const char*, int, const char*, int);
DECLARE(int, symlink, const char*, const char*);
DECLARE(int, symlinkat, const char*, int, const char*);
DECLARE(long, syscall, long, long, long, long, long, long, long);
DECLARE(int, fsync, int);
DECLARE(int, fdatasync, int);
DECLARE(int, syncfs, int);
DECLARE(void, sync);
DECLARE(int, sync_file_range, int, off_t, off_t, unsigned);
DECLARE(size_t, fwrite, const void*, size_t, size_t, FILE*);
DECLARE(size_t, fwrite_unlocked, const void*, size_t, size_t, FILE*);
DECLARE(int, fputs, const char*, FILE*);
DECLARE(int, fputs_unlocked, const char*, FILE*);
DECLARE(int, fputc, int, FILE*);
DECLARE(int, fputc_unlocked, int, FILE*);
DECLARE(int, putc, int, FILE*);
DECLARE(int, putc_unlocked, int, FILE*);
DECLARE(int, __overflow, FILE*, int);
DECLARE(int, vfprintf, FILE*, const char*, va_list);
DECLARE(int, __vfprintf_chk, FILE*, int, const char*, va_list);
DECLARE(int, fflush, FILE*);
DECLARE(int, fflush_unlocked, FILE*);
DECLARE(int, fclose, FILE*);
DECLARE(int, fseek, FILE*, long, int);
DECLARE(int, fseeko, FILE*, off_t, int);
DECLARE(int, fseeko64, FILE*, off_t, int);
DECLARE(int, fsetpos, FILE*, const fpos_t*);
DECLARE(int, fsetpos64, FILE*, const fpos64_t*);
DECLARE(void, rewind, FILE*);
DECLARE(int, futimens, int, const struct timespec*);
DECLARE(int, utimensat, int, const char*, const struct timespec*, int);
#undef DECLARE

// ------------------------------------------------------------ state

pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// Set while this thread runs inside an active Hook. A wrapped function reached from there, by the
// recorder itself or by the C library, sees it and passes straight through, so one call of the
// program is not recorded twice.
thread_local bool in_hook = false;
// Leaves 0 once, at the first hooked call, and never goes back to it. It can still fall from 1 to
// -1 when the log cannot be opened.
int state = 0;              // 0: not looked at, 1: recording, -1: off
char root[PATH_MAX];
size_t root_length = 0;
char log_path[PATH_MAX];
int log_fd = -1;
// Numbers the records of this process, the root record included, so the root record is 1 and the
// first operation is 2. The count that the stop compares with is kept apart in operations.
uint64_t sequence = 0;
uint64_t operations = 0;    // recorded, the root record left out
// Zero means no stop: operations is raised before the comparison, so its first value there is 1
// and a zero never matches.
uint64_t stop_at = 0;       // $KIV_POWERCUT_STOP_AT: killed after that operation

// Streams opened through fopen, flushed at exit before glibc's own flush.
constexpr int kMostStreams = 256;
// An empty slot is null. Streams on files outside the root may be held here too, because the check
// against the root is made when a stream is flushed, not when it is stored.
FILE* streams[kMostStreams];

// Decides once per process whether anything is recorded, from the environment as it is at the
// first hooked call. Setting the variables later in the same process has no effect.
bool recording() {
    if (state == 0) {
        const char* log = getenv(powercut::kLogVariable);
        const char* top = getenv(powercut::kRootVariable);
        // Off is the answer unless every check below passes. The root has to exist by now, because
        // realpath fails on a missing folder and the process then records nothing.
        state = -1;
        if (log && *log && top && *top && realpath(top, root) && strlen(log) < sizeof log_path) {
            strcpy(log_path, log);
            // realpath has resolved links in the root, which matters because it is compared as
            // text with paths from /proc/self/fd and from resolve_at, whose directories are
            // resolved as well.
            root_length = strlen(root);
            while (root_length > 1 && root[root_length - 1] == '/') root[--root_length] = 0;
            if (const char* stop = getenv(powercut::kStopVariable)) stop_at = strtoull(stop, nullptr, 10);
            state = 1;
        }
    }
    return state == 1;
}

// Holds the lock and marks the thread as inside a hook for one call.
struct Hook {
    // Remembers whether this object took the lock. A nested Hook is inactive, and its destructor
    // must neither clear the mark nor release a lock that belongs to the outer one.
    bool active;
    // The mark is tested first, so a nested call does not reach recording() or the mutex.
    Hook() : active(!in_hook && recording()) {
        if (active) {
            pthread_mutex_lock(&lock);
            in_hook = true;
        }
    }
    ~Hook() {
        if (active) {
            // Cleared while the lock is still held. As the wrappers keep their Hook as a local
            // variable, the lock covers the real call, the reads around it and the record
            // together.
            in_hook = false;
            pthread_mutex_unlock(&lock);
        }
    }
};

// ------------------------------------------------------------ paths

// The part of an absolute path below the root; false when it is not below.
bool below_root(const std::string& path, std::string& relative) {
    // Compares the first root_length characters with the whole root. A shorter path differs and is
    // rejected here, so the index used below stays inside the string.
    if (path.compare(0, root_length, root) != 0) return false;
    if (path.size() == root_length) {
        relative.clear();
        return true;
    }
    // Keeps out siblings that merely begin with the same letters. With the root /tmp/r, the path
    // /tmp/r/a/b gives a/b and /tmp/r gives the empty string, but /tmp/rx/a fails here because an
    // x follows the root.
    if (path[root_length] != '/') return false;
    relative = path.substr(root_length + 1);
    return true;
}

// Asks the kernel for the present path of an open descriptor, so a file that was renamed after it
// was opened is reported under its new name. Sockets and pipes give a text that is no path, which
// below_root then rejects. An empty result means that the link could not be read.
std::string fd_path(int fd) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return "";
    // readlink writes no terminating zero, so the length it returns has to bound the string.
    return std::string(target, size_t(n));
}

// The absolute path that name names from directory dirfd, its directory
// resolved and its last part kept as given (so that a link is named, not
// followed). "" when the directory does not resolve.
std::string resolve_at(int dirfd, const char* name) {
    if (!name || !*name) return "";
    std::string full;
    if (name[0] == '/') {
        full = name;
    } else {
        std::string base;
        if (dirfd == AT_FDCWD) {
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd)) return "";
            base = cwd;
        } else {
            base = fd_path(dirfd);
            if (base.empty()) return "";
        }
        full = base + "/" + name;
    }
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    // Splits directory from last part. For the working directory /tmp/r and the name d/x, the full
    // path is /tmp/r/d/x, the directory /tmp/r/d is resolved and x is put back untouched. The last
    // part need not exist, which lets the name of a file about to be created resolve.
    size_t slash = full.find_last_of('/');
    // For a name directly under the file system root the slash is at index 0, and the substring
    // before it would be empty, so the directory is given as "/".
    std::string dir = slash == 0 ? "/" : full.substr(0, slash);
    std::string last = full.substr(slash + 1);
    char resolved[PATH_MAX];
    if (!realpath(dir.c_str(), resolved)) return "";
    std::string out = resolved;
    // These two name a directory rather than an entry in one, so keeping them as the last part
    // would leave a path that below_root could not compare correctly.
    if (last == "." || last == "..") {
        // Rare in a program's own calls: resolved whole.
        if (!realpath(full.c_str(), resolved)) return "";
        return resolved;
    }
    // The resolved directory has no slash at its end unless it is "/" itself; adding one there
    // would give a double slash.
    if (out != "/") out += '/';
    return out + last;
}

// ------------------------------------------------------------ records

struct Record {
    // The type has no default and must come from the constructor. Numbers that a type does not use
    // stay 0 and blobs stay empty, and both are still written, so the layout is the same for every
    // type.
    Op type;
    uint16_t flags = 0;
    int64_t numbers[powercut::kNumbers] = {};
    std::string blobs[powercut::kBlobs];
    explicit Record(Op t) : type(t) {}
};

void append_bytes(std::string& out, const void* data, size_t size) { out.append(static_cast<const char*>(data), size); }

// Declared ahead because open_log writes the root record through emit, while emit calls open_log.
void emit(const Record& r);

// Opens the log at the first operation to be recorded, so a process that changes nothing below the
// root adds nothing to it. The real open is used, which keeps the log itself out of the recording.
void open_log() {
    if (log_fd >= 0) return;
    // O_CLOEXEC closes the descriptor in a program started with exec. If the recorder is preloaded
    // there too, it opens the log again and begins with a root record of its own.
    log_fd = int(REAL(open)(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (log_fd < 0) {
        // With no log there is nothing to record into, so later hooks become inactive and the
        // program runs on. This differs from a failed write to an open log, which aborts the
        // process.
        state = -1;
        return;
    }
    Record first(Op::Root);
    first.blobs[powercut::kPath] = root;
    // log_fd is already set here, and emit does not call open_log for a root record, so the mutual
    // call ends after one step.
    emit(first);
}

int64_t now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Turns a record into bytes and appends them to the log, then applies the stop. Callers hold the
// lock through their Hook, which protects the sequence, the operation count and the order in the
// file. It may change errno, so callers save it where the program could look at it.
void emit(const Record& r) {
    if (r.type != Op::Root) open_log();
    if (log_fd < 0) return;
    // Room for the header is set aside first and filled in at the end, because the header carries
    // the size of the whole record and that is known once the blobs are added.
    std::string bytes(sizeof(powercut::Header), '\0');
    for (int i = 0; i < powercut::kNumbers; ++i) {
        // The time is taken when the record is built, just after the real call. A Times record
        // instead keeps the time that the program set, which may be far from now.
        int64_t n = i == powercut::kTime && r.type != Op::Times ? now_ns() : r.numbers[i];
        append_bytes(bytes, &n, sizeof n);
    }
    for (const std::string& b : r.blobs) {
        // The length is written even for an empty blob. With a 24-byte header, six numbers of 8
        // bytes and four lengths of 4 bytes, a record whose blobs are empty takes 24 + 48 + 16 =
        // 88 bytes.
        uint32_t length = uint32_t(b.size());
        append_bytes(bytes, &length, sizeof length);
        bytes += b;
    }
    powercut::Header h{uint32_t(bytes.size()), r.type, r.flags, uint32_t(getpid()), ++sequence};
    memcpy(&bytes[0], &h, sizeof h);
    // One write per record: O_APPEND keeps records of several processes whole.
    size_t done = 0;
    // Normally runs once. After a partial write it goes on from the first byte not yet written,
    // and an interrupted call is simply repeated.
    while (done < bytes.size()) {
        ssize_t n = REAL(write)(log_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A log that cannot be written would give a false replay.
            static const char text[] = "powercut recorder: cannot write the log\n";
            (void)!REAL(write)(2, text, sizeof text - 1);
            // Stopping the program makes the failure visible at once. Running on would leave a log
            // that lacks operations the folder contains.
            abort();
        }
        done += size_t(n);
    }
    // The stop: the operation is made and recorded, nothing after it. The
    // lock is held, so no other thread of the program goes on either.
    if (r.type != Op::Root && ++operations == stop_at) {
        kill(getpid(), SIGKILL);
        // Keeps this thread from returning to the program, with the lock still held, until the
        // signal has ended the process.
        for (;;) pause();
    }
}

// What a descriptor writes to: a regular file below the root.
struct Target {
    std::string relative;
    struct stat st;
    int status_flags = 0;
    bool deleted = false;
};

// Fills t and returns true when fd is a regular file, or anything at all with any_type, below the
// root. Callers use it before the real call, so that t.st holds the size the file had beforehand.
// On false, t may be partly filled and is not meant to be used.
bool target_of(int fd, Target& t, bool any_type = false) {
    if (fd < 0 || fstat(fd, &t.st) != 0) return false;
    if (!any_type && !S_ISREG(t.st.st_mode)) return false;
    std::string path = fd_path(fd);
    static const char kDeletedMark[] = " (deleted)";
    const size_t mark = sizeof kDeletedMark - 1;
    // Linux adds this mark to the link of a file whose last name is gone. It is cut off so that
    // the former path can still be matched against the root, and the fact is kept in t.deleted.
    if (path.size() > mark && path.compare(path.size() - mark, mark, kDeletedMark) == 0) {
        path.resize(path.size() - mark);
        t.deleted = true;
    }
    if (!below_root(path, t.relative)) return false;
    // The flags are read from the descriptor at each use because fcntl can change O_APPEND after
    // the open. They decide where a write lands and whether it counts as durable.
    t.status_flags = fcntl(fd, F_GETFL);
    return true;
}

// Bytes of the file open as fd; a descriptor open for writing alone is
// read through a second one opened on the same file.
std::string read_at(int fd, off_t offset, size_t size) {
    if (size == 0) return "";
    int reader = fd;
    // pread fails on a descriptor opened for writing alone. Opening its /proc link reaches the
    // same file even if it was renamed or deleted meanwhile, which opening by path would not.
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        reader = int(REAL(open)(link, O_RDONLY | O_CLOEXEC));
        if (reader < 0) return "";
    }
    std::string out(size, '\0');
    size_t done = 0;
    while (done < size) {
        // pread takes its own offset and leaves the file position alone. That matters because the
        // callers work out from the position where the program's bytes land.
        ssize_t n = pread(reader, &out[done], size - done, offset + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        // An error and the end of the file both end the loop, and the result is then shorter than
        // asked for. Callers have to go by the size of the string they get.
        if (n <= 0) break;
        done += size_t(n);
    }
    if (reader != fd) close(reader);
    out.resize(done);
    return out;
}

// The bytes a write of up to size bytes at offset may overwrite.
std::string pre_image(int fd, const Target& t, off_t offset, size_t size) {
    // A write that begins at or past the old end overwrites nothing. Otherwise the read is limited
    // to what exists: in a file of 10 bytes, a write of 5 at offset 8 overwrites 2 bytes and
    // merely adds the other 3.
    if (offset >= t.st.st_size) return "";
    size_t there = size_t(t.st.st_size - offset);
    return read_at(fd, offset, size < there ? size : there);
}

Record write_record(const Target& t, off_t offset, std::string data, std::string pre, bool short_pre) {
    Record r(Op::Write);
    r.blobs[powercut::kPath] = t.relative;
    r.numbers[powercut::kDev] = int64_t(t.st.st_dev);
    r.numbers[powercut::kIno] = int64_t(t.st.st_ino);
    r.numbers[powercut::kOffset] = int64_t(offset);
    // The size before the write, since t was filled before the call. Together with the offset and
    // the data it tells how far the write made the file grow.
    r.numbers[powercut::kSizeBefore] = int64_t(t.st.st_size);
    // The old bytes were read for the size asked for, but the kernel may have taken less. If 10
    // bytes were requested and 4 written, only the first 4 old bytes were replaced, and the rest
    // must not appear as overwritten.
    if (pre.size() > data.size()) pre.resize(data.size());
    r.blobs[powercut::kData] = std::move(data);
    r.blobs[powercut::kPre] = std::move(pre);
    if (t.deleted) r.flags |= powercut::kDeleted;
    // On Linux O_SYNC contains the O_DSYNC bit, so the test is for any common bit rather than for
    // the full value.
    if (t.status_flags & (O_SYNC | O_DSYNC)) r.flags |= powercut::kDurable;
    if (short_pre) r.flags |= powercut::kShortPre;
    return r;
}

// A write through a descriptor: where it lands (at offset, or at the end
// for O_APPEND, as Linux does for pwrite too), its bytes taken back from
// the file afterwards.
template <typename Call>
ssize_t recorded_write(int fd, off_t* at, size_t most, Call call) {
    // The order in this function matters: target, offset and old bytes are taken before the call,
    // because the call moves the position and replaces the content; the new bytes can be read only
    // after it.
    Hook hook;
    Target t;
    if (!hook.active || !target_of(fd, t)) return call();
    const bool append = t.status_flags & O_APPEND;
    // Appending wins over an offset that was passed in. On a file of 100 bytes opened with
    // O_APPEND, a pwrite at offset 0 is recorded at 100. Without an offset the current file
    // position counts.
    off_t offset = append ? t.st.st_size : at ? *at : lseek(fd, 0, SEEK_CUR);
    std::string pre = pre_image(fd, t, offset, most);
    ssize_t n = call();
    if (n > 0) {
        int saved = errno;
        // Reading the new bytes from the file instead of from the caller's memory lets one
        // function serve plain, gathered, copy_file_range and sendfile writes. The length is what
        // the call returned, so a partial write is recorded as far as it went, while a failed or
        // empty one leaves no record.
        emit(write_record(t, offset, read_at(fd, offset, size_t(n)), std::move(pre), false));
        errno = saved;
    }
    return n;
}

size_t total(const struct iovec* iov, int count) {
    size_t sum = 0;
    for (int i = 0; i < count; ++i) sum += iov[i].iov_len;
    return sum;
}

// ------------------------------------------------------------ stdio

void track(FILE* f) {
    for (FILE*& slot : streams)
        if (!slot) {
            slot = f;
            return;
        }
}

// Has to run before the real close: once the stream is closed, its pointer may be handed out again
// by a later fopen, and flushing an old entry would touch freed memory.
void untrack(FILE* f) {
    for (FILE*& slot : streams)
        if (slot == f) slot = nullptr;
}

// Looks into glibc's FILE structure, where the bytes between the write base and the write pointer
// have not reached the kernel. A stream that has not been written to yet has equal pointers and
// gives 0.
size_t buffered(FILE* f) { return f->_IO_write_ptr > f->_IO_write_base ? size_t(f->_IO_write_ptr - f->_IO_write_base) : 0; }

// A stdio call that may pass buffered bytes and up to `adds` more to the
// kernel. adds() is asked only for streams on files below the root.
template <typename Adds, typename Call>
auto stdio_write(FILE* f, Adds adds, Call call) -> decltype(call()) {
    // Works out what reached the kernel by comparing the file before and after the call. If the
    // bytes merely went into the buffer, the position does not move and nothing is recorded; a
    // later call that empties the buffer records them together.
    Hook hook;
    Target t;
    // Some streams have no descriptor, such as those on memory; fileno gives -1 for them and
    // target_of refuses it.
    if (!hook.active || !f || !target_of(fileno(f), t)) return call();
    const int fd = fileno(f);
    const bool append = t.status_flags & O_APPEND;
    // The upper limit of what this call can push out. With 4000 bytes buffered and 200 added, up
    // to 4200 old bytes are read from the start position, though the call may then write fewer or
    // none.
    const size_t most = buffered(f) + adds();
    // The kernel's position, not the one the program sees with ftell. Bytes still in the buffer
    // are not counted in it, so it is where the buffered bytes will land.
    const off_t start = append ? t.st.st_size : lseek(fd, 0, SEEK_CUR);
    std::string pre = pre_image(fd, t, start, most);
    auto result = call();
    int saved = errno;
    off_t end = start;
    // When appending, the growth of the file is measured, because the write lands at the end
    // whatever the position was before.
    if (append) {
        struct stat after;
        if (fstat(fd, &after) == 0) end = after.st_size;
    } else {
        end = lseek(fd, 0, SEEK_CUR);
    }
    // The last argument marks old bytes that were not saved. It needs both a write longer than
    // expected and old content beyond the part read: with most 5, start 0, old size 100 and 8
    // bytes written, bytes 5 to 7 are missing. If the old size was 5 or less, nothing is missing.
    if (end > start)
        emit(write_record(t, start, read_at(fd, start, size_t(end - start)), std::move(pre),
                          size_t(end - start) > most && start + off_t(most) < t.st.st_size));
    errno = saved;
    return result;
}

size_t nothing() { return 0; }

// Buffered bytes reach the kernel here, recorded, before a call that would
// flush them out of sight (close, seek).
void flush_first(FILE* f) {
    // Does nothing for a null stream or an empty buffer. It must be called with no active Hook on
    // this thread, or the one inside stdio_write would be inactive and the flush would go
    // unrecorded.
    if (f && buffered(f) > 0) stdio_write(f, nothing, [&] { return REAL(fflush)(f); });
}

void flush_tracked() {
    for (FILE* f : streams)
        if (f) flush_first(f);
}

// Streams the program left open are flushed here, recorded, before glibc's
// exit flush writes them out of sight (library destructors run before it).
__attribute__((destructor)) void at_exit() {
    // The state is tested directly instead of through recording(), so a process that never reached
    // a hook does not start recording at its exit.
    if (state == 1) flush_tracked();
}

// ------------------------------------------------------------ namespace

int access_mode_writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// Before an open that may create or truncate: what is there.
struct OpenCheck {
    // False means that after_open has nothing to do, because the open could neither create nor
    // truncate, or because the name lies outside the root.
    bool relevant = false;
    bool existed = false;
    bool truncates = false;
    std::string relative;
    std::string pre;
    struct stat st;
};

// Looks at the file before the real open, since afterwards it can no longer be told whether the
// file is new, and truncated content is gone. Opens that neither create nor truncate return at
// once, without resolving the path.
OpenCheck before_open(int dirfd, const char* name, int flags) {
    OpenCheck c;
    if (!(flags & (O_CREAT | O_TRUNC))) return c;
    std::string path = resolve_at(dirfd, name);
    if (path.empty() || !below_root(path, c.relative)) return c;
    c.relevant = true;
    c.existed = stat(path.c_str(), &c.st) == 0;
    // Truncating a file that is already empty changes no content, so it is not treated as a
    // truncation and leaves no record.
    if (c.existed && (flags & O_TRUNC) && access_mode_writes(flags) && S_ISREG(c.st.st_mode) && c.st.st_size > 0) {
        c.truncates = true;
        // The program's own descriptor does not exist yet, so the old content is read through a
        // separate one, closed again before the real open.
        int fd = int(REAL(open)(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd >= 0) {
            c.pre = read_at(fd, 0, size_t(c.st.st_size));
            close(fd);
        }
    }
    return c;
}

// Records at most one operation: Create when the name was missing before, Truncate when content
// was cut, and nothing when an existing file was just opened. A failed open changes no record
// either.
void after_open(const OpenCheck& c, int fd) {
    if (!c.relevant || fd < 0) return;
    int saved = errno;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if (!c.existed) {
            Record r(Op::Create);
            r.blobs[powercut::kPath] = c.relative;
            // Device and inode come from the new descriptor, which is certain to be the file just
            // opened. They identify it in later records even after a rename.
            r.numbers[powercut::kDev] = int64_t(st.st_dev);
            r.numbers[powercut::kIno] = int64_t(st.st_ino);
            emit(r);
        } else if (c.truncates) {
            Record r(Op::Truncate);
            r.blobs[powercut::kPath] = c.relative;
            r.numbers[powercut::kDev] = int64_t(st.st_dev);
            r.numbers[powercut::kIno] = int64_t(st.st_ino);
            r.numbers[powercut::kOffset] = 0;
            r.numbers[powercut::kSizeBefore] = int64_t(c.st.st_size);
            r.blobs[powercut::kPre] = c.pre;
            emit(r);
        }
    }
    errno = saved;
}

// The kernel's boot id, read from the file $KIV_POWERCUT_BOOT_ID_FILE names
// when it is set.
const char* booted(const char* name) {
    static const char* const kBootId = "/proc/sys/kernel/random/boot_id";
    // Just this exact spelling of the path is replaced. The open hooks call this before they
    // create a Hook, so it also works in a run that records nothing.
    if (!name || strcmp(name, kBootId) != 0) return name;
    const char* file = getenv(powercut::kBootIdVariable);
    return file && *file ? file : name;
}

// The name passed in should be the one the real call uses, after booted(), so that the check
// before the open and the open itself look at the same file.
template <typename Call>
int recorded_open(int dirfd, const char* name, int flags, Call call) {
    Hook hook;
    if (!hook.active) return call();
    OpenCheck c = before_open(dirfd, name, flags);
    int fd = call();
    after_open(c, fd);
    return fd;
}

// Gives the open flags that matter for before_open. "rb" gives 0 and "r+b" gives O_RDWR, and
// neither creates or truncates; "w+" gives O_RDWR with O_CREAT and O_TRUNC. Other letters in the
// mode are ignored.
int fopen_flags(const char* mode) {
    int flags = 0;
    if (mode[0] == 'w') flags = O_WRONLY | O_CREAT | O_TRUNC;
    if (mode[0] == 'a') flags = O_WRONLY | O_CREAT | O_APPEND;
    if (strchr(mode, '+')) flags = (flags & ~O_ACCMODE) | O_RDWR;
    return flags;
}

// The same steps as recorded_open, with the flags derived from the mode and the descriptor taken
// from the stream. A stream that opened is also remembered for the flush at exit, whether it was
// opened for reading or writing.
template <typename Call>
FILE* recorded_fopen(const char* name, const char* mode, Call call) {
    Hook hook;
    if (!hook.active) return call();
    OpenCheck c = before_open(AT_FDCWD, name, fopen_flags(mode));
    FILE* f = call();
    if (f) {
        after_open(c, fileno(f));
        track(f);
    }
    return f;
}

// A record for a name below the root, after the call succeeded.
template <typename Call>
int recorded_name_op(Op type, int dirfd, const char* name, Call call) {
    Hook hook;
    if (!hook.active) return call();
    // Resolved before the call, while the name still has the meaning that the program gave it. The
    // last part is not followed, so removing a link records the link and not the file it points
    // to.
    std::string path = resolve_at(dirfd, name), relative;
    bool relevant = !path.empty() && below_root(path, relative);
    int rc = call();
    if (rc == 0 && relevant) {
        int saved = errno;
        Record r(type);
        r.blobs[powercut::kPath] = relative;
        emit(r);
        errno = saved;
    }
    return rc;
}

// A record for an operation on two names (rename, link).
template <typename Call>
int recorded_pair_op(Op type, int from_dir, const char* from, int to_dir, const char* to, int64_t extra, Call call) {
    Hook hook;
    if (!hook.active) return call();
    std::string a = resolve_at(from_dir, from), b = resolve_at(to_dir, to), ra, rb;
    // Each name is tested on its own, because an operation can cross the border of the root.
    bool in_a = !a.empty() && below_root(a, ra), in_b = !b.empty() && below_root(b, rb);
    int rc = call();
    if (rc == 0 && (in_a || in_b)) {
        int saved = errno;
        // An operation with one end outside cannot be replayed inside the root. Renaming a in the
        // root /tmp/r to /tmp/x is recorded as Unsupported with the paths a and /tmp/x, and extra
        // holds 8, the value of Op::Rename.
        Record r(in_a && in_b ? type : Op::Unsupported);
        r.blobs[powercut::kPath] = in_a ? ra : a;
        r.blobs[powercut::kPath2] = in_b ? rb : b;
        r.numbers[powercut::kExtra] = in_a && in_b ? extra : int64_t(type);
        emit(r);
        errno = saved;
    }
    return rc;
}

// Records a Create for a name that exists by now, with device and inode from lstat. It is for
// calls that always make a new entry, so there is no check whether the file was there before.
void created(int dirfd, const char* name) {
    std::string path = resolve_at(dirfd, name), relative;
    struct stat st;
    if (path.empty() || !below_root(path, relative) || lstat(path.c_str(), &st) != 0) return;
    Record r(Op::Create);
    r.blobs[powercut::kPath] = relative;
    r.numbers[powercut::kDev] = int64_t(st.st_dev);
    r.numbers[powercut::kIno] = int64_t(st.st_ino);
    emit(r);
}

template <typename Call>
int recorded_mkstemp(char* name, Call call) {
    Hook hook;
    int fd = call();
    if (hook.active && fd >= 0) {
        int saved = errno;
        // The real call replaces the placeholder letters in name with the ones it chose, so the
        // name can be resolved only after it has returned.
        created(AT_FDCWD, name);
        errno = saved;
    }
    return fd;
}

int recorded_mknod(int dirfd, const char* name, mode_t mode, dev_t dev) {
    Hook hook;
    int rc = REAL(mknodat)(dirfd, name, mode, dev);
    // mknod treats a mode without type bits as a regular file, hence the second test. Pipes,
    // sockets and devices are created as asked but not recorded.
    if (hook.active && rc == 0 && (S_ISREG(mode) || (mode & S_IFMT) == 0)) {
        int saved = errno;
        created(dirfd, name);
        errno = saved;
    }
    return rc;
}

// A size change of an open file (ftruncate, fallocate).
template <typename Call>
int recorded_resize(int fd, off_t length, Call call) {
    Hook hook;
    Target t;
    if (!hook.active || !target_of(fd, t)) return call();
    // The bytes past the requested end are read before the call destroys them. Cutting a file of
    // 16 bytes to 8 saves the last 8 and gives a record with offset 8 and size before 16. When the
    // file grows, the string is empty.
    std::string cut = length < t.st.st_size ? read_at(fd, length, size_t(t.st.st_size - length)) : std::string();
    int rc = call();
    struct stat after;
    // The real size afterwards decides, not the length asked for. An fallocate inside the file, or
    // one told to keep the size, leaves it as it was and gives no Truncate record. Testing for 0
    // also suits posix_fallocate, which returns an error number instead of -1.
    if (rc == 0 && fstat(fd, &after) == 0 && after.st_size != t.st.st_size) {
        int saved = errno;
        Record r(Op::Truncate);
        r.blobs[powercut::kPath] = t.relative;
        r.numbers[powercut::kDev] = int64_t(t.st.st_dev);
        r.numbers[powercut::kIno] = int64_t(t.st.st_ino);
        r.numbers[powercut::kOffset] = int64_t(after.st_size);
        r.numbers[powercut::kSizeBefore] = int64_t(t.st.st_size);
        r.blobs[powercut::kPre] = std::move(cut);
        if (t.deleted) r.flags |= powercut::kDeleted;
        emit(r);
        errno = saved;
    }
    return rc;
}

// Turns a truncation by path into one by descriptor, so that recorded_resize can save the cut
// bytes and make the record.
int recorded_truncate_path(const char* name, off_t length) {
    Hook hook;
    if (!hook.active) return REAL(truncate)(name, length);
    int fd = int(REAL(open)(name, O_WRONLY | O_CLOEXEC));
    // If the file cannot be opened, the real call by path is made anyway, so the program gets its
    // result and its errno.
    if (fd < 0) return REAL(truncate)(name, length);
    // Without this the Hook inside recorded_resize would be inactive and nothing would be
    // recorded. The lock stays held meanwhile; the inner Hook locks it a second time, which is why
    // the mutex has to be recursive.
    in_hook = false;   // the descriptor's own record
    int rc = recorded_resize(fd, length, [&] { return REAL(ftruncate)(fd, length); });
    // The inner Hook cleared the mark when it ended. It is set again for the rest of this
    // function, until the outer Hook clears it.
    in_hook = true;
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

template <typename Call>
int recorded_sync(Op type, int fd, int64_t extra, Call call) {
    Hook hook;
    if (!hook.active) return call();
    Target t;
    // syncfs acts on a whole file system and uses the descriptor just to name it, so the
    // descriptor may lie outside the root; the device number is what counts and the path stays
    // empty. For the others any file type is accepted, because syncing a folder matters for the
    // names in it.
    bool relevant = type == Op::Syncfs ? fstat(fd, &t.st) == 0 : target_of(fd, t, true);
    int rc = call();
    // A sync is recorded only after it succeeded. A failed one gives no promise about the data, so
    // it must not appear as one in the log.
    if (rc == 0 && relevant) {
        int saved = errno;
        Record r(type);
        r.blobs[powercut::kPath] = t.relative;
        r.numbers[powercut::kDev] = int64_t(t.st.st_dev);
        r.numbers[powercut::kIno] = int64_t(t.st.st_ino);
        r.numbers[powercut::kExtra] = extra;
        emit(r);
        errno = saved;
    }
    return rc;
}

int recorded_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return recorded_pair_op(Op::Rename, from_dir, from, to_dir, to, flags, [&] {
        // Uses the real syscall function. The hook of that name would send this number straight
        // back here.
        return int(REAL(syscall)(SYS_renameat2, from_dir, long(from), to_dir, long(to), flags, 0));
    });
}

// The modification time that times[] sets (0: left as it is).
int64_t set_time(const struct timespec* times) {
    // Index 1 is the modification time and index 0 the access time, which is not looked at. A null
    // pointer sets both to the present. Otherwise 5 seconds and 20 nanoseconds become 5000000020.
    if (!times || times[1].tv_nsec == UTIME_NOW) return now_ns();
    if (times[1].tv_nsec == UTIME_OMIT) return 0;
    return int64_t(times[1].tv_sec) * 1000000000 + times[1].tv_nsec;
}

void times_record(const Target& t, int64_t time) {
    Record r(Op::Times);
    r.blobs[powercut::kPath] = t.relative;
    r.numbers[powercut::kDev] = int64_t(t.st.st_dev);
    r.numbers[powercut::kIno] = int64_t(t.st.st_ino);
    r.numbers[powercut::kTime] = time;
    if (t.deleted) r.flags |= powercut::kDeleted;
    emit(r);
}

mode_t open_mode(int flags, va_list args) {
    // The third argument of open exists only when a file may be created, and reading it otherwise
    // would be undefined. O_TMPFILE consists of several bits, one of them shared with O_DIRECTORY,
    // so the whole value is compared.
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

}  // namespace

// ------------------------------------------------------------ the hooks

extern "C" {

// Without an offset, recorded_write takes the current position of the descriptor. The wrappers
// that follow differ just in how they give the offset and the size.
ssize_t write(int fd, const void* data, size_t size) {
    return recorded_write(fd, nullptr, size, [&] { return REAL(write)(fd, data, size); });
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
    return recorded_write(fd, &at, size, [&] { return REAL(pwrite)(fd, data, size, at); });
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
    return recorded_write(fd, &at, size, [&] { return REAL(pwrite64)(fd, data, size, at); });
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
    return recorded_write(fd, nullptr, total(iov, count), [&] { return REAL(writev)(fd, iov, count); });
}
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t at) {
    return recorded_write(fd, &at, total(iov, count), [&] { return REAL(pwritev)(fd, iov, count, at); });
}
ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t at) {
    return recorded_write(fd, &at, total(iov, count), [&] { return REAL(pwritev64)(fd, iov, count, at); });
}
ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t at, int flags) {
    // An offset of -1 tells this call to use and advance the current file position, which is what
    // a null pointer means to recorded_write.
    off_t* where = at == -1 ? nullptr : &at;
    return recorded_write(fd, where, total(iov, count), [&] { return REAL(pwritev2)(fd, iov, count, at, flags); });
}
ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off_t at, int flags) {
    off_t* where = at == -1 ? nullptr : &at;
    return recorded_write(fd, where, total(iov, count), [&] { return REAL(pwritev64v2)(fd, iov, count, at, flags); });
}
ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t size, unsigned flags) {
    // The kernel moves *out_at forward by the bytes it copied. The record works with a copy of the
    // value from before the call.
    off_t start = out_at ? *out_at : 0;
    return recorded_write(out, out_at ? &start : nullptr, size,
                          [&] { return REAL(copy_file_range)(in, in_at, out, out_at, size, flags); });
}
ssize_t sendfile(int out, int in, off_t* in_at, size_t size) {
    return recorded_write(out, nullptr, size, [&] { return REAL(sendfile)(out, in, in_at, size); });
}
ssize_t sendfile64(int out, int in, off_t* in_at, size_t size) {
    return recorded_write(out, nullptr, size, [&] { return REAL(sendfile64)(out, in, in_at, size); });
}

int open(const char* name, int flags, ...) {
    name = booted(name);
    va_list args;
    va_start(args, flags);
    mode_t mode = open_mode(flags, args);
    va_end(args);
    return recorded_open(AT_FDCWD, name, flags, [&] { return REAL(open)(name, flags, mode); });
}
int open64(const char* name, int flags, ...) {
    name = booted(name);
    va_list args;
    va_start(args, flags);
    mode_t mode = open_mode(flags, args);
    va_end(args);
    return recorded_open(AT_FDCWD, name, flags, [&] { return REAL(open64)(name, flags, mode); });
}
int openat(int dirfd, const char* name, int flags, ...) {
    name = booted(name);
    va_list args;
    va_start(args, flags);
    mode_t mode = open_mode(flags, args);
    va_end(args);
    return recorded_open(dirfd, name, flags, [&] { return REAL(openat)(dirfd, name, flags, mode); });
}
int openat64(int dirfd, const char* name, int flags, ...) {
    name = booted(name);
    va_list args;
    va_start(args, flags);
    mode_t mode = open_mode(flags, args);
    va_end(args);
    return recorded_open(dirfd, name, flags, [&] { return REAL(openat64)(dirfd, name, flags, mode); });
}
// glibc's fortified headers call this form when open is used without a mode argument. It has no
// variable arguments, so there is no mode to read.
int __open_2(const char* name, int flags) {
    name = booted(name);
    return recorded_open(AT_FDCWD, name, flags, [&] { return REAL(__open_2)(name, flags); });
}
int __open64_2(const char* name, int flags) {
    name = booted(name);
    return recorded_open(AT_FDCWD, name, flags, [&] { return REAL(__open64_2)(name, flags); });
}
int __openat_2(int dirfd, const char* name, int flags) {
    name = booted(name);
    return recorded_open(dirfd, name, flags, [&] { return REAL(__openat_2)(dirfd, name, flags); });
}
int __openat64_2(int dirfd, const char* name, int flags) {
    name = booted(name);
    return recorded_open(dirfd, name, flags, [&] { return REAL(__openat64_2)(dirfd, name, flags); });
}
int creat(const char* name, mode_t mode) {
    // creat is defined as an open with exactly these flags, so the check before it is the same.
    return recorded_open(AT_FDCWD, name, O_CREAT | O_WRONLY | O_TRUNC, [&] { return REAL(creat)(name, mode); });
}
int creat64(const char* name, mode_t mode) {
    return recorded_open(AT_FDCWD, name, O_CREAT | O_WRONLY | O_TRUNC, [&] { return REAL(creat64)(name, mode); });
}
FILE* fopen(const char* name, const char* mode) {
    return recorded_fopen(name, mode, [&] { return REAL(fopen)(name, mode); });
}
FILE* fopen64(const char* name, const char* mode) {
    return recorded_fopen(name, mode, [&] { return REAL(fopen64)(name, mode); });
}
FILE* freopen(const char* name, const char* mode, FILE* f) {
    // The real freopen would write out the old buffer on its own. This comes before recorded_fopen
    // takes its Hook, because the flush needs an active Hook to be recorded.
    flush_first(f);
    return recorded_fopen(name, mode, [&] {
        // Removed here because recorded_fopen adds the stream again after success; otherwise it
        // would fill two slots. If the reopening fails, the old stream is closed and must not stay
        // in the table.
        untrack(f);
        return REAL(freopen)(name, mode, f);
    });
}
FILE* freopen64(const char* name, const char* mode, FILE* f) {
    flush_first(f);
    return recorded_fopen(name, mode, [&] {
        untrack(f);
        return REAL(freopen64)(name, mode, f);
    });
}
int mkstemp(char* name) { return recorded_mkstemp(name, [&] { return REAL(mkstemp)(name); }); }
int mkstemp64(char* name) { return recorded_mkstemp(name, [&] { return REAL(mkstemp64)(name); }); }
int mkostemp(char* name, int flags) { return recorded_mkstemp(name, [&] { return REAL(mkostemp)(name, flags); }); }
int mkostemp64(char* name, int flags) {
    return recorded_mkstemp(name, [&] { return REAL(mkostemp64)(name, flags); });
}
int mknod(const char* name, mode_t mode, dev_t dev) { return recorded_mknod(AT_FDCWD, name, mode, dev); }
int mknodat(int dirfd, const char* name, mode_t mode, dev_t dev) { return recorded_mknod(dirfd, name, mode, dev); }

int ftruncate(int fd, off_t length) {
    return recorded_resize(fd, length, [&] { return REAL(ftruncate)(fd, length); });
}
int ftruncate64(int fd, off_t length) {
    return recorded_resize(fd, length, [&] { return REAL(ftruncate64)(fd, length); });
}
int truncate(const char* name, off_t length) { return recorded_truncate_path(name, length); }
int truncate64(const char* name, off_t length) { return recorded_truncate_path(name, length); }
int fallocate(int fd, int mode, off_t at, off_t length) {
    // The end of the reserved range is passed as the length. If it lies past the end of the file,
    // nothing is read beforehand, and the growth shows in the size afterwards.
    return recorded_resize(fd, at + length, [&] { return REAL(fallocate)(fd, mode, at, length); });
}
int fallocate64(int fd, int mode, off_t at, off_t length) {
    return recorded_resize(fd, at + length, [&] { return REAL(fallocate64)(fd, mode, at, length); });
}
int posix_fallocate(int fd, off_t at, off_t length) {
    return recorded_resize(fd, at + length, [&] { return REAL(posix_fallocate)(fd, at, length); });
}
int posix_fallocate64(int fd, off_t at, off_t length) {
    return recorded_resize(fd, at + length, [&] { return REAL(posix_fallocate64)(fd, at, length); });
}

int unlink(const char* name) {
    return recorded_name_op(Op::Unlink, AT_FDCWD, name, [&] { return REAL(unlink)(name); });
}
int unlinkat(int dirfd, const char* name, int flags) {
    return recorded_name_op(flags & AT_REMOVEDIR ? Op::Rmdir : Op::Unlink, dirfd, name,
                            [&] { return REAL(unlinkat)(dirfd, name, flags); });
}
int remove(const char* name) {
    struct stat st;
    // The kind has to be found out before the call, since the name is gone afterwards. lstat does
    // not follow links, so a link to a folder counts as a file, which is also how remove treats
    // it.
    bool dir = lstat(name, &st) == 0 && S_ISDIR(st.st_mode);
    return recorded_name_op(dir ? Op::Rmdir : Op::Unlink, AT_FDCWD, name, [&] { return REAL(remove)(name); });
}
int rmdir(const char* name) {
    return recorded_name_op(Op::Rmdir, AT_FDCWD, name, [&] { return REAL(rmdir)(name); });
}
int mkdir(const char* name, mode_t mode) {
    return recorded_name_op(Op::Mkdir, AT_FDCWD, name, [&] { return REAL(mkdir)(name, mode); });
}
int mkdirat(int dirfd, const char* name, mode_t mode) {
    return recorded_name_op(Op::Mkdir, dirfd, name, [&] { return REAL(mkdirat)(dirfd, name, mode); });
}
int rename(const char* from, const char* to) {
    return recorded_pair_op(Op::Rename, AT_FDCWD, from, AT_FDCWD, to, 0, [&] { return REAL(rename)(from, to); });
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return recorded_pair_op(Op::Rename, from_dir, from, to_dir, to, 0,
                            [&] { return REAL(renameat)(from_dir, from, to_dir, to); });
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return recorded_renameat2(from_dir, from, to_dir, to, flags);
}
int link(const char* from, const char* to) {
    return recorded_pair_op(Op::Link, AT_FDCWD, from, AT_FDCWD, to, 0, [&] { return REAL(link)(from, to); });
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return recorded_pair_op(Op::Link, from_dir, from, to_dir, to, 0,
                            [&] { return REAL(linkat)(from_dir, from, to_dir, to, flags); });
}
int symlink(const char* target, const char* name) {
    Hook hook;
    if (!hook.active) return REAL(symlink)(target, name);
    std::string path = resolve_at(AT_FDCWD, name), relative;
    bool relevant = !path.empty() && below_root(path, relative);
    int rc = REAL(symlink)(target, name);
    if (rc == 0 && relevant) {
        Record r(Op::Symlink);
        // path is the new name, relative to the root. The target is kept as the program gave it,
        // not resolved, because that text is the content of the link.
        r.blobs[powercut::kPath] = relative;
        r.blobs[powercut::kPath2] = target;
        emit(r);
    }
    return rc;
}
int symlinkat(const char* target, int dirfd, const char* name) {
    Hook hook;
    if (!hook.active) return REAL(symlinkat)(target, dirfd, name);
    std::string path = resolve_at(dirfd, name), relative;
    bool relevant = !path.empty() && below_root(path, relative);
    int rc = REAL(symlinkat)(target, dirfd, name);
    if (rc == 0 && relevant) {
        Record r(Op::Symlink);
        r.blobs[powercut::kPath] = relative;
        r.blobs[powercut::kPath2] = target;
        emit(r);
    }
    return rc;
}

// The program may make system calls by number (renameat2 where glibc has
// no wrapper): the ones that change names or data are recorded.
long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    // Six arguments are taken whatever the number is, the most a Linux system call has. The kernel
    // ignores those that the call does not use.
    for (long& each : a) each = va_arg(args, long);
    va_end(args);
    switch (number) {
    case SYS_renameat2:
        return recorded_renameat2(int(a[0]), reinterpret_cast<const char*>(a[1]), int(a[2]),
                                  reinterpret_cast<const char*>(a[3]), unsigned(a[4]));
    case SYS_renameat:
        // Goes to this library's own wrapper rather than to the real function, so the call is
        // recorded as if it had been made by name. The sync calls below do the same.
        return renameat(int(a[0]), reinterpret_cast<const char*>(a[1]), int(a[2]), reinterpret_cast<const char*>(a[3]));
    case SYS_syncfs:
        return syncfs(int(a[0]));
    case SYS_fsync:
        return fsync(int(a[0]));
    case SYS_fdatasync:
        return fdatasync(int(a[0]));
    default:
        return REAL(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    }
}

int fsync(int fd) { return recorded_sync(Op::Fsync, fd, 0, [&] { return REAL(fsync)(fd); }); }
int fdatasync(int fd) { return recorded_sync(Op::Fsync, fd, 1, [&] { return REAL(fdatasync)(fd); }); }
int syncfs(int fd) { return recorded_sync(Op::Syncfs, fd, 0, [&] { return REAL(syncfs)(fd); }); }
void sync() {
    Hook hook;
    REAL(sync)();
    // The Hook is held over the sync and its record, so no hooked write of another thread can come
    // between them in the log.
    if (hook.active) emit(Record(Op::Sync));
}
int sync_file_range(int fd, off_t at, off_t size, unsigned flags) {
    return recorded_sync(Op::SyncRange, fd, flags, [&] { return REAL(sync_file_range)(fd, at, size, flags); });
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* f) {
    // The product is the most the call can add. Should it write less, stdio_write still records
    // just what reached the file.
    return stdio_write(f, [&] { return size * count; }, [&] { return REAL(fwrite)(data, size, count, f); });
}
size_t fwrite_unlocked(const void* data, size_t size, size_t count, FILE* f) {
    return stdio_write(f, [&] { return size * count; }, [&] { return REAL(fwrite_unlocked)(data, size, count, f); });
}
int fputs(const char* text, FILE* f) {
    return stdio_write(f, [&] { return strlen(text); }, [&] { return REAL(fputs)(text, f); });
}
int fputs_unlocked(const char* text, FILE* f) {
    return stdio_write(f, [&] { return strlen(text); }, [&] { return REAL(fputs_unlocked)(text, f); });
}
int fputc(int c, FILE* f) {
    return stdio_write(f, [] { return size_t(1); }, [&] { return REAL(fputc)(c, f); });
}
int fputc_unlocked(int c, FILE* f) {
    return stdio_write(f, [] { return size_t(1); }, [&] { return REAL(fputc_unlocked)(c, f); });
}
int putc(int c, FILE* f) {
    return stdio_write(f, [] { return size_t(1); }, [&] { return REAL(putc)(c, f); });
}
int putc_unlocked(int c, FILE* f) {
    return stdio_write(f, [] { return size_t(1); }, [&] { return REAL(putc_unlocked)(c, f); });
}
// The putc macros call this when the buffer is full or there is none.
int __overflow(FILE* f, int c) {
    return stdio_write(f, [] { return size_t(1); }, [&] { return REAL(__overflow)(f, c); });
}
int vfprintf(FILE* f, const char* format, va_list args) {
    auto adds = [&] {
        va_list copy;
        // Formatting uses up the argument list, and the real call still needs it afterwards, so
        // the length is measured on a copy.
        va_copy(copy, args);
        int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        // A formatting error gives a negative number, which would become a huge size if it were
        // converted.
        return n > 0 ? size_t(n) : 0;
    };
    return stdio_write(f, adds, [&] { return REAL(vfprintf)(f, format, args); });
}
int __vfprintf_chk(FILE* f, int flag, const char* format, va_list args) {
    auto adds = [&] {
        va_list copy;
        va_copy(copy, args);
        int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        return n > 0 ? size_t(n) : 0;
    };
    return stdio_write(f, adds, [&] { return REAL(__vfprintf_chk)(f, flag, format, args); });
}
int fprintf(FILE* f, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Goes through the vfprintf hook above, which makes the record, so there is no Hook here.
    int n = vfprintf(f, format, args);
    va_end(args);
    return n;
}
int __fprintf_chk(FILE* f, int flag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = __vfprintf_chk(f, flag, format, args);
    va_end(args);
    return n;
}
int fflush(FILE* f) {
    if (!f) {
        // A null stream means all open output streams. The remembered ones are flushed through the
        // recording path first, so the real call finds their buffers empty.
        flush_tracked();
        return REAL(fflush)(nullptr);
    }
    return stdio_write(f, nothing, [&] { return REAL(fflush)(f); });
}
int fflush_unlocked(FILE* f) {
    if (!f) {
        flush_tracked();
        return REAL(fflush_unlocked)(nullptr);
    }
    return stdio_write(f, nothing, [&] { return REAL(fflush_unlocked)(f); });
}
int fclose(FILE* f) {
    // The flush and the close are separate steps: the first is recorded, and the real fclose then
    // has no buffered bytes left to write.
    flush_first(f);
    untrack(f);
    return REAL(fclose)(f);
}
int fseek(FILE* f, long at, int whence) {
    // A seek writes out the buffer before it moves, and it moves the position from which
    // stdio_write measures. The buffered bytes therefore have to be recorded before the real call.
    flush_first(f);
    return REAL(fseek)(f, at, whence);
}
int fseeko(FILE* f, off_t at, int whence) {
    flush_first(f);
    return REAL(fseeko)(f, at, whence);
}
int fseeko64(FILE* f, off_t at, int whence) {
    flush_first(f);
    return REAL(fseeko64)(f, at, whence);
}
int fsetpos(FILE* f, const fpos_t* at) {
    flush_first(f);
    return REAL(fsetpos)(f, at);
}
int fsetpos64(FILE* f, const fpos64_t* at) {
    flush_first(f);
    return REAL(fsetpos64)(f, at);
}
int futimens(int fd, const struct timespec times[2]) {
    Hook hook;
    int rc = REAL(futimens)(fd, times);
    Target t;
    const int64_t time = set_time(times);
    // A time of 0 from set_time stands for a modification time left alone, so there is nothing to
    // record. The target is looked up after the call, as changing times does not alter its path,
    // device or inode.
    if (hook.active && rc == 0 && time != 0 && target_of(fd, t)) {
        int saved = errno;
        times_record(t, time);
        errno = saved;
    }
    return rc;
}
int utimensat(int dirfd, const char* name, const struct timespec times[2], int flags) {
    Hook hook;
    int rc = REAL(utimensat)(dirfd, name, times, flags);
    const int64_t time = set_time(times);
    if (hook.active && rc == 0 && time != 0) {
        int saved = errno;
        // target_of needs a descriptor. O_PATH gives one without permission to read the file, and
        // O_NOFOLLOW is added when the program asked for the link itself; a link is no regular
        // file, so target_of then refuses it.
        int fd = int(REAL(openat)(dirfd, name, O_PATH | O_CLOEXEC | (flags & AT_SYMLINK_NOFOLLOW ? O_NOFOLLOW : 0)));
        Target t;
        if (fd >= 0 && target_of(fd, t)) times_record(t, time);
        if (fd >= 0) close(fd);
        errno = saved;
    }
    return rc;
}
void rewind(FILE* f) {
    flush_first(f);
    REAL(rewind)(f);
}

}  // extern "C"
