// <windows.h> comes first: the engine's Windows headers use its types.
// clang-format off
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "WinFiles.h"
#include "WinPlan.h"
#include "WinText.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine::win {
namespace {

// Other is what the plan refuses to copy: a folder that is a reparse point but neither a symbolic
// link nor a junction.
enum class Kind { Folder, File, Link, Other };

struct Found {
    std::wstring name;
    // Filled only for entries of a source folder; it is what the filters see and what the order
    // goes by.
    std::string utf8;
    DWORD attributes = 0;
    Kind kind = Kind::Other;
};

Kind KindOf(DWORD attributes, DWORD reparseTag) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A mount point tag marks a junction, which is copied as a link and not walked into.
        if (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT) {
            return Kind::Link;
        }
        // Other reparse points on files (deduplicated, cloud placeholders) read as files.
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::Other : Kind::File;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::Folder : Kind::File;
}

// What lies directly in `folder`; in a source folder with the names' UTF-8, and in its byte
// order, so that every run plans in the same order.
std::vector<Found> ListFolder(const std::wstring& folder, bool sourceFolder) {
    WIN32_FIND_DATAW data{};
    HANDLE search = ::FindFirstFileExW(JoinPath(folder, L"*").c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        // The root of an empty drive has no "." or ".." entry, so the search finds nothing there:
        // an empty folder, not a failure.
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return {};
        ThrowLastError("read the folder", folder);
    }
    std::vector<Found> entries;
    do {
        const std::wstring_view name(data.cFileName);
        if (name == L"." || name == L"..") continue;
        // dwReserved0 holds the reparse tag only when the attributes mark a reparse point, which
        // KindOf checks before it looks at the tag.
        entries.push_back(Found{std::wstring(name),
                                {},
                                data.dwFileAttributes,
                                KindOf(data.dwFileAttributes, data.dwReserved0)});
    } while (::FindNextFileW(search, &data));
    // Read before FindClose, which may change the last error.
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    // A listing broken off by an error must not pass for a complete one, or entries would be left
    // out of the copy unnoticed.
    if (error != ERROR_NO_MORE_FILES) ThrowError("read the folder", folder, error);
    if (!sourceFolder) return entries;
    // A source name that is no valid UTF-16 (an unpaired surrogate) cannot be named to the
    // filters or in the log: the run refuses it before writing.
    for (Found& entry : entries) {
        try {
            // Narrow throws on such a name; its failure is replaced by one that names the whole
            // path.
            entry.utf8 = win::Narrow(entry.name);
        } catch (const Failure&) {
            throw Failure("copy", win::ShownPath(JoinPath(folder, entry.name)),
                          "its name is no valid Unicode text");
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const Found& a, const Found& b) { return a.utf8 < b.utf8; });
    return entries;
}

// Whether the volume whose root is `root` ("\\?\C:\\") lies on a removable or USB disk.
bool OnRemovableOrUsbDisk(const std::wstring& root) {
    // A USB hard disk usually reports itself as a fixed drive, so the bus is asked as well when
    // this test says no.
    if (::GetDriveTypeW(root.c_str()) == DRIVE_REMOVABLE) return true;
    // "\\.\C:" for the volume of drive C:, asked without any access to its data.
    if (root.size() < 7 || root[5] != L':') return false;
    const std::wstring volume = L"\\\\.\\" + root.substr(4, 2);
    Handle device(::CreateFileW(volume.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!device) return false;
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_DEVICE_DESCRIPTOR descriptor{};
    DWORD got = 0;
    // The device may have more to tell than the fixed structure holds; what counts is that the
    // answer reaches as far as BusType. A failed query gives false.
    return ::DeviceIoControl(device.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                             &descriptor, sizeof descriptor, &got, nullptr) &&
           got >= offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof descriptor.BusType &&
           (descriptor.BusType == BusTypeUsb || descriptor.RemovableMedia);
}

Volume VolumeOf(HANDLE folder, const std::wstring& path) {
    Volume volume;
    wchar_t fileSystem[MAX_PATH + 1] = {};
    DWORD serial = 0;
    DWORD longest = 0;
    DWORD flags = 0;
    if (!::GetVolumeInformationByHandleW(folder, nullptr, 0, &serial, &longest, &flags, fileSystem,
                                         MAX_PATH + 1)) {
        ThrowLastError("find the disk of", path);
    }
    const std::wstring_view kind(fileSystem);
    volume.name = win::Narrow(kind);
    // Every other file system keeps the default folding, Ntfs.
    if (kind == L"exFAT") volume.folding = win::Folding::ExFat;
    // Symbolic links and junctions are both reparse points, so a volume without these can hold
    // neither.
    volume.holdsLinks = (flags & FILE_SUPPORTS_REPARSE_POINTS) != 0;
    // FAT keeps a file's size in 32 bits, so 4294967295 bytes is the most. "exFAT" does not start
    // with "FAT" and keeps the default limit.
    if (kind.starts_with(L"FAT")) volume.largestFile = 0xFFFFFFFFull;
    volume.carried = kind.starts_with(L"FAT") || kind == L"exFAT";
    if (longest != 0) volume.longestName = longest;
    // Two units more than the path leave room for a trailing backslash and the terminator. Where
    // the root cannot be found, the cluster stays at 4096 and `carried` follows the file system
    // alone.
    std::vector<wchar_t> root(path.size() + 2);
    if (::GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
        DWORD sectorsPerCluster = 0;
        DWORD bytesPerSector = 0;
        DWORD freeClusters = 0;
        DWORD clusters = 0;
        if (::GetDiskFreeSpaceW(root.data(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                                &clusters) &&
            sectorsPerCluster != 0 && bytesPerSector != 0) {
            // Widened before the multiplication, so that the product is formed in 64 bits: 8
            // sectors of 512 bytes give 4096.
            volume.cluster = std::uint64_t{sectorsPerCluster} * bytesPerSector;
        }
        // Only ever sets the flag, so a FAT or exFAT volume stays carried whatever the disk
        // answers.
        if (OnRemovableOrUsbDisk(root.data())) volume.carried = true;
    }
    return volume;
}

// The reparse data of the link `path`, read without following it.
std::vector<unsigned char> ReadReparse(const std::wstring& path) {
    Handle link = OpenToLookAt(path, FILE_READ_ATTRIBUTES | FILE_READ_EA);
    if (!link) ThrowLastError("read the link", path);
    // No reparse point holds more than this, so one call gets all of it.
    std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!::DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                           static_cast<DWORD>(data.size()), &got, nullptr)) {
        ThrowLastError("read the link", path);
    }
    // Cut to what was read, since the later bounds checks go by the vector's size.
    data.resize(got);
    return data;
}

// Copies the bytes, as the position need not be aligned; Windows machines are little-endian, like
// the data. The caller must make sure that four bytes lie at `at`.
std::uint32_t Little32(const std::vector<unsigned char>& data, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, data.data() + at, 4);
    return value;
}
std::uint16_t Little16(const std::vector<unsigned char>& data, std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, data.data() + at, 2);
    return value;
}

// A symbolic link's target as CreateSymbolicLinkW takes it, and whether it is relative.
std::wstring SymbolicLinkTargetOf(const std::vector<unsigned char>& data,
                                  const std::wstring& path) {
    // Tag, length, reserved; then the substitute and print names' offsets and lengths, flags.
    constexpr std::size_t kNames = 20;
    // The fixed part is 4 + 2 + 2 bytes, four fields of 2 and flags of 4, 20 in all. The size is
    // checked first, so that the tag can be read.
    if (data.size() < kNames || Little32(data, 0) != IO_REPARSE_TAG_SYMLINK) {
        throw Failure("read the link", win::ShownPath(path), "it holds no symbolic link");
    }
    // `field` is where a name's offset stands, with its length 2 bytes further: 8 for the
    // substitute name, 12 for the print name. Both values count bytes, and the offset starts after
    // the fixed part.
    const auto name = [&](std::size_t field) {
        const std::size_t offset = Little16(data, field);
        const std::size_t length = Little16(data, field + 2);
        // Both values come from 16-bit fields and are added as std::size_t, so the sum cannot wrap
        // past the check.
        if (kNames + offset + length > data.size()) {
            throw Failure("read the link", win::ShownPath(path), "its data is cut short");
        }
        std::wstring text(length / 2, L'\0');
        std::memcpy(text.data(), data.data() + kNames + offset, length);
        return text;
    };
    std::wstring target = name(12);  // the print name
    if (target.empty()) {
        target = name(8);
        if (target.starts_with(L"\\??\\")) target = target.substr(4);
    }
    return target;
}

// Fills the plan for one run. plan_.folders[0], with the destination's path and ID, and
// plan_.volume must be set before Make is called, since names, sizes and links are checked against
// them. It writes nothing to disk: each refusal is a thrown Failure, which ends the planning.
class Planner {
  public:
    Planner(Plan& plan, const Selection& selection) : plan_(plan), selection_(selection) {}

    void Make(const std::wstring& sourceFolder) {
        // This reference is good only until Walk, which adds to plan_.folders and may move its
        // elements.
        PlanFolder& top = plan_.folders[0];
        Handle source = OpenToLookAt(sourceFolder);
        if (!source) ThrowLastError("read the folder", sourceFolder);
        const FileId sourceId = RequireId(source.get(), sourceFolder);
        // Compared by file ID, so the same folder reached by two different paths is still
        // recognised.
        if (sourceId == top.id) {
            throw Failure("copy into", win::ShownPath(plan_.destinationPath),
                          "the destination is the source folder itself");
        }
        top.source = sourceFolder;
        // Must come before Walk, which checks each subfolder against this chain.
        AncestorsOfDestination();
        // The filters judge only what lies directly in the source folder; whatever is in a chosen
        // subfolder is taken whole.
        Walk(0, /*everything=*/false);
        // Entry 0 is the destination itself, so one folder and no files means that nothing was
        // chosen.
        if (plan_.folders.size() == 1 && plan_.files.empty()) {
            throw Failure("copy", win::ShownPath(sourceFolder),
                          "no entry of the folder is to be copied");
        }
        CheckSpace();
    }

  private:
    // The destination and every folder above it, by file ID: a folder being copied that is one
    // of them would be copied into itself.
    void AncestorsOfDestination() {
        // Starts from the path that MakePlan resolved through the handle, so that cutting it at
        // backslashes leads to the real parents and not to those of a link.
        std::wstring path = plan_.folders[0].destination;
        destinationChain_.insert(plan_.folders[0].id);
        for (std::size_t slash = path.rfind(L'\\'); slash != std::wstring::npos && slash > 6;
             slash = path.rfind(L'\\')) {
            path.resize(slash);
            std::wstring folder = path;
            if (folder.size() == 6 && folder[5] == L':') folder += L'\\';  // a drive's root
            Handle handle = OpenToLookAt(folder);
            if (!handle) break;
            if (const std::optional<FileId> id = IdOf(handle.get())) destinationChain_.insert(*id);
        }
    }

    void Walk(std::size_t folderIndex, bool everything) {
        // A stack of its own instead of recursion, so the depth of the tree does not use up the
        // thread's stack. `pending` and `all` are pushed and popped together and stay equally
        // long.
        std::vector<std::size_t> pending{folderIndex};
        std::vector<bool> all{everything};
        while (!pending.empty()) {
            const std::size_t index = pending.back();
            const bool takeAll = all.back();
            pending.pop_back();
            all.pop_back();
            const std::vector<std::size_t> made = PlanFolderEntries(index, takeAll);
            // Pushed in reverse, so the first subfolder is taken next: for a and b, b goes in
            // first and a comes out first, with everything below a planned before b.
            for (auto it = made.rbegin(); it != made.rend(); ++it) {
                pending.push_back(*it);
                all.push_back(true);
            }
        }
    }

    struct Existing {
        // The name as the destination spells it, which may differ in case from the source's.
        std::wstring name;
        DWORD attributes;
    };

    std::vector<std::size_t> PlanFolderEntries(std::size_t index, bool everything) {
        // Copies, not references: PlanSubfolder adds to plan_.folders during the loop below and
        // may move its elements.
        const std::wstring source = plan_.folders[index].source;
        const std::wstring destination = plan_.folders[index].destination;
        const bool existed = plan_.folders[index].existed;
        std::map<std::wstring, Existing> existing;
        // A folder that is yet to be made has no entries to meet, and listing it would fail.
        if (existed) {
            for (const Found& entry : ListFolder(destination, false)) {
                // Filed by key, so that a source entry finds an old one which the volume takes for
                // the same name though it is spelled otherwise.
                existing.emplace(win::NameKey(entry.name, plan_.volume.folding),
                                 Existing{entry.name, entry.attributes});
            }
        }
        std::map<std::wstring, std::wstring> taken;  // key: the source name that takes it
        std::vector<std::size_t> subfolders;
        for (const Found& entry : ListFolder(source, true)) {
            const bool isFolder = entry.kind == Kind::Folder;
            if (!everything) {
                // Links go through the file filter, even those that lead to folders. A filter that
                // is missing or empty takes nothing of its kind.
                const NameFilter* filter = isFolder ? selection_.folders : selection_.files;
                if (filter == nullptr || !*filter || !(*filter)(entry.utf8)) continue;
            }
            const std::wstring sourcePath = JoinPath(source, entry.name);
            const std::wstring destinationPath = JoinPath(destination, entry.name);
            // Checked after the filters, so an entry nobody chose does not stop the run.
            if (entry.kind == Kind::Other) {
                throw Failure("copy", win::ShownPath(sourcePath),
                              "it is neither file, folder nor link");
            }
            if (const std::optional<std::string> why =
                    win::ForbiddenName(entry.name, plan_.volume.longestName)) {
                throw Failure("copy", win::ShownPath(sourcePath),
                              "the destination cannot hold its name: " + *why);
            }
            const std::wstring key = win::NameKey(entry.name, plan_.volume.folding);
            // Two names can differ in the source, as in a case-sensitive folder, and still share a
            // key at the destination, where the second would land on the first. emplace leaves the
            // first in place, and the message names it.
            if (const auto [at, fresh] = taken.emplace(key, entry.name); !fresh) {
                throw Failure("copy", win::ShownPath(sourcePath),
                              "the " + plan_.volume.name + " disk takes it and \"" +
                                  win::Narrow(at->second) + "\" for one name");
            }
            const auto old = existing.find(key);
            // INVALID_FILE_ATTRIBUTES: nothing of that name at the destination.
            const DWORD oldAttributes =
                old == existing.end() ? INVALID_FILE_ATTRIBUTES : old->second.attributes;
            // The old entry is opened under its own spelling; without one, this is the same as
            // destinationPath.
            const std::wstring oldPath =
                old == existing.end() ? destinationPath : JoinPath(destination, old->second.name);
            if (isFolder) {
                subfolders.push_back(
                    PlanSubfolder(index, sourcePath, destinationPath, oldPath, oldAttributes));
            } else {
                PlanFile(index, entry, sourcePath, destinationPath, oldPath, oldAttributes);
            }
        }
        return subfolders;
    }

    std::size_t PlanSubfolder(std::size_t parent, const std::wstring& sourcePath,
                              const std::wstring& destinationPath, const std::wstring& oldPath,
                              DWORD oldAttributes) {
        Handle source = OpenToLookAt(sourcePath);
        if (!source) ThrowLastError("read the folder", sourcePath);
        // With D:\a\b\out as the destination, copying the subfolder b of D:\a is refused here: the
        // copy would find its own output among what it copies. Other subfolders of D:\a are not
        // affected.
        if (destinationChain_.count(RequireId(source.get(), sourcePath)) != 0) {
            throw Failure("copy", win::ShownPath(sourcePath),
                          "the destination lies inside this folder");
        }
        FILE_BASIC_INFO basic{};
        if (!::GetFileInformationByHandleEx(source.get(), FileBasicInfo, &basic, sizeof basic)) {
            ThrowLastError("read the folder", sourcePath);
        }
        PlanFolder folder;
        folder.source = sourcePath;
        folder.destination = destinationPath;
        folder.parent = parent;
        folder.lastWrite = basic.LastWriteTime;
        folder.attributes = basic.FileAttributes;
        if (oldAttributes != INVALID_FILE_ATTRIBUTES) {
            // A link to a folder is refused too, so nothing is written through it to another
            // place.
            if (!IsFolder(oldAttributes)) {
                throw Failure("copy the folder", win::ShownPath(sourcePath),
                              "the destination holds a non-folder of its name");
            }
            Handle old = OpenToLookAt(oldPath);
            if (!old) ThrowLastError("open the folder", oldPath);
            // An existing folder is merged into and keeps its spelling. This needs no `overwrite`,
            // which counts only for files and links. A folder still to be made keeps an ID of
            // zeros.
            folder.destination = oldPath;
            folder.existed = true;
            folder.id = RequireId(old.get(), oldPath);
        }
        plan_.folders.push_back(std::move(folder));
        // The index, not a reference, is handed back, since later folders may move this one. A
        // parent is added before its subfolders, so its index is the smaller one.
        return plan_.folders.size() - 1;
    }

    void PlanFile(std::size_t folder, const Found& entry, const std::wstring& sourcePath,
                  const std::wstring& destinationPath, const std::wstring& oldPath,
                  DWORD oldAttributes) {
        PlanItem item;
        item.folder = folder;
        item.source = sourcePath;
        item.destination = destinationPath;
        item.link = entry.kind == Kind::Link;
        item.linkToFolder = item.link && (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // A file is opened for reading its data, so one that cannot be read stops the run before
        // anything is written. A link is opened as itself; its target need not exist.
        Handle source =
            item.link ? OpenToLookAt(sourcePath)
                      : Handle(::CreateFileW(sourcePath.c_str(), GENERIC_READ, kShareAll, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!source) ThrowLastError("read", sourcePath);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(source.get(), &info)) ThrowLastError("read", sourcePath);
        // A link counts as 0 bytes, so it adds nothing to the space needed.
        item.size = item.link ? 0 : Combine(info.nFileSizeHigh, info.nFileSizeLow);
        // The two halves of the FILETIME are put together into the 64-bit form that
        // FILE_BASIC_INFO and SetBasic use.
        item.lastWrite.LowPart = info.ftLastWriteTime.dwLowDateTime;
        item.lastWrite.HighPart = static_cast<LONG>(info.ftLastWriteTime.dwHighDateTime);
        item.attributes = info.dwFileAttributes;
        if (item.link) {
            if (!plan_.volume.holdsLinks) {
                throw Failure("copy the link", win::ShownPath(sourcePath),
                              "the " + plan_.volume.name + " disk holds no links");
            }
            item.reparse = ReadReparse(sourcePath);
            // Junctions do not set this flag; one symbolic link anywhere in the copy is enough to
            // set it.
            if (Little32(item.reparse, 0) == IO_REPARSE_TAG_SYMLINK) plan_.symbolicLinks = true;
        }
        // On FAT32 a file of 4294967296 bytes is refused and one of 4294967295 passes.
        if (item.size > plan_.volume.largestFile) {
            throw Failure("copy", win::ShownPath(sourcePath),
                          "the file is larger than the " + plan_.volume.name + " disk holds");
        }
        if (oldAttributes != INVALID_FILE_ATTRIBUTES) {
            // Refused even with `overwrite`: a file or link does not take the place of a folder
            // and its contents.
            if (IsFolder(oldAttributes)) {
                throw Failure("copy", win::ShownPath(sourcePath),
                              "the destination holds a folder of its name");
            }
            if (!plan_.overwrite) {
                throw Failure("copy", win::ShownPath(sourcePath),
                              "the destination holds an entry of its name");
            }
            Handle old = OpenToLookAt(oldPath);
            if (!old) ThrowLastError("open", oldPath);
            // A hard link to the source has the same file ID, so it is recognised here although
            // its path is another.
            if (!item.link &&
                RequireId(old.get(), oldPath) == RequireId(source.get(), sourcePath)) {
                throw Failure("copy", win::ShownPath(sourcePath),
                              "the file would be copied onto itself");
            }
            BY_HANDLE_FILE_INFORMATION oldInfo{};
            if (::GetFileInformationByHandle(old.get(), &oldInfo)) {
                // A reparse point counts as freeing nothing, so the space it gives back is not
                // guessed too high. If the old entry's data cannot be read, nothing is counted as
                // freed either.
                const std::uint64_t oldSize =
                    (oldInfo.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                        ? 0
                        : Combine(oldInfo.nFileSizeHigh, oldInfo.nFileSizeLow);
                freed_ += Rounded(oldSize);
                // Kept because old and new lie side by side until the new one takes the name: this
                // is the room the largest replacement needs, whatever is freed later.
                largestReplaced_ = std::max(largestReplaced_, Rounded(item.size));
            }
            item.replaces = true;
        }
        needed_ += Rounded(item.size);
        plan_.files.push_back(std::move(item));
    }

    std::uint64_t Rounded(std::uint64_t size) const {
        const std::uint64_t cluster = plan_.volume.cluster;
        // Rounds up to whole clusters: with 4096, sizes 0, 1, 4096 and 4097 give 0, 4096, 4096 and
        // 8192. The cluster is never 0, since VolumeOf replaces the default only with a product of
        // two nonzero numbers.
        return (size + cluster - 1) / cluster * cluster;
    }

    void CheckSpace() {
        // Replacing one 10 MB file with another of 10 MB needs and frees the same, a difference of
        // 0, yet 10 MB must be free for the new one. The comparison before the subtraction keeps
        // the unsigned result from wrapping.
        const std::uint64_t need =
            std::max(needed_ > freed_ ? needed_ - freed_ : 0, largestReplaced_);
        ULARGE_INTEGER available{};
        // Where Windows cannot tell the free space, the plan goes ahead unchecked. The figure
        // asked for is what this user may use, which a quota can make smaller than the disk's free
        // space.
        if (need == 0 || !::GetDiskFreeSpaceExW(plan_.folders[0].destination.c_str(), &available,
                                                nullptr, nullptr)) {
            return;
        }
        if (need > available.QuadPart) {
            throw Failure("copy into", win::ShownPath(plan_.destinationPath),
                          "the copy needs " + std::to_string(need) + " bytes and the disk has " +
                              std::to_string(available.QuadPart) + " free");
        }
    }

    Plan& plan_;
    const Selection& selection_;
    // IDs of the destination and of folders above it.
    std::set<FileId> destinationChain_;
    // Bytes in whole clusters: what the planned files take, what the entries they replace give
    // back, and the largest single replacement.
    std::uint64_t needed_ = 0;
    std::uint64_t freed_ = 0;
    std::uint64_t largestReplaced_ = 0;
};

}  // namespace

std::uint32_t ReparseTag(const std::vector<unsigned char>& data) {
    // Data too short to hold a tag gives 0, which is no link's tag.
    return data.size() < 4 ? 0 : Little32(data, 0);
}

std::wstring SymbolicLinkTarget(const std::vector<unsigned char>& data, const std::wstring& path) {
    return SymbolicLinkTargetOf(data, path);
}

Plan MakePlan(const std::string& sourceFolder, const Selection& selection,
              const std::string& destination, bool overwrite) {
    Plan plan;
    plan.overwrite = overwrite;
    plan.destinationPath = win::LongPath(destination);
    const std::wstring source = win::LongPath(sourceFolder);
    // Opened without the flag that stops at a link, so a destination given as a link means the
    // folder it leads to. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
    Handle top(::CreateFileW(plan.destinationPath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!top) ThrowLastError("copy into", plan.destinationPath);
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(top.get(), FileBasicInfo, &basic, sizeof basic)) {
        ThrowLastError("copy into", plan.destinationPath);
    }
    // That flag lets a plain file open as well, so the attributes must tell the two apart.
    if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        throw Failure("copy into", win::ShownPath(plan.destinationPath), "it is no folder");
    }
    PlanFolder root;
    // The paths of all planned entries are built on this one, while failures about the destination
    // show the path as given.
    root.destination = RealPathOr(top.get(), plan.destinationPath);
    // Makes the planner list what the destination already holds.
    root.existed = true;
    root.id = RequireId(top.get(), plan.destinationPath);
    plan.volume = VolumeOf(top.get(), plan.destinationPath);
    plan.folders.push_back(std::move(root));
    // The last step, since the planner needs the volume and folder 0 in place. If it throws, the
    // unfinished plan is dropped with the exception.
    Planner(plan, selection).Make(source);
    return plan;
}

}  // namespace haldrin::engine::win
