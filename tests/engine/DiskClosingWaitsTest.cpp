// Disks where closing a written file waits for the disk (the kernel's vfat mounted with `flush`,
// as the desktop mounts a stick): a run there keeps more files in flight than it has CPUs, and
// no other disk is taken for one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DiskKind.h"
#include "Plan.h"
#include "Planner.h"
#include "RemovableDisk.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "TemporaryName.h"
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

enum Disk { kOwn, kWaits, kDaemon };

// One folder of `filesEach` files for each entry, on a disk of its own.
Plan PlanOnto(const std::vector<Disk>& disks, std::size_t filesEach) {
    Plan plan;
    for (std::size_t d = 0; d < disks.size(); ++d) {
        plan.disks.push_back(std::make_unique<DestinationDisk>());
        plan.disks.back()->throughDaemon = disks[d] == kDaemon;
        plan.disks.back()->rules.throughDaemon = disks[d] == kDaemon;
        plan.disks.back()->rules.waitsAtClose = disks[d] == kWaits;
        FolderWork folder;
        folder.disk = d;
        plan.folders.push_back(folder);
        for (std::size_t i = 0; i < filesEach; ++i) {
            plan.files.push_back(
                {d, "f" + std::to_string(i), EntryType::File, AtDestination::Nothing});
        }
    }
    return plan;
}

// Where every file goes to a disk that waits at close, the run takes many workers, more than
// the CPUs give (within the bound of open files, and never more than its files); where any goes
// to another disk, or a count is asked for, the count is as usual.
TEST(ClosingWaitsWorkersTest, EveryFileOntoADiskThatWaitsTakesManyWorkers) {
    struct Row {
        const char* what;
        std::vector<Disk> disks;
        std::size_t filesEach;
        unsigned wanted;
        unsigned expected;
    };
    const unsigned many = WorkerCount(kMostWorkersWhereClosingWaits, 1000);
    const Row rows[] = {
        {"one folder that waits", {kWaits}, 100, 0, std::min(many, 100U)},
        {"two folders that wait", {kWaits, kWaits}, 100, 0, std::min(many, 200U)},
        {"fewer files than workers", {kWaits}, 5, 0, 5},
        {"a count asked for", {kWaits}, 100, 3, 3},
        {"another disk too", {kWaits, kOwn}, 100, 0, WorkerCount(0, 200)},
        {"a disk through a daemon too", {kWaits, kDaemon}, 100, 0, WorkerCount(0, 200)},
        {"the machine's own disk", {kOwn}, 100, 0, WorkerCount(0, 100)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(WorkersFor(PlanOnto(row.disks, row.filesEach), row.wanted), row.expected);
    }
    // More than the CPUs take and more than the usual most, where open files allow.
    if (OpenFilesLimit() >= std::size_t{kMostWorkersWhereClosingWaits} * 24) {
        EXPECT_EQ(many, kMostWorkersWhereClosingWaits);
        EXPECT_GT(many, kMostWorkers);
    }
}

// The many workers still hold at most a quarter of what the process may open, six files each.
TEST(ClosingWaitsWorkersTest, ManyWorkersStayWithinTheOpenFiles) {
    for (const rlim_t openFiles : {rlim_t{96}, rlim_t{400}}) {
        SCOPED_TRACE(::testing::Message() << openFiles << " files open at most");
        const testing::ChildOutcome outcome =
            testing::RunInChild({.openFilesLimit = openFiles}, [&] {
                const unsigned workers = WorkersFor(PlanOnto({kWaits}, 1000), 0);
                if (workers < 1 || workers * 6 > openFiles / 4) {
                    throw std::runtime_error(std::to_string(workers) + " workers");
                }
            });
        EXPECT_FALSE(outcome.threw) << outcome.message;
    }
}

struct DiskCase {
    const char* what;
    DiskMount how;
    bool waitsAtClose;
};

void PrintTo(const DiskCase& disk, std::ostream* out) { *out << disk.how.Describe(); }

DiskMount WithoutFlush(DiskMount how) {
    std::erase(how.options, "flush");
    return how;
}

const DiskCase kDisks[] = {
    {"KernelVfat", testing::KernelMount(DiskFormat::Fat), true},
    {"KernelVfatWithoutFlush", WithoutFlush(testing::KernelMount(DiskFormat::Fat)), false},
    {"KernelExFat", testing::KernelMount(DiskFormat::ExFat), false},
    {"Fat", testing::DesktopMount(DiskFormat::Fat), false},
    {"ExFat", testing::DesktopMount(DiskFormat::ExFat), false},
};

class DiskClosingWaitsTest : public ::testing::TestWithParam<DiskCase> {
  protected:
    void SetUp() override {
        std::string whyNot;
        disk_ = RemovableDisk::Mount(GetParam().how, whyNot);
        if (!disk_) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
        ASSERT_EQ(::mkdir(disk_->path("dst").c_str(), 0755), 0) << std::strerror(errno);
    }
    std::string Source() const { return local_.path("src"); }
    std::string Destination() const { return disk_->path("dst"); }

    TempTree local_;
    std::unique_ptr<RemovableDisk> disk_;
};

const NameFilter kEverything = [](std::string_view) { return true; };

// The disk's kind tells whether closing waits there, and the run's plan takes its workers by it.
TEST_P(DiskClosingWaitsTest, TheDiskTellsWhetherClosingWaits) {
    const DiskCase& c = GetParam();
    EXPECT_EQ(RulesOfFolder(Destination()).waitsAtClose, c.waitsAtClose);
    for (int i = 0; i < 40; ++i) local_.file("src/f" + std::to_string(i) + ".txt", "x");
    const Plan plan = MakePlan(CopyKind::Files, Source(), kEverything, Destination(), true);
    ASSERT_EQ(plan.disks.size(), 1U);
    EXPECT_EQ(plan.disks[0]->rules.waitsAtClose, c.waitsAtClose);
    const unsigned usual = WorkerCount(0, plan.files.size());
    if (c.waitsAtClose) {
        EXPECT_EQ(WorkersFor(plan, 0), WorkerCount(kMostWorkersWhereClosingWaits, 40));
    } else {
        EXPECT_LE(WorkersFor(plan, 0), usual);
    }
}

// A run onto the disk: where closing waits, more files are on their way (made under a temporary
// name, not yet renamed into place) at once than the CPUs would take, and every file arrives
// whole, under its own name, with nothing of the run left.
TEST_P(DiskClosingWaitsTest, ACopyRunKeepsFilesInFlightWhereClosingWaits) {
    const DiskCase& c = GetParam();
    if (c.how.driver == "fusefat") {
        GTEST_SKIP() << "fusefat 2.x leaves a stray entry, named like the start of a temporary's "
                        "name, in a folder where long names are renamed";
    }
    for (int folder = 0; folder < 3; ++folder) {
        for (int i = 0; i < 30; ++i) {
            local_.file("src/d" + std::to_string(folder) + "/f" + std::to_string(i) + ".txt",
                        std::string(static_cast<std::size_t>(100 + i * 37),
                                    static_cast<char>('a' + i % 26)));
        }
    }
    local_.file("src/top.txt", "at the top");
    ScriptedCalls calls;
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    calls.openat = [&](int dirFd, const char* name, int flags, mode_t mode) {
        const int fd = ::openat(dirFd, name, flags, mode);
        if (fd >= 0 && (flags & O_CREAT) != 0 && IsTemporaryName(name)) {
            const int now = ++inFlight;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
        }
        return fd;
    };
    calls.renameat2 = [&](int fromDir, const char* from, int toDir, const char* to,
                          unsigned flags) {
        const int result = ::renameat2(fromDir, from, toDir, to, flags);
        if (result == 0 && IsTemporaryName(from) && !IsTemporaryName(to)) --inFlight;
        return result;
    };
    CopyEntries(CopyKind::Folders, Source(), kEverything, Destination(), true);
    CopyEntries(CopyKind::Files, Source(), kEverything, Destination(), true);
    const std::string copied = DescribeTree(Destination());
    EXPECT_TRUE(copied == DescribeTree(Source())) << copied.substr(0, 300);
    EXPECT_EQ(testing::LeftoverTemps(Destination()), std::vector<std::string>{});
    // Elsewhere too files may be in flight beyond the workers: written whole, they wait there
    // for the flush of their disk before they get their names.
    if (c.waitsAtClose) {
        EXPECT_GT(most.load(), static_cast<int>(WorkerCount(0, 91)));
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskClosingWaitsTest, ::testing::ValuesIn(kDisks),
                         [](const ::testing::TestParamInfo<DiskCase>& row) {
                             return std::string(row.param.what);
                         });

}  // namespace
}  // namespace haldrin::engine
