#pragma once

#include "Placement.h"
#include "Plan.h"
#include "haldrin/engine/CopyEngine.h"

// The files of a plan, copied by a pool of worker threads.
namespace haldrin::engine {

// The most workers a run takes of its own choice: beyond it the folders' locks and the final
// flush dominate.
// Measured: bench/README.md, "How many workers and who flushes".
inline constexpr unsigned kMostWorkers = 8;

// Onto a disk written through a FUSE daemon (exFAT, NTFS) one daemon thread serves every
// writer, and writers in one folder take turns on its lock, so more in a folder only queue.
// Measured: bench/README.md, "How many workers and who flushes".
inline constexpr unsigned kMostDaemonWorkersPerFolder = 4;
// Into a folder whose temporaries go to a folder of the run's own (TemporaryFolders), two.
// Measured: bench/README.md, "Folders of temporaries".
inline constexpr unsigned kMostDaemonWorkersPerTemporaryFolder = 2;

// Onto a disk where closing a written file waits for the disk (DiskRules::waitsAtClose: a tenth
// of a second in every close on vfat mounted with `flush`), the workers wait far more than they
// work, so more files are in flight than there are CPUs: this many workers, within the bound of
// open files as any count. Each holds at most its buffer (ByteMover) and six open files.
// Measured: bench/README.md, "Many files in flight where closing waits".
inline constexpr unsigned kMostWorkersWhereClosingWaits = 128;

// How many files of one folder a worker takes one after the other, where every disk of the run
// is written back by the kernel itself: a file made in the folder the worker made its last one
// in costs the kernel less than one made in another folder.
// Measured: bench/README.md, "Each worker a run of one folder's files".
inline constexpr std::size_t kFilesTakenTogether = 128;

// How many files of one folder a worker of the run of `plan` takes at once: kFilesTakenTogether
// where every disk of the run is written back by the kernel (not through a FUSE daemon, not
// waiting at close, not named in order as on vfat), else 1.
std::size_t FilesTakenTogether(const Plan& plan);

// The order in which the workers take the files of a plan (indexes into Plan::files), in runs:
// a worker takes the files of one run after the other, the next worker the next run. `ends`
// holds where each run ends in `files`. Each run is of one folder's files, and runs that follow
// each other are of different folders, round by round over a few folders at a time (four for
// each worker), so that the workers are rarely in one folder at once, where they would wait for
// each other on it, and the folders being written stay open. A single worker keeps the listing
// order.
struct WorkOrder {
    std::vector<std::size_t> files;
    std::vector<std::size_t> ends;
};
WorkOrder OrderOfWork(const Plan& plan, unsigned workers);

// How many workers a run of `jobs` files takes: `wanted`, or with 0 as many as the CPUs this
// process may run on, at most kMostWorkers; fewer where the process may open only a few files.
unsigned WorkerCount(unsigned wanted, std::size_t jobs);

// How many workers the run of `plan` takes: `wanted`, or with 0 the engine's own choice,
// WorkerCount(0, ...); where every file goes to a disk that waits at close,
// WorkerCount(kMostWorkersWhereClosingWaits, ...); and where every file goes to a disk written
// through a FUSE daemon, which serves one request at a time, no more than
// kMostDaemonWorkersPerFolder for each folder that receives files,
// kMostDaemonWorkersPerTemporaryFolder for one that gets a folder of temporaries
// (`filesForTemporaryFolder`, as in CopyOptions).
unsigned WorkersFor(const Plan& plan, unsigned wanted,
                    std::size_t filesForTemporaryFolder = CopyOptions{}.filesForTemporaryFolder);

// Copies every file and link of `plan` into the folders made for them. At the first failure no
// further file is handed out; each worker finishes (or cleans up) the one it holds, and the
// failure is thrown once all of them are joined.
void CopyFiles(Plan& plan, IfTheNameIsTaken ifTaken, const CopyOptions& options);

}  // namespace haldrin::engine
