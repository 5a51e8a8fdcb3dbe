// <windows.h> comes first: the engine's Windows headers use its types.
// clang-format off
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>
#include "WinFiles.h"
// clang-format on

#include <cstddef>
#include <cstring>
#include <vector>

#include "WinText.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine::win {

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
Handle OpenToLookAt(const std::wstring& path, DWORD access) {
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

void SetBasic(HANDLE handle, const LARGE_INTEGER& lastWrite, DWORD attributes,
              const std::wstring& path) {
    FILE_BASIC_INFO basic{};
    basic.LastWriteTime = lastWrite;
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    if (::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) return;
    const DWORD error = ::GetLastError();
    // A disk (a share, say) that cannot hold them: they are dropped for it, as on Linux.
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return;
    ThrowError("keep the time and attributes of", path, error);
}

bool SetAttributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

}  // namespace haldrin::engine::win
