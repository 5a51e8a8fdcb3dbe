#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
#undef CopyFile

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "../TemporaryName.h"
#include "WinHandle.h"
#include "WinJournal.h"
#include "WinNames.h"
#include "WinText.h"
#include "haldrin/base/Failure.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::engine {
namespace {

using win::FileId;
using win::Handle;
using win::JoinPath;
using win::ThrowError;
using win::ThrowLastError;

// The attributes a copy keeps, as Explorer's copy keeps them.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr unsigned kMostWorkers = 8;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::uint64_t Combine(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::optional<FileId> IdOf(HANDLE handle) {
    FILE_ID_INFO info{};
    if (::GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) {
        FileId id;
        id.volume = info.VolumeSerialNumber;
        std::memcpy(&id.low, info.FileId.Identifier, 8);
        std::memcpy(&id.high, info.FileId.Identifier + 8, 8);
        if (id.low != 0 || id.high != 0) return id;
    }
    BY_HANDLE_FILE_INFORMATION file{};
    if (!::GetFileInformationByHandle(handle, &file)) return std::nullopt;
    return FileId{file.dwVolumeSerialNumber, 0, Combine(file.nFileIndexHigh, file.nFileIndexLow)};
}

FileId RequireId(HANDLE handle, const std::wstring& path) {
    const std::optional<FileId> id = IdOf(handle);
    if (!id) ThrowLastError("identify", path);
    return *id;
}

// Opens `path` to look at it, never through a link at its end.
Handle OpenToLookAt(const std::wstring& path, DWORD access = FILE_READ_ATTRIBUTES) {
    return Handle(::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
}

std::wstring FinalPath(HANDLE handle, const std::wstring& path) {
    std::vector<wchar_t> buffer(32768);
    const DWORD length = ::GetFinalPathNameByHandleW(
        handle, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
    if (length == 0 || length >= buffer.size()) ThrowLastError("find the real path of", path);
    std::wstring final(buffer.data(), length);
    if (!final.starts_with(L"\\\\?\\")) final = L"\\\\?\\" + final;
    if (final.size() > 7 && final.back() == L'\\') final.pop_back();
    return final;
}

// The real path of the folder open as `handle`, or `given` where Windows cannot tell it.
std::wstring RealPathOr(HANDLE handle, const std::wstring& given) {
    try {
        return FinalPath(handle, given);
    } catch (const Failure&) {
        return given;
    }
}

bool IsFolder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

enum class Kind { Folder, File, Link, Other };

struct Found {
    std::wstring name;
    std::string utf8;
    DWORD attributes = 0;
    Kind kind = Kind::Other;
};

Kind KindOf(DWORD attributes, DWORD reparseTag) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT) {
            return Kind::Link;
        }
        // Other reparse points on files (deduplicated, cloud placeholders) read as files.
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::Other : Kind::File;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::Folder : Kind::File;
}

// What lies directly in `folder`, in the byte order of the names' UTF-8, so that every run
// plans in the same order.
std::vector<Found> ListFolder(const std::wstring& folder) {
    WIN32_FIND_DATAW data{};
    HANDLE search = ::FindFirstFileExW(JoinPath(folder, L"*").c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return {};
        ThrowLastError("read the folder", folder);
    }
    std::vector<Found> entries;
    do {
        const std::wstring_view name(data.cFileName);
        if (name == L"." || name == L"..") continue;
        entries.push_back(Found{std::wstring(name), win::Narrow(name), data.dwFileAttributes,
                                KindOf(data.dwFileAttributes, data.dwReserved0)});
    } while (::FindNextFileW(search, &data));
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES) ThrowError("read the folder", folder, error);
    std::sort(entries.begin(), entries.end(),
              [](const Found& a, const Found& b) { return a.utf8 < b.utf8; });
    return entries;
}

// What the destination's volume holds, from its name and flags.
struct Volume {
    win::Folding folding = win::Folding::Ntfs;
    bool holdsLinks = true;
    std::uint64_t largestFile = UINT64_MAX;
    std::size_t longestName = 255;
    std::uint64_t cluster = 4096;
    std::string name = "destination";
    // One people carry away: the FAT family, exFAT, and any removable or USB disk.
    bool carried = false;
};

// Whether the volume whose root is `root` ("\\?\C:\\") lies on a removable or USB disk.
bool OnRemovableOrUsbDisk(const std::wstring& root) {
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
    if (kind == L"exFAT") volume.folding = win::Folding::ExFat;
    volume.holdsLinks = (flags & FILE_SUPPORTS_REPARSE_POINTS) != 0;
    if (kind.starts_with(L"FAT")) volume.largestFile = 0xFFFFFFFFull;
    volume.carried = kind.starts_with(L"FAT") || kind == L"exFAT";
    if (longest != 0) volume.longestName = longest;
    std::vector<wchar_t> root(path.size() + 2);
    if (::GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
        DWORD sectorsPerCluster = 0;
        DWORD bytesPerSector = 0;
        DWORD freeClusters = 0;
        DWORD clusters = 0;
        if (::GetDiskFreeSpaceW(root.data(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                                &clusters) &&
            sectorsPerCluster != 0 && bytesPerSector != 0) {
            volume.cluster = std::uint64_t{sectorsPerCluster} * bytesPerSector;
        }
        if (OnRemovableOrUsbDisk(root.data())) volume.carried = true;
    }
    return volume;
}

struct PlanFolder {
    std::wstring source;
    std::wstring destination;  // from the destination's real path
    std::size_t parent = 0;
    bool existed = false;
    FileId id{};  // the destination folder's, once known
    LARGE_INTEGER lastWrite{};
    DWORD attributes = 0;
    Handle handle;  // held from when it is made or opened until the run ends
};

struct PlanItem {
    std::size_t folder = 0;
    std::wstring source;
    std::wstring destination;
    bool link = false;
    bool linkToFolder = false;
    std::uint64_t size = 0;
    LARGE_INTEGER lastWrite{};
    DWORD attributes = 0;
    bool replaces = false;
    std::vector<unsigned char> reparse;  // a link's own data
};

struct Plan {
    std::vector<PlanFolder> folders;  // [0]: the destination itself
    std::vector<PlanItem> files;
    std::wstring destinationPath;  // as given, long form
    Volume volume;
    bool overwrite = false;
    bool symbolicLinks = false;
};

struct Selection {
    const NameFilter* folders = nullptr;
    const NameFilter* files = nullptr;
};

// The reparse data of the link `path`, read without following it.
std::vector<unsigned char> ReadReparse(const std::wstring& path) {
    Handle link = OpenToLookAt(path, FILE_READ_ATTRIBUTES | FILE_READ_EA);
    if (!link) ThrowLastError("read the link", path);
    std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!::DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                           static_cast<DWORD>(data.size()), &got, nullptr)) {
        ThrowLastError("read the link", path);
    }
    data.resize(got);
    return data;
}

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
std::wstring SymbolicLinkTarget(const std::vector<unsigned char>& data, const std::wstring& path) {
    // Tag, length, reserved; then the substitute and print names' offsets and lengths, flags.
    constexpr std::size_t kNames = 20;
    if (data.size() < kNames || Little32(data, 0) != IO_REPARSE_TAG_SYMLINK) {
        throw Failure("read the link", win::ShownPath(path), "it holds no symbolic link");
    }
    const auto name = [&](std::size_t field) {
        const std::size_t offset = Little16(data, field);
        const std::size_t length = Little16(data, field + 2);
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

class Planner {
  public:
    Planner(Plan& plan, const Selection& selection) : plan_(plan), selection_(selection) {}

    void Make(const std::wstring& sourceFolder) {
        PlanFolder& top = plan_.folders[0];
        Handle source = OpenToLookAt(sourceFolder);
        if (!source) ThrowLastError("read the folder", sourceFolder);
        const FileId sourceId = RequireId(source.get(), sourceFolder);
        if (sourceId == top.id) {
            throw Failure("copy into", win::ShownPath(plan_.destinationPath),
                          "the destination is the source folder itself");
        }
        top.source = sourceFolder;
        AncestorsOfDestination();
        Walk(0, /*everything=*/false);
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
        std::vector<std::size_t> pending{folderIndex};
        std::vector<bool> all{everything};
        while (!pending.empty()) {
            const std::size_t index = pending.back();
            const bool takeAll = all.back();
            pending.pop_back();
            all.pop_back();
            const std::vector<std::size_t> made = PlanFolderEntries(index, takeAll);
            for (auto it = made.rbegin(); it != made.rend(); ++it) {
                pending.push_back(*it);
                all.push_back(true);
            }
        }
    }

    struct Existing {
        std::wstring name;
        DWORD attributes;
    };

    std::vector<std::size_t> PlanFolderEntries(std::size_t index, bool everything) {
        const std::wstring source = plan_.folders[index].source;
        const std::wstring destination = plan_.folders[index].destination;
        const bool existed = plan_.folders[index].existed;
        std::map<std::wstring, Existing> existing;
        if (existed) {
            for (const Found& entry : ListFolder(destination)) {
                existing.emplace(win::NameKey(entry.name, plan_.volume.folding),
                                 Existing{entry.name, entry.attributes});
            }
        }
        std::map<std::wstring, std::wstring> taken;  // key: the source name that takes it
        std::vector<std::size_t> subfolders;
        for (const Found& entry : ListFolder(source)) {
            const bool isFolder = entry.kind == Kind::Folder;
            if (!everything) {
                const NameFilter* filter = isFolder ? selection_.folders : selection_.files;
                if (filter == nullptr || !*filter || !(*filter)(entry.utf8)) continue;
            }
            const std::wstring sourcePath = JoinPath(source, entry.name);
            const std::wstring destinationPath = JoinPath(destination, entry.name);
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
            if (const auto [at, fresh] = taken.emplace(key, entry.name); !fresh) {
                throw Failure("copy", win::ShownPath(sourcePath),
                              "the " + plan_.volume.name + " disk takes it and \"" +
                                  win::Narrow(at->second) + "\" for one name");
            }
            const auto old = existing.find(key);
            // INVALID_FILE_ATTRIBUTES: nothing of that name at the destination.
            const DWORD oldAttributes =
                old == existing.end() ? INVALID_FILE_ATTRIBUTES : old->second.attributes;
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
            if (!IsFolder(oldAttributes)) {
                throw Failure("copy the folder", win::ShownPath(sourcePath),
                              "the destination holds a non-folder of its name");
            }
            Handle old = OpenToLookAt(oldPath);
            if (!old) ThrowLastError("open the folder", oldPath);
            folder.destination = oldPath;
            folder.existed = true;
            folder.id = RequireId(old.get(), oldPath);
        }
        plan_.folders.push_back(std::move(folder));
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
        Handle source =
            item.link ? OpenToLookAt(sourcePath)
                      : Handle(::CreateFileW(sourcePath.c_str(), GENERIC_READ, kShareAll, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!source) ThrowLastError("read", sourcePath);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(source.get(), &info)) ThrowLastError("read", sourcePath);
        item.size = item.link ? 0 : Combine(info.nFileSizeHigh, info.nFileSizeLow);
        item.lastWrite.LowPart = info.ftLastWriteTime.dwLowDateTime;
        item.lastWrite.HighPart = static_cast<LONG>(info.ftLastWriteTime.dwHighDateTime);
        item.attributes = info.dwFileAttributes;
        if (item.link) {
            if (!plan_.volume.holdsLinks) {
                throw Failure("copy the link", win::ShownPath(sourcePath),
                              "the " + plan_.volume.name + " disk holds no links");
            }
            item.reparse = ReadReparse(sourcePath);
            if (Little32(item.reparse, 0) == IO_REPARSE_TAG_SYMLINK) plan_.symbolicLinks = true;
        }
        if (item.size > plan_.volume.largestFile) {
            throw Failure("copy", win::ShownPath(sourcePath),
                          "the file is larger than the " + plan_.volume.name + " disk holds");
        }
        if (oldAttributes != INVALID_FILE_ATTRIBUTES) {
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
            if (!item.link &&
                RequireId(old.get(), oldPath) == RequireId(source.get(), sourcePath)) {
                throw Failure("copy", win::ShownPath(sourcePath),
                              "the file would be copied onto itself");
            }
            BY_HANDLE_FILE_INFORMATION oldInfo{};
            if (::GetFileInformationByHandle(old.get(), &oldInfo)) {
                const std::uint64_t oldSize =
                    (oldInfo.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                        ? 0
                        : Combine(oldInfo.nFileSizeHigh, oldInfo.nFileSizeLow);
                freed_ += Rounded(oldSize);
                largestReplaced_ = std::max(largestReplaced_, Rounded(item.size));
            }
            item.replaces = true;
        }
        needed_ += Rounded(item.size);
        plan_.files.push_back(std::move(item));
    }

    std::uint64_t Rounded(std::uint64_t size) const {
        const std::uint64_t cluster = plan_.volume.cluster;
        return (size + cluster - 1) / cluster * cluster;
    }

    void CheckSpace() {
        const std::uint64_t need =
            std::max(needed_ > freed_ ? needed_ - freed_ : 0, largestReplaced_);
        ULARGE_INTEGER available{};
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
    std::set<FileId> destinationChain_;
    std::uint64_t needed_ = 0;
    std::uint64_t freed_ = 0;
    std::uint64_t largestReplaced_ = 0;
};

Plan MakePlan(const std::string& sourceFolder, const Selection& selection,
              const std::string& destination, bool overwrite) {
    Plan plan;
    plan.overwrite = overwrite;
    plan.destinationPath = win::LongPath(destination);
    const std::wstring source = win::LongPath(sourceFolder);
    Handle top(::CreateFileW(plan.destinationPath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!top) ThrowLastError("copy into", plan.destinationPath);
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(top.get(), FileBasicInfo, &basic, sizeof basic)) {
        ThrowLastError("copy into", plan.destinationPath);
    }
    if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        throw Failure("copy into", win::ShownPath(plan.destinationPath), "it is no folder");
    }
    PlanFolder root;
    root.destination = RealPathOr(top.get(), plan.destinationPath);
    root.existed = true;
    root.id = RequireId(top.get(), plan.destinationPath);
    plan.volume = VolumeOf(top.get(), plan.destinationPath);
    plan.folders.push_back(std::move(root));
    Planner(plan, selection).Make(source);
    return plan;
}

// Opens the destination folder `path` as the run holds it: for writing into and flushing, and
// shared without delete, so that it cannot be renamed or removed while the run holds it.
Handle HoldFolder(const std::wstring& path) {
    return Handle(::CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

std::wstring NameIn(const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); }

// Opens or makes the entry `name` of the folder held as `folder`, reached from that handle and
// never through a path: a folder renamed or swapped for a link meanwhile is not written
// through. No security descriptor of its own: what it makes gets the folder's inherited ACL, as
// a copy in Explorer does. Returns no handle, with the Windows error in `error`, when it cannot.
Handle OpenIn(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
              ULONG disposition, ULONG options, DWORD& error) {
    UNICODE_STRING text{};
    text.Buffer = const_cast<wchar_t*>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE handle = nullptr;
    const NTSTATUS result = ::NtCreateFile(
        &handle, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, share,
        disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr,
        0);
    if (result < 0) {
        error = ::RtlNtStatusToDosError(result);
        return Handle();
    }
    return Handle(handle);
}

// Gives the open `file` the name `name` in the folder held as `folder`, in one rename. False,
// with the Windows error as the last error, when it cannot.
bool RenameIn(HANDLE file, HANDLE folder, const std::wstring& name, bool replace) {
    // FILE_RENAME_INFORMATION: whether to replace, the folder, the name's length and the name.
    struct Rename {
        BOOLEAN replaceIfExists;
        HANDLE rootDirectory;
        ULONG fileNameLength;
        WCHAR fileName[1];
    };
    const std::size_t bytes = offsetof(Rename, fileName) + name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(std::max(bytes, sizeof(Rename)), 0);
    auto* info = reinterpret_cast<Rename*>(buffer.data());
    info->replaceIfExists = replace ? TRUE : FALSE;
    info->rootDirectory = folder;
    info->fileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    std::memcpy(buffer.data() + offsetof(Rename, fileName), name.data(),
                name.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK status{};
    const NTSTATUS result = ::NtSetInformationFile(
        file, &status, buffer.data(), static_cast<ULONG>(buffer.size()), FileRenameInformation);
    if (result >= 0) return true;
    ::SetLastError(::RtlNtStatusToDosError(result));
    return false;
}

// Whether this user can make symbolic links in `folder`: one made and looked at, then removed.
// A link that the call reports made must be there, as a link.
bool CanMakeSymbolicLinks(const std::wstring& folder, win::Journal& journal) {
    const std::wstring probe = JoinPath(folder, win::Widen(RandomTemporaryName()));
    journal.Making(probe);
    if (!::CreateSymbolicLinkW(probe.c_str(), L"haldrin-link-probe",
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(probe.c_str());
    const bool made =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (attributes != INVALID_FILE_ATTRIBUTES && !::DeleteFileW(probe.c_str())) journal.Keep();
    return made;
}

void SetBasic(HANDLE handle, const LARGE_INTEGER& lastWrite, DWORD attributes,
              const std::wstring& path) {
    FILE_BASIC_INFO basic{};
    basic.LastWriteTime = lastWrite;
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    if (!::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) {
        ThrowLastError("keep the time and attributes of", path);
    }
}

bool SetAttributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Puts the complete temporary open as `temporary` in place as `name` in the folder held as
// `folder` (`path` in failures). A read-only old file is replaced too (the copy replaces what it
// meets): its attribute is cleared for the rename and put back when the rename fails.
void PutInPlace(HANDLE temporary, HANDLE folder, const std::wstring& name, bool replace,
                const std::wstring& path) {
    if (RenameIn(temporary, folder, name, replace)) return;
    DWORD error = ::GetLastError();
    if (!replace || error != ERROR_ACCESS_DENIED) ThrowError("put in place", path, error);
    DWORD openError = 0;
    Handle old = OpenIn(folder, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                        FILE_OPEN, FILE_OPEN_REPARSE_POINT, openError);
    FILE_BASIC_INFO basic{};
    if (old && ::GetFileInformationByHandleEx(old.get(), FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetAttributes(old.get(), basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        if (RenameIn(temporary, folder, name, replace)) return;
        error = ::GetLastError();
        SetAttributes(old.get(), basic.FileAttributes);
    }
    ThrowError("put in place", path, error);
}

// Removes the temporary open as `temporary`, through its handle.
void RemoveTemporary(HANDLE temporary, win::Journal& journal) {
    SetAttributes(temporary, FILE_ATTRIBUTE_NORMAL);
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(temporary, FileDispositionInfo, &disposition,
                                      sizeof disposition)) {
        journal.Keep();
    }
}

class Writer {
  public:
    Writer(Plan& plan, win::Journal& journal) : plan_(plan), journal_(journal) {}

    void CopyFile(const PlanItem& item, std::span<char> buffer) {
        const PlanFolder& folder = plan_.folders[item.folder];
        const bool replace = item.replaces || plan_.overwrite;
        if (item.link) {
            CopyLink(item, folder, replace);
            return;
        }
        Handle source(::CreateFileW(item.source.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!source) ThrowLastError("read", item.source);
        auto [temporaryPath, temporary] =
            MakeTemporary(folder, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY);
        try {
            WriteContents(item, source.get(), temporary.get(), temporaryPath, buffer);
            // Archive set, as on every file with new contents, so that backups take it.
            SetBasic(temporary.get(), item.lastWrite,
                     (item.attributes & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE, temporaryPath);
            if (!::FlushFileBuffers(temporary.get())) ThrowLastError("write", temporaryPath);
            PutInPlace(temporary.get(), folder.handle.get(), NameIn(item.destination), replace,
                       item.destination);
        } catch (...) {
            RemoveTemporary(temporary.get(), journal_);
            throw;
        }
    }

  private:
    // A fresh temporary in `folder`, open for writing, reading and removing, shared with no one.
    std::pair<std::wstring, Handle> MakeTemporary(const PlanFolder& folder, ULONG options) {
        for (int attempt = 0;; ++attempt) {
            const std::wstring name = win::Widen(RandomTemporaryName());
            std::wstring path = JoinPath(folder.destination, name);
            journal_.Making(path);
            DWORD error = 0;
            Handle file = OpenIn(folder.handle.get(), name,
                                 GENERIC_READ | GENERIC_WRITE | DELETE | FILE_WRITE_ATTRIBUTES, 0,
                                 FILE_CREATE, options, error);
            if (file) return {std::move(path), std::move(file)};
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
                ThrowError("write", path, error);
            }
            if (attempt == 16) ThrowError("write", path, error);
        }
    }

    void WriteContents(const PlanItem& item, HANDLE source, HANDLE temporary,
                       const std::wstring& temporaryPath, std::span<char> buffer) {
        if (item.size > 0) {
            FILE_ALLOCATION_INFO allocation{};
            allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(item.size);
            ::SetFileInformationByHandle(temporary, FileAllocationInfo, &allocation,
                                         sizeof allocation);
        }
        std::uint64_t total = 0;
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                            nullptr)) {
                ThrowLastError("read", item.source);
            }
            if (got == 0) break;
            total += got;
            for (DWORD done = 0; done < got;) {
                DWORD wrote = 0;
                if (!::WriteFile(temporary, buffer.data() + done, got - done, &wrote, nullptr) ||
                    wrote == 0) {
                    ThrowLastError("write", temporaryPath);
                }
                done += wrote;
            }
        }
        BY_HANDLE_FILE_INFORMATION after{};
        if (!::GetFileInformationByHandle(source, &after)) ThrowLastError("read", item.source);
        const LONGLONG lastWrite = static_cast<LONGLONG>(
            Combine(after.ftLastWriteTime.dwHighDateTime, after.ftLastWriteTime.dwLowDateTime));
        if (total != item.size || Combine(after.nFileSizeHigh, after.nFileSizeLow) != item.size ||
            lastWrite != item.lastWrite.QuadPart) {
            throw Failure("copy", win::ShownPath(item.source),
                          "the file changed while it was copied");
        }
        LARGE_INTEGER written{};
        if (!::GetFileSizeEx(temporary, &written) ||
            static_cast<std::uint64_t>(written.QuadPart) != item.size) {
            throw Failure("write", win::ShownPath(temporaryPath),
                          "the disk does not hold the file's size as written");
        }
    }

    void CopyLink(const PlanItem& item, const PlanFolder& folder, bool replace) {
        const bool symbolic = Little32(item.reparse, 0) == IO_REPARSE_TAG_SYMLINK;
        std::wstring temporaryPath;
        Handle temporary;
        if (symbolic) {
            // CreateSymbolicLinkW takes a path only: the link is then opened from the folder's
            // handle, so that one made elsewhere (the folder swapped meanwhile) is never put in
            // place.
            const std::wstring name = win::Widen(RandomTemporaryName());
            temporaryPath = JoinPath(folder.destination, name);
            journal_.Making(temporaryPath);
            const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                                (item.linkToFolder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
            if (!::CreateSymbolicLinkW(temporaryPath.c_str(),
                                       SymbolicLinkTarget(item.reparse, item.source).c_str(),
                                       flags)) {
                ThrowLastError("make the link", temporaryPath);
            }
            DWORD error = 0;
            temporary = OpenIn(folder.handle.get(), name,
                               DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, FILE_OPEN,
                               FILE_OPEN_REPARSE_POINT, error);
            if (!temporary) ThrowError("make the link", temporaryPath, error);
        } else {
            // A junction: any user may make one, as an empty folder with the same data.
            auto made = MakeTemporary(folder, FILE_DIRECTORY_FILE);
            temporaryPath = std::move(made.first);
            temporary = std::move(made.second);
        }
        try {
            DWORD unused = 0;
            if (!symbolic && !::DeviceIoControl(temporary.get(), FSCTL_SET_REPARSE_POINT,
                                                const_cast<unsigned char*>(item.reparse.data()),
                                                static_cast<DWORD>(item.reparse.size()), nullptr, 0,
                                                &unused, nullptr)) {
                ThrowLastError("make the link", temporaryPath);
            }
            PutInPlace(temporary.get(), folder.handle.get(), NameIn(item.destination), replace,
                       item.destination);
        } catch (...) {
            RemoveTemporary(temporary.get(), journal_);
            throw;
        }
    }

    Plan& plan_;
    win::Journal& journal_;
};

// Makes or opens every destination folder of the plan, each from its parent's handle, and holds
// it until the run ends: a folder that is not the one planned (replaced, or a link now) fails
// the run.
void HoldFolders(Plan& plan) {
    for (std::size_t i = 0; i < plan.folders.size(); ++i) {
        PlanFolder& folder = plan.folders[i];
        if (i == 0) {
            folder.handle = HoldFolder(plan.destinationPath);
            if (!folder.handle) ThrowLastError("open the folder", plan.destinationPath);
        } else {
            constexpr ACCESS_MASK kAccess = GENERIC_READ | GENERIC_WRITE;
            constexpr ULONG kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
            constexpr ULONG kOptions = FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
            const HANDLE parent = plan.folders[folder.parent].handle.get();
            const std::wstring name = NameIn(folder.destination);
            DWORD error = 0;
            if (!folder.existed) {
                folder.handle = OpenIn(parent, name, kAccess, kShare, FILE_CREATE, kOptions, error);
            }
            if (!folder.handle) {
                // Merged, or made by another run meanwhile.
                folder.handle = OpenIn(parent, name, kAccess, kShare, FILE_OPEN, kOptions, error);
            }
            if (!folder.handle) ThrowError("make the folder", folder.destination, error);
        }
        FILE_BASIC_INFO basic{};
        if (!::GetFileInformationByHandleEx(folder.handle.get(), FileBasicInfo, &basic,
                                            sizeof basic) ||
            !IsFolder(basic.FileAttributes)) {
            throw Failure("copy into", win::ShownPath(folder.destination),
                          "it is no longer a folder");
        }
        const FileId id = RequireId(folder.handle.get(), folder.destination);
        if (folder.existed && id != folder.id) {
            throw Failure("copy into", win::ShownPath(folder.destination),
                          "the folder was moved or replaced during the copy");
        }
        folder.id = id;
        // A second pass (the files after the folders) must find the same folders again.
        folder.existed = true;
    }
}

unsigned WorkersFor(std::size_t files, unsigned wanted) {
    unsigned count = wanted;
    if (count == 0) count = std::clamp(std::thread::hardware_concurrency(), 1u, kMostWorkers);
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(count, files)));
}

// Runs `job(i, buffer)` for every i below `jobs` on `workers` threads (the caller's among them),
// each with a buffer of its own. At the first failure no further job is handed out; it is thrown
// once every worker is joined.
template <typename Job>
void InWorkers(std::size_t jobs, unsigned workers, const Job& job) {
    if (jobs == 0) return;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failureMutex;
    const auto work = [&] {
        // Page-aligned, as reads that bypass the cache need.
        void* memory =
            ::VirtualAlloc(nullptr, kBufferBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (memory == nullptr) {
            const std::lock_guard lock(failureMutex);
            if (!failure) {
                failure = std::make_exception_ptr(Failure("copy", "", "no memory for a buffer"));
            }
            failed = true;
            return;
        }
        const std::span<char> buffer(static_cast<char*>(memory), kBufferBytes);
        while (!failed.load()) {
            const std::size_t at = next.fetch_add(1);
            if (at >= jobs) break;
            try {
                job(at, buffer);
            } catch (...) {
                const std::lock_guard lock(failureMutex);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
        ::VirtualFree(memory, 0, MEM_RELEASE);
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

void CopyFiles(Plan& plan, const std::vector<std::size_t>& which, win::Journal& journal,
               const CopyOptions& options) {
    Writer writer(plan, journal);
    InWorkers(which.size(), WorkersFor(which.size(), options.threads),
              [&](std::size_t at, std::span<char> buffer) {
                  writer.CopyFile(plan.files[which[at]], buffer);
              });
}

// Reads all of `file` that fits into `buffer`, from where the last read ended; 0 at the end.
std::size_t ReadSome(HANDLE file, std::span<char> buffer, const std::wstring& path) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        ThrowLastError("read back", path);
    }
    return got;
}

// Reads the written file `item` again from the device, past the system's cache, and compares
// it with its source.
void ReadBackFile(const Plan& plan, const PlanItem& item, std::span<char> buffer) {
    DWORD error = 0;
    Handle written = OpenIn(plan.folders[item.folder].handle.get(), NameIn(item.destination),
                            GENERIC_READ, FILE_SHARE_READ, FILE_OPEN,
                            FILE_NON_DIRECTORY_FILE | FILE_NO_INTERMEDIATE_BUFFERING, error);
    if (!written) ThrowError("read back", item.destination, error);
    Handle source(::CreateFileW(item.source.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!source) ThrowLastError("read", item.source);
    const std::size_t half = buffer.size() / 2;
    const std::span<char> fromDisk = buffer.first(half);
    const std::span<char> fromSource = buffer.subspan(half);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t got = ReadSome(written.get(), fromDisk, item.destination);
        std::size_t have = 0;
        while (have < got) {
            const std::size_t more =
                ReadSome(source.get(), fromSource.subspan(have, got - have), item.source);
            if (more == 0) break;
            have += more;
        }
        if (have != got || std::memcmp(fromDisk.data(), fromSource.data(), got) != 0) {
            throw Failure("read back", win::ShownPath(item.destination),
                          "the disk does not hold what was written: it reads back different "
                          "from its source");
        }
        total += got;
        if (got < fromDisk.size()) break;
    }
    if (total != item.size) {
        throw Failure("read back", win::ShownPath(item.destination),
                      "the disk does not hold what was written: it reads back with another size");
    }
}

void ReadBack(const Plan& plan, const std::vector<std::size_t>& which, const CopyOptions& options) {
    const bool wanted = options.readBack == ReadBackOn::EveryDisk ||
                        (options.readBack == ReadBackOn::CarriedDisks && plan.volume.carried);
    if (!wanted) return;
    std::vector<std::size_t> files;
    for (const std::size_t i : which) {
        if (!plan.files[i].link) files.push_back(i);
    }
    InWorkers(files.size(), WorkersFor(files.size(), options.threads),
              [&](std::size_t at, std::span<char> buffer) {
                  ReadBackFile(plan, plan.files[files[at]], buffer);
              });
}

// Once filled, every copied folder gets its source's time and attributes; then every folder the
// run wrote into is flushed.
void FinishAndFlush(Plan& plan, bool folders) {
    if (folders) {
        for (std::size_t i = plan.folders.size(); i-- > 1;) {
            PlanFolder& folder = plan.folders[i];
            FILE_BASIC_INFO now{};
            ::GetFileInformationByHandleEx(folder.handle.get(), FileBasicInfo, &now, sizeof now);
            const DWORD attributes =
                (now.FileAttributes & ~kKeptAttributes) | (folder.attributes & kKeptAttributes);
            SetBasic(folder.handle.get(), folder.lastWrite, attributes, folder.destination);
        }
    }
    for (PlanFolder& folder : plan.folders) {
        if (!::FlushFileBuffers(folder.handle.get())) {
            ThrowLastError("flush the folder", folder.destination);
        }
    }
}

// The destination as given must still lead to the folder the run wrote into: else the user
// would look for the files where they are not.
void CheckDestinationStayed(const Plan& plan) {
    const std::wstring& given = plan.destinationPath;
    Handle now(::CreateFileW(given.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const std::optional<FileId> id = now ? IdOf(now.get()) : std::nullopt;
    if (!id || *id != plan.folders[0].id) {
        throw Failure("copy into", win::ShownPath(given),
                      "the destination was moved or replaced during the copy, so the copied "
                      "entries are not where it leads");
    }
}

void Write(Plan& plan, bool folders, bool topFiles, const CopyOptions& options) {
    win::Journal journal(plan.folders[0].destination);
    if (plan.symbolicLinks && !CanMakeSymbolicLinks(plan.folders[0].destination, journal)) {
        throw Failure("copy the links into", win::ShownPath(plan.destinationPath),
                      "this user cannot make symbolic links there");
    }
    HoldFolders(plan);
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const bool top = plan.files[i].folder == 0;
        if (top ? topFiles : folders) which.push_back(i);
    }
    CopyFiles(plan, which, journal, options);
    FinishAndFlush(plan, folders);
    ReadBack(plan, which, options);
    for (PlanFolder& folder : plan.folders) folder.handle.reset();
    CheckDestinationStayed(plan);
}

Plan ClearUpAndPlan(const std::string& sourceFolder, const Selection& selection,
                    const std::string& destination, bool overwrite) {
    {
        const std::wstring given = win::LongPath(destination);
        Handle top(::CreateFileW(given.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (top) win::ClearUpAfterKilledRuns(RealPathOr(top.get(), given));
    }
    return MakePlan(sourceFolder, selection, destination, overwrite);
}

// Puts the file `temporary` in place as `destination` by path, written through to the disk; a
// read-only old file is replaced too.
void PutInPlaceByPath(const std::wstring& temporary, const std::wstring& destination) {
    constexpr DWORD kFlags = MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING;
    if (::MoveFileExW(temporary.c_str(), destination.c_str(), kFlags)) return;
    DWORD error = ::GetLastError();
    const DWORD old = ::GetFileAttributesW(destination.c_str());
    if (error == ERROR_ACCESS_DENIED && old != INVALID_FILE_ATTRIBUTES &&
        (old & FILE_ATTRIBUTE_READONLY) != 0 &&
        ::SetFileAttributesW(destination.c_str(), old & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        if (::MoveFileExW(temporary.c_str(), destination.c_str(), kFlags)) return;
        error = ::GetLastError();
        ::SetFileAttributesW(destination.c_str(), old);
    }
    ThrowError("put in place", destination, error);
}

}  // namespace

struct PlannedCopy::Run {
    Plan plan;
    CopyOptions options;
    bool foldersDone = false;
    bool filesDone = false;
};

PlannedCopy::PlannedCopy(const std::string& sourceFolder, const NameFilter& folders,
                         const NameFilter& files, const std::string& destination, bool overwrite,
                         const CopyOptions& options)
    : run_(std::make_unique<Run>(Run{
          ClearUpAndPlan(sourceFolder, {&folders, &files}, destination, overwrite), options})) {}

PlannedCopy::~PlannedCopy() = default;

void PlannedCopy::Copy(CopyKind kind) {
    Run& run = *run_;
    Plan& plan = run.plan;
    const std::string destination = win::ShownPath(plan.destinationPath);
    const std::string source = win::ShownPath(plan.folders[0].source);
    if (kind == CopyKind::Folders) {
        if (run.foldersDone || run.filesDone) {
            throw Failure("copy the folders into", destination,
                          "they are copied once, before the files");
        }
        run.foldersDone = true;
        if (plan.folders.size() == 1) {
            throw Failure("copy", source, "no entry of the folder is to be copied");
        }
        Write(plan, true, false, run.options);
        return;
    }
    if (run.filesDone) throw Failure("copy the files into", destination, "they are copied once");
    run.filesDone = true;
    const bool anyTop = std::any_of(plan.files.begin(), plan.files.end(),
                                    [](const PlanItem& item) { return item.folder == 0; });
    if (!anyTop) throw Failure("copy", source, "no entry of the folder is to be copied");
    Write(plan, false, true, run.options);
}

void CopyEntries(CopyKind kind, const std::string& sourceFolder, const NameFilter& matches,
                 const std::string& destination, bool overwrite, const CopyOptions& options) {
    const NameFilter none;
    const Selection selection =
        kind == CopyKind::Folders ? Selection{&matches, &none} : Selection{&none, &matches};
    Plan plan = ClearUpAndPlan(sourceFolder, selection, destination, overwrite);
    const bool folders = kind == CopyKind::Folders;
    Write(plan, folders, !folders, options);
}

void ReplaceFileContents(const std::string& path, std::string_view contents) {
    const std::wstring target = win::LongPath(path);
    const std::wstring folder = target.substr(0, target.rfind(L'\\'));
    const DWORD old = ::GetFileAttributesW(target.c_str());
    // The owner must be able to write the file again: never read-only; hidden stays hidden.
    DWORD attributes = old == INVALID_FILE_ATTRIBUTES
                           ? FILE_ATTRIBUTE_NORMAL
                           : old & (kKeptAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    std::wstring temporary;
    Handle file;
    for (int attempt = 0; !file; ++attempt) {
        temporary = JoinPath(folder, win::Widen(RandomTemporaryName()));
        file = Handle(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    attributes, nullptr));
        if (!file && (::GetLastError() != ERROR_FILE_EXISTS || attempt == 16)) {
            ThrowLastError("write", temporary);
        }
    }
    try {
        std::string_view rest = contents;
        while (!rest.empty()) {
            DWORD wrote = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
            if (!::WriteFile(file.get(), rest.data(), chunk, &wrote, nullptr) || wrote == 0) {
                ThrowLastError("write", temporary);
            }
            rest.remove_prefix(wrote);
        }
        if (!::FlushFileBuffers(file.get())) ThrowLastError("write", temporary);
        file.reset();
        PutInPlaceByPath(temporary, target);
    } catch (...) {
        file.reset();
        ::DeleteFileW(temporary.c_str());
        throw;
    }
    Handle parent = HoldFolder(folder);
    if (!parent || !::FlushFileBuffers(parent.get())) ThrowLastError("flush the folder", folder);
}

bool IsSameFolder(const std::string& a, const std::string& b) {
    const auto open = [](const std::string& path) {
        const std::wstring wide = win::LongPath(path);
        Handle handle(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!handle) ThrowLastError("find the folder", wide);
        FILE_BASIC_INFO basic{};
        const bool folder =
            ::GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof basic) &&
            (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        return folder ? IdOf(handle.get()) : std::nullopt;
    };
    const std::optional<FileId> first = open(a);
    const std::optional<FileId> second = open(b);
    return first && second && *first == *second;
}

}  // namespace haldrin::engine
