// The parts of TempNode that are the same on every system: runs that wait
// for their end, the basic configuration and whole-file reads. node.cpp and
// node_win32.cpp start the program and keep the node's files.
#include "support/node.h"

#include <fstream>
#include <sstream>

namespace test {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string TempNode::read(const std::string& relative) const { return read_file(path(relative)); }

std::vector<std::string> TempNode::list(const std::string& relative) const {
    return sorted_entries(relative.empty() ? dir_ : path(relative));
}

RunResult TempNode::run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& fake_time, bool unset_tz) const {
    Started started = start(args, env, fake_time, unset_tz);
    return finish(started);
}

RunResult TempNode::run_in(const std::string& cwd, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) const {
    Started started = start(args, env, "", false, cwd);
    return finish(started);
}

void TempNode::write_basic_config(const std::string& extra, const std::string& address) const {
    mkdir("netmail");
    mkdir("out");
    write("config.kiv", "ADDRESS " + address + "\nNETMAIL " + path("netmail") + "\nOUTBOUND " + path("out") + "\n" +
                            extra);
    if (!exists("route.kiv")) write("route.kiv", "");
}

}  // namespace test
