#pragma once

#include <string>
#include <vector>

// Windows only: the drives of the machine, for the folder dialog's drive list.
namespace haldrin::platform {

struct Drive {
    std::string Root;  // "C:\"
    std::string Name;  // the volume's name; empty where it has none or cannot be read
};

// Every logical drive (GetLogicalDriveStringsW), in drive-letter order, each with its volume's
// name where GetVolumeInformationW gives one. A drive without a medium is listed, unnamed,
// without Windows asking for the medium.
std::vector<Drive> LogicalDrives();

// The current folder (GetCurrentDirectoryW), in the plain folder form; empty where it cannot be
// read.
std::string CurrentFolder();

// The root of the current folder's drive ("C:\") or share ("\\server\share"): the drive the
// drive list opens on. Empty where the current folder cannot be read.
std::string CurrentDrive();

}  // namespace haldrin::platform
