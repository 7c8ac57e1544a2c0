// Temporary node directory on Windows: the files of a node, for the unit
// tests of the Windows build. Runs of the program are not supported here:
// the end-to-end tests are built for POSIX only.
#include "support/node.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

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

TempNode::TempNode() {
    std::random_device seed;
    std::mt19937 random(seed());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = base / ("kiv-node-" + std::to_string(random() % 1000000000u));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            dir_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("no temporary directory could be created");
}

TempNode::~TempNode() {
    if (std::getenv("KIV_KEEP_NODES")) return;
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
