#include "Attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "SameContents.h"
#include "SysCalls.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

bool NoAcl(int error) { return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP; }

// The on-disk form: a 4-byte version, then entries of a 2-byte tag, 2-byte permissions and a
// 4-byte id, all little-endian.
constexpr std::uint16_t kGroupObj = 0x04;
constexpr std::uint16_t kMask = 0x10;

std::uint16_t Read16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// On a disk whose files have no permission bits of their own, what FAT and exFAT keep of a mode
// (the kernel's drivers): a file that its owner may not write arrives read-only. Only the write
// bits are taken away: the drivers ignore any other change of the bits the mount gives.
void KeepReadOnly(DestinationDisk& disk, int fd, mode_t mode, Origin origin,
                  const std::string& path) {
    if ((mode & S_IWUSR) != 0 || !disk.readOnly.load(std::memory_order_relaxed)) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) ThrowErrno("read the permissions of", path);
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0) return;
    if (Sys().Fchmod(fd, st.st_mode & 07555) != 0) {
        if (!CannotHold(errno, origin)) ThrowErrno("make read-only", path);
        disk.readOnly = false;
    }
}

}  // namespace

mode_t CurrentUmask() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 0777;
    char line[256];
    unsigned long mask = 0777;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "Umask: %lo", &mask) == 1) break;
    }
    std::fclose(status);
    return static_cast<mode_t>(mask & 0777);
}

std::string ReadAcl(int fd, const char* name, const std::string& path) {
    std::string value(132, '\0');
    for (;;) {
        const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            return value;
        }
        if (NoAcl(errno)) return {};
        if (errno != ERANGE) ThrowErrno("read the ACL of", path);
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0) {
            if (NoAcl(errno)) return {};
            ThrowErrno("read the ACL of", path);
        }
        value.assign(static_cast<std::size_t>(size) + 64, '\0');
    }
}

bool CannotHold(int error, Origin origin) {
    return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP ||
           (error == EPERM && origin == Origin::MadeByThisRun);
}

mode_t ModeWithoutAcl(mode_t mode, const std::string& acl) {
    int group = -1;
    int mask = -1;
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
        const std::uint16_t tag = Read16(acl, at);
        const std::uint16_t perm = Read16(acl, at + 2) & 07;
        if (tag == kGroupObj) group = perm;
        if (tag == kMask) mask = perm;
    }
    if (group < 0 || mask < 0) return mode;  // no entries beyond what the bits say
    const auto bits = static_cast<mode_t>(group & mask);
    return static_cast<mode_t>((mode & ~static_cast<mode_t>(S_IRWXG)) | (bits << 3));
}

void SetMode(DestinationDisk& disk, int fd, mode_t mode, const std::string& acl,
             const std::string* defaultAcl, InheritedAcl inherited, Origin origin,
             const std::string& path) {
    mode &= 07777;
    const bool mayHaveInherited = inherited == InheritedAcl::MayBeThere;
    if (!disk.modes.load(std::memory_order_relaxed)) KeepReadOnly(disk, fd, mode, origin, path);
    if (mayHaveInherited && acl.empty() && disk.acls.load(std::memory_order_relaxed) &&
        Sys().Fremovexattr(fd, kAccessAcl) != 0 && !NoAcl(errno)) {
        ThrowErrno("remove the ACL of", path);
    }
    const bool keepAcl = !acl.empty() && disk.acls.load(std::memory_order_relaxed);
    if (disk.modes.load(std::memory_order_relaxed)) {
        const mode_t bits = acl.empty() || keepAcl ? mode : ModeWithoutAcl(mode, acl);
        if (Sys().Fchmod(fd, bits) != 0) {
            if (!CannotHold(errno, origin)) ThrowErrno("set the permissions of", path);
            disk.modes = false;
            return;  // a disk without modes keeps no ACLs either
        }
    }
    if (keepAcl && Sys().Fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) != 0) {
        if (!CannotHold(errno, origin)) ThrowErrno("set the ACL of", path);
        disk.acls = false;
        // Without the ACL, the bits must not grant what only the ACL explained.
        if (disk.modes.load(std::memory_order_relaxed) &&
            Sys().Fchmod(fd, ModeWithoutAcl(mode, acl)) != 0) {
            ThrowErrno("set the permissions of", path);
        }
    }
    if (defaultAcl == nullptr || !disk.acls.load(std::memory_order_relaxed)) return;
    if (!defaultAcl->empty()) {
        if (Sys().Fsetxattr(fd, kDefaultAcl, defaultAcl->data(), defaultAcl->size(), 0) != 0) {
            if (!CannotHold(errno, origin)) ThrowErrno("set the default ACL of", path);
            disk.acls = false;
        }
    } else if (mayHaveInherited && Sys().Fremovexattr(fd, kDefaultAcl) != 0 && !NoAcl(errno)) {
        ThrowErrno("remove the default ACL of", path);
    }
}

void SetTimes(DestinationDisk& disk, int fd, const timespec times[2], Origin origin,
              const std::string& path) {
    if (!disk.times.load(std::memory_order_relaxed)) return;
    if (Sys().Futimens(fd, times) != 0) {
        if (!CannotHold(errno, origin)) ThrowErrno("set the times of", path);
        disk.times = false;
    }
}

void SetTimesByName(const DestinationDisk& disk, int folder, const std::string& name,
                    const timespec times[2], ino_t inode, const std::string& path) {
    if (Sys().Utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        ThrowErrno("set the times of", path);
    }
    struct stat held {};
    if (::fstatat(folder, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0) {
        ThrowErrno("look at the copy of", path);
    }
    if (held.st_ino != inode) {
        throw Failure("set the times of", path, "another file took its name during the copy");
    }
    // As set, or as the disk holds it: a driver may show the first until it reads the file back.
    const auto shows = [&held](const timespec& t) {
        return held.st_mtim.tv_sec == t.tv_sec && held.st_mtim.tv_nsec == t.tv_nsec;
    };
    if (!shows(times[1]) && !shows(TimeAsHeld(times[1], disk.rules.timeStep))) {
        throw Failure("set the times of", path, "the disk did not keep the modification time");
    }
}

}  // namespace haldrin::engine
