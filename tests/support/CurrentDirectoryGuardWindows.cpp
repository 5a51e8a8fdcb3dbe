/*
 * Saves the process's current directory as a path and returns to it on destruction. A failed save
 * throws; a failed return is only reported as a test failure, since a destructor must not throw.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "CurrentDirectoryGuard.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace haldrin::testing {

CurrentDirectoryGuard::CurrentDirectoryGuard() {
    const DWORD need = GetCurrentDirectoryW(0, nullptr);
    folder_.assign(need, L'\0');
    const DWORD got = need == 0 ? 0 : GetCurrentDirectoryW(need, folder_.data());
    // `need` counts the closing zero and a successful `got` does not: C:\tmp gives 7 and 6. A
    // `got` of `need` or more means the path grew between the calls.
    if (got == 0 || got >= need) {
        throw std::runtime_error("cannot read the current directory: Windows error " +
                                 std::to_string(GetLastError()));
    }
    folder_.resize(got);
}

CurrentDirectoryGuard::~CurrentDirectoryGuard() {
    if (!SetCurrentDirectoryW(folder_.c_str())) {
        ADD_FAILURE() << "cannot return to the saved current directory: Windows error "
                      << GetLastError();
    }
}

}  // namespace haldrin::testing
