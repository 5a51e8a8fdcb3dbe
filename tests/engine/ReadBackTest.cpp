// The read-back after the final flush: what a run wrote onto a carried disk is read again from
// the device and compared with its source, and a file that reads back different fails the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CopyEngineSafetyTest.h"
#include "DiskKind.h"
#include "Entries.h"
#include "RemovableDisk.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

using testing::DiskFormat;
using testing::DiskMount;
using testing::MakeFile;
using testing::MakeFolder;
using testing::RemovableDisk;
using testing::TempTree;

const CopyOptions kOnEveryDisk{.readBack = ReadBackOn::EveryDisk};

// `size` bytes that differ from file to file and from block to block.
std::string Contents(int file, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] =
            static_cast<char>((i * 131 + static_cast<std::size_t>(file) * 7 + i / 4096) % 251);
    }
    return bytes;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The paths whose copies the run read back, as the calls saw them.
class ReadsSeen {
  public:
    explicit ReadsSeen(ScriptedCalls& calls) {
        calls.pread = [this](int fd, void* data, std::size_t length, off_t offset) {
            struct stat st {};
            // Not the reads of a daemon's device, whose cache is compared with what it holds.
            if (::fstat(fd, &st) == 0 && !S_ISBLK(st.st_mode)) {
                const std::lock_guard lock(mutex_);
                paths_.insert(PathOf(fd));
            }
            return ::pread(fd, data, length, offset);
        };
    }
    std::set<std::string> Paths() {
        const std::lock_guard lock(mutex_);
        return paths_;
    }

  private:
    std::mutex mutex_;
    std::set<std::string> paths_;
};

// --- the faults of a disk that does not hold what it was given

struct ReadBackFault {
    const char* what;
    // Replaces the read of the wrong files' copies.
    std::function<ssize_t(int fd, void* data, std::size_t length, off_t offset)> read;
    std::string reason;  // in the failure
};

const ReadBackFault kFaults[] = {
    {"OneByteChanged",
     [](int fd, void* data, std::size_t length, off_t offset) {
         const ssize_t got = ::pread(fd, data, length, offset);
         if (got > 5000 - offset && offset <= 5000) static_cast<char*>(data)[5000 - offset] ^= 1;
         return got;
     },
     "the disk does not hold what was written: from byte 5000 on it reads back different from "},
    {"EndsEarly",
     [](int fd, void* data, std::size_t length, off_t offset) -> ssize_t {
         if (offset >= 4096) return 0;
         return ::pread(fd, data,
                        std::min<std::size_t>(length, 4096 - static_cast<std::size_t>(offset)),
                        offset);
     },
     "the disk does not hold what was written: it ends after 4096 bytes, of 10000"},
    {"ReadError",
     [](int, void*, std::size_t, off_t) -> ssize_t {
         errno = EIO;
         return -1;
     },
     "the disk does not hold what was written: reading it back failed (Input/output error)"},
};

class ReadBackFaultTest : public CopyEngineSafetyTest,
                          public ::testing::WithParamInterface<ReadBackFault> {};

// Of twenty files read back by four workers, two read back wrong: the run fails naming the
// first of them in the listing's order, whichever worker found its fault first.
TEST_P(ReadBackFaultTest, AFileThatReadsBackWrongFailsTheRunNamingTheFirst) {
    for (int i = 0; i < 20; ++i) {
        MakeFile(S("f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".bin"),
                 Contents(i, 10000));
    }
    ScriptedCalls calls;
    calls.pread = [](int fd, void* data, std::size_t length, off_t offset) {
        const std::string path = PathOf(fd);
        if (EndsWith(path, "/f05.bin") || EndsWith(path, "/f15.bin")) {
            return GetParam().read(fd, data, length, offset);
        }
        return ::pread(fd, data, length, offset);
    };
    CopyOptions options = kOnEveryDisk;
    options.threads = 4;
    try {
        CopyFiles(options);
        FAIL() << "the run succeeded";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.path(), D("f05.bin"));
        EXPECT_EQ(failure.operation(), "read back");
        EXPECT_NE(std::string(failure.what()).find(GetParam().reason), std::string::npos)
            << failure.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ReadBackFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& row) { return std::string(row.param.what); });

using ReadBackTest = CopyEngineSafetyTest;

// How many of the file's pages are in the page cache.
std::size_t CachedPages(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) return 0;
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return 0;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    std::size_t count = 0;
    if (::mincore(map, size, resident.data()) == 0) {
        count = static_cast<std::size_t>(
            std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
    }
    ::munmap(map, size);
    return count;
}

// The copy's pages are dropped from the cache before it is read, so that its bytes come from the
// device; without the drop (the second run) the just-written pages would have been read.
TEST_F(ReadBackTest, TheCopyIsReadFromTheDeviceNotFromItsCachedPages) {
    constexpr std::size_t kBytes = 1024 * 1024;
    MakeFile(S("dropped.bin"), Contents(1, kBytes));
    ScriptedCalls calls;
    std::mutex mutex;
    std::vector<int> advice;
    bool dropPages = true;
    calls.fadvise = [&](int fd, off_t offset, off_t length, int how) {
        {
            const std::lock_guard lock(mutex);
            advice.push_back(how);
        }
        return dropPages ? ::posix_fadvise(fd, offset, length, how) : 0;
    };
    std::vector<std::size_t> cachedAtFirstRead;
    calls.pread = [&](int fd, void* data, std::size_t length, off_t offset) {
        if (offset == 0) {
            const std::lock_guard lock(mutex);
            cachedAtFirstRead.push_back(CachedPages(fd));
        }
        return ::pread(fd, data, length, offset);
    };
    CopyFiles(kOnEveryDisk);
    EXPECT_EQ(advice, std::vector<int>{POSIX_FADV_DONTNEED});
    EXPECT_EQ(cachedAtFirstRead, std::vector<std::size_t>{0});

    // The measure can tell: a copy whose pages are left is found in the cache.
    MakeFile(S("kept.bin"), Contents(2, kBytes));
    dropPages = false;
    cachedAtFirstRead.clear();
    CopyFiles(kOnEveryDisk);
    ASSERT_EQ(cachedAtFirstRead.size(), 1U);
    EXPECT_GT(cachedAtFirstRead[0], 0U)
        << "this disk keeps no written pages: the test shows nothing";
}

// Files found the same as their sources were compared by their bytes before anything was written
// and are not read again; a link has no bytes to read back; what the run wrote is read back,
// in the folders and at the top.
TEST_F(ReadBackTest, OnlyWhatTheRunWroteIsReadBack) {
    MakeFolder(S("sub"));
    MakeFile(S("sub/same.txt"), "kept as it is");
    MakeFile(S("sub/changed.txt"), "first version");
    MakeFile(S("top.txt"), "at the top");
    testing::MakeLink("top.txt", S("link"));
    {
        ScriptedCalls calls;
        ReadsSeen reads(calls);
        CopyFolders(kOnEveryDisk);
        CopyFiles(kOnEveryDisk);
        EXPECT_EQ(reads.Paths(),
                  (std::set<std::string>{D("sub/changed.txt"), D("sub/same.txt"), D("top.txt")}));
    }
    MakeFile(S("sub/changed.txt"), "second version");
    testing::SetTime(S("sub/changed.txt"), 1'700'000'000);
    ScriptedCalls calls;
    ReadsSeen reads(calls);
    CopyFolders(kOnEveryDisk);
    CopyFiles(kOnEveryDisk);
    EXPECT_EQ(reads.Paths(), std::set<std::string>{D("sub/changed.txt")});
    EXPECT_EQ(testing::ReadFile(D("sub/changed.txt")), "second version");
}

// The program reads back on carried disks only (this folder's disk is one only if it is a
// removable or USB disk); the benchmark may time a run without it.
TEST_F(ReadBackTest, WhichDisksAreReadBack) {
    const bool carried = RulesOfFolder(dst_).carried;
    struct Row {
        ReadBackOn on;
        bool reads;
    };
    int file = 0;
    for (const Row row : {Row{ReadBackOn::CarriedDisks, carried}, Row{ReadBackOn::NoDisk, false},
                          Row{ReadBackOn::EveryDisk, true}}) {
        ++file;
        MakeFile(S("f" + std::to_string(file)), "bytes " + std::to_string(file));
        ScriptedCalls calls;
        ReadsSeen reads(calls);
        CopyFiles({.readBack = row.on});
        EXPECT_EQ(!reads.Paths().empty(), row.reads) << static_cast<int>(row.on);
    }
}

// --- which block devices are carried, as sysfs shows them

struct SysfsCase {
    const char* what;
    std::string device;  // under the fake sysfs's devices/
    bool partition;
    const char* removable;  // of the disk (the partition's parent, or the device itself)
    bool carried;
};

const SysfsCase kSysfs[] = {
    {"UsbStickPartition",
     "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1", true, "0",
     true},
    {"CardReaderPartition", "pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/block/sdc/sdc1",
     true, "1", true},
    {"RemovableWholeDisk", "pci0000:00/0000:00:1f.2/ata4/host3/target3:0:0/3:0:0:0/block/sdd",
     false, "1", true},
    {"FixedDiskPartition", "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2",
     true, "0", false},
    {"LoopDevice", "virtual/block/loop0", false, "0", false},
};

class CarriedDeviceTest : public ::testing::TestWithParam<SysfsCase> {};

TEST_P(CarriedDeviceTest, SysfsTellsACarriedDevice) {
    const SysfsCase& c = GetParam();
    const TempTree sys;
    const std::string device = sys.path("devices/" + c.device);
    std::filesystem::create_directories(device);
    const std::string disk = c.partition ? device.substr(0, device.rfind('/')) : device;
    MakeFile(disk + "/removable", std::string(c.removable) + "\n");
    if (c.partition) MakeFile(device + "/partition", "1\n");
    MakeFolder(sys.path("dev"));
    MakeFolder(sys.path("dev/block"));
    testing::MakeLink(device, sys.path("dev/block/8:17"));
    EXPECT_EQ(CarriedDevice(sys.path("dev/block/8:17")), c.carried);
}

TEST(CarriedDevice, NothingInSysfsIsNotCarried) {
    const TempTree sys;
    EXPECT_FALSE(CarriedDevice(sys.path("dev/block/8:17")));
}

INSTANTIATE_TEST_SUITE_P(Sysfs, CarriedDeviceTest, ::testing::ValuesIn(kSysfs),
                         [](const auto& row) { return std::string(row.param.what); });

// What a run asked of a block device (the daemon's): its advice, counted, and its reads past the
// kernel's cache (O_DIRECT).
class DeviceCalls {
  public:
    explicit DeviceCalls(ScriptedCalls& calls) {
        calls.fadvise = [this](int fd, off_t offset, off_t length, int advice) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
                const std::lock_guard lock(mutex_);
                if (advice_.empty()) firstAdvice = advice;
                advice_.push_back(advice);
            }
            return ::posix_fadvise(fd, offset, length, advice);
        };
    }
    // For a test's own pread: counts the reads past the cache, then reads.
    ssize_t Pread(int fd, void* data, std::size_t length, off_t offset) {
        if ((::fcntl(fd, F_GETFL) & O_DIRECT) != 0) ++directReads;
        return ::pread(fd, data, length, offset);
    }
    std::ptrdiff_t Advised(int advice) const {
        const std::lock_guard lock(mutex_);
        return std::count(advice_.begin(), advice_.end(), advice);
    }

    std::atomic<int> directReads{0};
    std::atomic<int> firstAdvice{-1};

  private:
    mutable std::mutex mutex_;
    std::vector<int> advice_;
};

// --- on the disks people carry, as the desktop mounts them

struct CarriedDisk {
    const char* what;
    DiskMount how;
};

void PrintTo(const CarriedDisk& disk, std::ostream* out) { *out << disk.how.Describe(); }

const CarriedDisk kCarriedDisks[] = {
    {"ExFat", testing::DesktopMount(DiskFormat::ExFat)},
    {"Ntfs", testing::DesktopMount(DiskFormat::Ntfs)},
    {"Fat", testing::DesktopMount(DiskFormat::Fat)},
    {"KernelVfat", testing::KernelMount(DiskFormat::Fat)},
    {"KernelExFat", testing::KernelMount(DiskFormat::ExFat)},
    {"Ntfs3", testing::KernelMount(DiskFormat::Ntfs)},
};

class ReadBackOnDiskTest : public ::testing::TestWithParam<CarriedDisk> {
  protected:
    void SetUp() override {
        std::string whyNot;
        disk_ = RemovableDisk::Mount(GetParam().how, whyNot);
        if (!disk_) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
        ASSERT_EQ(::mkdir(disk_->path("dst").c_str(), 0755), 0) << std::strerror(errno);
        MakeFolder(local_.path("src"));
    }
    std::string S(const std::string& relative) const { return local_.path("src/" + relative); }
    std::string D(const std::string& relative) const { return disk_->path("dst/" + relative); }
    void CopyAll() const {
        CopyEntries(CopyKind::Folders, local_.path("src"), kAll, disk_->path("dst"), true);
        CopyEntries(CopyKind::Files, local_.path("src"), kAll, disk_->path("dst"), true);
    }

    TempTree local_;
    std::unique_ptr<RemovableDisk> disk_;
};

// The program's own run (no option asked) reads back every file it wrote there, at the top and
// in folders, and one that reads back different fails the run, naming it.
TEST_P(ReadBackOnDiskTest, EveryFileWrittenIsReadBackAndAWrongOneFailsTheRun) {
    EXPECT_TRUE(RulesOfFolder(disk_->path("dst")).carried);
    MakeFolder(S("Sub"));
    MakeFile(S("Sub/a.bin"), Contents(1, 200000));
    MakeFile(S("top.txt"), "at the top");
    {
        ScriptedCalls calls;
        ReadsSeen reads(calls);
        CopyAll();
        EXPECT_EQ(reads.Paths(), (std::set<std::string>{D("Sub/a.bin"), D("top.txt")}));
    }
    MakeFile(S("Sub/b.bin"), Contents(2, 200000));
    ScriptedCalls calls;
    // Where the disk is written through a FUSE daemon and this process may open its device and be
    // told which pages of it the kernel's cache holds (who may write the device), those pages are
    // compared with the device read past the cache and nothing is dropped: they agree here. Who
    // may only read the device drops its cache before the copies are read back.
    DeviceCalls device(calls);
    calls.pread = [&](int fd, void* data, std::size_t length, off_t offset) {
        const ssize_t got = device.Pread(fd, data, length, offset);
        if (got > 0 && EndsWith(PathOf(fd), "/b.bin")) static_cast<char*>(data)[0] ^= 1;
        return got;
    };
    try {
        CopyAll();
        FAIL() << "the run succeeded";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.path(), D("Sub/b.bin"));
        EXPECT_NE(std::string(failure.what()).find("the disk does not hold what was written"),
                  std::string::npos)
            << failure.what();
    }
    const DiskRules rules = RulesOfFolder(disk_->path("dst"));
    const bool mayOpenDevice =
        !rules.daemonDevice.empty() && ::access(rules.daemonDevice.c_str(), R_OK) == 0;
    const bool told = mayOpenDevice && ::access(rules.daemonDevice.c_str(), W_OK) == 0;
    EXPECT_EQ(device.Advised(POSIX_FADV_DONTNEED), mayOpenDevice && !told ? 1 : 0)
        << rules.daemonDevice;
    EXPECT_EQ(device.Advised(POSIX_FADV_WILLNEED), 0) << rules.daemonDevice;
    // The daemon had just written the files through that cache.
    if (told) {
        EXPECT_GT(device.directReads, 0) << rules.daemonDevice;
    }
    // fusefat's mount names no device (its source is "fusefat").
    if (::geteuid() == 0) {
        EXPECT_EQ(mayOpenDevice, rules.throughDaemon && GetParam().how.driver != "fusefat");
    }
}

// The copies under a folder of the disk that this process has open at the moment the read-back
// drops the cached pages of the first copy it reads, and the descriptors it reads copies through;
// with `wrongUnlessOpenThen`, whatever it reads through a descriptor that was not open then
// reads back different.
class CopiesOpen {
  public:
    CopiesOpen(ScriptedCalls& calls, std::string folder) : folder_(std::move(folder) + "/") {
        calls.fadvise = [this](int fd, off_t offset, off_t length, int advice) {
            if (advice == POSIX_FADV_DONTNEED && IsCopy(fd)) {
                const std::lock_guard lock(mutex_);
                if (!dropped_) {
                    dropped_ = true;
                    atFirstDrop_ = OpenNow();
                    for (const auto& [open, path] : atFirstDrop_) openThen_.insert(Which(open));
                }
            }
            return ::posix_fadvise(fd, offset, length, advice);
        };
        calls.pread = [this](int fd, void* data, std::size_t length, off_t offset) {
            const ssize_t got = ::pread(fd, data, length, offset);
            if (IsCopy(fd)) {
                const std::lock_guard lock(mutex_);
                readThrough_.insert(fd);
                // By the file as well as the number: a copy opened later may get the number of
                // a kept one already read and closed.
                if (got > 0 && wrongUnlessOpenThen && openThen_.count(Which(fd)) == 0) {
                    static_cast<char*>(data)[0] ^= 1;
                }
            }
            return got;
        };
    }
    std::map<int, std::string> AtFirstDrop() {
        const std::lock_guard lock(mutex_);
        return atFirstDrop_;
    }
    std::size_t DescriptorsRead() {
        const std::lock_guard lock(mutex_);
        return readThrough_.size();
    }

    std::atomic<bool> wrongUnlessOpenThen{false};

  private:
    bool IsCopy(int fd) const {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && PathOf(fd).starts_with(folder_);
    }
    static std::pair<int, ino_t> Which(int fd) {
        struct stat st {};
        return {fd, ::fstat(fd, &st) == 0 ? st.st_ino : 0};
    }
    std::map<int, std::string> OpenNow() const {
        std::map<int, std::string> open;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::atoi(entry.path().filename().c_str());
            // The path first: the scan must not use the descriptors that other threads of the
            // run open and close meanwhile (the device's, the sources').
            const std::string path = PathOf(fd);
            if (path.starts_with(folder_) && IsCopy(fd)) open[fd] = path;
        }
        return open;
    }

    const std::string folder_;
    std::mutex mutex_;
    bool dropped_ = false;
    std::map<int, std::string> atFirstDrop_;
    std::set<std::pair<int, ino_t>> openThen_;
    std::set<int> readThrough_;
};

bool KeepsCopiesOpen(const DiskMount& how) { return how.driver == "mount.exfat-fuse"; }

// Onto exFAT through its daemon every copy is still open from its writing when the read-back
// begins, and each is read back through that descriptor of its own, which spares the daemon a
// look-up and an open for each file; elsewhere the read-back opens each copy when it gets to it.
TEST_P(ReadBackOnDiskTest, OntoExFatThroughItsDaemonEachCopyIsReadBackThroughItsOwnDescriptor) {
    constexpr int kFiles = 20;
    MakeFolder(S("Sub"));
    std::set<std::string> copies;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "Sub/f" + std::to_string(i) + ".bin";
        MakeFile(S(name), Contents(i, 3000 + static_cast<std::size_t>(i) * 100));
        copies.insert(D(name));
    }
    ScriptedCalls calls;
    CopiesOpen open(calls, disk_->path("dst"));
    CopyEntries(CopyKind::Folders, local_.path("src"), kAll, disk_->path("dst"), true);
    const std::map<int, std::string> atFirstDrop = open.AtFirstDrop();
    if (KeepsCopiesOpen(GetParam().how)) {
        std::set<std::string> paths;
        for (const auto& [fd, path] : atFirstDrop) paths.insert(path);
        EXPECT_EQ(paths, copies);
        EXPECT_EQ(open.DescriptorsRead(), static_cast<std::size_t>(kFiles));
    } else {
        // The one read then, and those of the other readers.
        EXPECT_GE(atFirstDrop.size(), 1U);
        EXPECT_LT(atFirstDrop.size(), copies.size());
    }
}

// The disks whose copies are kept open for the read-back.
class KeptCopiesTest : public ReadBackOnDiskTest {};

const CarriedDisk kKeepingCopies[] = {{"ExFat", testing::DesktopMount(DiskFormat::ExFat)}};

// Where the process may not hold every copy open beside what its workers may hold, the copies
// past that are read back by their names, and one of them that reads back wrong still fails the
// run. In a child process, whose limit on open files can be lowered for good.
TEST_P(KeptCopiesTest, CopiesPastWhatMayBeHeldOpenAreReadBackByNameAndAWrongOneFailsTheRun) {
    ASSERT_TRUE(KeepsCopiesOpen(GetParam().how));
    constexpr int kFolders = 3;
    constexpr int kEach = 100;
    for (int f = 0; f < kFolders; ++f) {
        MakeFolder(S("d" + std::to_string(f)));
        for (int i = 0; i < kEach; ++i) {
            MakeFile(S("d" + std::to_string(f) + "/f" + std::to_string(i)),
                     Contents(f * kEach + i, 1000 + static_cast<std::size_t>(i) * 10));
        }
    }
    const auto child = [&] {
        rlimit limit{1200, 1200};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
        ScriptedCalls calls;
        CopiesOpen open(calls, disk_->path("dst"));
        open.wrongUnlessOpenThen = true;
        std::string failed;
        try {
            CopyEntries(CopyKind::Folders, local_.path("src"), kAll, disk_->path("dst"), true);
        } catch (const Failure& failure) {
            failed = failure.path();
        }
        std::set<std::string> kept;
        for (const auto& [fd, path] : open.AtFirstDrop()) kept.insert(path);
        // More than the readers have open at once (at most four where one daemon serves them),
        // and not all.
        const bool some = kept.size() > 20 && kept.size() < std::size_t{kFolders * kEach};
        const bool named =
            !failed.empty() && failed.starts_with(disk_->path("dst/")) && kept.count(failed) == 0;
        std::fprintf(stderr, "kept open %zu of %d; the run failed naming \"%s\"\n", kept.size(),
                     kFolders * kEach, failed.c_str());
        std::_Exit(some && named ? 0 : 1);
    };
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A run that fails at its read-back closes the copies it had kept open, also those it did not
// get to read, though the planned copy is still held on to: a disk with files open on it
// cannot be ejected.
TEST_P(KeptCopiesTest, ARunThatFailsAtItsReadBackLeavesNoCopyOpen) {
    constexpr int kFiles = 40;
    MakeFolder(S("Sub"));
    for (int i = 0; i < kFiles; ++i) {
        MakeFile(S("Sub/f" + std::to_string(i)), Contents(i, 2000));
    }
    ScriptedCalls calls;
    calls.pread = [&](int fd, void* data, std::size_t length, off_t offset) {
        const ssize_t got = ::pread(fd, data, length, offset);
        if (got > 0 && PathOf(fd).starts_with(D("Sub/"))) static_cast<char*>(data)[0] ^= 1;
        return got;
    };
    // The files open on the disk (its folders may stay open with the planned copy).
    const auto openCopies = [&] {
        int open = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::atoi(entry.path().filename().c_str());
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && PathOf(fd).starts_with(D(""))) {
                ++open;
            }
        }
        return open;
    };
    PlannedCopy run(local_.path("src"), kAll, kAll, disk_->path("dst"), true);
    EXPECT_THROW(run.Copy(CopyKind::Folders), Failure);
    EXPECT_EQ(openCopies(), 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, KeptCopiesTest, ::testing::ValuesIn(kKeepingCopies),
                         [](const auto& row) { return std::string(row.param.what); });

// Where the device past the kernel's cache gives back other bytes than the cache holds (each time
// it is read, as a device that lost them), what the readers read through the cache proves nothing:
// the cache is dropped, what it held is read again from the device ahead of the daemon (never
// before the drop), and every file is read back again, which here agree with their sources.
TEST_P(ReadBackOnDiskTest, ACacheThatDiffersFromTheDeviceIsDroppedAndEveryFileReadAgain) {
    const DiskRules rules = RulesOfFolder(disk_->path("dst"));
    if (rules.daemonDevice.empty() || ::access(rules.daemonDevice.c_str(), R_OK | W_OK) != 0) {
        GTEST_SKIP() << "no daemon's device this process may be told the cache of";
    }
    MakeFile(S("a.bin"), Contents(3, 200000));
    MakeFile(S("b.txt"), "small");
    ScriptedCalls calls;
    DeviceCalls device(calls);
    std::mutex mutex;
    std::multiset<std::string> firstReads;
    calls.pread = [&](int fd, void* data, std::size_t length, off_t offset) {
        const ssize_t got = device.Pread(fd, data, length, offset);
        const bool past = (::fcntl(fd, F_GETFL) & O_DIRECT) != 0;
        const std::lock_guard lock(mutex);
        if (past && got > 0) static_cast<char*>(data)[got - 1] ^= 1;
        if (offset == 0 && PathOf(fd).starts_with(disk_->path("dst"))) {
            firstReads.insert(PathOf(fd));
        }
        return got;
    };
    CopyEntries(CopyKind::Files, local_.path("src"), kAll, disk_->path("dst"), true);
    EXPECT_EQ(testing::ReadFile(D("a.bin")), Contents(3, 200000));
    EXPECT_EQ(device.Advised(POSIX_FADV_DONTNEED), 1);
    EXPECT_GT(device.Advised(POSIX_FADV_WILLNEED), 0);
    EXPECT_EQ(device.firstAdvice, POSIX_FADV_DONTNEED);
    const std::lock_guard lock(mutex);
    EXPECT_EQ(firstReads,
              (std::multiset<std::string>{D("a.bin"), D("a.bin"), D("b.txt"), D("b.txt")}));
}

// `size` bytes no other file holds anywhere: each 8 of them the next step of splitmix64.
std::string UniqueBytes(std::uint64_t seed, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed;
    for (std::size_t at = 0; at < size; at += 8) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        std::memcpy(bytes.data() + at, &z, std::min<std::size_t>(8, size - at));
    }
    return bytes;
}

// Changes the first byte of `bytes` where the image holds them, behind the kernel's and the
// driver's back, as a device that loses what it was given; false unless they lie there once.
bool LoseOnImage(const std::string& image, const std::string& bytes) {
    const std::string held = testing::ReadFile(image);
    const std::size_t at = held.find(bytes);
    if (at == std::string::npos || held.find(bytes, at + 1) != std::string::npos) return false;
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const char changed = static_cast<char>(bytes[0] ^ 0x5a);
    const bool written = ::pwrite(fd, &changed, 1, static_cast<off_t>(at)) == 1;
    return ::close(fd) == 0 && written;
}

// After the final flush the device loses a byte of a copy (its image under the loop device
// changes where the copy lies): the read-back reads what the device holds, not what the kernel or
// the driver kept of it, and the run fails naming the copy and the byte. Through a FUSE daemon
// this needs the right to open its device, to drop the daemon's cache of it.
TEST_P(ReadBackOnDiskTest, WhatTheDeviceLostAfterTheFlushFailsTheRun) {
    const DiskRules rules = RulesOfFolder(disk_->path("dst"));
    if (rules.throughDaemon &&
        (rules.daemonDevice.empty() || ::access(rules.daemonDevice.c_str(), R_OK) != 0)) {
        GTEST_SKIP() << "the daemon's cache of its device cannot be dropped from here";
    }
    if (::access(disk_->image().c_str(), R_OK | W_OK) != 0) {
        GTEST_SKIP() << "the disk's image is not this process's to change";
    }
    constexpr std::size_t kBytes = 300000;
    constexpr std::size_t kLost = 200000;
    const std::string lost = UniqueBytes(17, kBytes);
    MakeFile(S("kept.bin"), UniqueBytes(18, kBytes));
    MakeFile(S("lost.bin"), lost);
    ScriptedCalls calls;
    // Once a flush of the disk has put the copy's bytes on the image (through a daemon: the final
    // one, before anything is read back), the device loses one of them.
    std::mutex mutex;
    bool changed = false;
    calls.syncfs = [&](int fd) {
        const int flushed = ::syncfs(fd);
        const std::lock_guard lock(mutex);
        if (!changed) changed = LoseOnImage(disk_->image(), lost.substr(kLost, 64));
        return flushed;
    };
    try {
        CopyEntries(CopyKind::Files, local_.path("src"), kAll, disk_->path("dst"), true);
        ADD_FAILURE() << "the run succeeded";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.path(), D("lost.bin"));
        EXPECT_NE(std::string(failure.what())
                      .find("from byte " + std::to_string(kLost) + " on it reads back different"),
                  std::string::npos)
            << failure.what();
    }
    EXPECT_TRUE(changed) << "the copy's bytes were not found once on the image";
}

INSTANTIATE_TEST_SUITE_P(Disks, ReadBackOnDiskTest, ::testing::ValuesIn(kCarriedDisks),
                         [](const auto& row) { return std::string(row.param.what); });

// --- a stick that holds less than it says

// Runs `command` through the shell; its exit status, or -1.
int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DiskFakeCapacityTest : public ::testing::TestWithParam<CarriedDisk> {};

// A stick sold for twice what it holds wraps the writes past its real size around onto what it
// holds (the device mapper makes one). cp, and sync after it, say nothing of it; the program's run
// fails, naming the first file that the stick does not hold as written: every file before it
// reads back as its source, and it does not.
TEST_P(DiskFakeCapacityTest, AHandOutLargerThanTheStickHoldsFailsTheRunWhereCpSucceeds) {
    constexpr unsigned kSaysMegabytes = 64;  // holds 32
    constexpr int kFiles = 48;
    constexpr std::size_t kFileBytes = 1024 * 1024;
    std::string whyNot;
    const std::unique_ptr<RemovableDisk> forCp =
        RemovableDisk::MountFakeCapacity(GetParam().how, whyNot, kSaysMegabytes);
    if (!forCp) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
    const std::unique_ptr<RemovableDisk> forRun =
        RemovableDisk::MountFakeCapacity(GetParam().how, whyNot, kSaysMegabytes);
    ASSERT_TRUE(forRun) << whyNot;

    const TempTree local;
    MakeFolder(local.path("src"));
    MakeFolder(local.path("src/hand"));
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
        names.push_back("f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".bin");
        MakeFile(local.path("src/hand/" + names.back()), Contents(i, kFileBytes));
    }

    EXPECT_EQ(Shell("cp -r '" + local.path("src/hand") + "' '" + forCp->path("hand") + "'"), 0);
    EXPECT_EQ(Shell("sync -f '" + forCp->path("hand") + "'"), 0);

    MakeFolder(forRun->path("dst"));
    std::string wrong;
    try {
        CopyEntries(CopyKind::Folders, local.path("src"), kAll, forRun->path("dst"), true);
        FAIL() << "the run succeeded onto a disk that holds half of what it says";
    } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("the disk does not hold what was written"),
                  std::string::npos)
            << failure.what();
        wrong = failure.path();
    }
    const std::string folder = forRun->path("dst/hand/");
    ASSERT_EQ(wrong.compare(0, folder.size(), folder), 0) << wrong;
    const std::string wrongName = wrong.substr(folder.size());
    const auto at = std::find(names.begin(), names.end(), wrongName);
    ASSERT_NE(at, names.end()) << wrong;
    for (auto name = names.begin(); name != at; ++name) {
        EXPECT_EQ(testing::ReadFile(folder + *name),
                  Contents(static_cast<int>(name - names.begin()), kFileBytes))
            << *name;
    }
    EXPECT_NE(testing::ReadFile(wrong), Contents(static_cast<int>(at - names.begin()), kFileBytes));
}

const CarriedDisk kKernelSticks[] = {
    {"KernelExFat", testing::KernelMount(DiskFormat::ExFat)},
    {"KernelVfat", testing::KernelMount(DiskFormat::Fat)},
};

INSTANTIATE_TEST_SUITE_P(Disks, DiskFakeCapacityTest, ::testing::ValuesIn(kKernelSticks),
                         [](const auto& row) { return std::string(row.param.what); });

}  // namespace
}  // namespace haldrin::engine
