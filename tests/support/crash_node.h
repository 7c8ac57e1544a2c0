// A node with mail of every kind for the tests that stop kiv in the middle
// of a run (a kill, a full disk, a power cut) and start it again: routed
// transit mail, crash mail to nodes and a point, file attaches, mail for a
// node whose mailer holds its flag, and packets that wait in the outbound.
// problems() lists what is wrong once kiv has finished the work.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/message.h"
#include "support/node.h"

namespace test {

// The flag of the mailer that is busy with 2:5040/7 throughout.
constexpr const char* kCrashNodeMailerFlag = "out/13b00007.bsy";

struct CrashNode {
    TempNode node;
    std::set<std::string> ids;        // every message id ("ID 3", "ID w01")
    std::set<std::string> attached;   // every attached file

    CrashNode();

    // What is wrong with the node after kiv finished, one line each: a
    // message missing or packed more than once (and where), a packet that
    // is not whole, an attach listed other than once, a flag, marker,
    // spool or progress file left, a stored message not marked Sent.
    // None when all is well.
    std::vector<std::string> problems() const;
};

// Every file below dir (relative to the node; "" for the node), with its
// path relative to the node, folders descended into.
void list_tree(const TempNode& node, const std::string& dir, std::vector<std::string>& out);

// The id line "ID n" of a message text, "?" when it has none.
std::string message_id(const std::string& text);

// A stored message with id n in its text, from 2:5020/1 to 2:zone_net/node
// (and the point, when not 0).
StoredMessage crash_node_message(int id, int zone_net, int node, uint16_t attribute, int point = 0);

}  // namespace test
