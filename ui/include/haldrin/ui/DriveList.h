#pragma once

#include <QComboBox>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace haldrin::ui {

// One entry of the drive list: a mounted volume, named by the folder it is mounted on.
struct Volume {
    std::string rootPath;
    std::string name;  // the volume's label; may be empty
};

// Whether a mount is one the user keeps files on, judged by where it is mounted and its type:
// kernel and memory file systems (proc, sysfs, cgroup, tmpfs under /run ...) are not.
bool IsUserVolume(std::string_view rootPath, std::string_view fileSystemType);

// The mounted volumes that are valid, ready, user volumes and folders, "/" first.
std::vector<Volume> MountedVolumes();

// The index of the volume whose root holds `path` (an absolute path, compared by whole
// components; the deepest root wins), or volumes.size() if none does.
std::size_t IndexOfVolumeHolding(const std::vector<Volume>& volumes, const std::string& path);

// The drive list: a drop-down list of volumes that cannot be edited. It opens on the volume that
// holds the current directory and raises Change whenever the user picks another one.
class DriveList : public QComboBox {
    Q_OBJECT

  public:
    explicit DriveList(std::vector<Volume> volumes, QWidget* parent = nullptr);

    // The selected volume's root, a path the directory list opens; empty with no volumes.
    std::string Drive() const;

    // Selects the volume that holds `path` without raising Change.
    void ShowDriveOf(const std::string& path);

  signals:
    void Change();

  private:
    std::vector<Volume> volumes_;
};

}  // namespace haldrin::ui
