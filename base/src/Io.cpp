#include "haldrin/base/Io.h"

#include <unistd.h>

#include <cerrno>

namespace haldrin::io {

ssize_t ReadFull(int fd, char* data, std::size_t length, off_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const auto at = static_cast<off_t>(static_cast<std::size_t>(offset) + done);
        const ssize_t n = offset < 0 ? ::read(fd, data + done, length - done)
                                     : ::pread(fd, data + done, length - done, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool WriteFull(int fd, const char* data, std::size_t length, off_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const auto at = static_cast<off_t>(static_cast<std::size_t>(offset) + done);
        const ssize_t n = offset < 0 ? ::write(fd, data + done, length - done)
                                     : ::pwrite(fd, data + done, length - done, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace haldrin::io
