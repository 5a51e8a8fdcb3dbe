#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// Every system call by which the copy engine changes a destination, moves bytes or flushes them,
// behind one
// interface, so that tests can make the disk refuse what real disks refuse, or act between two
// steps of a run. The real calls are the default.
namespace haldrin::engine {

class SysCalls {
  public:
    virtual ~SysCalls() = default;

    virtual int Openat(int dirFd, const char* name, int flags, mode_t mode);
    virtual int Mkdirat(int dirFd, const char* name, mode_t mode);
    virtual int Fchmod(int fd, mode_t mode);
    virtual int Futimens(int fd, const timespec times[2]);
    virtual int Utimensat(int dirFd, const char* name, const timespec times[2], int flags);
    virtual ssize_t Fgetxattr(int fd, const char* name, void* value, std::size_t size);
    virtual int Fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags);
    virtual int Fremovexattr(int fd, const char* name);
    virtual ssize_t CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset,
                                  std::size_t length);
    virtual ssize_t Sendfile(int out, int in, off_t* offset, std::size_t count);
    virtual ssize_t Pwrite(int fd, const void* data, std::size_t length, off_t offset);
    virtual int Linkat(int fromDir, const char* from, int toDir, const char* to, int flags);
    // With flags 0 an ordinary rename, replacing what is there.
    virtual int Renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
    virtual int Symlinkat(const char* target, int dirFd, const char* name);
    virtual int Unlinkat(int dirFd, const char* name, int flags);
    virtual int Syncfs(int fd);
    // Only for what the disk holds of a file the run wrote.
    virtual int Fstat(int fd, struct stat* st);
};

// The calls in force.
SysCalls& Sys() noexcept;

// Puts `calls` in force for the copy runs that start from now on (nullptr: the real ones).
// Only for tests; no run may be under way.
void SetSysCalls(SysCalls* calls) noexcept;

}  // namespace haldrin::engine
