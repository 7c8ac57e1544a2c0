// binkd and crashmail as peers of kiv: configurations in temporary
// directories, processes bounded in time and stopped by their id.
#include "support/peers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// Callback for nftw, which ends its walk at the first nonzero result, so one entry that cannot be
// removed leaves the rest in place.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void spill(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // This one test covers a failed open as well, since writing to a stream that did not open
    // leaves it in the failed state.
    if (!out) throw std::runtime_error("cannot write " + path);
}

void make_dir(const std::string& path) {
    // An existing directory is accepted, which lets Mailer::send run repeatedly with the same work
    // directory.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("cannot create " + path);
}

// The program's full path: along PATH, then in the sbin folders that a
// non-root PATH often lacks (binkd lives in /usr/sbin).
std::string find_program(const std::string& name) {
    std::vector<std::string> dirs;
    const char* path = std::getenv("PATH");
    std::stringstream list(path ? path : "");
    std::string dir;
    while (std::getline(list, dir, ':'))
        if (!dir.empty()) dirs.push_back(dir);
    for (const char* extra : {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"}) dirs.push_back(extra);
    for (const auto& d : dirs) {
        std::string candidate = d + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // Empty means not found. peers_missing turns that into a reason, while the functions that
    // start a program throw.
    return "";
}

// binkd writes an address without a point when the point is 0.
std::string binkd_address(const Address& a) {
    // The domain must match the "domain fidonet" line that both configurations write. Zone 2, net
    // 5020, node 52 gives "2:5020/52@fidonet", and with point 3 "2:5020/52.3@fidonet".
    std::string s = std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
    if (a.point) s += "." + std::to_string(a.point);
    return s + "@fidonet";
}

}  // namespace

// Read from the kernel's table, so that no probe connection disturbs the
// server; a connection attempt only where that table is missing.
bool is_listening(int port) {
    std::ifstream tcp("/proc/net/tcp");
    if (!tcp) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
    }
    char wanted[16];
    // The kernel table shows the port as four upper-case hex digits after the address: 24554 is
    // looked for as ":5FEA".
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::string line;
    std::getline(tcp, line);  // column titles
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // 0A is the kernel's code for a listening socket; a mere connection on the same port has
        // another state. Only the port suffix is compared, so any local IPv4 address counts, and
        // the size test keeps size() - 5 from wrapping.
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
    }
    return false;
}

// Returns an empty string when both programs are found, otherwise the reasons joined by "; ", so
// that one message names both if both are absent.
std::string peers_missing() {
    std::string why;
    if (find_program("binkd").empty()) why += "binkd not found (Debian package binkd)";
    if (find_program("crashmail").empty()) why += std::string(why.empty() ? "" : "; ") + "crashmail not found (Debian package crashmail)";
    return why;
}

// The attribute word arrived_intact expects after the toss: bit 0x0100 cleared and bit 0x0008 set,
// the others as packed. 0x0101 becomes 0x0009.
uint16_t crashmail_attribute(uint16_t packed) { return uint16_t((packed & ~0x0100u) | 0x0008u); }

// ---------------------------------------------------------------- TempDir

TempDir::TempDir(const std::string& prefix) {
    // A TMPDIR that is set but empty is treated like an unset one; otherwise the directory would
    // be created in the root.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with its
    // own NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // Any value of the variable, even an empty one, keeps the directory for inspection. Otherwise
    // the walk below goes depth first, because a directory can be removed only when empty, and
    // does not follow symbolic links, so their targets stay untouched.
    if (std::getenv("KIV_KEEP_NODES")) return;
    ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// ---------------------------------------------------------------- Process

Process::Process(const std::vector<std::string>& argv, const std::string& output_path, const std::string& cwd) {
    if (argv.empty()) throw std::runtime_error("no program");
    // Opened in the parent, so a failure can be thrown and a relative path is taken from the
    // parent's directory, not from cwd. Appending keeps what an earlier process wrote to the same
    // file.
    int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot open " + output_path);
    // Built before the fork: if the test program has other threads, the child may make only
    // async-signal-safe calls until execv, which rules out allocating memory there. The pointers
    // refer to the strings in argv, which outlive the call.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Must be taken before the fork, as the child compares it with its parent id below.
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(out);
        throw std::runtime_error("fork failed");
    }
    // The child becomes leader of its own process group, whose id equals its pid. That lets stop()
    // reach the program and the children it started through -pid_, without hitting the test
    // program.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // A test program that dies without its destructors (a signal, the
        // ctest time limit) takes the peer with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, and then no death signal would come.
        // A changed parent id reveals this case.
        if (::getppid() != parent) ::_exit(125);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // Descriptors inherited from the test program, such as sockets or pipes, would otherwise
        // stay open as long as the peer runs. The copies on 0, 1 and 2 remain.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        // Failures in the child surface as ordinary exit statuses: 125 for a lost parent, 126 for
        // a bad directory, 127 for a program that cannot be run. _exit leaves the buffers and exit
        // handlers copied from the parent alone.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also here, so that the group exists before any stop
    ::close(out);
}

// Leaving the scope ends the whole group and reaps the leader; after an earlier stop() this does
// nothing more.
Process::~Process() { stop(); }

bool Process::running() {
    if (reaped_) return false;
    siginfo_t info{};
    // Look without reaping: while the leader is unreaped its id cannot be
    // reused, so signalling its group stays safe.
    if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    // With WNOHANG, waitid succeeds even when nothing has ended, and si_pid is then 0. That is why
    // info starts zeroed.
    return info.si_pid == 0;
}

// Polls until the leader ends or the time is up. A time-out returns -1 and leaves the process
// running, and a death by signal also gives -1, so callers ask running() to tell the two apart.
int Process::wait(double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (running()) {
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The leader has ended but is not yet reaped. stop() kills children left in the group, reaps
    // the leader and supplies its status.
    return stop();
}

int Process::stop() {
    // Once the leader is reaped its id may belong to another process, so nothing may be signalled
    // any more and the stored status is returned.
    if (reaped_) return status_;
    // SIGTERM gives the group up to three seconds to end in order; a leader that has already ended
    // skips the wait.
    if (running()) {
        ::kill(-pid_, SIGTERM);
        auto deadline = Clock::now() + std::chrono::seconds(3);
        while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever is left of the group (session children of binkd) ends now,
    // while the unreaped leader still holds the group's id.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // A signal can interrupt waitpid. Without the retry, status would keep its initial 0 and read
    // as a clean exit.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // Only a normal exit has a status to report; an end by signal becomes -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
}

Outcome run_bounded(const std::vector<std::string>& argv, double seconds, const std::string& cwd) {
    TempDir scratch("kiv-run");
    std::string output = scratch.path("output");
    Outcome result;
    {
        // The inner block ends the process before the output file is read, so that nothing in its
        // group is still writing.
        Process p(argv, output, cwd);
        result.status = p.wait(seconds);
        // -1 may also mean death by signal, so only a process that still runs counts as timed out.
        // The result of stop() is dropped and the status stays -1.
        if (result.status == -1 && p.running()) {
            result.timed_out = true;
            p.stop();
        }
    }
    // The text must be copied now, since scratch removes its directory on return.
    result.output = read_file(output);
    return result;
}

int free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname then tells which port it took. The socket is
    // closed before returning, so the port is free but not reserved.
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(sa.sin_port);
}

// ---------------------------------------------------------------- stored messages

bool parse_stored_message(const std::string& data, TossedMessage& out) {
    // The fixed header takes 190 bytes, so this one check covers the fixed offsets below. On
    // failure out is left as it was.
    if (data.size() < 190) return false;
    auto field = [&](size_t offset, size_t width) {
        std::string s = data.substr(offset, width);
        // Without a NUL, find returns npos and the full width is kept, so a completely filled
        // field is read whole.
        return s.substr(0, s.find('\0'));
    };
    auto u16 = [&](size_t offset) {
        return uint16_t(uint8_t(data[offset]) | uint8_t(data[offset + 1]) << 8);
    };
    auto i16 = [&](size_t offset) { return int(int16_t(u16(offset))); };
    out.from_name = field(0, 36);
    out.to_name = field(36, 36);
    out.subject = field(72, 72);
    out.date = field(144, 20);
    // Mind the changing order: nodes are stored destination first, nets origin first. Swapping one
    // pair would mix up the two addresses.
    out.dest.node = i16(166);
    out.orig.node = i16(168);
    out.orig.net = i16(172);
    out.dest.net = i16(174);
    // crashmail keeps zones and points in the fields of the two dates, in the
    // order destination zone, origin zone, destination point, origin point.
    out.dest.zone = i16(176);
    out.orig.zone = i16(178);
    out.dest.point = i16(180);
    out.orig.point = i16(182);
    out.attribute = u16(186);
    // The text runs to the first NUL or, if there is none, to the end of the data.
    std::string text = data.substr(190);
    out.text = text.substr(0, text.find('\0'));
    return true;
}

// ---------------------------------------------------------------- RemoteNode

RemoteNode::RemoteNode(std::vector<Address> akas, Address caller, std::string password)
    : akas_(std::move(akas)), caller_(caller), password_(std::move(password)), dir_("kiv-remote") {
    // write_configs takes the first address as the main one, so the list must not be empty.
    if (akas_.empty()) throw std::runtime_error("a remote node needs an address");
    // Created before binkd starts, because both configurations point into these directories.
    for (const char* sub : {"in", "in-unprotected", "out", "netmail", "bad", "tmp"}) make_dir(dir_.path(sub));
    // Returns only once binkd is listening. If it throws, the members already built are destroyed,
    // and dir_ cleans up after itself.
    start_binkd();
}

RemoteNode::~RemoteNode() = default;

void RemoteNode::write_configs() const {
    // port_ must be set before this runs, which is why start_binkd calls it again for each
    // attempt.
    const Address& main = akas_.front();
    std::ostringstream b;
    b << "domain fidonet " << dir_.path("out") << " " << main.zone << "\n";
    b << "address";
    for (const auto& a : akas_) b << " " << binkd_address(a);
    b << "\nsysname \"Interop node B\"\nsysop \"Sysop B\"\nlocation \"127.0.0.1\"\nnodeinfo TCP,BINKP\n";
    b << "listen 127.0.0.1:" << port_ << "\n";
    b << "inbound " << inbound() << "\n";
    // Files of a session without the password stay apart from the toss.
    b << "inbound-nonsecure " << dir_.path("in-unprotected") << "\n";
    b << "log " << dir_.path("binkd.log") << "\nloglevel 4\nconlog 0\n";
    // Ties the caller's address to the password. Mailer::send writes the remote's password beside
    // each of its addresses, so the two sides agree.
    b << "node " << binkd_address(caller_) << " - " << password_ << "\n";
    spill(dir_.path("binkd.cfg"), b.str());

    std::ostringstream c;
    c << "SYSOP \"Sysop B\"\n";
    c << "LOGFILE \"" << dir_.path("crashmail.log") << "\"\nLOGLEVEL 5\n";
    c << "DUPEFILE \"" << dir_.path("dupes") << "\" 200\nDUPEMODE IGNORE\nLOOPMODE IGNORE\n";
    c << "DEFAULTZONE " << main.zone << "\n";
    c << "INBOUND \"" << inbound() << "\"\n";
    c << "OUTBOUND \"" << dir_.path("out") << "\"\n";
    c << "TEMPDIR \"" << dir_.path("tmp") << "\"\nCREATEPKTDIR \"" << dir_.path("tmp") << "\"\n";
    c << "PACKETDIR \"" << dir_.path("out") << "\"\n";
    c << "STATSFILE \"" << dir_.path("crashmail.stats") << "\"\n";
    // Import every netmail, also one with an empty text, instead of routing it.
    c << "NOROUTE\nIMPORTEMPTYNETMAIL\n";
    for (const auto& a : akas_) c << "AKA " << a.text() << "\nDOMAIN \"FidoNet\"\n";
    c << "NETMAIL \"NETMAIL\" " << main.text() << " MSG \"" << netmail_dir() << "\"\n";
    // The folder that bad_mail() lists; KivLink::toss fails if anything lands in it.
    c << "AREA \"BAD\" " << main.text() << " MSG \"" << bad_dir() << "\"\n";
    spill(dir_.path("crashmail.prefs"), c.str());
}

void RemoteNode::start_binkd() {
    std::string binkd = find_program("binkd");
    if (binkd.empty()) throw std::runtime_error("binkd is not installed");
    // The port may be taken between probing and binding: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_tcp_port();
        write_configs();
        binkd_ = std::make_unique<Process>(std::vector<std::string>{binkd, "-s", dir_.path("binkd.cfg")},
                                           dir_.path("binkd.out"), dir_.path());
        auto deadline = Clock::now() + std::chrono::seconds(10);
        // The wait is cut short when binkd ends by itself, for instance because its port was
        // taken, and the next attempt uses a new port. At worst each attempt waits the full 10
        // seconds.
        while (Clock::now() < deadline && binkd_->running()) {
            if (is_listening(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Stops a binkd that runs without listening before the next attempt rewrites the
        // configuration.
        binkd_.reset();
    }
    throw std::runtime_error("binkd did not listen on 127.0.0.1; its log:\n" + binkd_log() +
                             read_file(dir_.path("binkd.out")));
}

std::vector<std::string> RemoteNode::inbound_files() const {
    std::vector<std::string> files;
    for (const auto& name : sorted_entries(inbound())) {
        struct stat st;
        // An entry that disappears between listing and stat is skipped, and so are directories.
        if (::stat((inbound() + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(name);
    }
    return files;
}

std::string RemoteNode::read_inbound(const std::string& name) const { return read_file(inbound() + "/" + name); }

Outcome RemoteNode::toss() {
    std::string crashmail = find_program("crashmail");
    if (crashmail.empty()) throw std::runtime_error("crashmail is not installed");
    // Works on what lies in the inbound at this moment, so a delivery must have ended before. The
    // run is limited to 30 seconds.
    return run_bounded({crashmail, "SETTINGS", dir_.path("crashmail.prefs"), "TOSS"}, 30, dir_.path());
}

std::vector<TossedMessage> RemoteNode::netmail() const {
    std::vector<std::pair<long, std::string>> numbered;
    for (const auto& name : sorted_entries(netmail_dir())) {
        // Requires at least one character before ".msg"; the size test also keeps size() - 4 from
        // wrapping.
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".msg") != 0) continue;
        // strtol stops at the dot, so the list sorts by number: 2.msg comes before 10.msg, which
        // an order by name would reverse. A name without leading digits counts as 0.
        numbered.emplace_back(std::strtol(name.c_str(), nullptr, 10), name);
    }
    std::sort(numbered.begin(), numbered.end());
    std::vector<TossedMessage> messages;
    for (const auto& [number, name] : numbered) {
        TossedMessage m;
        // A file too short for the header is left out without an error; all_arrived then notices
        // the missing message.
        if (!parse_stored_message(read_file(netmail_dir() + "/" + name), m)) continue;
        m.file = name;
        messages.push_back(std::move(m));
    }
    return messages;
}

std::vector<std::string> RemoteNode::bad_mail() const { return sorted_entries(bad_dir()); }

std::string RemoteNode::binkd_log() const { return read_file(dir_.path("binkd.log")); }
std::string RemoteNode::crashmail_log() const { return read_file(dir_.path("crashmail.log")); }

// ---------------------------------------------------------------- Mailer

Mailer::Mailer(std::string work_dir, Address address, std::string outbound)
    : work_dir_(std::move(work_dir)), address_(address), outbound_(std::move(outbound)) {}

Outcome Mailer::send(const RemoteNode& remote, double seconds) {
    std::string binkd = find_program("binkd");
    if (binkd.empty()) throw std::runtime_error("binkd is not installed");
    make_dir(work_dir_);
    make_dir(work_dir_ + "/in");
    std::ostringstream b;
    b << "domain fidonet " << outbound_ << " " << address_.zone << "\n";
    b << "address " << binkd_address(address_) << "\n";
    b << "sysname \"Interop node A\"\nsysop \"Sysop A\"\nlocation \"127.0.0.1\"\nnodeinfo TCP,BINKP\n";
    // Both kinds of session share one folder here, unlike on the remote node, where mail without
    // the password is kept apart.
    b << "inbound " << work_dir_ << "/in\ninbound-nonsecure " << work_dir_ << "/in\n";
    b << "log " << work_dir_ << "/binkd.log\nloglevel 4\nconlog 0\n";
    // One session at a time, and a quick end once the queue is empty.
    b << "maxclients 1\ncall-delay 1\nrescan-delay 1\n";
    // Each address of the remote gets its own line with the same host and port, so mail for any of
    // them reaches the one binkd.
    for (const auto& a : remote.akas())
        b << "node " << binkd_address(a) << " 127.0.0.1:" << remote.port() << " " << remote.password() << "\n";
    spill(work_dir_ + "/binkd.cfg", b.str());

    Outcome result;
    {
        Process p({binkd, "-p", work_dir_ + "/binkd.cfg"}, work_dir_ + "/binkd.out", work_dir_);
        result.status = p.wait(seconds);
        // As in run_bounded, -1 counts as a time-out only while the process is still running.
        if (result.status == -1 && p.running()) {
            result.timed_out = true;
            p.stop();
        }
    }
    // Read after the inner block, when binkd is gone. binkd.out is opened for appending in a
    // directory that stays, so a second send also returns the output of the first.
    result.output = read_file(work_dir_ + "/binkd.out") + log();
    return result;
}

std::string Mailer::log() const { return read_file(work_dir_ + "/binkd.log"); }

// ---------------------------------------------------------------- KivLink

namespace {

// Files under dir, relative to root, depth first, sorted.
void collect_files(const std::string& root, const std::string& relative, std::vector<std::string>& out) {
    for (const auto& name : sorted_entries(root + "/" + relative)) {
        // Paths keep the starting folder: relative "out" and name "a" give "out/a". Empty
        // directories leave no trace in the list.
        std::string rel = relative + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link to a directory is listed as an entry and
        // not entered.
        if (::lstat((root + "/" + rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            collect_files(root, rel, out);
        else
            out.push_back(rel);
    }
}

std::string escaped(const std::string& s) {
    std::string q = "\"";
    for (unsigned char c : s) {
        char buffer[8];
        // Only CR has a short form here; an LF shows as \x0A.
        if (c == '\r')
            q += "\\r";
        else if (c < 0x20 || c >= 0x7f) {
            std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
            q += buffer;
        } else
            q += char(c);
    }
    return q + "\"";
}

}  // namespace

SentNetmail netmail(const Address& from, const Address& to, uint16_t attribute, const std::string& subject,
                    const std::string& body) {
    SentNetmail s;
    s.orig = from;
    s.dest = to;
    StoredMessage& m = s.message;
    m.from = "Sysop A";
    m.to = "Sysop B";
    m.subject = subject;
    // The stored fields have 16 bits, while the Address kept in orig and dest retains the full
    // values for the later comparison.
    m.orig_net = int16_t(from.net);
    m.orig_node = int16_t(from.node);
    m.dest_net = int16_t(to.net);
    m.dest_node = int16_t(to.node);
    m.attribute = attribute;
    auto node_text = [](const Address& a) {
        return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
    };
    m.text.clear();
    // The header fields set above hold only net and node, so zones and points travel in control
    // lines, each added only when needed. Mail from 2:5020/52.3 to 2:5020/1 gets the origin point
    // line alone. The INTL line takes the destination first and addresses without points.
    if (from.zone != to.zone) m.text += intl_line(node_text(to), node_text(from));
    if (from.point) m.text += fmpt_line(from.point);
    if (to.point) m.text += topt_line(to.point);
    // The serial is the same in each message built here, so messages from one address share their
    // MSGID. all_arrived therefore tells them apart by subject.
    m.text += "\x01MSGID: " + from.text() + " 6789abcd\r";
    m.text += body;
    return s;
}

KivLink::KivLink(Address a, std::vector<Address> b_akas, const std::string& route, const std::string& config_extra)
    : address_(a), remote_(std::move(b_akas), a), mailer_(node_.path("mailer"), a, node_.path("out")) {
    // mailer_ was given node_'s "out" directory as its outbound, so what kiv writes there is what
    // binkd sends. A test goes through post, run_kiv, deliver and toss in that order, then checks
    // with all_arrived.
    node_.write("route.kiv", route);
    node_.write_basic_config(config_extra, a.text());
}

void KivLink::post(const StoredMessage& message) {
    // The counter gives each message its own file name, so a later post does not overwrite an
    // earlier one.
    write_message(node_, "netmail/" + std::to_string(next_message_++) + ".msg", message);
}

::testing::AssertionResult KivLink::run_kiv() {
    // The clock is read on both sides of the run because kiv's Via line carries a time that the
    // test cannot know exactly.
    std::time_t start = std::time(nullptr);
    RunResult r = node_.run();
    std::time_t end = std::time(nullptr);
    // 0 stands for no run yet. The start of the first run is kept while the end moves on with each
    // run, so via_lines covers them all.
    if (first_run_ == 0) first_run_ = start;
    last_run_end_ = end;
    // Stored before the status is checked, so that both this failure and a later one in
    // all_arrived can show it. Only the latest run is kept.
    last_run_ = r.out + r.err + "\n--- kiv.log\n" + node_.read("kiv.log");
    if (r.status != 0) return ::testing::AssertionFailure() << "kiv ended with status " << r.status << "\n" << last_run_;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult KivLink::deliver() {
    // Sends what run_kiv left in the outbound. At B the mail is then just files in the inbound;
    // toss() makes messages of them.
    Outcome o = mailer_.send(remote_);
    if (o.timed_out)
        return ::testing::AssertionFailure() << "binkd at A did not end in time\n" << o.output << "\n--- binkd at B\n"
                                             << remote_.binkd_log();
    if (o.status != 0) return ::testing::AssertionFailure() << "binkd at A ended with status " << o.status << "\n" << o.output;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult KivLink::toss() {
    Outcome o = remote_.toss();
    if (o.timed_out || o.status != 0)
        return ::testing::AssertionFailure() << "crashmail failed (status " << o.status << ")\n" << o.output;
    // An exit status of 0 is not enough, as mail may still have gone to the bad-mail folder.
    if (!remote_.bad_mail().empty())
        return ::testing::AssertionFailure() << "crashmail put mail into its bad-mail folder\n" << remote_.crashmail_log();
    return ::testing::AssertionSuccess();
}

std::vector<std::string> KivLink::via_lines() const {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::vector<std::string> lines;
    // Starts at the full minute, since the Via line has no seconds. A run from 12:00:50 to
    // 12:01:10 yields 12:00 and 12:01; counting from 12:00:50 in steps of 60 would miss 12:01.
    // With two forms of the year that makes four lines.
    for (std::time_t t = first_run_ - first_run_ % 60; t <= last_run_end_; t += 60) {
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        // The year in full or as its last two digits: either is kiv's.
        for (int year : {tm.tm_year + 1900, tm.tm_year % 100}) {
            char buffer[128];
            // The point is written even when 0, unlike in binkd_address. The day is padded with a
            // blank to two places and the hour is not padded: 9:05, not 09:05.
            std::snprintf(buffer, sizeof buffer, "\x01Via Kiv v0.93k/LNX at %d:%d/%d.%d, %s %2d %s %d %d:%02d UTC",
                          address_.zone, address_.net, address_.node, address_.point, days[tm.tm_wday], tm.tm_mday,
                          months[tm.tm_mon], year, tm.tm_hour, tm.tm_min);
            lines.push_back(buffer);
        }
    }
    return lines;
}

::testing::AssertionResult KivLink::arrived_intact(const SentNetmail& sent, const TossedMessage& got) const {
    const StoredMessage& m = sent.message;
    // Differences are gathered instead of stopping at the first, so one failure shows them all; an
    // empty diff means intact.
    std::ostringstream diff;
    auto check = [&](const char* what, const std::string& want, const std::string& have) {
        if (want != have) diff << "\n  " << what << ": want " << escaped(want) << ", got " << escaped(have);
    };
    check("from", m.from, got.from_name);
    check("to", m.to, got.to_name);
    // A subject set in SentNetmail is the one expected at B and takes precedence over the one
    // written to the message.
    check("subject", sent.subject.empty() ? m.subject : sent.subject, got.subject);
    check("date", m.date, got.date);
    check("origin", sent.orig.text(), got.orig.text());
    check("destination", sent.dest.text(), got.dest.text());
    if (got.attribute != crashmail_attribute(m.attribute))
        diff << "\n  attributes: want 0x" << std::hex << crashmail_attribute(m.attribute) << ", got 0x" << got.attribute
             << std::dec;
    // The text as written, a CR where it lacked one, kiv's Via line, and the
    // CR crashmail ends a text with.
    std::string body = m.text.substr(0, m.text.find('\0'));
    // An empty text gets no CR, so the Via line is then expected at its very start.
    if (!body.empty() && body.back() != '\r') body += '\r';
    // The exact minute of packing is unknown, so the text may match any one of the candidate
    // lines, but body and line ends must match byte for byte.
    bool text_ok = false;
    for (const auto& via : via_lines())
        if (got.text == body + via + "\r") text_ok = true;
    if (!text_ok) {
        diff << "\n  text: want " << escaped(body) << " + one of";
        for (const auto& via : via_lines()) diff << " " << escaped(via + "\r");
        diff << "\n        got  " << escaped(got.text);
    }
    if (diff.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got.file << " differs from what A wrote:" << diff.str();
}

::testing::AssertionResult KivLink::all_arrived(const std::vector<SentNetmail>& sent) const {
    std::vector<TossedMessage> tossed = remote_.netmail();
    std::ostringstream problems;
    for (const auto& s : sent) {
        // Messages are paired by subject, so subjects within sent must be unique; two equal ones
        // would both be reported as tossed twice.
        const std::string subject = s.subject.empty() ? s.message.subject : s.subject;
        std::vector<const TossedMessage*> found;
        for (const auto& t : tossed)
            if (t.subject == subject) found.push_back(&t);
        // None found means lost, several mean duplicated; in neither case is there a single
        // message to compare.
        if (found.size() != 1) {
            problems << "\n" << escaped(subject) << " tossed " << found.size() << " times";
            continue;
        }
        auto intact = arrived_intact(s, *found.front());
        if (!intact) problems << "\n" << intact.message();
    }
    // Catches messages with subjects that were not sent, which the loop above does not see.
    if (tossed.size() != sent.size()) {
        problems << "\n" << tossed.size() << " messages tossed, " << sent.size() << " sent:";
        for (const auto& t : tossed) problems << " " << escaped(t.subject);
    }
    if (problems.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "netmail at B:" << problems.str() << "\n--- crashmail log\n"
                                         << remote_.crashmail_log() << "--- binkd log at B\n" << remote_.binkd_log()
                                         << "--- kiv\n" << last_run_;
}

std::vector<std::string> KivLink::outbound_files() const {
    std::vector<std::string> files;
    for (const auto& name : sorted_entries(node_.dir())) {
        // Takes "out" itself and names such as "out.002", but not "outer". rfind with position 0
        // tests only the start of the name.
        if (name != "out" && name.rfind("out.", 0) != 0) continue;
        collect_files(node_.dir(), name, files);
    }
    return files;
}

}  // namespace test
