#include "haldrin/ui/DriveList.h"

#include <QFileInfo>
#include <QSignalBlocker>
#include <QStorageInfo>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "haldrin/core/ListingOrder.h"
#include "haldrin/platform/Listing.h"
#include "haldrin/ui/Controls.h"

namespace haldrin::ui {
namespace {

bool IsUnder(std::string_view path, std::string_view root) {
    if (root == "/") return !path.empty() && path.front() == '/';
    if (path.substr(0, root.size()) != root) return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

QString EntryText(const Volume& volume) {
    QString text = ToQt(volume.rootPath);
    if (!volume.name.empty()) text += QStringLiteral("  [") + ToQt(volume.name) + QChar(']');
    return text;
}

std::string CurrentDirectory() {
    std::error_code error;
    const auto current = std::filesystem::current_path(error);
    return error ? std::string("/") : current.string();
}

}  // namespace

bool IsUserVolume(std::string_view rootPath, std::string_view fileSystemType) {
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
        if (IsUnder(rootPath, kernel)) return false;
    }
    // Where the system keeps its run-time state in memory, and snap packages' images.
    if (fileSystemType == "tmpfs") {
        for (std::string_view state : {"/run", "/var/run", "/var/lock"}) {
            if (IsUnder(rootPath, state)) return false;
        }
    }
    if (fileSystemType == "squashfs" && IsUnder(rootPath, "/snap")) return false;
    return true;
}

std::vector<Volume> MountedVolumes() {
    std::vector<Volume> volumes;
    for (const QStorageInfo& storage : QStorageInfo::mountedVolumes()) {
        if (!storage.isValid() || !storage.isReady()) continue;
        const std::string root = FromQt(storage.rootPath());
        if (!IsUserVolume(root, storage.fileSystemType().toStdString())) continue;
        if (!QFileInfo(storage.rootPath()).isDir()) continue;  // a single file bound in place
        const bool seen = std::any_of(volumes.begin(), volumes.end(),
                                      [&](const Volume& v) { return v.rootPath == root; });
        if (!seen) volumes.push_back({root, FromQt(storage.name())});
    }
    std::sort(volumes.begin(), volumes.end(), [](const Volume& a, const Volume& b) {
        return core::ListingLess(a.rootPath, b.rootPath);
    });
    return volumes;
}

std::size_t IndexOfVolumeHolding(const std::vector<Volume>& volumes, const std::string& path) {
    std::size_t best = volumes.size();
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        if (!IsUnder(path, volumes[i].rootPath)) continue;
        if (best == volumes.size() || volumes[i].rootPath.size() > volumes[best].rootPath.size()) {
            best = i;
        }
    }
    return best;
}

DriveList::DriveList(std::vector<Volume> volumes, QWidget* parent)
    : QComboBox(parent), volumes_(std::move(volumes)) {
    setEditable(false);
    for (const Volume& volume : volumes_) addItem(EntryText(volume));
    ShowDriveOf(CurrentDirectory());
    connect(this, &QComboBox::currentIndexChanged, this, &DriveList::Change);
}

std::string DriveList::Drive() const {
    const int index = currentIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= volumes_.size()) return {};
    return volumes_[static_cast<std::size_t>(index)].rootPath;
}

void DriveList::ShowDriveOf(const std::string& path) {
    const std::size_t index = IndexOfVolumeHolding(volumes_, path);
    if (index == volumes_.size()) return;
    const QSignalBlocker quiet(this);
    setCurrentIndex(static_cast<int>(index));
}

}  // namespace haldrin::ui
