#include "DiskKind.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "MountTable.h"
#include "Unicode.h"
#include "UpCase.h"
#include "haldrin/base/FolderEntries.h"
#include "haldrin/base/Path.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {
namespace {

constexpr decltype(statfs::f_type) kMsdosMagic = 0x4d44;
constexpr decltype(statfs::f_type) kExFatMagic = 0x2011BAB0;
constexpr decltype(statfs::f_type) kNtfsMagic = 0x5346544e;   // the old read-only driver
constexpr decltype(statfs::f_type) kNtfs3Magic = 0x7366746e;  // ntfs3
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;
constexpr decltype(statfs::f_type) kCifsMagic = 0xFF534D42;  // cifs.ko speaking SMB1
constexpr decltype(statfs::f_type) kSmb2Magic = 0xFE534D42;  // cifs.ko speaking SMB2 or 3

// A FUSE driver's or file-system type's name: "fusefat", "exfat", "mount.exfat-fuse",
// "ntfs-3g", "lowntfs-3g", "vfat"...
DiskFamily KindOfName(std::string_view name) {
    std::string lower;
    for (const char c : name) lower.push_back(AsciiLower(c));
    if (lower.find("exfat") != std::string::npos) return DiskFamily::ExFat;
    if (lower.find("ntfs") != std::string::npos) return DiskFamily::Ntfs;
    if (lower.find("fat") != std::string::npos || lower == "msdos") return DiskFamily::Fat;
    return DiskFamily::Other;
}

// The device `source` when it is the one holding the disk `device` and the user may read it.
UniqueFd OpenDevice(const std::string& source, dev_t device) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) {
        return UniqueFd();
    }
    return UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

// The boot sector names the file system; readable where the user may read the device.
DiskFamily KindOfBootSector(const std::string& source, dev_t device) {
    const UniqueFd fd = OpenDevice(source, device);
    std::array<char, 512> sector{};
    if (!fd ||
        ::pread(fd.get(), sector.data(), sector.size(), 0) != static_cast<ssize_t>(sector.size())) {
        return DiskFamily::Other;
    }
    const std::string_view bytes(sector.data(), sector.size());
    if (bytes.substr(3, 8) == "EXFAT   ") return DiskFamily::ExFat;
    if (bytes.substr(3, 8) == "NTFS    ") return DiskFamily::Ntfs;
    const bool signature = bytes[510] == '\x55' && bytes[511] == '\xAA';
    if (signature && (bytes.substr(54, 3) == "FAT" || bytes.substr(82, 5) == "FAT32")) {
        return DiskFamily::Fat;
    }
    return DiskFamily::Other;
}

// What udev found on the device, where udev keeps its records.
DiskFamily KindOfUdevRecord(dev_t device) {
    std::ifstream in("/run/udev/data/b" + std::to_string(major(device)) + ":" +
                     std::to_string(minor(device)));
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "E:ID_FS_TYPE=";
        if (line.compare(0, kKey.size(), kKey) == 0) return KindOfName(line.substr(kKey.size()));
    }
    return DiskFamily::Other;
}

std::string RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string out = real;
    std::free(real);
    return out;
}

struct Daemon {
    DiskFamily kind = DiskFamily::Other;
    std::set<std::string> options;  // as given to it with -o
};

// The FUSE driver serving `source`, found by its command line ("ntfs-3g -o windows_names
// /dev/sdb1 /media/u/X"): the mount table does not show which driver it is nor the options it
// was given.
std::optional<Daemon> DaemonOf(const std::string& source) {
    if (source.empty()) return std::nullopt;
    const std::string sourceReal = RealPath(source);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    const FolderHandle closer(proc);
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view pid = entry->d_name;
        if (pid.empty() ||
            !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::ifstream in("/proc/" + std::string(pid) + "/cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
        // The driver may have been given another name of the device (/dev/disk/by-uuid/...).
        const auto namesSource = [&](const std::string& arg) {
            return arg == source || (arg.compare(0, 5, "/dev/") == 0 && !sourceReal.empty() &&
                                     RealPath(arg) == sourceReal);
        };
        if (args.empty() || std::none_of(args.begin() + 1, args.end(), namesSource)) continue;
        const std::string& program = args[0];
        Daemon daemon;
        daemon.kind = KindOfName(program.substr(program.rfind('/') + 1));
        if (daemon.kind == DiskFamily::Other) continue;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "-o" && i + 1 < args.size()) {
                AddOptions(daemon.options, args[++i]);
            } else if (args[i].compare(0, 2, "-o") == 0) {
                AddOptions(daemon.options, std::string_view(args[i]).substr(2));
            }
        }
        return daemon;
    }
    return std::nullopt;
}

// `name` with its first ASCII letter in the other case, or nothing when it has none.
std::optional<std::string> SwapFirstLetter(std::string name) {
    for (char& c : name) {
        if (AsciiLower(c) != AsciiUpper(c)) {
            c = c == AsciiLower(c) ? AsciiUpper(c) : AsciiLower(c);
            return name;
        }
    }
    return std::nullopt;
}

// The volume's own up-case table where the device can be read, else the one the formatting
// tools write (a desktop user may not read the device).
std::shared_ptr<const UpCaseTable> UpCaseOf(DiskFamily kind, const std::optional<Mount>& mount,
                                            dev_t device) {
    std::shared_ptr<const UpCaseTable> table;
    if (mount) {
        const UniqueFd fd = OpenDevice(mount->source, device);
        if (fd) {
            table =
                kind == DiskFamily::ExFat ? ReadExFatUpCase(fd.get()) : ReadNtfsUpCase(fd.get());
        }
    }
    if (table) return table;
    return kind == DiskFamily::ExFat ? ExFatStandardUpCase() : NtfsStandardUpCase();
}

// The steps of modification times, in nanoseconds, as the drivers keep them (measured by writing
// a time and reading it back: each rounds down).
constexpr std::int64_t kFatTimeStep = 2'000'000'000;        // vfat, fusefat
constexpr std::int64_t kExFatTimeStep = 10'000'000;         // the kernel's exfat
constexpr std::int64_t kExFatFuseTimeStep = 1'000'000'000;  // mount.exfat-fuse: whole seconds
constexpr std::int64_t kNtfsTimeStep = 100;                 // ntfs3, ntfs-3g
constexpr std::int64_t kSmbTimeStep = 100;                  // SMB's times, in the kernel's CIFS
constexpr std::int64_t kSmbFuseTimeStep = 1'000'000'000;    // gvfs, smbnetfs: whole seconds

// What every disk of the family `kind` holds, whatever its mount options.
DiskRules RulesOfFamily(DiskFamily kind) {
    DiskRules rules;
    rules.family = kind;
    switch (kind) {
        case DiskFamily::Fat:
        case DiskFamily::ExFat:
            rules.keepsModes = false;
            rules.foldsNames = true;
            rules.windowsNames = true;
            rules.unicodeNames = true;
            rules.holdsLinks = false;
            if (kind == DiskFamily::Fat) rules.largestFile = 0xFFFFFFFFULL;
            rules.timeStep = kind == DiskFamily::Fat ? kFatTimeStep : kExFatTimeStep;
            break;
        case DiskFamily::Ntfs:
            rules.unicodeNames = true;
            rules.timeStep = kNtfsTimeStep;
            break;
        case DiskFamily::Smb:
            // Files there show the bits the server or the mount gives (gvfs: 0700, chmod
            // refused; smbnetfs: chmod taken and nothing changes).
            rules.keepsModes = false;
            rules.foldsNames = true;
            rules.windowsNames = true;
            rules.unicodeNames = true;
            rules.holdsLinks = false;
            rules.timeStep = kSmbTimeStep;
            break;
        case DiskFamily::Posix:
        case DiskFamily::Other:
            break;
    }
    return rules;
}

// "0x9123683E": a file-system type that no mount names.
std::string MagicText(unsigned value) {
    std::ostringstream out;
    out << "0x" << std::hex << std::uppercase << value;
    return out.str();
}

// The block device a disk lies on: the device itself for a kernel file system, the one the
// FUSE driver was given (its mount's source) where that is a block device.
std::optional<dev_t> BlockDeviceOf(const struct statfs& fs, const struct stat& st,
                                   const std::optional<Mount>& mount) {
    if (fs.f_type != kFuseMagic) return st.st_dev;
    struct stat source {};
    if (mount && ::stat(mount->source.c_str(), &source) == 0 && S_ISBLK(source.st_mode)) {
        return source.st_rdev;
    }
    return std::nullopt;
}

// The path of the open folder `folderFd`, as the kernel names it.
std::string PathOf(int folderFd) {
    std::array<char, 4096> buffer{};
    const std::string link = "/proc/self/fd/" + std::to_string(folderFd);
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return {};
    return {buffer.data(), static_cast<std::size_t>(length)};
}

bool FileSays(const std::string& path, std::string_view wanted) {
    std::ifstream in(path);
    std::string word;
    return in >> word && word == wanted;
}

}  // namespace

bool IsKernelNtfs(long fsType) noexcept { return fsType == kNtfs3Magic; }

bool CarriedDevice(const std::string& sysDevice) {
    const std::string real = RealPath(sysDevice);
    if (real.empty()) return false;
    if (real.find("/usb") != std::string::npos) return true;
    if (FileSays(real + "/removable", "1")) return true;
    // A partition: its disk tells.
    struct stat st {};
    return ::stat((real + "/partition").c_str(), &st) == 0 &&
           FileSays(path::Parent(real) + "/removable", "1");
}

std::vector<std::string> NamesIn(int folderFd) {
    std::vector<std::string> names;
    const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return names;
    }
    const FolderHandle closer(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

std::optional<bool> FoldsByLookingUp(int folderFd, const std::string& path) {
    const auto ask = [](int dirFd, const std::vector<std::string>& names) -> std::optional<bool> {
        const std::set<std::string> listed(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::optional<std::string> swapped = SwapFirstLetter(name);
            if (!swapped || listed.count(*swapped) != 0) continue;
            struct stat st {};
            if (::fstatat(dirFd, swapped->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
            if (errno == ENOENT) return false;
        }
        return std::nullopt;
    };
    if (const std::optional<bool> answer = ask(folderFd, NamesIn(folderFd))) return answer;

    // Else the entries of its parent, where that lies on the same disk.
    struct stat folder {};
    struct stat parent {};
    const UniqueFd parentFd(::open(path::Parent(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd || ::fstat(folderFd, &folder) != 0 || ::fstat(parentFd.get(), &parent) != 0 ||
        folder.st_dev != parent.st_dev || folder.st_ino == parent.st_ino) {
        return std::nullopt;
    }
    return ask(parentFd.get(), NamesIn(parentFd.get()));
}

DiskRules RulesOf(int folderFd, const std::string& path) {
    struct statfs fs {};
    struct stat st {};
    if (::fstatfs(folderFd, &fs) != 0 || ::fstat(folderFd, &st) != 0) return {};
    const std::optional<Mount> mount = MountOf(st.st_dev);

    DiskFamily kind = DiskFamily::Other;
    std::optional<Daemon> daemon;
    if (fs.f_type == kMsdosMagic) {
        kind = DiskFamily::Fat;
    } else if (fs.f_type == kExFatMagic) {
        kind = DiskFamily::ExFat;
    } else if (fs.f_type == kNtfsMagic || fs.f_type == kNtfs3Magic) {
        kind = DiskFamily::Ntfs;
    } else if (fs.f_type == kCifsMagic || fs.f_type == kSmb2Magic ||
               (fs.f_type == kFuseMagic && mount && IsShareThroughFuse(*mount, PathOf(folderFd)))) {
        kind = DiskFamily::Smb;
    } else if (fs.f_type == kFuseMagic && mount) {
        // "fuse.fusefat", "fuseblk.exfat": the driver names itself; a bare "fuseblk" does not.
        const std::size_t dot = mount->fstype.find('.');
        if (dot != std::string::npos) kind = KindOfName(mount->fstype.substr(dot + 1));
        if (kind == DiskFamily::Other) kind = KindOfBootSector(mount->source, st.st_dev);
        if (kind == DiskFamily::Other) kind = KindOfUdevRecord(st.st_dev);
        // The driver's command line, for what nothing else tells, and for NTFS its options.
        if (kind == DiskFamily::Other || kind == DiskFamily::Ntfs) daemon = DaemonOf(mount->source);
        if (kind == DiskFamily::Other && daemon) kind = daemon->kind;
    }

    const std::string fileSystem =
        mount ? mount->fstype : MagicText(static_cast<unsigned>(fs.f_type));
    static const std::set<std::string> kPosix = {"ext2", "ext3", "ext4", "xfs", "tmpfs"};
    if (kind == DiskFamily::Other && kPosix.count(fileSystem) != 0) kind = DiskFamily::Posix;
    DiskRules rules = RulesOfFamily(kind);
    rules.fileSystem = fileSystem;
    rules.throughDaemon = fs.f_type == kFuseMagic;
    rules.walksFolders =
        kind == DiskFamily::ExFat || (kind == DiskFamily::Fat && fs.f_type == kMsdosMagic);
    if (kind == DiskFamily::ExFat && rules.throughDaemon) {
        rules.timeStep = kExFatFuseTimeStep;
        rules.laysOutInWriteOrder = true;
    }
    if (kind == DiskFamily::Smb && rules.throughDaemon) {
        rules.timeStep = kSmbFuseTimeStep;
        rules.closeSetsTime = true;
    }
    // The kernel's vfat and exfat keep the read-only attribute; the FUSE drivers do not.
    rules.holdsReadOnly = !rules.keepsModes && !rules.throughDaemon;
    if (mount && mount->fstype == "fuse.fusefat") {
        rules.asciiNamesOnly = true;
        rules.renameSetsTime = true;
    }
    rules.waitsAtClose = kind == DiskFamily::Fat && fs.f_type == kMsdosMagic && mount &&
                         mount->options.count("flush") != 0;
    if (kind == DiskFamily::Ntfs) {
        std::set<std::string> options = mount ? mount->options : std::set<std::string>{};
        if (daemon) options.insert(daemon->options.begin(), daemon->options.end());
        // A FUSE mount's table entry does not show the driver's options; where its command line
        // cannot be read either, take the desktop's way of mounting NTFS, with Windows' names.
        const bool optionsUnknown = fs.f_type == kFuseMagic && !daemon;
        rules.windowsNames = optionsUnknown || options.count("windows_names") != 0;
        rules.foldsNames = options.count("ignore_case") != 0 || options.count("nocase") != 0;
        // ntfs-3g keeps permission bits only when told to, and not when given an owner or a
        // mask: then every file shows the mount's (measured: "permissions,uid=0" shows 0777).
        const bool givesModes = std::any_of(options.begin(), options.end(), [](const auto& o) {
            return o.rfind("uid=", 0) == 0 || o.rfind("gid=", 0) == 0 ||
                   o.rfind("umask=", 0) == 0 || o.rfind("fmask=", 0) == 0;
        });
        rules.modesOfMount =
            rules.throughDaemon && daemon &&
            ((options.count("permissions") == 0 && options.count("acl") == 0) || givesModes);
    }
    if (!rules.foldsNames && kind != DiskFamily::Fat && kind != DiskFamily::ExFat) {
        rules.foldsNames = FoldsByLookingUp(folderFd, path).value_or(false);
    }
    if (rules.foldsNames && (kind == DiskFamily::ExFat || kind == DiskFamily::Ntfs)) {
        rules.upCase = UpCaseOf(kind, mount, st.st_dev);
    }
    // The kernel's FAT driver gives every long name a short one and finds it by either, and so
    // does fusefat from 0.3 on (2.x does not, but which one serves the disk is not told); NTFS
    // finds the short names Windows gave.
    rules.findsShortNames = kind == DiskFamily::Fat || kind == DiskFamily::Ntfs;
    rules.carried =
        kind == DiskFamily::Fat || kind == DiskFamily::ExFat || kind == DiskFamily::Ntfs;
    const std::optional<dev_t> device = BlockDeviceOf(fs, st, mount);
    if (!rules.carried && device) {
        rules.carried = CarriedDevice("/sys/dev/block/" + std::to_string(major(*device)) + ":" +
                                      std::to_string(minor(*device)));
    }
    if (rules.throughDaemon && device) rules.daemonDevice = mount->source;
    return rules;
}

DiskRules RulesOfFolder(const std::string& path) {
    std::string folder = path.empty() ? std::string(".") : path;
    for (;;) {
        const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd) return RulesOf(fd.get(), folder);
        const int error = errno;
        const std::string parent = path::Parent(folder);
        if (error != ENOENT || parent == folder) return {};
        folder = parent;
    }
}

}  // namespace haldrin::engine
