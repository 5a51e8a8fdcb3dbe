// Big files onto a disk that lays a file's clusters out in the order its writes arrive (exFAT
// through mount.exfat-fuse): each gets its length a step ahead of its bytes, so that its
// clusters come in long runs however many files are written at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ByteMover.h"
#include "DiskKind.h"
#include "Entries.h"
#include "Plan.h"
#include "Planner.h"
#include "RemovableDisk.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "TreeState.h"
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
    {"over-a-step.bin", kLengthStepBytes + kLengthFirstBytes + 777, false},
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

// One piece of a file about to be copied: where it starts, and how long its copy is then.
struct Piece {
    off_t offset;
    off_t copyLength;
};

// For each source file (by inode): its pieces, in the order they came.
class Pieces {
  public:
    void Before(int in, off_t offset, int out) {
        struct stat source {};
        struct stat copy {};
        if (::fstat(in, &source) != 0 || ::fstat(out, &copy) != 0) return;
        const std::lock_guard lock(mutex_);
        pieces_[source.st_ino].push_back({offset, copy.st_size});
    }
    std::map<ino_t, std::vector<Piece>> ByFile() const {
        const std::lock_guard lock(mutex_);
        return pieces_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<ino_t, std::vector<Piece>> pieces_;
};

// How long the copy of `file` is when its piece at `offset` is copied, where the disk lays
// files out in the order of their writes (`inOrder`) or not.
off_t ExpectedLength(const SourceFile& file, off_t offset, bool inOrder) {
    if (file.sparse) return 0;  // its one piece of data, in its last 64 KiB
    if (!inOrder || file.size < kLengthFirstBytes) return offset;
    return std::min(file.size, (offset / kLengthStepBytes + 1) * kLengthStepBytes);
}

struct LayoutCase {
    const char* what;
    bool laysOutInWriteOrder;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.what; }

class BigFilesLaidOutTest : public ::testing::TestWithParam<LayoutCase> {};

// A run of four workers: where the disk lays files out in the order of their writes, each file
// of kLengthFirstBytes or more without holes has its length a step (kLengthStepBytes) ahead of
// each piece copied, and smaller or sparse files grow as they are written; elsewhere every file
// grows as it is written. Either way every file arrives whole.
TEST_P(BigFilesLaidOutTest, BigFilesGetTheirLengthAheadWhereTheDiskLaysThemOutInOrder) {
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

    Pieces pieces;
    ScriptedCalls calls;
    calls.copyFileRange = [&](int in, off_t* inOffset, int out, off_t* outOffset, std::size_t n) {
        pieces.Before(in, *inOffset, out);
        return ::copy_file_range(in, inOffset, out, outOffset, n, 0);
    };
    calls.sendfile = [&](int out, int in, off_t* offset, std::size_t n) {
        pieces.Before(in, *offset, out);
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
    const std::map<ino_t, std::vector<Piece>> byFile = pieces.ByFile();
    ASSERT_EQ(byFile.size(), std::size(kFiles));
    for (const auto& [inode, filePieces] : byFile) {
        ASSERT_TRUE(byInode.count(inode) != 0);
        const SourceFile& file = *byInode[inode];
        for (const Piece& piece : filePieces) {
            EXPECT_EQ(piece.copyLength, ExpectedLength(file, piece.offset, c.laysOutInWriteOrder))
                << file.name << " at " << piece.offset;
        }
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

// For each file in the top folder of the exFAT image: in how many runs of neighbouring clusters
// its data lies (0 for an empty file).
std::map<std::string, std::size_t> ExFatRuns(const std::string& image) {
    const std::string bytes = testing::ReadFile(image);
    const auto u8 = [&](std::size_t at) {
        return std::uint32_t{static_cast<unsigned char>(bytes.at(at))};
    };
    const auto u32 = [&](std::size_t at) {
        return u8(at) | u8(at + 1) << 8 | u8(at + 2) << 16 | u8(at + 3) << 24;
    };
    const auto u64 = [&](std::size_t at) {
        return u32(at) | static_cast<std::uint64_t>(u32(at + 4)) << 32;
    };
    std::map<std::string, std::size_t> runs;
    if (bytes.compare(3, 8, "EXFAT   ") != 0) return runs;
    const std::size_t sector = std::size_t{1} << u8(108);
    const std::size_t cluster = sector << u8(109);
    const std::size_t fat = u32(80) * sector;
    const std::size_t heap = u32(88) * sector;
    const auto next = [&](std::uint32_t number) { return u32(fat + 4 * std::size_t{number}); };
    const auto last = [](std::uint32_t number) { return number < 2 || number >= 0xFFFFFFF7U; };
    // The clusters of a chain: in a row where the FAT is not used, else through the FAT.
    const auto chain = [&](std::uint32_t first, std::uint64_t length, bool inARow) {
        std::vector<std::uint32_t> clusters;
        const std::uint64_t count = (length + cluster - 1) / cluster;
        for (std::uint32_t c = first; clusters.size() < count && !last(c);
             c = inARow ? c + 1 : next(c)) {
            clusters.push_back(c);
        }
        return clusters;
    };
    std::vector<std::uint32_t> folder;
    for (std::uint32_t c = u32(96); !last(c) && folder.size() < 1024; c = next(c)) {
        folder.push_back(c);
    }
    std::vector<std::size_t> entries;
    for (const std::uint32_t c : folder) {
        for (std::size_t at = 0; at < cluster; at += 32) {
            entries.push_back(heap + (c - 2) * cluster + at);
        }
    }
    for (std::size_t i = 0; i + 2 < entries.size(); ++i) {
        if (u8(entries[i]) != 0x85 || u8(entries[i + 1]) != 0xC0) continue;
        const std::size_t stream = entries[i + 1];
        std::string name;
        for (std::size_t k = i + 2; k < entries.size() && u8(entries[k]) == 0xC1; ++k) {
            for (std::size_t at = entries[k] + 2; at < entries[k] + 32; at += 2) {
                if (name.size() < u8(stream + 3)) name += static_cast<char>(u8(at));
            }
        }
        const bool inARow = (u8(stream + 1) & 2) != 0;
        const std::vector<std::uint32_t> clusters =
            chain(u32(stream + 20), u64(stream + 24), inARow);
        std::size_t count = clusters.empty() ? 0 : 1;
        for (std::size_t k = 1; k < clusters.size(); ++k) {
            if (clusters[k] != clusters[k - 1] + 1) ++count;
        }
        runs[name] = count;
    }
    return runs;
}

// Four big files written side by side by four workers onto exFAT through mount.exfat-fuse: each
// lies in at most one run of clusters for each step of its length, where without its length
// ahead it would take a new run for nearly every request of the daemon.
TEST(BigFilesLaidOutTest, OntoExFatThroughItsDaemonEachLiesInOneRunPerStep) {
    std::string whyNot;
    const std::unique_ptr<RemovableDisk> disk =
        RemovableDisk::Mount(testing::DesktopMount(DiskFormat::ExFat), whyNot, 256);
    if (!disk) GTEST_SKIP() << whyNot;
    if (::access(disk->image().c_str(), R_OK) != 0) GTEST_SKIP() << "the image is not readable";
    const SourceFile big[] = {
        {"big0.bin", kLengthStepBytes * 2 + 333, false},
        {"big1.bin", kLengthStepBytes * 2 + 333, false},
        {"big2.bin", kLengthStepBytes + kLengthFirstBytes, false},
        {"big3.bin", kLengthStepBytes * 2 + 333, false},
    };
    TempTree local;
    local.folder("src");
    int seed = 0;
    for (const SourceFile& file : big) {
        MakeSource(local.path("src/" + std::string(file.name)), file, ++seed);
    }
    CopyOptions options;
    options.threads = 4;
    CopyEntries(CopyKind::Files, local.path("src"), kEverything, disk->root(), true, options);
    // Unmounted, the daemon has written all it holds onto the image.
    ASSERT_TRUE(disk->Remount(whyNot)) << whyNot;

    const std::map<std::string, std::size_t> runs = ExFatRuns(disk->image());
    for (const SourceFile& file : big) {
        ASSERT_EQ(runs.count(file.name), 1U) << file.name << " is not on the image";
        const auto steps =
            static_cast<std::size_t>((file.size + kLengthStepBytes - 1) / kLengthStepBytes);
        EXPECT_GE(runs.at(file.name), 1U) << file.name;
        EXPECT_LE(runs.at(file.name), steps) << file.name;
    }
}

TEST(BigFilesLaidOutTest, TheLocalDiskLaysNothingOutInWriteOrder) {
    TempTree tree;
    EXPECT_FALSE(RulesOfFolder(tree.path("")).laysOutInWriteOrder);
}

}  // namespace
}  // namespace haldrin::engine
