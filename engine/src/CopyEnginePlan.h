#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "haldrin/engine/CopyEngine.h"
#include "haldrin/base/FolderEntries.h"

// The first half of a copy run: everything is looked at and checked, nothing is written.
namespace haldrin::engine {

// A folder of the source and its counterpart at the destination.
struct FolderWork {
    std::string source;
    std::string destination;
    // False only for the destination root, which receives entries but is not itself a copy.
    bool copied = false;
    // Missing at the destination: made by the run.
    bool create = false;
    // What the source folder has, for the copy once its contents are done.
    mode_t sourceMode = 0;
    timespec sourceTimes[2] = {};  // access, modification
    // What the destination folder has when it exists already.
    mode_t destinationMode = 0;
    uid_t destinationOwner = 0;
    // The device the destination folder lies on (inherited when the folder is created).
    dev_t destinationDevice = 0;
    // False on a file system that has no permission bits to set (FAT, exFAT): its modes come
    // from how it is mounted, and setting one is refused.
    bool keepsModes = true;
};

enum class AtDestination {
    Nothing,    // no entry of that name
    Replace,    // an entry that is to be replaced
    MaybeSame,  // size, time and mode match the source: compare the bytes before replacing
};

struct FileWork {
    std::size_t folder;  // index into Plan::folders
    std::string name;
    EntryType type;  // File or Symlink
    AtDestination existing;
};

struct Plan {
    // Every folder appears after its parent.
    std::vector<FolderWork> folders;
    std::vector<FileWork> files;
};

// Walks the source, looks at every destination counterpart and checks that the copy can be made
// without harm. Throws Failure for a missing or non-folder destination, a destination that is or
// lies inside what is copied, a file that would be copied onto itself, a clash of a folder with
// a non-folder, an entry that is neither file, folder nor symbolic link, an existing file when
// `overwrite` is false, and a pattern that matches nothing.
Plan MakePlan(CopyKind kind, const std::string& sourceFolder, const NameFilter& matches,
              const std::string& destination, bool overwrite);

// Whether an existing destination entry may already be the source's copy: same type, mode bits,
// size and modification time. Only the bytes can tell for sure.
bool LooksSame(const struct stat& source, const struct stat& destination);

}  // namespace haldrin::engine
