#pragma once

#include <string>
#include <vector>

// What a copy run needs of the file system: a folder's names, whether two paths name one folder,
// and the copy of a folder's entries of one kind. Every operation throws Failure when it cannot
// do what it says.

namespace haldrin::core {

// The entries of a folder that one copy call takes.
enum class EntryKind {
    Folders,  // the real folders, each with all that lies under it
    Files,    // every other entry: files, and symbolic links, even to folders
};

// The names lying directly in a folder, each list in listing order (ListingLess).
struct Listing {
    std::vector<std::string> Folders;  // the real folders
    std::vector<std::string> Files;    // everything else; a symbolic link to a folder is a file
};

// Which copy calls follow a PrepareCopy.
struct CopyKinds {
    bool Folders = false;
    bool Files = false;
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // The names in `folder`; fails when it names no folder.
    virtual Listing List(const std::string& folder) = 0;

    // Whether `a` and `b` name one and the same folder, however each is spelled (extra
    // separators, "." or "..", symbolic links on the way, other letter case on a disk that
    // does not tell letter case apart). False when they name different
    // entries or the same entry that is no folder; fails when either names nothing.
    virtual bool IsSameFolder(const std::string& a, const std::string& b) = 0;

    // Before the copy calls of a run: finds everything that Copy(Folders, ...) and then
    // Copy(Files, ...) with these arguments would refuse, for the kinds in `kinds`, and fails
    // with it now, before either call writes anything. The copy calls that follow with these
    // same arguments copy what was looked at here.
    virtual void PrepareCopy(const std::string& source, const std::string& destination,
                             bool overwrite, CopyKinds kinds) = 0;

    // Copies the entries of kind `kind` in the folder `source` into the existing folder
    // `destination`: folders with all that lies under them, merged into folders of the same
    // name. With `overwrite`, files of the same name are replaced. Deletes nothing. Returns once
    // what it wrote is on the device.
    virtual void Copy(EntryKind kind, const std::string& source, const std::string& destination,
                      bool overwrite) = 0;
};

}  // namespace haldrin::core
