#pragma once

#include "CopyPlan.h"
#include "Placement.h"

// The files of a plan, copied by a pool of worker threads.
namespace haldrin::engine {

// How many workers a run of `jobs` files takes: `wanted`, or with 0 as many as the CPUs this
// process may run on, at most 8; fewer where the process may open only a few files.
unsigned WorkerCount(unsigned wanted, std::size_t jobs);

// How many workers the run of `plan` takes: `wanted`, or with 0 the engine's own choice,
// WorkerCount(0, ...), and where every file goes to a disk written through a FUSE daemon, which
// serves one request at a time, no more than four for each folder that receives files, two for
// one that gets a folder of temporaries (`filesForTemporaryFolder`, as in CopyOptions).
unsigned WorkersFor(const Plan& plan, unsigned wanted,
                    std::size_t filesForTemporaryFolder = CopyOptions{}.filesForTemporaryFolder);

// Copies every file and link of `plan` into the folders made for them. At the first failure no
// further file is handed out; each worker finishes (or cleans up) the one it holds, and the
// failure is thrown once all of them are joined.
void CopyFiles(Plan& plan, IfTheNameIsTaken ifTaken, const CopyOptions& options);

}  // namespace haldrin::engine
