/*
 * Passes file system requests straight on to the kernel through one replaceable object. Callers
 * reach it through Sys(), which reads a process-wide pointer that SetSysCalls swaps. The methods
 * add no retries and no error translation: a short count or a failure comes back as the C library
 * gave it, and callers such as the share's watcher read errno right after the call.
 */
#include "SysCalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

namespace haldrin::engine {
namespace {

SysCalls gReal;
// Never null: it starts at gReal, and SetSysCalls turns null into gReal, so Sys() can dereference
// it unchecked.
std::atomic<SysCalls*> gInForce{&gReal};

}  // namespace

int SysCalls::Openat(int dirFd, const char* name, int flags, mode_t mode) {
    return ::openat(dirFd, name, flags, mode);
}
int SysCalls::Mkdirat(int dirFd, const char* name, mode_t mode) {
    return ::mkdirat(dirFd, name, mode);
}
int SysCalls::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int SysCalls::Futimens(int fd, const timespec times[2]) { return ::futimens(fd, times); }
int SysCalls::Utimensat(int dirFd, const char* name, const timespec times[2], int flags) {
    return ::utimensat(dirFd, name, times, flags);
}
int SysCalls::Fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
    return ::fsetxattr(fd, name, value, size, flags);
}
int SysCalls::Fremovexattr(int fd, const char* name) { return ::fremovexattr(fd, name); }
ssize_t SysCalls::CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset,
                                std::size_t length) {
    return ::copy_file_range(in, inOffset, out, outOffset, length, 0);
}
// The output descriptor comes first here, the reverse of CopyFileRange; both are plain ints, so
// the compiler does not catch a swap.
ssize_t SysCalls::Sendfile(int out, int in, off_t* offset, std::size_t count) {
    return ::sendfile(out, in, offset, count);
}
ssize_t SysCalls::Pwrite(int fd, const void* data, std::size_t length, off_t offset) {
    return ::pwrite(fd, data, length, offset);
}
int SysCalls::Linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    return ::linkat(fromDir, from, toDir, to, flags);
}
int SysCalls::Renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    // Without flags the two calls mean the same, and the older one also works where renameat2 is
    // not supported; RENAME_NOREPLACE, for one, needs the newer.
    if (flags == 0) return ::renameat(fromDir, from, toDir, to);
    return ::renameat2(fromDir, from, toDir, to, flags);
}
int SysCalls::Symlinkat(const char* target, int dirFd, const char* name) {
    return ::symlinkat(target, dirFd, name);
}
int SysCalls::Unlinkat(int dirFd, const char* name, int flags) {
    return ::unlinkat(dirFd, name, flags);
}
int SysCalls::Syncfs(int fd) { return ::syncfs(fd); }
int SysCalls::Fdatasync(int fd) { return ::fdatasync(fd); }
int SysCalls::Fsync(int fd) { return ::fsync(fd); }
int SysCalls::SyncFileRange(int fd, off_t offset, off_t length, unsigned flags) {
    return ::sync_file_range(fd, offset, length, flags);
}

int SysCalls::Statfs(const char* path, struct statfs* fs) { return ::statfs(path, fs); }
int SysCalls::Fstatat(int dirFd, const char* name, struct stat* st, int flags) {
    return ::fstatat(dirFd, name, st, flags);
}
ssize_t SysCalls::Getdents64(int fd, void* buffer, std::size_t size) {
    return ::getdents64(fd, buffer, size);
}

int SysCalls::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
// Unlike its neighbours, posix_fadvise returns the error number itself and leaves errno alone, so
// a test for -1 misses a failure.
int SysCalls::Fadvise(int fd, off_t offset, off_t length, int advice) {
    return ::posix_fadvise(fd, offset, length, advice);
}
ssize_t SysCalls::Pread(int fd, void* data, std::size_t length, off_t offset) {
    return ::pread(fd, data, length, offset);
}

SysCalls& Sys() noexcept { return *gInForce.load(std::memory_order_acquire); }

// Null puts the real calls back. The object is not owned and must outlive every thread that may
// still call through it, including those counted by ThreadsLeftBehind. The release store pairs
// with the acquire load in Sys(), so a thread that sees the new pointer also sees the object fully
// set up.
void SetSysCalls(SysCalls* calls) noexcept {
    gInForce.store(calls != nullptr ? calls : &gReal, std::memory_order_release);
}

}  // namespace haldrin::engine
