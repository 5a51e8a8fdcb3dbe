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

// One line of the system's mount table, as the drive list judges it.
struct Mount {
    std::string rootPath;
    std::string fileSystemType;
    std::string name;
    bool ready = true;     // valid and ready to be read
    bool isFolder = true;  // false for a single file bound in place
};

// Whether a mount is one the user keeps files on, judged by where it is mounted and its type:
// kernel and memory file systems (proc, sysfs, cgroup, tmpfs under /run ...) are not.
bool isUserVolume(std::string_view rootPath, std::string_view fileSystemType);

// The drive list's entries from a mount table: the ready user volumes that are folders, each
// root once, in listing order, and always "/" first, mounted or not (a chroot or a container may
// have no mount there).
std::vector<Volume> userVolumes(const std::vector<Mount>& mounts);

// userVolumes of this machine's mount table.
std::vector<Volume> mountedVolumes();

// The index of the volume whose root holds `path` (an absolute path, compared by whole
// components; the deepest root wins), or volumes.size() if none does.
std::size_t indexOfVolumeHolding(const std::vector<Volume>& volumes, const std::string& path);

// The drive list: a drop-down list of volumes that cannot be edited. It opens on the volume that
// holds the folder it is given and raises driveChosen whenever the user picks another one.
class DriveList : public QComboBox {
    Q_OBJECT

  public:
    // Opens on the volume that holds `startFolder`, an absolute path.
    DriveList(std::vector<Volume> volumes, const std::string& startFolder,
              QWidget* parent = nullptr);

    // The selected volume's root, a path the directory list opens; empty with no volumes.
    std::string drive() const;

    // Selects the volume that holds `path` without raising driveChosen.
    void showDriveOf(const std::string& path);

  signals:
    void driveChosen();

  private:
    std::vector<Volume> volumes_;
};

}  // namespace haldrin::ui
