#include "haldrin/ui/DriveList.h"

#include <QFileInfo>
#include <QSignalBlocker>
#include <QStorageInfo>
#include <algorithm>

#include "haldrin/base/Path.h"
#include "haldrin/core/ListingOrder.h"
#include "haldrin/platform/Listing.h"
#ifdef _WIN32
#include "haldrin/platform/Drives.h"
#endif
#include "haldrin/ui/Controls.h"

namespace haldrin::ui {
namespace {

// A volume at "/media/usb" named BACKUP reads "/media/usb  [BACKUP]"; an unnamed one shows its
// path alone.
QString entryText(const Volume& volume) {
    QString text = toQt(volume.rootPath);
    if (!volume.name.empty()) text += QStringLiteral("  [") + toQt(volume.name) + QChar(']');
    return text;
}

}  // namespace

bool isUserVolume(std::string_view rootPath, std::string_view fileSystemType) {
    // File systems through which the kernel exposes its own state; they are refused wherever they
    // are mounted.
    static constexpr std::string_view kKernelTypes[] = {
        "autofs",     "binfmt_misc", "bpf",      "cgroup",   "cgroup2", "configfs",
        "debugfs",    "devpts",      "devtmpfs", "efivarfs", "fusectl", "hugetlbfs",
        "mqueue",     "nsfs",        "proc",     "pstore",   "rootfs",  "rpc_pipefs",
        "securityfs", "selinuxfs",   "sysfs",    "tracefs",
    };
    if (std::find(std::begin(kKernelTypes), std::end(kKernelTypes), fileSystemType) !=
        std::end(kKernelTypes)) {
        return false;
    }
    for (std::string_view kernel : {"/proc", "/sys", "/dev"}) {
        if (path::IsSameOrInside(rootPath, kernel)) return false;
    }
    // Where the system keeps its run-time state in memory, and snap packages' images.
    if (fileSystemType == "tmpfs") {
        // Both type and place must match: a tmpfs on "/tmp" is still offered, and so is a disk
        // mounted below "/run".
        for (std::string_view state : {"/run", "/var/run", "/var/lock"}) {
            if (path::IsSameOrInside(rootPath, state)) return false;
        }
    }
    return fileSystemType != "squashfs" || !path::IsSameOrInside(rootPath, "/snap");
}

std::vector<Volume> userVolumes(const std::vector<Mount>& mounts) {
    std::vector<Volume> volumes{{"/", ""}};
    for (const Mount& mount : mounts) {
        if (!mount.ready || !mount.isFolder) continue;
        if (!isUserVolume(mount.rootPath, mount.fileSystemType)) continue;
        const auto seen = std::find_if(volumes.begin(), volumes.end(), [&](const Volume& v) {
            return v.rootPath == mount.rootPath;
        });
        if (seen == volumes.end()) {
            volumes.push_back({mount.rootPath, mount.name});
        } else if (seen->name.empty()) {
            seen->name = mount.name;  // "/" is offered unnamed until its mount names it
        }
    }
    // "/" sorts before every other absolute path, so it stays first.
    std::sort(volumes.begin(), volumes.end(), [](const Volume& a, const Volume& b) {
        return core::ListingLess(a.rootPath, b.rootPath);
    });
    return volumes;
}

#ifdef _WIN32
// On Windows the drives are the logical drives, in drive-letter order, which is the listing
// order of their roots.
std::vector<Volume> mountedVolumes() {
    std::vector<Volume> volumes;
    for (platform::Drive& drive : platform::LogicalDrives()) {
        volumes.push_back({std::move(drive.Root), std::move(drive.Name)});
    }
    return volumes;
}
#else
std::vector<Volume> mountedVolumes() {
    std::vector<Mount> mounts;
    for (const QStorageInfo& storage : QStorageInfo::mountedVolumes()) {
        mounts.push_back({fromQt(storage.rootPath()), storage.fileSystemType().toStdString(),
                          fromQt(storage.name()), storage.isValid() && storage.isReady(),
                          QFileInfo(storage.rootPath()).isDir()});
    }
    return userVolumes(mounts);
}
#endif

// The longest matching root wins, as mounts nest: with "/" and "/home", the path "/home/me"
// matches both and gets the index of "/home". Returns volumes.size() when no volume holds the
// path.
std::size_t indexOfVolumeHolding(const std::vector<Volume>& volumes, const std::string& path) {
    std::size_t best = volumes.size();
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        if (!path::IsSameOrInside(path, volumes[i].rootPath)) continue;
        if (best == volumes.size() || volumes[i].rootPath.size() > volumes[best].rootPath.size()) {
            best = i;
        }
    }
    return best;
}

DriveList::DriveList(std::vector<Volume> volumes, const std::string& startFolder, QWidget* parent)
    : QComboBox(parent), volumes_(std::move(volumes)) {
    setEditable(false);
    for (const Volume& volume : volumes_) addItem(entryText(volume));
    showDriveOf(startFolder);
    // Connected after the rows are filled and the start row is selected, so building the list does
    // not announce a drive.
    connect(this, &QComboBox::currentIndexChanged, this, &DriveList::driveChosen);
}

std::string DriveList::drive() const {
    const int index = currentIndex();
    // The index is -1 when no row is selected, as in an empty list; the answer is then an empty
    // string.
    if (index < 0 || static_cast<std::size_t>(index) >= volumes_.size()) return {};
    return volumes_[static_cast<std::size_t>(index)].rootPath;
}

void DriveList::showDriveOf(const std::string& path) {
    const std::size_t index = indexOfVolumeHolding(volumes_, path);
    if (index == volumes_.size()) return;
    // Without the blocker the change of row would emit driveChosen, and the folder dialog would
    // open the volume's root in place of the folder it shows.
    const QSignalBlocker quiet(this);
    setCurrentIndex(static_cast<int>(index));
}

}  // namespace haldrin::ui
