#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace haldrin::platform {

// The one listing order of the program, the same on every platform and file system: names
// compared after upper-casing ASCII letters, ties broken by plain byte order (which for UTF-8
// is code-point order).
bool ListingLess(std::string_view a, std::string_view b) noexcept;

enum class EntryType { Folder, File, Symlink, Special };

struct DirEntry {
    std::string name;
    EntryType type;
    mode_t mode;  // st_mode from lstat
};

// Everything lying directly in `folder` (not "." or ".."), each classified by lstat, in
// listing order. Throws Failure when the folder cannot be read.
std::vector<DirEntry> ListFolder(const std::string& folder);

// Whether `name` matches the wildcard pattern (`*` any run, `?` one character). "*.*" matches
// every name, with or without a full stop, as on the platform these patterns come from.
bool MatchesPattern(std::string_view pattern, std::string_view name) noexcept;

}  // namespace haldrin::platform
