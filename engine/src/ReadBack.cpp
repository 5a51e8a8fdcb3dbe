#include "ReadBack.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "SysCalls.h"
#include "WorkerQueue.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/Io.h"
#include "haldrin/base/Path.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {
namespace {

// What each side of a comparison reads at a time: twice a FUSE request's most (128 KiB), and
// enough for the kernel's read-ahead to keep a stick busy; a worker holds two.
constexpr std::size_t kPieceBytes = 256 * 1024;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// A file that takes several requests of the daemon to read. Where one daemon serves every reader,
// at most kMostLongReads such files are read at once: its one handle on the device reads ahead
// for a file read alone or beside one other, and no longer for four read side by side (measured
// through ntfs-3g: four files of 256 MiB read back by four readers took 1.7 to 2.0 s, by two
// 0.49 to 0.53 s, by one 0.87 to 1.57 s). Small files keep every reader: each costs the daemon a
// look-up, an open and a release, which more readers overlap.
//
// Not where the driver lays clusters out in the order of writes (exFAT through mount.exfat-fuse):
// there the long files written side by side lie in steps that take turns on the device, and the
// device is read again in its own order ahead of the daemon (DropDaemonDeviceCache). Reading
// them all at once follows that order; two at a time left the daemon reading the device itself
// for the steps of the two it reads while the device was read for all of them (four files of
// 256 MiB: 1.23 s against 1.63 s, the run without the read-back 1.16 s).
// Measured: bench/README.md, "Where the read-back's time goes, and what was tried".
constexpr off_t kLongRead = 4 * static_cast<off_t>(kPieceBytes);
constexpr std::ptrdiff_t kMostLongReads = 2;

bool ReadsBack(const DestinationDisk& disk, ReadBackOn on) {
    switch (on) {
        case ReadBackOn::CarriedDisks:
            return disk.rules.carried;
        case ReadBackOn::EveryDisk:
            return true;
        case ReadBackOn::NoDisk:
            break;
    }
    return false;
}

// Reads `length` bytes at `offset` of the copy, or fewer at its end; -1 with errno set.
ssize_t ReadCopy(int fd, char* data, std::size_t length, off_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got =
            Sys().Pread(fd, data + done, length - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

[[noreturn]] void ThrowNotHeld(const std::string& destination, const std::string& how) {
    throw Failure("read back", destination,
                  "the disk does not hold what was written: " + how +
                      " (a disk that holds less than it says, or a bad connection)");
}

// The turns to read a long file where one daemon serves every reader and keeps files in its own
// layout; null elsewhere.
using LongReads = std::counting_semaphore<kMostLongReads>;

class Checker {
  public:
    Checker(Plan& plan, LongReads* longReads)
        : plan_(plan), longReads_(longReads), buffer_(2 * kPieceBytes) {}

    // Reads the copy of `file` back and compares it with its source. Throws Failure.
    void Check(FileWork& file) {
        const FolderWork& folder = plan_.folders[file.folder];
        const std::string source = path::Join(folder.source, file.name);
        const std::string destination = path::Join(folder.destination, file.name);
        if (file.kept) {
            // Closed once read, as a copy opened here would be.
            const UniqueFd kept = std::move(file.kept);
            try {
                // The size the daemon gave once the copy's times were set, as the copy kept it.
                struct statx held {};
                if (::statx(kept.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_SIZE,
                            &held) != 0) {
                    ThrowErrno("read back", destination);
                }
                CheckOpen(kept.get(), static_cast<off_t>(held.stx_size), file, source, destination);
                return;
            } catch (const Failure&) {
                // Read again by its name: another run may have put its own copy there meanwhile
                // and taken this one's clusters; else the same failure follows.
            }
        }
        const SharedFd to = plan_.destination->Open(file.folder);
        const UniqueFd copy(::openat(to->get(), file.name.c_str(),
                                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
        if (!copy) ThrowErrno("read back", destination);
        // What the daemon said of the copy while it was opened: through FUSE the open has just
        // looked it up or checked its attributes (ntfs-3g as the desktop mounts it keeps them for
        // no time, so asking again would cost the daemon one more request for each file).
        struct statx held {};
        if (::statx(copy.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
                    STATX_TYPE | STATX_INO | STATX_SIZE, &held) != 0) {
            ThrowErrno("read back", destination);
        }
        // Another run put its own copy there meanwhile: that run reads back its own.
        if (!S_ISREG(held.stx_mode) || held.stx_ino != file.inode) return;
        CheckOpen(copy.get(), static_cast<off_t>(held.stx_size), file, source, destination);
    }

  private:
    // Compares the copy of `file`, open as `copy` and `size` bytes long by what the daemon said
    // of it, with its source. Throws Failure.
    void CheckOpen(int copy, off_t size, const FileWork& file, const std::string& source,
                   const std::string& destination) {
        const SharedFd from = plan_.source->Open(file.folder);
        const UniqueFd in(::openat(from->get(), file.name.c_str(),
                                   O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
        struct stat st {};
        if (!in || ::fstat(in.get(), &st) != 0) ThrowErrno("read", source);
        if (size != st.st_size) {
            ThrowNotHeld(destination, "it is " + std::to_string(size) + " bytes long, of " +
                                          std::to_string(st.st_size) + " written");
        }
        // The flush made every page of the copy clean, so that dropping them is allowed; the
        // reads below then come from the device.
        if (Sys().Fadvise(copy, 0, 0, POSIX_FADV_DONTNEED) != 0) {
            ThrowErrno("read back", destination);
        }
        const bool waits = longReads_ != nullptr && st.st_size >= kLongRead;
        if (waits) longReads_->acquire();
        struct Turn {
            LongReads* held;
            ~Turn() {
                if (held) held->release();
            }
        } const turn{waits ? longReads_ : nullptr};
        Compare(in.get(), copy, st.st_size, source, destination);
    }

    void Compare(int in, int copy, off_t size, const std::string& source,
                 const std::string& destination) {
        char* a = buffer_.data();
        char* b = a + kPieceBytes;
        for (off_t offset = 0; offset < size;) {
            const auto want = static_cast<std::size_t>(
                std::min<off_t>(size - offset, static_cast<off_t>(kPieceBytes)));
            if (io::ReadFull(in, a, want, offset) != static_cast<ssize_t>(want)) {
                ThrowErrno("read", source);
            }
            const ssize_t got = ReadCopy(copy, b, want, offset);
            if (got < 0) {
                ThrowNotHeld(destination,
                             "reading it back failed (" + Errno(errno).message() + ")");
            }
            if (static_cast<std::size_t>(got) != want) {
                ThrowNotHeld(destination, "it ends after " + std::to_string(offset + got) +
                                              " bytes, of " + std::to_string(size));
            }
            if (std::memcmp(a, b, want) != 0) {
                const auto at = static_cast<std::size_t>(std::mismatch(a, a + want, b).first - a);
                ThrowNotHeld(destination, "from byte " +
                                              std::to_string(offset + static_cast<off_t>(at)) +
                                              " on it reads back different from " + source);
            }
            offset += static_cast<off_t>(want);
        }
    }

    Plan& plan_;
    LongReads* longReads_;
    std::vector<char> buffer_;
};

class ReadBackQueue {
  public:
    ReadBackQueue(Plan& plan, std::vector<std::size_t> jobs, bool fewLongReads)
        : plan_(plan),
          jobs_(std::move(jobs)),
          longReads_(kMostLongReads),
          fewLongReads_(fewLongReads) {}

    void Work() noexcept {
        try {
            Checker checker(plan_, fewLongReads_ ? &longReads_ : nullptr);
            for (;;) {
                const std::size_t next = next_.fetch_add(1, std::memory_order_relaxed);
                // Past the first file found wrong nothing more is asked: only the earlier ones,
                // of which one may still turn out to be the first.
                if (next >= jobs_.size() || next > firstBad_.load(std::memory_order_relaxed)) {
                    return;
                }
                try {
                    checker.Check(plan_.files[jobs_[next]]);
                } catch (...) {
                    Fail(next, std::current_exception());
                }
            }
        } catch (...) {
            // No buffer for this worker: the others read back all the same, and the run fails
            // with this unless one of them finds a file wrong.
            Fail(jobs_.size(), std::current_exception());
        }
    }

    void RethrowFirst() const {
        if (!first_) return;
        try {
            std::rethrow_exception(first_);
        } catch (const Failure&) {
            throw;
        } catch (const std::exception& e) {
            throw Failure("read back", plan_.folders[0].destination, e.what());
        }
    }

  private:
    void Fail(std::size_t job, std::exception_ptr error) noexcept {
        const std::lock_guard lock(mutex_);
        if (job < firstBad_.load(std::memory_order_relaxed)) {
            first_ = std::move(error);
            firstBad_ = job;
        }
    }

    Plan& plan_;
    const std::vector<std::size_t> jobs_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> firstBad_{kNone};
    std::mutex mutex_;
    std::exception_ptr first_;
    LongReads longReads_;
    const bool fewLongReads_;
};

// A stretch of a device's bytes.
struct DeviceRange {
    off_t offset;
    off_t length;
};

// What the residency of the device's pages is looked at in, at a time.
constexpr off_t kScanWindow = off_t{1} << 30;
// What one request to read the device again asks for: small enough to stop soon when told.
constexpr off_t kRefillPiece = off_t{2} << 20;
// Where the kernel cannot tell which stretches of the device's cache hold pages at all
// (cachestat, Linux 6.5), looking at every page of a larger device would take seconds.
constexpr off_t kMostScannedWithoutCachestat = off_t{128} << 30;

// At most this many stretches are read again (4 MiB of them); past them the daemon reads the
// device itself, as it would without them.
constexpr std::size_t kMostRanges = std::size_t{1} << 18;

#ifdef __NR_cachestat
constexpr long kCachestat = __NR_cachestat;
#else
constexpr long kCachestat = 451;  // its number on every architecture but alpha
#endif

struct CachestatRange {
    std::uint64_t offset;
    std::uint64_t length;
};
struct Cachestat {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recentlyEvicted;
};

// Whether the device's cache holds no page in `window`; nullopt where the kernel cannot say.
std::optional<bool> HoldsNone(int device, const DeviceRange& window) {
    CachestatRange range{static_cast<std::uint64_t>(window.offset),
                         static_cast<std::uint64_t>(window.length)};
    Cachestat stat{};
    if (::syscall(kCachestat, device, &range, &stat, 0) != 0) return std::nullopt;
    return stat.cached == 0;
}

// The stretches of `device` (`bytes` long) whose pages its cache holds, in the device's order;
// nothing where this process may not be told (mincore tells only who may write the device, and
// tells everyone else that every page is held).
std::vector<DeviceRange> HeldRanges(int device, const std::string& path, off_t bytes) {
    std::vector<DeviceRange> held;
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return held;
    const off_t page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return held;
    std::vector<unsigned char> resident(static_cast<std::size_t>(kScanWindow / page));
    for (off_t at = 0; at < bytes; at += kScanWindow) {
        const off_t length = std::min(kScanWindow, bytes - at);
        const std::optional<bool> none = HoldsNone(device, {at, length});
        if (none.value_or(false)) continue;
        if (!none && bytes > kMostScannedWithoutCachestat) return {};
        void* map =
            ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, device, at);
        if (map == MAP_FAILED) return {};
        const int told = ::mincore(map, static_cast<std::size_t>(length), resident.data());
        ::munmap(map, static_cast<std::size_t>(length));
        if (told != 0) return {};
        const auto pages = static_cast<std::size_t>((length + page - 1) / page);
        for (std::size_t i = 0; i < pages; ++i) {
            if ((resident[i] & 1) == 0) continue;
            const off_t offset = at + static_cast<off_t>(i) * page;
            if (!held.empty() && held.back().offset + held.back().length == offset) {
                held.back().length += page;
            } else if (held.size() < kMostRanges) {
                held.push_back({offset, page});
            } else {
                return held;
            }
        }
    }
    return held;
}

// The device of a FUSE daemon's disk, opened after the final flush, with what of it the kernel's
// cache holds: what the run wrote through the daemon, and what the daemon has read.
struct DaemonDevice {
    UniqueFd fd;
    std::string path;
    std::vector<DeviceRange> held;
};

// A FUSE daemon reads the disk's device through the kernel's cache of it, which would serve what
// was written without asking the device. Where this process may open the device (as root, or a
// member of its group), every dirty page of that cache is written out and waited for first, so
// that what the cache holds is what the device was given; nullopt elsewhere.
std::optional<DaemonDevice> OpenDaemonDevice(const DestinationDisk& disk) {
    if (disk.rules.daemonDevice.empty()) return std::nullopt;
    DaemonDevice device{UniqueFd(::open(disk.rules.daemonDevice.c_str(),
                                        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)),
                        disk.rules.daemonDevice,
                        {}};
    struct stat st {};
    if (!device.fd || ::fstat(device.fd.get(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return std::nullopt;
    }
    // An fsync would also send the device a cache flush, which the final flush (syncfs) does not
    // send through mount.exfat-fuse or ntfs-3g: it changes nothing of what the device answers,
    // and onto the bench's loop devices it made the host write the image out.
    // Measured: bench/README.md, "Where the read-back's time goes, and what was tried".
    constexpr unsigned kWriteOutAndWait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (::sync_file_range(device.fd.get(), 0, 0, kWriteOutAndWait) != 0) return std::nullopt;
    std::uint64_t bytes = 0;
    if (::ioctl(device.fd.get(), BLKGETSIZE64, &bytes) == 0) {
        device.held = HeldRanges(device.fd.get(), device.path, static_cast<off_t>(bytes));
    }
    return device;
}

// Drops the device's cache, so that the daemon's reads come from the device too (only clean
// pages are dropped, and OpenDaemonDevice wrote out every dirty one). The daemon serves one
// request at a time and waits for each read of the device it makes, one small file's cluster
// after another. So what the cache held before the drop is then read again from the device by the
// thread this returns, in the device's order and ahead of the daemon, which finds there what the
// device gave back after the drop instead of waiting for each read itself. Stopping the thread
// ends that early.
std::jthread DropAndRefill(DaemonDevice& device) {
    if (Sys().Fadvise(device.fd.get(), 0, 0, POSIX_FADV_DONTNEED) != 0 || device.held.empty()) {
        return {};
    }
    try {
        return std::jthread([&device](const std::stop_token& stop) {
            for (const DeviceRange& range : device.held) {
                for (off_t at = 0; at < range.length; at += kRefillPiece) {
                    if (stop.stop_requested()) return;
                    // A read the kernel does not start is made by the daemon when it gets there.
                    (void)Sys().Fadvise(device.fd.get(), range.offset + at,
                                        std::min(kRefillPiece, range.length - at),
                                        POSIX_FADV_WILLNEED);
                }
            }
        });
    } catch (const std::system_error&) {
        return {};  // the daemon reads the device itself
    }
}

// What the device is read in past its cache, at most, at a time; held stretches less than
// kDirectGap apart share one such read.
constexpr off_t kDirectPiece = off_t{4} << 20;
constexpr off_t kDirectGap = off_t{256} << 10;
// How often a piece that still reads different past the cache once the readers are done is read
// again before the cache is taken as holding what the device does not.
constexpr int kMostDirectTries = 3;

// Reads stretches of a device from its cache and past it (O_DIRECT), and compares them.
class DeviceComparer {
  public:
    explicit DeviceComparer(const DaemonDevice& device)
        : device_(device),
          direct_(
              ::open(device.path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)),
          past_(static_cast<char*>(
              std::aligned_alloc(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)),
                                 static_cast<std::size_t>(kDirectPiece)))),
          inCache_(static_cast<std::size_t>(kDirectPiece)) {}

    bool Usable() const { return direct_ && past_; }

    // The pages of `range` (at most kDirectPiece) that read different from the cache and past
    // it, merged where they touch; the whole of `range` where it cannot be read.
    std::vector<DeviceRange> Differing(const DeviceRange& range) {
        const auto n = static_cast<std::size_t>(range.length);
        if (ReadCopy(direct_.get(), past_.get(), n, range.offset) != static_cast<ssize_t>(n) ||
            ReadCopy(device_.fd.get(), inCache_.data(), n, range.offset) !=
                static_cast<ssize_t>(n)) {
            return {range};
        }
        std::vector<DeviceRange> differing;
        if (std::memcmp(past_.get(), inCache_.data(), n) == 0) return differing;
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        for (std::size_t at = 0; at < n; at += page) {
            const std::size_t length = std::min(page, n - at);
            if (std::memcmp(past_.get() + at, inCache_.data() + at, length) == 0) continue;
            const off_t offset = range.offset + static_cast<off_t>(at);
            if (!differing.empty() && differing.back().offset + differing.back().length == offset) {
                differing.back().length += static_cast<off_t>(length);
            } else {
                differing.push_back({offset, static_cast<off_t>(length)});
            }
        }
        return differing;
    }

    // Whether `range` (at most kDirectPiece) reads the same from the cache and past it, in one
    // of `tries` reads of both.
    bool Same(const DeviceRange& range, int tries) {
        const auto n = static_cast<std::size_t>(range.length);
        for (int i = 0; i < tries; ++i) {
            if (ReadCopy(direct_.get(), past_.get(), n, range.offset) != static_cast<ssize_t>(n) ||
                ReadCopy(device_.fd.get(), inCache_.data(), n, range.offset) !=
                    static_cast<ssize_t>(n)) {
                return false;
            }
            if (std::memcmp(past_.get(), inCache_.data(), n) == 0) return true;
        }
        return false;
    }

  private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    const DaemonDevice& device_;
    const UniqueFd direct_;
    const std::unique_ptr<char, Free> past_;
    std::vector<char> inCache_;
};

// The held stretches in pieces of at most kDirectPiece, merged where they lie less than kDirectGap
// apart: one read past the cache for many small files' clusters (the gaps between them, read
// from the device into the cache too, are what the device holds).
std::vector<DeviceRange> DirectPieces(const std::vector<DeviceRange>& held) {
    std::vector<DeviceRange> pieces;
    for (const DeviceRange& range : held) {
        for (off_t at = range.offset; at < range.offset + range.length;) {
            const off_t end = std::min(range.offset + range.length, at + kDirectPiece);
            if (!pieces.empty()) {
                DeviceRange& last = pieces.back();
                if (at - (last.offset + last.length) < kDirectGap &&
                    end - last.offset <= kDirectPiece) {
                    last.length = end - last.offset;
                    at = end;
                    continue;
                }
            }
            pieces.push_back({at, end - at});
            at = end;
        }
    }
    return pieces;
}

// How many threads compare a device's cache with the device itself: each reads the device past
// the cache while another compares, and the daemon's readers need one CPU among them.
// Measured: bench/README.md, "The device's cache compared with the device".
constexpr unsigned kDeviceCheckers = 3;

// Whether every stretch of the device that its cache held holds the same bytes on the device
// itself, read past the cache (O_DIRECT). Then the daemon, which reads through that cache, reads
// what the device holds, and the cache need not be dropped: the device is read once, here,
// beside the daemon's reads, and the daemon waits for no read of the device. Threads of its own
// compare while the readers read; `Agrees` once they are done. A piece that differs then is
// compared again, page by page, once the readers are done: mount.exfat-fuse writes each file's
// entries (its access time) into that cache as the file is read, and reading past the cache writes
// them out first, so that a piece of entries may differ while the daemon reads and agree once it is
// idle. What the device does not hold never agrees.
class DeviceCheck {
  public:
    explicit DeviceCheck(const DaemonDevice& device)
        : device_(device), pieces_(DirectPieces(device.held)) {
        try {
            for (unsigned part = 0; part < kDeviceCheckers; ++part) {
                threads_.emplace_back([this, part] { Compare(part); });
            }
        } catch (const std::system_error&) {
            differs_ = true;  // a part that no thread compares is not known to agree
        }
    }
    DeviceCheck(const DeviceCheck&) = delete;
    DeviceCheck& operator=(const DeviceCheck&) = delete;
    ~DeviceCheck() {
        differs_ = true;
        for (std::thread& thread : threads_) thread.join();
    }

    // Once the readers are done.
    bool Agrees() {
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
        if (differs_) return false;
        if (later_.empty()) return true;
        DeviceComparer comparer(device_);
        if (!comparer.Usable()) return false;
        return std::all_of(later_.begin(), later_.end(), [&](const DeviceRange& range) {
            return comparer.Same(range, kMostDirectTries);
        });
    }

  private:
    void Compare(unsigned part) {
        DeviceComparer comparer(device_);
        if (!comparer.Usable()) {
            differs_ = true;
            return;
        }
        for (std::size_t i = part; i < pieces_.size(); i += kDeviceCheckers) {
            if (differs_.load(std::memory_order_relaxed)) return;
            std::vector<DeviceRange> differing = comparer.Differing(pieces_[i]);
            if (differing.empty()) continue;
            const std::lock_guard lock(mutex_);
            later_.insert(later_.end(), differing.begin(), differing.end());
        }
    }

    const DaemonDevice& device_;
    const std::vector<DeviceRange> pieces_;
    std::atomic<bool> differs_{false};
    std::mutex mutex_;
    std::vector<DeviceRange> later_;  // under mutex_ while the threads run
    std::vector<std::thread> threads_;
};

// Reads back `jobs` by `workers`; throws Failure for the first wrong one.
void ReadAll(Plan& plan, const std::vector<std::size_t>& jobs, unsigned workers,
             bool fewLongReads) {
    ReadBackQueue queue(plan, jobs, fewLongReads);
    {
        std::vector<std::jthread> pool;
        try {
            for (unsigned i = 1; i < workers; ++i) pool.emplace_back([&queue] { queue.Work(); });
        } catch (const std::system_error&) {
            // Fewer workers read back all the same.
        }
        queue.Work();
    }
    queue.RethrowFirst();
}

}  // namespace

bool KeepsForReadBack(const DestinationDisk& disk, const CopyOptions& options) {
    // Only onto exFAT: onto NTFS through ntfs-3g, with the copies kept open until the read-back,
    // a folder no longer kept the modification time the run had given it.
    return disk.throughDaemon && disk.rules.family == DiskFamily::ExFat &&
           ReadsBack(disk, options.readBack);
}

void ReadBack(Plan& plan, const CopyOptions& options) {
    std::vector<std::size_t> jobs;
    bool allThroughDaemon = true;
    bool someInOwnLayout = false;  // a disk that does not lay files out in the order of writes
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const FileWork& file = plan.files[i];
        const DestinationDisk& disk = *plan.disks[plan.folders[file.folder].disk];
        if (!file.written || !ReadsBack(disk, options.readBack)) continue;
        jobs.push_back(i);
        allThroughDaemon = allThroughDaemon && disk.throughDaemon;
        someInOwnLayout = someInOwnLayout || !disk.rules.laysOutInWriteOrder;
    }
    if (jobs.empty()) return;
    unsigned workers = WorkerCount(options.threads, jobs.size());
    // One daemon serves every reader there: more than a few only queue.
    if (options.threads == 0 && allThroughDaemon) {
        workers = std::min(workers, kMostDaemonWorkersPerFolder);
    }
    const bool fewLongReads = allThroughDaemon && someInOwnLayout;

    // The devices of the daemons' disks. Where what a device's cache holds is known, it is
    // compared with the device itself beside the readers; elsewhere the cache is dropped first.
    std::vector<DaemonDevice> devices;
    std::vector<bool> opened(plan.disks.size(), false);
    for (const std::size_t job : jobs) {
        const std::size_t disk = plan.folders[plan.files[job].folder].disk;
        if (opened[disk]) continue;
        opened[disk] = true;
        if (std::optional<DaemonDevice> device = OpenDaemonDevice(*plan.disks[disk])) {
            devices.push_back(std::move(*device));
        }
    }
    // Stopped once every reader is done: what the readers did not ask for by then is not needed.
    std::vector<std::jthread> refills;
    std::vector<std::unique_ptr<DeviceCheck>> checks(devices.size());
    for (std::size_t d = 0; d < devices.size(); ++d) {
        if (devices[d].held.empty()) {
            (void)Sys().Fadvise(devices[d].fd.get(), 0, 0, POSIX_FADV_DONTNEED);
        } else {
            checks[d] = std::make_unique<DeviceCheck>(devices[d]);
        }
    }
    std::exception_ptr found;
    try {
        ReadAll(plan, jobs, workers, fewLongReads);
    } catch (...) {
        found = std::current_exception();
    }
    bool again = false;
    for (std::size_t d = 0; d < devices.size(); ++d) {
        // The readers' result stands only where the check has ended and found the same.
        if (!checks[d] || checks[d]->Agrees()) continue;
        // The cache held what the device does not give back (or the device could not be read
        // past it): what the readers read through it proves nothing. The cache is dropped and
        // every file read again, from the device.
        again = true;
        if (std::jthread refill = DropAndRefill(devices[d]); refill.joinable()) {
            refills.push_back(std::move(refill));
        }
    }
    if (!again) {
        if (found) std::rethrow_exception(found);
        return;
    }
    ReadAll(plan, jobs, workers, fewLongReads);
}

}  // namespace haldrin::engine
