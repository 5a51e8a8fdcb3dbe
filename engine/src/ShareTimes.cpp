#include "ShareTimes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "Attributes.h"
#include "SysCalls.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

// 2000-01-01 00:00:00 UTC: whole seconds, even (FAT's step), within what every server's disk
// holds, and never the time of a close.
constexpr timespec kMark = {946'684'800, 0};
constexpr timespec kMarkTimes[2] = {kMark, kMark};

// How long after close() the daemon may take to close the file on the server: measured 1-3 ms
// on a quiet machine and about 0.1 s beside a build; a share that still shows the mark after
// this kept it.
constexpr auto kMostWaitForTheClose = std::chrono::seconds(30);
constexpr auto kFirstPause = std::chrono::microseconds(500);
constexpr auto kLongestPause = std::chrono::milliseconds(20);

bool TakesTimesAtTheClose(const DestinationDisk& disk) {
    return disk.rules.closeSetsTime && disk.times.load(std::memory_order_relaxed);
}

// The file `name` of `folder` as the server holds it now: asked of the daemon, past the kernel's
// cache of attributes (which keeps what it was told for a second).
struct statx AskedOfTheServer(int folder, const std::string& name, const std::string& path) {
    struct statx held {};
    if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_MTIME,
                &held) != 0) {
        ThrowErrno("look at the copy of", path);
    }
    return held;
}

bool Shows(const struct statx& held, const timespec& time) {
    return held.stx_mtime.tv_sec == time.tv_sec &&
           static_cast<long>(held.stx_mtime.tv_nsec) == time.tv_nsec;
}

// Waits until the share no longer shows the mark on the closed file `name` of `folder`: the
// daemon has closed it on the server, which gave it the time of that close. Where the mark
// stays for longer than any close takes, the share keeps times set on an open file, and the
// disk's next files are not waited for.
void WaitForTheCloseOnTheServer(DestinationDisk& disk, int folder, const std::string& name,
                                const std::string& path) {
    if (disk.closeKeptMark.load(std::memory_order_relaxed)) return;
    const auto until = std::chrono::steady_clock::now() + kMostWaitForTheClose;
    auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstPause);
    while (Shows(AskedOfTheServer(folder, name, path), kMark)) {
        if (std::chrono::steady_clock::now() >= until) {
            disk.closeKeptMark = true;
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestPause);
    }
}

}  // namespace

const timespec* TimesWhileOpen(const DestinationDisk& disk, const timespec times[2]) {
    return TakesTimesAtTheClose(disk) ? kMarkTimes : times;
}

PendingFile::WhenClosed TimesOnceClosed(DestinationDisk& disk, const timespec times[2], ino_t inode,
                                        const std::string& path) {
    if (!TakesTimesAtTheClose(disk)) return {};
    // Called within PendingFile::Place, while everything referred to here lives.
    return [&disk, times, inode, &path](int folder, const std::string& name) {
        WaitForTheCloseOnTheServer(disk, folder, name, path);
        // Its check costs no request of its own: the daemons (libfuse's high-level interface)
        // answer the setting with the attributes they ask of the server right after it, which
        // the kernel keeps.
        SetTimesByName(disk, folder, name, times, inode, path);
    };
}

}  // namespace haldrin::engine
