#pragma once

#include <string>

#include "Plan.h"
#include "haldrin/engine/CopyEngine.h"

// The first half of a copy run: everything is looked at and checked, nothing is written.
namespace haldrin::engine {

// Which entries of the source folder a plan takes.
struct Selection {
    NameFilter folders;  // the folders it takes; empty: none
    NameFilter files;    // the other entries it takes; empty: none
    // Entries whose names must fit beside those taken, though they are not copied: a run that
    // copies the other kind in a call of its own has them meet on the disk.
    NameFilter alsoNamed;
};

// Walks the source, looks at every destination counterpart and checks that the copy can be made
// without harm. Throws Failure for a missing or non-folder destination, a destination that is or
// lies inside what is copied, a file that would be copied onto itself, a clash of a folder with
// a non-folder, an entry that is neither file, folder nor symbolic link, a file that cannot be
// read, an existing file when `overwrite` is false, a name the destination's disk cannot hold or
// two names it holds as one, a symbolic link or a file too large for the disk, a copy that
// cannot fit in the disk's free space, and a selection that takes no entry of the folder.
// The files of the source folder itself come first in Plan::files.
Plan MakePlan(const std::string& sourceFolder, const Selection& selection,
              const std::string& destination, bool overwrite);

// The plan of one kind: the entries of `kind` that `matches` accepts. The names of the other
// kind that it accepts are checked beside them, since a copy of that kind meets them there.
Plan MakePlan(CopyKind kind, const std::string& sourceFolder, const NameFilter& matches,
              const std::string& destination, bool overwrite);

}  // namespace haldrin::engine
