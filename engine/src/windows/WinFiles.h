#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "WinHandle.h"

// Files and folders through their handles, as the Windows engine opens, names and identifies
// them. Included only by the engine's Windows files, after <windows.h>.
namespace haldrin::engine::win {

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The attributes a copy keeps, as Explorer's copy keeps them.
inline constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                         FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

std::uint64_t Combine(DWORD high, DWORD low);

// The file ID of what is open as `handle`; RequireId throws Failure naming `path` instead of
// giving nothing.
std::optional<FileId> IdOf(HANDLE handle);
FileId RequireId(HANDLE handle, const std::wstring& path);

// Opens `path` to look at it, never through a link at its end.
Handle OpenToLookAt(const std::wstring& path, DWORD access = FILE_READ_ATTRIBUTES);

// The real path ("\\?\" form) of what is open as `handle`; throws Failure, or in the second form
// gives `given`, where Windows cannot tell it.
std::wstring FinalPath(HANDLE handle, const std::wstring& path);
std::wstring RealPathOr(HANDLE handle, const std::wstring& given);

// A real folder: no link or other reparse point.
bool IsFolder(DWORD attributes);

// The last component of `path`.
std::wstring NameIn(const std::wstring& path);

// Opens the destination folder `path` as the run holds it: for writing into and flushing, and
// shared without delete, so that it cannot be renamed or removed while the run holds it.
Handle HoldFolder(const std::wstring& path);

// Opens or makes the entry `name` of the folder held as `folder`, reached from that handle and
// never through a path: a folder renamed or swapped for a link meanwhile is not written
// through. No security descriptor of its own: what it makes gets the folder's inherited ACL, as
// a copy in Explorer does. Returns no handle, with the Windows error in `error`, when it cannot.
Handle OpenIn(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
              ULONG disposition, ULONG options, DWORD& error);

// Gives the open `file` the name `name` in the folder held as `folder`, in one rename. False,
// with the Windows error as the last error, when it cannot.
bool RenameIn(HANDLE file, HANDLE folder, const std::wstring& name, bool replace);

// Sets the modification time and the attributes of what is open as `handle` (`path` in
// failures), unless its disk cannot hold them at all; SetAttributes sets the attributes alone
// and says whether it could.
void SetBasic(HANDLE handle, const LARGE_INTEGER& lastWrite, DWORD attributes,
              const std::wstring& path);
bool SetAttributes(HANDLE handle, DWORD attributes);

}  // namespace haldrin::engine::win
