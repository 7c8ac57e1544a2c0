// Real FidoNet peers for interop tests: binkd carries an outbound from node A
// to node B over 127.0.0.1, crashmail tosses what arrived at B into a *.MSG
// netmail folder. Every process the harness starts is bounded in time and
// stopped by its process id when its owner goes out of scope.
#pragma once

#include <cstdint>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/message.h"
#include "support/node.h"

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
// file. Destruction stops the whole group (SIGTERM, then SIGKILL) and reaps it;
// the program also gets SIGTERM when the test program dies without cleaning up.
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

// ---------------------------------------------------------------- kiv between the peers

// A netmail written at node A, and what crashmail must report when it
// arrives at node B.
struct SentNetmail {
    StoredMessage message;  // as written into A's netmail folder
    Address orig, dest;     // the 4D addresses it carries (header and kludges)
    std::string subject;    // the subject as it arrives ("" for unchanged)
};

// Attribute bits of stored and packed messages.
enum : uint16_t {
    kPvt = 0x0001, kCrash = 0x0002, kFileAttached = 0x0010, kKillSent = 0x0080,
    kLocal = 0x0100, kHold = 0x0200, kFileRequest = 0x0800, kReturnReceiptRequest = 0x1000,
};

// A netmail from `from` to `to` as a sysop's editor writes it: names,
// header, an INTL kludge when the zones differ, FMPT and TOPT for points, a
// MSGID, then the body.
SentNetmail netmail(const Address& from, const Address& to, uint16_t attribute, const std::string& subject,
                    const std::string& body);

// Node A running kiv (a TempNode with config.kiv and route.kiv), its mailer,
// and node B with its addresses.
class KivLink {
public:
    KivLink(Address a, std::vector<Address> b_akas, const std::string& route, const std::string& config_extra = "");

    TempNode& node() { return node_; }
    RemoteNode& remote() { return remote_; }
    const Address& address() const { return address_; }

    // Writes the message as the next N.msg of A's netmail folder.
    void post(const StoredMessage& message);
    // Runs kiv at A (exit status 0 expected); remembers when, for the Via lines.
    ::testing::AssertionResult run_kiv();
    // binkd carries A's outbound to B (ends in time, status 0).
    ::testing::AssertionResult deliver();
    // crashmail tosses B's inbound (status 0, nothing in the bad-mail folder).
    ::testing::AssertionResult toss();

    // The message arrived at B as written at A: names, addresses, subject,
    // date, attributes as crashmail stores them, and the text followed by
    // exactly one Via line of kiv from one of its runs.
    ::testing::AssertionResult arrived_intact(const SentNetmail& sent, const TossedMessage& got) const;
    // Every sent message tossed at B exactly once (matched by subject), intact,
    // and nothing else tossed.
    ::testing::AssertionResult all_arrived(const std::vector<SentNetmail>& sent) const;

    // The Via lines kiv may have written (one per minute of its runs).
    std::vector<std::string> via_lines() const;
    // Names of the files in A's outbound tree, relative to the node
    // ("out/139c0034.out", "out.003/0280000a.out"), sorted.
    std::vector<std::string> outbound_files() const;
    std::string last_kiv_output() const { return last_run_; }

private:
    Address address_;
    TempNode node_;
    RemoteNode remote_;
    Mailer mailer_;
    int next_message_ = 1;
    std::time_t first_run_ = 0, last_run_end_ = 0;
    std::string last_run_;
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
