// How many workers a run takes: the CPUs the process may use, and few for each folder where
// every file goes through a FUSE daemon.
#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Plan.h"
#include "WorkerQueue.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

// The default number of workers follows the CPUs the process may run on, not the machine's.
TEST(WorkerCountTest, FollowsTheCpusTheProcessMayUse) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<std::size_t> cpus;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
    }
    for (const std::size_t allowed :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, cpus.size()}) {
        if (allowed > cpus.size()) continue;
        SCOPED_TRACE(allowed);
        const ChildOutcome outcome = RunInChild({}, [&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &some);
            if (::sched_setaffinity(0, sizeof some, &some) != 0)
                throw std::runtime_error("affinity");
            const unsigned expected = static_cast<unsigned>(std::min<std::size_t>(allowed, 8));
            if (WorkerCount(0, 1000) != expected) {
                throw std::runtime_error("workers: " + std::to_string(WorkerCount(0, 1000)));
            }
            if (WorkerCount(0, 1) != 1 || WorkerCount(3, 1000) != 3) {
                throw std::runtime_error("not as asked");
            }
        });
        EXPECT_FALSE(outcome.threw) << outcome.message;
    }
}

// Where every file goes to a disk written through a FUSE daemon the run takes at most four
// workers for each folder that receives files, two for one that gets a folder of temporaries
// (one of 100 files or more on a disk that walks its folders, here); where any goes to another
// disk, or a count is asked for, the count is as before.
TEST(WorkerCountTest, FewWorkersForEachFolderWhereEveryFileGoesThroughADaemon) {
    enum Disk { kOwn, kDaemon, kWalkingDaemon };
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
            for (int i = 0; i < 100; ++i) {
                plan.files.push_back(
                    {d, "f" + std::to_string(i), EntryType::File, AtDestination::Nothing});
            }
        }
        return plan;
    };
    const unsigned usual = WorkerCount(0, 100);
    struct Row {
        std::vector<Disk> disks;
        unsigned wanted;
        unsigned expected;
    };
    const Row rows[] = {
        {{kDaemon}, 0, std::min(usual, 4U)},
        {{kDaemon, kDaemon}, 0, std::min(WorkerCount(0, 200), 8U)},
        {{kDaemon, kDaemon, kDaemon}, 0, WorkerCount(0, 300)},
        {{kDaemon, kOwn}, 0, WorkerCount(0, 200)},
        {{kOwn}, 0, usual},
        {{kDaemon}, 7, 7},
        {{kWalkingDaemon}, 0, std::min(usual, 2U)},
        {{kWalkingDaemon, kDaemon}, 0, std::min(WorkerCount(0, 200), 6U)},
        {{kWalkingDaemon}, 5, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.disks.size() << " disks, the first of kind "
                                          << row.disks[0] << ", wanted " << row.wanted);
        EXPECT_EQ(WorkersFor(planOnto(row.disks), row.wanted, 100), row.expected);
    }
}

}  // namespace
}  // namespace haldrin::engine
