#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>

#include "NamingOrder.h"
#include "Placement.h"
#include "SysCalls.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/Io.h"
#include "haldrin/base/Path.h"
#include "haldrin/base/UniqueFd.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::engine {

void ReplaceFileContents(const std::string& path, std::string_view contents) {
    const std::string what = "write";
    path::RequireNoNul(what, path);
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") throw Failure(what, path, "it names no file");

    const UniqueFd folder(
        ::open(path::Parent(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (!folder) ThrowErrno(what, path);
    // As a copy run does: no run clears up in the folder while this is held.
    ::flock(folder.get(), LOCK_SH);
    struct stat old {};
    const bool existing = ::fstatat(folder.get(), name.c_str(), &old, 0) == 0;
    const bool keepMode = existing && S_ISREG(old.st_mode);

    std::atomic<bool> nameless{::geteuid() == 0 || ::access("/proc/self/fd", X_OK) == 0};
    PendingFile file(folder.get(), Temporaries{folder.get(), {}, {}}, name, path, nameless,
                     {.naming = TemporaryNaming::NamelessWherePossible, .mode = 0666});
    // On the kernel's vfat the file is named in order, as a copy run's files are: its flush
    // before the name would write its entry before the FAT.
    struct statfs fs {};
    const bool inOrder = ::fstatfs(folder.get(), &fs) == 0 && fs.f_type == MSDOS_SUPER_MAGIC;
    if (inOrder) {
        struct stat at {};
        if (::fstat(folder.get(), &at) != 0) ThrowErrno(what, path);
        file.NameInOrder(&NamingTurns::Of(at.st_dev));
    }
    if (!io::WriteFull(file.fd(), contents.data(), contents.size())) ThrowErrno(what, path);
    if (keepMode && Sys().Fchmod(file.fd(), (old.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) {
        ThrowErrno(what, path);
    }
    if (!inOrder && ::fsync(file.fd()) != 0) ThrowErrno(what, path);
    file.Place(existing ? NameWhenPlanned::Taken : NameWhenPlanned::Free,
               IfTheNameIsTaken::Replace);
    if (::fsync(folder.get()) != 0) ThrowErrno("flush the folder of", path);
}

}  // namespace haldrin::engine
