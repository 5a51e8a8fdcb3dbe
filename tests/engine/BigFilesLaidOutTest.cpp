// Big files onto a disk that lays a file's clusters out in the order its writes arrive (exFAT
// through mount.exfat-fuse): each gets its whole length before its bytes, so that its clusters
// come in one run however many files are written at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "DiskKind.h"
#include "Plan.h"
#include "Planner.h"
#include "RemovableDisk.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "TreeState.h"
#include "ByteMover.h"
#include "WorkerQueue.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::engine {
namespace {

using testing::DescribeTree;
using testing::DiskFormat;
using testing::DiskMount;
using testing::RemovableDisk;
using testing::TempTree;

const NameFilter kEverything = [](std::string_view) { return true; };

// One file of the source for the run below.
struct SourceFile {
    const char* name;
    off_t size;
    bool sparse;  // only its last 64 KiB hold data
};

const SourceFile kFiles[] = {
    {"big.bin", kLengthFirstBytes * 3 + 12345, false},
    {"just-big.bin", kLengthFirstBytes, false},
    {"sparse.bin", kLengthFirstBytes * 4, true},
    {"smaller.bin", kLengthFirstBytes - 1, false},
    {"small.txt", 4000, false},
};

void MakeSource(const std::string& path, const SourceFile& file, int seed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const off_t dataStart = file.sparse ? file.size - 65536 : 0;
    std::string bytes(static_cast<std::size_t>(file.size - dataStart), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed) * 7) % 251);
    }
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), dataStart),
              static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::ftruncate(fd, file.size), 0);
    ::close(fd);
}

// For each source file (by inode): the length its copy had when its first byte was copied.
class FirstPieces {
  public:
    void Before(int in, int out) {
        struct stat source {};
        struct stat copy {};
        if (::fstat(in, &source) != 0 || ::fstat(out, &copy) != 0) return;
        const std::lock_guard lock(mutex_);
        lengths_.emplace(source.st_ino, copy.st_size);  // only the first piece counts
    }
    std::map<ino_t, off_t> Lengths() const {
        const std::lock_guard lock(mutex_);
        return lengths_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<ino_t, off_t> lengths_;
};

struct LayoutCase {
    const char* what;
    bool laysOutInWriteOrder;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.what; }

class BigFilesLaidOutTest : public ::testing::TestWithParam<LayoutCase> {};

// A run of four workers: where the disk lays files out in the order of their writes, each file
// of kLengthFirstBytes or more (dense or sparse) has its whole length before its first byte is
// copied, and smaller files grow as they are written; elsewhere every file grows as it is
// written. Either way every file arrives whole.
TEST_P(BigFilesLaidOutTest, BigFilesGetTheirLengthFirstWhereTheDiskLaysThemOutInOrder) {
    const LayoutCase& c = GetParam();
    TempTree tree;
    tree.folder("src");
    tree.folder("dst");
    std::map<ino_t, const SourceFile*> byInode;
    int seed = 0;
    for (const SourceFile& file : kFiles) {
        const std::string path = tree.path("src/" + std::string(file.name));
        MakeSource(path, file, ++seed);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        byInode[st.st_ino] = &file;
    }

    FirstPieces first;
    ScriptedCalls calls;
    calls.copyFileRange = [&](int in, off_t* inOffset, int out, off_t* outOffset,
                              std::size_t n) {
        first.Before(in, out);
        return ::copy_file_range(in, inOffset, out, outOffset, n, 0);
    };
    calls.sendfile = [&](int out, int in, off_t* offset, std::size_t n) {
        first.Before(in, out);
        return ::sendfile(out, in, offset, n);
    };

    Plan plan = MakePlan(CopyKind::Files, tree.path("src"), kEverything, tree.path("dst"), true);
    ASSERT_EQ(plan.disks.size(), 1U);
    plan.disks[0]->rules.laysOutInWriteOrder = c.laysOutInWriteOrder;
    CopyOptions options;
    options.threads = 4;
    CopyFiles(plan, IfTheNameIsTaken::Refuse, options);

    const std::string copied = DescribeTree(tree.path("dst"));
    EXPECT_TRUE(copied == DescribeTree(tree.path("src"))) << copied.substr(0, 300);
    const std::map<ino_t, off_t> lengths = first.Lengths();
    ASSERT_EQ(lengths.size(), std::size(kFiles));
    for (const auto& [inode, length] : lengths) {
        ASSERT_TRUE(byInode.count(inode) != 0);
        const SourceFile& file = *byInode[inode];
        const bool lengthFirst = c.laysOutInWriteOrder && file.size >= kLengthFirstBytes;
        EXPECT_EQ(length, lengthFirst ? file.size : 0) << file.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, BigFilesLaidOutTest,
                         ::testing::Values(LayoutCase{"InWriteOrder", true},
                                           LayoutCase{"AnyOrder", false}),
                         [](const ::testing::TestParamInfo<LayoutCase>& row) {
                             return std::string(row.param.what);
                         });

// What the disk's kind says: only exFAT through its FUSE daemon lays files out in the order of
// their writes.
struct DiskCase {
    const char* what;
    DiskMount how;
    bool laysOutInWriteOrder;
};

void PrintTo(const DiskCase& disk, std::ostream* out) { *out << disk.how.Describe(); }

const DiskCase kDisks[] = {
    {"ExFat", testing::DesktopMount(DiskFormat::ExFat), true},
    {"Ntfs", testing::DesktopMount(DiskFormat::Ntfs), false},
    {"KernelExFat", testing::KernelMount(DiskFormat::ExFat), false},
    {"KernelNtfs", testing::KernelMount(DiskFormat::Ntfs), false},
    {"KernelVfat", testing::KernelMount(DiskFormat::Fat), false},
};

class DiskLayoutTest : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DiskLayoutTest, TheDiskTellsWhetherItLaysFilesOutInWriteOrder) {
    std::string whyNot;
    const std::unique_ptr<RemovableDisk> disk = RemovableDisk::Mount(GetParam().how, whyNot);
    if (!disk) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
    EXPECT_EQ(RulesOfFolder(disk->path("")).laysOutInWriteOrder, GetParam().laysOutInWriteOrder);
}

// A run onto the disk: big and small files, dense and sparse, arrive whole.
TEST_P(DiskLayoutTest, BigFilesArriveWhole) {
    std::string whyNot;
    const std::unique_ptr<RemovableDisk> disk = RemovableDisk::Mount(GetParam().how, whyNot);
    if (!disk) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
    TempTree local;
    local.folder("src");
    int seed = 0;
    for (const SourceFile& file : kFiles) {
        MakeSource(local.path("src/" + std::string(file.name)), file, ++seed);
    }
    ASSERT_EQ(::mkdir(disk->path("dst").c_str(), 0755), 0) << std::strerror(errno);
    CopyEntries(CopyKind::Files, local.path("src"), kEverything, disk->path("dst"), true);
    for (const SourceFile& file : kFiles) {
        std::ifstream a(local.path("src/" + std::string(file.name)), std::ios::binary);
        std::ifstream b(disk->path("dst/" + std::string(file.name)), std::ios::binary);
        const std::string source((std::istreambuf_iterator<char>(a)), {});
        const std::string copy((std::istreambuf_iterator<char>(b)), {});
        EXPECT_EQ(copy.size(), source.size()) << file.name;
        EXPECT_TRUE(copy == source) << file.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskLayoutTest, ::testing::ValuesIn(kDisks),
                         [](const ::testing::TestParamInfo<DiskCase>& row) {
                             return std::string(row.param.what);
                         });

TEST(BigFilesLaidOutTest, TheLocalDiskLaysNothingOutInWriteOrder) {
    TempTree tree;
    EXPECT_FALSE(RulesOfFolder(tree.path("")).laysOutInWriteOrder);
}

}  // namespace
}  // namespace haldrin::engine
