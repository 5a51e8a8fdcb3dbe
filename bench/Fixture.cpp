/*
 * Fills a folder with reproducible test files: the bytes and sizes come from seeded generators,
 * and modes and times from the file's index, so the same shape and seed give the same tree. The
 * shape functions only compute counts, which BuildTree turns into folders first and files after. A
 * failing system call throws with the path and the errno text, leaving what was already made in
 * place.
 */
#include "Fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "haldrin/base/UniqueFd.h"

namespace haldrin::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTopFolders = 8;
constexpr std::size_t kFanOut = 6;
constexpr std::size_t kFilesPerFolder = 58;
constexpr std::size_t kRootFiles = 16;

// Reads errno itself, so call it straight after the failing call, before anything else can change
// errno.
[[noreturn]] void Fail(const std::string& what, const fs::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// splitmix64: fast, and good enough that no two files or blocks share contents.
struct Random {
    std::uint64_t state;
    std::uint64_t next() noexcept {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Takes one generator step per 8 bytes and one more for a shorter tail: 13 bytes use a whole
    // word and the first five bytes of the next.
    void fill(char* out, std::size_t n) noexcept {
        while (n >= 8) {
            const std::uint64_t v = next();
            std::memcpy(out, &v, 8);
            out += 8;
            n -= 8;
        }
        if (n > 0) {
            const std::uint64_t v = next();
            std::memcpy(out, &v, n);
        }
    }
};

// Pads to five digits, so names sort in index order up to 99999: ("file", 12, ".dat") gives
// file00012.dat.
std::string Numbered(const char* stem, std::size_t n, const char* ext) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%05zu%s", stem, n, ext);
    return name;
}

void MakeFolder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0755) != 0) Fail("cannot create the folder", path);
    if (::chmod(path.c_str(), 0755) != 0) Fail("cannot set the mode of", path);  // umask aside
}

// Creates `path` holding the chunks `write` hands over, then sets its mode and times.
template <typename WriteAll>
void MakeFile(const fs::path& path, mode_t mode, const timespec& mtime, WriteAll&& writeAll) {
    // O_EXCL makes a leftover file an error instead of reusing it. The final mode is set by fchmod
    // below, which the umask does not affect.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) Fail("cannot create", path);
    // The callback may call the sink repeatedly; a short write goes on from where it stopped.
    writeAll([&](const char* data, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd.get(), data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                Fail("cannot write", path);
            }
            data += w;
            n -= static_cast<std::size_t>(w);
        }
    });
    if (::fchmod(fd.get(), mode) != 0) Fail("cannot set the mode of", path);
    const timespec times[2] = {mtime, mtime};
    // Must follow the last write, since writing would set the modification time to now.
    if (::futimens(fd.get(), times) != 0) Fail("cannot set the times of", path);
    if (fd.close() != 0) Fail("cannot close", path);
}

// The first match wins: file 3 gets 0755, file 5 gets 0600, and file 38, which meets both
// conditions, gets 0755.
mode_t ModeOf(std::size_t i) {
    if (i % 7 == 3) return 0755;
    if (i % 11 == 5) return 0600;
    return 0644;
}

timespec MtimeOf(std::size_t i) {
    // Spread over past years, nanoseconds never zero.
    return timespec{static_cast<time_t>(1'500'000'000 + i * 37),
                    static_cast<long>((i * 7919 + 1) % 1'000'000'000)};
}

}  // namespace

TreeShape NestedTree(std::size_t files) {
    TreeShape shape;
    shape.files = files;
    // Small trees keep at most a tenth of their files in the root: 100 files give 10 in the root
    // and, by the minimum below, 8 folders.
    shape.rootFiles = std::min(kRootFiles, files / 10);
    shape.folders = std::max(kTopFolders, files / kFilesPerFolder);
    return shape;
}

TreeShape FlatTree(std::size_t files) {
    TreeShape shape;
    shape.files = files;
    shape.rootFiles = files;
    return shape;
}

void BuildTree(const fs::path& root, const TreeShape& shape, std::uint64_t seed) {
    std::vector<fs::path> folders;
    folders.reserve(shape.folders);
    for (std::size_t i = 0; i < std::min(kTopFolders, shape.folders); ++i) {
        folders.push_back(root / Numbered("dir", i, ""));
        MakeFolder(folders.back());
    }
    // Walks the folders in creation order, so a parent exists before its children. For 344
    // folders, the first 56 get six children each, which makes the 336 beyond the top eight.
    for (std::size_t parent = 0; folders.size() < shape.folders; ++parent) {
        for (std::size_t k = 0; k < kFanOut && folders.size() < shape.folders; ++k) {
            folders.push_back(folders[parent] / Numbered("sub", k, ""));
            MakeFolder(folders.back());
        }
    }

    Random sizes{seed};
    std::vector<char> buffer(8 * 1024);
    for (std::size_t i = 0; i < shape.files; ++i) {
        // Without folders everything goes to the root, which also keeps the modulo below from
        // dividing by zero. Otherwise files go round the folders in turn: with 16 root files and
        // 344 folders, files 16 and 360 both land in the first folder.
        const bool inRoot = i < shape.rootFiles || folders.empty();
        const fs::path& folder = inRoot ? root : folders[(i - shape.rootFiles) % folders.size()];
        // Gives 1024 to 8192 bytes, both included; the upper end is exactly the buffer's size.
        const std::size_t size = 1024 + sizes.next() % (7 * 1024 + 1);
        // A generator per file makes its bytes independent of the other files' sizes. With i in
        // place of i + 1, file 0 would start from the same state as the sizes.
        Random contents{seed ^ (0x5851f42d4c957f2dULL * (i + 1))};
        contents.fill(buffer.data(), size);
        MakeFile(folder / Numbered("file", i, ".dat"), ModeOf(i), MtimeOf(i),
                 [&](auto&& write) { write(buffer.data(), size); });
    }
}

void BuildBigFiles(const fs::path& root, std::size_t count, std::size_t bytes, std::uint64_t seed) {
    std::vector<char> buffer(4 * 1024 * 1024);
    for (std::size_t i = 0; i < count; ++i) {
        Random contents{seed + i};
        MakeFile(root / Numbered("big", i, ".bin"), 0644, MtimeOf(i), [&](auto&& write) {
            // The generator carries on from piece to piece, so the buffer's content does not
            // repeat through the file. 5 MiB are written as 4 MiB and 1 MiB; zero bytes leave an
            // empty file.
            for (std::size_t left = bytes; left > 0;) {
                const std::size_t n = std::min(left, buffer.size());
                contents.fill(buffer.data(), n);
                write(buffer.data(), n);
                left -= n;
            }
        });
    }
}

}  // namespace haldrin::bench
