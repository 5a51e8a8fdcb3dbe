/*
 * Keeps a list on disk of the temporary entries a run makes and, from the lists of killed runs,
 * removes what they left. A journal is plain text: a destination line first, then a temporary line
 * for each noted path. It is created at the first Making, stays open in file_ until the
 * destructor, and is deleted there unless Keep was called. ClearUpAfterKilledRuns reads the same
 * format back, so the two prefixes and the newline that ends a line must stay alike on both sides.
 */
#include "WinJournal.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <random>
#include <string_view>
#include <vector>

#include "../TemporaryName.h"
#include "WinHandle.h"
#include "WinText.h"

namespace haldrin::engine::win {
namespace {

constexpr std::string_view kDestinationLine = "destination ";
constexpr std::string_view kTemporaryLine = "temporary ";

// The buffer holds the longest value Windows allows. The call returns the length without the
// terminator on success and the size it needs when the buffer is too small, so an unset, empty or
// oversized value comes back as an empty string.
std::wstring Environment(const wchar_t* name) {
    std::vector<wchar_t> value(32768);
    const DWORD length =
        ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 || length >= value.size()) return {};
    return {value.data(), length};
}

// Goes on after a short write with what is left. A write that succeeds with no bytes counts as
// failure, or the loop might never end.
bool WriteAll(HANDLE file, std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        if (!::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written == 0) {
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

// The search starts at 7, just past the root's backslash: in \\?\C:\Users\x the first one found is
// at 12, so \\?\C:\Users is made first. A failure here shows only when the journal cannot be
// created.
void MakeFolders(const std::wstring& path) {
    // Each folder from the volume's root down; those that exist stay as they are.
    for (std::size_t at = path.find(L'\\', 7); at != std::wstring::npos;
         at = path.find(L'\\', at + 1)) {
        ::CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    }
    ::CreateDirectoryW(path.c_str(), nullptr);
}

// Removes the temporary `path` (a file, a link to a file, or a folder's link or folder).
bool RemoveTemporary(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        // Already gone counts as removed: a path is noted before it is made, so a kill in between
        // leaves a note without an entry.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    // DeleteFileW refuses a read-only file.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    }
    // This removes a folder's link without touching its target, and a folder only when it is
    // empty; otherwise the result is false and the journal stays.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ::RemoveDirectoryW(path.c_str()) != 0;
    return ::DeleteFileW(path.c_str()) != 0;
}

// The handle must have been opened with DELETE access; the file goes once it is closed.
bool DeleteOnClose(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                        sizeof disposition) != 0;
}

}  // namespace

std::wstring JournalFolder() {
    std::wstring base = Environment(L"LOCALAPPDATA");
    if (base.empty()) {
        base = Environment(L"USERPROFILE");
        if (!base.empty()) base += L"\\AppData\\Local";
    }
    if (base.empty()) return {};
    return LongPath(Narrow(base + L"\\haldrin\\runs"));
}

Journal::Journal(std::wstring destinationKey) : destinationKey_(std::move(destinationKey)) {}

Journal::~Journal() {
    if (file_ == nullptr) return;
    HANDLE file = file_;
    // Marked while the file is still held without sharing, so no other run can open the journal
    // between the mark and the close.
    if (!keep_) DeleteOnClose(file);
    ::CloseHandle(file);
}

void Journal::Keep() noexcept {
    const std::lock_guard lock(mutex_);
    keep_ = true;
}

// Called with mutex_ held, since it changes file_ and failed_.
bool Journal::Open() {
    if (file_ != nullptr) return true;
    if (failed_) return false;
    const std::wstring folder = JournalFolder();
    // Set before the steps that can fail or throw and cleared only on success, so after one
    // failure later calls return at once.
    failed_ = true;
    if (folder.empty()) return false;
    MakeFolders(folder);
    std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::wstring path = folder + L"\\" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(random()) + L".journal";
        // No sharing: this is the lock another run's clear-up finds it held by.
        HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS) continue;
            return false;
        }
        // The destination must be the first line: the clear-up reads it there and skips a journal
        // without it.
        if (!WriteAll(file, std::string(kDestinationLine) + Narrow(destinationKey_) + "\n")) {
            DeleteOnClose(file);
            ::CloseHandle(file);
            return false;
        }
        file_ = file;
        failed_ = false;
        return true;
    }
    return false;
}

void Journal::Making(const std::wstring& path) {
    // Without the lock two threads could each open a journal, or mix their lines in one.
    const std::lock_guard lock(mutex_);
    if (!Open()) return;
    WriteAll(file_, std::string(kTemporaryLine) + Narrow(path) + "\n");
}

void ClearUpAfterKilledRuns(const std::wstring& destinationKey) noexcept {
    try {
        const std::wstring folder = JournalFolder();
        if (folder.empty()) return;
        WIN32_FIND_DATAW found{};
        HANDLE search = ::FindFirstFileExW((folder + L"\\*.journal").c_str(), FindExInfoBasic,
                                           &found, FindExSearchNameMatch, nullptr, 0);
        if (search == INVALID_HANDLE_VALUE) return;
        std::vector<std::wstring> names;
        do {
            names.emplace_back(found.cFileName);
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
        for (const std::wstring& name : names) {
            const std::wstring path = folder + L"\\" + name;
            // A live run holds its journal without sharing: this open fails for it.
            Handle journal(::CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!journal) continue;
            std::string text;
            char buffer[65536];
            DWORD got = 0;
            while (::ReadFile(journal.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
                text.append(buffer, got);
            }
            std::vector<std::string> lines;
            for (std::size_t at = 0; at < text.size();) {
                const std::size_t end = text.find('\n', at);
                if (end == std::string::npos) break;  // a line cut short by a kill
                lines.push_back(text.substr(at, end - at));
                at = end + 1;
            }
            // A journal for another destination is left to a run into that one.
            if (lines.empty() || !lines[0].starts_with(kDestinationLine) ||
                Widen(lines[0].substr(kDestinationLine.size())) != destinationKey) {
                continue;
            }
            bool allGone = true;
            for (std::size_t i = 1; i < lines.size(); ++i) {
                if (!lines[i].starts_with(kTemporaryLine)) continue;
                const std::wstring temporary = Widen(lines[i].substr(kTemporaryLine.size()));
                const std::size_t slash = temporary.rfind(L'\\');
                // The added backslash keeps neighbours out: with the key D:\Data, D:\Data2\x does
                // not match. A line that fails these checks is skipped and does not keep the
                // journal.
                if (slash == std::wstring::npos ||
                    !IsTemporaryName(Narrow(temporary.substr(slash + 1))) ||
                    !temporary.starts_with(destinationKey + L"\\")) {
                    continue;
                }
                if (!RemoveTemporary(temporary)) allGone = false;
            }
            // The file goes when `journal` closes at the end of this pass; a single entry that
            // could not be removed keeps it for another try.
            if (allGone) DeleteOnClose(journal.get());
        }
    } catch (...) {
        // What cannot be cleared up now is left for a later run.
    }
}

}  // namespace haldrin::engine::win
