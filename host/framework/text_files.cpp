// Small helpers for files and texts that come from the user: opening without
// hanging on a FIFO, and echoing a name or value in a message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "kelHost.h"

namespace {

// Makes control bytes visible, so a line break in a name shows as \x0a and cannot split a message.
// Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable; c must be unsigned for that
// comparison to hold.
std::string Escaped(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        }
    }
    return out;
}

const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a plain file";
}

}  // namespace

// The limit counts bytes before escaping. With a limit of 40, a text of 100 bytes gives its first
// 20, "...", its last 20 and " (100 bytes)".
std::string kelEcho(const std::string& text, size_t limit)
{
    if (text.size() <= limit) return Escaped(text);
    const size_t half = limit / 2;
    return Escaped(text.substr(0, half)) + "..." + Escaped(text.substr(text.size() - half)) + " (" +
           std::to_string(text.size()) + " bytes)";
}

// Returns a descriptor the caller must close, or -1 with the reason in why, which may be null. The
// reason leaves out the path.
int kelOpenRegularFile(const std::string& path, std::string* why)
{
    auto fail = [&](const std::string& reason) {
        if (why) *why = reason;
        return -1;
    };
    // c_str() would end at the NUL, and open would act on a shorter name.
    if (path.find('\0') != std::string::npos) return fail("the name holds a NUL byte");
    // Without O_NONBLOCK, opening a FIFO waits for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(std::string("cannot be opened (") + std::strerror(errno) + ")");
    struct stat st;
    // Examining the open descriptor, not the path, ties the answer to the very file that will be
    // read.
    const bool examined = fstat(fd, &st) == 0;
    if (!examined || !S_ISREG(st.st_mode)) {
        // Built before close, which may overwrite errno.
        const std::string reason = examined ? std::string("is not a regular file (") + KindOf(st.st_mode) + ")"
                                            : std::string("cannot be examined (") + std::strerror(errno) + ")";
        close(fd);
        return fail(reason);
    }
    const int flags = fcntl(fd, F_GETFL);
    // The flag was needed only for opening; callers get a descriptor with ordinary blocking reads.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::string kelReadTextFile(const std::string& path)
{
    std::string why;
    const int fd = kelOpenRegularFile(path, &why);
    if (fd < 0) throw std::runtime_error(why);
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before it got data; trying again loses nothing.
            if (errno == EINTR) continue;
            const std::string reason = std::string("cannot be read (") + std::strerror(errno) + ")";
            close(fd);
            throw std::runtime_error(reason);
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    // A byte-order mark is not part of the first line.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    return text;
}
