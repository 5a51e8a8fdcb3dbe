/*
 * Makes a disk image, formats it, attaches it to a loop device and mounts it, then undoes those
 * steps in reverse order when the object goes. There are three ways to a disk: a folder on a share
 * that is already mounted, a root helper called through sudo, or the tools run directly as root.
 * The flags onShare_, throughHelper_ and mounted_, with loop_, record how far and by which way a
 * disk came, and remounting and destruction act on them. A mount counts only when statfs shows the
 * expected file system at root_. Failures come back as null or false with the reason in whyNot,
 * and a disk half made is then undone by its destructor.
 */
#include "RemovableDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

namespace haldrin::testing {
namespace {

// What statfs gives as f_type for a FUSE mount, whichever driver serves it: a match tells that
// some FUSE file system is mounted there, not which one.
constexpr long kFuseMagic = 0x65735546;

// The tool's full path, looked up also in the system folders a non-login root PATH may lack.
std::optional<std::string> FindTool(const std::string& name) {
    std::string folders = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    // The caller's PATH goes in front, so a tool found there wins over one in the system folders.
    if (const char* path = std::getenv("PATH")) folders = std::string(path) + ":" + folders;
    std::size_t start = 0;
    while (start <= folders.size()) {
        // The last folder has no colon after it, so npos is cut to the size. With "/a:/b" (size 5)
        // the first turn ends at 2 and goes on at 3, the second ends at 5, and start = 6 ends the
        // loop.
        const std::size_t colon = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, colon - start) + "/" + name;
        // An empty entry, as in "::", is passed over instead of being taken for the current
        // folder.
        if (colon > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = colon + 1;
    }
    return std::nullopt;
}

// The status also stays -1 when the log file could not be made or fork failed, so a test against 0
// covers these cases too.
struct Ran {
    int status = -1;     // the exit status, or -1 when it did not exit normally
    std::string output;  // standard output and error together
};

// Runs `args` (args[0] a full path) without a shell and waits for it. Its output goes to a
// file, not a pipe: a FUSE driver goes to the background once mounted and may write later.
Ran Run(const std::vector<std::string>& args) {
    Ran ran;
    char logName[] = "/tmp/haldrin-disk-log-XXXXXX";
    // The name is removed at once, so the file goes with its last open descriptor. Close-on-exec
    // applies to this descriptor only: the copies dup2 makes do not inherit it and stay open in
    // the tool.
    const int log = ::mkostemp(logName, O_CLOEXEC);
    if (log < 0) return ran;
    ::unlink(logName);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        // A tool that asks a question reads end of file here instead of waiting for an answer.
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        // execv takes pointers to non-const characters but does not change them. They point into
        // `args`, which outlives the call, and the list must end with a null pointer.
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid > 0) {
        // A signal may interrupt the wait; that is no result yet, so it waits again.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A tool killed by a signal gives -1, and one that could not be executed gives the child's
        // 127.
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        char buffer[4096];
        ssize_t got = 0;
        off_t at = 0;
        // The child wrote through the same file offset, which now stands after its output. pread
        // starts at 0 with an offset of its own and leaves the shared one alone, so a driver still
        // in the background keeps appending where it was.
        while ((got = ::pread(log, buffer, sizeof buffer, at)) > 0) {
            ran.output.append(buffer, static_cast<std::size_t>(got));
            at += got;
        }
    }
    ::close(log);
    return ran;
}

// Whether a process still has `device` on its command line: a FUSE driver serving it, which
// goes on for a moment after its disk is unmounted.
bool DriverRuns(const std::string& device) {
    // With an error code the iterator does not throw when /proc cannot be opened: the loop then
    // has nothing to visit and the answer is false.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        // Only the folders whose names are all digits are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::FILE* in = std::fopen(("/proc/" + pid + "/cmdline").c_str(), "rb");
        // The process may have ended since the folder was listed.
        if (in == nullptr) continue;
        std::string line;
        // The arguments in cmdline are separated by zero bytes, so it is read byte by byte, not as
        // a C string.
        for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in))
            line.push_back(static_cast<char>(c));
        std::fclose(in);
        // The zero bytes on both sides make it match a whole argument: "/dev/loop1" is not found
        // in "/dev/loop10". The one in front also leaves out the program's own name.
        if (line.find(std::string(1, '\0') + device + '\0') != std::string::npos) return true;
    }
    return false;
}

std::string FirstLine(const std::string& text) {
    const std::size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// For example {"uid=0", "gid=0"} becomes "uid=0,gid=0", the form one -o takes; no options give an
// empty string.
std::string Joined(const std::vector<std::string>& options) {
    std::string out;
    for (const std::string& option : options) out += (out.empty() ? "" : ",") + option;
    return out;
}

// What statfs tells for a disk mounted with the kernel's driver `type`.
long KernelMagic(const std::string& type) {
    if (type == "vfat") return 0x4d44;       // MSDOS_SUPER_MAGIC
    if (type == "exfat") return 0x2011BAB0;  // EXFAT_SUPER_MAGIC
    if (type == "ntfs3") return 0x7366746e;  // NTFS_SB_MAGIC
    if (type == "cifs") return 0xFE534D42;   // SMB2_SUPER_MAGIC: CIFS speaking SMB2 or 3
    // Zero is what InKernel() reads as "not a kernel driver". A kernel type without a line above
    // would be run as a FUSE program of that name.
    return 0;
}

// Whether the running kernel has the file-system type, loading its module where it can.
bool KernelHas(const std::string& type, const std::optional<std::string>& modprobe) {
    // Reads the list afresh on each call, because loading a module changes it.
    const auto listed = [&] {
        std::FILE* filesystems = std::fopen("/proc/filesystems", "re");
        if (filesystems == nullptr) return false;
        char line[256];
        bool found = false;
        while (!found && std::fgets(line, sizeof line, filesystems) != nullptr) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            // A line is "nodev", a tab and the name, or just a tab and the name, so the name is
            // what follows the last tab. It is compared whole: "fuse" does not match "fuseblk".
            const std::size_t tab = text.rfind('\t');
            found = text.substr(tab == std::string::npos ? 0 : tab + 1) == type;
        }
        std::fclose(filesystems);
        return found;
    };
    if (listed()) return true;
    // A successful modprobe is not taken as proof: the type must be in the list afterwards.
    // Without modprobe only what is already listed counts.
    return modprobe && Run({*modprobe, "-q", type}).status == 0 && listed();
}

}  // namespace

std::string DiskMount::Describe() const {
    const char* name = format == DiskFormat::ExFat   ? "exFAT"
                       : format == DiskFormat::Ntfs  ? "NTFS"
                       : format == DiskFormat::Share ? "SMB share"
                                                     : "FAT";
    // For example "NTFS (ntfs-3g -o rw,nodev)"; the -o part is left out when there are no options.
    std::string text = std::string(name) + " (" + driver;
    if (!options.empty()) text += " -o " + Joined(options);
    return text + ")";
}

bool DiskMount::InKernel() const { return KernelMagic(driver) != 0; }

DiskMount KernelMount(DiskFormat format) {
    // The real user id, not the effective one. FAT and exFAT store no Unix owner, so the driver
    // shows the files as belonging to the ids given here.
    const std::string owner = "uid=" + std::to_string(::getuid());
    const std::string group = "gid=" + std::to_string(::getgid());
    switch (format) {
        case DiskFormat::ExFat:
            return {format, "exfat", {owner, group, "iocharset=utf8", "errors=remount-ro"}};
        case DiskFormat::Ntfs:
            return {format, "ntfs3", {owner, group, "windows_names"}};
        case DiskFormat::Fat:
        case DiskFormat::Share:
            break;
    }
    // Share has no image to mount and ends here together with Fat, so the result says Fat for
    // both.
    return {
        DiskFormat::Fat, "vfat", {owner, group, "shortname=mixed", "utf8=1", "showexec", "flush"}};
}

DiskMount DesktopMount(DiskFormat format) {
    const std::string owner = "uid=" + std::to_string(::getuid());
    const std::string group = "gid=" + std::to_string(::getgid());
    switch (format) {
        case DiskFormat::ExFat:
            return {format, "mount.exfat-fuse", {}};
        case DiskFormat::Ntfs:
            // What udisks2 passes to ntfs-3g: its owner, Windows' rules for new names.
            return {format, "ntfs-3g", {"rw", "nodev", "nosuid", owner, group, "windows_names"}};
        case DiskFormat::Fat:
        case DiskFormat::Share:
            break;
    }
    return {DiskFormat::Fat, "fusefat", {"rw+"}};
}

// The options stay empty because nothing is mounted for a share; `way` only selects the
// environment variable in OnShare.
DiskMount ShareMount(const std::string& way) { return {DiskFormat::Share, way, {}}; }

std::unique_ptr<RemovableDisk> RemovableDisk::OnShare(const DiskMount& how, std::string& whyNot) {
    std::string variable = "HALDRIN_SHARE_";
    // For example "cifs" leads to HALDRIN_SHARE_CIFS.
    for (const char c : how.driver) variable.push_back(static_cast<char>(std::toupper(c)));
    const char* share = std::getenv(variable.c_str());
    if (share == nullptr || *share == '\0') {
        whyNot = "no share is mounted through " + how.driver + " here (" + variable +
                 " is not set): scripts/shares/stage.sh serves one on the loopback, mounts it "
                 "and runs these tests on it";
        return nullptr;
    }
    // mkdtemp replaces the six X in place, so afterwards `made` holds the name of the folder
    // really created.
    std::string made = std::string(share) + "/disk-XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) {
        whyNot =
            "cannot make a folder on the share " + std::string(share) + ": " + std::strerror(errno);
        return nullptr;
    }
    // The empty folder argument gives root_ "/mnt", which is replaced right away. With onShare_
    // set, the destructor removes the tree at root_ and returns before it comes to an image or a
    // loop device.
    std::unique_ptr<RemovableDisk> disk(new RemovableDisk(how, ""));
    disk->root_ = made;
    disk->onShare_ = true;
    return disk;
}

// Only works out the paths and creates nothing. image_ and root_ are built from folder_, which
// must therefore stay declared before them in the class.
RemovableDisk::RemovableDisk(DiskMount how, std::string folder)
    : how_(std::move(how)),
      folder_(std::move(folder)),
      image_(folder_ + "/disk.img"),
      root_(folder_ + "/mnt") {}

std::unique_ptr<RemovableDisk> RemovableDisk::Mount(const DiskMount& how, std::string& whyNot,
                                                    unsigned megabytes) {
    // Comes before the check for root, since a folder on a mounted share needs no privileges.
    if (how.format == DiskFormat::Share) return OnShare(how, whyNot);
    if (::geteuid() != 0) return MountThroughHelper(how, whyNot, megabytes, "mount");
    if (!how.InKernel() && ::access("/dev/fuse", R_OK | W_OK) != 0) {
        whyNot = "no usable /dev/fuse";
        return nullptr;
    }
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
        whyNot = "no loop devices (/dev/loop-control)";
        return nullptr;
    }
    const std::string maker = how.format == DiskFormat::ExFat  ? "mkfs.exfat"
                              : how.format == DiskFormat::Ntfs ? "mkntfs"
                                                               : "mkfs.vfat";
    const std::string mounter = how.InKernel() ? std::string("mount") : how.driver;
    if (how.InKernel() && !KernelHas(how.driver, FindTool("modprobe"))) {
        whyNot = "this kernel has no " + how.driver + " driver";
        return nullptr;
    }
    std::vector<std::string> tools;
    // The order matters: tools[0] formats and tools[2] attaches below. The mounter is looked up
    // only to report its absence before anything has been created; MountLoop finds it again.
    for (const std::string& name : {maker, mounter, std::string("losetup")}) {
        const std::optional<std::string> tool = FindTool(name);
        if (!tool) {
            whyNot = name + " is not installed (scripts/setup.sh installs it)";
            return nullptr;
        }
        tools.push_back(*tool);
    }

    std::string pattern = (std::filesystem::temp_directory_path() / "haldrin-disk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        whyNot = "cannot make a temporary folder";
        return nullptr;
    }
    // From here on the object owns the folder, so each early return also removes what exists by
    // then. While loop_ is empty and mounted_ false, that is just files and folders.
    std::unique_ptr<RemovableDisk> disk(new RemovableDisk(how, pattern));
    const auto giveUp = [&](const std::string& why) {
        whyNot = why;
        return nullptr;
    };
    // Open to all, so that a test may look at the disk as another user too.
    if (::chmod(disk->folder_.c_str(), 0755) != 0 || ::mkdir(disk->root_.c_str(), 0755) != 0) {
        return giveUp("cannot make the mount point");
    }
    {
        const int fd = ::open(disk->image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        // ftruncate sets the size without writing data, so the image takes up little space until
        // it is used. The cast comes before the multiplication: 4096 megabytes are 4294967296
        // bytes, which would wrap to 0 in 32 bits.
        const bool sized =
            fd >= 0 && ::ftruncate(fd, static_cast<off_t>(megabytes) * 1024 * 1024) == 0;
        if (fd >= 0) ::close(fd);
        if (!sized) return giveUp("cannot make the disk image");
    }

    std::vector<std::string> format = {tools[0]};
    // mkntfs wants -F for a target that is not a block device; -f skips zeroing the whole volume
    // and -q keeps it quiet.
    if (how.format == DiskFormat::Ntfs) format.insert(format.end(), {"-F", "-f", "-q"});
    format.push_back(disk->image_);
    if (const Ran ran = Run(format); ran.status != 0) {
        return giveUp(maker + " failed: " + FirstLine(ran.output));
    }

    // -f picks the first free device and --show prints its name, such as "/dev/loop0".
    const Ran attach = Run({tools[2], "-f", "--show", disk->image_});
    if (attach.status != 0) return giveUp("losetup failed: " + FirstLine(attach.output));
    // Set only once the device is attached, for it is what tells Unmount() that there is one to
    // detach.
    disk->loop_ = FirstLine(attach.output);

    if (!disk->MountLoop(whyNot)) return nullptr;
    return disk;
}

bool RemovableDisk::MountLoop(std::string& whyNot) {
    const std::optional<std::string> mounter =
        FindTool(how_.InKernel() ? std::string("mount") : how_.driver);
    if (!mounter) {
        whyNot = how_.driver + " is not installed";
        return false;
    }
    std::vector<std::string> mount = {*mounter};
    // A kernel type gives "mount -t vfat -o ... /dev/loop0 <folder>/mnt", a FUSE driver "ntfs-3g
    // -o ... /dev/loop0 <folder>/mnt".
    if (how_.InKernel()) mount.insert(mount.end(), {"-t", how_.driver});
    if (!how_.options.empty()) mount.insert(mount.end(), {"-o", Joined(how_.options)});
    mount.insert(mount.end(), {loop_, root_});
    const Ran mounted = Run(mount);
    mounted_ = true;  // undone at the end even if the driver only half succeeded
    struct statfs fs {};
    // With nothing mounted, statfs would still succeed and describe the file system that holds the
    // empty folder, so the type has to be compared as well.
    const long magic = how_.InKernel() ? KernelMagic(how_.driver) : kFuseMagic;
    if (mounted.status != 0 || ::statfs(root_.c_str(), &fs) != 0 ||
        static_cast<long>(fs.f_type) != magic) {
        whyNot = how_.driver + " could not mount the image: " + FirstLine(mounted.output);
        return false;
    }
    return true;
}

bool RemovableDisk::Remount(std::string& whyNot) {
    if (onShare_) {
        whyNot = "a share is mounted once, before the tests";
        return false;
    }
    if (throughHelper_) {
        const char* helper = std::getenv("HALDRIN_DISK_HELPER");
        const std::optional<std::string> sudo = FindTool("sudo");
        if (helper == nullptr || !sudo) {
            whyNot = "no disk helper to mount the disk again";
            return false;
        }
        // The helper knows the disk by its folder. With -n sudo fails instead of asking for a
        // password.
        const Ran ran = Run({*sudo, "-n", helper, "remount", folder_});
        if (ran.status != 0) whyNot = FirstLine(ran.output);
        return ran.status == 0;
    }
    if (loop_.empty()) {
        whyNot = "the disk is not on a loop device";
        return false;
    }
    // Not Unmount(), which would also detach the loop device and clear loop_, and MountLoop needs
    // both.
    UnmountFolder();
    // The old driver must have written everything out and let go of the device first.
    for (int attempt = 0; attempt < 100 && !how_.InKernel() && DriverRuns(loop_); ++attempt) {
        ::usleep(100000);
    }
    // Reached as soon as the driver is gone, or after 100 waits of a tenth of a second, about ten
    // seconds, if it is still there.
    return MountLoop(whyNot);
}

// An unprivileged caller gets its disk as a desktop user does: a root helper (named by
// HALDRIN_DISK_HELPER and allowed through sudo, as in the test machines of scripts/vm) makes
// the image and mounts it for the caller, who gets the options asked for (uid= and gid= among
// them).
std::unique_ptr<RemovableDisk> RemovableDisk::MountFakeCapacity(const DiskMount& how,
                                                                std::string& whyNot,
                                                                unsigned megabytes) {
    if (how.format == DiskFormat::Share) {
        whyNot = "a share holds what its server's disk holds";
        return nullptr;
    }
    // Being root is not enough here, as the direct way in Mount makes plain disks only. Root with
    // a helper named goes on like any other caller.
    if (::geteuid() == 0 && std::getenv("HALDRIN_DISK_HELPER") == nullptr) {
        whyNot =
            "a disk of fake capacity is made by the disk helper of the test machines "
            "(scripts/vm/haldrin-disk, through HALDRIN_DISK_HELPER)";
        return nullptr;
    }
    return MountThroughHelper(how, whyNot, megabytes, "mount-fake-capacity");
}

std::unique_ptr<RemovableDisk> RemovableDisk::MountThroughHelper(const DiskMount& how,
                                                                 std::string& whyNot,
                                                                 unsigned megabytes,
                                                                 const std::string& command) {
    const char* helper = std::getenv("HALDRIN_DISK_HELPER");
    const std::optional<std::string> sudo = FindTool("sudo");
    if (helper == nullptr || *helper == '\0' || !sudo) {
        whyNot = "mounting a disk image needs root (or a disk helper in HALDRIN_DISK_HELPER)";
        return nullptr;
    }
    // No modprobe is handed over, so only a type the kernel already lists is accepted.
    if (how.InKernel() && !KernelHas(how.driver, std::nullopt)) {
        whyNot = "this kernel has no " + how.driver + " driver";
        return nullptr;
    }
    const std::string format = how.format == DiskFormat::ExFat  ? "exfat"
                               : how.format == DiskFormat::Ntfs ? "ntfs"
                                                                : "fat";
    // For example: sudo -n <helper> mount ntfs 64 ntfs3 uid=1000,gid=1000,windows_names. The
    // options travel as one last argument, left out when there are none.
    std::vector<std::string> ask = {
        *sudo, "-n", helper, command, format, std::to_string(megabytes), how.driver};
    if (!how.options.empty()) ask.push_back(Joined(how.options));
    const Ran ran = Run(ask);
    if (ran.status != 0) {
        whyNot = FirstLine(ran.output);
        return nullptr;
    }
    // Its answer: the disk's folder (disk.img, mnt), then the loop device.
    const std::string folder = FirstLine(ran.output);
    std::unique_ptr<RemovableDisk> disk(new RemovableDisk(how, folder));
    // Set before the answer is checked, so that a disk refused below is still handed back to the
    // helper by the destructor.
    disk->throughHelper_ = true;
    disk->mounted_ = true;
    // With "/tmp/d\n/dev/loop0\n" the folder has 6 characters and the rest starts at 7. The
    // minimum keeps substr from throwing when there is no second line; loop_ is then empty.
    disk->loop_ = FirstLine(ran.output.substr(std::min(ran.output.size(), folder.size() + 1)));
    struct statfs fs {};
    const long magic = how.InKernel() ? KernelMagic(how.driver) : kFuseMagic;
    // An empty answer would make root_ "/mnt", so it is ruled out before statfs looks there.
    if (folder.empty() || ::statfs(disk->root_.c_str(), &fs) != 0 ||
        static_cast<long>(fs.f_type) != magic) {
        whyNot = "the disk helper's disk is not mounted at " + disk->root_;
        return nullptr;
    }
    return disk;
}

std::string RemovableDisk::path(const std::string& relative) const {
    return relative.empty() ? root_ : root_ + "/" + relative;
}

void RemovableDisk::UnmountFolder() noexcept {
    // Makes a second call harmless, and one for a disk that was never mounted.
    if (!mounted_) return;
    // A FUSE driver may still hold the mount for a moment after the last file closed: only
    // that (EBUSY) is worth waiting for. Where nothing was mounted (EINVAL) or mounting is not
    // allowed at all (EPERM), there is nothing to undo.
    bool done = false;
    for (int attempt = 0; attempt < 50 && !done; ++attempt) {
        done = ::umount2(root_.c_str(), 0) == 0 || errno != EBUSY;
        if (!done) ::usleep(100000);
    }
    // Still busy after some five seconds: the mount is taken out of the folder tree at once, and
    // the kernel ends it when its last user lets go.
    if (!done) ::umount2(root_.c_str(), MNT_DETACH);
    mounted_ = false;
}

void RemovableDisk::Unmount() noexcept {
    if (throughHelper_) {
        const char* helper = std::getenv("HALDRIN_DISK_HELPER");
        const std::optional<std::string> sudo = FindTool("sudo");
        // The result is not looked at: there is nobody to report it to, and the disk counts as
        // gone either way.
        if (helper != nullptr && sudo) Run({*sudo, "-n", helper, "unmount", folder_});
        mounted_ = false;
        loop_.clear();
        return;
    }
    // The mount has to go before the loop device it stands on.
    UnmountFolder();
    if (!loop_.empty()) {
        // The driver closes the device when it exits; detaching marks it to go then at the
        // latest.
        if (const std::optional<std::string> losetup = FindTool("losetup")) {
            for (int attempt = 0; attempt < 50; ++attempt) {
                // Tries again every tenth of a second while losetup fails, for about five seconds
                // at most.
                if (Run({*losetup, "-d", loop_}).status == 0) break;
                ::usleep(100000);
            }
        }
        loop_.clear();
    }
}

RemovableDisk::~RemovableDisk() {
    if (onShare_) {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        return;
    }
    // Must come first: only after it is root_ an empty folder again and the image out of use.
    Unmount();
    std::error_code ignored;
    // remove, unlike remove_all, deletes a single file or an empty folder. If the disk were still
    // mounted, its contents would stay untouched. folder_ comes last because it holds the other
    // two, and errors are dropped since a destructor must not throw.
    std::filesystem::remove(image_, ignored);
    std::filesystem::remove(root_, ignored);
    std::filesystem::remove(folder_, ignored);
}

}  // namespace haldrin::testing
