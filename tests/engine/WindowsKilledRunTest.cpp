/*
 * The parent test builds a scratch tree, hands its paths to a child through environment variables
 * and starts its own executable filtered to the disabled test. It polls the destination until a
 * temporary with bytes in it shows up, then terminates the child. After that it copies twice in
 * its own process, first with the killed run's journal held open and then with it released,
 * checking contents and leftover temporaries after each. The variables must be set before the
 * child starts, because it gets its environment at creation.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TemporaryName.h"
#include "haldrin/base/WideText.h"
#include "haldrin/engine/CopyEngine.h"

// A run killed between writing a file and putting it in place leaves the old file whole, and
// the next run into the destination removes the killed run's temporary and nothing of anyone
// else's. The run is a child process of this test program, killed with TerminateProcess.
namespace haldrin::engine {
namespace {

// 256 MiB, or 268,435,456 bytes: the copy has to last longer than the parent's polling, which
// sleeps 1 ms between looks.
constexpr std::uint64_t kBigBytes = std::uint64_t{256} << 20;
constexpr char kNewByte = 'n';
constexpr wchar_t kSourceVariable[] = L"HALDRIN_TEST_COPY_SOURCE";
constexpr wchar_t kDestinationVariable[] = L"HALDRIN_TEST_COPY_DESTINATION";

std::string U(std::wstring_view text) { return wide::ToUtf8(text); }

std::wstring Variable(const wchar_t* name) {
    // 32768 characters hold the longest value Windows allows, with its terminator. On success the
    // call returns the length without the terminator, so 0 or anything from 32768 up yields an
    // empty string, the same as for an unset variable.
    std::vector<wchar_t> value(32768);
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), 32768);
    return length == 0 || length >= 32768 ? std::wstring() : std::wstring(value.data(), length);
}

// Returns void because the ASSERT macros need it; a failed one ends this helper, not the calling
// test.
void WriteBytes(const std::wstring& path, std::uint64_t size, char byte) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << U(path);
    const std::string chunk(1 << 20, byte);
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < size;) {
        // The last part may be short: 1000 bytes go out as one part of 1000, 256 MiB as 256 full
        // parts of 1 MiB.
        const DWORD part = static_cast<DWORD>(std::min<std::uint64_t>(chunk.size(), size - done));
        DWORD wrote = 0;
        ok = ::WriteFile(file, chunk.data(), part, &wrote, nullptr) && wrote == part;
        done += part;
    }
    ::CloseHandle(file);
    // Checked only after the handle is closed, so a failed write doesn't keep the file open.
    ASSERT_TRUE(ok) << U(path);
}

// Whether `path` holds exactly `size` bytes, each `byte`.
bool HoldsOnly(const std::wstring& path, std::uint64_t size, char byte) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    bool same = true;
    DWORD got = 0;
    // A successful read of 0 bytes marks the end of the file. A failed read also ends the loop,
    // and the total compared below then exposes the missing bytes.
    while (same &&
           ::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
           got > 0) {
        for (DWORD i = 0; i < got; ++i) same = same && buffer[i] == byte;
        total += got;
    }
    ::CloseHandle(file);
    return same && total == size;
}

std::vector<std::wstring> Temporaries(const std::wstring& folder) {
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW data{};
    const HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return found;
    do {
        if (IsTemporaryName(U(data.cFileName))) found.emplace_back(data.cFileName);
    } while (::FindNextFileW(search, &data));
    ::FindClose(search);
    return found;
}

// Gives 0 for a missing file as well as an empty one, so a caller testing for more than 0 covers
// both.
std::uint64_t SizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

void RemoveTree(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::DeleteFileW(path.c_str());
        return;
    }
    WIN32_FIND_DATAW data{};
    const HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring_view name(data.cFileName);
            // Following "." or ".." would recurse into this folder again or climb out to its
            // parent. Children go first because RemoveDirectoryW takes only empty folders.
            if (name != L"." && name != L"..") RemoveTree(path + L"\\" + std::wstring(name));
        } while (::FindNextFileW(search, &data));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(path.c_str());
}

// The run that the test below kills: started by it, never on its own.
TEST(KilledRunTest, DISABLED_ChildCopy) {
    const std::wstring source = Variable(kSourceVariable);
    const std::wstring destination = Variable(kDestinationVariable);
    // Without the parent's variables both strings are empty, and the test fails here before
    // copying anything.
    ASSERT_FALSE(source.empty() || destination.empty());
    CopyEntries(
        CopyKind::Files, U(source), [](std::string_view) { return true; }, U(destination), true);
}

TEST(KilledRunTest, KilledBetweenWriteAndRenameLeavesTheOldFileAndTheNextRunClearsUp) {
    wchar_t temp[MAX_PATH + 1] = {};
    ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0u);
    const std::wstring root = std::wstring(temp) + L"haldrin-killed-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(::GetTickCount64());
    const std::wstring source = root + L"\\source";
    const std::wstring destination = root + L"\\destination";
    ASSERT_TRUE(::CreateDirectoryW(root.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(source.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(destination.c_str(), nullptr));
    // With LOCALAPPDATA pointed here, the journals looked for further down lie inside this test's
    // own tree, and RemoveTree takes them along.
    ASSERT_TRUE(::CreateDirectoryW((root + L"\\appdata").c_str(), nullptr));
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", (root + L"\\appdata").c_str());
    ::SetEnvironmentVariableW(kSourceVariable, source.c_str());
    ::SetEnvironmentVariableW(kDestinationVariable, destination.c_str());
    WriteBytes(source + L"\\big.bin", kBigBytes, kNewByte);
    // The old file differs from the new in both size and byte, so a partial or early replacement
    // can't pass for it.
    WriteBytes(destination + L"\\big.bin", 1000, 'o');
    // Named like a temporary, but no journal says so: someone's own.
    WriteBytes(destination + L"\\.haldrin-abc123.tmp", 10, 's');

    wchar_t self[MAX_PATH + 1] = {};
    ASSERT_NE(::GetModuleFileNameW(nullptr, self, MAX_PATH + 1), 0u);
    // The string is not const because CreateProcessW may write to the command line buffer. The
    // quotes keep a path with spaces in one piece.
    std::wstring command = L"\"" + std::wstring(self) +
                           L"\" --gtest_filter=KilledRunTest.DISABLED_ChildCopy "
                           L"--gtest_also_run_disabled_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &child));
    // Kill it as soon as its temporary holds some of the new bytes.
    bool sawTemporary = false;
    // A wait of 0 ms returns WAIT_TIMEOUT while the child is running, so the loop also ends if the
    // child exits early.
    while (!sawTemporary && ::WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT) {
        for (const std::wstring& name : Temporaries(destination)) {
            // The planted file already has 10 bytes and would otherwise end the wait at once.
            if (name != L".haldrin-abc123.tmp" && SizeOf(destination + L"\\" + name) > 0) {
                sawTemporary = true;
            }
        }
        if (!sawTemporary) ::Sleep(1);
    }
    ::TerminateProcess(child.hProcess, 9);
    ::WaitForSingleObject(child.hProcess, INFINITE);
    // If the child had already ended by itself, this is its own exit code, not the 9 given to
    // TerminateProcess.
    DWORD exitCode = 0;
    ::GetExitCodeProcess(child.hProcess, &exitCode);
    ::CloseHandle(child.hProcess);
    ::CloseHandle(child.hThread);
    ASSERT_TRUE(sawTemporary) << "the child run ended (" << exitCode
                              << ") before its temporary was seen";

    EXPECT_TRUE(HoldsOnly(destination + L"\\big.bin", 1000, 'o'));
    // The planted file and the killed run's temporary.
    EXPECT_EQ(Temporaries(destination).size(), 2u);

    // While the journal is held without sharing, as a live run holds its own, a run into the
    // same destination leaves what it notes alone.
    const std::wstring runs = root + L"\\appdata\\haldrin\\runs";
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((runs + L"\\*.journal").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << "the killed run left no journal";
    ::FindClose(search);
    // Share mode 0 makes every other attempt to open the journal fail until this handle is closed.
    const HANDLE held = ::CreateFileW((runs + L"\\" + found.cFileName).c_str(), GENERIC_READ, 0,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    CopyEntries(
        CopyKind::Files, U(source), [](std::string_view) { return true; }, U(destination), true);
    ::CloseHandle(held);
    // Still the same count: this run replaced big.bin and left no temporary of its own behind.
    EXPECT_EQ(Temporaries(destination).size(), 2u);
    EXPECT_TRUE(HoldsOnly(destination + L"\\big.bin", kBigBytes, kNewByte));

    // The journal can be opened again now, so this identical call is the one that clears up.
    CopyEntries(
        CopyKind::Files, U(source), [](std::string_view) { return true; }, U(destination), true);

    EXPECT_TRUE(HoldsOnly(destination + L"\\big.bin", kBigBytes, kNewByte));
    EXPECT_EQ(Temporaries(destination), std::vector<std::wstring>{L".haldrin-abc123.tmp"});
    EXPECT_TRUE(HoldsOnly(destination + L"\\.haldrin-abc123.tmp", 10, 's'));
    // The killed run's journal went with what it noted; the second run left none.
    WIN32_FIND_DATAW data{};
    const HANDLE journals =
        ::FindFirstFileW((root + L"\\appdata\\haldrin\\runs\\*.journal").c_str(), &data);
    // No match is the expected result here, and FindFirstFileW reports it as an invalid handle.
    EXPECT_EQ(journals, INVALID_HANDLE_VALUE);
    if (journals != INVALID_HANDLE_VALUE) ::FindClose(journals);
    RemoveTree(root);
}

}  // namespace
}  // namespace haldrin::engine
