#include "haldrin/base/Io.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "haldrin/base/WindowsFailure.h"

// Whole reads and writes on the Windows handle behind a C run-time descriptor: ReadFile and
// WriteFile, at an offset through an OVERLAPPED record (on a handle opened for synchronous use,
// as the run time opens them, the call still waits for its bytes).
namespace haldrin::io {
namespace {

// One call moves at most this much, well inside a DWORD.
constexpr std::size_t kMostPerCall = std::size_t{1} << 30;

// Sets errno to the meaning of the Windows error `code` (EIO where none fits).
void SetErrno(DWORD code) {
    const std::error_code error = WindowsError(code);
    errno = error.category() == std::generic_category() ? error.value() : EIO;
}

HANDLE HandleOf(int fd) {
    const intptr_t handle = _get_osfhandle(fd);
    if (handle == -1 || handle == -2) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(handle);
}

OVERLAPPED At(off_t offset, std::size_t done) {
    const auto position = static_cast<std::uint64_t>(offset) + done;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    return at;
}

}  // namespace

ssize_t ReadFull(int fd, char* data, std::size_t length, off_t offset) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    std::size_t done = 0;
    while (done < length) {
        const auto ask = static_cast<DWORD>(std::min(length - done, kMostPerCall));
        OVERLAPPED at = At(offset, done);
        DWORD got = 0;
        if (!ReadFile(handle, data + done, ask, &got, offset < 0 ? nullptr : &at)) {
            const DWORD code = GetLastError();
            // The end of a file read at an offset, and the end of a pipe, are the end.
            if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) break;
            SetErrno(code);
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return static_cast<ssize_t>(done);
}

bool WriteFull(int fd, const char* data, std::size_t length, off_t offset) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    std::size_t done = 0;
    while (done < length) {
        const auto ask = static_cast<DWORD>(std::min(length - done, kMostPerCall));
        OVERLAPPED at = At(offset, done);
        DWORD put = 0;
        if (!WriteFile(handle, data + done, ask, &put, offset < 0 ? nullptr : &at)) {
            SetErrno(GetLastError());
            return false;
        }
        if (put == 0) {
            errno = EIO;
            return false;
        }
        done += put;
    }
    return true;
}

}  // namespace haldrin::io
