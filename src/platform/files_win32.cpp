// Files, directories, names, renames and directory search on Windows.
//
// Files are opened with CreateFile (so that "create only if new" is
// CREATE_NEW and other programs may read, write, rename and delete a file
// we hold open, as on POSIX) and then wrapped in a C stream in binary mode:
// the C runtime's text mode would stop reading at byte 0x1A. Text mode is
// done here: read_line() turns CR LF into LF, and writes in text mode turn
// LF into CR LF. Errors are kept as the errno numbers that callers compare
// against, mapped from the system's error codes by one table.
#include "platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <vector>
#include <windows.h>

namespace platform {

// ---------------------------------------------------------------- errors

namespace {

struct ErrorMapping {
    DWORD windows;
    int number;
};

// The system's error codes as the error numbers that callers test.
const ErrorMapping error_table[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},      {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},       {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},        {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},        {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_WRITE_PROTECT, EACCES},       {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_SHARING_VIOLATION, EBUSY},    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},      {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_DISK_FULL, ENOSPC},           {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE}, {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},   {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_INVALID_PARAMETER, EINVAL},   {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_INVALID_HANDLE, EBADF},       {ERROR_CURRENT_DIRECTORY, EACCES},
};

int errno_from_windows(DWORD code) {
    for (const ErrorMapping& m : error_table)
        if (m.windows == code) return m.number;
    return EIO;
}

void remember_windows_error() { set_last_error(errno_from_windows(GetLastError())); }
void remember_errno() { set_last_error(errno); }

// The texts of the reports, the same as on Linux: the C runtime here has
// none for the newer numbers and other wording for some.
struct ErrorText {
    int number;
    const char* text;
};
const ErrorText error_texts[] = {
    {ENOENT, "No such file or directory"},
    {EACCES, "Permission denied"},
    {EBUSY, "Device or resource busy"},
    {EEXIST, "File exists"},
    {EXDEV, "Invalid cross-device link"},
    {ENOSPC, "No space left on device"},
    {ENOTEMPTY, "Directory not empty"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EMFILE, "Too many open files"},
    {ENAMETOOLONG, "File name too long"},
    {ENOMEM, "Cannot allocate memory"},
    {EINVAL, "Invalid argument"},
    {EBADF, "Bad file descriptor"},
    {EIO, "Input/output error"},
    {EBADMSG, "Bad message"},
    {ENODATA, "No data available"},
    {EFBIG, "File too large"},
};

}  // namespace

const char* error_text(int error_number) {
    for (const ErrorText& t : error_texts)
        if (t.number == error_number) return t.text;
    return std::strerror(error_number);
}

// ---------------------------------------------------------------- times

namespace {

// FILETIME counts 100 ns steps since 1601; time_t seconds since 1970.
constexpr int64_t kEpochDifference = 116444736000000000LL;

time_t time_from_filetime(const FILETIME& ft) {
    int64_t ticks = int64_t(uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
    return time_t((ticks - kEpochDifference) / 10000000);
}

FILETIME filetime_from_time(time_t t) {
    uint64_t ticks = uint64_t(int64_t(t) * 10000000 + kEpochDifference);
    FILETIME ft;
    ft.dwLowDateTime = DWORD(ticks);
    ft.dwHighDateTime = DWORD(ticks >> 32);
    return ft;
}

HANDLE handle_of(FILE* f) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))); }

// The outcome of a system call, its error kept when it failed.
bool checked(BOOL ok) {
    if (!ok) remember_windows_error();
    return ok != FALSE;
}

// Opens or creates path on a system handle that other programs may read,
// write, rename and delete through while it is open, as on POSIX.
HANDLE open_shared(const std::string& path, DWORD access, DWORD disposition) {
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Writes all bytes at offset through a system handle, in positioned writes
// of at most 1 GB.
bool write_at_handle(HANDLE handle, int64_t offset, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    uint64_t at = uint64_t(offset);
    while (size > 0) {
        OVERLAPPED where{};
        where.Offset = DWORD(at);
        where.OffsetHigh = DWORD(at >> 32);
        DWORD chunk = size > 0x40000000 ? 0x40000000 : DWORD(size), written = 0;
        if (!checked(WriteFile(handle, p, chunk, &written, &where))) return false;
        if (written == 0) {   // nothing taken: a full disk, not a loop
            set_last_error(ENOSPC);
            return false;
        }
        p += written;
        size -= written;
        at += written;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- names
// The system matches names without regard to case by itself.

std::string resolve(const std::string& path) { return path; }
std::string cached_spelling(const std::string& path) { return path; }

bool exists(const std::string& path) {
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    remember_windows_error();
    return false;
}

bool exists_as_named(const std::string& path) { return exists(path); }

bool is_directory(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool writable_directory(const std::string& path) {
    // The system's access rules are asked by doing: a file made and
    // deleted again.
    char name[MAX_PATH + 1];
    if (GetTempFileNameA(path.c_str(), "kiv", 0, name) == 0) {
        remember_windows_error();
        return false;
    }
    DeleteFileA(name);
    return true;
}

// ---------------------------------------------------------------- File

bool File::open(const std::string& path, const char* mode) {
    close();
    const char kind = mode[0];
    const bool update = std::strchr(mode, '+') != nullptr;
    const bool exclusive = std::strchr(mode, 'x') != nullptr;
    DWORD access = 0, disposition = 0;
    int flags = _O_BINARY;
    const char* stream_mode = nullptr;
    switch (kind) {
    case 'r':
        access = GENERIC_READ | (update ? GENERIC_WRITE : 0);
        disposition = OPEN_EXISTING;
        flags |= update ? _O_RDWR : _O_RDONLY;
        stream_mode = update ? "r+b" : "rb";
        break;
    case 'w':
        access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
        disposition = exclusive ? CREATE_NEW : CREATE_ALWAYS;
        flags |= update ? _O_RDWR : _O_WRONLY;
        stream_mode = update ? "w+b" : "wb";
        break;
    case 'a':
        access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
        disposition = OPEN_ALWAYS;
        flags |= (update ? _O_RDWR : _O_WRONLY) | _O_APPEND;
        stream_mode = update ? "a+b" : "ab";
        break;
    default:
        set_last_error(EINVAL);
        return false;
    }
    HANDLE h = open_shared(path, access, disposition);
    if (h == INVALID_HANDLE_VALUE) {
        remember_windows_error();
        // A folder is no file: the same failure in every mode as elsewhere.
        if (is_directory(path)) set_last_error(EISDIR);
        return false;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        remember_errno();
        CloseHandle(h);
        return false;
    }
    handle_ = _fdopen(fd, stream_mode);
    if (!handle_) {
        remember_errno();
        _close(fd);
        return false;
    }
    text_ = std::strchr(mode, 'b') == nullptr;
    return true;
}

bool File::open_as_named(const std::string& path, const char* mode) { return open(path, mode); }

size_t File::read_once(void* buffer, size_t size) {
    DWORD n = 0;
    const DWORD ask = size > 0x7fffffff ? 0x7fffffff : DWORD(size);
    if (!ReadFile(handle_of(handle_), buffer, ask, &n, nullptr)) {
        remember_windows_error();
        return 0;
    }
    return size_t(n);
}

bool File::sync() { return flush() && checked(FlushFileBuffers(handle_of(handle_))); }

bool RawFile::open(const std::string& path) {
    close();
    HANDLE h = open_shared(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
        remember_windows_error();
        if (is_directory(path)) set_last_error(EISDIR);
        return false;
    }
    handle_ = reinterpret_cast<intptr_t>(h);
    return true;
}

size_t RawFile::read_once(void* buffer, size_t size) {
    DWORD n = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, size > 0x40000000 ? 0x40000000 : DWORD(size), &n, nullptr)) {
        remember_windows_error();
        return 0;
    }
    return size_t(n);
}

bool RawFile::write_at(int64_t offset, const void* data, size_t size) {
    return write_at_handle(reinterpret_cast<HANDLE>(handle_), offset, data, size);
}

bool RawFile::close() {
    if (handle_ == kClosed) return true;
    const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    handle_ = kClosed;
    return checked(CloseHandle(handle));
}

int File::sync_written() { return checked(FlushFileBuffers(handle_of(handle_))) ? 0 : last_error(); }

bool File::sync_all(const std::vector<File*>& files) {
    for (File* f : files)
        if (!f->sync()) return false;
    return true;
}

namespace {

bool write_raw(FILE* f, const void* data, size_t size) {
    if (size == 0) return true;
    if (std::fwrite(data, 1, size, f) != size) {
        remember_errno();
        return false;
    }
    return true;
}

}  // namespace

bool File::write(const void* data, size_t size) {
    if (!text_) return write_raw(handle_, data, size);
    // Text: each LF goes out as CR LF.
    const char* p = static_cast<const char*>(data);
    const char* end = p + size;
    while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        if (!lf) return write_raw(handle_, p, size_t(end - p));
        if (!write_raw(handle_, p, size_t(lf - p)) || !write_raw(handle_, "\r\n", 2)) return false;
        p = lf + 1;
    }
    return true;
}

bool File::vprintf(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        remember_errno();
        return false;
    }
    std::vector<char> text(size_t(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    return write(text.data(), size_t(n));
}

bool File::truncate(int64_t size) {
    if (!flush()) return false;
    errno_t rc = _chsize_s(_fileno(handle_), size);
    if (rc != 0) {
        set_last_error(rc);
        return false;
    }
    return true;
}

bool File::put_byte(int byte) {
    if (text_ && byte == '\n' && _putc_nolock('\r', handle_) == EOF) {
        remember_errno();
        return false;
    }
    if (_putc_nolock(byte, handle_) == EOF) {
        remember_errno();
        return false;
    }
    return true;
}

bool File::write_at(int64_t offset, const void* data, size_t size) {
    if (!flush()) return false;
    // A positioned write moves the system's file pointer: put the stream
    // back where it was.
    const int64_t position = _ftelli64(handle_);
    const bool ok = write_at_handle(handle_of(handle_), offset, data, size);
    if (position >= 0) _fseeki64(handle_, position, SEEK_SET);
    return ok;
}

bool File::write_at(int64_t offset, const std::string_view* pieces, size_t count) {
    std::string joined;
    for (size_t i = 0; i < count; ++i) joined.append(pieces[i]);
    return write_at(offset, joined.data(), joined.size());
}

bool File::seek(int64_t offset, int whence) {
    if (_fseeki64(handle_, offset, whence) != 0) {
        remember_errno();
        return false;
    }
    return true;
}

int64_t File::tell() { return int64_t(_ftelli64(handle_)); }

int64_t File::size() {
    std::fflush(handle_);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(handle_), &size)) {
        remember_windows_error();
        return -1;
    }
    return int64_t(size.QuadPart);
}

bool File::get_dos_stamp(uint32_t& stamp) {
    FILETIME written;
    if (!GetFileTime(handle_of(handle_), nullptr, nullptr, &written)) {
        remember_windows_error();
        return false;
    }
    stamp = to_dos_stamp(time_from_filetime(written));
    return true;
}

bool File::set_dos_stamp(uint32_t stamp) {
    if (!flush()) return false;
    FILETIME when = filetime_from_time(from_dos_stamp(stamp));
    return checked(SetFileTime(handle_of(handle_), nullptr, &when, &when));
}

// ---------------------------------------------------------------- paths

bool create_exclusive(const std::string& path) { return create_exclusive_with(path, ""); }

bool create_exclusive_as_named(const std::string& path) { return create_exclusive(path); }

bool create_exclusive_with(const std::string& path, const std::string& content) {
    HANDLE h = open_shared(path, GENERIC_WRITE, CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE) {
        remember_windows_error();
        return false;
    }
    bool ok = true;
    DWORD written = 0;
    if (!content.empty() && !WriteFile(h, content.data(), DWORD(content.size()), &written, nullptr)) {
        remember_windows_error();
        ok = false;
    } else if (written != DWORD(content.size())) {
        set_last_error(ENOSPC);
        ok = false;
    }
    CloseHandle(h);
    if (!ok) DeleteFileA(path.c_str());
    return ok;
}

bool remove_file(const std::string& path) { return checked(DeleteFileA(path.c_str())); }

// ---------------------------------------------------------------- instance lock

namespace {

// A marker holds a process id and a time: what is read back of it.
std::string read_marker_text(HANDLE h) {
    char buffer[256];
    DWORD n = 0;
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !ReadFile(h, buffer, sizeof buffer, &n, nullptr))
        return "";
    return std::string(buffer, n);
}

}  // namespace

InstanceLock::~InstanceLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool marker_held(const std::string& path) {
    // The holder lets others read the marker, never write it: an open for
    // writing (which writes nothing) fails with a sharing violation.
    HANDLE h = open_shared(path, GENERIC_WRITE, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(h);
    return false;
}

InstanceLock::Result InstanceLock::take(const std::string& path, const std::string& content) {
    found_left_ = false;
    found_.clear();
    // Others may read the marker while it is held, never open it to write:
    // the open that another start makes fails with a sharing violation.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_SHARING_VIOLATION) {
            remember_windows_error();
            return Result::Failed;
        }
        HANDLE r = open_shared(path, GENERIC_READ, OPEN_EXISTING);
        if (r != INVALID_HANDLE_VALUE) {
            found_ = read_marker_text(r);
            CloseHandle(r);
        }
        return Result::Busy;
    }
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    handle_ = reinterpret_cast<intptr_t>(h);
    path_ = path;
    if (existed) {
        found_left_ = true;
        found_ = read_marker_text(h);
    }
    if (!rewrite(content)) {
        const int error = last_error();
        CloseHandle(h);
        handle_ = -1;
        if (!existed) DeleteFileA(path.c_str());
        set_last_error(error);
        return Result::Failed;
    }
    return Result::Held;
}

bool InstanceLock::rewrite(const std::string& content) {
    if (handle_ == -1) return false;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    DWORD written = 0;
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h) ||
        !WriteFile(h, content.data(), DWORD(content.size()), &written, nullptr)) {
        remember_windows_error();
        return false;
    }
    if (written != DWORD(content.size())) {
        set_last_error(ENOSPC);
        return false;
    }
    return true;
}

void InstanceLock::remove() {
    if (handle_ == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    DeleteFileA(path_.c_str());
}


bool make_dir(const std::string& path) { return checked(CreateDirectoryA(path.c_str(), nullptr)); }

bool remove_dir(const std::string& path) { return checked(RemoveDirectoryA(path.c_str())); }

bool replace_file(const std::string& from, const std::string& to) {
    return checked(MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
}

RenameResult rename_noreplace(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target is never replaced,
    // and without MOVEFILE_COPY_ALLOWED another volume is reported as such.
    if (MoveFileExA(from.c_str(), to.c_str(), 0)) return RenameResult::Ok;
    remember_windows_error();
    if (last_error() == EEXIST) return RenameResult::Exists;
    if (last_error() == EXDEV) return RenameResult::CrossDevice;
    return RenameResult::Failed;
}

bool file_info(const std::string& path, int64_t& size, uint32_t& dos_stamp) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        remember_windows_error();
        return false;
    }
    size = int64_t(uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
    dos_stamp = to_dos_stamp(time_from_filetime(data.ftLastWriteTime));
    return true;
}

// ---------------------------------------------------------------- search

namespace {

struct Search {
    HANDLE handle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA data{};
    bool pending = false;   // data holds an entry not yet yielded
};

void end_search(void*& state) {
    Search* s = static_cast<Search*>(state);
    if (!s) return;
    if (s->handle != INVALID_HANDLE_VALUE) FindClose(s->handle);
    delete s;
    state = nullptr;
}

}  // namespace

// names_only changes nothing here: the listing itself holds sizes and stamps.
DirSearch::DirSearch(const std::string& pattern, bool with_dirs, bool names_only)
    : with_dirs_(with_dirs), names_only_(names_only) {
    // Every entry is listed and matched here, with the DOS rules of
    // wildcard_match(): the system's own matching also looks at short names.
    const size_t sep = last_separator(pattern);
    if (sep == std::string::npos) {
        mask_ = pattern;
        directory_ = ".";
    } else {
        directory_ = pattern.substr(0, sep + 1);
        mask_ = pattern.substr(sep + 1);
    }
    const std::string all = sep == std::string::npos ? std::string("*") : directory_ + "*";
    Search* s = new Search;
    s->handle = FindFirstFileExA(all.c_str(), FindExInfoBasic, &s->data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
    if (s->handle == INVALID_HANDLE_VALUE) {
        remember_windows_error();
        delete s;
        return;
    }
    s->pending = true;
    dir_ = s;
}

DirSearch::~DirSearch() { end_search(dir_); }

bool DirSearch::next(DirEntry& entry) {
    Search* s = static_cast<Search*>(dir_);
    if (!s) return false;
    for (;;) {
        if (!s->pending && !FindNextFileA(s->handle, &s->data)) break;
        s->pending = false;
        const WIN32_FIND_DATAA& d = s->data;
        if (std::strcmp(d.cFileName, ".") == 0 || std::strcmp(d.cFileName, "..") == 0) continue;
        if (!wildcard_match(mask_.c_str(), d.cFileName)) continue;
        const bool is_dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) continue;
        if (is_dir && !with_dirs_) continue;
        entry.name = d.cFileName;
        entry.size = int64_t(uint64_t(d.nFileSizeHigh) << 32 | d.nFileSizeLow);
        entry.stamp = to_dos_stamp(time_from_filetime(d.ftLastWriteTime));
        entry.is_dir = is_dir;
        return true;
    }
    end_search(dir_);
    return false;
}

}  // namespace platform

// ---------------------------------------------------------------- durability

namespace platform {

namespace {
bool identity_of(HANDLE h, FileId& id, int64_t* size) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!checked(GetFileInformationByHandle(h, &info))) return false;
    id.device = info.dwVolumeSerialNumber;
    id.inode = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    if (size) *size = int64_t(uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
    return true;
}
}  // namespace

bool File::identity(FileId& id) { return identity_of(handle_of(handle_), id, nullptr); }

bool file_identity(const std::string& path, FileId& id, int64_t& size) {
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        remember_windows_error();
        return false;
    }
    const bool ok = identity_of(h, id, &size);
    CloseHandle(h);
    return ok;
}

// The directory's names are written through with the files' metadata.
bool sync_directory(const std::string&) { return true; }

bool sync_file_system(const std::string& path) {
    // Flushing a volume needs administrator rights; without them the
    // system's own write-back is all there is, which is not reported as a
    // failure of the run.
    char root[MAX_PATH];
    if (!GetVolumePathNameA(path.c_str(), root, sizeof root) || std::strlen(root) < 2 || root[1] != ':') return true;
    const std::string volume = std::string("\\\\.\\") + root[0] + ":";
    HANDLE h = CreateFileA(volume.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return true;
    FlushFileBuffers(h);
    CloseHandle(h);
    return true;
}

bool link_file(const std::string& from, const std::string& name) {
    if (CreateHardLinkA(name.c_str(), from.c_str(), nullptr)) return true;
    remember_windows_error();
    return false;
}

}  // namespace platform
