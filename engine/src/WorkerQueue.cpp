#include "WorkerQueue.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "EntryCopier.h"
#include "Flush.h"
#include "TemporaryFolders.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/Path.h"

namespace haldrin::engine {
namespace {

unsigned UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

// A nameless file gets its name through /proc, or by its descriptor with a capability that
// root holds.
bool CanNameNamelessFiles() { return ::geteuid() == 0 || ::access("/proc/self/fd", X_OK) == 0; }

class FileQueue {
  public:
    FileQueue(Plan& plan, IfTheNameIsTaken ifTaken, const CopyOptions& options, unsigned workers,
              const WriteBack& writeBack, TemporaryFolders& temporaries)
        : plan_(plan),
          temporaries_(temporaries),
          ifTaken_(ifTaken),
          naming_(options.namedTemporaries || !CanNameNamelessFiles()
                      ? TemporaryNaming::AlwaysNamed
                      : TemporaryNaming::NamelessWherePossible),
          writeBack_(writeBack),
          order_(WorkOrder(plan, workers)) {}

    void Work() noexcept {
        EntryCopier copier(ifTaken_, naming_, plan_.umask, writeBack_);
        while (!stopped_.load(std::memory_order_relaxed) && !plan_.givenUp.stop_requested()) {
            const std::size_t next = next_.fetch_add(1, std::memory_order_relaxed);
            if (next >= order_.size()) return;
            const std::size_t index = order_[next];
            try {
                const FileWork& file = plan_.files[index];
                const FolderWork& folder = plan_.folders[file.folder];
                DestinationDisk& disk = *plan_.disks[folder.disk];
                const SharedFd from = plan_.source->Open(file.folder);
                const SharedFd to = plan_.destination->Open(file.folder);
                if (file.type == EntryType::Symlink) {
                    copier.CopyLink(file, folder, disk, from->get(), to->get(),
                                    temporaries_.NotingFor(file.folder));
                } else {
                    const std::optional<ino_t> copy =
                        copier.CopyFile(file, folder, disk, from->get(), to->get(),
                                        temporaries_.For(file.folder, to));
                    // Each file is one worker's: no other thread touches it until all are joined.
                    if (copy) {
                        plan_.files[index].written = true;
                        plan_.files[index].inode = *copy;
                    }
                }
            } catch (...) {
                Fail(index, std::current_exception());
                return;
            }
        }
    }

    void Stop() noexcept { stopped_ = true; }

    void RethrowFirst() const {
        if (!first_) return;
        const FileWork& file = plan_.files[firstIndex_];
        const std::string path = path::Join(plan_.folders[file.folder].source, file.name);
        try {
            std::rethrow_exception(first_);
        } catch (const Failure&) {
            throw;
        } catch (const std::exception& e) {
            throw Failure("copy", path, e.what());
        } catch (...) {
            throw Failure("copy", path, "an unknown error");
        }
    }

  private:
    void Fail(std::size_t index, std::exception_ptr error) noexcept {
        const std::lock_guard lock(mutex_);
        if (!first_) {
            first_ = std::move(error);
            firstIndex_ = index;
        }
        stopped_ = true;
    }

    // Several workers in one folder wait for each other on it, so files that follow each other
    // come from different folders, round by round; a single worker keeps the listing order. The
    // rounds go over a few folders at a time, so that the folders being written stay open.
    static std::vector<std::size_t> WorkOrder(const Plan& plan, unsigned workers) {
        std::vector<std::size_t> order(plan.files.size());
        if (workers <= 1) {
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            return order;
        }
        std::vector<std::vector<std::size_t>> byFolder(plan.folders.size());
        for (std::size_t i = 0; i < plan.files.size(); ++i) {
            byFolder[plan.files[i].folder].push_back(i);
        }
        std::erase_if(byFolder, [](const auto& files) { return files.empty(); });
        order.clear();
        const std::size_t window = std::size_t{4} * workers;
        for (std::size_t start = 0; start < byFolder.size(); start += window) {
            const auto first = byFolder.begin() + static_cast<std::ptrdiff_t>(start);
            std::vector<std::vector<std::size_t>> group(
                first,
                first + static_cast<std::ptrdiff_t>(std::min(window, byFolder.size() - start)));
            for (std::size_t round = 0; !group.empty(); ++round) {
                std::erase_if(group, [round](const auto& files) { return files.size() <= round; });
                for (const auto& files : group) order.push_back(files[round]);
            }
        }
        return order;
    }

    Plan& plan_;
    TemporaryFolders& temporaries_;
    const IfTheNameIsTaken ifTaken_;
    const TemporaryNaming naming_;
    const WriteBack& writeBack_;
    const std::vector<std::size_t> order_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::exception_ptr first_;
    std::size_t firstIndex_ = 0;
};

}  // namespace

unsigned WorkerCount(unsigned wanted, std::size_t jobs) {
    if (wanted == 0) wanted = std::clamp(UsableCpus(), 1U, kMostWorkers);
    // A worker has up to six files open at once (source, destination, a lock, and the two
    // folders it works in should others have pushed them out of the open set); all workers
    // together take at most a quarter of what the process may open.
    wanted = static_cast<unsigned>(
        std::min<std::size_t>(wanted, std::max<std::size_t>(1, OpenFilesLimit() / 4 / 6)));
    return static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, wanted));
}

unsigned WorkersFor(const Plan& plan, unsigned wanted, std::size_t filesForTemporaryFolder) {
    const unsigned workers = WorkerCount(wanted, plan.files.size());
    if (wanted != 0) return workers;
    const bool allWait = std::all_of(plan.files.begin(), plan.files.end(), [&plan](const auto& f) {
        return plan.disks[plan.folders[f.folder].disk]->rules.waitsAtClose;
    });
    if (allWait && !plan.files.empty()) {
        return WorkerCount(kMostWorkersWhereClosingWaits, plan.files.size());
    }
    const std::vector<bool> ownTemporaries = FoldersForTemporaries(plan, filesForTemporaryFolder);
    std::vector<bool> hasFiles(plan.folders.size(), false);
    std::size_t most = 0;
    for (const FileWork& file : plan.files) {
        if (!plan.disks[plan.folders[file.folder].disk]->throughDaemon) return workers;
        if (!hasFiles[file.folder]) {
            hasFiles[file.folder] = true;
            most += ownTemporaries[file.folder] ? kMostDaemonWorkersPerTemporaryFolder
                                                : kMostDaemonWorkersPerFolder;
        }
    }
    return static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(1, most)));
}

void CopyFiles(Plan& plan, IfTheNameIsTaken ifTaken, const CopyOptions& options) {
    const unsigned workers = WorkersFor(plan, options.threads, options.filesForTemporaryFolder);
    WriteBack writeBack(plan, WriteBackFor(UsableCpus()));
    TemporaryFolders temporaries(plan, options.filesForTemporaryFolder);
    FileQueue queue(plan, ifTaken, options, workers, writeBack, temporaries);
    {
        // Declared inside the block so that every thread is joined before the result is read.
        std::vector<std::jthread> pool;
        try {
            for (unsigned i = 1; i < workers; ++i) pool.emplace_back([&queue] { queue.Work(); });
        } catch (const std::system_error& e) {
            queue.Stop();
            pool.clear();
            throw Failure("start a copy worker", "", e.code());
        }
        queue.Work();
    }
    temporaries.RemoveAll();
    queue.RethrowFirst();
    writeBack.Finish();
}

}  // namespace haldrin::engine
