#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Plan.h"
#include "haldrin/base/UniqueFd.h"

// Where what a run writes goes to the device: the write-back started while files are copied, and
// the flush of every disk before the run may say that everything arrived.
namespace haldrin::engine {

// Who starts the write-back of the files while they are copied: each worker for the pieces it
// wrote, or one flusher for every disk at once.
enum class WriteBackBy { EachWorker, OneFlusher };

// The choice for a run on `cpus` CPUs: with few of them the workers' own write-back costs more
// than it saves, with many a flusher holds up the many workers' file creations.
WriteBackBy WriteBackFor(unsigned cpus);

// The write-back of one run's files while they are copied. With the flusher, every disk of the
// destination that has write-back of its own (not one written through a FUSE daemon) is flushed
// every 50 ms from a thread of its own, through a descriptor opened before the first file, so
// that a write-back error it sees is still reported to the final flush as well.
class WriteBack {
  public:
    WriteBack(Plan& plan, WriteBackBy by);
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;
    ~WriteBack();

    // After each piece that a worker wrote into the file `fd`: where the workers start the
    // write-back, the device is told to start writing it. Only a start: the final flush still
    // waits for everything and reports any error. Where there is no write-back to start (FUSE)
    // it does nothing. Any thread may call it.
    void Wrote(int fd, off_t offset, off_t length) const noexcept;

    // Once every file is copied: stops the flusher. Throws Failure for the first of its flushes
    // that failed.
    void Finish();

  private:
    void Run(const std::stop_token& stop);

    struct Disk {
        UniqueFd fd;
        std::string path;  // for the message
    };
    WriteBackBy by_;
    std::vector<Disk> disks_;
    std::mutex mutex_;  // for waiting on wake_ only
    std::condition_variable_any wake_;
    // Written by the thread, read once it is joined.
    int error_ = 0;
    std::string errorPath_;
    std::jthread thread_;  // last: it stops before the members it uses go
};

// The flush before success: what the run wrote onto the disk `disk` of `plan` (an index into
// Plan::disks) is on the device. Throws Failure naming the disk's top folder in the destination.
void FlushToDevice(Plan& plan, std::size_t disk);

// FlushToDevice for every disk the destination spans.
void FlushToDevices(Plan& plan);

}  // namespace haldrin::engine
