// Process and console on Windows.
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <io.h>
#include <vector>
#include <windows.h>

namespace platform {

const char* const version_text = "v0.93k/W32";

// ---------------------------------------------------------------- process

// The program's own file as the system loaded it, whatever argv[0] says.
std::string program_file_path(const char* argv0) {
    std::vector<char> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameA(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0) return argv0 ? argv0 : "kiv.exe";
        if (n < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);   // cut off: try a larger buffer
    }
}

bool env_defined(const char* name) { return std::getenv(name) != nullptr; }

std::string make_temporary_file(const char* stem) {
    char dir[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n > MAX_PATH) return "";
    // The system takes the first three characters of stem and makes the
    // file, under a name no other call got.
    char path[MAX_PATH + 1];
    if (GetTempFileNameA(dir, stem, 0, path) == 0) return "";
    return path;
}

long process_id() { return long(GetCurrentProcessId()); }

// Files are C streams over system handles: the C runtime's stream limit.
size_t open_file_limit() { return size_t(_getmaxstdio()); }

bool process_alive(long pid) {
    if (pid <= 0) return true;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!h) return GetLastError() != ERROR_INVALID_PARAMETER;   // no such process: invalid parameter
    DWORD code = 0;
    const bool running = !GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
}

void sleep_milliseconds(int milliseconds) { Sleep(DWORD(milliseconds)); }

// ---------------------------------------------------------------- console
bool console_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

}  // namespace platform

namespace platform {

std::string host_name() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) return "";
    return name;
}

// Windows gives no id of its start that a run can rely on: every run makes
// its changes durable before it ends.
std::string boot_id() { return ""; }

}  // namespace platform
