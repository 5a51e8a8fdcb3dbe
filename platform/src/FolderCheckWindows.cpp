/*
 * Checks that a path names a folder by opening it and reading the attributes of what was opened.
 * RequireFolder throws the system's reason, or ENOTDIR for a non-folder, and IsFolder turns that
 * into a plain answer.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>

#include "haldrin/base/Failure.h"
#include "haldrin/base/WideText.h"
#include "haldrin/base/WindowsFailure.h"
#include "haldrin/platform/Listing.h"

namespace haldrin::platform {

// FILE_FLAG_BACKUP_SEMANTICS is needed for CreateFileW to open a folder at all.
void RequireFolder(const std::string& operation, const std::string& folder) {
    // Opened, not only looked up, so that a link to a folder is followed to it.
    const HANDLE handle = CreateFileW(wide::SystemPath(folder).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) ThrowLastError(operation, folder);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = GetFileInformationByHandle(handle, &info) != 0;
    // Taken before CloseHandle, which may replace the thread's last error.
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (!read) throw WindowsFailure(operation, folder, code);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        throw Failure(operation, folder, Errno(ENOTDIR));
    }
}

bool IsFolder(const std::string& path) noexcept {
    try {
        RequireFolder("look at", path);
        return true;
    } catch (...) {
        // Catches everything, since an exception leaving a noexcept function would end the
        // program.
        return false;
    }
}

}  // namespace haldrin::platform
