#include "haldrin/engine/CopyEngine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "CopyEngineFiles.h"
#include "CopyEnginePlan.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/Path.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {
namespace {


// Measured on 20,000 small files with one cap and the other, 3 rounds each: 8 workers took 0.44
// of cp's time where 4 took 0.58; beyond that the folders' locks and the final flush dominate.
constexpr unsigned kMostWorkers = 8;

unsigned WorkerCount(const CopyOptions& options, std::size_t jobs) {
    unsigned wanted = options.threads;
    if (wanted == 0) wanted = std::clamp(std::thread::hardware_concurrency(), 1U, kMostWorkers);
    return static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, wanted));
}

// A nameless file gets its name through /proc, or by its descriptor with a capability that
// root holds.
bool CanNameNamelessFiles() { return ::geteuid() == 0 || ::access("/proc/self/fd", X_OK) == 0; }

// Hands the files of a plan to the workers and keeps the first failure. After a failure no
// further file is handed out; a worker finishes (or cleans up) the one it holds.
class FileQueue {
  public:
    FileQueue(const Plan& plan, bool overwrite, const CopyOptions& options, unsigned workers)
        : plan_(plan),
          overwrite_(overwrite),
          named_(options.namedTemporaries || !CanNameNamelessFiles()),
          order_(WorkOrder(plan, workers)) {}

    void Work() noexcept {
        EntryCopier copier(overwrite_, named_);
        while (!stopped_.load(std::memory_order_relaxed)) {
            const std::size_t next = next_.fetch_add(1, std::memory_order_relaxed);
            if (next >= order_.size()) return;
            const std::size_t index = order_[next];
            try {
                const FileWork& file = plan_.files[index];
                const FolderWork& folder = plan_.folders[file.folder];
                const std::string source = path::Join(folder.source, file.name);
                const std::string destination = path::Join(folder.destination, file.name);
                if (file.type == EntryType::Symlink) {
                    copier.CopyLink(source, folder, destination, file.existing);
                } else {
                    copier.CopyFile(source, folder, destination, file.existing);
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
    // come from different folders, round by round; a single worker keeps the listing order.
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
        order.clear();
        for (std::size_t round = 0; !byFolder.empty(); ++round) {
            std::erase_if(byFolder, [round](const auto& files) { return files.size() <= round; });
            for (const auto& files : byFolder) order.push_back(files[round]);
        }
        return order;
    }

    const Plan& plan_;
    const bool overwrite_;
    const bool named_;
    const std::vector<std::size_t> order_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::exception_ptr first_;
    std::size_t firstIndex_ = 0;
};

void CopyFiles(const Plan& plan, bool overwrite, const CopyOptions& options) {
    const unsigned workers = WorkerCount(options, plan.files.size());
    FileQueue queue(plan, overwrite, options, workers);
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
    queue.RethrowFirst();
}

// Makes the missing folders, each open only to the run while it is filled, and opens up merged
// folders of ours that the run could not write into. `done` counts the folders it got through,
// also when it fails.
void PrepareFolders(const Plan& plan, std::vector<bool>& loosened, std::size_t& done) {
    const uid_t self = ::geteuid();
    for (done = 0; done < plan.folders.size(); ++done) {
        const FolderWork& folder = plan.folders[done];
        if (!folder.copied) continue;
        if (folder.create) {
            if (::mkdir(folder.destination.c_str(), 0700) != 0) {
                ThrowErrno("create the folder", folder.destination);
            }
        } else if (folder.keepsModes && folder.destinationOwner == self &&
                   (folder.destinationMode & 0700) != 0700) {
            if (::chmod(folder.destination.c_str(), (folder.destinationMode & 07777) | 0700) != 0) {
                ThrowErrno("open up the folder", folder.destination);
            }
            loosened[done] = true;
        }
    }
}

// Deepest first, since filling a folder changes its time. A merged folder that belongs to
// someone else keeps its own mode and times: only its owner may change them.
void FinishFolders(const Plan& plan) {
    const uid_t self = ::geteuid();
    for (auto it = plan.folders.rbegin(); it != plan.folders.rend(); ++it) {
        if (!it->copied) continue;
        if (!it->create && self != 0 && it->destinationOwner != self) continue;
        const char* path = it->destination.c_str();
        if (it->keepsModes && ::chmod(path, it->sourceMode & 07777) != 0) {
            ThrowErrno("set the permissions of", it->destination);
        }
        if (::utimensat(AT_FDCWD, path, it->sourceTimes, AT_SYMLINK_NOFOLLOW) != 0) {
            ThrowErrno("set the times of", it->destination);
        }
    }
}

// After a failure: no folder is left wider open than the source's or its own mode says. Its
// time is not set, since its contents are not complete.
void RestoreFolders(const Plan& plan, const std::vector<bool>& loosened, std::size_t prepared) {
    for (std::size_t i = prepared; i-- > 0;) {
        const FolderWork& folder = plan.folders[i];
        if (!folder.keepsModes) continue;
        if (folder.copied && folder.create) {
            ::chmod(folder.destination.c_str(), folder.sourceMode & 07777);
        } else if (loosened[i]) {
            ::chmod(folder.destination.c_str(), folder.destinationMode & 07777);
        }
    }
}

// What the run wrote is on the device, on every device the destination spans.
void Flush(const Plan& plan) {
    std::set<dev_t> flushed;
    for (const FolderWork& folder : plan.folders) {
        if (!flushed.insert(folder.destinationDevice).second) continue;
        UniqueFd fd(::open(folder.destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd || ::syncfs(fd.get()) != 0) ThrowErrno("flush to the device", folder.destination);
        if (fd.close() != 0) ThrowErrno("flush to the device", folder.destination);
    }
}

}  // namespace

void CopyEntries(CopyKind kind, const std::string& sourceFolder, const NameFilter& matches,
                 const std::string& destination, bool overwrite, const CopyOptions& options) {
    const Plan plan = MakePlan(kind, sourceFolder, matches, destination, overwrite);

    std::vector<bool> loosened(plan.folders.size(), false);
    std::size_t prepared = 0;
    try {
        PrepareFolders(plan, loosened, prepared);
        CopyFiles(plan, overwrite, options);
        FinishFolders(plan);
    } catch (...) {
        RestoreFolders(plan, loosened, prepared);
        throw;
    }
    Flush(plan);
}

}  // namespace haldrin::engine
