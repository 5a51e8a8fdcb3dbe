#include "CopyEngineFiles.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "haldrin/base/Failure.h"
#include "haldrin/base/Io.h"
#include "haldrin/base/Path.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {
namespace {

constexpr std::size_t kBufferBytes = 1024 * 1024;
// The most one copy_file_range or sendfile call is asked for.
constexpr off_t kKernelChunk = off_t{1} << 30;

std::error_code Errno(int code) { return {code, std::generic_category()}; }

// A short fixed name, whatever the length of the file's own name, so it always fits.
std::string TempName() {
    static constexpr std::string_view kChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    std::string name = ".haldrin-XXXXXX.tmp";
    for (std::size_t i = 9; i < 15; ++i) name[i] = kChars[pick(random)];
    return name;
}

// Calls `make(path)` with fresh temporary names in `folder` until one is free (make sets errno
// to EEXIST for a taken name) and returns the name it made.
template <class Make>
std::string MakeTemp(const std::string& folder, const std::string& destination, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = path::Join(folder, TempName());
        if (make(path)) return path;
        if (errno != EEXIST) ThrowErrno("write", destination);
    }
    throw Failure("write", destination, Errno(EEXIST));
}

void WriteFull(int fd, const char* data, std::size_t length, off_t offset,
               const std::string& destination) {
    if (!io::WriteFull(fd, data, length, offset)) ThrowErrno("write", destination);
}

std::optional<std::string> TryReadLink(const std::string& path, std::size_t sizeHint) {
    std::string target(std::max<std::size_t>(sizeHint + 1, 64), '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

void SetLinkTimes(const std::string& path, const timespec times[2],
                  const std::string& destination) {
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != EOPNOTSUPP) {
        ThrowErrno("set the times of", destination);
    }
}

bool KernelCopyUnsupported(int code) {
    return code == EXDEV || code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

// Puts the complete `temp` in place as `destination`; without `overwrite` only where nothing is.
void RenameInto(const std::string& temp, const std::string& destination, bool overwrite) {
    if (overwrite) {
        if (::rename(temp.c_str(), destination.c_str()) != 0) ThrowErrno("replace", destination);
        return;
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno != EINVAL) ThrowErrno("create", destination);
    // The file system cannot refuse to replace by itself; look first.
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0) throw Failure("create", destination, Errno(EEXIST));
    if (::rename(temp.c_str(), destination.c_str()) != 0) ThrowErrno("create", destination);
}

// Gives the nameless file open as `fd` the name `path`.
bool LinkNameless(int fd, const std::string& path) {
    // Linking by the descriptor itself takes a capability most users lack; through /proc works
    // for everyone. Once refused, go straight there.
    static std::atomic<bool> byDescriptorRefused{false};
    if (!byDescriptorRefused.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT && errno != EPERM) return false;
        byDescriptorRefused = true;
    }
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// A file being written for `destination`. Where the file system allows it, the file has no name
// until it is complete, so that not even a crash leaves a part of it behind; elsewhere it is
// written under a temporary name beside the destination, removed again on failure.
class PendingFile {
  public:
    // `nameless`: try a nameless file first; set to false when the file system has none.
    PendingFile(const std::string& folder, const std::string& destination, bool& nameless)
        : folder_(folder), destination_(destination) {
        if (nameless) {
            fd_ = UniqueFd(::open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
            if (fd_) return;
            // EISDIR: a kernel without nameless files; the others: a file system without them.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
                ThrowErrno("write", destination);
            }
            nameless = false;
        }
        Named(MakeTemp(folder, destination, [&](const std::string& path) {
            fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            return static_cast<bool>(fd_);
        }));
    }

    int fd() const noexcept { return fd_.get(); }

    // Closes the complete file and gives it the destination's name. `existing`: something had
    // that name when the copy was planned.
    void Place(bool existing, bool overwrite) {
        if (!guard_) {
            if (!existing) {
                if (LinkNameless(fd_.get(), destination_)) {
                    if (fd_.close() != 0) {
                        const int saved = errno;
                        ::unlink(destination_.c_str());
                        throw Failure("write", destination_, Errno(saved));
                    }
                    return;
                }
                if (errno != EEXIST || !overwrite) ThrowErrno("create", destination_);
            }
            Named(MakeTemp(folder_, destination_,
                           [&](const std::string& path) { return LinkNameless(fd_.get(), path); }));
        }
        if (fd_.close() != 0) ThrowErrno("write", destination_);
        RenameInto(temp_, destination_, overwrite);
        guard_->release();
    }

  private:
    void Named(std::string temp) {
        temp_ = std::move(temp);
        guard_.emplace(temp_);
    }

    const std::string& folder_;
    const std::string& destination_;
    UniqueFd fd_;
    std::string temp_;
    std::optional<TempFileGuard> guard_;
};

}  // namespace

void EntryCopier::CopyFile(const std::string& source, const FolderWork& folder,
                           const std::string& destination, AtDestination existing) {
    // O_NONBLOCK: should the entry have become a FIFO since it was planned, opening must not
    // wait for a writer; for a regular file the flag changes nothing.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!in) ThrowErrno("read", source);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) ThrowErrno("read", source);
    if (!S_ISREG(st.st_mode)) {
        throw Failure("read", source, "it stopped being a regular file during the copy");
    }
    if (existing == AtDestination::MaybeSame && SameContents(in.get(), st, destination)) return;

    bool nameless = !namedTemporaries_ && namelessRefused_ != folder.destinationDevice;
    PendingFile out(folder.destination, destination, nameless);
    if (!nameless && !namedTemporaries_) namelessRefused_ = folder.destinationDevice;
    CopyContents(in.get(), st, out.fd(), folder.destinationDevice, source, destination);
    if (folder.keepsModes && ::fchmod(out.fd(), st.st_mode & 07777) != 0) {
        ThrowErrno("set the permissions of", destination);
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.fd(), times) != 0) ThrowErrno("set the times of", destination);
    out.Place(existing != AtDestination::Nothing, overwrite_);
}

void EntryCopier::CopyLink(const std::string& source, const FolderWork& folder,
                           const std::string& destination, AtDestination existing) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) ThrowErrno("read the link", source);
    if (!S_ISLNK(st.st_mode)) {
        throw Failure("read the link", source, "it stopped being a link during the copy");
    }
    const auto target = TryReadLink(source, static_cast<std::size_t>(st.st_size));
    if (!target) ThrowErrno("read the link", source);

    if (existing == AtDestination::MaybeSame) {
        struct stat old {};
        if (::lstat(destination.c_str(), &old) == 0 && LooksSame(st, old) &&
            TryReadLink(destination, static_cast<std::size_t>(old.st_size)) == target) {
            return;
        }
    }

    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (existing == AtDestination::Nothing) {
        // A link comes into being whole, so a new one needs no temporary name.
        if (::symlink(target->c_str(), destination.c_str()) == 0) {
            try {
                SetLinkTimes(destination, times, destination);
            } catch (...) {
                ::unlink(destination.c_str());
                throw;
            }
            return;
        }
        if (errno != EEXIST || !overwrite_) ThrowErrno("create the link", destination);
    }
    const std::string temp = MakeTemp(
        folder.destination, destination,
        [&](const std::string& path) { return ::symlink(target->c_str(), path.c_str()) == 0; });
    TempFileGuard guard(temp);
    SetLinkTimes(temp, times, destination);
    RenameInto(temp, destination, overwrite_);
    guard.release();
}

bool EntryCopier::SameContents(int source, const struct stat& sourceStat,
                               const std::string& destination) {
    UniqueFd old(
        ::open(destination.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!old) return false;  // unreadable or gone: it is replaced
    struct stat st {};
    if (::fstat(old.get(), &st) != 0 || !LooksSame(sourceStat, st)) return false;
    if (st.st_dev == sourceStat.st_dev && st.st_ino == sourceStat.st_ino) {
        throw Failure("copy onto", destination, "it is the same file as its source");
    }

    if (buffer_.empty()) buffer_.resize(kBufferBytes);
    const std::size_t half = buffer_.size() / 2;
    char* a = buffer_.data();
    char* b = a + half;
    for (off_t offset = 0; offset < sourceStat.st_size;) {
        const auto want =
            static_cast<std::size_t>(std::min<off_t>(sourceStat.st_size - offset, half));
        if (io::ReadFull(source, a, want, offset) != static_cast<ssize_t>(want) ||
            io::ReadFull(old.get(), b, want, offset) != static_cast<ssize_t>(want) ||
            std::memcmp(a, b, want) != 0) {
            return false;
        }
        offset += static_cast<off_t>(want);
    }
    return true;
}

void EntryCopier::CopyContents(int in, const struct stat& st, int out, dev_t outDevice,
                               const std::string& source, const std::string& destination) {
    const std::pair devices{st.st_dev, outDevice};
    kernelCopyRefusedNow_ = kernelCopyRefused_ == devices;
    if (st.st_blocks * 512 >= st.st_size) {
        CopyRange(in, out, 0, st.st_size, source, destination);
    } else {
        CopyHoles(in, st, out, source, destination);
    }
    if (kernelCopyRefusedNow_) kernelCopyRefused_ = devices;
}

// Fewer blocks than bytes: the file has holes. Only the data is copied, so the holes stay.
void EntryCopier::CopyHoles(int in, const struct stat& st, int out, const std::string& source,
                            const std::string& destination) {
    for (off_t offset = 0; offset < st.st_size;) {
        const off_t data = ::lseek(in, offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            if (errno != EINVAL && errno != EOPNOTSUPP) ThrowErrno("read", source);
            CopyRange(in, out, offset, st.st_size - offset, source, destination);
            break;
        }
        if (data >= st.st_size) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) ThrowErrno("read", source);
        hole = std::min(hole, st.st_size);
        CopyRange(in, out, data, hole - data, source, destination);
        offset = hole;
    }
    if (::ftruncate(out, st.st_size) != 0) ThrowErrno("write", destination);
}

void EntryCopier::CopyRange(int in, int out, off_t offset, off_t length, const std::string& source,
                            const std::string& destination) {
    enum class Method { Kernel, Sendfile, ReadWrite };
    Method method = Method::Kernel;
    off_t inOffset = offset;
    off_t outOffset = offset;
    const off_t end = offset + length;
    // sendfile writes at the file position.
    const auto toSendfile = [&] {
        method = Method::Sendfile;
        if (::lseek(out, outOffset, SEEK_SET) < 0) ThrowErrno("write", destination);
    };
    if (kernelCopyRefusedNow_) toSendfile();
    while (inOffset < end) {
        const auto chunk = static_cast<std::size_t>(std::min(end - inOffset, kKernelChunk));
        ssize_t n = 0;
        if (method == Method::Kernel) {
            n = ::copy_file_range(in, &inOffset, out, &outOffset, chunk, 0);
            if (n < 0 && KernelCopyUnsupported(errno)) {
                kernelCopyRefusedNow_ = true;
                toSendfile();
                continue;
            }
        } else if (method == Method::Sendfile) {
            n = ::sendfile(out, in, &inOffset, chunk);
            if (n > 0) outOffset += n;
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                method = Method::ReadWrite;
                continue;
            }
        } else {
            if (buffer_.empty()) buffer_.resize(kBufferBytes);
            n = ::pread(in, buffer_.data(), std::min(chunk, buffer_.size()), inOffset);
            if (n > 0) {
                WriteFull(out, buffer_.data(), static_cast<std::size_t>(n), outOffset, destination);
                inOffset += n;
                outOffset += n;
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure("copy " + source + " to", destination, Errno(errno));
        }
        if (n == 0) throw Failure("read", source, "the file became shorter during the copy");
    }
}

}  // namespace haldrin::engine
