// Shared parts of the fuzz targets.
#include "harness.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "nodelist/nodelist.h"
#include "outbound/busy.h"
#include "config/settings.h"

namespace fs = std::filesystem;

namespace fuzz {

namespace {

std::string scratch;   // /tmp/kiv-fuzz-XXXXXX
std::string tree;      // scratch + "/t"
FILE* reports = stderr;   // the error output as it was at start-up

// Unset, empty or starting with '0' counts as off, so "0" is quiet while "1" or "yes" is verbose.
bool verbose() {
    const char* v = std::getenv("KIV_FUZZ_VERBOSE");
    return v && *v && *v != '0';
}

void remove_scratch() {
    std::error_code ignored;
    if (!scratch.empty()) fs::remove_all(scratch, ignored);
}

void set_up() {
    // A non-empty scratch marks the set-up as done, so root(), fixed_path() and reset_tree() can
    // call this each time at no cost.
    if (!scratch.empty()) return;
    // Memory-backed when there is such a folder: every input makes and
    // removes a small tree.
    std::error_code ignored;
    std::string base = fs::is_directory("/dev/shm", ignored) ? "/dev/shm" : "/tmp";
    // The variable wins over both defaults. The folder it names must exist already, since mkdtemp
    // makes only the last path component.
    if (const char* dir = std::getenv("KIV_FUZZ_TMPDIR")) base = dir;
    std::string name = base + "/kiv-fuzz-XXXXXX";
    // mkdtemp overwrites the six X's in place, so name holds the real directory afterwards.
    if (!::mkdtemp(name.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratch = name;
    tree = scratch + "/t";
    fs::create_directory(scratch + "/fixed");
    fs::create_directory(tree);
    // Registered once scratch is constructed, so at exit the handler runs before that string is
    // destroyed.
    std::atexit(remove_scratch);
    if (!verbose()) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        // The error output is silenced by libFuzzer (see
        // LLVMFuzzerInitialize); the harness's own reports keep a copy of it.
        int copy = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        // When the copy cannot be made, reports keeps pointing at stderr.
        if (FILE* f = copy >= 0 ? ::fdopen(copy, "w") : nullptr) {
            // Unbuffered, so that the text of a report is out before std::abort() ends the
            // process.
            std::setvbuf(f, nullptr, _IONBF, 0);
            reports = f;
        }
    }
}

// Runs before any target's own initialisation.
struct SetUp {
    // This object must stay below scratch, tree and reports: objects of one source file are
    // initialised in order of definition, and set_up() assigns to all three.
    SetUp() { set_up(); }
} set_up_now;

void report(const char* kind, const char* file, int line, const char* cond, const char* format, va_list args) {
    std::fprintf(reports, "\n== kiv fuzz %s at %s:%d: %s\n== ", kind, file, line, cond);
    std::vfprintf(reports, format, args);
    std::fprintf(reports, "\n");
}

}  // namespace

}  // namespace fuzz

// Before libFuzzer reads its flags: -close_fd_mask=2 unless verbose or
// given. libFuzzer then keeps its own output and the sanitizers' reports
// on a copy of the error output and sends fd 2 to /dev/null, so the
// reports of the code under test (hundreds of MB in a config run) are
// dropped.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Static because *argv points into this vector after the return, when libFuzzer reads its
    // flags. The flag's text must outlive the call for the same reason.
    static std::vector<char*> args;
    static char flag[] = "-close_fd_mask=2";
    if (fuzz::verbose()) return 0;
    args.assign(*argv, *argv + *argc);
    // A flag given by the user wins: argc and argv are then left as they came.
    for (char* a : args)
        if (std::strncmp(a, "-close_fd_mask=", 15) == 0) return 0;
    args.insert(args.begin() + 1, flag);
    // argv ends with a null pointer that argc does not count. For {prog, corpus} the vector
    // becomes {prog, flag, corpus, null} and argc becomes 3.
    args.push_back(nullptr);
    *argc = int(args.size()) - 1;
    *argv = args.data();
    return 0;
}

namespace fuzz {

const std::string& root() {
    set_up();
    return tree;
}

std::string path(const std::string& relative) { return root() + "/" + relative; }

std::string fixed_path(const std::string& relative) {
    set_up();
    return scratch + "/fixed/" + relative;
}

void reset_tree(const std::vector<std::string>& folders) {
    set_up();
    // The busy flags of the last input and their link source, which lies in
    // an outbound of the tree: left there, every take of a flag in the next
    // input would fail.
    release_all_busy_flags();
    std::error_code ignored;
    // Only the contents go; the folder itself stays, so the path given by root() remains valid
    // from input to input.
    for (const auto& entry : fs::directory_iterator(tree, ignored)) fs::remove_all(entry.path(), ignored);
    for (const std::string& folder : folders) fs::create_directories(path(folder), ignored);
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // If the file could not be opened, the stream is already in its failed state and this write
    // does nothing, so the check below covers the open too.
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

void write_file(const std::string& path, const std::string& data) {
    write_file(path, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

bool read_file(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    // On failure data keeps its old value, so callers that ignore the result should pass in an
    // empty string, as snapshot() does.
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    data = all.str();
    return true;
}

bool file_exists(const std::string& path) {
    std::error_code ignored;
    // symlink_status does not follow links, so a link whose target is missing still counts as
    // existing.
    return fs::exists(fs::symlink_status(path, ignored));
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    std::error_code ignored;
    if (!fs::is_directory(dir, ignored)) return files;
    for (auto it = fs::recursive_directory_iterator(dir, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // Folders are passed over, so an empty folder leaves no trace in the result. This test
        // follows links: a link to a regular file is listed with the content of its target.
        if (!it->is_regular_file(ignored)) continue;
        std::string content;
        read_file(it->path().string(), content);
        files[fs::relative(it->path(), dir, ignored).string()] = content;
    }
    return files;
}

void fail(const char* file, int line, const char* cond, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report("property broken", file, line, cond, format, args);
    va_end(args);
    // abort() does not run the atexit handlers, so remove_scratch() is skipped and the files of
    // the failing input stay on disk.
    std::abort();
}

Settings node_settings() {
    Settings s;
    s.program_path = path("kiv");
    s.config_path = path("config.kiv");
    s.route_path = path("route.kiv");
    s.bundle_path = path("bundle.kiv");
    s.scaninfo_path = path("scaninfo.kiv");
    // The one working file outside the per-input tree: an index built once outlives reset_tree(),
    // while the paths above and below point at files that go with each input.
    s.node_index_path = fixed_path("node_idx.kiv");
    s.log_path = path("kiv.log");
    s.addresses[0] = {2, 5020, 1999, 0};
    s.addresses[1] = {2, 5020, 1999, 1};
    return s;
}

Settings index_settings() {
    reset_tree();
    Settings s = node_settings();
    s.node_index_path = path("node_idx.kiv");
    return s;
}

std::string block_difference(const std::vector<NetBlock>& got, const std::vector<NetBlock>& wanted) {
    // Equal sizes are settled first, here and for the entries below, which keeps the indexing of
    // wanted in range. Only the first difference is reported.
    if (got.size() != wanted.size())
        return std::to_string(got.size()) + " blocks read, " + std::to_string(wanted.size()) + " wanted";
    for (size_t i = 0; i < got.size(); ++i) {
        const NetBlock &a = got[i], &b = wanted[i];
        if (a.zone != b.zone || a.net != b.net || a.entries.size() != b.entries.size())
            return "block " + std::to_string(i) + " differs";
        for (size_t j = 0; j < a.entries.size(); ++j)
            if (a.entries[j].node != b.entries[j].node || a.entries[j].hub != b.entries[j].hub)
                return "entry " + std::to_string(j) + " of block " + std::to_string(i) + " differs";
    }
    return "";
}

Log& quiet_log() {
    static Log log;
    return log;
}

// Nodes 52, 77 and 1999 follow hub 10, nodes 301 and 666 follow hub 300, and node 1 comes before
// any hub. The route targets of packing_settings(), 2:5020/10, 2:5020/52 and 1:1/100, are listed
// here, so keep the two in step.
const char* const example_nodelist =
    ";A Example nodelist\n"
    "Zone,2,Europe,Somewhere,Z2_Coordinator,-Unpublished-,300,CM,XA\n"
    "Region,50,Russia,Moscow,R50_Coordinator,-Unpublished-,300,CM\n"
    "Host,5020,Moscow_Net,Moscow,Net_Coordinator,-Unpublished-,300,CM\n"
    ",1,Node_One,Moscow,Sysop_One,-Unpublished-,300,CM\n"
    "Hub,10,Hub_Ten,Moscow,Hub_Sysop,-Unpublished-,300,CM\n"
    ",52,Node_52,Moscow,Sysop_52,-Unpublished-,300,CM\n"
    ",77,Node_77,Moscow,Sysop_77,-Unpublished-,300,CM\n"
    ",1999,Example_Node,Moscow,Demo_Sysop,-Unpublished-,300,CM\n"
    "Hub,300,Hub_300,Moscow,Hub_Sysop_2,-Unpublished-,300,CM\n"
    ",301,Node_301,Moscow,Sysop_301,-Unpublished-,300,CM\n"
    ",666,Node_666,Moscow,Sysop_666,-Unpublished-,300,CM\n"
    "Zone,1,North_America,Somewhere,Z1_Coordinator,-Unpublished-,300,CM\n"
    "Host,1,Zone_1_Host,Somewhere,Z1_Host,-Unpublished-,300,CM\n"
    ",100,Gateway,Somewhere,Gate_Sysop,-Unpublished-,300,CM\n";

void write_example_index(const Settings& settings) {
    // Works on a copy, so the caller's nodelist_path is not changed. The index still goes where
    // the caller's node_index_path says.
    Settings s = settings;
    s.nodelist_path = fixed_path("nodelist.350");
    write_file(s.nodelist_path, example_nodelist);
    compile_nodelist(s, quiet_log());
    if (!file_exists(s.node_index_path)) {
        std::fprintf(stderr, "cannot compile the example nodelist\n");
        std::abort();
    }
}

namespace {

// A NUL-terminated field of at most width bytes with its NUL.
bool take_name(const std::string& data, size_t& at, size_t width, std::string& out, bool lenient) {
    // On failure neither at nor out is changed. The last place a NUL may take is offset width-1,
    // so a field of 36 holds at most 35 characters.
    size_t nul = data.find('\0', at);
    // Needs width bytes to be present: a name that breaks off at the end of the data without a NUL
    // falls through to the strict test and fails.
    if (lenient && (nul == std::string::npos || nul - at >= width) && data.size() - at >= width) {
        // A name without its NUL ends after width bytes, cut to width-1.
        out = data.substr(at, width - 1);
        at += width;
        return true;
    }
    if (nul == std::string::npos || nul - at >= width) return false;
    out = data.substr(at, nul - at);
    // The next field starts right after the NUL, not at a fixed width: "Al" takes 3 bytes,
    // whatever the width.
    at = nul + 1;
    return true;
}

}  // namespace

std::vector<Message> whole_messages(const std::string& data, bool& clean, size_t* end, bool lenient) {
    constexpr size_t kHeader = 58, kPacked = 34;
    std::vector<Message> messages;
    clean = false;
    if (end) *end = 0;
    if (data.size() < kHeader) return messages;
    size_t at = kHeader;
    for (;;) {
        // Set at the top of each round, so whichever return follows, it holds the offset after the
        // last whole message.
        if (end) *end = at;
        if (data.size() - at < 2) return messages;   // no end marker
        // Tested before the header length, since the marker has only 2 bytes. A packet of 60 bytes
        // with a zero marker at 58 has no messages, is clean and gives end 58.
        if (data[at] == 0 && data[at + 1] == 0) {
            clean = data.size() - at == 2;
            return messages;
        }
        if (data.size() - at < kPacked) return messages;
        Message m;
        m.header = data.substr(at, kPacked);
        // A cursor of its own: at moves on only when the whole message has been read. The smallest
        // message takes 38 bytes, the header and four NULs.
        size_t p = at + kPacked;
        if (!take_name(data, p, 36, m.to, lenient) || !take_name(data, p, 36, m.from, lenient) ||
            !take_name(data, p, 72, m.subject, lenient))
            return messages;
        size_t nul = data.find('\0', p);
        if (nul == std::string::npos) return messages;
        m.text = data.substr(p, nul - p);
        messages.push_back(m);
        at = nul + 1;
    }
}

std::string address_text(const FtnAddress& a) {
    // Room for the longest result: four ints of up to 11 characters, three separators and the NUL
    // make 48.
    char text[48];
    std::snprintf(text, sizeof text, "%d:%d/%d.%d", a.zone, a.net, a.node, a.point);
    return text;
}

// The node with the route file of the example node.
Settings packing_settings() {
    Settings s = fuzz::node_settings();
    s.outbound_path = fuzz::path("out");
    s.file_paths = {fuzz::path("files")};
    auto rule = [&](Flavour f, RuleKind kind, FtnAddress target, std::vector<AddressMask> masks) {
        RouteRule r;
        r.flavour = f;
        r.kind = kind;
        r.target = target;
        // mask_count serves as the next free index and ends as the number of masks; nothing here
        // checks it against the size of masks.
        for (const AddressMask& m : masks) r.masks[size_t(r.mask_count++)] = m;
        s.route_rules.push_back(r);
    };
    // The route file of the example node.
    rule(Flavour::Normal, NetmailRule, {2, 5020, 10, 0}, {{2, kAny, kAny, kAny}});
    rule(Flavour::Normal, NetmailRule, {1, 1, 100, 0}, {{1, kAny, kAny, kAny}, {3, kAny, kAny, kAny}});
    // The masks overlap: 2:5020/52 fits the first, this and both later rules. The rules are stored
    // in the order of these calls, so keep that order.
    rule(Flavour::Normal, NetmailRule, {kAny, kAny, kAny, kAny}, {{2, 5020, kAny, kAny}});
    rule(Flavour::Crash, NetmailRule, {2, 5020, 52, 0}, {{2, 5020, 52, kAny}});
    rule(Flavour::Hold, FileRule, {2, 5020, 52, 0}, {{2, 5020, 52, kAny}});
    s.mypoints_flavour = Flavour::Hold;
    s.change_rules.push_back({Flavour::Crash, {2, 5020, 10, 0}});
    return s;
}

bool has_extension(const std::string& name, const char* const (&extensions)[7]) {
    // The last dot counts: "a.b.mo0" gives "MO0". A name without a dot has no extension and never
    // matches.
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = char(toupper(static_cast<unsigned char>(c)));
    // Only the name is turned to upper case, so the entries of the list must be in upper case to
    // match.
    for (const char* e : extensions)
        if (ext == e) return true;
    return false;
}

}  // namespace fuzz
