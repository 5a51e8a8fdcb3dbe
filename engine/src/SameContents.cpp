#include "SameContents.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "haldrin/base/Failure.h"
#include "haldrin/base/Io.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

bool Equal(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the destination has the bits the copy leaves on a disk of `rules`.
bool ModesMatch(const struct stat& source, const struct stat& destination, const DiskRules& rules) {
    if (S_ISLNK(source.st_mode)) return true;  // a link's bits are always 0777
    if (rules.keepsModes && !rules.modesOfMount) {
        return (source.st_mode & 07777) == (destination.st_mode & 07777);
    }
    if (!rules.keepsModes && rules.holdsReadOnly) {
        // The copy of a file its owner may not write arrives read-only, any other writable.
        return ((source.st_mode & S_IWUSR) == 0) == ((destination.st_mode & 0222) == 0);
    }
    return true;
}

}  // namespace

timespec TimeAsHeld(const timespec& time, std::int64_t step) {
    if (step <= 1) return time;
    timespec held{};
    if (step >= kSecond && step % kSecond == 0) {
        const std::int64_t seconds = step / kSecond;
        const std::int64_t sec = time.tv_sec;
        std::int64_t down = sec % seconds;
        if (down < 0) down += seconds;  // before 1970: still down
        held.tv_sec = static_cast<time_t>(sec - down);
        return held;
    }
    // A step within a second that divides it (10 ms, 100 ns): only the nanoseconds change.
    held.tv_sec = time.tv_sec;
    held.tv_nsec = static_cast<long>(time.tv_nsec - time.tv_nsec % step);
    return held;
}

bool LooksSame(const struct stat& source, const struct stat& destination, const DiskRules& rules) {
    // A driver may show the time as it was set until the file is read back from the disk.
    return (source.st_mode & S_IFMT) == (destination.st_mode & S_IFMT) &&
           ModesMatch(source, destination, rules) && source.st_size == destination.st_size &&
           (Equal(destination.st_mtim, source.st_mtim) ||
            Equal(destination.st_mtim, TimeAsHeld(source.st_mtim, rules.timeStep)));
}

bool SameContents(int source, const struct stat& sourceStat, int folder, const std::string& name,
                  const std::string& path, const DiskRules& rules, std::vector<char>& buffer) {
    const UniqueFd old(
        ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!old) return false;  // unreadable or gone: it is replaced
    struct stat st {};
    if (::fstat(old.get(), &st) != 0 || !LooksSame(sourceStat, st, rules)) return false;
    if (st.st_dev == sourceStat.st_dev && st.st_ino == sourceStat.st_ino) {
        throw Failure("copy onto", path, "it is the same file as its source");
    }

    const std::size_t half = buffer.size() / 2;
    char* a = buffer.data();
    char* b = a + half;
    for (off_t offset = 0; offset < sourceStat.st_size;) {
        const auto want = static_cast<std::size_t>(
            std::min<off_t>(sourceStat.st_size - offset, static_cast<off_t>(half)));
        if (io::ReadFull(source, a, want, offset) != static_cast<ssize_t>(want) ||
            io::ReadFull(old.get(), b, want, offset) != static_cast<ssize_t>(want) ||
            std::memcmp(a, b, want) != 0) {
            return false;
        }
        offset += static_cast<off_t>(want);
    }
    return true;
}

}  // namespace haldrin::engine
