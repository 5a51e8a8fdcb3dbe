/*
 * Walks the plan's folders by index: forwards to create or open up, backwards to finish or to
 * undo. Creating a folder starts from its parent's descriptor, so a parent must come before its
 * children in the plan. FolderPass carries the results between the walks, telling folders made
 * here from merged ones whose mode was loosened. PrepareFolders must run first, since the other
 * two read what it recorded.
 */
#include "FolderPasses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Attributes.h"
#include "Placement.h"
#include "SysCalls.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

// The run itself can write into a folder with these bits (root always can).
bool Writable(mode_t mode, uid_t self) { return self == 0 || (mode & 0300) == 0300; }

// Adds the owner's three bits and keeps the rest: 0555 lacks write, so it becomes 0755, while 0300
// passes Writable and stays. Root never gets past the check, and a folder of another owner is left
// alone.
void OpenUp(Plan& plan, FolderPass& pass, std::size_t index, int fd) {
    FolderWork& folder = plan.folders[index];
    const uid_t self = ::geteuid();
    if (!plan.disks[folder.disk]->modes || folder.destinationOwner != self ||
        Writable(folder.destinationMode, self)) {
        return;
    }
    if (Sys().Fchmod(fd, (folder.destinationMode & 07777) | 0700) != 0) {
        ThrowErrno("open up the folder", folder.destination);
    }
    // Set only once the mode has really changed, so RestoreFolders touches no folder that kept its
    // own.
    pass.loosened[index] = true;
}

// Makes the folder `index`, or merges into the real folder another run made in its place.
void MakeFolder(Plan& plan, FolderPass& pass, std::size_t index) {
    FolderWork& folder = plan.folders[index];
    DestinationDisk& disk = *plan.disks[folder.disk];
    const uid_t self = ::geteuid();
    const SharedFd parent = plan.destination->Open(folder.parent);
    // 0700 keeps other users out until the final mode is set.
    bool made = Sys().Mkdirat(parent->get(), folder.name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) ThrowErrno("create the folder", folder.destination);
    UniqueFd fd = FolderHandles::OpenChild(parent->get(), folder.name.c_str());
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) {
            throw Failure("create the folder", folder.destination,
                          made ? "it was replaced by something that is not a folder"
                               : "a file or symbolic link of that name is in the way");
        }
        ThrowErrno("create the folder", folder.destination);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowErrno("create the folder", folder.destination);
    // What another user put in its place since the mkdir is theirs (where the disk keeps owners).
    if (made && disk.owners && st.st_uid != self) {
        throw Failure("create the folder", folder.destination, "it was replaced by another folder");
    }
    // The identity comes from the open descriptor, not from a second look at the name. The call
    // takes fd over, so only `opened` is used from here on.
    const SharedFd opened = plan.destination->Insert(index, std::move(fd), IdOf(st));
    if (!made) {
        // OpenUp, FinishFolders and RestoreFolders read these from the plan, so they must describe
        // the folder just found.
        folder.destinationMode = st.st_mode;
        folder.destinationOwner = st.st_uid;
        OpenUp(plan, pass, index, opened->get());
        return;
    }
    pass.made[index] = true;
    // Its final mode at once where the run can still write into it with that mode.
    if (Writable(folder.sourceMode, self)) {
        // A source mode of 0555 waits for FinishFolders. So does the default ACL, which entries
        // created inside would otherwise inherit.
        SetMode(disk, opened->get(), folder.sourceMode, folder.accessAcl, nullptr,
                InheritedAcl::CannotBeThere, Origin::MadeByThisRun, folder.destination);
    }
}

}  // namespace

void PrepareFolders(Plan& plan, FolderPass& pass) {
    // The counter lives in `pass` so that it survives a throw: a failure at folder 5 leaves 5, and
    // RestoreFolders then handles 4 down to 0.
    for (pass.prepared = 0; pass.prepared < plan.folders.size(); ++pass.prepared) {
        const std::size_t i = pass.prepared;
        FolderWork& folder = plan.folders[i];
        if (folder.copied && folder.create) {
            MakeFolder(plan, pass, i);
            continue;
        }
        if (folder.copied) OpenUp(plan, pass, i, plan.destination->Open(i)->get());
    }
}

void FinishFolders(Plan& plan, const FolderPass& pass) {
    const uid_t self = ::geteuid();
    for (std::size_t i = plan.folders.size(); i-- > 0;) {
        const FolderWork& folder = plan.folders[i];
        if (!folder.copied) continue;
        // MakeFolder records no owner for a folder it made, so `made` is tested before the owner.
        if (!pass.made[i] && self != 0 && folder.destinationOwner != self) continue;
        DestinationDisk& disk = *plan.disks[folder.disk];
        const SharedFd fd = plan.destination->Open(i);
        const Origin origin = pass.made[i] ? Origin::MadeByThisRun : Origin::WasThere;
        // A folder that was there may have any ACL.
        const InheritedAcl inherited = folder.inheritsAcl || origin == Origin::WasThere
                                           ? InheritedAcl::MayBeThere
                                           : InheritedAcl::CannotBeThere;
        SetMode(disk, fd->get(), folder.sourceMode, folder.accessAcl, &folder.defaultAcl, inherited,
                origin, folder.destination);
        SetTimes(disk, fd->get(), folder.sourceTimes, origin, folder.destination);
    }
}

void RestoreFolders(Plan& plan, const FolderPass& pass) noexcept {
    for (std::size_t i = pass.prepared; i-- > 0;) {
        const FolderWork& folder = plan.folders[i];
        if (!plan.disks[folder.disk]->modes || !(pass.made[i] || pass.loosened[i])) continue;
        // Caught per folder, so one failure does not stop the rest.
        try {
            const SharedFd fd = plan.destination->Open(i);
            Sys().Fchmod(fd->get(),
                         (pass.made[i] ? folder.sourceMode : folder.destinationMode) & 07777);
        } catch (...) {
            // A folder that cannot be reached any more keeps what it has.
        }
    }
}

}  // namespace haldrin::engine
