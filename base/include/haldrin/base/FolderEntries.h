#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

// Reading what lies directly in a folder, without following links.
namespace haldrin {

enum class EntryType { Folder, File, Symlink, Special };

struct DirEntry {
    std::string name;
    EntryType type;
    mode_t mode;  // st_mode from lstat, or only its type bits (see EntryModes)
};

EntryType Classify(mode_t mode) noexcept;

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
// "..", classified without following links, in the order the folder yields them. Throws Failure.
std::vector<DirEntry> ReadFolder(DIR* dir, const std::string& path,
                                 EntryModes modes = EntryModes::Full);

// Everything in the open folder `fd` (named `path` in failures), in byte order, with only the
// type bits of each mode (EntryModes::TypeOnly), so that a copy run plans, and with one worker
// copies, in the same order every time. `fd` stays open. Throws Failure.
std::vector<DirEntry> SortedEntries(int fd, const std::string& path);

}  // namespace haldrin
