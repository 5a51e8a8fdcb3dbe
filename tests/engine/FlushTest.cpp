// The flush before success: it comes also while files are still copied, and a failed one fails
// the run. And each file's own flush before it gets its name: no name is ever given to a file
// whose data may not be on the device yet, and a failed flush leaves the name as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "ChildProcess.h"
#include "CopyEngineSafetyTest.h"
#include "DiskKind.h"
#include "Entries.h"
#include "RemovableDisk.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "TreeState.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

// Holds the calling thread, and the threads it starts meanwhile, to one of its CPUs.
class OneCpu {
  public:
    OneCpu() {
        CPU_ZERO(&saved_);
        if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;
    ~OneCpu() {
        if (pinned_) ::sched_setaffinity(0, sizeof saved_, &saved_);
    }
    bool pinned() const { return pinned_; }

  private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

// Lets a test's call wait, bounded, for something another thread of the run does.
class Signal {
  public:
    void Raise() {
        const std::lock_guard lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return raised_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// With one CPU the kernel's flusher writes the files while they are copied: a flush comes from
// another thread while a file is still being put together, and the one at the end still comes.
TEST_F(CopyEngineSafetyTest, WithOneCpuTheDiskIsFlushedWhileFilesAreCopied) {
    for (int i = 0; i < 3; ++i) MakeFile(S("f" + std::to_string(i) + ".txt"), "bytes");
    const OneCpu oneCpu;
    ASSERT_TRUE(oneCpu.pinned());
    const std::thread::id runThread = std::this_thread::get_id();
    ScriptedCalls calls;
    Signal flushedMeanwhile;
    std::atomic<int> finalFlushes{0};
    std::atomic<bool> waited{false};
    calls.syncfs = [&](int fd) {
        if (std::this_thread::get_id() == runThread) {
            ++finalFlushes;
        } else {
            flushedMeanwhile.Raise();
        }
        return ::syncfs(fd);
    };
    calls.futimens = [&](int fd, const timespec times[2]) {
        if (!waited.exchange(true)) {
            EXPECT_TRUE(flushedMeanwhile.Wait());
        }
        return ::futimens(fd, times);
    };

    CopyFiles({.threads = 1});
    EXPECT_EQ(finalFlushes, 1);
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

// A flush that fails fails the run, also one made while files were copied whose error the
// flush at the end may no longer see.
TEST_F(CopyEngineSafetyTest, AFailedFlushFailsTheRun) {
    MakeFile(S("a.txt"), "bytes");
    MakeFile(S("b.txt"), "more bytes");
    for (const bool duringTheCopy : {false, true}) {
        SCOPED_TRACE(duringTheCopy ? "during the copy, one CPU" : "at the end");
        ::unlink(D("a.txt").c_str());
        ::unlink(D("b.txt").c_str());
        std::optional<OneCpu> oneCpu;
        if (duringTheCopy) {
            oneCpu.emplace();
            ASSERT_TRUE(oneCpu->pinned());
        }
        const std::thread::id runThread = std::this_thread::get_id();
        ScriptedCalls calls;
        Signal failed;
        std::atomic<bool> waited{false};
        calls.syncfs = [&](int fd) {
            if (duringTheCopy && std::this_thread::get_id() == runThread) return ::syncfs(fd);
            failed.Raise();
            errno = EIO;
            return -1;
        };
        calls.futimens = [&](int fd, const timespec times[2]) {
            if (duringTheCopy && !waited.exchange(true)) {
                EXPECT_TRUE(failed.Wait());
            }
            return ::futimens(fd, times);
        };

        try {
            CopyFiles({.threads = 1});
            ADD_FAILURE() << "a run whose flush failed was taken as a success";
        } catch (const Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find("flush to the device"), std::string::npos)
                << failure.what();
            EXPECT_NE(std::string(failure.what()).find(std::strerror(EIO)), std::string::npos)
                << failure.what();
        }
    }
}

// The ways a file gets its name, each of which must come after the file's own flush.
struct NamingCase {
    const char* name;
    bool namedTemporaries;  // else nameless files where the disk has them
    bool replacing;         // the names are taken by older files
};
void PrintTo(const NamingCase& c, std::ostream* out) { *out << c.name; }

class FileFlushTest : public CopyEngineSafetyTest,
                      public ::testing::WithParamInterface<NamingCase> {
  protected:
    // Makes the source's files, and the destination's old ones where the case replaces them.
    void MakeFiles(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            MakeFile(S(name), "new contents of " + name +
                                  std::string(static_cast<std::size_t>(i) * 1000, 'x'));
            if (GetParam().replacing) MakeFile(D(name), "old");
        }
    }
};

using Inode = std::pair<dev_t, ino_t>;

Inode InodeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return {st.st_dev, st.st_ino};
}

// What the run did to each file it wrote, in the order of one clock: when its last write
// started and ended, and when the last flush that covers it started: its own (fdatasync), or
// one of the whole disk (syncfs) that started while no write into it was under way.
class FlushLedger {
  public:
    // `fileFlushCoversDisk`: the flush of any file flushes every file complete when it started
    // (mount.exfat-fuse flushes all it holds, then its device).
    explicit FlushLedger(ScriptedCalls& calls, bool fileFlushCoversDisk = false) {
        calls.copyFileRange = [this](int in, off_t* inOffset, int out, off_t* outOffset,
                                     std::size_t n) {
            return Writing(out,
                           [&] { return ::copy_file_range(in, inOffset, out, outOffset, n, 0); });
        };
        calls.sendfile = [this](int out, int in, off_t* offset, std::size_t count) {
            return Writing(out, [&] { return ::sendfile(out, in, offset, count); });
        };
        calls.pwrite = [this](int fd, const void* data, std::size_t length, off_t offset) {
            return Writing(fd, [&] { return ::pwrite(fd, data, length, offset); });
        };
        calls.fdatasync = [this, fileFlushCoversDisk](int fd) {
            const long start = Tick();
            const int result = ::fdatasync(fd);
            if (result == 0) {
                Flushed(start, fileFlushCoversDisk ? std::nullopt : std::optional(InodeOf(fd)));
            }
            return result;
        };
        calls.syncfs = [this](int fd) {
            const long start = Tick();
            const int result = ::syncfs(fd);
            if (result == 0) Flushed(start, std::nullopt);
            return result;
        };
        // Where a file's data is written out by itself (sync_file_range, waiting for it), the
        // fsync of anything on the disk that starts after empties the device's cache over it.
        calls.syncFileRange = [this](int fd, off_t offset, off_t length, unsigned flags) {
            const int result = ::sync_file_range(fd, offset, length, flags);
            if (result == 0 && (flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0 && offset == 0 &&
                length == 0) {
                WrittenOut(InodeOf(fd));
            }
            return result;
        };
        calls.fsync = [this](int fd) {
            const long start = Tick();
            const int result = ::fsync(fd);
            if (result == 0) FlushedOut(start);
            return result;
        };
        calls.linkat = [this](int fromDir, const char* from, int toDir, const char* to, int flags) {
            struct stat st {};
            const int statFlags = (flags & AT_EMPTY_PATH) != 0 ? AT_EMPTY_PATH : 0;
            if (::fstatat(fromDir, from, &st, statFlags) == 0) Named({st.st_dev, st.st_ino}, to);
            return ::linkat(fromDir, from, toDir, to, flags);
        };
        calls.renameat2 = [this](int fromDir, const char* from, int toDir, const char* to,
                                 unsigned flags) {
            struct stat st {};
            if (::fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
                Named({st.st_dev, st.st_ino}, to);
            }
            return ::renameat2(fromDir, from, toDir, to, flags);
        };
    }

    // The names given to a file not flushed since its last write, and how many names were
    // given to written files.
    std::vector<std::string> unflushed;
    int names = 0;

  private:
    struct File {
        int writing = 0;
        long lastWriteStart = 0;
        long lastWriteEnd = 0;
        long flushed = 0;
        long writtenOut = 0;  // when its data was last written out whole, not yet flushed
    };

    long Tick() {
        const std::lock_guard lock(mutex_);
        return ++clock_;
    }

    template <typename Write>
    ssize_t Writing(int fd, const Write& write) {
        const Inode inode = InodeOf(fd);
        {
            const std::lock_guard lock(mutex_);
            File& file = files_[inode];
            ++file.writing;
            file.lastWriteStart = ++clock_;
        }
        const ssize_t result = write();
        const int saved = errno;
        const std::lock_guard lock(mutex_);
        File& file = files_[inode];
        --file.writing;
        file.lastWriteEnd = ++clock_;
        errno = saved;
        return result;
    }

    // A flush that started at `start` ended well: of the file `inode`, else of the disk.
    void Flushed(long start, std::optional<Inode> inode) {
        const std::lock_guard lock(mutex_);
        for (auto& [id, file] : files_) {
            if (inode && id != *inode) continue;
            if (file.lastWriteEnd < start && file.lastWriteStart < start) {
                file.flushed = std::max(file.flushed, start);
            }
        }
    }

    void WrittenOut(const Inode& inode) {
        const std::lock_guard lock(mutex_);
        File& file = files_[inode];
        if (file.writing == 0) file.writtenOut = ++clock_;
    }

    // A flush of the device's cache that started at `start` ended well: of every file whose
    // data was written out before it, with no write since.
    void FlushedOut(long start) {
        const std::lock_guard lock(mutex_);
        for (auto& [id, file] : files_) {
            if (file.writtenOut != 0 && file.writtenOut < start &&
                file.lastWriteEnd < file.writtenOut) {
                file.flushed = std::max(file.flushed, start);
            }
        }
    }

    void Named(const Inode& inode, const char* to) {
        const std::lock_guard lock(mutex_);
        const auto found = files_.find(inode);
        if (found == files_.end()) return;  // not a file the run wrote (an old one moved aside)
        ++names;
        const File& file = found->second;
        if (file.writing != 0 || file.flushed <= file.lastWriteEnd) unflushed.emplace_back(to);
    }

    std::mutex mutex_;
    long clock_ = 0;
    std::map<Inode, File> files_;
};

// Every file is flushed after the last of its bytes was written and before any name is given
// to it: its link (nameless files, or their temporary name) and its rename.
TEST_P(FileFlushTest, EveryFileIsFlushedBeforeItGetsAName) {
    MakeFiles(12);
    ScriptedCalls calls;
    FlushLedger ledger(calls);

    CopyFiles({.threads = 4, .namedTemporaries = GetParam().namedTemporaries});
    EXPECT_EQ(ledger.unflushed, std::vector<std::string>{});
    EXPECT_GE(ledger.names, 12);
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

// Where the process may open few files, a worker holds only a few written files while they
// wait for the flush of their disk, and waits for the oldest before it writes more: each of
// far more files than that is still flushed before its name, and every one gets it.
TEST_F(CopyEngineSafetyTest, FilesBeyondWhatAWorkerMayHoldAreEachFlushedBeforeTheirNames) {
    constexpr int kFiles = 60;
    for (int i = 0; i < kFiles; ++i) {
        MakeFile(S("f" + std::to_string(i) + ".txt"),
                 std::string(static_cast<std::size_t>(i) + 1, 'x'));
    }
    // A limit of 64 leaves one worker 8 files to hold.
    const ChildOutcome outcome = RunInChild({.openFilesLimit = 64}, [&] {
        ScriptedCalls calls;
        FlushLedger ledger(calls);
        CopyFiles({.threads = 1});
        if (!ledger.unflushed.empty()) {
            throw std::runtime_error("named before its flush: " + ledger.unflushed.front());
        }
        if (ledger.names != kFiles) {
            throw std::runtime_error(std::to_string(ledger.names) + " names given");
        }
    });

    ASSERT_FALSE(outcome.threw) << outcome.message;
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

// A file whose data cannot be written out fails the run, naming the file and the cause, and
// its name keeps what it held: the old file, or nothing. No temporary is left. As the kernel
// reports such an error: once to a flush of the whole disk, and to the file's own flush.
TEST_P(FileFlushTest, AFailedFlushFailsTheRunAndLeavesTheNameAsItWas) {
    MakeFiles(3);
    const auto before = ReadTree(dst_);
    const off_t failing = static_cast<off_t>(std::string("new contents of f1.txt").size() + 1000);
    ScriptedCalls calls;
    std::atomic<bool> written{false};
    std::atomic<bool> toldTheDisk{false};
    std::atomic<bool> toldTheFile{false};
    const auto isFailing = [failing](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == failing;
    };
    calls.futimens = [&](int fd, const timespec times[2]) {
        if (isFailing(fd)) written = true;
        return ::futimens(fd, times);
    };
    calls.syncfs = [&](int fd) {
        if (written && !toldTheDisk.exchange(true)) return errno = EIO, -1;
        return ::syncfs(fd);
    };
    calls.fdatasync = [&](int fd) {
        if (isFailing(fd) && !toldTheFile.exchange(true)) return errno = EIO, -1;
        return ::fdatasync(fd);
    };
    try {
        CopyFiles({.threads = 1, .namedTemporaries = GetParam().namedTemporaries});
        ADD_FAILURE() << "a run whose file could not be flushed was taken as a success";
    } catch (const Failure& failure) {
        const std::string what = failure.what();
        EXPECT_NE(what.find("flush to the device"), std::string::npos) << what;
        EXPECT_NE(what.find(D("f1.txt")), std::string::npos) << what;
        EXPECT_NE(what.find(std::strerror(EIO)), std::string::npos) << what;
    }
    EXPECT_TRUE(toldTheFile);
    const auto after = ReadTree(dst_);
    if (GetParam().replacing) {
        ASSERT_EQ(after.count("f1.txt"), 1U);
        EXPECT_EQ(after.at("f1.txt").data, "old");
    } else {
        EXPECT_EQ(after.count("f1.txt"), 0U);
    }
    // The others are each whole old (or not there) or whole new, whichever came first.
    const auto source = ReadTree(src_);
    for (const char* other : {"f0.txt", "f2.txt"}) {
        SCOPED_TRACE(other);
        if (after.count(other) == 0) {
            EXPECT_EQ(before.count(other), 0U);
        } else if (after.at(other).data != source.at(other).data) {
            ASSERT_EQ(before.count(other), 1U);
            EXPECT_EQ(after.at(other).data, before.at(other).data);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Namings, FileFlushTest,
                         ::testing::Values(NamingCase{"Nameless", false, false},
                                           NamingCase{"NamelessReplacing", false, true},
                                           NamingCase{"Named", true, false},
                                           NamingCase{"NamedReplacing", true, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A flush of the whole disk that fails where no file's own flush does (the journal, say, could
// not be written): the run fails naming the disk, and no file it was for gets its name.
TEST_F(CopyEngineSafetyTest, AFailedFlushOfTheDiskFailsTheRunNamingTheDisk) {
    for (int i = 0; i < 4; ++i) MakeFile(S("f" + std::to_string(i) + ".txt"), "new");
    ScriptedCalls calls;
    std::atomic<bool> told{false};
    calls.syncfs = [&](int fd) {
        if (!told.exchange(true)) return errno = EIO, -1;
        return ::syncfs(fd);
    };
    try {
        CopyFiles({.threads = 1});
        ADD_FAILURE() << "a run whose disk could not be flushed was taken as a success";
    } catch (const Failure& failure) {
        const std::string what = failure.what();
        EXPECT_NE(what.find("flush to the device \"" + dst_ + "\""), std::string::npos) << what;
        EXPECT_NE(what.find(std::strerror(EIO)), std::string::npos) << what;
    }
    EXPECT_TRUE(told);
    EXPECT_EQ(ReadTree(dst_), TreeState{});
}

// Onto the disks people carry, as the desktop mounts them: through ntfs-3g and mount.exfat-fuse
// by the flush of a file that came after it (syncfs does not reach their daemons), in the kernel
// by flushes of the disk; either way before its name.
struct FlushDisk {
    const char* name;
    testing::DiskMount how;
    bool fileFlushCoversDisk = false;
};
void PrintTo(const FlushDisk& disk, std::ostream* out) { *out << disk.how.Describe(); }

class DiskFileFlushTest : public ::testing::TestWithParam<FlushDisk> {};

TEST_P(DiskFileFlushTest, EveryFileIsFlushedBeforeItGetsAName) {
    std::string whyNot;
    const auto disk = testing::RemovableDisk::Mount(GetParam().how, whyNot);
    if (!disk) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
    TempTree local;
    for (int i = 0; i < 20; ++i) {
        local.file("src/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt",
                   std::string(static_cast<std::size_t>(100 + i * 997), 'a'));
    }
    const std::string dst = disk->path("dst");
    ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0) << std::strerror(errno);
    {
        ScriptedCalls calls;
        FlushLedger ledger(calls, GetParam().fileFlushCoversDisk);
        CopyEntries(CopyKind::Folders, local.path("src"), kAll, dst, true, {.threads = 4});
        EXPECT_EQ(ledger.unflushed, std::vector<std::string>{});
        EXPECT_GE(ledger.names, 20);
    }
    EXPECT_EQ(DescribeTree(dst), DescribeTree(local.path("src")));
    EXPECT_EQ(LeftoverTemps(dst), std::vector<std::string>{});
}

const FlushDisk kFlushDisks[] = {
    {"ExFat", testing::DesktopMount(testing::DiskFormat::ExFat), true},
    {"Ntfs", testing::DesktopMount(testing::DiskFormat::Ntfs), true},
    {"KernelVfat", testing::KernelMount(testing::DiskFormat::Fat)},
    {"KernelExFat", testing::KernelMount(testing::DiskFormat::ExFat)},
    {"Ntfs3", testing::KernelMount(testing::DiskFormat::Ntfs)},
};

INSTANTIATE_TEST_SUITE_P(Disks, DiskFileFlushTest, ::testing::ValuesIn(kFlushDisks),
                         [](const auto& row) { return std::string(row.param.name); });

// Onto exFAT through mount.exfat-fuse and NTFS through ntfs-3g the run flushes the files it
// holds by the fsync of the last one only. That is right only while the daemon writes out, at
// the fsync of any file, what it was given for every other: a file still open and never
// flushed by itself is in the disk's image, whole, once another one was flushed.
class DaemonFlushTest : public ::testing::TestWithParam<FlushDisk> {};

TEST_P(DaemonFlushTest, TheFlushOfOneFileWritesOutEveryFileBeforeIt) {
    std::string whyNot;
    const auto disk = testing::RemovableDisk::Mount(GetParam().how, whyNot);
    if (!disk) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
    // One cluster's worth, found nowhere else in the image.
    std::string bytes(4096, '\0');
    std::uint32_t state = 2463534242U;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xff);
    }
    const UniqueFd held(
        ::open(disk->path("held.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(held) << std::strerror(errno);
    ASSERT_EQ(::write(held.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const UniqueFd last(
        ::open(disk->path("last.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(last) << std::strerror(errno);
    ASSERT_EQ(::write(last.get(), "last", 4), 4);

    ASSERT_EQ(::fdatasync(last.get()), 0) << std::strerror(errno);

    std::ifstream image(disk->image(), std::ios::binary);
    const std::string onDisk((std::istreambuf_iterator<char>(image)),
                             std::istreambuf_iterator<char>());
    ASSERT_FALSE(onDisk.empty()) << disk->image();
    EXPECT_NE(onDisk.find(bytes), std::string::npos)
        << "the bytes of a file written before the flushed one are not in the image";
}

INSTANTIATE_TEST_SUITE_P(Disks, DaemonFlushTest, ::testing::Values(kFlushDisks[0], kFlushDisks[1]),
                         [](const auto& row) { return std::string(row.param.name); });

// The pages of `device` that the kernel's cache holds dirty or under write-back; -1 where the
// kernel cannot say (cachestat, Linux 6.5).
long long UnwrittenPages(int device) {
    struct {
        std::uint64_t offset, length;
    } range{0, 0};
    struct {
        std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } stat{};
    if (::syscall(451, device, &range, &stat, 0) != 0) return -1;  // cachestat
    return static_cast<long long>(stat.dirty) + static_cast<long long>(stat.writeback);
}

// Through mount.exfat-fuse and ntfs-3g the daemon writes what it is given into the kernel's
// cache of its device, and the flush before a file's name writes that cache out and waits for
// it. Where the run may open the device, that write-out is started while the copy goes on: by
// the time the one file is flushed (nothing written after it), nothing of the device is left
// to write, without any flush. The kernel by itself would leave those pages for 30 s.
TEST_P(DaemonFlushTest, WhatTheDaemonWroteIsWrittenOutBeforeTheFlushAsksForIt) {
    std::string whyNot;
    const auto disk = testing::RemovableDisk::Mount(GetParam().how, whyNot);
    if (!disk) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
    const std::string device = RulesOfFolder(disk->path("")).daemonDevice;
    const UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) GTEST_SKIP() << "the daemon's device " << device << " may not be opened from here";
    if (UnwrittenPages(fd.get()) < 0) GTEST_SKIP() << "this kernel cannot tell the dirty pages";
    TempTree local;
    local.file("src/one.bin", std::string(std::size_t{4} << 20, 'x'));
    const std::string dst = disk->path("dst");
    ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0) << std::strerror(errno);
    ScriptedCalls calls;
    std::atomic<long long> atFlush{-2};
    calls.fdatasync = [&](int file) {
        long long unwritten = UnwrittenPages(fd.get());
        // The write-out is started every 20 ms: a second is plenty.
        for (int i = 0; i < 100 && unwritten != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            unwritten = UnwrittenPages(fd.get());
        }
        long long expected = -2;
        atFlush.compare_exchange_strong(expected, unwritten);
        return ::fdatasync(file);
    };
    CopyEntries(CopyKind::Files, local.path("src"), kAll, dst, true, {.threads = 1});
    EXPECT_EQ(atFlush.load(), 0) << "pages of " << device << " left to write at the first flush";
    EXPECT_EQ(testing::ReadFile(dst + "/one.bin"), std::string(std::size_t{4} << 20, 'x'));
}

}  // namespace
}  // namespace haldrin::engine
