// Writes into the folder it is given through each path that the power-cut
// recorder must see: buffered and unbuffered stdio, a stream in append
// mode, an open that truncates, positioned and gathered writes, a
// truncation, renames (renameat2 by number too), links, deletes, a
// folder, a file made by mknod, and a stream left open at exit. The
// recorder's test compares what it logged with what this leaves.
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2 || ::chdir(argv[1]) != 0) return 2;
    // Buffered: nothing reaches the file before the flush.
    FILE* a = std::fopen("a.txt", "wb");
    std::fwrite("hello ", 1, 6, a);
    std::fprintf(a, "%d\n", 42);
    std::fflush(a);
    ::fdatasync(fileno(a));
    std::fputs("tail", a);
    std::fclose(a);
    // Unbuffered: each call is a write of its own.
    FILE* s = std::fopen("s.bin", "wb");
    std::setvbuf(s, nullptr, _IONBF, 0);
    std::fwrite("unbuffered", 1, 10, s);
    std::fclose(s);
    // Descriptor writes, synced, then changed again.
    int fd = ::open("p.bin", O_CREAT | O_WRONLY, 0644);
    (void)!::pwrite(fd, "0123456789", 10, 0);
    struct iovec pieces[2] = {{const_cast<char*>("abc"), 3}, {const_cast<char*>("def"), 3}};
    (void)!::pwritev(fd, pieces, 2, 10);
    ::fsync(fd);
    (void)!::pwrite(fd, "AB", 2, 2);
    (void)!::ftruncate(fd, 8);
    ::close(fd);
    // Names.
    ::rename("s.bin", "t.bin");
    ::link("t.bin", "u.bin");
    ::unlink("t.bin");
    ::mkdir("d", 0755);
    ::syscall(SYS_renameat2, AT_FDCWD, "u.bin", AT_FDCWD, "d/u.bin", 1 /* RENAME_NOREPLACE */);
    // An overwrite in place through a stream opened for update.
    a = std::fopen("a.txt", "r+b");
    ::fseeko(a, 0, SEEK_SET);
    std::fputc('H', a);
    std::fclose(a);
    // An open that truncates a file with content.
    FILE* w = std::fopen("w.txt", "wb");
    std::fputs("first", w);
    std::fclose(w);
    w = std::fopen("w.txt", "wb");
    std::fputs("second", w);
    std::fclose(w);
    // Appends.
    for (int i = 0; i < 2; ++i) {
        FILE* l = std::fopen("log.txt", "a");
        std::fprintf(l, "line %d\n", i);
        std::fclose(l);
    }
    ::mknod("e.flag", S_IFREG | 0644, 0);
    // Left open: glibc flushes it at exit.
    FILE* o = std::fopen("open.txt", "wb");
    std::fputs("left open", o);
    return 0;
}
