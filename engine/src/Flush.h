#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
// that a write-back error it sees is still reported to the final flush as well. Where a FUSE
// daemon writes a disk into the kernel's cache of its device and this process may open that
// device, the write-back of what the daemon left in that cache is started every 20 ms from a
// thread of its own (whoever else starts the files' write-back), so that the flush before the
// files' names, which the daemon makes by writing the device out and waiting, finds little left.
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
    void StartDevices(const std::stop_token& stop);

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
    std::vector<UniqueFd> devices_;  // the daemons' devices
    std::condition_variable_any devicesWake_;
    std::jthread thread_;  // last: it and devicesThread_ stop before the members they use go
    std::jthread devicesThread_;
};

// The flush of files before they get their names, where the disk is flushed as a whole for many
// files at once: one flush of the disk stands for the flush of each file that was complete when
// it started. That is so where the kernel itself writes the disk to its device and the run
// knows its kind (ext4, xfs, FAT, exFAT, NTFS through ntfs3): syncfs writes out every file and
// waits, and reports the write-back errors of any of them (since Linux 5.8); on FAT, exFAT and
// NTFS an fsync of the folder then empties the device's own cache, which syncfs leaves to the
// journal's commit on ext4 and xfs (and does not do on vfat). mount.exfat-fuse
// hears nothing of syncfs, but flushes everything it holds and then its device at the fsync of
// any file; ntfs-3g writes each file's bytes and record into the device's cache as it is
// given them and flushes the whole device at the fsync of any file: there the flush is an
// fsync of the last file asked for. Elsewhere (another FUSE daemon; a network share, whose
// server hears of fsync only) each file is flushed by itself. Each
// disk flushed together has a thread of its own that flushes it while the workers write on: once
// `enough` files wait for it, or one of the workers does, or the oldest has waited a while. Each
// flush makes the journal commit, which holds up every worker's file creations and renames: a flush
// for a few files only costs more than it saves.
class DiskFlushes {
  public:
    DiskFlushes(Plan& plan, std::size_t enough);
    DiskFlushes(const DiskFlushes&) = delete;
    DiskFlushes& operator=(const DiskFlushes&) = delete;
    ~DiskFlushes();

    // Whether the files written onto the disk `disk` (an index into Plan::disks) may be
    // flushed together.
    bool Together(std::size_t disk) const noexcept { return disks_[disk] != nullptr; }

    // For files complete now on the disk `which` (flushed together), the last of them open as
    // `file`: asks for a flush of it and returns which one covers them, the first to start from
    // now on. Does not wait. `file` must stay open until that flush has ended.
    unsigned long Ask(std::size_t which, int file);
    // Whether the flush `ticket` of the disk `which` has ended.
    bool Ended(std::size_t which, unsigned long ticket) const;
    // Waits until it has: 0, or the errno of that flush where it failed.
    int Wait(std::size_t which, unsigned long ticket);

    // Whether old files replaced on the disk `which` are held open until a flush of it covers
    // their replacement (Hold): where the kernel's own driver frees a replaced file's record or
    // clusters at its last close and its writes reach the device in no order of their own
    // (ntfs3, exFAT), the name could otherwise lead to a freed record after a power cut.
    bool HoldsReplaced(std::size_t which) const noexcept;
    // Keeps `old`, the old file just replaced on the disk `which`, open until a flush of the
    // disk that starts from now on has ended; many held ask for that flush themselves. The
    // disk is flushed once more at the end for those still held.
    void Hold(std::size_t which, UniqueFd old);

  private:
    struct Disk {
        UniqueFd fd;               // the folder flushed through, where it is not a file
        bool throughFile = false;  // flushed by an fsync of one of its files instead
        bool emptyCache = false;   // the folder's fsync after syncfs empties the device's cache
        int file = -1;             // the last file asked for
        std::mutex mutex;
        std::condition_variable_any changed;
        // Flushes count from 1: the last asked for, the last started, the last ended.
        unsigned long asked = 0;
        unsigned long started = 0;
        std::atomic<unsigned long> done{0};  // written under the mutex; read without it
        std::size_t files = 0;               // asked for since the last flush started
        unsigned long waitedFor = 0;         // the last flush a worker waits for in Wait
        std::chrono::steady_clock::time_point firstAsked;
        std::vector<std::pair<unsigned long, int>> failed;  // which flush, its errno
        bool holds = false;  // replaced files are held (HoldsReplaced)
        // Replaced files held, with the flush that frees each (the first to start after it).
        std::vector<std::pair<unsigned long, UniqueFd>> held;
        std::jthread thread;  // last: it stops before the members it uses go
    };
    void Run(Disk& disk, const std::stop_token& stop) const;
    static int Failed(const Disk& disk, unsigned long ticket);

    std::size_t enough_;

    std::vector<std::unique_ptr<Disk>> disks_;  // null: not flushed together
};

// The flush before success: what the run wrote onto the disk `disk` of `plan` (an index into
// Plan::disks) is on the device. Throws Failure naming the disk's top folder in the destination.
void FlushToDevice(Plan& plan, std::size_t disk);

// FlushToDevice for every disk the destination spans.
void FlushToDevices(Plan& plan);

}  // namespace haldrin::engine
