#include "WorkerQueue.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "EntryCopier.h"
#include "Flush.h"
#include "FolderRoom.h"
#include "ReadBack.h"
#include "RunJournal.h"
#include "TemporaryFolders.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/Path.h"

namespace haldrin::engine {
namespace {

// The affinity mask counts only the CPUs this process may run on. The fallback may report 0 when
// the number is unknown, hence the lower bound of 1.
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

// How many written files a worker holds at most while they wait for the flush of their disk
// (DiskFlushes), before it waits for the oldest: the workers write on while their disk is
// flushed, and each flush is for many files. Each one held keeps the file and its folder open:
// the workers together hold at most another quarter of what the process may open (with
// kOpenFilesWanted: 1,024 for each of two workers, 256 for each of eight).
// Measured: bench/README.md, "Each file flushed before its name".
constexpr std::size_t kMostFlushedTogether = 1024;

// What the run asks to be let open: with it, eight workers hold 256 files each.
constexpr rlim_t kOpenFilesWanted = 16384;

// A desktop session lets a process open 1,024 files until it asks for more, up to its hard limit
// (524,288 under systemd): so few would leave the workers 16 files each to hold. Nothing in the
// program waits on descriptors with select(), which is what the low default protects.
void RaiseOpenFilesLimit(rlim_t most) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = std::min(limit.rlim_max, most);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// `openFiles`: what the process may open, before any room is made for copies kept open for the
// read-back.
std::size_t FlushedTogether(unsigned workers, std::size_t openFiles) {
    return std::clamp<std::size_t>(openFiles / 4 / std::max(1U, workers) / 2, 1,
                                   kMostFlushedTogether);
}

// What the workers may hold open at once: each held file and its folder, and what each has open
// while it copies; the folders kept open besides.
std::size_t WorkersHold(unsigned workers, std::size_t openFiles) {
    return std::size_t{workers} * (FlushedTogether(workers, openFiles) * 2 + 6) + 256;
}

// The most copies kept open for the read-back: each costs the kernel a few hundred bytes, and a
// daemon's disk a look-up and an open fewer for each file read back.
constexpr std::size_t kMostKeptForReadBack = 32768;

// Marks the disks of `plan` that keep their copies open for the read-back and returns how many
// copies may be kept, the limit on open files raised for them where the process may; what the
// workers may hold (`hold`) and a margin stay free.
std::size_t RoomForKeptCopies(Plan& plan, const CopyOptions& options, std::size_t hold) {
    std::size_t wanted = 0;
    for (const auto& disk : plan.disks) disk->keepsForReadBack = KeepsForReadBack(*disk, options);
    for (const FileWork& file : plan.files) {
        if (file.type == EntryType::File &&
            plan.disks[plan.folders[file.folder].disk]->keepsForReadBack) {
            ++wanted;
        }
    }
    wanted = std::min(wanted, kMostKeptForReadBack);
    if (wanted == 0) return 0;
    constexpr std::size_t kMargin = 512;
    RaiseOpenFilesLimit(static_cast<rlim_t>(hold + kMargin + wanted));
    const std::size_t most = OpenFilesLimit();
    return most > hold + kMargin ? std::min(wanted, most - hold - kMargin) : 0;
}

// The kernel's table of the process's descriptors grows by doubling as more files are open at
// once, and each growth while other threads run waits until every CPU has passed a quiescent
// point (synchronize_rcu): about 19 ms each on a busy machine, with every worker that opens a
// file waiting meanwhile, five or six times over as the workers fill what they may hold. So the
// table is grown once, before the workers start, to hold `count` descriptors: a descriptor
// made at that number and closed again leaves the table that large.
// Measured: bench/README.md, "Each file flushed before its name".
void GrowDescriptorTable(std::size_t count) {
    const std::size_t most = OpenFilesLimit();
    if (most < 2) return;
    const UniqueFd any(::open("/", O_PATH | O_CLOEXEC));
    if (!any) return;
    const UniqueFd high(
        ::fcntl(any.get(), F_DUPFD_CLOEXEC, static_cast<int>(std::min(count, most - 1))));
}

class FileQueue {
  public:
    FileQueue(Plan& plan, IfTheNameIsTaken ifTaken, const CopyOptions& options, unsigned workers,
              std::size_t openFiles, std::size_t keptCopies, const WriteBack& writeBack,
              TemporaryFolders& temporaries, DiskFlushes& flushes)
        : plan_(plan),
          flushes_(flushes),
          temporaries_(temporaries),
          ifTaken_(ifTaken),
          naming_(options.namedTemporaries || !CanNameNamelessFiles()
                      ? TemporaryNaming::AlwaysNamed
                      : TemporaryNaming::NamelessWherePossible),
          writeBack_(writeBack),
          order_(WorkOrder(plan, workers)),
          batchSize_(FlushedTogether(workers, openFiles)),
          keepLeft_(static_cast<std::ptrdiff_t>(keptCopies)) {}

    void Work() noexcept {
        EntryCopier copier(ifTaken_, naming_, plan_.umask, writeBack_);
        std::deque<Written> held;
        while (!stopped_.load(std::memory_order_relaxed) && !plan_.givenUp.stop_requested()) {
            const std::size_t next = next_.fetch_add(1, std::memory_order_relaxed);
            if (next >= order_.size()) break;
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
                } else if (auto written = copier.CopyFile(file, folder, disk, from->get(), to,
                                                          temporaries_.For(file.folder, to))) {
                    if (flushes_.HoldsReplaced(folder.disk)) written->out->HoldReplaced();
                    const unsigned long ticket = flushes_.Together(folder.disk)
                                                     ? flushes_.Ask(folder.disk, written->out->fd())
                                                     : 0;
                    held.push_back({index, std::move(written), folder.disk, ticket});
                }
            } catch (...) {
                Fail(index, std::current_exception());
                // The files written before it are whole: they get their names as they would have.
                NameHeld(copier, held, true);
                return;
            }
            if (!NameHeld(copier, held, false)) return;
        }
        // Stopped by another worker's failure, the files written stay the worker's to finish.
        NameHeld(copier, held, true);
    }

    void Stop() noexcept { stopped_ = true; }

    // Call it only once the workers are joined: it reads the kept error without the lock. A
    // Failure passes unchanged; anything else is wrapped in one that names the source file.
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
    // A file of the plan (its index) written, waiting for its flush and its name.
    struct Written {
        std::size_t index;
        std::unique_ptr<WrittenFile> file;
        std::size_t disk;
        unsigned long ticket;  // the flush of its disk that covers it; 0: flushed by itself
        bool noted = false;    // its rename is in the journal, or needs not be
    };

    // Gives names to the files `held` in the order they were written, as long as each one's
    // flush has ended or it was flushed by itself; with `all`, to every one, waiting for their
    // flushes. It waits as well for the oldest where the worker holds as many as it may, and for
    // all where one replaces an old file: a replacement takes the room of both until it has its
    // name, and held beside others it would take more room than the plan counted. At the first
    // failure the rest go without their names; returns false. Called after every file, it stops
    // at the first file still waiting: the flush of its disk has not ended for those after it
    // on that disk either, and one on another disk waits behind it at most as long as that flush.
    bool NameHeld(const EntryCopier& copier, std::deque<Written>& held, bool all) noexcept {
        // A replacement is named at once with all before it, so only the newest can be one.
        const bool replacing =
            !held.empty() && plan_.files[held.back().index].existing != AtDestination::Nothing;
        bool wait = all || replacing || held.size() >= batchSize_;
        try {
            while (!held.empty()) {
                Written& w = held.front();
                if (!wait && w.ticket != 0 && !flushes_.Ended(w.disk, w.ticket)) break;
                Name(copier, w, held);
                held.pop_front();
                wait = all || replacing;
            }
        } catch (...) {
            Fail(held.front().index, std::current_exception());
            // A flush under way may go through one of their descriptors: it ends first.
            for (const Written& w : held) {
                if (w.ticket != 0) (void)flushes_.Wait(w.disk, w.ticket);
            }
            held.clear();
            return false;
        }
        return true;
    }

    // Puts `written`, one of `held`, in place once it is flushed: by the flush of its disk,
    // else by itself. Throws Failure.
    void Name(const EntryCopier& copier, Written& written, std::deque<Written>& held) {
        if (written.ticket != 0) {
            const int error = flushes_.Wait(written.disk, written.ticket);
            if (error != 0) {
                // Of the files that flush was for, the first whose own flush fails is named;
                // where none does, the disk.
                for (Written& other : held) {
                    if (other.file && other.disk == written.disk && other.ticket != 0 &&
                        other.ticket <= written.ticket) {
                        other.file->out->Flush();
                    }
                }
                throw Failure("flush to the device",
                              plan_.folders[plan_.disks[written.disk]->folder].destination,
                              Errno(error));
            }
            written.file->out->FlushedWithItsDisk();
            if (!written.noted && NotesRenames(written.disk)) NoteRenames(held);
        }
        const bool keep = plan_.disks[written.disk]->keepsForReadBack &&
                          keepLeft_.fetch_sub(1, std::memory_order_relaxed) > 0;
        if (keep) written.file->out->KeepOpen();
        const ino_t inode = copier.Name(*written.file);
        if (UniqueFd old = written.file->out->TakeReplaced()) {
            flushes_.Hold(written.disk, std::move(old));
        }
        // Each file is one worker's: no other thread touches it until all are joined.
        plan_.files[written.index].written = true;
        plan_.files[written.index].inode = inode;
        if (keep) plan_.files[written.index].kept = written.file->out->TakeKept();
    }

    // Whether the renames onto the disk `disk` are noted (NoteRenames): not where a rename is one
    // step of the disk's own journal (ext4, xfs).
    bool NotesRenames(std::size_t disk) const noexcept {
        return plan_.disks[disk]->rules.family != DiskFamily::Posix;
    }

    // Notes in the journal, in one write and one flush, the renames of the files `held` whose
    // flushes have ended well (from the oldest on), before the first of them is made: a power
    // cut in the middle of a rename can then leave no name missing that the next run does not
    // give back. Only for files flushed with their disk, many at once: a file flushed by itself
    // would cost a flush of the journal for every file.
    void NoteRenames(std::deque<Written>& held) {
        std::vector<RunJournal::Becoming> renames;
        RunJournal* journal = nullptr;
        for (Written& w : held) {
            if (w.noted) continue;
            if (w.ticket == 0) break;
            if (!NotesRenames(w.disk)) {
                w.noted = true;
                continue;
            }
            if (!flushes_.Ended(w.disk, w.ticket) || flushes_.Wait(w.disk, w.ticket) != 0) break;
            w.noted = true;
            auto [its, rename] = w.file->out->Becoming();
            if (its == nullptr) continue;
            if (journal != nullptr && its != journal) {
                journal->WillBecome(renames);
                renames.clear();
            }
            journal = its;
            renames.push_back(std::move(rename));
        }
        if (journal != nullptr) journal->WillBecome(renames);
    }

    void Fail(std::size_t index, std::exception_ptr error) noexcept {
        const std::lock_guard lock(mutex_);
        // Later failures are dropped, and the index is stored under the same lock so that the path
        // belongs to the error.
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
        // With files 0, 1, 2 in one folder, 3 in a second and 4, 5 in a third, the order becomes
        // 0, 3, 4, 1, 5, 2.
        std::vector<std::vector<std::size_t>> byFolder(plan.folders.size());
        for (std::size_t i = 0; i < plan.files.size(); ++i) {
            byFolder[plan.files[i].folder].push_back(i);
        }
        // Folders without files would otherwise take up places in the window.
        std::erase_if(byFolder, [](const auto& files) { return files.empty(); });
        order.clear();
        // With 8 workers, 32 folders are listed to their end before the next 32 begin.
        const std::size_t window = std::size_t{4} * workers;
        for (std::size_t start = 0; start < byFolder.size(); start += window) {
            const auto first = byFolder.begin() + static_cast<std::ptrdiff_t>(start);
            std::vector<std::vector<std::size_t>> group(
                first,
                first + static_cast<std::ptrdiff_t>(std::min(window, byFolder.size() - start)));
            for (std::size_t round = 0; !group.empty(); ++round) {
                // Used-up folders go before files[round] is read, which keeps the index in range
                // and in the end empties the group.
                std::erase_if(group, [round](const auto& files) { return files.size() <= round; });
                for (const auto& files : group) order.push_back(files[round]);
            }
        }
        return order;
    }

    Plan& plan_;
    DiskFlushes& flushes_;
    TemporaryFolders& temporaries_;
    const IfTheNameIsTaken ifTaken_;
    const TemporaryNaming naming_;
    const WriteBack& writeBack_;
    const std::vector<std::size_t> order_;
    const std::size_t batchSize_;
    std::atomic<std::ptrdiff_t> keepLeft_;  // how many more copies may be kept open
    // Goes past the end of order_ as workers find nothing left.
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
    // Guards first_ and firstIndex_ while workers run.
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
    // `wanted` is at least 1 here, as clamp needs, and no jobs still give one worker. A limit of
    // 96 open files allows 96 / 4 / 6 = 4 workers, one of 1024 allows 42.
    return static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, wanted));
}

unsigned WorkersFor(const Plan& plan, unsigned wanted, std::size_t filesForTemporaryFolder) {
    const unsigned workers = WorkerCount(wanted, plan.files.size());
    // A count the caller asked for is bound only by the jobs and the open files, not by the kinds
    // of disk below.
    if (wanted != 0) return workers;
    const bool allWait = std::all_of(plan.files.begin(), plan.files.end(), [&plan](const auto& f) {
        return plan.disks[plan.folders[f.folder].disk]->rules.waitsAtClose;
    });
    // all_of is true for an empty plan, so that case is excluded.
    if (allWait && !plan.files.empty()) {
        return WorkerCount(kMostWorkersWhereClosingWaits, plan.files.size());
    }
    const std::vector<bool> ownTemporaries = FoldersForTemporaries(plan, filesForTemporaryFolder);
    std::vector<bool> hasFiles(plan.folders.size(), false);
    std::size_t most = 0;
    for (const FileWork& file : plan.files) {
        // One file bound for a disk without a daemon is enough to lift the daemon limit for the
        // whole run.
        if (!plan.disks[plan.folders[file.folder].disk]->throughDaemon) return workers;
        // A folder counts once, however many files it receives. Two plain folders and one with its
        // own temporaries allow 4 + 4 + 2 = 10, so the general count decides; a single folder of
        // the latter kind allows 2.
        if (!hasFiles[file.folder]) {
            hasFiles[file.folder] = true;
            most += ownTemporaries[file.folder] ? kMostDaemonWorkersPerTemporaryFolder
                                                : kMostDaemonWorkersPerFolder;
        }
    }
    return static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(1, most)));
}

void CopyFiles(Plan& plan, IfTheNameIsTaken ifTaken, const CopyOptions& options) {
    RaiseOpenFilesLimit(kOpenFilesWanted);
    const unsigned workers = WorkersFor(plan, options.threads, options.filesForTemporaryFolder);
    const std::size_t openFiles = OpenFilesLimit();
    const std::size_t hold = WorkersHold(workers, openFiles);
    const std::size_t keptCopies = RoomForKeptCopies(plan, options, hold);
    // What the workers may hold open at once and the copies kept, before any thread of the run
    // starts.
    GrowDescriptorTable(hold + keptCopies);
    WriteBack writeBack(plan, WriteBackFor(UsableCpus()));
    TemporaryFolders temporaries(plan, options.filesForTemporaryFolder);
    // On the kernel's vfat: before any file, each folder grows by what the run may take in it.
    GiveFoldersRoom(plan, temporaries, workers);
    // A flush of a disk once a quarter of what the workers may hold waits for it.
    // Measured: bench/README.md, "Where the workers waited on two CPUs".
    DiskFlushes flushes(plan, workers * FlushedTogether(workers, openFiles) / 4);
    FileQueue queue(plan, ifTaken, options, workers, openFiles, keptCopies, writeBack, temporaries,
                    flushes);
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
