// A temporary node directory for end-to-end tests: kiv is reached through a
// link in it, so its working files lie there, and runs are captured.
#pragma once

#include <string>
#include <vector>

namespace test {

struct RunResult {
    int status = -1;     // exit status, or -1 when the process did not exit
    int signal = 0;      // the signal that ended the process, 0 when it exited
    std::string out;     // standard output
    std::string err;     // standard error
};

// A run of kiv that was started and not yet waited for.
struct Started {
    int pid = -1;
    int out_fd = -1;
    int err_fd = -1;
#ifdef _WIN32
    void* process = nullptr;   // the process handle
#endif
};

class TempNode {
public:
    TempNode();
    ~TempNode();
    TempNode(const TempNode&) = delete;
    TempNode& operator=(const TempNode&) = delete;

    const std::string& dir() const { return dir_; }
    // The full path of a file of the node, in the separators this system
    // writes ("out/a.flo" is "<node>\\out\\a.flo" on Windows).
    std::string path(const std::string& relative) const;

    // Files relative to the node directory (parents are created).
    void write(const std::string& relative, const std::string& content) const;
    std::string read(const std::string& relative) const;
    // A text file that the program wrote, with LF line ends: on Windows each
    // line must end in CR LF (a bare LF fails the test) and is given back
    // with LF. The other bytes stay as written.
    std::string read_lines(const std::string& relative) const;
    // As read_lines(), and on Windows with the marker bytes in UTF-8 while
    // posix_text is set: the file as the POSIX build writes it.
    std::string read_text(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    void mkdir(const std::string& relative) const;
    void remove(const std::string& relative) const;
    // Sorted names of the entries of a directory (relative), "" for the node.
    std::vector<std::string> list(const std::string& relative = "") const;
    // Sets a file's modification time (seconds since the epoch).
    void touch(const std::string& relative, long mtime) const;

    // Runs ./kiv with args in the node directory. env entries "NAME=value"
    // are added; TZ=UTC is set unless env names TZ or unset_tz is true.
    // fake_time, when given, is passed to faketime ("2026-12-16 10:00:00");
    // where fake_time_supported() is false the run is at the real time.
    RunResult run(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {},
                  const std::string& fake_time = "", bool unset_tz = false) const;
    // As run(), from the working directory cwd (relative to the node); kiv
    // is then started through the absolute path of its link.
    RunResult run_in(const std::string& cwd, const std::vector<std::string>& args = {},
                     const std::vector<std::string>& env = {}) const;
    // Starts a run like run() without waiting for it.
    Started start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {},
                  const std::string& fake_time = "", bool unset_tz = false, const std::string& cwd = "") const;
    // Collects the output and status of a started run. A run still going
    // after timeout_seconds is killed (status -1, signal SIGKILL).
    RunResult finish(Started& started, int timeout_seconds = 120) const;

    // A minimal complete node: ADDRESS, NETMAIL, OUTBOUND folders that exist
    // and an empty route file. extra lines are appended to config.kiv.
    void write_basic_config(const std::string& extra = "", const std::string& address = "2:5020/52.0") const;

    // A command that runs kiv (for example strace with a fault to inject),
    // put before ./kiv by start() while it is not empty.
    std::vector<std::string> wrapper;

    // On Windows the program writes its console and text files with CR LF
    // line ends and code page 437 marker bytes. While this is set, finish()
    // and read_text() check the CR LF ends and give the text as on POSIX (LF,
    // the markers in UTF-8), so that one expectation serves both systems.
    // Tests of the Windows forms themselves clear it. No effect on POSIX.
    bool posix_text = true;

private:
    std::string dir_;
};

// A text file's content with each CR LF taken as LF, as the program's
// readers take it: text files are written with CR LF on Windows.
inline std::string lf_lines(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// The node's entry for the program.
#ifdef _WIN32
constexpr const char* kProgramEntry = "kiv.exe";
#else
constexpr const char* kProgramEntry = "kiv";
#endif

// names with the node's entry for the program added where it has one from
// the start (the link "kiv" on POSIX; on Windows kiv.exe is put in the node
// only when a test first runs it), for comparing with list().
std::vector<std::string> with_program_entry(std::vector<std::string> names);

// A configured folder (path as the test wrote it) as the program shows and
// writes it: the configuration reader upper-cases folders; POSIX resolves
// them to the spelling on disk (path as it is, when the test made it so),
// Windows, whose names match without regard to case, keeps them upper-case.
std::string configured(const std::string& path);
// A path beside the program (the default configuration, log, route file)
// as the program shows it: kept as on disk on POSIX, lower-case on Windows,
// where the program's own path is taken in lower case.
std::string beside_program(const std::string& path);

// True when runs can be given a fake time: faketime is installed (POSIX).
// Windows has no such tool; tests that depend on the time skip there.
bool fake_time_supported();

// True when a program of that name lies along PATH.
bool have_program(const std::string& name);
// Reads a whole file; "" when it cannot be read.
std::string read_file(const std::string& path);
// Sorted names of the entries of a directory, without "." and ".."; none
// when it cannot be read.
std::vector<std::string> sorted_entries(const std::string& dir);

}  // namespace test
