// Temporary node directory on Windows: the files of a node, for the unit
// tests of the Windows build. Runs of the program are not supported here:
// the end-to-end tests are built for POSIX only.
#include "support/node.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <windows.h>

namespace fs = std::filesystem;

namespace test {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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
// therefore the first process's id and a count: the parent hands its id
// down in the environment, and a child that re-runs one test counts its
// nodes in the same order.
int node_count = 0;

bool in_death_test_child(std::string& owner) {
    const std::string self = std::to_string(GetCurrentProcessId());
    const char* inherited = std::getenv("KIV_TEST_NODE_OWNER");
    if (inherited && *inherited && self != inherited) {
        owner = inherited;
        return true;
    }
    _putenv_s("KIV_TEST_NODE_OWNER", self.c_str());
    owner = self;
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

std::string TempNode::read(const std::string& relative) const { return read_file(path(relative)); }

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

std::vector<std::string> TempNode::list(const std::string& relative) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(relative.empty() ? dir_ : path(relative), ec))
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

Started TempNode::start(const std::vector<std::string>&, const std::vector<std::string>&, const std::string&, bool,
                        const std::string&) const {
    throw std::runtime_error("running kiv from a test is not supported on Windows");
}

RunResult TempNode::finish(Started&, int) const {
    throw std::runtime_error("running kiv from a test is not supported on Windows");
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
    write("config.kiv", "ADDRESS " + address + "\nNETMAIL " + dir_ + "/netmail\nOUTBOUND " + dir_ +
                            "/out\n" + extra);
    if (!exists("route.kiv")) write("route.kiv", "");
}

}  // namespace test
