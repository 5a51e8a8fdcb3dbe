#pragma once

#include <memory>
#include <string>
#include <vector>

// A small disk image of the kinds users plug in (exFAT sticks, NTFS disks, FAT cards), made and
// mounted the way a Debian desktop mounts them (the kernel's own drivers, or FUSE), for tests
// and the benchmark.
namespace haldrin::testing {

// Share: a Windows share (SMB) on a file server, already mounted by scripts/shares/stage.sh
// (samba on the loopback); each disk is then a fresh folder on it.
enum class DiskFormat { ExFat, Ntfs, Fat, Share };

// How a disk is formatted and mounted: the driver and the options it is given.
struct DiskMount {
    DiskFormat format;
    // A FUSE driver's program ("mount.exfat-fuse", "ntfs-3g", "lowntfs-3g", "fusefat"), or a
    // kernel file-system type ("vfat", "exfat", "ntfs3"), mounted with mount -t; for a share,
    // how it is reached ("gvfs", "smbnetfs", "cifs").
    std::string driver;
    std::vector<std::string> options;  // passed with -o
    // "exFAT (mount.exfat-fuse)": for messages and test names.
    std::string Describe() const;
    // Whether `driver` is one of the kernel's own.
    bool InKernel() const;
};

// As the desktop (udisks2) mounts the format through FUSE: exFAT through exfat-fuse, NTFS
// through ntfs-3g with windows_names owned by the calling user, FAT through fusefat,
// read-write.
DiskMount DesktopMount(DiskFormat format);

// As the desktop (udisks2 2.9.4) mounts the format with the kernel's own driver, owned by the
// calling user: vfat with shortname=mixed,utf8=1,showexec,flush; exfat with
// iocharset=utf8,errors=remount-ro; ntfs3 with windows_names.
DiskMount KernelMount(DiskFormat format);

// A share reached through `way` ("gvfs", "smbnetfs", the kernel's "cifs"), as a Debian desktop
// reaches one: the folder that the environment variable HALDRIN_SHARE_GVFS,
// HALDRIN_SHARE_SMBNETFS or HALDRIN_SHARE_CIFS names (the test machines of scripts/vm mount the
// last).
DiskMount ShareMount(const std::string& way);

// An image file on a loop device, mounted on a fresh folder. Everything is undone when the
// object goes: unmounted, the loop device detached, the image and the folder removed. A share
// is a fresh folder on the share that scripts/shares/stage.sh mounted, removed with all it
// holds when the object goes.
class RemovableDisk {
  public:
    // Nothing when this machine cannot make or mount the disk (not root and no disk helper, no
    // /dev/fuse or loop device, the kernel without the driver, a tool missing, the mount
    // refused); `whyNot` then says why. A caller who is not root gets the disk from the helper
    // that HALDRIN_DISK_HELPER names, through sudo (the test machines of scripts/vm have one).
    static std::unique_ptr<RemovableDisk> Mount(const DiskMount& how, std::string& whyNot,
                                                unsigned megabytes = 64);
    // A disk that says it holds `megabytes` (even) but keeps only the lower half of them: its
    // upper half is mapped onto its lower half (the device mapper), as a fake-capacity stick
    // wraps writes around. Made only by the disk helper (the test machines of scripts/vm); as
    // elsewhere nothing, saying why, where it cannot be made.
    static std::unique_ptr<RemovableDisk> MountFakeCapacity(const DiskMount& how,
                                                            std::string& whyNot,
                                                            unsigned megabytes);
    ~RemovableDisk();
    RemovableDisk(const RemovableDisk&) = delete;
    RemovableDisk& operator=(const RemovableDisk&) = delete;

    // Unmounts the disk and mounts it again from the same device, the way it was mounted, so
    // that what is read afterwards comes from the disk, not from what the kernel kept of it (a
    // FUSE driver's attributes are cached for a while); a disk of the disk helper is mounted
    // again by the helper. False, saying why, where that fails.
    bool Remount(std::string& whyNot);

    // The mount point.
    const std::string& root() const noexcept { return root_; }
    // root()/relative.
    std::string path(const std::string& relative) const;
    const DiskMount& how() const noexcept { return how_; }
    // The image file behind the loop device.
    const std::string& image() const noexcept { return image_; }

  private:
    RemovableDisk(DiskMount how, std::string folder);
    static std::unique_ptr<RemovableDisk> OnShare(const DiskMount& how, std::string& whyNot);
    static std::unique_ptr<RemovableDisk> MountThroughHelper(const DiskMount& how,
                                                             std::string& whyNot,
                                                             unsigned megabytes,
                                                             const std::string& command);
    void Unmount() noexcept;
    // Mounts the loop device on the mount point; false, saying why, where that fails.
    bool MountLoop(std::string& whyNot);
    // Undoes the mount, leaving the loop device attached.
    void UnmountFolder() noexcept;

    DiskMount how_;
    std::string folder_;  // holds the image and the mount point
    std::string image_;
    std::string loop_;
    std::string root_;
    bool mounted_ = false;
    bool throughHelper_ = false;  // made and mounted by the root helper, undone by it
    bool onShare_ = false;        // a folder on a share mounted before the tests
};

}  // namespace haldrin::testing
