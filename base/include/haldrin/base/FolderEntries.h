#pragma once

#include <sys/types.h>
#ifndef _WIN32
#include <dirent.h>
#endif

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

#ifdef _WIN32
// On Windows a mode is made from the entry's attributes: the type bits S_IFDIR, S_IFREG or
// kLinkMode (a symbolic link or a junction), and the permission bits 0444, with 0222 unless the
// entry is read-only. Windows has no other kinds of entry in a folder.
inline constexpr mode_t kLinkMode = 0xA000;

// An open folder being listed: its handle and how far the listing has come.
struct FolderStream;
struct FolderCloser {
    void operator()(FolderStream* dir) const noexcept;
};
#else
using FolderStream = DIR;
struct FolderCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
#endif
using FolderHandle = std::unique_ptr<FolderStream, FolderCloser>;

EntryType Classify(mode_t mode) noexcept;

// Opens a folder for listing; with followLink false, a symbolic link in its place is refused.
// Throws Failure when it cannot.
FolderHandle OpenFolder(const std::string& path, bool followLink = true);

enum class EntryModes {
    Full,      // every entry's whole st_mode, from an lstat each
    TypeOnly,  // only the type bits, from the folder's own record where it keeps one: no stat
};

// Everything lying directly in the open folder `dir` (named `path` in failures), not "." or
// "..", classified without following links, in the order the folder yields them. Throws Failure.
std::vector<DirEntry> ReadFolder(FolderStream* dir, const std::string& path,
                                 EntryModes modes = EntryModes::Full);

// Everything in the open folder `fd` (named `path` in failures), in byte order, with only the
// type bits of each mode (EntryModes::TypeOnly), so that a copy run plans, and with one worker
// copies, in the same order every time. `fd` stays open. On Windows `fd` is a C run-time
// descriptor of the folder's handle (_open_osfhandle), listed from its start. Throws Failure.
std::vector<DirEntry> SortedEntries(int fd, const std::string& path);

}  // namespace haldrin
