#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "DiskRules.h"

// Telling whether a destination file already is the source's copy.
namespace haldrin::engine {

// The time `time` as a disk that keeps times in steps of `step` nanoseconds holds it: rounded
// down to the step, as every driver measured does (also before 1970).
timespec TimeAsHeld(const timespec& time, std::int64_t step);

// Whether an existing destination entry may already be the source's copy on a disk of `rules`:
// same type and size, the modification time the copy gave it as the disk holds it, and the
// permission bits the copy leaves there (all of them where the disk keeps them; where it keeps
// only the read-only attribute, whether the file is read-only; none where every file shows the
// mount's). Only the bytes can tell for sure.
bool LooksSame(const struct stat& source, const struct stat& destination, const DiskRules& rules);

// Whether the entry `name` in the open folder `folder` is a file that LooksSame as the open
// source file `source` (described by `sourceStat`) with the same bytes. An unreadable or
// vanished destination is not the same. Throws Failure (naming `path`) when it is the source
// file itself. `buffer` is scratch space, split in two.
bool SameContents(int source, const struct stat& sourceStat, int folder, const std::string& name,
                  const std::string& path, const DiskRules& rules, std::vector<char>& buffer);

}  // namespace haldrin::engine
