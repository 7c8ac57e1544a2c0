// Temporary node directory and captured runs of kiv.exe on Windows. The
// program is put into the node (a hard link, else a copy) when a test first
// runs it, and started with CreateProcess, its output read through pipes.
#include "support/node.h"

#include "base/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <io.h>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <windows.h>

namespace fs = std::filesystem;

namespace test {

// No faketime on Windows.
bool fake_time_supported() { return false; }

std::string configured(const std::string& path) { return upper_ascii(path); }

std::string beside_program(const std::string& path) { return lower_ascii(path); }

bool have_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream list(path ? path : "");
    std::string dir;
    std::error_code ec;
    while (std::getline(list, dir, ';'))
        if (fs::exists(fs::path(dir) / name, ec) || fs::exists(fs::path(dir) / (name + ".exe"), ec)) return true;
    return false;
}

namespace {

// Death tests run the test again in a new process, which makes its nodes
// again and must find the files its parent wrote there. Node names are
// therefore the first process's id, its start time and a count: the parent
// hands them down in the environment, and a child that re-runs one test
// counts its nodes in the same order. (The start time keeps a reused
// process id from meeting the folders of an earlier process.)
int node_count = 0;

bool in_death_test_child(std::string& owner) {
    const std::string self = std::to_string(GetCurrentProcessId());
    const char* inherited = std::getenv("KIV_TEST_NODE_OWNER");
    if (inherited && *inherited) {
        owner = inherited;
        if (owner.compare(0, self.size() + 1, self + "-") != 0) return true;
        return false;
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "-%llx", static_cast<unsigned long long>(GetTickCount64()));
    owner = self + stamp;
    _putenv_s("KIV_TEST_NODE_OWNER", owner.c_str());
    return false;
}

}  // namespace

TempNode::TempNode() {
    std::string owner;
    const bool child = in_death_test_child(owner);
    const fs::path name = fs::temp_directory_path() / ("kiv-node-" + owner + "-" + std::to_string(node_count++));
    dir_ = name.string();
    std::error_code ec;
    if (child) {
        fs::create_directories(name, ec);   // the parent's, as it left it
        return;
    }
    fs::remove_all(name, ec);   // left by an earlier process of the same id
    if (!fs::create_directory(name, ec)) throw std::runtime_error("no temporary directory could be created");
}

TempNode::~TempNode() {
    std::string owner;
    if (std::getenv("KIV_KEEP_NODES") || in_death_test_child(owner)) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void TempNode::write(const std::string& relative, const std::string& content) const {
    const fs::path p = path(relative);
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempNode::path(const std::string& relative) const {
    std::string native = relative;
    std::replace(native.begin(), native.end(), '/', '\\');
    return dir_ + "\\" + native;
}

namespace {

// text with its CR LF line ends checked and made LF.
std::string lf_checked(const std::string& text, const std::string& what) {
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            ADD_FAILURE() << what << ": a line ends in LF without CR at byte " << i;
            break;
        }
    return lf_lines(text);
}

// text as the POSIX build writes it (see TempNode::posix_text): CR LF ends
// checked and made LF, and the code page 437 markers, which stand between
// blanks, in UTF-8.
std::string as_posix_text(const std::string& text, const std::string& what) {
    static const struct {
        char byte;
        const char* utf8;
    } markers[] = {{'\xFA', "\u00B7"}, {'\xFE', "\u25A0"}, {'\xDA', "\u250C"}, {'\xB3', "\u2502"}, {'\xC0', "\u2514"}};
    const std::string lf = lf_checked(text, what);
    std::string out;
    for (size_t i = 0; i < lf.size(); ++i) {
        const char* utf8 = nullptr;
        if (i > 0 && lf[i - 1] == ' ' && i + 1 < lf.size() && lf[i + 1] == ' ')
            for (const auto& m : markers)
                if (lf[i] == m.byte) utf8 = m.utf8;
        if (utf8)
            out += utf8;
        else
            out += lf[i];
    }
    return out;
}

}  // namespace

std::string TempNode::read_lines(const std::string& relative) const { return lf_checked(read(relative), relative); }

std::string TempNode::read_text(const std::string& relative) const {
    const std::string text = read(relative);
    return posix_text ? as_posix_text(text, relative) : text;
}

std::vector<std::string> with_program_entry(std::vector<std::string> names) { return names; }

bool TempNode::exists(const std::string& relative) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path(relative), ec));
}

void TempNode::mkdir(const std::string& relative) const {
    std::error_code ec;
    fs::create_directories(path(relative), ec);
}

void TempNode::remove(const std::string& relative) const {
    std::error_code ec;
    fs::remove(path(relative), ec);
}

std::vector<std::string> sorted_entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void TempNode::touch(const std::string& relative, long mtime) const {
    // The file clock's epoch differs from the system clock's: go through it.
    const auto system_time = std::chrono::system_clock::from_time_t(time_t(mtime));
    const auto file_time = fs::file_time_type::clock::from_sys(system_time);
    std::error_code ec;
    fs::last_write_time(path(relative), file_time, ec);
}

namespace {

// A path of the build machine ("/work/build/kiv.exe") as wine shows it to
// Windows programs (drive Z: is the root of the host); others unchanged.
std::string host_path(std::string path) {
    if (path.empty() || path[0] != '/') return path;
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
}

// One argument of a command line, quoted as the C runtime splits them.
std::string quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

std::string upper_name(std::string name) {
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// This process's environment with changes, as the block CreateProcess takes
// (sorted by name without regard to case, as Windows keeps it).
std::string environment_block(const std::vector<std::string>& changes, bool unset_tz) {
    std::map<std::string, std::string> entries;   // upper-cased name -> "NAME=value"
    if (char* block = GetEnvironmentStringsA()) {
        for (const char* p = block; *p; p += std::strlen(p) + 1) {
            const std::string entry = p;
            const size_t eq = entry.find('=', 1);
            if (eq != std::string::npos) entries[upper_name(entry.substr(0, eq))] = entry;
        }
        FreeEnvironmentStringsA(block);
    }
    bool tz_given = false;
    for (const std::string& entry : changes) {
        const std::string name = upper_name(entry.substr(0, entry.find('=')));
        if (name == "TZ") tz_given = true;
        entries[name] = entry;
    }
    if (unset_tz)
        entries.erase("TZ");
    else if (!tz_given)
        entries["TZ"] = "TZ=UTC";
    std::string block;
    for (const auto& [name, entry] : entries) block += entry + '\0';
    return block + '\0';
}

// Reads a pipe to its end into sink.
void drain(HANDLE pipe, std::string* sink) {
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink->append(buffer, n);
}

}  // namespace

Started TempNode::start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string&, bool unset_tz, const std::string& cwd) const {
    if (!wrapper.empty()) throw std::runtime_error("a wrapper command is not supported on Windows");
    // The program in the node, as the link is on POSIX.
    const std::string program = path("kiv.exe");
    if (GetFileAttributesA(program.c_str()) == INVALID_FILE_ATTRIBUTES &&
        !CreateHardLinkA(program.c_str(), host_path(KIV_BINARY).c_str(), nullptr) &&
        !CopyFileA(host_path(KIV_BINARY).c_str(), program.c_str(), TRUE))
        throw std::runtime_error("kiv.exe could not be put into the node");

    std::string command = "kiv";
    for (const std::string& arg : args) command += " " + quoted(arg);
    std::vector<char> command_line(command.begin(), command.end());
    command_line.push_back(0);
    std::string environment = environment_block(env, unset_tz);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process{};
    const std::string work = cwd.empty() ? dir_ : path(cwd);
    // wine now and then fails a start with ERROR_INTERNAL_ERROR while other
    // tests start processes beside it; the same start succeeds when tried
    // again. Nothing of kiv has run when it fails.
    BOOL created = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 5 && !created; ++attempt) {
        if (attempt > 0) Sleep(200);
        created = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                                 environment.data(), work.c_str(), &startup, &process);
        error = created ? 0 : GetLastError();
        if (error != ERROR_INTERNAL_ERROR) break;
    }
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
    if (!created) {
        CloseHandle(out_read);
        CloseHandle(err_read);
        throw std::runtime_error("CreateProcess failed: " + std::to_string(error));
    }
    CloseHandle(process.hThread);
    Started started;
    started.pid = int(process.dwProcessId);
    started.out_fd = _open_osfhandle(reinterpret_cast<intptr_t>(out_read), 0);
    started.err_fd = _open_osfhandle(reinterpret_cast<intptr_t>(err_read), 0);
    started.process = process.hProcess;
    return started;
}

RunResult TempNode::finish(Started& started, int timeout_seconds) const {
    RunResult result;
    HANDLE process = static_cast<HANDLE>(started.process);
    HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(started.out_fd));
    HANDLE err = reinterpret_cast<HANDLE>(_get_osfhandle(started.err_fd));
    // Both pipes are drained together, so a full one never stalls the run.
    std::thread out_reader(drain, out, &result.out), err_reader(drain, err, &result.err);
    bool killed = false;
    if (WaitForSingleObject(process, DWORD(timeout_seconds) * 1000) != WAIT_OBJECT_0) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, INFINITE);
        killed = true;
    }
    out_reader.join();
    err_reader.join();
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    _close(started.out_fd);
    _close(started.err_fd);
    started = Started{};
    if (killed) {
        result.signal = 9;   // as SIGKILL ends a run on POSIX
    } else if (code >= 0xC0000000u) {
        result.signal = SIGSEGV;   // an exception (access violation, ...) ended it
    } else {
        result.status = int(code);
    }
    if (posix_text) {
        result.out = as_posix_text(result.out, "standard output");
        result.err = as_posix_text(result.err, "standard error");
    }
    return result;
}

}  // namespace test
