/*
 * Gets copied data onto the device in two stages: write-back started during the copy, then a
 * syncfs of each disk at the end. Workers start write-back piece by piece through Wrote, or a
 * single thread flushes the disks in rounds. Finish joins that thread before its stored error is
 * read; the final flush runs either way.
 */
#include "Flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "SysCalls.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

// With this many CPUs or fewer, the flusher.
// Measured: bench/README.md, "How many workers and who flushes".
constexpr unsigned kFewCpus = 2;

constexpr auto kFlushEvery = std::chrono::milliseconds(50);

}  // namespace

// 2 CPUs give the one flusher, 3 give each worker.
WriteBackBy WriteBackFor(unsigned cpus) {
    return cpus > kFewCpus ? WriteBackBy::EachWorker : WriteBackBy::OneFlusher;
}

WriteBack::WriteBack(Plan& plan, WriteBackBy by) : by_(by) {
    if (by_ != WriteBackBy::OneFlusher) return;
    for (const auto& disk : plan.disks) {
        if (disk->throughDaemon) continue;
        const SharedFd folder = plan.destination->Open(disk->folder);
        UniqueFd own(::openat(folder->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Without it the disk is flushed at the end only, as always.
        if (own) disks_.push_back({std::move(own), plan.folders[disk->folder].destination});
    }
    // Started only once disks_ is complete, since the thread reads it without a lock.
    if (!disks_.empty()) thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

// Covers a run that ends without Finish; an error the thread stored is then dropped.
WriteBack::~WriteBack() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void WriteBack::Wrote(int fd, off_t offset, off_t length) const noexcept {
    if (by_ == WriteBackBy::EachWorker)
        (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

void WriteBack::Run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // A timeout yields false and starts a round; a stop request ends the wait at once. The 50 ms
    // count from the end of the previous round.
    while (!wake_.wait_for(lock, stop, kFlushEvery, [&stop] { return stop.stop_requested(); })) {
        for (const Disk& disk : disks_) {
            if (Sys().Syncfs(disk.fd.get()) == 0) continue;
            // The first failure ends the thread, so no later round overwrites it.
            error_ = errno;
            errorPath_ = disk.path;
            return;
        }
    }
}

void WriteBack::Finish() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    if (error_ != 0) throw Failure("flush to the device", errorPath_, Errno(error_));
}

void FlushToDevice(Plan& plan, std::size_t disk) {
    const std::size_t top = plan.disks[disk]->folder;
    const SharedFd fd = plan.destination->Open(top);
    if (Sys().Syncfs(fd->get()) != 0)
        ThrowErrno("flush to the device", plan.folders[top].destination);
}

// A disk that fails throws, and those after it are not flushed here.
void FlushToDevices(Plan& plan) {
    for (std::size_t disk = 0; disk < plan.disks.size(); ++disk) FlushToDevice(plan, disk);
}

}  // namespace haldrin::engine
