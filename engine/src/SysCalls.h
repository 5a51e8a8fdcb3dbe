#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>

// The system calls by which the copy engine makes, names and removes the entries of a destination,
// opens its new files and every folder below a root (on either side), sets modes, times and ACLs,
// copies bytes into its files (the kernel's copy, sendfile, pwrite), flushes each file before it
// gets its name (fdatasync) and its disks (syncfs) and reads back what it wrote, behind one
// interface, so that tests can make the disk refuse what real disks refuse, or act between two
// steps of a run. The real calls are the default. Made directly instead: what only reads, but for
// Fstatat, Getdents64 and Fstat below (opening a root, a file to read or another descriptor of an
// open folder; reading files, entries and ACLs; asking what the disk is), the shared locks on
// folders, the size set at the end of a file with holes and the start of a file's write-back
// (ftruncate and sync_file_range in ByteMover), the close of a written file, the write and fsync of
// ReplaceFileContents, and everything done to the journals in the user's state folder.
namespace haldrin::engine {

class SysCalls {
  public:
    virtual ~SysCalls() = default;

    virtual int Openat(int dirFd, const char* name, int flags, mode_t mode);
    virtual int Mkdirat(int dirFd, const char* name, mode_t mode);
    virtual int Fchmod(int fd, mode_t mode);
    virtual int Futimens(int fd, const timespec times[2]);
    virtual int Utimensat(int dirFd, const char* name, const timespec times[2], int flags);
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
    // Only for a file the run wrote, before it gets its name, and for the folder through which
    // a disk is flushed for many files at once (DiskFlushes).
    virtual int Fdatasync(int fd);
    // Only for the run's journal and the folder that holds it, for a folder of the disk, and for
    // the folders a file was named in, where a disk's renames reach the device in an order of
    // their own (NamingOrder.h).
    virtual int Fsync(int fd);
    // Only for the data of a file the run wrote, before it gets its name there.
    virtual int SyncFileRange(int fd, off_t offset, off_t length, unsigned flags);
    // Only for asking a share's server whether it still answers, and which driver holds a folder
    // where a killed run left something.
    virtual int Statfs(const char* path, struct statfs* fs);
    // Only for what a killed run left in a folder, before it is finished or removed.
    virtual int Fstatat(int dirFd, const char* name, struct stat* st, int flags);
    // Only for listing such a folder before anything in it is looked up (RunJournal.cpp).
    virtual ssize_t Getdents64(int fd, void* buffer, std::size_t size);
    // Only for what the disk holds of a file the run wrote.
    virtual int Fstat(int fd, struct stat* st);
    // Only for the read-back of a file the run wrote: dropping its cached pages, and reading it;
    // and, where a FUSE daemon's device may be opened, dropping the device's cache and reading
    // the device through it and past it (O_DIRECT).
    virtual int Fadvise(int fd, off_t offset, off_t length, int advice);
    virtual ssize_t Pread(int fd, void* data, std::size_t length, off_t offset);
};

// The calls in force.
SysCalls& Sys() noexcept;

// Puts `calls` in force for the copy runs that start from now on (nullptr: the real ones).
// Only for tests; no run may be under way.
void SetSysCalls(SysCalls* calls) noexcept;

}  // namespace haldrin::engine
