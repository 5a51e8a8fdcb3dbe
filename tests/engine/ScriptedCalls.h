/*
 * Puts a test between the copy engine and the kernel. The constructor registers the object as the
 * current SysCalls, so the engine's calls arrive at the overrides below. An override counts the
 * call and runs beforeEach through Tick, then hands the arguments to the function the test has
 * set, or to SysCalls where that function is empty. Statfs leaves out the Tick step. The functions
 * are plain members without a lock, so a test sets them before a run starts and leaves them alone
 * while its threads may still call.
 */
#pragma once

#include <atomic>
#include <functional>

#include "SysCalls.h"

// The copy engine's system calls with parts of them replaced by a test, in force while the
// object lives. Every replaced call may be made from several workers at once.
namespace haldrin::engine {

// One object at a time: a second one takes the first one's place, and its end registers nullptr,
// not the first again. A test may also derive from this class to replace a call that has no
// function here, as Utimensat.
class ScriptedCalls : public SysCalls {
  public:
    ScriptedCalls() { SetSysCalls(this); }
    // The body runs before the members are destroyed, so the object is no longer registered when
    // its functions go. It does not wait for calls already under way: threads that may still be
    // inside one must have ended before this.
    ~ScriptedCalls() override { SetSysCalls(nullptr); }
    // A copy would not be registered itself, yet its destructor would unregister the original.
    ScriptedCalls(const ScriptedCalls&) = delete;
    ScriptedCalls& operator=(const ScriptedCalls&) = delete;

    // Called before every call, replaced or not.
    std::function<void()> beforeEach;
    // A replacement stands in for the whole call: it makes the real one itself if that is wanted,
    // and reports failure as the kernel's wrapper does, with -1 and errno set.
    std::function<int(int dirFd, const char* name, int flags, mode_t mode)> openat;
    std::function<int(int dirFd, const char* name, mode_t mode)> mkdirat;
    std::function<int(int fd, mode_t mode)> fchmod;
    std::function<int(int fd, const timespec times[2])> futimens;
    std::function<int(int fd, const char* name, const void* value, std::size_t size, int flags)>
        fsetxattr;
    // The offsets are passed on as pointers: a replacement that does not call the kernel has to
    // advance them itself, as the kernel would.
    std::function<ssize_t(int in, off_t* inOffset, int out, off_t* outOffset, std::size_t n)>
        copyFileRange;
    // The output descriptor comes first here, the input first in copyFileRange.
    std::function<ssize_t(int out, int in, off_t* offset, std::size_t count)> sendfile;
    std::function<ssize_t(int fd, const void* data, std::size_t length, off_t offset)> pwrite;
    std::function<int(int fromDir, const char* from, int toDir, const char* to, int flags)> linkat;
    std::function<int(int fromDir, const char* from, int toDir, const char* to, unsigned flags)>
        renameat2;
    // Folders come through here too, with AT_REMOVEDIR in the flags.
    std::function<int(int dirFd, const char* name, int flags)> unlinkat;
    // Sees only flushes of a whole file system; those of a single file go to fdatasync, fsync or
    // syncFileRange.
    std::function<int(int fd)> syncfs;
    std::function<int(int fd)> fdatasync;
    std::function<int(int fd)> fsync;
    std::function<int(int fd, off_t offset, off_t length, unsigned flags)> syncFileRange;
    std::function<int(const char* path, struct statfs* fs)> statfs;
    std::function<int(int dirFd, const char* name, struct stat* st, int flags)> fstatat;
    std::function<ssize_t(int fd, void* buffer, std::size_t size)> getdents64;
    std::function<int(int fd, struct stat* st)> fstat;
    std::function<int(int fd, off_t offset, off_t length, int advice)> fadvise;
    std::function<ssize_t(int fd, void* data, std::size_t length, off_t offset)> pread;

    // How many calls were made.
    std::atomic<long> calls{0};

    int Openat(int dirFd, const char* name, int flags, mode_t mode) override {
        Tick();
        // An empty std::function tests false, and calling it would throw. The qualified
        // SysCalls::Openat skips virtual dispatch; a plain Openat would come back here without
        // end.
        return openat ? openat(dirFd, name, flags, mode)
                      : SysCalls::Openat(dirFd, name, flags, mode);
    }
    int Mkdirat(int dirFd, const char* name, mode_t mode) override {
        Tick();
        return mkdirat ? mkdirat(dirFd, name, mode) : SysCalls::Mkdirat(dirFd, name, mode);
    }
    int Fchmod(int fd, mode_t mode) override {
        Tick();
        return fchmod ? fchmod(fd, mode) : SysCalls::Fchmod(fd, mode);
    }
    int Futimens(int fd, const timespec times[2]) override {
        Tick();
        return futimens ? futimens(fd, times) : SysCalls::Futimens(fd, times);
    }
    // Only counted and passed on. A derived class that overrides this without calling it also
    // bypasses Tick, so calls does not rise.
    int Utimensat(int dirFd, const char* name, const timespec times[2], int flags) override {
        Tick();
        return SysCalls::Utimensat(dirFd, name, times, flags);
    }
    int Fsetxattr(int fd, const char* name, const void* value, std::size_t size,
                  int flags) override {
        Tick();
        return fsetxattr ? fsetxattr(fd, name, value, size, flags)
                         : SysCalls::Fsetxattr(fd, name, value, size, flags);
    }
    int Fremovexattr(int fd, const char* name) override {
        Tick();
        return SysCalls::Fremovexattr(fd, name);
    }
    ssize_t CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset,
                          std::size_t length) override {
        Tick();
        return copyFileRange ? copyFileRange(in, inOffset, out, outOffset, length)
                             : SysCalls::CopyFileRange(in, inOffset, out, outOffset, length);
    }
    ssize_t Sendfile(int out, int in, off_t* offset, std::size_t count) override {
        Tick();
        return sendfile ? sendfile(out, in, offset, count)
                        : SysCalls::Sendfile(out, in, offset, count);
    }
    ssize_t Pwrite(int fd, const void* data, std::size_t length, off_t offset) override {
        Tick();
        return pwrite ? pwrite(fd, data, length, offset)
                      : SysCalls::Pwrite(fd, data, length, offset);
    }
    int Linkat(int fromDir, const char* from, int toDir, const char* to, int flags) override {
        Tick();
        return linkat ? linkat(fromDir, from, toDir, to, flags)
                      : SysCalls::Linkat(fromDir, from, toDir, to, flags);
    }
    int Renameat2(int fromDir, const char* from, int toDir, const char* to,
                  unsigned flags) override {
        Tick();
        return renameat2 ? renameat2(fromDir, from, toDir, to, flags)
                         : SysCalls::Renameat2(fromDir, from, toDir, to, flags);
    }
    int Symlinkat(const char* target, int dirFd, const char* name) override {
        Tick();
        return SysCalls::Symlinkat(target, dirFd, name);
    }
    int Unlinkat(int dirFd, const char* name, int flags) override {
        Tick();
        return unlinkat ? unlinkat(dirFd, name, flags) : SysCalls::Unlinkat(dirFd, name, flags);
    }
    int Syncfs(int fd) override {
        Tick();
        return syncfs ? syncfs(fd) : SysCalls::Syncfs(fd);
    }
    int Fdatasync(int fd) override {
        Tick();
        return fdatasync ? fdatasync(fd) : SysCalls::Fdatasync(fd);
    }
    int Fsync(int fd) override {
        Tick();
        return fsync ? fsync(fd) : SysCalls::Fsync(fd);
    }
    int SyncFileRange(int fd, off_t offset, off_t length, unsigned flags) override {
        Tick();
        return syncFileRange ? syncFileRange(fd, offset, length, flags)
                             : SysCalls::SyncFileRange(fd, offset, length, flags);
    }
    // Not counted, nor preceded by beforeEach: the question comes from a thread of its own, at
    // times of its own.
    int Statfs(const char* path, struct statfs* fs) override {
        // The replacement runs on the asking thread, possibly alongside the workers' calls, so
        // state it shares with them needs its own guard.
        return statfs ? statfs(path, fs) : SysCalls::Statfs(path, fs);
    }
    int Fstatat(int dirFd, const char* name, struct stat* st, int flags) override {
        Tick();
        return fstatat ? fstatat(dirFd, name, st, flags)
                       : SysCalls::Fstatat(dirFd, name, st, flags);
    }
    ssize_t Getdents64(int fd, void* buffer, std::size_t size) override {
        Tick();
        return getdents64 ? getdents64(fd, buffer, size) : SysCalls::Getdents64(fd, buffer, size);
    }
    int Fstat(int fd, struct stat* st) override {
        Tick();
        return fstat ? fstat(fd, st) : SysCalls::Fstat(fd, st);
    }
    int Fadvise(int fd, off_t offset, off_t length, int advice) override {
        Tick();
        return fadvise ? fadvise(fd, offset, length, advice)
                       : SysCalls::Fadvise(fd, offset, length, advice);
    }
    ssize_t Pread(int fd, void* data, std::size_t length, off_t offset) override {
        Tick();
        return pread ? pread(fd, data, length, offset) : SysCalls::Pread(fd, data, length, offset);
    }

  private:
    void Tick() {
        // Raised first, so beforeEach sees its own call included: 1 at the first call of a single
        // worker. Calls that then fail count as well.
        ++calls;
        // Runs on the calling thread with no lock held: blocking here holds back this call alone,
        // and several workers may be inside at once. Coming before the call, it cannot overwrite
        // the errno that the call leaves.
        if (beforeEach) beforeEach();
    }
};

}  // namespace haldrin::engine
