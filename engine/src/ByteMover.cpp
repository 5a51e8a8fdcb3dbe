#include "ByteMover.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "SysCalls.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

constexpr std::size_t kBufferBytes = 1024 * 1024;
// The most one copy_file_range or sendfile call is asked for, so that the write-back of each
// piece starts while the copy goes on (WriteBack::Wrote).
// Measured: bench/README.md, "Starting the write-back while copying".
constexpr off_t kKernelChunk = off_t{16} << 20;

// The kernel cannot copy between these files at all.
bool KernelCopyUnsupported(int code) {
    return code == EXDEV || code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

// Refusals that some file systems (FUSE, network shares) give the kernel's copy where a plain
// read and write would work; safe to go another way as long as nothing has been copied yet.
bool KernelCopyRefusedAtStart(int code) {
    return code == EPERM || code == EACCES || code == EBADF || code == ETXTBSY || code == ENOENT;
}

// The copy of one file. Each range of it is moved by the first way that works: the kernel's
// copy, sendfile, reads and writes; a way that refuses hands the rest of the range to the next.
class FileCopy {
  public:
    FileCopy(ByteMover& mover, const WriteBack& writeBack, int in, int out,
             const std::string& source, const std::string& destination, bool kernelCopyRefused)
        : mover_(mover),
          writeBack_(writeBack),
          in_(in),
          out_(out),
          source_(source),
          destination_(destination),
          kernelCopyRefused_(kernelCopyRefused) {}

    // Whether the kernel's copy turned out unsupported between the two files.
    bool KernelCopyRefused() const noexcept { return kernelCopyRefused_; }

    // Copies `length` bytes from `offset` on.
    void Range(off_t offset, off_t length) {
        inOffset_ = offset;
        outOffset_ = offset;
        const off_t end = offset + length;
        if (!kernelCopyRefused_ && ByKernel(end)) return;
        if (BySendfile(end)) return;
        ByReadWrite(end);
    }

    // Fewer blocks than bytes: the file has holes. Only the data is copied, so the holes stay.
    void Holes(const struct stat& st) {
        for (off_t offset = 0; offset < st.st_size;) {
            const off_t data = ::lseek(in_, offset, SEEK_DATA);
            if (data < 0) {
                if (errno == ENXIO) break;  // only a hole is left
                if (errno != EINVAL && errno != EOPNOTSUPP) ThrowErrno("read", source_);
                Range(offset, st.st_size - offset);
                break;
            }
            if (data >= st.st_size) break;
            off_t hole = ::lseek(in_, data, SEEK_HOLE);
            if (hole < 0) ThrowErrno("read", source_);
            hole = std::min(hole, st.st_size);
            Range(data, hole - data);
            offset = hole;
        }
        if (::ftruncate(out_, st.st_size) != 0) ThrowErrno("write", destination_);
    }

  private:
    std::size_t Piece(off_t end) const {
        return static_cast<std::size_t>(std::min(end - inOffset_, kKernelChunk));
    }

    // The kernel's own copy. False where the kernel refuses it, with the rest of the range left.
    bool ByKernel(off_t end) {
        while (inOffset_ < end) {
            const ssize_t n = Sys().CopyFileRange(in_, &inOffset_, out_, &outOffset_, Piece(end));
            if (n < 0 && KernelCopyUnsupported(errno)) {
                kernelCopyRefused_ = true;
                return false;
            }
            if (n < 0 && !copiedAny_ && KernelCopyRefusedAtStart(errno)) return false;
            Moved(n);
        }
        return true;
    }

    // sendfile, which writes at the file position. False where it is refused, with the rest of
    // the range left.
    bool BySendfile(off_t end) {
        if (::lseek(out_, outOffset_, SEEK_SET) < 0) ThrowErrno("write", destination_);
        while (inOffset_ < end) {
            const ssize_t n = Sys().Sendfile(out_, in_, &inOffset_, Piece(end));
            if (n > 0) outOffset_ += n;
            if (n < 0 && (errno == EINVAL || errno == ENOSYS ||
                          (!copiedAny_ && KernelCopyRefusedAtStart(errno)))) {
                return false;
            }
            Moved(n);
        }
        return true;
    }

    void ByReadWrite(off_t end) {
        while (inOffset_ < end) {
            std::vector<char>& buffer = mover_.Buffer();
            const ssize_t n =
                ::pread(in_, buffer.data(), std::min(Piece(end), buffer.size()), inOffset_);
            if (n > 0) {
                WriteAll(buffer.data(), n);
                inOffset_ += n;
                outOffset_ += n;
            }
            Moved(n);
        }
    }

    void WriteAll(const char* bytes, ssize_t n) const {
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = Sys().Pwrite(out_, bytes + done, static_cast<std::size_t>(n - done),
                                           outOffset_ + done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) ThrowErrno("write", destination_);
            if (w == 0) throw Failure("write", destination_, Errno(EIO));
            done += w;
        }
    }

    // What one call of a way gave back: `n` bytes moved, which end at the offsets reached, or
    // -1 with errno (an interrupted call is simply made again).
    void Moved(ssize_t n) {
        if (n < 0) {
            if (errno == EINTR) return;
            throw Failure("copy " + source_ + " to", destination_, Errno(errno));
        }
        if (n == 0) throw Failure("read", source_, "the file became shorter during the copy");
        copiedAny_ = true;
        writeBack_.Wrote(out_, outOffset_ - n, n);
    }

    ByteMover& mover_;
    const WriteBack& writeBack_;
    int in_;
    int out_;
    const std::string& source_;
    const std::string& destination_;
    bool kernelCopyRefused_;
    bool copiedAny_ = false;  // whether any byte of the file has been copied yet
    off_t inOffset_ = 0;
    off_t outOffset_ = 0;
};

}  // namespace

std::vector<char>& ByteMover::Buffer() {
    if (buffer_.empty()) buffer_.resize(kBufferBytes);
    return buffer_;
}

void ByteMover::Copy(int in, const struct stat& st, int out, dev_t outDevice,
                     const std::string& source, const std::string& destination, bool lengthFirst) {
    const std::pair devices{st.st_dev, outDevice};
    FileCopy copy(*this, writeBack_, in, out, source, destination, kernelCopyRefused_ == devices);
    if (st.st_blocks * 512 < st.st_size) {
        copy.Holes(st);
    } else if (lengthFirst && st.st_size >= kLengthFirstBytes) {
        // Each step's clusters, asked for in one request, come in one run. The step bounds what
        // the driver fills with zeros ahead of the bytes (mount.exfat-fuse does), so that the
        // zeros are still in the device's cache when the bytes replace them. A copy that stops
        // short throws, so the file never gets its name.
        for (off_t at = 0; at < st.st_size; at += kLengthStepBytes) {
            const off_t length = std::min(kLengthStepBytes, st.st_size - at);
            if (::ftruncate(out, at + length) != 0) ThrowErrno("write", destination);
            copy.Range(at, length);
        }
    } else {
        copy.Range(0, st.st_size);
    }
    if (copy.KernelCopyRefused()) kernelCopyRefused_ = devices;
}

}  // namespace haldrin::engine
