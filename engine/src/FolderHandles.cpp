/*
 * Hands out open descriptors for a tree of folders by index, keeping only a limited number open.
 * AddRoot starts the tree, Add registers a folder under its parent, and Insert supplies its first
 * descriptor and identity. Open then returns the cached descriptor or walks up to the nearest open
 * ancestor and reopens downwards by name, checking each identity. One mutex guards the nodes, the
 * cache and the root.
 */
#include "FolderHandles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "SysCalls.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

// An eighth of the open-file limit for each side of a copy, so that both sides and the
// workers' files fit in half of it.
std::size_t DefaultCapacity() { return std::clamp<std::size_t>(OpenFilesLimit() / 8, 2, 128); }

}  // namespace

std::size_t OpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_cur);
}

// A capacity of 0 selects the default: a limit of 1024 open files gives 128 handles, 256 gives 32,
// and 10 is raised to 2. Keep needs at least one slot to replace.
FolderHandles::FolderHandles(FolderLock lock, std::size_t capacity)
    : lock_(lock), capacity_(capacity != 0 ? capacity : DefaultCapacity()) {}

void FolderHandles::Lock(int fd) const {
    // Waits only while another run removes a killed run's temporaries here. Where the file
    // system has no locks, no run can take the lock exclusively either, and none removes any.
    if (lock_ == FolderLock::Shared) ::flock(fd, LOCK_SH);
}

// O_NOFOLLOW makes a symbolic link put in the folder's place fail to open instead of leading out
// of the tree.
UniqueFd FolderHandles::OpenChild(int parent, const char* name) {
    return UniqueFd(
        Sys().Openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0));
}

// The root path may itself be a symbolic link, unlike the names below it. Starting again discards
// all nodes, so indices given out earlier no longer hold.
std::size_t FolderHandles::AddRoot(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (!fd) ThrowErrno("open the folder", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowErrno("open the folder", path);
    Lock(fd.get());
    const std::lock_guard lock(mutex_);
    nodes_.clear();
    cache_.clear();
    root_.reset();
    nodes_.push_back({kNoParent, path, path, IdOf(st), true});
    root_ = std::make_shared<const UniqueFd>(std::move(fd));
    return 0;
}

// Only records the name; the folder has no identity until Insert, and Reopen refuses it until
// then.
std::size_t FolderHandles::Add(std::size_t parent, std::string name, std::string path) {
    const std::lock_guard lock(mutex_);
    nodes_.push_back({parent, std::move(name), std::move(path), {}, false});
    return nodes_.size() - 1;
}

// The lock is taken before the mutex, so waiting for another run here does not hold up threads
// that use other folders.
SharedFd FolderHandles::Insert(std::size_t index, UniqueFd fd, FileId id) {
    Lock(fd.get());
    const std::lock_guard lock(mutex_);
    nodes_[index].id = id;
    nodes_[index].known = true;
    auto shared = std::make_shared<const UniqueFd>(std::move(fd));
    Keep(index, shared);
    return shared;
}

FileId FolderHandles::Id(std::size_t index) const {
    const std::lock_guard lock(mutex_);
    return nodes_[index].id;
}

// The caller must hold mutex_. The root lives outside the cache and is never evicted.
SharedFd FolderHandles::Lookup(std::size_t index) {
    if (index == 0) return root_;
    for (Cached& entry : cache_) {
        if (entry.index == index) {
            entry.used = ++clock_;
            return entry.fd;
        }
    }
    return nullptr;
}

void FolderHandles::Keep(std::size_t index, SharedFd fd) {
    if (cache_.size() >= capacity_) {
        // Replaces the least recently used entry: with capacity 2 and uses 5 and 9, the entry with
        // 5 goes. Its descriptor closes only when the last SharedFd to it is gone, so a worker
        // still using it is not disturbed.
        const auto oldest =
            std::min_element(cache_.begin(), cache_.end(),
                             [](const Cached& a, const Cached& b) { return a.used < b.used; });
        *oldest = {index, std::move(fd), ++clock_};
        return;
    }
    cache_.push_back({index, std::move(fd), ++clock_});
}

SharedFd FolderHandles::Reopen(std::size_t index, int parent) {
    const Node& node = nodes_[index];
    UniqueFd fd = OpenChild(parent, node.name.c_str());
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) {
            throw Failure("open the folder", node.path,
                          "it was replaced by something that is not a folder during the copy");
        }
        ThrowErrno("open the folder", node.path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowErrno("open the folder", node.path);
    // The name alone proves nothing: a folder moved away and another created under its name would
    // open without error.
    if (!node.known || IdOf(st) != node.id) {
        throw Failure("open the folder", node.path,
                      "it was replaced by another folder during the copy");
    }
    // An flock belongs to the open file, so the new descriptor needs its own.
    Lock(fd.get());
    auto shared = std::make_shared<const UniqueFd>(std::move(fd));
    Keep(index, shared);
    return shared;
}

SharedFd FolderHandles::Open(std::size_t index) {
    const std::lock_guard lock(mutex_);
    // For a/b/c with only a open, chain becomes c, b and base is a; the loop below then reopens b
    // from a, and c from b.
    if (SharedFd fd = Lookup(index)) return fd;
    // Up to the nearest folder still open (the root always is), then down again by name.
    std::vector<std::size_t> chain{index};
    SharedFd base;
    for (;;) {
        const std::size_t parent = nodes_[chain.back()].parent;
        if (parent == kNoParent) {
            throw Failure("open the folder", nodes_[chain.back()].path, "it is no longer open");
        }
        base = Lookup(parent);
        if (base) break;
        chain.push_back(parent);
    }
    // base keeps the parent's descriptor alive through each step, even if Keep evicts the parent
    // from the cache meanwhile.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) base = Reopen(*it, base->get());
    return base;
}

}  // namespace haldrin::engine
