#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Plan.h"
#include "haldrin/base/UniqueFd.h"

// The passes over the destination's folders around the copying of files: making them before,
// giving them the source's mode, ACLs and times after, and putting them back after a failure.
namespace haldrin::engine {

// What the first pass did, for the ones after it.
struct FolderPass {
    explicit FolderPass(std::size_t folders) : made(folders, false), loosened(folders, false) {}
    std::vector<bool> made;      // made by this run (not found made by another)
    std::vector<bool> loosened;  // a merged folder opened up so that the run can write into it
    std::size_t prepared = 0;    // folders the first pass got through, also when it failed
};

// Makes the missing folders, each from its parent's descriptor, and opens up a merged folder only
// where the run could not write into it otherwise. A folder that another run made meanwhile is
// merged into, if it is a real folder.
void PrepareFolders(Plan& plan, FolderPass& pass);

// Deepest first, since filling a folder changes its time. A merged folder that belongs to
// someone else keeps its own mode and times: only its owner may change them.
void FinishFolders(Plan& plan, const FolderPass& pass);

// After a failure: no folder is left wider open than the source's or its own mode says. Its
// time is not set, since its contents are not complete. Never throws.
void RestoreFolders(Plan& plan, const FolderPass& pass) noexcept;

// What the run wrote is on the device, on every device the destination spans.
void Flush(Plan& plan);

// While files are copied, flushes every disk of the destination that has write-back of its own
// (not one written through a FUSE daemon) every 50 ms, from a thread of its own: the kernel's
// flusher then writes the run's files during the copy rather than all at the flush before
// success. Each disk is flushed through a descriptor of its own, opened before the first file,
// so that a write-back error it sees is still reported to the final flush as well.
class FlushWhileCopying {
  public:
    explicit FlushWhileCopying(Plan& plan);
    FlushWhileCopying(const FlushWhileCopying&) = delete;
    FlushWhileCopying& operator=(const FlushWhileCopying&) = delete;
    ~FlushWhileCopying();

    // Stops the flushing. Throws Failure for the first flush that failed.
    void Finish();

  private:
    void Run(const std::stop_token& stop);

    struct Disk {
        UniqueFd fd;
        std::string path;  // for the message
    };
    std::vector<Disk> disks_;
    std::mutex mutex_;  // for waiting on wake_ only
    std::condition_variable_any wake_;
    // Written by the thread, read once it is joined.
    int error_ = 0;
    std::string errorPath_;
    std::jthread thread_;  // last: it stops before the members it uses go
};

}  // namespace haldrin::engine
