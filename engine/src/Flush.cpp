#include "Flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include "NamingOrder.h"
#include "SysCalls.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

// With this many CPUs or fewer, the flusher.
// Measured: bench/README.md, "How many workers and who flushes".
constexpr unsigned kFewCpus = 2;

constexpr auto kFlushEvery = std::chrono::milliseconds(50);

// How often the write-back of what FUSE daemons wrote into their devices' cache is started.
// Measured: bench/README.md, "The daemon's device written out while the copy goes on".
constexpr auto kStartDevicesEvery = std::chrono::milliseconds(20);

// The longest a file waits for the flush of its disk while workers write on.
constexpr auto kFlushFilesWithin = std::chrono::milliseconds(50);

}  // namespace

// 2 CPUs give the one flusher, 3 give each worker.
WriteBackBy WriteBackFor(unsigned cpus) {
    return cpus > kFewCpus ? WriteBackBy::EachWorker : WriteBackBy::OneFlusher;
}

WriteBack::WriteBack(Plan& plan, WriteBackBy by) : by_(by) {
    for (const auto& disk : plan.disks) {
        if (!disk->throughDaemon || disk->rules.daemonDevice.empty()) continue;
        UniqueFd device(
            ::open(disk->rules.daemonDevice.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat st {};
        if (device && ::fstat(device.get(), &st) == 0 && S_ISBLK(st.st_mode)) {
            devices_.push_back(std::move(device));
        }
    }
    if (!devices_.empty()) {
        try {
            devicesThread_ =
                std::jthread([this](const std::stop_token& stop) { StartDevices(stop); });
        } catch (const std::system_error&) {
            // The daemons' flushes write their devices out all the same.
        }
    }
    if (by_ != WriteBackBy::OneFlusher) return;
    for (const auto& disk : plan.disks) {
        // A syncfs writes every file's entry with the clusters it has so far, before the FAT
        // that holds them (NamingOrder.h).
        if (disk->throughDaemon || NamesInOrder(disk->rules)) continue;
        const SharedFd folder = plan.destination->Open(disk->folder);
        UniqueFd own(::openat(folder->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Without it the disk is flushed at the end only, as always.
        if (own) disks_.push_back({std::move(own), plan.folders[disk->folder].destination});
    }
    if (!disks_.empty()) thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

WriteBack::~WriteBack() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    if (devicesThread_.joinable()) {
        devicesThread_.request_stop();
        devicesThread_.join();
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

void WriteBack::StartDevices(const std::stop_token& stop) {
    std::mutex mutex;  // for waiting only
    std::unique_lock lock(mutex);
    while (!devicesWake_.wait_for(lock, stop, kStartDevicesEvery,
                                  [&stop] { return stop.stop_requested(); })) {
        // Only a start: what fails shows in the daemon's flushes, which wait for it.
        for (const UniqueFd& device : devices_) {
            (void)::sync_file_range(device.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }
}

void WriteBack::Finish() {
    if (devicesThread_.joinable()) {
        devicesThread_.request_stop();
        devicesThread_.join();
    }
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    if (error_ != 0) throw Failure("flush to the device", errorPath_, Errno(error_));
}

DiskFlushes::DiskFlushes(Plan& plan, std::size_t enough)
    : enough_(std::max<std::size_t>(1, enough)) {
    disks_.resize(plan.disks.size());
    for (std::size_t i = 0; i < plan.disks.size(); ++i) {
        const DestinationDisk& disk = *plan.disks[i];
        auto flushed = std::make_unique<Disk>();
        if (disk.rules.throughDaemon) {
            if (disk.rules.family != DiskFamily::ExFat && disk.rules.family != DiskFamily::Ntfs) {
                continue;
            }
            flushed->throughFile = true;
        } else {
            // There each file's data is flushed by itself, and its entry in its naming.
            if (disk.rules.family == DiskFamily::Other || NamesInOrder(disk.rules)) continue;
            const SharedFd folder = plan.destination->Open(disk.folder);
            // Opened before the first file is written: a flush through it reports every
            // write-back error of the disk from then on.
            flushed->fd =
                UniqueFd(::openat(folder->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!flushed->fd) continue;  // each file is flushed by itself
            // On ext4 the fsync of a folder that the workers write into meanwhile would make
            // the journal commit once more for every flush.
            flushed->emptyCache = disk.rules.family != DiskFamily::Posix;
            flushed->holds =
                disk.rules.family == DiskFamily::Ntfs || disk.rules.family == DiskFamily::ExFat;
        }
        Disk& ref = *flushed;
        flushed->thread =
            std::jthread([this, &ref](const std::stop_token& stop) { Run(ref, stop); });
        disks_[i] = std::move(flushed);
    }
}

DiskFlushes::~DiskFlushes() {
    for (const auto& disk : disks_) {
        if (disk && disk->thread.joinable()) {
            disk->thread.request_stop();
            disk->thread.join();
        }
        // Those still held go only once their replacements are on the device (an error is
        // the final flush's to report).
        if (disk && !disk->held.empty()) {
            (void)Sys().Syncfs(disk->fd.get());
            disk->held.clear();
        }
    }
}

bool DiskFlushes::HoldsReplaced(std::size_t which) const noexcept {
    return disks_[which] != nullptr && disks_[which]->holds;
}

// How many replaced files a disk holds before they ask for a flush themselves: each keeps its
// record and clusters in use meanwhile.
constexpr std::size_t kMostReplacedHeld = 64;

void DiskFlushes::Hold(std::size_t which, UniqueFd old) {
    if (!old) return;
    Disk& disk = *disks_[which];
    const std::lock_guard lock(disk.mutex);
    disk.held.emplace_back(disk.started + 1, std::move(old));
    if (disk.held.size() >= kMostReplacedHeld && disk.asked <= disk.started) {
        if (disk.files == 0) disk.firstAsked = std::chrono::steady_clock::now();
        disk.asked = disk.started + 1;
        disk.changed.notify_all();
    }
}

void DiskFlushes::Run(Disk& disk, const std::stop_token& stop) const {
    std::unique_lock lock(disk.mutex);
    for (;;) {
        if (!disk.changed.wait(lock, stop, [&disk] { return disk.asked > disk.started; })) return;
        const auto due = disk.firstAsked + kFlushFilesWithin;
        if (!disk.changed.wait_until(
                lock, stop, due,
                [this, &disk] { return disk.files >= enough_ || disk.waitedFor > disk.started; }) &&
            stop.stop_requested()) {
            return;
        }
        const unsigned long mine = ++disk.started;
        disk.files = 0;
        // Asked for with the last ticket, mine: its worker keeps it open until this has ended.
        const int file = disk.file;
        lock.unlock();
        int error = 0;
        if (disk.throughFile) {
            if (Sys().Fdatasync(file) != 0) error = errno;
        } else if (Sys().Syncfs(disk.fd.get()) != 0 ||
                   (disk.emptyCache && Sys().Fdatasync(disk.fd.get()) != 0)) {
            error = errno;
        }
        lock.lock();
        disk.done.store(mine, std::memory_order_release);
        if (error != 0) disk.failed.emplace_back(mine, error);
        disk.changed.notify_all();
        // The replacements this flush covered are on the device: their old files may go, closed
        // outside the lock (a close may be the file's last, which frees it).
        std::vector<UniqueFd> covered;
        if (error == 0) {
            for (auto& [flush, fd] : disk.held) {
                if (flush <= mine) covered.push_back(std::move(fd));
            }
            std::erase_if(disk.held, [mine](const auto& held) { return held.first <= mine; });
        }
        if (!covered.empty()) {
            lock.unlock();
            covered.clear();
            lock.lock();
        }
    }
}

unsigned long DiskFlushes::Ask(std::size_t which, int file) {
    Disk& disk = *disks_[which];
    const std::lock_guard lock(disk.mutex);
    disk.file = file;
    if (disk.files++ == 0) disk.firstAsked = std::chrono::steady_clock::now();
    // One under way may have started before the files were complete: the next one covers them.
    disk.asked = disk.started + 1;
    if (disk.files >= enough_ || disk.files == 1) disk.changed.notify_all();
    return disk.asked;
}

bool DiskFlushes::Ended(std::size_t which, unsigned long ticket) const {
    return disks_[which]->done.load(std::memory_order_acquire) >= ticket;
}

int DiskFlushes::Wait(std::size_t which, unsigned long ticket) {
    Disk& disk = *disks_[which];
    std::unique_lock lock(disk.mutex);
    if (disk.done >= ticket) return Failed(disk, ticket);
    // The thread is told that a worker waits: it starts the flush without waiting for more.
    if (disk.waitedFor < ticket) {
        disk.waitedFor = ticket;
        disk.changed.notify_all();
    }
    disk.changed.wait(lock, [&disk, ticket] { return disk.done >= ticket; });
    return Failed(disk, ticket);
}

int DiskFlushes::Failed(const Disk& disk, unsigned long ticket) {
    for (const auto& [which, error] : disk.failed) {
        if (which == ticket) return error;
    }
    return 0;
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
