/*
 * Finds the first difference between two folder trees and words it as a message; an empty optional
 * means no difference. FirstDifference starts Comparer::Folder on the two roots, which compares
 * the names and hands each shared name to Entry; Entry calls Folder again for a subfolder and
 * SameBytes for a regular file. The first message is passed straight up and ends the walk. A
 * failure to list, stat, open or read travels the same way, so it also counts as a difference.
 */
#include "TreeCompare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include "haldrin/base/UniqueFd.h"

namespace haldrin::bench {
namespace {

namespace fs = std::filesystem;

std::string Quote(const fs::path& p) {
    std::string quoted(1, '"');
    quoted += p.string();
    quoted += '"';
    return quoted;
}

// Adds the names to out and returns nothing on success. A failed open or increment ends the loop
// through ec, so ec is tested afterwards to tell a failure from the end of the folder.
std::optional<std::string> Names(const fs::path& folder, std::set<std::string>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        out.insert(it->path().filename().string());
    }
    if (ec) return "cannot list " + Quote(folder) + ": " + ec.message();
    return std::nullopt;
}

const char* KindOf(mode_t mode) {
    if (S_ISREG(mode)) return "a file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a special file";
}

// Reads up to n bytes, fewer only at the end of the file.
ssize_t ReadFull(int fd, char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Walks two trees side by side; the read buffers are made once, not per file.
class Comparer {
  public:
    explicit Comparer(const DiskHolds& holds) : holds_(holds) {}
    std::optional<std::string> Folder(const fs::path& a, const fs::path& b);

  private:
    std::optional<std::string> Entry(const fs::path& a, const fs::path& b);
    std::optional<std::string> SameBytes(const fs::path& a, const fs::path& b);

    bool SameTime(const timespec& a, const timespec& b) const;

    static constexpr std::size_t kChunk = 1 << 20;
    DiskHolds holds_;
    std::vector<char> bufferA_ = std::vector<char>(kChunk);
    std::vector<char> bufferB_ = std::vector<char>(kChunk);
};

std::optional<std::string> Comparer::SameBytes(const fs::path& a, const fs::path& b) {
    UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fa) return "cannot open " + Quote(a) + ": " + std::strerror(errno);
    UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fb) return "cannot open " + Quote(b) + ": " + std::strerror(errno);
    for (;;) {
        // ReadFull evens out short reads, so unequal counts mean files of unequal length and not
        // just a different split. A pair of 2.5 MiB files takes rounds of 1, 1, 0.5 and 0 MiB; the
        // round with 0 on both sides ends it as equal.
        const ssize_t na = ReadFull(fa.get(), bufferA_.data(), kChunk);
        const ssize_t nb = ReadFull(fb.get(), bufferB_.data(), kChunk);
        if (na < 0 || nb < 0) return "cannot read " + Quote(a) + " or " + Quote(b);
        if (na != nb ||
            std::memcmp(bufferA_.data(), bufferB_.data(), static_cast<std::size_t>(na)) != 0) {
            return Quote(b) + " holds other bytes than " + Quote(a);
        }
        if (na == 0) return std::nullopt;
    }
}

bool Comparer::SameTime(const timespec& a, const timespec& b) const {
    // A step of 0 would make the strict test below fail even for equal times, so it is handled
    // here too.
    if (holds_.mtimeStepNs <= 1) return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    // Whole nanoseconds in 64 bits reach beyond the year 2200.
    const auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    const std::int64_t apart = ns(a) > ns(b) ? ns(a) - ns(b) : ns(b) - ns(a);
    // Strictly less than a step: at 100 ns, times 99 ns apart match and times 100 ns apart do not.
    // At whole seconds, 12.7 s matches both 12 s and 13 s.
    return apart < holds_.mtimeStepNs;
}

std::optional<std::string> Comparer::Folder(const fs::path& a, const fs::path& b) {
    // Sets give both sides one sorted order, so the difference found first does not depend on how
    // the disk lists its entries. Names are settled in both directions before the entries are
    // looked at.
    std::set<std::string> namesA, namesB;
    if (auto d = Names(a, namesA)) return d;
    if (auto d = Names(b, namesB)) return d;
    for (const auto& name : namesA) {
        if (!namesB.count(name)) return Quote(b / name) + " is missing";
    }
    for (const auto& name : namesB) {
        if (!namesA.count(name)) return Quote(b / name) + " is not in the source";
    }
    for (const auto& name : namesA) {
        if (auto d = Entry(a / name, b / name)) return d;
    }
    return std::nullopt;
}

std::optional<std::string> Comparer::Entry(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    // lstat looks at a link itself, so a link to a folder is not walked into.
    if (::lstat(a.c_str(), &sa) != 0)
        return "cannot stat " + Quote(a) + ": " + std::strerror(errno);
    if (::lstat(b.c_str(), &sb) != 0)
        return "cannot stat " + Quote(b) + ": " + std::strerror(errno);
    if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) {
        return Quote(b) + " is " + KindOf(sb.st_mode) + ", the source " + KindOf(sa.st_mode);
    }
    if (holds_.modes && !S_ISLNK(sa.st_mode) && (sa.st_mode & 07777) != (sb.st_mode & 07777)) {
        char modes[64];
        std::snprintf(modes, sizeof modes, " has mode %04o, the source %04o",
                      static_cast<unsigned>(sb.st_mode & 07777),
                      static_cast<unsigned>(sa.st_mode & 07777));
        return Quote(b) + modes;
    }
    if (S_ISDIR(sa.st_mode)) return Folder(a, b);
    if (S_ISLNK(sa.st_mode)) {
        std::error_code ea, eb;
        // Two failed reads would both give an empty path and look equal, so an error on either
        // side counts as a difference too.
        if (fs::read_symlink(a, ea) != fs::read_symlink(b, eb) || ea || eb) {
            return Quote(b) + " points elsewhere than " + Quote(a);
        }
        return std::nullopt;
    }
    // Special files are settled by kind and mode alone; opening a FIFO to read it could block.
    if (!S_ISREG(sa.st_mode)) return std::nullopt;
    if (sa.st_size != sb.st_size) return Quote(b) + " has another size than " + Quote(a);
    if (!SameTime(sa.st_mtim, sb.st_mtim)) {
        return Quote(b) + " has another modification time than " + Quote(a);
    }
    return SameBytes(a, b);
}

}  // namespace

std::optional<DiskHolds> DiskHoldsByName(std::string_view name) {
    if (name == "local") return DiskHolds{};
    // exFAT itself keeps 10 ms, but mount.exfat-fuse writes whole seconds.
    if (name == "exfat") return DiskHolds{"exfat", false, 1'000'000'000};
    if (name == "ntfs") return DiskHolds{"ntfs", false, 100};
    return std::nullopt;
}

std::optional<std::string> FirstDifference(const fs::path& original, const fs::path& copy,
                                           const DiskHolds& holds) {
    // Only entries inside the two roots reach Entry, so the roots' own modes are not compared.
    return Comparer(holds).Folder(original, copy);
}

}  // namespace haldrin::bench
