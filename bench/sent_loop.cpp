// The floor of the comparison with crashmail: for each *.MSG in a folder,
// open it, read it, write the Sent bit of its attribute word back with one
// positioned write, and close it. No routing and no packets: the least any
// packer must do with a stored message.
//
//   kiv_sent_loop FOLDER      prints the number of messages marked
#include <cctype>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr off_t kAttributeOffset = 186;   // of the 190-byte header
constexpr unsigned kSent = 0x0008;

bool is_message_name(const char* name) {
    size_t n = std::strlen(name);
    return n > 4 && name[n - 4] == '.' && std::tolower(name[n - 3]) == 'm' && std::tolower(name[n - 2]) == 's' &&
           std::tolower(name[n - 1]) == 'g';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kiv_sent_loop FOLDER\n");
        return 2;
    }
    DIR* dir = ::opendir(argv[1]);
    if (!dir) {
        std::perror(argv[1]);
        return 1;
    }
    static unsigned char buffer[65536];
    const std::string folder = std::string(argv[1]) + "/";
    long marked = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_message_name(entry->d_name)) continue;
        int fd = ::open((folder + entry->d_name).c_str(), O_RDWR);
        if (fd < 0) continue;
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got >= 190) {
            unsigned attribute = buffer[kAttributeOffset] | buffer[kAttributeOffset + 1] << 8;
            attribute |= kSent;
            unsigned char word[2] = {static_cast<unsigned char>(attribute), static_cast<unsigned char>(attribute >> 8)};
            if (::pwrite(fd, word, sizeof word, kAttributeOffset) == sizeof word) ++marked;
        }
        ::close(fd);
    }
    ::closedir(dir);
    std::printf("%ld\n", marked);
    return 0;
}
