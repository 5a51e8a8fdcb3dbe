#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "haldrin/base/UniqueFd.h"

// Open folders of one side of a copy (the source or the destination), each reached from its
// parent's descriptor by name and never through a symbolic link.
namespace haldrin::engine {

using FileId = std::pair<dev_t, ino_t>;
inline FileId IdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

using SharedFd = std::shared_ptr<const UniqueFd>;

// How many files this process may have open (its soft limit).
std::size_t OpenFilesLimit();

// Whether each folder a side has open holds a shared lock (flock) through its descriptor. The
// destination's do: a run clears up what a killed run left in a folder (RunJournal) only where it
// can take the lock exclusively, so never in a folder another run is writing into.
enum class FolderLock { None, Shared };

// Holds at most a bounded number of folders open at once, however many the tree has; a folder
// that is needed again is reopened from its parent by name and must still be the folder it was
// (device and inode), else the run fails rather than write into whatever took its place.
// Safe to use from several threads.
class FolderHandles {
  public:
    static constexpr std::size_t kNoParent = SIZE_MAX;

    // `capacity`: how many folders stay open for reuse; 0 takes a share of the process's limit.
    explicit FolderHandles(FolderLock lock = FolderLock::None, std::size_t capacity = 0);

    // The root: opened by `path` (a symbolic link to a folder is followed here, and only here).
    // Returns its index, 0.
    std::size_t AddRoot(const std::string& path);

    // A folder `name` in `parent`; `path` names it in failures. Its identity is set by Insert
    // before it is opened (at once, for one that exists).
    std::size_t Add(std::size_t parent, std::string name, std::string path);
    FileId Id(std::size_t index) const;

    // Sets the identity of the folder `index` and keeps `fd`, just opened, as its descriptor.
    SharedFd Insert(std::size_t index, UniqueFd fd, FileId id);

    // The folder open, checked to be the one it was. Throws Failure.
    SharedFd Open(std::size_t index);

    // Opens `name` in the open folder `parent` as a folder, never following a link. Returns an
    // invalid fd with errno set when it cannot.
    static UniqueFd OpenChild(int parent, const char* name);

  private:
    struct Node {
        std::size_t parent;
        std::string name;
        std::string path;
        FileId id{};
        bool known = false;
    };
    struct Cached {
        std::size_t index;
        SharedFd fd;
        std::uint64_t used;
    };

    SharedFd Lookup(std::size_t index);
    void Keep(std::size_t index, SharedFd fd);
    SharedFd Reopen(std::size_t index, int parent);
    void Lock(int fd) const;

    FolderLock lock_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<Node> nodes_;
    SharedFd root_;  // never given up
    std::vector<Cached> cache_;
    std::uint64_t clock_ = 0;
};

}  // namespace haldrin::engine
