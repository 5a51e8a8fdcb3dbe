// The order in which the workers take the files: runs of one folder's files where the kernel
// writes the disk back itself, one file at a time onto the disks where the workers wait rather
// than work, and every file exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CopyEngineSafetyTest.h"
#include "Entries.h"
#include "Plan.h"
#include "ScriptedCalls.h"
#include "TreeState.h"
#include "WorkerQueue.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

enum class Disk { OwnWriteBack, ThroughDaemon, WaitsAtClose, KernelVfat };

struct OrderCase {
    const char* name;
    Disk disk;
    std::vector<std::size_t> folderSizes;  // files in each folder, in listing order
    unsigned workers;
    std::size_t longestRun;  // what a run may hold at most
    // Whether runs that follow each other are always of different folders (folders of one size).
    bool turnsAtEveryRun;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

Plan PlanOf(const OrderCase& c) {
    Plan plan;
    auto disk = std::make_unique<DestinationDisk>();
    switch (c.disk) {
        case Disk::OwnWriteBack:
            disk->rules.family = DiskFamily::Posix;
            break;
        case Disk::ThroughDaemon:
            disk->rules.family = DiskFamily::ExFat;
            disk->rules.throughDaemon = true;
            disk->throughDaemon = true;
            break;
        case Disk::WaitsAtClose:
            disk->rules.family = DiskFamily::Fat;
            disk->rules.throughDaemon = true;
            disk->throughDaemon = true;
            disk->rules.waitsAtClose = true;
            break;
        case Disk::KernelVfat:
            disk->rules.family = DiskFamily::Fat;
            break;
    }
    plan.disks.push_back(std::move(disk));
    plan.folders.emplace_back();  // the destination root, which holds no file here
    for (std::size_t f = 0; f < c.folderSizes.size(); ++f) {
        FolderWork folder;
        folder.parent = 0;
        folder.name = "d" + std::to_string(f);
        plan.folders.push_back(folder);
        for (std::size_t i = 0; i < c.folderSizes[f]; ++i) {
            plan.files.push_back({.folder = f + 1,
                                  .name = "f" + std::to_string(i),
                                  .type = EntryType::File,
                                  .existing = AtDestination::Nothing});
        }
    }
    return plan;
}

class WorkOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(WorkOrderTest, RunsOfOneFolderFromFolderToFolderAndEveryFileOnce) {
    const OrderCase& c = GetParam();
    const Plan plan = PlanOf(c);
    const WorkOrder order = OrderOfWork(plan, c.workers);

    std::vector<std::size_t> sorted = order.files;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::size_t> all(plan.files.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    ASSERT_EQ(sorted, all) << "every file exactly once";
    ASSERT_FALSE(order.ends.empty());
    EXPECT_EQ(order.ends.back(), order.files.size());

    std::size_t begin = 0;
    std::size_t lastFolder = SIZE_MAX;
    std::size_t longest = 0;
    for (std::size_t run = 0; run < order.ends.size(); ++run) {
        const std::size_t end = order.ends[run];
        ASSERT_LT(begin, end) << "run " << run << " is empty";
        longest = std::max(longest, end - begin);
        const std::size_t folder = plan.files[order.files[begin]].folder;
        for (std::size_t i = begin; i < end; ++i) {
            EXPECT_EQ(plan.files[order.files[i]].folder, folder)
                << "run " << run << " spans folders";
        }
        if (c.turnsAtEveryRun && run > 0) {
            EXPECT_NE(folder, lastFolder) << "runs " << run - 1 << " and " << run;
        }
        lastFolder = folder;
        begin = end;
    }
    EXPECT_EQ(longest, std::min(c.longestRun,
                                *std::max_element(c.folderSizes.begin(), c.folderSizes.end())));
}

INSTANTIATE_TEST_SUITE_P(
    Plans, WorkOrderTest,
    ::testing::Values(
        // Folders larger than a run: each is cut into a full run and the rest.
        OrderCase{"OwnWriteBackSixFolders",
                  Disk::OwnWriteBack,
                  {150, 150, 150, 150, 150, 150},
                  2,
                  kFilesTakenTogether,
                  true},
        // More folders than the workers go over at a time (four each), of uneven sizes.
        OrderCase{"OwnWriteBackManyUnevenFolders",
                  Disk::OwnWriteBack,
                  {1, 170, 3, 133, 0, 128, 5, 400, 2, 64, 9, 31, 7},
                  3,
                  kFilesTakenTogether,
                  false},
        // One big folder: it is cut into full runs and the rest.
        OrderCase{
            "OwnWriteBackOneFolder", Disk::OwnWriteBack, {300}, 4, kFilesTakenTogether, false},
        // Where the daemon serves one request at a time or closing waits, one file at a time.
        OrderCase{"ThroughDaemon", Disk::ThroughDaemon, {40, 40, 40}, 4, 1, true},
        OrderCase{"WaitsAtClose", Disk::WaitsAtClose, {40, 40, 40}, 8, 1, true},
        OrderCase{"KernelVfat", Disk::KernelVfat, {40, 40, 40}, 4, 1, true}),
    [](const ::testing::TestParamInfo<OrderCase>& row) { return std::string(row.param.name); });

// A single worker keeps the listing order, in one run.
TEST(WorkOrderSingleWorkerTest, KeepsTheListingOrder) {
    const Plan plan = PlanOf({"", Disk::OwnWriteBack, {3, 50, 2}, 1, 0, false});
    const WorkOrder order = OrderOfWork(plan, 1);
    std::vector<std::size_t> listing(plan.files.size());
    for (std::size_t i = 0; i < listing.size(); ++i) listing[i] = i;
    EXPECT_EQ(order.files, listing);
    EXPECT_EQ(order.ends, std::vector<std::size_t>{plan.files.size()});
}

struct RunsCase {
    const char* name;
    bool namedTemporaries;
};

void PrintTo(const RunsCase& c, std::ostream* out) { *out << c.name; }

class WorkerRunsTest : public CopyEngineSafetyTest,
                       public ::testing::WithParamInterface<RunsCase> {};

// In a real run onto this machine's own disk, each worker makes the files of one folder one after
// the other: it turns to another folder at most once for every run of files. Taking one file at a
// time from folder to folder, two workers would turn at nearly every file.
TEST_P(WorkerRunsTest, AWorkerMakesARunOfOneFoldersFilesBeforeTurningToAnother) {
    constexpr int kFolders = 6;
    constexpr int kFiles = 40;
    for (int f = 0; f < kFolders; ++f) {
        const std::string folder = "d" + std::to_string(f);
        MakeFolder(S(folder));
        for (int i = 0; i < kFiles; ++i) {
            MakeFile(S(folder + "/f" + std::to_string(i)), folder + " " + std::to_string(i));
        }
    }

    ScriptedCalls calls;
    std::mutex mutex;
    std::map<std::thread::id, std::vector<ino_t>> madeIn;  // each worker's files' folders
    calls.openat = [&](int dirFd, const char* name, int flags, mode_t mode) {
        const int fd = ::openat(dirFd, name, flags, mode);
        const bool makes = (flags & O_TMPFILE) == O_TMPFILE || (flags & O_CREAT) != 0;
        struct stat folder {};
        if (fd >= 0 && makes && PathOf(dirFd).starts_with(dst_ + "/") &&
            ::fstat(dirFd, &folder) == 0) {
            const std::scoped_lock lock(mutex);
            madeIn[std::this_thread::get_id()].push_back(folder.st_ino);
        }
        return fd;
    };
    CopyFolders({.threads = 2, .namedTemporaries = GetParam().namedTemporaries});

    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
    std::size_t files = 0;
    std::size_t turns = 0;
    for (const auto& [worker, folders] : madeIn) {
        files += folders.size();
        for (std::size_t i = 1; i < folders.size(); ++i) turns += folders[i] != folders[i - 1];
    }
    EXPECT_EQ(files, std::size_t{kFolders * kFiles});
    // Runs of 20 files or more make at most two of each folder's 40.
    EXPECT_LE(turns, std::size_t{2 * kFolders}) << "turns to another folder";
}

INSTANTIATE_TEST_SUITE_P(Temporaries, WorkerRunsTest,
                         ::testing::Values(RunsCase{"Nameless", false}, RunsCase{"Named", true}),
                         [](const ::testing::TestParamInfo<RunsCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace haldrin::engine
