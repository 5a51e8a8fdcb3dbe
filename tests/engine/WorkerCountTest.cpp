// How many workers a run takes, and who starts the write-back while they copy: the rules that
// hold on any machine, whatever its number of CPUs.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Flush.h"
#include "Plan.h"
#include "WorkerQueue.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

// The CPUs this process may run on.
std::vector<std::size_t> AllowedCpus() {
    cpu_set_t all;
    if (::sched_getaffinity(0, sizeof all, &all) != 0) throw std::runtime_error("affinity");
    std::vector<std::size_t> cpus;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
    }
    return cpus;
}

// What `count` says in a thread that may run on the first `allowed` of `cpus` only.
unsigned OnCpus(const std::vector<std::size_t>& cpus, std::size_t allowed,
                unsigned (*count)(std::size_t jobs), std::size_t jobs) {
    unsigned result = 0;
    std::thread([&] {
        cpu_set_t some;
        CPU_ZERO(&some);
        for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &some);
        if (::sched_setaffinity(0, sizeof some, &some) == 0) result = count(jobs);
    }).join();
    return result;
}

unsigned OwnChoice(std::size_t jobs) { return WorkerCount(0, jobs); }

// The default follows the CPUs the process may run on, not the machine's: one worker for each,
// up to the limit, never fewer with more of them, never more than there are files.
TEST(WorkerCountTest, FollowsTheCpusTheProcessMayUseWithinTheLimit) {
    const std::vector<std::size_t> cpus = AllowedCpus();
    ASSERT_FALSE(cpus.empty());
    unsigned before = 0;
    for (std::size_t allowed = 1; allowed <= cpus.size(); ++allowed) {
        SCOPED_TRACE(::testing::Message() << allowed << " CPUs");
        const unsigned workers = OnCpus(cpus, allowed, OwnChoice, 1000);
        ASSERT_GE(workers, 1U);
        EXPECT_LE(workers, kMostWorkers);
        EXPECT_LE(workers, allowed);
        if (allowed <= kMostWorkers) {
            EXPECT_EQ(workers, allowed) << "one worker for each CPU";
        }
        EXPECT_GE(workers, before) << "more CPUs, fewer workers";
        before = workers;
        for (const std::size_t jobs : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
            const unsigned few = OnCpus(cpus, allowed, OwnChoice, jobs);
            EXPECT_GE(few, 1U) << jobs << " files";
            EXPECT_LE(few, std::max<std::size_t>(jobs, 1)) << jobs << " files";
        }
    }
    EXPECT_EQ(WorkerCount(3, 1000), 3U) << "a count asked for";
    EXPECT_EQ(WorkerCount(3, 2), 2U) << "never more workers than files";
}

// A worker holds several files open: where the process may open few, the run takes fewer
// workers, also against a count asked for, and still one.
TEST(WorkerCountTest, AProcessThatMayOpenFewFilesTakesFewerWorkers) {
    const unsigned usual = WorkerCount(16, 1000);
    struct Row {
        rlim_t openFiles;
        unsigned wanted;
    };
    for (const Row row : {Row{48, 0}, Row{48, 16}, Row{8, 0}, Row{8, 16}}) {
        SCOPED_TRACE(::testing::Message()
                     << row.openFiles << " files open at most, asked for " << row.wanted);
        const ChildOutcome outcome = RunInChild({.openFilesLimit = row.openFiles}, [&] {
            const unsigned workers = WorkerCount(row.wanted, 1000);
            // All of them together hold at most a quarter of what the process may open, six
            // files each at most; but one worker there always is.
            if (workers < 1 || workers >= usual ||
                (workers > 1 && workers * 6 > row.openFiles / 4)) {
                throw std::runtime_error(std::to_string(workers) + " workers, " +
                                         std::to_string(usual) + " as usual");
            }
        });
        EXPECT_FALSE(outcome.threw) << outcome.message;
    }
}

// With few CPUs one flusher starts the write-back of every disk; with many, each worker starts
// that of what it wrote. More CPUs never go back to the flusher.
TEST(WorkerCountTest, FewCpusLeaveTheWriteBackToTheFlusher) {
    EXPECT_EQ(WriteBackFor(1), WriteBackBy::OneFlusher);
    EXPECT_EQ(WriteBackFor(64), WriteBackBy::EachWorker);
    bool workersSeen = false;
    for (unsigned cpus = 1; cpus <= 64; ++cpus) {
        const bool byWorkers = WriteBackFor(cpus) == WriteBackBy::EachWorker;
        EXPECT_FALSE(workersSeen && !byWorkers) << cpus << " CPUs";
        workersSeen = workersSeen || byWorkers;
    }
}

// Where every file goes to a disk written through a FUSE daemon, each folder that receives
// files adds no more than a few workers (fewer for one that gets a folder of temporaries, here
// one of 100 files or more on a disk that walks its folders), and the run never takes more than
// its usual count; where any goes to another disk, or a count is asked for, the count is as
// usual.
TEST(WorkerCountTest, FewWorkersForEachFolderWhereEveryFileGoesThroughADaemon) {
    enum Disk { kOwn, kDaemon, kWalkingDaemon };
    constexpr std::size_t kFilesEach = 100;
    // One folder of 100 files for each entry, on a disk of its own.
    const auto planOnto = [](const std::vector<Disk>& disks) {
        Plan plan;
        for (std::size_t d = 0; d < disks.size(); ++d) {
            plan.disks.push_back(std::make_unique<DestinationDisk>());
            plan.disks.back()->throughDaemon = disks[d] != kOwn;
            plan.disks.back()->rules.walksFolders = disks[d] == kWalkingDaemon;
            FolderWork folder;
            folder.disk = d;
            plan.folders.push_back(folder);
            for (std::size_t i = 0; i < kFilesEach; ++i) {
                plan.files.push_back(
                    {d, "f" + std::to_string(i), EntryType::File, AtDestination::Nothing});
            }
        }
        return plan;
    };
    const auto workers = [&](const std::vector<Disk>& disks, unsigned wanted = 0) {
        return WorkersFor(planOnto(disks), wanted, kFilesEach);
    };
    const auto usual = [](std::size_t folders) { return WorkerCount(0, folders * kFilesEach); };

    // As many as a folder may have, up to the usual count; no more.
    EXPECT_EQ(workers({kDaemon}), std::min(usual(1), kMostDaemonWorkersPerFolder));
    EXPECT_EQ(workers({kWalkingDaemon}), std::min(usual(1), kMostDaemonWorkersPerTemporaryFolder));
    EXPECT_LE(workers({kWalkingDaemon}), workers({kDaemon}));
    // Each folder adds its share, never beyond the usual count.
    for (const std::vector<Disk>& disks : std::vector<std::vector<Disk>>{
             {kDaemon, kDaemon}, {kDaemon, kDaemon, kDaemon}, {kWalkingDaemon, kDaemon}}) {
        SCOPED_TRACE(::testing::Message()
                     << disks.size() << " folders, the first of kind " << disks[0]);
        std::vector<Disk> fewer = disks;
        fewer.pop_back();
        EXPECT_GE(workers(disks), workers(fewer));
        EXPECT_LE(workers(disks), usual(disks.size()));
        EXPECT_LE(workers(disks), disks.size() * kMostDaemonWorkersPerFolder);
    }
    // Any other disk, or a count asked for: as usual.
    EXPECT_EQ(workers({kDaemon, kOwn}), usual(2));
    EXPECT_EQ(workers({kOwn}), usual(1));
    EXPECT_EQ(workers({kDaemon}, 7), WorkerCount(7, kFilesEach));
    EXPECT_EQ(workers({kWalkingDaemon}, 5), WorkerCount(5, kFilesEach));
}

}  // namespace
}  // namespace haldrin::engine
