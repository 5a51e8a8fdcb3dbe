#include "EntryCopier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "Attributes.h"
#include "NamingOrder.h"
#include "Placement.h"
#include "SameContents.h"
#include "ShareTimes.h"
#include "SysCalls.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/Path.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {
namespace {

std::optional<std::string> TryReadLink(int folder, const std::string& name, std::size_t sizeHint) {
    std::string target(std::max<std::size_t>(sizeHint + 1, 64), '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

void SetLinkTimes(DestinationDisk& disk, int folder, const std::string& name,
                  const timespec times[2], const std::string& path) {
    if (!disk.times.load(std::memory_order_relaxed)) return;
    if (Sys().Utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != EOPNOTSUPP) {
        if (!CannotHold(errno, Origin::MadeByThisRun)) ThrowErrno("set the times of", path);
        disk.times = false;
    }
}

// Where the disk gives a file the time of its rename, sets the file's times again once it has
// its name, and checks that the disk holds them: the time set on the temporary is gone. A kill
// between the rename and this leaves the new file whole under its name, with the rename's time
// instead of the source's; the next run finds that time different and writes the file again.
void SetTimesAgainAtTheName(DestinationDisk& disk, int folder, const std::string& name,
                            const timespec times[2], ino_t inode, const std::string& path) {
    if (!disk.rules.renameSetsTime || !disk.times.load(std::memory_order_relaxed)) return;
    SetTimesByName(disk, folder, name, times, inode, path);
}

NameWhenPlanned PlannedName(const FileWork& file) {
    return file.existing == AtDestination::Nothing ? NameWhenPlanned::Free : NameWhenPlanned::Taken;
}

InheritedAcl InheritedFrom(const FolderWork& folder) {
    return folder.inheritsAcl ? InheritedAcl::MayBeThere : InheritedAcl::CannotBeThere;
}

bool SameChange(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Removes the entry `name` of `folder` on scope exit unless released.
class EntryGuard {
  public:
    EntryGuard(int folder, const std::string& name) : folder_(folder), name_(&name) {}
    EntryGuard(const EntryGuard&) = delete;
    EntryGuard& operator=(const EntryGuard&) = delete;
    ~EntryGuard() {
        if (name_ != nullptr) Sys().Unlinkat(folder_, name_->c_str(), 0);
    }
    void release() noexcept { name_ = nullptr; }

  private:
    int folder_;
    const std::string* name_;
};

}  // namespace

std::unique_ptr<WrittenFile> EntryCopier::CopyFile(const FileWork& file, const FolderWork& folder,
                                                   DestinationDisk& disk, int from,
                                                   const SharedFd& toFolder,
                                                   const Temporaries& temporaries) {
    const int to = toFolder->get();
    const std::string source = path::Join(folder.source, file.name);
    auto written = std::make_unique<WrittenFile>();
    written->file = &file;
    written->disk = &disk;
    written->to = toFolder;
    written->destination = path::Join(folder.destination, file.name);
    const std::string& destination = written->destination;
    // O_NONBLOCK: should the entry have become a FIFO since it was planned, opening must not
    // wait for a writer; for a regular file the flag changes nothing.
    const UniqueFd in(::openat(from, file.name.c_str(),
                               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!in) ThrowErrno("read", source);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) ThrowErrno("read", source);
    if (!S_ISREG(st.st_mode)) {
        throw Failure("read", source, "it stopped being a regular file during the copy");
    }
    if (file.existing == AtDestination::MaybeSame &&
        SameContents(in.get(), st, to, file.name, destination, disk.rules, bytes_.Buffer())) {
        return nullptr;
    }
    const std::string acl =
        disk.modes.load(std::memory_order_relaxed) ? ReadAcl(in.get(), kAccessAcl, source) : "";

    // Where nothing but the permission bits is to be set and the umask lets them through, the
    // file is made with them, which saves a call for each file.
    const mode_t bits = st.st_mode & 0777;
    const bool bitsAtCreation =
        acl.empty() && !folder.inheritsAcl && (st.st_mode & 07000) == 0 && (bits & umask_) == 0;
    PendingFile& out =
        written->out.emplace(to, temporaries, file.name, destination, disk.nameless,
                             NewFileShape{.naming = naming_,
                                          .mode = bitsAtCreation ? bits : mode_t{0600},
                                          .readable = disk.keepsForReadBack});
    if (NamesInOrder(disk.rules)) out.NameInOrder(&NamingTurns::Of(disk.device));
    bytes_.Copy(in.get(), st, out.fd(), disk.device, source, destination,
                disk.rules.laysOutInWriteOrder);
    // A file that changed while it was read may have been copied half old, half new.
    struct stat after {};
    if (::fstat(in.get(), &after) != 0) ThrowErrno("read", source);
    if (!SameChange(st, after)) {
        throw Failure("copy", source, "the file changed while it was being copied");
    }
    // A disk without modes of its own takes none at creation, but may keep the read-only
    // attribute.
    if (!bitsAtCreation || !disk.modes.load(std::memory_order_relaxed)) {
        SetMode(disk, out.fd(), st.st_mode, acl, nullptr, InheritedFrom(folder),
                Origin::MadeByThisRun, destination);
    }
    written->times[0] = st.st_atim;
    written->times[1] = st.st_mtim;
    SetTimes(disk, out.fd(), TimesWhileOpen(disk, written->times), Origin::MadeByThisRun,
             destination);
    // A driver may keep fewer bytes than it was given (fusefat wraps sizes past 4 GiB): the
    // copy gets its name only if the disk holds the whole of it. Asked after the times are set,
    // whose answer a FUSE driver's kernel side keeps, so that it costs no request of its own.
    struct stat held {};
    if (Sys().Fstat(out.fd(), &held) != 0) ThrowErrno("look at the copy of", destination);
    if (held.st_size != st.st_size) {
        throw Failure("copy " + source + " to", destination,
                      "the disk holds " + std::to_string(held.st_size) + " bytes of the file, of " +
                          std::to_string(st.st_size) + " written");
    }
    written->inode = held.st_ino;
    return written;
}

ino_t EntryCopier::Name(WrittenFile& written) const {
    written.out->Place(
        PlannedName(*written.file), ifTaken_,
        TimesOnceClosed(*written.disk, written.times, written.inode, written.destination));
    SetTimesAgainAtTheName(*written.disk, written.to->get(), written.file->name, written.times,
                           written.inode, written.destination);
    return written.inode;
}

void EntryCopier::CopyLink(const FileWork& file, const FolderWork& folder, DestinationDisk& disk,
                           int from, int to, const Noting& noting) const {
    const std::string source = path::Join(folder.source, file.name);
    const std::string destination = path::Join(folder.destination, file.name);
    struct stat st {};
    if (::fstatat(from, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ThrowErrno("read the link", source);
    }
    if (!S_ISLNK(st.st_mode)) {
        throw Failure("read the link", source, "it stopped being a link during the copy");
    }
    const auto target = TryReadLink(from, file.name, static_cast<std::size_t>(st.st_size));
    if (!target) ThrowErrno("read the link", source);

    if (file.existing == AtDestination::MaybeSame) {
        struct stat old {};
        if (::fstatat(to, file.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
            LooksSame(st, old, disk.rules) &&
            TryReadLink(to, file.name, static_cast<std::size_t>(old.st_size)) == target) {
            return;
        }
    }

    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (file.existing == AtDestination::Nothing) {
        // A link comes into being whole, so a new one needs no temporary name.
        if (Sys().Symlinkat(target->c_str(), to, file.name.c_str()) == 0) {
            EntryGuard guard(to, file.name);
            SetLinkTimes(disk, to, file.name, times, destination);
            guard.release();
            return;
        }
        if (errno != EEXIST || ifTaken_ == IfTheNameIsTaken::Refuse) {
            ThrowErrno("create the link", destination);
        }
    }
    const std::string temp = MakeUnderTemporaryName(noting, {}, [&](const char* name) {
        return Sys().Symlinkat(target->c_str(), to, name) == 0;
    });
    if (temp.empty()) ThrowErrno("create the link", destination);
    EntryGuard guard(to, temp);
    SetLinkTimes(disk, to, temp, times, destination);
    RenameInto(to, temp, to, file.name, destination, ifTaken_, noting);
    guard.release();
}

}  // namespace haldrin::engine
