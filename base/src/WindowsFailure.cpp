/*
 * Turns Windows error codes into the program's own failures. A code with a close errno counterpart
 * becomes that errno, so callers can test one set of values; any other code keeps its Windows
 * number under the system category, and its failure also carries the system's message text.
 * ThrowLastError feeds the calling thread's last error through the same path and throws the
 * result.
 */
#include "haldrin/base/WindowsFailure.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>

#include "haldrin/base/WideText.h"

namespace haldrin {
namespace {

// The errno value that means what the Windows error `code` means, or 0 where none does.
int ErrnoOf(unsigned long code) {
    // Several codes share one errno, so the mapping cannot be reversed. Zero can mean "no
    // counterpart" because no errno constant is zero.
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_DEV_NOT_EXIST:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_PRIVILEGE_NOT_HELD:
            return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EBUSY;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_BAD_PATHNAME:
            return EINVAL;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_CANT_RESOLVE_FILENAME:
            return ELOOP;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            return ENOTSUP;
        case ERROR_CRC:
        case ERROR_SEEK:
        case ERROR_SECTOR_NOT_FOUND:
        case ERROR_READ_FAULT:
        case ERROR_WRITE_FAULT:
        case ERROR_GEN_FAILURE:
        case ERROR_IO_DEVICE:
        case ERROR_NOT_READY:
            return EIO;
        default:
            return 0;
    }
}

// The system's own words for `code`, one line, or its number where it has none.
std::string SystemWords(unsigned long code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, so it must be released with LocalFree. IGNORE_INSERTS leaves placeholders such as
    // %1 as they stand, since no arguments are passed for them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring words;
    if (length != 0 && text != nullptr) words.assign(text, length);
    if (text != nullptr) LocalFree(text);
    // System messages usually end in a full stop and a line break: "Access is denied.\r\n" loses
    // both, and code 5 gives "Windows error 5 (Access is denied)".
    while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' ||
                              words.back() == L' ' || words.back() == L'.')) {
        words.pop_back();
    }
    std::string line = "Windows error " + std::to_string(code);
    try {
        // The conversion finishes before anything is appended, so if it throws, the line still
        // holds the number intact.
        if (!words.empty()) line += " (" + wide::ToUtf8(words) + ")";
    } catch (const Failure&) {
        // The number alone says enough.
    }
    return line;
}

}  // namespace

std::error_code WindowsError(unsigned long code) {
    const int value = ErrnoOf(code);
    if (value != 0) return Errno(value);
    return {static_cast<int>(code), std::system_category()};
}

Failure WindowsFailure(const std::string& operation, const std::string& path, unsigned long code) {
    const std::error_code error = WindowsError(code);
    // The category tells a mapped code from an unmapped one; only the latter needs the extra
    // words.
    if (error.category() == std::generic_category()) return {operation, path, error};
    return {operation, path, error, SystemWords(code)};
}

void ThrowLastError(const std::string& operation, const std::string& path) {
    // The last error is read only here, so another Windows call between the failing one and this,
    // even a cleanup, can replace it.
    throw WindowsFailure(operation, path, GetLastError());
}

}  // namespace haldrin
