#pragma once

#include <memory>
#include <string>
#include <vector>

// The file-system operations a copy run uses, shaped like a scripting file-system object:
// folders yield their subfolders and files, and two copy calls take a source pattern whose last
// component holds wildcards ("*", or "*.*", which matches every name).
//
// Every operation throws Failure when it cannot do what it says.

namespace haldrin::core {

class FileSystemItem {
  public:
    virtual ~FileSystemItem() = default;
    // The item's name without its path.
    virtual std::string Name() const = 0;
};

using ItemList = std::vector<std::unique_ptr<FileSystemItem>>;

class Folder {
  public:
    virtual ~Folder() = default;
    // Everything lying directly in the folder, in listing order: names compared after
    // upper-casing ASCII letters, ties broken by plain byte order.
    // SubFolders yields the real folders; Files yields every other entry (a symbolic link,
    // even one to a folder, is a file here).
    virtual ItemList SubFolders() = 0;
    virtual ItemList Files() = 0;
};

class FileSystemObject {
  public:
    virtual ~FileSystemObject() = default;

    // The folder that `path` names; fails when it names none.
    virtual std::unique_ptr<Folder> GetFolder(const std::string& path) = 0;

    // Whether `a` and `b` name one and the same folder, however each is spelled (extra
    // separators, "." or "..", symbolic links on the way, other letter case on a disk that
    // does not tell letter case apart). False when they name different
    // entries or the same entry that is no folder; fails when either names nothing.
    virtual bool IsSameFolder(const std::string& a, const std::string& b) = 0;

    // Before the copy calls of a run: finds everything that CopyFolder(folders, destination,
    // overwrite) and then CopyFile(files, destination, overwrite) would refuse, and fails with it
    // now, before either call writes anything. An empty pattern stands for a call that will not
    // be made. The copy calls that follow with these same arguments copy what was looked at here.
    virtual void PrepareCopy(const std::string& folders, const std::string& files,
                             const std::string& destination, bool overwrite) = 0;

    // Copies every folder matching `source` (a pattern) with all that lies under it into the
    // existing folder `destination`, merging into folders of the same name and, with
    // `overwrite`, replacing files of the same name. Deletes nothing. Returns once what it
    // wrote is on the device.
    virtual void CopyFolder(const std::string& source, const std::string& destination,
                            bool overwrite) = 0;

    // Copies every file matching `source` (a pattern) into the existing folder `destination`,
    // with `overwrite` replacing files of the same name. Returns once what it wrote is on the
    // device.
    virtual void CopyFile(const std::string& source, const std::string& destination,
                          bool overwrite) = 0;
};

// Makes the one file-system object of a copy run.
class FileSystemFactory {
  public:
    virtual ~FileSystemFactory() = default;
    virtual std::unique_ptr<FileSystemObject> Create() = 0;
};

}  // namespace haldrin::core
