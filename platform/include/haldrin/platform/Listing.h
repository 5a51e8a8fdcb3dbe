#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <memory>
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
    mode_t mode;  // st_mode from lstat, or only its type bits (see EntryModes)
};

struct FolderCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using FolderHandle = std::unique_ptr<DIR, FolderCloser>;

// Opens a folder for listing; with followLink false, a symbolic link in its place is refused.
// Throws Failure when it cannot.
FolderHandle OpenFolder(const std::string& path, bool followLink = true);

enum class EntryModes {
    Full,      // every entry's whole st_mode, from an lstat each
    TypeOnly,  // only the type bits, from the folder's own record where it keeps one: no stat
};

// Everything lying directly in the open folder `dir` (named `path` in failures), not "." or
// "..", classified without following links, in listing order. Throws Failure.
std::vector<DirEntry> ListOpenFolder(DIR* dir, const std::string& path,
                                     EntryModes modes = EntryModes::Full);

// The same for the folder at `folder`, with full modes.
std::vector<DirEntry> ListFolder(const std::string& folder);

// Whether `name` matches the wildcard pattern (`*` any run, `?` one character). "*.*" matches
// every name, with or without a full stop, as on the platform these patterns come from.
bool MatchesPattern(std::string_view pattern, std::string_view name) noexcept;

}  // namespace haldrin::platform
