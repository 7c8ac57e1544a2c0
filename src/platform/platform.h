// The thin layer over the operating system: files, directories, names,
// clock, console and the random generator. Nothing else in src/ calls the
// operating system directly.
//
// Names are matched without regard to case, as on the systems whose
// conventions the outbound and netmail folders follow: every path handed to
// this layer is first resolved to the spelling that really lies on disk
// (resolve()), so upper-cased configured folders reach the operator's files.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"

namespace platform {

// Version text shown in the banner and in Via lines ("v0.93k/LNX").
extern const char* const version_text;
// Directory separator that this platform writes.
#ifdef _WIN32
constexpr char separator = '\\';
#else
constexpr char separator = '/';
#endif
// Line end of the text files this system writes, for lists that are built
// in memory and written in binary (flow files, request lists).
#ifdef _WIN32
constexpr const char* line_end = "\r\n";
#else
constexpr const char* line_end = "\n";
#endif

#ifdef _WIN32
// Whether a run needs the TZ variable: here it does, so that local times
// and DOS stamps follow the zone the operator set, not a guess.
constexpr bool tz_required = true;

// Marker characters that begin console and log lines: code page 437 bytes,
// as the console of this system shows them.
#define KIV_MARK_PROGRESS "\xFA"
#define KIV_MARK_ERROR "\xFE"
#define KIV_MARK_BANNER_TOP "\xDA"
#define KIV_MARK_BANNER_MID "\xB3"
#define KIV_MARK_BANNER_END "\xC0"
#else
// Whether a run needs the TZ variable: not here, where an unset TZ means
// the system's zone as for every Unix program.
constexpr bool tz_required = false;

// Marker characters that begin console and log lines: the characters of
// code page 437 bytes 0xFA, 0xFE, 0xDA, 0xB3 and 0xC0, written in UTF-8 as
// terminals and pagers here expect them.
#define KIV_MARK_PROGRESS "\u00B7"   // middle dot
#define KIV_MARK_ERROR "\u25A0"      // black square
#define KIV_MARK_BANNER_TOP "\u250C"
#define KIV_MARK_BANNER_MID "\u2502"
#define KIV_MARK_BANNER_END "\u2514"
#endif

// ---------------------------------------------------------------- errors
// The error number that the last failed operation of this layer left.
int last_error();
// Records an error number as the last one (used inside this layer).
void set_last_error(int error_number);
// The system's text for an error number ("No such file or directory").
const char* error_text(int error_number);

// ---------------------------------------------------------------- names
// The on-disk spelling of path: each component is matched exactly first,
// then without regard to case. Components that do not exist are kept as
// given, so the result names the file that a create would make.
std::string resolve(const std::string& path);
// path with its directory part as resolve() found it before (from the
// cache, without asking the file system), the last name as given; path
// itself when that directory was not resolved yet. For trying the likely
// name first and resolving only when it is not there.
std::string cached_spelling(const std::string& path);
// True when a file or directory of that name exists (case-insensitive).
bool exists(const std::string& path);
// True when a file of exactly that last name exists; only the directory
// part is resolved without regard to case (from the cache), so the test
// never scans the directory: for names looked up once per message.
bool exists_as_named(const std::string& path);
bool is_directory(const std::string& path);
// True when this process may create and delete files in the directory;
// false with last_error() set otherwise. Nothing is left behind.
bool writable_directory(const std::string& path);

// DOS wildcard match of one name: '*' any run, '?' any one character,
// letters without regard to case; "NAME.*" also matches "NAME" and a '?'
// at the end of the base name or extension may match nothing.
bool wildcard_match(const char* pattern, const char* name);

// ---------------------------------------------------------------- stamps
// Packed DOS date (high 16 bits) and time (low 16 bits), local time,
// two-second steps.
uint32_t to_dos_stamp(time_t t);
time_t from_dos_stamp(uint32_t stamp);

struct FileId;

// ---------------------------------------------------------------- files
// An open file. Owns its handle: closed on destruction.
//
// Modes are those of fopen ("r", "rb", "r+b", "w", "wb", "a", "ab", ...).
// A mode without 'b' is text mode: read_line() then turns a CR LF pair into
// one LF, as text mode does on the systems whose files we share. Text is
// written with LF line ends, so writing is the same in both modes.
class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Opens path (resolved without regard to case). False on failure, with
    // last_error() set. A mode that cannot create ("r", "r+b") opens the
    // likely spelling at once and resolves only when that is missing. A
    // directory never opens as a file (EISDIR), in any mode.
    bool open(const std::string& path, const char* mode);
    // Opens exactly the last name of path, the directory part as written or
    // else resolved (from the cache): for creating a name that open() has
    // just found missing in every spelling, without looking again.
    bool open_as_named(const std::string& path, const char* mode);
    bool is_open() const { return handle_ != nullptr; }
    // Closes; false when the final flush failed.
    bool close();

    // Reads at most size bytes; returns the count read (0 at end or error).
    size_t read(void* buffer, size_t size);
    // One read from the system, straight after opening (nothing buffered):
    // a short count is the end of a regular file, without a second call to
    // learn it. 0 at the end or on error.
    size_t read_once(void* buffer, size_t size);
    // Writes all bytes; false when fewer were written.
    bool write(const void* data, size_t size);
    bool write_text(const std::string& text) { return write(text.data(), text.size()); }
    // Formatted output; false on a failed write.
    bool printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool vprintf(const char* format, va_list args);
    // Next byte, or EOF.
    int get_byte();
    // Appends the bytes before the next delimiter byte (0 to 255) to out and
    // consumes the delimiter. False when the end of the file (or an error)
    // came first; what was there is appended all the same.
    bool read_until(int delimiter, std::string& out);
    bool put_byte(int byte);
    // Writes all bytes at offset in one positioned write (pending buffered
    // output is flushed first); the stream position is left as it was.
    bool write_at(int64_t offset, const void* data, size_t size);
    // The pieces one after the other from offset, as one write where the
    // system gathers (up to 1024 pieces a call), else copied together.
    bool write_at(int64_t offset, const std::string_view* pieces, size_t count);

    // Reads one line like fgets into buffer of size bytes: at most size-1
    // characters, ending after a line feed. In text mode a CR LF pair
    // arrives as a single LF. Returns false at end of file before any byte.
    bool read_line(char* buffer, int size);

    bool seek(int64_t offset, int whence);
    int64_t tell();
    bool flush();
    bool at_end();
    // Size in bytes (from the open handle).
    int64_t size();

    // Modification stamp of the open file in DOS form.
    bool get_dos_stamp(uint32_t& stamp);
    // Sets the modification time of the open file (flushes first).
    bool set_dos_stamp(uint32_t stamp);

    // No stdio buffer: each write() reaches the kernel at once, in one call.
    void set_unbuffered();
    // Cuts the file to size bytes (flushes first).
    bool truncate(int64_t size);
    // Flushes and waits until the data is on the disk (fdatasync).
    bool sync();
    // Waits until what was written to an unbuffered file is on the disk,
    // without touching the stream: one thread may wait here while another
    // writes on. Returns 0, or the error number of the failure.
    int sync_written();
    // Flushes each file and waits until all their data is on the disk, one
    // sync per file, several waiting at once where the system allows. False
    // (last_error() set) on the first failure.
    static bool sync_all(const std::vector<File*>& files);
    // The identity of the open file.
    bool identity(FileId& id);

    FILE* raw() { return handle_; }

private:
    FILE* handle_ = nullptr;
    bool text_ = false;
};

// An existing file opened by its exact name for reading and positioned
// writes, straight on the system's handle: no C stream, so that a thousand
// of them held open together cost neither memory nor time to close.
class RawFile {
public:
    RawFile() = default;
    ~RawFile() { close(); }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;
    RawFile(RawFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }
    RawFile& operator=(RawFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = kClosed;
        }
        return *this;
    }

    // Opens path (exactly as named) to read and write. False on failure,
    // with last_error() set; a directory fails with EISDIR.
    bool open(const std::string& path);
    bool is_open() const { return handle_ != kClosed; }
    // One read from the system at the current position: the count read,
    // 0 at the end or on error.
    size_t read_once(void* buffer, size_t size);
    // Writes all bytes at offset; false when fewer were written.
    bool write_at(int64_t offset, const void* data, size_t size);
    // False when the system reported an error on closing.
    bool close();

private:
    static constexpr intptr_t kClosed = -1;
    intptr_t handle_ = kClosed;   // a descriptor, or a system handle
};

// Creates path only if nothing of that name exists (in any case spelling).
// True when this call created it.
bool create_exclusive(const std::string& path);
// Creates path exclusively under exactly its last name (the directory part
// resolved as by exists_as_named). True when this call created it; fails
// with EEXIST when that name exists.
bool create_exclusive_as_named(const std::string& path);
// Creates path exclusively under exactly its last name (as
// create_exclusive_as_named) holding content. True when this call created
// it; a write that fails removes it again.
bool create_exclusive_with(const std::string& path, const std::string& content);
// Deletes a file. False on failure (last_error() set).
bool remove_file(const std::string& path);
bool make_dir(const std::string& path);
bool remove_dir(const std::string& path);

// Puts from in the place of to in one step, replacing to (for rewriting a
// file through a temporary one beside it). False on failure.
bool replace_file(const std::string& from, const std::string& to);

enum class RenameResult { Ok, Exists, CrossDevice, Failed };
// Renames without ever replacing an existing target.
RenameResult rename_noreplace(const std::string& from, const std::string& to);

// Size and modification stamp by path. False when the path does not exist.
bool file_info(const std::string& path, int64_t& size, uint32_t& dos_stamp);

// ---------------------------------------------------------------- durability
// Which file a name leads to: device and inode (volume serial number and
// file index on Windows). A file put in the place of another under the same
// name has another identity.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
    bool operator!=(const FileId& other) const { return !(*this == other); }
};
// Identity and size of the file that path names (resolved without regard to
// case). False when it does not exist or cannot be asked (last_error() set).
bool file_identity(const std::string& path, FileId& id, int64_t& size);
// Waits until the directory's names (files created, renamed or removed in
// it) are on the disk. True where the system keeps no such state apart.
bool sync_directory(const std::string& dir);
// Waits until everything written to the file system that holds path is on
// the disk: one call covers the Sent marks, moves and deletions of a pass.
bool sync_file_system(const std::string& path);
// Gives the existing file from a second name, name (exactly as written):
// fails with EEXIST when name exists, so a complete file appears under
// name in one step or not at all.
bool link_file(const std::string& from, const std::string& name);
// The name of this machine ("" when unknown).
std::string host_name();
// What tells this start of the system from every other one (Linux: the
// kernel's boot id), "" where the system gives none. While it stays the
// same, what was written and not yet synced is still in the system's cache.
std::string boot_id();

// ---------------------------------------------------------------- search
struct DirEntry {
    std::string name;   // bare name as on disk
    int64_t size = 0;
    uint32_t stamp = 0; // DOS form
    bool is_dir = false;
};

// Directory search. pattern is a path whose last component may hold the
// wildcards of wildcard_match(); the directory part is resolved without
// regard to case. Only ordinary files are yielded, plus directories when
// with_dirs is set. "." and ".." are never yielded. Closed on destruction.
class DirSearch {
public:
    // With names_only, size and stamp are not filled in, and the kind of an
    // entry comes from the directory itself where it tells it: no stat per
    // entry.
    DirSearch(const std::string& pattern, bool with_dirs, bool names_only = false);
    ~DirSearch();
    DirSearch(const DirSearch&) = delete;
    DirSearch& operator=(const DirSearch&) = delete;
    bool next(DirEntry& entry);
    // False when the directory could not be opened (last_error() set).
    bool opened() const { return dir_ != nullptr; }

private:
    void* dir_ = nullptr;   // DIR*
    std::string directory_;
    std::string mask_;
    bool with_dirs_;
    bool names_only_;
};

// ---------------------------------------------------------------- process
// Full path of the running program: argv[0] made absolute against the
// current directory, or found along PATH when it holds no '/'. Links are
// not resolved.
std::string program_file_path(const char* argv0);
bool env_defined(const char* name);
// Creates a new empty file of a unique name in the temporary directory
// (TMPDIR, else /tmp) and returns its path; "" on failure.
std::string make_temporary_file(const char* stem);
// The id of this process.
long process_id();
// False only when no process of that id runs on this machine.
bool process_alive(long pid);
// How many files this process may hold open at once (the system's limit
// for descriptors or C streams), after raising a low soft limit where the
// system lets a process do so.
size_t open_file_limit();
// The process id that a flag or marker file holds in ASCII (leading blanks
// allowed, anything after the digits ignored); 0 when it holds none or
// cannot be read.
long process_id_in_file(const std::string& path);

// Waits for about that many milliseconds.
void sleep_milliseconds(int milliseconds);

// The single-instance marker of a run: a file held under a lock of the
// operating system for as long as this process holds it (Linux: flock on
// the file; Windows: the file opened without write sharing). The lock
// ends with the process however it ends, so a marker that no process
// holds is stale whatever it holds.
class InstanceLock {
public:
    enum class Result { Held, Busy, Failed };

    InstanceLock() = default;
    ~InstanceLock();   // gives up the lock; the file stays
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock of the marker at path (an existing one in any case
    // spelling), creating it when missing, and writes content into it.
    // Busy when another process holds it; Failed, with last_error() set,
    // when it can be neither made nor opened. Never waits.
    Result take(const std::string& path, const std::string& content);
    // After Held: the marker was there already, held by no process: one
    // that ended without removing it left it.
    bool found_left() const { return found_left_; }
    // What the marker held when it was found: the holder's text after
    // Busy, what was left after found_left().
    const std::string& found_content() const { return found_; }
    // Puts content in place of what the held marker holds.
    bool rewrite(const std::string& content);
    // Deletes the held marker, then gives up the lock.
    void remove();

private:
    intptr_t handle_ = -1;   // a descriptor, or a system handle
    std::string path_;
    bool found_left_ = false;
    std::string found_;
};

// Whether a process holds the lock of the marker at path (an existing one
// in any case spelling) as InstanceLock takes it. Writes nothing; false
// when there is no marker.
bool marker_held(const std::string& path);

// ---------------------------------------------------------------- clock
time_t now();
struct tm local_time(time_t t);
struct tm utc_time(time_t t);
// "Wed Feb 17 01:01:08 1999": 24 characters, no line end.
std::string time_text(time_t t);

// ---------------------------------------------------------------- random
void seed_random(unsigned seed);
// 0 to 32767.
int random15();

// ---------------------------------------------------------------- console
void console_write(const char* text);
void console_write(const char* text, size_t size);
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void console_vprintf(const char* format, va_list args);
void error_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Error reports (errors, fatal stops, "already running"): on the error
// output, so that a run whose standard output is thrown away still shows
// them.
void report_vprintf(const char* format, va_list args);
void report_write(const char* text);
void console_flush();
// True when standard output is a terminal (progress spinners only then).
bool console_is_terminal();

}  // namespace platform
