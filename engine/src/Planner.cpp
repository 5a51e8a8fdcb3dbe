#include "Planner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "Attributes.h"
#include "NameRules.h"
#include "SameContents.h"
#include "TemporaryName.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/Path.h"

namespace haldrin::engine {
namespace {

// The folder must exist and be one; a symbolic link to a folder is followed.
struct stat StatFolder(const std::string& operation, const std::string& path) {
    if (path.empty()) throw Failure(operation, path, Errno(ENOENT));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) ThrowErrno(operation, path);
    if (!S_ISDIR(st.st_mode)) throw Failure(operation, path, Errno(ENOTDIR));
    return st;
}

std::string DescribeSpecial(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "of an unknown type";
}

// "3.2 MiB (3355443 bytes)": how a message names an amount of space.
std::string DescribeBytes(std::uint64_t bytes) {
    const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double amount = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (amount >= 1024 && unit + 1 < std::size(units)) {
        amount /= 1024;
        ++unit;
    }
    if (unit == 0) return std::to_string(bytes) + " bytes";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", amount, units[unit]);
    return std::string(text) + " (" + std::to_string(bytes) + " bytes)";
}

// What a run will take of one disk's free space, counted as it is planned: a lower bound, so
// that a refusal is sure. A file is written whole beside the one it replaces, whose room comes
// back only when the new one has its name; so the disk needs what all new files take less what
// the replaced ones give back, and at least, for the largest replacement, its new file while
// its old one is still there (less what every other replacement may have given back by then,
// whichever order the workers take). A file that may turn out the same counts nothing: an
// unchanged run onto a full disk writes nothing.
class Room {
  public:
    // The disk of the open folder `fd`, of `rules`; nothing is checked where its kind does not
    // tell how it stores files (a disk that may compress them, say) or its figures are unknown.
    Room(int fd, const DiskRules& rules) {
        wholeUnits_ = rules.family == DiskFamily::Fat || rules.family == DiskFamily::ExFat;
        const bool plain = rules.family == DiskFamily::Ntfs || rules.family == DiskFamily::Posix;
        if (!wholeUnits_ && !plain) return;
        // The kernel's ntfs3 makes no file sparse: a hole in the source takes room there (and a
        // file larger than the disk fails with EFBIG). ntfs-3g keeps holes.
        keepsHoles_ = !wholeUnits_ && !(rules.family == DiskFamily::Ntfs && !rules.throughDaemon);
        struct statvfs fs {};
        if (::fstatvfs(fd, &fs) != 0 || fs.f_frsize == 0 || fs.f_blocks == 0) return;
        unit_ = fs.f_frsize;
        free_ = (::geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * fs.f_frsize;
    }

    // Whether files are counted at all: always where every file takes whole clusters (a tree
    // of small files may take many times its size there); elsewhere only while the disk has
    // less free than `sourceUsed`, all that the source's disks hold, which bounds what the
    // copy can take (but for hard links, each copied as a file), so that a roomy disk costs
    // no look at each file. Counting fewer files only makes the bound lower.
    bool Counts(std::uint64_t sourceUsed) const {
        return unit_ != 0 && (wholeUnits_ || free_ < sourceUsed);
    }

    // A new file (or the new contents of a replaced one, whose old one is `old`).
    void AddFile(const struct stat& source, const struct stat* old) {
        if (unit_ == 0) return;
        const std::uint64_t taken = Takes(source, Contents::Written);
        const std::uint64_t given = old == nullptr || old->st_nlink > 1
                                        ? 0  // linked: stays
                                        : Takes(*old, Contents::Replaced);
        written_ += taken;
        freed_ += given;
        largest_ = std::max(largest_, taken + given);
    }

    // A folder the run makes: on FAT and exFAT it takes a cluster.
    void AddFolder() {
        if (wholeUnits_) written_ += unit_;
    }

    // Throws Failure when the copy cannot fit; `folder` names the disk.
    void Check(const std::string& folder, const DiskRules& rules) const {
        if (unit_ == 0) return;
        const std::uint64_t most = std::max(written_, largest_);
        const std::uint64_t needed = most > freed_ ? most - freed_ : 0;
        if (needed <= free_) return;
        throw Failure("copy into", folder,
                      "the copy needs at least " + DescribeBytes(needed) + " on this " +
                          FamilyName(rules) + " disk, which has " + DescribeBytes(free_) +
                          " free: " + DescribeBytes(needed - free_) + " more is missing");
    }

  private:
    // What the file that `st` describes takes: on FAT and exFAT every cluster it starts; elsewhere
    // its whole units only (a small file may live in its entry, NTFS's), and where holes stay
    // holes no more than the source's blocks. What an old file gives back: its blocks.
    enum class Contents { Written, Replaced };
    std::uint64_t Takes(const struct stat& st, Contents contents) const {
        const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
        const auto blocks = static_cast<std::uint64_t>(std::max<blkcnt_t>(st.st_blocks, 0)) * 512;
        if (wholeUnits_) return (size + unit_ - 1) / unit_ * unit_;
        if (contents == Contents::Replaced) return blocks;
        if (!keepsHoles_) return size / unit_ * unit_;
        return std::min(size / unit_ * unit_, blocks);
    }

    bool wholeUnits_ = false;
    bool keepsHoles_ = true;
    std::uint64_t unit_ = 0;  // 0: not checked
    std::uint64_t free_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t freed_ = 0;
    std::uint64_t largest_ = 0;
};

// Whether the user `self` may read the file `name` of the folder `fd` (described by `st`, where
// it was looked at), without opening it: root may; the owner's bits tell for the owner; else
// the kernel is asked.
bool Readable(uid_t self, int fd, const std::string& name, const struct stat* st) {
    if (self == 0) return true;
    if (st != nullptr && st->st_uid == self) return (st->st_mode & S_IRUSR) != 0;
    return ::faccessat(fd, name.c_str(), R_OK, AT_EACCESS) == 0 || errno != EACCES;
}

// What the disk of the open folder `fd` holds, in bytes; 0 where it cannot tell.
std::uint64_t UsedOn(int fd) {
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) != 0 || fs.f_blocks < fs.f_bfree) return 0;
    return static_cast<std::uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
}

class Planner {
  public:
    Planner(bool overwrite, Plan& plan) : overwrite_(overwrite), plan_(plan) {}

    // The source root, open as `fd`.
    void AddSourceFolder(const struct stat& st, int fd) {
        sourceFolders_.insert(IdOf(st));
        AddSourceDisk(st.st_dev, fd);
    }

    // The destination root, open as `fd`, on which everything else is planned.
    void AddRoot(const std::string& source, const std::string& destination, int destinationFd,
                 const struct stat& st) {
        FolderWork root;
        root.source = source;
        root.destination = destination;
        root.destinationMode = st.st_mode;
        root.destinationOwner = st.st_uid;
        root.disk = DiskOf(st.st_dev, destinationFd, destination, 0);
        root.inheritsAcl = !ReadAcl(destinationFd, kDefaultAcl, destination).empty();
        plan_.folders.push_back(std::move(root));
        ListDestination(0, destinationFd);
    }

    const DiskRules& RootRules() const { return plan_.disks[plan_.folders[0].disk]->rules; }

    // The entries of the source root that the run copies; `names` are those of both kinds that
    // the filter takes, since a copy run copies both and on the disk they meet.
    void AddRootEntries(const std::vector<DirEntry>& entries, const std::vector<std::string>& names,
                        int sourceFd) {
        CheckNames(0, names);
        AddEntries(0, entries, sourceFd);
        Descend();
    }

    // Writing into a folder of the source would change what is being copied; a bind mount or a
    // second path to the same folder gives itself away by its device and inode.
    void CheckDestinationOutsideSource(const struct stat& root, const std::string& destination) {
        if (sourceFolders_.count(IdOf(root)) != 0) {
            throw Failure("copy into", destination,
                          "the destination is a folder being copied, reached by another path");
        }
        for (const auto& [id, path] : mergedFolders_) {
            if (sourceFolders_.count(id) != 0) {
                throw Failure("copy into", path,
                              "this destination folder is a folder being copied, reached by "
                              "another path");
            }
        }
    }

    // Each disk must have room for what the run writes there.
    void CheckRoom() const {
        for (std::size_t i = 0; i < rooms_.size(); ++i) {
            rooms_[i].Check(plan_.folders[plan_.disks[i]->folder].destination,
                            plan_.disks[i]->rules);
        }
    }

  private:
    void AddSourceDisk(dev_t device, int fd) {
        if (sourceDisks_.insert(device).second) sourceUsed_ += UsedOn(fd);
    }

    std::size_t DiskOf(dev_t device, int fd, const std::string& path, std::size_t folder) {
        for (std::size_t i = 0; i < plan_.disks.size(); ++i) {
            if (plan_.disks[i]->device == device) return i;
        }
        auto disk = std::make_unique<DestinationDisk>();
        disk->device = device;
        disk->rules = NameRulesInForce().rulesOf(fd, path);
        disk->folder = folder;
        disk->modes = disk->rules.keepsModes;
        if (!disk->modes) disk->acls = false;
        disk->throughDaemon = disk->rules.throughDaemon;
        disk->owners = disk->rules.keepsModes && !disk->rules.throughDaemon &&
                       disk->rules.family != DiskFamily::Ntfs;
        rooms_.emplace_back(fd, disk->rules);
        plan_.disks.push_back(std::move(disk));
        return plan_.disks.size() - 1;
    }

    // The names the destination folder has. One named like a temporary is someone's entry like
    // any other (what killed runs left was cleared up before, as their journals said); the run
    // keeps clear of those names.
    void ListDestination(std::size_t index, int fd) {
        names_.clear();
        for (DirEntry& entry : SortedEntries(fd, plan_.folders[index].destination)) {
            if (IsTemporaryName(entry.name)) plan_.folders[index].temporaries.push_back(entry.name);
            names_.insert(std::move(entry.name));
        }
    }

    // Before anything is written: every name must be one the destination's disk can hold, and
    // no two of one folder may be one entry there.
    void CheckNames(std::size_t index, const std::vector<std::string>& names) const {
        const FolderWork& folder = plan_.folders[index];
        CheckNamesFit(names, folder.source, folder.destination, plan_.disks[folder.disk]->rules);
    }

    static std::vector<std::string> NamesOf(const std::vector<DirEntry>& entries) {
        std::vector<std::string> names;
        names.reserve(entries.size());
        for (const DirEntry& entry : entries) names.push_back(entry.name);
        return names;
    }

    void AddEntries(std::size_t index, const std::vector<DirEntry>& entries, int sourceFd) {
        const std::size_t first = pending_.size();
        const bool created = plan_.folders[index].create;
        for (const DirEntry& entry : entries) {
            switch (entry.type) {
                case EntryType::Folder:
                    pending_.push_back(
                        {index, entry.name, !created && names_.count(entry.name) != 0});
                    continue;
                case EntryType::File:
                case EntryType::Symlink:
                    AddFile(index, entry, sourceFd);
                    continue;
                case EntryType::Special:
                    break;
            }
            throw Failure("copy", path::Join(plan_.folders[index].source, entry.name),
                          "it is " + DescribeSpecial(entry.mode) +
                              ", which is neither a file, a folder nor a symbolic link");
        }
        std::reverse(pending_.begin() + static_cast<std::ptrdiff_t>(first), pending_.end());
    }

    // Depth first, in name order; each folder is opened from its parent's descriptor and closed
    // again before its subfolders are, so that a deep tree does not use up the open files.
    void Descend() {
        while (!pending_.empty()) {
            const Pending next = std::move(pending_.back());
            pending_.pop_back();
            AddFolder(next.parent, next.name, next.exists);
        }
    }

    void AddFolder(std::size_t parent, const std::string& name, bool exists) {
        FolderWork folder;
        folder.parent = parent;
        folder.name = name;
        folder.source = path::Join(plan_.folders[parent].source, name);
        folder.destination = path::Join(plan_.folders[parent].destination, name);
        folder.copied = true;
        folder.disk = plan_.folders[parent].disk;
        folder.inheritsAcl = plan_.folders[parent].inheritsAcl;
        const std::size_t index = plan_.folders.size();

        // Not following a link: a folder that became one since it was listed is not entered.
        plan_.source->Add(parent, name, folder.source);
        plan_.destination->Add(parent, name, folder.destination);
        UniqueFd sourceFd =
            FolderHandles::OpenChild(plan_.source->Open(parent)->get(), name.c_str());
        if (!sourceFd) ThrowErrno("list the folder", folder.source);
        struct stat src {};
        if (::fstat(sourceFd.get(), &src) != 0) ThrowErrno("list the folder", folder.source);
        AddSourceDisk(src.st_dev, sourceFd.get());
        if (!sourceFolders_.insert(IdOf(src)).second) {
            throw Failure("copy", folder.source,
                          "the folder is reached a second time (a mount inside the tree)");
        }
        const SharedFd sourceDir = plan_.source->Insert(index, std::move(sourceFd), IdOf(src));
        folder.sourceMode = src.st_mode;
        folder.sourceTimes[0] = src.st_atim;
        folder.sourceTimes[1] = src.st_mtim;
        folder.accessAcl = ReadAcl(sourceDir->get(), kAccessAcl, folder.source);
        folder.defaultAcl = ReadAcl(sourceDir->get(), kDefaultAcl, folder.source);
        const std::vector<DirEntry> children = SortedEntries(sourceDir->get(), folder.source);

        SharedFd destinationDir;
        if (!exists) {
            folder.create = true;
            if (!folder.defaultAcl.empty()) folder.inheritsAcl = true;
        } else {
            const SharedFd parentDir = plan_.destination->Open(parent);
            UniqueFd fd = FolderHandles::OpenChild(parentDir->get(), name.c_str());
            if (!fd) {
                if (errno == ENOTDIR || errno == ELOOP) {
                    throw Failure("copy the folder " + folder.source + " onto", folder.destination,
                                  "a file or symbolic link of that name is in the way");
                }
                if (errno != ENOENT) ThrowErrno("look at", folder.destination);
                folder.create = true;
            } else {
                struct stat dst {};
                if (::fstat(fd.get(), &dst) != 0) ThrowErrno("look at", folder.destination);
                folder.destinationMode = dst.st_mode;
                folder.destinationOwner = dst.st_uid;
                if (dst.st_dev != plan_.disks[folder.disk]->device) {
                    folder.disk = DiskOf(dst.st_dev, fd.get(), folder.destination, index);
                }
                folder.inheritsAcl = !ReadAcl(fd.get(), kDefaultAcl, folder.destination).empty();
                mergedFolders_.emplace_back(IdOf(dst), folder.destination);
                destinationDir = plan_.destination->Insert(index, std::move(fd), IdOf(dst));
            }
        }

        if (folder.create) rooms_[folder.disk].AddFolder();
        plan_.folders.push_back(std::move(folder));
        if (destinationDir) {
            ListDestination(index, destinationDir->get());
        } else {
            names_.clear();
        }
        CheckNames(index, NamesOf(children));
        AddEntries(index, children, sourceDir->get());
    }

    void AddFile(std::size_t index, const DirEntry& entry, int sourceFd) {
        const FolderWork& folder = plan_.folders[index];
        const DiskRules& rules = plan_.disks[folder.disk]->rules;
        FileWork work{index, entry.name, entry.type, AtDestination::Nothing};
        const std::string source = path::Join(folder.source, entry.name);
        if (entry.type == EntryType::Symlink && !rules.holdsLinks) {
            throw Failure(
                "copy the symbolic link " + source + " into", folder.destination,
                ThisDisk(rules) + " cannot hold symbolic links, and the copy never follows one");
        }
        const bool isFile = entry.type == EntryType::File;
        const bool exists = !folder.create && names_.count(entry.name) != 0;
        const bool counted = isFile && rooms_[folder.disk].Counts(sourceUsed_);
        // Looked at only where something needs it: each look costs a system call.
        struct stat src {};
        const bool looked = exists || counted || (isFile && rules.largestFile != 0);
        if (looked && ::fstatat(sourceFd, entry.name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) {
            ThrowErrno("copy", source);
        }
        if (isFile) {
            if (!Readable(self_, sourceFd, entry.name, looked ? &src : nullptr)) {
                throw Failure("read", source, Errno(EACCES));
            }
            if (looked && rules.largestFile != 0 &&
                static_cast<std::uint64_t>(src.st_size) > rules.largestFile) {
                throw Failure(
                    "copy " + source + " into", folder.destination,
                    "the file is " + DescribeBytes(static_cast<std::uint64_t>(src.st_size)) +
                        ", and this " + FamilyName(rules) + " disk holds files of at most " +
                        DescribeBytes(rules.largestFile));
            }
        }
        struct stat dst {};
        bool replaces = false;
        if (exists) {
            const std::string destination = path::Join(folder.destination, entry.name);
            const SharedFd destinationDir = plan_.destination->Open(index);
            if (::fstatat(destinationDir->get(), entry.name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) ==
                0) {
                if (S_ISDIR(dst.st_mode)) {
                    throw Failure("copy the file " + source + " onto", destination,
                                  "a folder of that name is in the way");
                }
                if (!overwrite_) throw Failure("copy onto", destination, Errno(EEXIST));
                if (IdOf(src) == IdOf(dst)) {
                    throw Failure("copy " + source + " onto", destination,
                                  "it is the same file; the copy would destroy it");
                }
                work.existing =
                    LooksSame(src, dst, rules) ? AtDestination::MaybeSame : AtDestination::Replace;
                replaces = true;
            } else if (errno != ENOENT) {
                ThrowErrno("look at", destination);
            }
        }
        if (counted && work.existing != AtDestination::MaybeSame) {
            rooms_[folder.disk].AddFile(src, replaces ? &dst : nullptr);
        }
        plan_.files.push_back(std::move(work));
    }

    bool overwrite_;
    Plan& plan_;
    std::set<FileId> sourceFolders_;
    std::vector<std::pair<FileId, std::string>> mergedFolders_;
    std::vector<Room> rooms_;  // one for each of plan_.disks
    std::set<dev_t> sourceDisks_;
    std::uint64_t sourceUsed_ = 0;  // what the disks of sourceDisks_ hold
    const uid_t self_ = ::geteuid();
    // The names in the destination folder being planned.
    std::unordered_set<std::string> names_;
    // Folders still to be planned, the next one last.
    struct Pending {
        std::size_t parent;
        std::string name;
        bool exists;  // the destination folder listed an entry of that name
    };
    std::vector<Pending> pending_;
};

}  // namespace

Plan MakePlan(CopyKind kind, const std::string& folder, const NameFilter& matches,
              const std::string& destination, bool overwrite) {
    Selection selection;
    (kind == CopyKind::Folders ? selection.folders : selection.files) = matches;
    selection.alsoNamed = matches;
    return MakePlan(folder, selection, destination, overwrite);
}

Plan MakePlan(const std::string& folder, const Selection& selection, const std::string& destination,
              bool overwrite) {
    path::RequireNoNul("copy", folder);
    path::RequireNoNul("copy into", destination);

    const struct stat sourceRoot = StatFolder("open the source folder", folder);
    const struct stat destinationRoot = StatFolder("open the destination", destination);
    if (IdOf(sourceRoot) == IdOf(destinationRoot)) {
        throw Failure("copy into", destination, "the destination is the source folder " + folder);
    }

    Plan plan;
    plan.umask = CurrentUmask();
    plan.source->AddRoot(folder);
    plan.destination->AddRoot(destination);
    if (plan.source->Id(0) != IdOf(sourceRoot) ||
        plan.destination->Id(0) != IdOf(destinationRoot)) {
        throw Failure("copy into", destination, "a folder was replaced while the copy began");
    }
    Planner planner(overwrite, plan);
    planner.AddSourceFolder(sourceRoot, plan.source->Open(0)->get());
    planner.AddRoot(folder, destination, plan.destination->Open(0)->get(), destinationRoot);

    // On a disk that folds names, two spellings of one path are one folder.
    const DiskRules& rules = planner.RootRules();
    const std::string sourceCanonical = FolderKey(folder, rules, "resolve the path");
    const std::string destinationCanonical = FolderKey(destination, rules, "resolve the path");
    if (sourceCanonical == destinationCanonical) {
        throw Failure("copy into", destination, "the destination is the source folder " + folder);
    }

    const SharedFd sourceDir = plan.source->Open(0);
    std::vector<DirEntry> chosen;
    std::vector<std::string> matchedNames;
    for (DirEntry& entry : SortedEntries(sourceDir->get(), folder)) {
        const bool isFolder = entry.type == EntryType::Folder;
        const NameFilter& takes = isFolder ? selection.folders : selection.files;
        const bool taken = takes && takes(entry.name);
        if (taken || (selection.alsoNamed && selection.alsoNamed(entry.name))) {
            matchedNames.push_back(entry.name);
        }
        if (!taken) continue;
        if (isFolder &&
            path::IsSameOrInside(
                destinationCanonical,
                path::Join(sourceCanonical, rules.foldsNames
                                                ? NameRulesInForce().nameKey(entry.name, rules)
                                                : entry.name))) {
            throw Failure("copy into", destination,
                          "the destination lies inside the folder being copied " +
                              path::Join(folder, entry.name));
        }
        chosen.push_back(std::move(entry));
    }
    if (chosen.empty()) throw Failure("copy", folder, "no entry of the folder is to be copied");
    planner.AddRootEntries(chosen, matchedNames, sourceDir->get());
    planner.CheckDestinationOutsideSource(destinationRoot, destination);
    planner.CheckRoom();
    return plan;
}

}  // namespace haldrin::engine
