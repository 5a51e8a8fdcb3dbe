#include "Placement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string_view>

#include "CopyPlan.h"
#include "FolderHandles.h"
#include "SysCalls.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

std::error_code Errno(int code) { return {code, std::generic_category()}; }

// Gives the nameless file open as `fd` the name `name` in `folder`.
bool LinkNameless(int fd, int folder, const char* name) {
    // Linking by the descriptor itself takes a capability most users lack; through /proc works
    // for everyone. Once refused, go straight there.
    static std::atomic<bool> byDescriptorRefused{false};
    if (!byDescriptorRefused.load(std::memory_order_relaxed)) {
        if (Sys().Linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT && errno != EPERM) return false;
        byDescriptorRefused = true;
    }
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return Sys().Linkat(AT_FDCWD, proc, folder, name, AT_SYMLINK_FOLLOW) == 0;
}

// Replaces the file or link `name` with `temp` where the driver will not rename onto a name that
// is taken (fusefat 0.3 answers EEXIST): the old entry is moved aside under a temporary name of
// its own, so that it stays whole until the new one has the name and comes back if that fails.
// Killed in between, the run leaves both whole under temporary names and the name free; the
// next run removes them as a killed run's and puts the new file in place.
void ReplaceByMovingAside(int from, const std::string& temp, int folder, const std::string& name,
                          const std::string& path) {
    struct stat old {};
    if (::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(old.st_mode)) {
        throw Failure("replace", path, Errno(EEXIST));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string aside = TemporaryName();
        if (Sys().Renameat2(folder, name.c_str(), folder, aside.c_str(), 0) != 0) {
            if (errno == EEXIST) continue;
            ThrowErrno("replace", path);
        }
        if (Sys().Renameat2(from, temp.c_str(), folder, name.c_str(), 0) != 0) {
            const int saved = errno;
            Sys().Renameat2(folder, aside.c_str(), folder, name.c_str(), 0);
            throw Failure("replace", path, Errno(saved));
        }
        Sys().Unlinkat(folder, aside.c_str(), 0);
        return;
    }
    throw Failure("replace", path, Errno(EEXIST));
}

// Removes the folder of temporaries `name` in `folder` with the temporaries in it; a folder that
// holds anything else stays as it is.
void RemoveTemporaryFolder(int folder, const std::string& name) {
    const UniqueFd inside(FolderHandles::OpenChild(folder, name.c_str()));
    if (!inside) return;
    try {
        for (const DirEntry& entry : SortedEntries(inside.get(), name)) {
            if (IsTemporaryName(entry.name) &&
                (entry.type == EntryType::File || entry.type == EntryType::Symlink)) {
                Sys().Unlinkat(inside.get(), entry.name.c_str(), 0);
            }
        }
    } catch (const Failure&) {
        return;  // left for a later run
    }
    Sys().Unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

std::string TemporaryName() {
    static constexpr std::string_view kChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    std::string name = ".haldrin-XXXXXX.tmp";
    for (std::size_t i = 9; i < 15; ++i) name[i] = kChars[pick(random)];
    return name;
}

PendingFile::PendingFile(int folder, int temporaries, const std::string& name,
                         const std::string& path, std::atomic<bool>& nameless,
                         bool namedTemporaries, mode_t mode)
    : folder_(folder), temporaries_(folder), name_(name), path_(path) {
    if (!namedTemporaries && nameless.load(std::memory_order_relaxed)) {
        fd_ = UniqueFd(Sys().Openat(folder, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode));
        if (fd_) return;
        // EISDIR: a kernel without nameless files; the others: a file system without them.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) ThrowErrno("write", path);
        nameless = false;
    }
    temporaries_ = temporaries;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = TemporaryName();
        fd_ = UniqueFd(
            Sys().Openat(temporaries, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd_) {
            temp_ = std::move(temp);
            return;
        }
        if (errno != EEXIST) ThrowErrno("write", path);
    }
    throw Failure("write", path, Errno(EEXIST));
}

PendingFile::~PendingFile() {
    if (!temp_.empty()) Sys().Unlinkat(temporaries_, temp_.c_str(), 0);
}

void PendingFile::LinkTemporary() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = TemporaryName();
        if (LinkNameless(fd_.get(), folder_, temp.c_str())) {
            temp_ = std::move(temp);
            return;
        }
        if (errno != EEXIST) ThrowErrno("write", path_);
    }
    throw Failure("write", path_, Errno(EEXIST));
}

void PendingFile::Place(bool existing, bool overwrite) {
    if (temp_.empty()) {
        if (!existing) {
            // Nothing there: the name itself comes into being with the complete file.
            if (LinkNameless(fd_.get(), folder_, name_.c_str())) {
                if (fd_.close() != 0) {
                    const int saved = errno;
                    Sys().Unlinkat(folder_, name_.c_str(), 0);
                    throw Failure("write", path_, Errno(saved));
                }
                return;
            }
            if (errno != EEXIST || !overwrite) ThrowErrno("create", path_);
        }
        LinkTemporary();
    }
    // Closed before the rename, so that a late write error keeps the file from its name.
    if (fd_.close() != 0) ThrowErrno("write", path_);
    RenameInto(temporaries_, temp_, folder_, name_, path_, overwrite);
    temp_.clear();
}

void RenameInto(int from, const std::string& temp, int folder, const std::string& name,
                const std::string& path, bool overwrite) {
    if (overwrite) {
        if (Sys().Renameat2(from, temp.c_str(), folder, name.c_str(), 0) == 0) return;
        if (errno != EEXIST) ThrowErrno("replace", path);
        ReplaceByMovingAside(from, temp, folder, name, path);
        return;
    }
    if (Sys().Renameat2(from, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno != EINVAL) ThrowErrno("create", path);
    // The file system cannot refuse to replace by itself; look first.
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        throw Failure("create", path, Errno(EEXIST));
    }
    if (Sys().Renameat2(from, temp.c_str(), folder, name.c_str(), 0) != 0) {
        ThrowErrno("create", path);
    }
}

void RemoveStaleTemporaries(int folder, const std::vector<std::string>& names) {
    if (names.empty()) return;
    // The exclusive lock is free only where no other run has the folder open. Converting gives
    // up the shared lock first even when it fails, so the shared one is taken again after.
    if (::flock(folder, LOCK_EX | LOCK_NB) == 0) {
        for (const std::string& name : names) {
            struct stat named {};
            if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(named.st_mode) || S_ISLNK(named.st_mode)) {
                Sys().Unlinkat(folder, name.c_str(), 0);
            } else if (S_ISDIR(named.st_mode)) {
                RemoveTemporaryFolder(folder, name);
            }
        }
    }
    ::flock(folder, LOCK_SH);
}

}  // namespace haldrin::engine
