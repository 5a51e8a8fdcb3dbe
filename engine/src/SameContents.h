#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

// Telling whether a destination file already is the source's copy.
namespace haldrin::engine {

// Whether an existing destination entry may already be the source's copy: same type, mode bits,
// size and modification time. Only the bytes can tell for sure.
bool LooksSame(const struct stat& source, const struct stat& destination);

// Whether the entry `name` in the open folder `folder` is a file with the same size, time, mode
// and bytes as the open source file `source` (described by `sourceStat`). An unreadable or
// vanished destination is not the same. Throws Failure (naming `path`) when it is the source
// file itself. `buffer` is scratch space, split in two.
bool SameContents(int source, const struct stat& sourceStat, int folder, const std::string& name,
                  const std::string& path, std::vector<char>& buffer);

}  // namespace haldrin::engine
