#include "haldrin/base/Io.h"

#include <unistd.h>

#include <cerrno>

namespace haldrin::io {
namespace {

// Calls `step(done)` to move the rest of `length` bytes until all are moved or a step moves
// none, again after an interruption. Returns how many bytes were moved, or -1 with errno set.
template <typename Step>
ssize_t MoveFull(std::size_t length, Step step) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Where the byte `done` bytes past `offset` lies.
off_t At(off_t offset, std::size_t done) {
    return static_cast<off_t>(static_cast<std::size_t>(offset) + done);
}

}  // namespace

ssize_t ReadFull(int fd, char* data, std::size_t length, off_t offset) {
    return MoveFull(length, [&](std::size_t done) {
        return offset < 0 ? ::read(fd, data + done, length - done)
                          : ::pread(fd, data + done, length - done, At(offset, done));
    });
}

bool WriteFull(int fd, const char* data, std::size_t length, off_t offset) {
    const ssize_t written = MoveFull(length, [&](std::size_t done) {
        return offset < 0 ? ::write(fd, data + done, length - done)
                          : ::pwrite(fd, data + done, length - done, At(offset, done));
    });
    if (written < 0) return false;
    if (static_cast<std::size_t>(written) < length) {
        errno = EIO;
        return false;
    }
    return true;
}

}  // namespace haldrin::io
