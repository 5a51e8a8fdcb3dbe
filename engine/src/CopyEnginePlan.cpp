/*
 * Walks the chosen part of a source tree and lays out the work as a Plan: a list of folders in
 * which each parent stands before its children, and a list of files that point to their folder by
 * index. MakePlan checks the two root folders, enters them as folder 0 and hands each chosen entry
 * to a Planner, which goes down depth first and appends to that same Plan. Clashes with what
 * already lies in the destination throw during the walk. The walk also gathers folder identities,
 * and the last check against them has to wait until it has ended.
 */
#include "CopyEnginePlan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "DiskRules.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/Path.h"

namespace haldrin::engine {
namespace {

using FileId = std::pair<dev_t, ino_t>;

// An inode number is unique only within its device, so both are needed to tell whether two paths
// reach the same thing.
FileId IdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::error_code Errno(int code) { return {code, std::generic_category()}; }

// The folder must exist and be one; a symbolic link to a folder is followed.
struct stat StatFolder(const std::string& operation, const std::string& path) {
    if (path.empty()) throw Failure(operation, path, Errno(ENOENT));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) ThrowErrno(operation, path);
    if (!S_ISDIR(st.st_mode)) throw Failure(operation, path, Errno(ENOTDIR));
    return st;
}

std::string Canonical(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so free has to release it,
    // also when copying it into the string throws.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                           &std::free);
    if (!real) ThrowErrno("resolve the path", path);
    return real.get();
}

// In byte order, so that a run plans, and with one worker copies, in the same order every time.
std::vector<DirEntry> SortedEntries(DIR* dir, const std::string& path) {
    std::vector<DirEntry> entries = ReadFolder(dir, path, EntryModes::TypeOnly);
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

bool KeepsModes(const std::string& folder) { return RulesOfFolder(folder).keepsModes; }

std::string DescribeSpecial(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "of an unknown type";
}

// Holds what one walk has to remember across folders. The plan belongs to the caller, must outlive
// the planner and grows during the walk, so folders are passed around by index and not by
// reference.
class Planner {
  public:
    Planner(bool overwrite, Plan& plan) : overwrite_(overwrite), plan_(plan) {}

    // Call this for the root before the first AddEntry: the root does not pass through AddFolder,
    // so a mount of it inside its own tree would otherwise not be noticed.
    void AddSourceFolder(const struct stat& st) { sourceFolders_.insert(IdOf(st)); }

    void AddEntry(std::size_t parent, const DirEntry& entry) {
        switch (entry.type) {
            case EntryType::Folder:
                AddFolder(parent, entry.name);
                return;
            case EntryType::File:
            case EntryType::Symlink:
                AddFile(parent, entry);
                return;
            case EntryType::Special:
                break;
        }
        throw Failure("copy", path::Join(plan_.folders[parent].source, entry.name),
                      "it is " + DescribeSpecial(entry.mode) +
                          ", which is neither a file, a folder nor a symbolic link");
    }

    // Writing into a folder of the source would change what is being copied; a bind mount or a
    // second path to the same folder gives itself away by its device and inode.
    void CheckDestinationOutsideSource(const struct stat& root, const std::string& destination) {
        if (sourceFolders_.count(IdOf(root)) != 0) {
            throw Failure("copy into", destination,
                          "the destination is a folder being copied, reached by another path");
        }
        // Only destination folders that already exist are listed here; one still to be created has
        // no inode yet and so cannot be a source folder.
        for (const auto& [id, path] : mergedFolders_) {
            if (sourceFolders_.count(id) != 0) {
                throw Failure("copy into", path,
                              "this destination folder is a folder being copied, reached by "
                              "another path");
            }
        }
    }

    const DiskRules& RulesFor(const FolderWork& folder) {
        // Looked up once for each device: the first folder asked about answers for the others on
        // it. The returned reference stays valid because a std::map does not move its elements on
        // insertion.
        auto at = rules_.find(folder.destinationDevice);
        if (at == rules_.end()) {
            at = rules_.emplace(folder.destinationDevice, RulesOfFolder(folder.destination)).first;
        }
        return at->second;
    }

    static std::vector<std::string> NamesOf(const std::vector<DirEntry>& entries) {
        std::vector<std::string> names;
        for (const DirEntry& entry : entries) names.push_back(entry.name);
        return names;
    }

  private:
    // Takes everything below the folder, since name filters apply only to the top level. With
    // folders a (holding x) and b in the root, the indexes become a 1, x 2 and b 3.
    void AddFolder(std::size_t parent, const std::string& name) {
        FolderWork folder;
        folder.source = path::Join(plan_.folders[parent].source, name);
        folder.destination = path::Join(plan_.folders[parent].destination, name);
        folder.copied = true;
        folder.destinationDevice = plan_.folders[parent].destinationDevice;
        folder.keepsModes = plan_.folders[parent].keepsModes;
        const bool parentCreated = plan_.folders[parent].create;

        // Not following a link: a folder that became one since it was listed is not entered.
        // Closed before going down, so that a deep tree does not use up the open files.
        struct stat src {};
        std::vector<DirEntry> children;
        {
            const FolderHandle dir = OpenFolder(folder.source, false);
            // Asked of the open handle, so the mode and times belong to the very folder that is
            // listed, and asked before listing, which may itself change the access time.
            if (::fstat(::dirfd(dir.get()), &src) != 0) {
                ThrowErrno("list the folder", folder.source);
            }
            children = SortedEntries(dir.get(), folder.source);
        }
        CheckNamesFit(NamesOf(children), folder.source, folder.destination, RulesFor(folder));
        // Entered before going down, so a tree that contains itself stops here instead of
        // recursing on.
        if (!sourceFolders_.insert(IdOf(src)).second) {
            throw Failure("copy", folder.source,
                          "the folder is reached a second time (a mount inside the tree)");
        }
        folder.sourceMode = src.st_mode;
        folder.sourceTimes[0] = src.st_atim;
        folder.sourceTimes[1] = src.st_mtim;

        struct stat dst {};
        // Nothing can exist yet below a folder that is still to be created, so the disk is not
        // asked.
        if (parentCreated) {
            folder.create = true;
        } else if (::lstat(folder.destination.c_str(), &dst) == 0) {
            if (!S_ISDIR(dst.st_mode)) {
                throw Failure("copy the folder " + folder.source + " onto", folder.destination,
                              "a file or symbolic link of that name is in the way");
            }
            folder.destinationMode = dst.st_mode;
            folder.destinationOwner = dst.st_uid;
            // Another file system is mounted here; the folders below take over its device and mode
            // handling from this entry.
            if (dst.st_dev != folder.destinationDevice) {
                folder.destinationDevice = dst.st_dev;
                folder.keepsModes = KeepsModes(folder.destination);
            }
            mergedFolders_.emplace_back(IdOf(dst), folder.destination);
        } else if (errno == ENOENT) {
            folder.create = true;
        } else {
            ThrowErrno("look at", folder.destination);
        }

        // Pushed before its children, which need its index. Each push may move the vector's
        // elements, so no reference to a folder is kept across the recursion.
        plan_.folders.push_back(std::move(folder));
        const std::size_t index = plan_.folders.size() - 1;
        for (const DirEntry& child : children) AddEntry(index, child);
    }

    void AddFile(std::size_t parent, const DirEntry& entry) {
        const FolderWork& folder = plan_.folders[parent];
        FileWork work{parent, entry.name, entry.type, AtDestination::Nothing};
        // In a folder still to be created no name can be taken, so the work stays at Nothing
        // without a look at the disk.
        if (!folder.create) {
            const std::string source = path::Join(folder.source, entry.name);
            const std::string destination = path::Join(folder.destination, entry.name);
            struct stat dst {};
            if (::lstat(destination.c_str(), &dst) == 0) {
                if (S_ISDIR(dst.st_mode)) {
                    throw Failure("copy the file " + source + " onto", destination,
                                  "a folder of that name is in the way");
                }
                if (!overwrite_) throw Failure("copy onto", destination, Errno(EEXIST));
                struct stat src {};
                if (::lstat(source.c_str(), &src) != 0) ThrowErrno("copy", source);
                // Catches a hard link to the source as well. A symbolic link at the destination
                // has an inode of its own and passes; the link itself is then replaced, not what
                // it points to.
                if (IdOf(src) == IdOf(dst)) {
                    throw Failure("copy " + source + " onto", destination,
                                  "it is the same file; the copy would destroy it");
                }
                // Only a first guess from size, time and mode; the bytes are compared when the
                // file's turn to be copied comes.
                work.existing =
                    LooksSame(src, dst) ? AtDestination::MaybeSame : AtDestination::Replace;
            } else if (errno != ENOENT) {
                ThrowErrno("look at", destination);
            }
        }
        plan_.files.push_back(std::move(work));
    }

    bool overwrite_;
    Plan& plan_;
    // The root and each folder walked so far.
    std::set<FileId> sourceFolders_;
    // The path is kept beside the identity only to name the folder in a failure.
    std::vector<std::pair<FileId, std::string>> mergedFolders_;
    std::map<dev_t, DiskRules> rules_;
};

}  // namespace

// Compares metadata alone, so equal results do not prove equal contents. One differing permission
// bit is enough to say no: 0644 against 0600 gives false even with the same size and time.
bool LooksSame(const struct stat& source, const struct stat& destination) {
    return (source.st_mode & S_IFMT) == (destination.st_mode & S_IFMT) &&
           (source.st_mode & 07777) == (destination.st_mode & 07777) &&
           source.st_size == destination.st_size &&
           source.st_mtim.tv_sec == destination.st_mtim.tv_sec &&
           source.st_mtim.tv_nsec == destination.st_mtim.tv_nsec;
}

Plan MakePlan(CopyKind kind, const std::string& folder, const NameFilter& matches,
              const std::string& destination, bool overwrite) {
    path::RequireNoNul("copy", folder);
    path::RequireNoNul("copy into", destination);

    const struct stat sourceRoot = StatFolder("open the source folder", folder);
    const struct stat destinationRoot = StatFolder("open the destination", destination);
    const std::string sourceCanonical = SpelledOnDisk(Canonical(folder));
    const std::string destinationCanonical = SpelledOnDisk(Canonical(destination));
    // Either match is enough: the same inode under two paths, or the same resolved path.
    if (IdOf(sourceRoot) == IdOf(destinationRoot) || sourceCanonical == destinationCanonical) {
        throw Failure("copy into", destination, "the destination is the source folder " + folder);
    }

    Plan plan;
    FolderWork root;
    // Kept as the caller spelled it, so failures show the path that was given; the canonical forms
    // serve only for comparison.
    root.source = folder;
    root.destination = destination;
    root.destinationDevice = destinationRoot.st_dev;
    root.keepsModes = KeepsModes(destination);
    plan.folders.push_back(std::move(root));

    Planner planner(overwrite, plan);
    planner.AddSourceFolder(sourceRoot);
    bool matched = false;
    // The temporary handle lives until the end of this statement, so the folder is open while it
    // is read and closed before the walk begins.
    const std::vector<DirEntry> entries = SortedEntries(OpenFolder(folder).get(), folder);
    // Entries of the other kind too: a copy run takes both, and on the disk they meet.
    std::vector<std::string> names;
    for (const DirEntry& entry : entries) {
        if (matches(entry.name)) names.push_back(entry.name);
    }
    CheckNamesFit(names, folder, destination, planner.RulesFor(plan.folders[0]));
    for (const DirEntry& entry : entries) {
        const bool isFolder = entry.type == EntryType::Folder;
        // For CopyKind::Folders a file gives false != true and is skipped. For the files' kind
        // only folders are skipped, so a matching FIFO reaches AddEntry and fails the plan.
        if (isFolder != (kind == CopyKind::Folders) || !matches(entry.name)) {
            continue;
        }
        matched = true;
        // Only chosen folders count: with the destination /s/a/out, copying /s/a is refused, while
        // copying /s/b alone passes.
        if (isFolder &&
            path::IsSameOrInside(destinationCanonical, path::Join(sourceCanonical, entry.name))) {
            throw Failure("copy into", destination,
                          "the destination lies inside the folder being copied " +
                              path::Join(folder, entry.name));
        }
        planner.AddEntry(0, entry);
    }
    if (!matched) throw Failure("copy", folder, "no entry of the folder is to be copied");
    // Has to follow the loop, which fills both sets of identities it compares.
    planner.CheckDestinationOutsideSource(destinationRoot, destination);
    return plan;
}

}  // namespace haldrin::engine
