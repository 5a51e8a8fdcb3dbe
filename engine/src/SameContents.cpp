#include "SameContents.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "haldrin/base/Failure.h"
#include "haldrin/base/Io.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {

bool LooksSame(const struct stat& source, const struct stat& destination) {
    return (source.st_mode & S_IFMT) == (destination.st_mode & S_IFMT) &&
           (source.st_mode & 07777) == (destination.st_mode & 07777) &&
           source.st_size == destination.st_size &&
           source.st_mtim.tv_sec == destination.st_mtim.tv_sec &&
           source.st_mtim.tv_nsec == destination.st_mtim.tv_nsec;
}

bool SameContents(int source, const struct stat& sourceStat, int folder, const std::string& name,
                  const std::string& path, std::vector<char>& buffer) {
    const UniqueFd old(
        ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!old) return false;  // unreadable or gone: it is replaced
    struct stat st {};
    if (::fstat(old.get(), &st) != 0 || !LooksSame(sourceStat, st)) return false;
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
