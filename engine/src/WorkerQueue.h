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
