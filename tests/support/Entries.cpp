/*
 * Wraps the system calls that make, change and inspect single file system entries. A refused call
 * ends in ThrowSystemError, which turns errno into an exception, except in Exists, which answers
 * false. MakeFile and MakeFolder create with narrow permissions and finish through SetMode.
 */
#include "Entries.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace haldrin::testing {

// errno must still be that of the failed call, so any cleanup that may change it has to preserve
// it.
void ThrowSystemError(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

void MakeFile(const std::string& path, const std::string& contents, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) ThrowSystemError("create", path);
    std::size_t done = 0;
    // Goes on after a short write; empty contents skip the loop and leave an empty file.
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) {
            ::close(fd);
            ThrowSystemError("write", path);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) ThrowSystemError("close", path);
    SetMode(path, mode);
}

void MakeFolder(const std::string& path, mode_t mode) {
    // An existing folder is an error here, whereas MakeFile replaces an existing file.
    if (::mkdir(path.c_str(), 0700) != 0) ThrowSystemError("mkdir", path);
    SetMode(path, mode);
}

// The target is stored as given and need not exist, so dangling links can be made.
void MakeLink(const std::string& target, const std::string& path) {
    if (::symlink(target.c_str(), path.c_str()) != 0) ThrowSystemError("symlink", path);
}

void MakeFifo(const std::string& path) {
    // The umask applies to this mode: 0644 under umask 027 gives 0640.
    if (::mkfifo(path.c_str(), 0644) != 0) ThrowSystemError("mkfifo", path);
}

void MakeSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path would leave no room for the terminating zero copied below.
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ThrowSystemError("socket", path);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // bind's errno has to survive the close before it can be reported.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (bound != 0) ThrowSystemError("bind", path);
}

void SetTime(const std::string& path, long long seconds, long nanoseconds) {
    // The first element is the access time, the second the modification time.
    const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                               {static_cast<time_t>(seconds), nanoseconds}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        ThrowSystemError("utimensat", path);
    }
}

void SetMode(const std::string& path, mode_t mode) {
    // chmod follows links, so on a link this changes the target's mode.
    if (::chmod(path.c_str(), mode) != 0) ThrowSystemError("chmod", path);
}

void SetOwner(const std::string& path, uid_t owner, gid_t group) {
    // An id of -1 leaves that owner or group unchanged.
    if (::lchown(path.c_str(), owner, group) != 0) ThrowSystemError("lchown", path);
}

struct stat LStat(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) ThrowSystemError("lstat", path);
    return st;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
    // O_NOFOLLOW rejects a link only as the last component; links among the parent folders are
    // still followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) ThrowSystemError("open", path);
    std::string data;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            ::close(fd);
            ThrowSystemError("read", path);
        }
        // Zero means end of file; a short read just leads to another round.
        if (n == 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

std::string ReadLinkTarget(const std::string& path) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) ThrowSystemError("readlink", path);
    // Cuts off the unused zero bytes, as the target's length is known only now.
    target.resize(static_cast<std::size_t>(n));
    return target;
}

}  // namespace haldrin::testing
