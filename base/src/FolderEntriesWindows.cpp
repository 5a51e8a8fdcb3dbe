#include "haldrin/base/FolderEntries.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "haldrin/base/Failure.h"
#include "haldrin/base/Path.h"
#include "haldrin/base/WideText.h"
#include "haldrin/base/WindowsFailure.h"

// Folder listings through the folder's own handle (GetFileInformationByHandleEx), so that what
// is listed is the folder that was opened, whatever is renamed on the way to it meanwhile.
namespace haldrin {

struct FolderStream {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool owned = true;     // closed with the stream
    bool started = false;  // the first read starts the listing over
    bool finished = false;
};

void FolderCloser::operator()(FolderStream* dir) const noexcept {
    if (dir->owned && dir->handle != INVALID_HANDLE_VALUE) CloseHandle(dir->handle);
    delete dir;
}

namespace {

const std::string kListing = "list the folder";

// The tag bit that marks a reparse point standing for another name: a symbolic link, a junction.
constexpr DWORD kNameSurrogate = 0x20000000;

mode_t ModeOf(DWORD attributes, DWORD reparseTag) {
    mode_t type = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? S_IFDIR : S_IFREG;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (reparseTag & kNameSurrogate) != 0) {
        type = kLinkMode;
    }
    const mode_t permissions = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    return static_cast<mode_t>(type | permissions);
}

// Every entry of `dir` from where its listing stands to its end.
std::vector<DirEntry> ReadRest(FolderStream& dir, const std::string& path) {
    std::vector<DirEntry> entries;
    // FILE_ID_BOTH_DIR_INFO records are 8-byte aligned.
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
    const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    while (!dir.finished) {
        const FILE_INFO_BY_HANDLE_CLASS what =
            dir.started ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
        if (!GetFileInformationByHandleEx(dir.handle, what, buffer.data(), bytes)) {
            const DWORD code = GetLastError();
            if (code == ERROR_NO_MORE_FILES) {
                dir.finished = true;
                break;
            }
            throw WindowsFailure(kListing, path, code);
        }
        dir.started = true;
        const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
        for (;;) {
            const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            const std::wstring_view name(record->FileName,
                                         record->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                // With the reparse-point attribute, EaSize holds the reparse tag.
                const mode_t mode = ModeOf(record->FileAttributes, record->EaSize);
                std::string utf8;
                try {
                    utf8 = wide::ToUtf8(name);
                } catch (const Failure&) {
                    throw Failure(kListing, path, "a name in it is not valid Unicode");
                }
                entries.push_back(DirEntry{std::move(utf8), Classify(mode), mode});
            }
            if (record->NextEntryOffset == 0) break;
            at += record->NextEntryOffset;
        }
    }
    return entries;
}

}  // namespace

EntryType Classify(mode_t mode) noexcept {
    const mode_t type = mode & S_IFMT;
    if (type == kLinkMode) return EntryType::Symlink;
    if (type == S_IFDIR) return EntryType::Folder;
    if (type == S_IFREG) return EntryType::File;
    return EntryType::Special;
}

FolderHandle OpenFolder(const std::string& path, bool followLink) {
    path::RequireNoNul(kListing, path);
    const HANDLE handle = CreateFileW(
        wide::SystemPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (handle == INVALID_HANDLE_VALUE) ThrowLastError(kListing, path);
    FolderHandle dir(new FolderStream{handle});
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
        ThrowLastError(kListing, path);
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        throw Failure(kListing, path, Errno(ENOTDIR));
    }
    if (!followLink && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        (info.ReparseTag & kNameSurrogate) != 0) {
        throw Failure(kListing, path, Errno(ELOOP));
    }
    return dir;
}

std::vector<DirEntry> ReadFolder(FolderStream* dir, const std::string& path, EntryModes /*modes*/) {
    // A folder's own records hold every attribute that a mode is made of: both kinds are full.
    return ReadRest(*dir, path);
}

std::vector<DirEntry> SortedEntries(int fd, const std::string& path) {
    const intptr_t handle = _get_osfhandle(fd);
    if (handle == -1 || handle == -2) throw Failure(kListing, path, Errno(EBADF));
    FolderStream dir{reinterpret_cast<HANDLE>(handle), false};
    std::vector<DirEntry> entries = ReadRest(dir, path);
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace haldrin
