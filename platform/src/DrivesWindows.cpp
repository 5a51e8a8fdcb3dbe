/*
 * Reports the machine's drives with their volume names, and the current folder with its drive,
 * through the wide Windows calls. LogicalDrives fetches all roots as one text, splits it and looks
 * up each name while prompts for a medium are held back. CurrentDrive starts from CurrentFolder
 * and takes the first link of its folder chain. Where a Windows call fails, the result is an empty
 * list or text.
 */
#include "haldrin/platform/Drives.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "haldrin/base/Failure.h"
#include "haldrin/base/WideText.h"
#include "haldrin/core/PathRules.h"

namespace haldrin::platform {
namespace {

constexpr core::PathStyle kWindows = core::PathStyle::Windows;

// Keeps Windows from asking the user for a medium while the drives are looked at.
class NoMediumPrompt {
  public:
    // The old mode is kept and restored in the destructor, because it belongs to the thread and
    // outlives this object.
    NoMediumPrompt() { SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_); }
    NoMediumPrompt(const NoMediumPrompt&) = delete;
    NoMediumPrompt& operator=(const NoMediumPrompt&) = delete;
    ~NoMediumPrompt() { SetThreadErrorMode(old_, nullptr); }

  private:
    DWORD old_ = 0;
};

std::string VolumeName(const std::wstring& root) {
    wchar_t name[MAX_PATH + 1] = {};
    if (!GetVolumeInformationW(root.c_str(), name, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr,
                               0)) {
        return {};
    }
    try {
        return wide::ToUtf8(name);
    } catch (const Failure&) {
        return {};
    }
}

}  // namespace

std::vector<Drive> LogicalDrives() {
    std::wstring roots(256, L'\0');
    for (;;) {
        const DWORD got = GetLogicalDriveStringsW(static_cast<DWORD>(roots.size()), roots.data());
        if (got == 0) return {};
        // On success the length comes back without the closing NUL; a buffer that is too small
        // yields the size needed, so the loop asks again.
        if (got < roots.size()) {
            roots.resize(got);
            break;
        }
        roots.resize(got + 1);
    }
    const NoMediumPrompt quiet;
    std::vector<Drive> drives;
    // Each root ends in a NUL: "C:\" and "D:\" take 8 characters, found at 0 and 4, and at 8 the
    // loop stops.
    for (std::size_t at = 0; at < roots.size();) {
        const std::size_t end = roots.find(L'\0', at);
        const std::wstring root = roots.substr(at, end - at);
        if (!root.empty()) drives.push_back({wide::ToUtf8(root), VolumeName(root)});
        if (end == std::wstring::npos) break;
        at = end + 1;
    }
    return drives;
}

std::string CurrentFolder() {
    const DWORD need = GetCurrentDirectoryW(0, nullptr);
    if (need == 0) return {};
    std::wstring folder(need, L'\0');
    const DWORD got = GetCurrentDirectoryW(need, folder.data());
    // `need` counts the NUL and `got` does not, so `got` reaches `need` only when the folder grew
    // longer between the calls.
    if (got == 0 || got >= need) return {};
    folder.resize(got);
    try {
        return core::NormalFolderPath(wide::FromSystemPath(folder), "", kWindows);
    } catch (const Failure&) {
        return {};
    }
}

std::string CurrentDrive() {
    const std::string folder = CurrentFolder();
    if (folder.empty()) return {};
    return core::FolderChain(folder, kWindows).front();
}

}  // namespace haldrin::platform
