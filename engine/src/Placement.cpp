#include "Placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "NamingOrder.h"
#include "RunJournal.h"
#include "SysCalls.h"
#include "TemporaryName.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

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
// The journal hears of the move before it is made and of the new one's arrival after: killed in
// between, the run leaves the name free or held by the new file, and the next run puts the old
// one back, or removes it, as it learns from the journal.
void ReplaceByMovingAside(int from, const std::string& temp, int folder, const std::string& name,
                          const std::string& path, const Noting& noting) {
    struct stat old {};
    if (::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(old.st_mode)) {
        throw Failure("replace", path, Errno(EEXIST));
    }
    RunJournal* const journal = noting.journal;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string aside = TemporaryName(noting);
        if (journal != nullptr) journal->MovingAside(noting.folder, name, aside);
        if (Sys().Renameat2(folder, name.c_str(), folder, aside.c_str(), 0) != 0) {
            const int saved = errno;
            // What has that name is not the old file: it must stay as it is.
            if (journal != nullptr) journal->NotMovedAside(noting.folder, name, aside);
            if (saved == EEXIST) continue;
            throw Failure("replace", path, Errno(saved));
        }
        if (Sys().Renameat2(from, temp.c_str(), folder, name.c_str(), 0) != 0) {
            const int saved = errno;
            if (Sys().Renameat2(folder, aside.c_str(), folder, name.c_str(), 0) != 0 &&
                journal != nullptr) {
                journal->Keep();
            }
            throw Failure("replace", path, Errno(saved));
        }
        if (journal != nullptr) journal->Replaced(noting.folder, name, aside);
        if (Sys().Unlinkat(folder, aside.c_str(), 0) != 0 && journal != nullptr) journal->Keep();
        return;
    }
    throw Failure("replace", path, Errno(EEXIST));
}

// How long a removal refused as busy is tried again: a FUSE daemon hears of a close after
// close() has returned (smbnetfs refuses to unlink a file open on the share with EBUSY until then).
constexpr int kBusyTries = 50;
constexpr auto kBusyWait = std::chrono::milliseconds(20);

}  // namespace

bool RemoveClosed(int folder, const std::string& name) {
    for (int attempt = 1;; ++attempt) {
        if (Sys().Unlinkat(folder, name.c_str(), 0) == 0) return true;
        if (errno != EBUSY || attempt == kBusyTries) return false;
        std::this_thread::sleep_for(kBusyWait);
    }
}

std::string TemporaryName(const Noting& noting) {
    for (;;) {
        std::string name = noting.shortNames ? RandomShortTemporaryName() : RandomTemporaryName();
        if (noting.taken == nullptr ||
            std::find(noting.taken->begin(), noting.taken->end(), name) == noting.taken->end()) {
            return name;
        }
    }
}

std::string MakeUnderTemporaryName(const Noting& noting, std::string_view label,
                                   const std::function<bool(const char* name)>& make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = noting.journal != nullptr
                               ? noting.journal->NameAhead(
                                     noting.folder, label,
                                     [&noting] { return TemporaryName(noting); }, noting.expected)
                               : TemporaryName(noting);
        if (make(name.c_str())) return name;
        const int saved = errno;
        if (noting.journal != nullptr) noting.journal->NotMade(noting.folder, label, name);
        errno = saved;
        if (saved != EEXIST) return "";
    }
    errno = EEXIST;
    return "";
}

PendingFile::PendingFile(int folder, const Temporaries& temporaries, const std::string& name,
                         const std::string& path, std::atomic<bool>& nameless, NewFileShape shape)
    : folder_(folder), temporaries_{folder, temporaries.noting, {}}, name_(name), path_(path) {
    if (shape.naming == TemporaryNaming::NamelessWherePossible &&
        nameless.load(std::memory_order_relaxed)) {
        fd_ = UniqueFd(Sys().Openat(folder, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, shape.mode));
        if (fd_) return;
        // EISDIR: a kernel without nameless files; the others: a file system without them.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) ThrowErrno("write", path);
        nameless = false;
    }
    temporaries_ = temporaries;
    temp_ = MakeUnderTemporaryName(temporaries.noting, temporaries.label, [&](const char* temp) {
        fd_ = UniqueFd(Sys().Openat(
            temporaries.fd, temp,
            (shape.readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC, shape.mode));
        return static_cast<bool>(fd_);
    });
    if (temp_.empty()) ThrowErrno("write", path);
}

PendingFile::~PendingFile() {
    if (inOrder_ != nullptr && fd_) {
        // Its entry may be written at the close: without clusters, it cannot point into a FAT
        // that does not hold them.
        if (!temp_.empty()) (void)::ftruncate(fd_.get(), 0);
        const NamingTurns::Writing writing(*inOrder_);
        (void)fd_.close();
    }
    // Closed first: a daemon may refuse to remove a file that is still open (smbnetfs: EBUSY).
    (void)kept_.close();
    (void)fd_.close();
    if (!temp_.empty() && !RemoveClosed(temporaries_.fd, temp_) &&
        temporaries_.noting.journal != nullptr) {
        temporaries_.noting.journal->Keep();
    }
}

void PendingFile::LinkTemporary() {
    temp_ = MakeUnderTemporaryName(temporaries_.noting, {}, [this](const char* temp) {
        return LinkNameless(fd_.get(), folder_, temp);
    });
    if (temp_.empty()) ThrowErrno("write", path_);
}

void PendingFile::Flush() {
    if (flushed_) return;
    if (inOrder_ != nullptr) {
        // The data only: an fdatasync would write the file's entry, with its clusters, before
        // the FAT.
        if (Sys().SyncFileRange(fd_.get(), 0, 0,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                    SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
            ThrowErrno("flush to the device", path_);
        }
    } else if (Sys().Fdatasync(fd_.get()) != 0) {
        ThrowErrno("flush to the device", path_);
    }
    flushed_ = true;
}

void PendingFile::PlaceInOrder(IfTheNameIsTaken ifTaken, const WhenClosed& closed) {
    Naming naming{.from = temporaries_.fd,
                  .temp = &temp_,
                  .folder = folder_,
                  .name = &name_,
                  .path = &path_,
                  .ifTaken = ifTaken,
                  .noting = temporaries_.noting,
                  .fd = fd_.get()};
    try {
        inOrder_->Name(naming);
    } catch (...) {
        // Named, the file is no temporary any more: it is closed as it is, nothing removed.
        if (naming.renamed) temp_.clear();
        throw;
    }
    temp_.clear();
    {
        // On a disk mounted with "flush" the close of a written file writes the whole disk.
        const NamingTurns::Writing writing(*inOrder_);
        if (fd_.close() != 0) ThrowErrno("write", path_);
    }
    if (closed) closed(folder_, name_);
}

void PendingFile::Place(NameWhenPlanned planned, IfTheNameIsTaken ifTaken,
                        const WhenClosed& closed) {
    // The name, old or new, must only ever show a whole file: the data is on the device before
    // any name is given to it. Without this a power cut, a pulled stick or a dropped connection
    // could leave the name on a file whose data never arrived.
    Flush();
    if (temp_.empty()) {
        if (planned == NameWhenPlanned::Free) {
            // Nothing there: the name itself comes into being with the complete file.
            if (LinkNameless(fd_.get(), folder_, name_.c_str())) {
                if (fd_.close() != 0) {
                    const int saved = errno;
                    RemoveClosed(folder_, name_);
                    throw Failure("write", path_, Errno(saved));
                }
                if (closed) closed(folder_, name_);
                return;
            }
            if (errno != EEXIST || ifTaken == IfTheNameIsTaken::Refuse) ThrowErrno("create", path_);
        }
        LinkTemporary();
    }
    if (inOrder_ != nullptr) {
        PlaceInOrder(ifTaken, closed);
        return;
    }
    // Each close of a FUSE file sends the daemon a flush and gives its answer, so the kept
    // descriptor takes nothing from the close below.
    if (keepOpen_) kept_ = UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    // Closed before the rename, so that a late write error keeps the file from its name.
    if (fd_.close() != 0) ThrowErrno("write", path_);
    if (closed) closed(temporaries_.fd, temp_);
    if (holdReplaced_ && planned == NameWhenPlanned::Taken) {
        // Not a link (O_NOFOLLOW): a link holds no data.
        replaced_ = UniqueFd(::openat(folder_, name_.c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    RenameInto(temporaries_.fd, temp_, folder_, name_, path_, ifTaken, temporaries_.noting);
    temp_.clear();
}

std::pair<RunJournal*, RunJournal::Becoming> PendingFile::Becoming() const {
    RunJournal* const journal = temporaries_.noting.journal;
    if (journal == nullptr || temp_.empty()) return {nullptr, {}};
    return {
        journal,
        {std::string(temporaries_.noting.folder), std::string(temporaries_.label), temp_, name_}};
}

void RenameInto(int from, const std::string& temp, int folder, const std::string& name,
                const std::string& path, IfTheNameIsTaken ifTaken, const Noting& noting) {
    if (ifTaken == IfTheNameIsTaken::Replace) {
        if (Sys().Renameat2(from, temp.c_str(), folder, name.c_str(), 0) == 0) return;
        if (errno != EEXIST) ThrowErrno("replace", path);
        ReplaceByMovingAside(from, temp, folder, name, path, noting);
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

}  // namespace haldrin::engine
