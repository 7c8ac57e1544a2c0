// Shared parts of the fuzz targets: a scratch tree per process, file
// helpers, and the checks that stop a run with a report.
//
// Every target works in one scratch directory made at start-up
// (kiv-fuzz-XXXXXX in /dev/shm, or in /tmp, or in KIV_FUZZ_TMPDIR). Files made once per process lie in its "fixed"
// folder; each input works in its "t" folder, emptied first.
// Standard output goes to /dev/null, and so does the error output (libFuzzer
// is given -close_fd_mask=2; its own output, the sanitizers' reports and
// the harness's stay): the reports of the code under test would only slow
// the run down and fill the disk (KIV_FUZZ_VERBOSE=1 keeps them).
//
// A fatal report ends the process with exit(); libFuzzer takes an exit
// during an input for a crash. Targets therefore shape their settings and
// inputs so that only the fatal paths that are intended (a missing file the
// run cannot do without) stay out of reach, and any other exit is a finding.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/report.h"
#include "config/settings.h"
#include "nodelist/node_index.h"
#include "platform/paths.h"

namespace fuzz {

// The per-input tree of this process (absolute, no trailing '/').
const std::string& root();
// root() + "/" + relative.
std::string path(const std::string& relative);
// The folder for files made once per process.
std::string fixed_path(const std::string& relative);
// Empties the per-input tree and makes the given folders in it.
void reset_tree(const std::vector<std::string>& folders = {});

void write_file(const std::string& path, const std::string& data);
void write_file(const std::string& path, const uint8_t* data, size_t size);
// The whole file; false when it cannot be read.
bool read_file(const std::string& path, std::string& data);
bool file_exists(const std::string& path);

// Every regular file below dir, by path relative to dir, with its content.
std::map<std::string, std::string> snapshot(const std::string& dir);

// Stops the run with a report when cond is false.
#define FUZZ_CHECK(cond, ...) ((cond) ? (void)0 : ::fuzz::fail(__FILE__, __LINE__, #cond, __VA_ARGS__))
[[noreturn]] void fail(const char* file, int line, const char* cond, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The settings of the example node 2:5020/1999 with its point .1, with the
// working files inside the scratch directory.
Settings node_settings();
// An empty per-input tree and node_settings() with the node index in it
// (node_idx.kiv), for the targets that compile or read an index.
Settings index_settings();
// Where the net blocks got differ from those wanted ("block 2 differs");
// "" when they are the same.
std::string block_difference(const std::vector<NetBlock>& got, const std::vector<NetBlock>& wanted);

// node_settings() with the outbound "out" and a file folder "files" in the
// per-input tree, and the route file of the example node.
Settings packing_settings();
// The name's extension is one of these (without regard to case).
bool has_extension(const std::string& name, const char* const (&extensions)[7]);

// A log that is never opened: reports go to the (silenced) console only.
Log& quiet_log();

// The nodelist of the example node and its compiled index, for targets
// whose code looks hubs up.
extern const char* const example_nodelist;
// Compiles example_nodelist into settings.node_index_path (nodelist file
// kept under "nodelist.350" in the scratch directory).
void write_example_index(const Settings& settings);

// One packed message as it lies in a packet or a spool record.
struct Message {
    std::string header;   // 34 bytes
    std::string to, from, subject, text;
};
// The whole messages of a packet, read as FTS-0001 lays them out (names
// NUL-terminated within 36, 36 and 72 bytes, the text NUL-terminated), up
// to the end marker or the first that is not whole; 'clean' when the
// packet holds nothing else than them and the end marker. 'end', when
// given, gets the offset just after the last whole message (0 when the
// packet is too short for its header). 'lenient' reads names as the
// rescan does: one without a NUL in its width ends after width bytes, cut
// to width-1.
std::vector<Message> whole_messages(const std::string& packet, bool& clean, size_t* end = nullptr,
                                    bool lenient = false);

// "%d:%d/%d.%d".
std::string address_text(const FtnAddress& a);

// ASCII letters in lower case, for comparing paths as the system does.
inline std::string lower(std::string s) {
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The path lies below dir, both in their normal form, without regard to
// case: the plain reading the containment checks are held against.
inline bool inside(const std::string& path, const std::string& dir) {
    std::string p = lower(platform::normalise_path(path)), d = lower(platform::normalise_path(dir));
    return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

}  // namespace fuzz
