// Real FidoNet peers for interop tests: binkd carries an outbound from node A
// to node B over 127.0.0.1, crashmail tosses what arrived at B into a *.MSG
// netmail folder. Every process the harness starts is bounded in time and
// stopped by its process id when its owner goes out of scope.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test {

// A 4D FidoNet address in test code.
struct Address {
    int zone = 0, net = 0, node = 0, point = 0;
    bool operator==(const Address&) const = default;
    std::string text() const;  // "2:5020/52.0"
};

// "" when binkd and crashmail are installed here, otherwise why the interop
// tests cannot run.
std::string peers_missing();

// Skips the calling test, with the reason, when the peers are not installed.
#define SKIP_WITHOUT_PEERS()                                                     \
    do {                                                                         \
        std::string why_ = ::test::peers_missing();                              \
        if (!why_.empty()) GTEST_SKIP() << "interop peers not installed: " << why_; \
    } while (0)

// A temporary directory, removed with everything in it (unless the
// environment variable KIV_KEEP_NODES is set).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kiv-peer");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string path(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

// A program started in a process group of its own, its output written to a
// file. Destruction stops the whole group (SIGTERM, then SIGKILL) and reaps it.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& output_path, const std::string& cwd = "");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits at most `seconds` for the end; the exit status, or -1 when the
    // process still runs (or ended by a signal).
    int wait(double seconds);
    // Stops the process group and reaps the process; the exit status or -1.
    int stop();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// What a bounded run of a program gave.
struct Outcome {
    int status = -1;         // exit status, -1 after a signal or a timeout
    bool timed_out = false;  // killed because it did not end in time
    std::string output;      // standard output and error together
};

// Runs a program to its end, killed after `seconds`.
Outcome run_bounded(const std::vector<std::string>& argv, double seconds, const std::string& cwd = "");

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0).
int free_tcp_port();
// True while a server listens on 127.0.0.1:port.
bool is_listening(int port);

// A netmail message as crashmail tossed it into the netmail folder.
struct TossedMessage {
    std::string file;  // "2.msg"
    std::string from_name, to_name, subject, date;
    Address orig, dest;   // net and node from the header, zone and point from the fields crashmail fills
    uint16_t attribute = 0;
    std::string text;     // the text up to its NUL
};

// Decodes a stored message (190-byte header, then the text).
bool parse_stored_message(const std::string& data, TossedMessage& out);

// The attribute word crashmail stores for a packed message's attributes: it
// clears Local (the mail came from elsewhere) and sets Sent (so that its own
// export leaves the message alone).
uint16_t crashmail_attribute(uint16_t packed);

// Node B: binkd listening on 127.0.0.1 with B's addresses, and crashmail
// configured for the same addresses with a netmail folder in MSG format.
// Everything lives in a temporary directory of its own.
class RemoteNode {
public:
    // akas: B's addresses (the first is the main one); caller: node A, whose
    // sessions are protected by `password`.
    RemoteNode(std::vector<Address> akas, Address caller, std::string password = "interop");
    ~RemoteNode();

    const std::vector<Address>& akas() const { return akas_; }
    const std::string& password() const { return password_; }
    int port() const { return port_; }
    std::string dir() const { return dir_.path(); }
    std::string inbound() const { return dir_.path("in"); }
    std::string netmail_dir() const { return dir_.path("netmail"); }
    std::string bad_dir() const { return dir_.path("bad"); }

    // Files that arrived in the inbound, sorted by name.
    std::vector<std::string> inbound_files() const;
    std::string read_inbound(const std::string& name) const;

    // Tosses the inbound with crashmail (bounded in time).
    Outcome toss();
    // Messages of the netmail folder, in the order of their numbers.
    std::vector<TossedMessage> netmail() const;
    // Names of the files in the bad-mail folder.
    std::vector<std::string> bad_mail() const;

    std::string binkd_log() const;
    std::string crashmail_log() const;

private:
    void write_configs() const;
    void start_binkd();

    std::vector<Address> akas_;
    Address caller_;
    std::string password_;
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> binkd_;
};

// Node A's mailer: binkd as a client over A's BSO outbound, calling every
// address of a RemoteNode at 127.0.0.1.
class Mailer {
public:
    // work_dir: where the mailer's configuration, log and inbound lie.
    // outbound: A's BSO outbound root (zone directories are outbound.zzz).
    Mailer(std::string work_dir, Address address, std::string outbound);

    // Sends what waits in the outbound for the remote's addresses: binkd runs
    // in poll mode until its queue is empty, at most `seconds`.
    Outcome send(const RemoteNode& remote, double seconds = 30);
    std::string log() const;

private:
    std::string work_dir_;
    Address address_;
    std::string outbound_;
};

// A message of a hand-written packet (harness self-test only).
struct HandMessage {
    Address orig, dest;
    uint16_t attribute = 0;
    std::string date = "16 Dec 26  10:00:00";
    std::string to_name, from_name, subject, text;
};

// A type 2+ packet with the given messages (two zero bytes at the end).
std::string hand_packet(const Address& orig, const Address& dest, const std::vector<HandMessage>& messages);

}  // namespace test
