/*
 * Runs the copy engine on real folders of the running system and checks what it leaves on disk. A
 * fixture test lays out source_ and destination_ under a fresh root, calls CopyEntries or
 * PlannedCopy with paths stripped of their "\\?\" prefix, and reads the outcome back with the
 * Win32 helpers below. Those helpers keep the prefix, so they can make and see names that Win32
 * would otherwise reinterpret. Refusals are rows of a table run by one parameterised test, which
 * compares the whole root before and after. Where a system lacks a feature a test needs, such as
 * symbolic links, that test is skipped.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <aclapi.h>
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
#undef CopyFile

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TemporaryName.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/WideText.h"
#include "haldrin/engine/CopyEngine.h"
#include "windows/WinFiles.h"
#include "windows/WinNames.h"

// The copy engine on Windows, through its contract: the trees it writes, what it refuses before
// writing, and what a killed run leaves. Paths are built in the "\\?\" form so that they may be
// longer than MAX_PATH.
namespace haldrin::engine {
namespace {

// The Win32 calls take UTF-16, while the engine's interface, Names and Tree use UTF-8. W and U are
// the crossing between the two.
std::wstring W(std::string_view text) { return wide::FromUtf8(text); }
std::string U(std::wstring_view text) { return wide::ToUtf8(text); }

// Wine's ntdll exports a function that Windows' own does not have, so finding its address is
// enough and it is not called. The tests use the answer to skip, or to word the reason for
// skipping.
bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring Join(const std::wstring& folder, std::wstring_view name) {
    return folder + L"\\" + std::wstring(name);
}

// Makes one level only, so parents come first, and a folder that exists already is a failure. A
// failed ASSERT returns from this helper, not from its caller, which is why RefusalTest looks at
// HasFatalFailure after a layout.
void MakeFolder(const std::wstring& path) {
    ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr)) << U(path) << ": " << ::GetLastError();
}

void WriteFile(const std::wstring& path, std::string_view contents) {
    // CREATE_ALWAYS empties an old file of the same name, and the share mode of 0 keeps others out
    // until the handle is closed. The leading "::" below matters too: without it the name would
    // mean this helper instead of the Win32 call.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << U(path) << ": " << ::GetLastError();
    DWORD wrote = 0;
    const bool ok = ::WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &wrote,
                                nullptr) != 0;
    ::CloseHandle(file);
    ASSERT_TRUE(ok && wrote == contents.size()) << U(path);
}

// Gives nullopt when the file cannot be opened, so a missing file differs from an empty one, which
// gives "". The open follows links: reading a copied symbolic link or a path through a junction
// gives the target's contents, and the link tests depend on that.
std::optional<std::string> ReadFile(const std::wstring& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string contents;
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        contents.append(buffer, got);
    }
    ::CloseHandle(file);
    return contents;
}

// Describes the entry itself, not what a link points to. On failure the result is
// INVALID_FILE_ATTRIBUTES, which has every bit set, so a missing path would pass a test for any
// one attribute; the link tests rule that value out first.
DWORD AttributesOf(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

std::uint64_t SizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    // The size comes in two 32-bit halves. A file of 4 TiB has 1024 in the high half and 0 in the
    // low one: 1024 << 32 is 4398046511104.
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// Gives the time as one count of 100 ns steps, the same form SetLastWrite takes, so that the two
// can be compared exactly. A path that cannot be read gives -1, which none of the times set here
// equals.
std::int64_t LastWriteOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
           data.ftLastWriteTime.dwLowDateTime;
}

void SetLastWrite(const std::wstring& path, std::int64_t time) {
    // The right to write attributes is all that setting a time needs. FILE_FLAG_BACKUP_SEMANTICS
    // is what lets CreateFileW open a folder, and the test of modification times sets a folder's
    // time through here.
    const HANDLE file =
        ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << U(path);
    // FILETIME has its low half first. The cast cuts the time to its low 32 bits and the shift
    // gives the high ones: 133170624001234567 becomes 438064775 and 31006202.
    FILETIME when{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
    const bool ok = ::SetFileTime(file, nullptr, nullptr, &when) != 0;
    ::CloseHandle(file);
    ASSERT_TRUE(ok) << U(path);
}

// The names directly in `folder`, sorted.
std::vector<std::string> Names(const std::wstring& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data{};
    const HANDLE search = ::FindFirstFileW(Join(folder, L"*").c_str(), &data);
    // A folder that does not exist gives an empty list, the same as an empty folder. The checks
    // that no journal is left therefore hold whether or not the journals' folder was ever made.
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring_view name(data.cFileName);
        if (name != L"." && name != L"..") names.push_back(U(name));
    } while (::FindNextFileW(search, &data));
    ::FindClose(search);
    // The order in which a search gives names depends on the file system. Sorting by UTF-8 bytes
    // makes lists from two disks comparable; capital ASCII letters come before small ones.
    std::sort(names.begin(), names.end());
    return names;
}

// Every file under `folder` by its path below it, with its contents: the whole tree as a user
// would compare it.
std::map<std::string, std::string> Tree(const std::wstring& folder, const std::string& below = "") {
    std::map<std::string, std::string> tree;
    for (const std::string& name : Names(folder)) {
        const std::wstring path = Join(folder, W(name));
        const std::string relative = below.empty() ? name : below + "\\" + name;
        if ((AttributesOf(path) & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // The "\" at the end keeps a folder apart from a file of the same name and gives an
            // empty folder an entry of its own, so a tree that lost one compares as different.
            tree[relative + "\\"] = "";
            // The inner call already puts `relative` in front of its keys, so they are paths from
            // the top folder and are taken over unchanged.
            for (auto& [inner, contents] : Tree(path, relative)) tree[inner] = contents;
        } else if (SizeOf(path) > (std::uint64_t{64} << 20)) {
            // The 4 TiB sparse file of the MoreThanTheDiskHasFree case comes this way. Its entry
            // is "<4398046511104 bytes>", so above 64 MiB two files are compared by size and not
            // by contents.
            tree[relative] = "<" + std::to_string(SizeOf(path)) + " bytes>";  // too big to read
        } else {
            tree[relative] = ReadFile(path).value_or("<unreadable>");
        }
    }
    return tree;
}

// Looks at the names directly in `folder` and not below it, so a test of nested folders asks once
// for each of them. IsTemporaryName decides, so the tests do not repeat the pattern of the names.
bool HasTemporary(const std::wstring& folder) {
    const std::vector<std::string> names = Names(folder);
    return std::any_of(names.begin(), names.end(), IsTemporaryName);
}

void RemoveTree(const std::wstring& path) {
    // Read before the attributes are reset below, because the branches need to know what the entry
    // was. The reset itself is there because Windows does not delete a read-only file. A path that
    // does not exist returns quietly, so a test may clear a folder that no run has made yet.
    const DWORD attributes = AttributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    // A junction or a symbolic link to a folder has both bits. It is removed as an entry without
    // being entered; going into it would delete the contents of the folder it points to.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        for (const std::string& name : Names(path)) RemoveTree(Join(path, W(name)));
        ::RemoveDirectoryW(path.c_str());
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::RemoveDirectoryW(path.c_str());
    } else {
        ::DeleteFileW(path.c_str());
    }
}

// The filter that takes every name, for tests in which the whole source is to be copied.
bool All(std::string_view /*name*/) { return true; }

// Makes `link` a junction to the folder `target` (both "\\?\" paths), as mklink /J does; false
// where the file system or the emulator cannot.
bool MakeJunction(const std::wstring& link, const std::wstring& target) {
    // A junction starts as an ordinary empty folder to which reparse data is then attached, so the
    // folder has to be made first. If `link` exists already, nothing is touched and the result is
    // false.
    if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
    const std::wstring substitute = L"\\??\\" + target.substr(4);
    const std::wstring print = target.substr(4);
    // Both names are stored with a null after each. For names of 8 and 4 characters that is (9 +
    // 5) * 2 = 28 bytes, and with the 16 bytes of fields before them the buffer is 44 bytes long.
    const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<unsigned char> data(16 + names, 0);
    // Writes a 16-bit field with its low byte first, the order in which Windows reads the
    // structure.
    const auto put16 = [&data](std::size_t at, std::size_t value) {
        data[at] = static_cast<unsigned char>(value & 0xFF);
        data[at + 1] = static_cast<unsigned char>(value >> 8);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(data.data(), &tag, 4);
    // The data length leaves out the first 8 bytes, which hold the tag, this length and a reserved
    // field, but counts the four offset and length fields after them. In the example it is 8 + 28
    // = 36.
    put16(4, 8 + names);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    // Offsets count from byte 16, where the names begin, and lengths leave out the nulls. In the
    // example the substitute name is at 0 with 16 bytes and the print name at 18 with 8 bytes; the
    // two copies below must use the same positions.
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(data.data() + 16, substitute.c_str(), substitute.size() * sizeof(wchar_t));
    std::memcpy(data.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                print.size() * sizeof(wchar_t));
    // FILE_FLAG_BACKUP_SEMANTICS allows a folder to be opened, and FILE_FLAG_OPEN_REPARSE_POINT
    // makes the handle mean the entry itself, not a folder it leads to.
    const HANDLE folder =
        ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD unused = 0;
    const bool made =
        folder != INVALID_HANDLE_VALUE &&
        ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, data.data(),
                          static_cast<DWORD>(data.size()), nullptr, 0, &unused, nullptr);
    if (folder != INVALID_HANDLE_VALUE) ::CloseHandle(folder);
    // The success of the call is not taken as proof: the entry must really carry the reparse
    // attribute. Otherwise the plain folder is removed again, so that a caller who gets false
    // finds no stray folder in its source.
    const DWORD attributes = AttributesOf(link);
    if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        ::RemoveDirectoryW(link.c_str());
        return false;
    }
    return true;
}

// A fresh folder for each test, with "source" and "destination" in it, and the runs' journals
// kept inside it.
class WindowsEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1] = {};
        ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0u);
        std::wstring base = temp;
        // GetTempPathW ends its path with "\". Paths in the "\\?\" form are not tidied by the
        // system, so the doubled separator would stay in the path.
        if (base.back() == L'\\') base.pop_back();
        // The process ID keeps test programs that run side by side apart, and the tick count
        // separates the tests of one program. MakeFolder would report a name already in use.
        root_ = L"\\\\?\\" + base + L"\\haldrin-engine-" +
                std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(::GetTickCount64());
        MakeFolder(root_);
        source_ = Join(root_, L"source");
        destination_ = Join(root_, L"destination");
        MakeFolder(source_);
        MakeFolder(destination_);
        // Sends the journals of this process's runs below root_, where Journals looks for them.
        // They stay away from the user's own and go with the rest of the tree in TearDown.
        MakeFolder(Join(root_, L"appdata"));
        ::SetEnvironmentVariableW(L"LOCALAPPDATA", Join(root_, L"appdata").c_str());
    }
    // GoogleTest calls this after a failed assertion in the test's body as well, so the folder is
    // cleared then too. Handles into the tree should be closed by then, since an open one can keep
    // its file or folder from being removed.
    void TearDown() override { RemoveTree(root_); }

    // The paths as the program passes them: UTF-8, without the "\\?\" prefix.
    std::string Source() const { return U(source_.substr(4)); }
    std::string Destination() const { return U(destination_.substr(4)); }

    std::wstring Journals() const { return Join(root_, L"appdata\\haldrin\\runs"); }

    // These three paths keep the "\\?\" prefix. It is four characters long, hence the substr(4)
    // wherever one of them is handed to the engine.
    std::wstring root_;
    std::wstring source_;
    std::wstring destination_;
};

TEST_F(WindowsEngineTest, CopiesNestedFoldersWithJapaneseNamesWhole) {
    MakeFolder(Join(source_, L"配布"));
    MakeFolder(Join(source_, L"配布\\資料"));
    WriteFile(Join(source_, L"配布\\はじめに.txt"), "はじめに\r\n");
    // 3145735 bytes: several megabytes and an odd tail of 7, so the last piece read is not a full
    // block. The empty file below is the opposite end.
    WriteFile(Join(source_, L"配布\\資料\\表.csv"), std::string(3 * 1024 * 1024 + 7, 'x'));
    WriteFile(Join(source_, L"配布\\空.txt"), "");

    CopyEntries(CopyKind::Folders, Source(), All, Destination(), true);

    EXPECT_EQ(Tree(destination_), Tree(source_));
    EXPECT_FALSE(HasTemporary(Join(destination_, L"配布")));
    EXPECT_FALSE(HasTemporary(Join(destination_, L"配布\\資料")));
    // A run that ends well leaves no journal.
    EXPECT_TRUE(Names(Journals()).empty());
}

TEST_F(WindowsEngineTest, KeepsModificationTimesTo100NanosecondsAndTheAttributes) {
    // 2023-01-02, with every 100 ns digit set.
    constexpr std::int64_t kOdd = 133170624001234567;
    MakeFolder(Join(source_, L"f"));
    WriteFile(Join(source_, L"f\\plain.txt"), "plain");
    WriteFile(Join(source_, L"f\\readonly.txt"), "read-only");
    WriteFile(Join(source_, L"f\\hidden.txt"), "hidden");
    // The four times lie one 100 ns step apart. Times given to the wrong entry show up, and so
    // does rounding: the last digit of kOdd is 7, which a copy kept to whole microseconds would
    // turn into 0.
    SetLastWrite(Join(source_, L"f\\plain.txt"), kOdd);
    SetLastWrite(Join(source_, L"f\\readonly.txt"), kOdd + 1);
    SetLastWrite(Join(source_, L"f\\hidden.txt"), kOdd + 2);
    ASSERT_TRUE(
        ::SetFileAttributesW(Join(source_, L"f\\readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(
        ::SetFileAttributesW(Join(source_, L"f\\hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
    // The folder's time is set after its files are made, because adding an entry to a folder
    // changes its last-write time. The engine is held to the same order: kOdd + 3 survives in the
    // copy only if it is set after the last file is in place.
    SetLastWrite(Join(source_, L"f"), kOdd + 3);

    CopyEntries(CopyKind::Folders, Source(), All, Destination(), true);

    const std::wstring copied = Join(destination_, L"f");
    EXPECT_EQ(LastWriteOf(Join(copied, L"plain.txt")), kOdd);
    EXPECT_EQ(LastWriteOf(Join(copied, L"readonly.txt")), kOdd + 1);
    EXPECT_EQ(LastWriteOf(Join(copied, L"hidden.txt")), kOdd + 2);
    EXPECT_EQ(LastWriteOf(copied), kOdd + 3);
    // Limits the comparison to the two attributes under test. Others, such as the archive bit, may
    // differ between source and copy without failing the test.
    constexpr DWORD kAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    EXPECT_EQ(AttributesOf(Join(copied, L"plain.txt")) & kAttributes, 0u);
    EXPECT_EQ(AttributesOf(Join(copied, L"readonly.txt")) & kAttributes,
              DWORD{FILE_ATTRIBUTE_READONLY});
    EXPECT_EQ(AttributesOf(Join(copied, L"hidden.txt")) & kAttributes,
              DWORD{FILE_ATTRIBUTE_HIDDEN});
    EXPECT_EQ(Tree(destination_), Tree(source_));
}

TEST_F(WindowsEngineTest, MergesIntoExistingFoldersDeletingNothing) {
    MakeFolder(Join(source_, L"f"));
    WriteFile(Join(source_, L"f\\new.txt"), "new");
    WriteFile(Join(source_, L"f\\both.txt"), "from the source");
    MakeFolder(Join(destination_, L"F"));  // the same folder on Windows, spelled otherwise
    WriteFile(Join(destination_, L"F\\theirs.txt"), "theirs");
    WriteFile(Join(destination_, L"F\\BOTH.txt"), "old");

    CopyEntries(CopyKind::Folders, Source(), All, Destination(), true);

    // The folder that was there keeps its spelling: the source's "f" goes into "F" and makes no
    // second entry.
    EXPECT_EQ(Names(destination_), std::vector<std::string>{"F"});
    const std::wstring merged = Join(destination_, L"F");
    EXPECT_EQ(ReadFile(Join(merged, L"theirs.txt")), "theirs");
    EXPECT_EQ(ReadFile(Join(merged, L"new.txt")), "new");
    EXPECT_EQ(ReadFile(Join(merged, L"both.txt")), "from the source");
    // "theirs.txt", "new.txt" and one entry for "BOTH.txt" and "both.txt" together. A fourth name
    // would mean that the two spellings had been taken for two files, or that a temporary was
    // left.
    EXPECT_EQ(Names(merged).size(), 3u);
}

// Explorer asks before it replaces a read-only file; the copy replaces what it meets (the
// user's choice to overwrite is made once for the run), and the new file has the source's
// attributes.
TEST_F(WindowsEngineTest, ReplacesAReadOnlyOldFileOnlyWhenReplacing) {
    WriteFile(Join(source_, L"a.txt"), "new");
    WriteFile(Join(destination_, L"a.txt"), "old");
    ASSERT_TRUE(
        ::SetFileAttributesW(Join(destination_, L"a.txt").c_str(), FILE_ATTRIBUTE_READONLY));

    // Without leave to replace, the run has to fail and leave the old file as it was, its
    // read-only attribute included. The same call with true then succeeds on the very same file.
    EXPECT_THROW(CopyEntries(CopyKind::Files, Source(), All, Destination(), false), Failure);
    EXPECT_EQ(ReadFile(Join(destination_, L"a.txt")), "old");
    EXPECT_NE(AttributesOf(Join(destination_, L"a.txt")) & FILE_ATTRIBUTE_READONLY, 0u);

    CopyEntries(CopyKind::Files, Source(), All, Destination(), true);
    EXPECT_EQ(ReadFile(Join(destination_, L"a.txt")), "new");
    EXPECT_EQ(AttributesOf(Join(destination_, L"a.txt")) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(Names(destination_), std::vector<std::string>{"a.txt"});
}

TEST_F(WindowsEngineTest, CopiesPathsLongerThanMaxPath) {
    std::wstring source = source_;
    std::wstring relative;
    // Each level adds a "\" and a name of 5 + 20 characters, so twelve levels add 12 * 26 = 312,
    // more than MAX_PATH (260) even before the test's own folder is counted.
    for (int depth = 0; depth < 12; ++depth) {
        const std::wstring name =
            L"フォルダー" + std::wstring(20, static_cast<wchar_t>(L'a' + depth));
        source = Join(source, name);
        relative += L"\\" + name;
        MakeFolder(source);
    }
    WriteFile(Join(source, L"奥.txt"), "deep");
    const std::wstring copied = destination_ + relative + L"\\奥.txt";
    // The 4 stands for the "\\?\" prefix, which is no part of the path the engine is given.
    // Without this check a short path could let the test pass while proving nothing.
    ASSERT_GT(copied.size(), std::size_t{MAX_PATH} + 4);

    CopyEntries(CopyKind::Folders, Source(), All, Destination(), true);

    EXPECT_EQ(ReadFile(copied), "deep");
}

TEST_F(WindowsEngineTest, ManyFilesThroughSeveralWorkersArriveWhole) {
    MakeFolder(Join(source_, L"many"));
    // The sizes run from 0 to 119 * 1031 = 122689 bytes, no two alike. The letters repeat after 26
    // files, but with the sizes different, contents that landed under another name still show in
    // the comparison.
    for (int i = 0; i < 120; ++i) {
        WriteFile(Join(source_, L"many\\" + std::to_wstring(i) + L".bin"),
                  std::string(static_cast<std::size_t>(i) * 1031, static_cast<char>('a' + i % 26)));
    }
    for (const unsigned threads : {1u, 4u}) {
        // Clears the copy of the round before, so that four workers write every file anew instead
        // of meeting what one worker left. In the first round there is nothing to remove.
        RemoveTree(Join(destination_, L"many"));
        CopyEntries(CopyKind::Folders, Source(), All, Destination(), true,
                    CopyOptions{.threads = threads});
        EXPECT_EQ(Tree(destination_), Tree(source_)) << threads << " workers";
    }
}

// Reads past the system's cache go in whole sectors: files of every size must read back the same.
TEST_F(WindowsEngineTest, ReadsBackFilesOfEverySizeWhereAsked) {
    MakeFolder(Join(source_, L"sizes"));
    // Sizes at and beside block borders: nothing, one byte, one less than 512, either side of
    // 4096, and two of more than a megabyte, 1048579 and 1572865, that end just past a border.
    for (const std::size_t size : {0u, 1u, 511u, 4095u, 4097u, (1u << 20) + 3u, (3u << 19) + 1u}) {
        std::string contents(size, '\0');
        // The pattern depends on both position and size: the file of 511 bytes starts with 255, 6,
        // 13. Zeros, or bytes moved by anything but a multiple of 256, would not match.
        for (std::size_t i = 0; i < size; ++i) contents[i] = static_cast<char>(i * 7 + size);
        WriteFile(Join(source_, L"sizes\\" + std::to_wstring(size)), contents);
    }
    CopyEntries(CopyKind::Folders, Source(), All, Destination(), true,
                CopyOptions{.threads = 2, .readBack = ReadBackOn::EveryDisk});
    EXPECT_EQ(Tree(destination_), Tree(source_));
}

// A drive's root is a destination like any other folder: "C:\\", three characters.
TEST_F(WindowsEngineTest, CopiesIntoADrivesRoot) {
    wchar_t system[MAX_PATH + 1] = {};
    ASSERT_NE(::GetSystemDirectoryW(system, MAX_PATH + 1), 0u);
    // The system folder is used just for its drive: the first three characters of a path such as
    // "C:\Windows\System32" are the root with its "\".
    const std::string root = U(std::wstring(system, 3));  // "C:\\", the system's drive
    const std::wstring unique = L"haldrin-root-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                std::to_wstring(::GetTickCount64());
    MakeFolder(Join(source_, unique));
    WriteFile(Join(source_, unique + L"\\in.txt"), "in the root");
    // `root` already ends in "\", so the parts are put together directly; Join would add a second
    // one.
    const std::wstring copied = L"\\\\?\\" + W(root) + unique;
    const auto matches = [&unique](std::string_view name) { return name == U(unique); };
    try {
        CopyEntries(CopyKind::Folders, Source(), matches, root, true);
    } catch (const Failure& failure) {
        // Writing into the system drive's root often takes more rights than a test run has, so
        // that one error skips the test. Any other failure is thrown on and fails it.
        if (failure.code() == std::errc::permission_denied) {
            GTEST_SKIP() << "this user may not write into " << root;
        }
        throw;
    }
    EXPECT_EQ(ReadFile(copied + L"\\in.txt"), "in the root");
    // This copy lies outside root_, so TearDown does not reach it.
    RemoveTree(copied);
}

TEST_F(WindowsEngineTest, PlannedCopyWritesTheFoldersThenTheFiles) {
    MakeFolder(Join(source_, L"f"));
    WriteFile(Join(source_, L"f\\in.txt"), "in");
    WriteFile(Join(source_, L"top.txt"), "top");
    const NameFilter everything = All;
    // A destination as the settings file keeps it: one trailing "\".
    PlannedCopy copy(Source(), everything, everything, Destination() + "\\", true);
    copy.Copy(CopyKind::Folders);
    // After the first call the file "top.txt" must still be absent: the kinds are written by
    // separate calls, although one plan covers both.
    EXPECT_EQ(Names(destination_), std::vector<std::string>{"f"});
    copy.Copy(CopyKind::Files);
    EXPECT_EQ(Tree(destination_), Tree(source_));
    // Each kind of a plan can be written once. A second call for the files is refused even though
    // the first one succeeded.
    EXPECT_THROW(copy.Copy(CopyKind::Files), Failure);
    // Nothing that matches is refused, as a run that would copy nothing.
    const NameFilter none = [](std::string_view) { return false; };
    EXPECT_THROW(PlannedCopy(Source(), none, none, Destination(), true), Failure);
}

// Whatever the plan refuses, it refuses before the destination changes at all.
struct Refusal {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits.
    const char* name;
    // Lays out source_ and destination_ and gives the destination to copy into (UTF-8, under the
    // test's folder) and the kind.
    void (*layOut)(const std::wstring& source, const std::wstring& destination);
    CopyKind kind;
    const char* destinationBelowRoot;  // nullptr: the test's destination
    const char* reason;                // a part of the failure's text
};

// The layouts are lambdas without captures, as a plain function pointer requires; what they need
// comes in as the two folders. Where a row names its own destination, that path is joined to
// root_, so "source\f\inner" lies inside the source.
const Refusal kRefusals[] = {
    {"DestinationIsTheSource", [](const std::wstring&, const std::wstring&) {}, CopyKind::Files,
     "source", "source folder itself"},
    {"DestinationInsideACopiedFolder",
     [](const std::wstring& source, const std::wstring&) {
         MakeFolder(Join(source, L"f"));
         MakeFolder(Join(source, L"f\\inner"));
         WriteFile(Join(source, L"f\\a.txt"), "a");
     },
     CopyKind::Folders, "source\\f\\inner", "inside this folder"},
    {"DestinationInsideACopiedFolderSpelledOtherwise",
     [](const std::wstring& source, const std::wstring&) {
         MakeFolder(Join(source, L"f"));
         MakeFolder(Join(source, L"f\\inner"));
     },
     CopyKind::Folders, "SOURCE/F/./inner/../inner", "inside this folder"},
    {"DestinationMissing",
     [](const std::wstring& source, const std::wstring&) { WriteFile(Join(source, L"a"), "a"); },
     CopyKind::Files, "removed", "No such file"},
    {"MoreThanTheDiskHasFree",
     [](const std::wstring& source, const std::wstring&) {
         // 4 TiB that take no room in the source: more than the test's disk has free.
         const HANDLE file = ::CreateFileW(Join(source, L"huge.bin").c_str(), GENERIC_WRITE, 0,
                                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
         ASSERT_NE(file, INVALID_HANDLE_VALUE);
         DWORD unused = 0;
         ::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr);
         LARGE_INTEGER size{};
         // 4 << 40 is 4398046511104 bytes. With the file marked sparse first, moving its end that
         // far takes up no such room on the disk.
         size.QuadPart = std::int64_t{4} << 40;
         const bool sized =
             ::SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
         ::CloseHandle(file);
         ASSERT_TRUE(sized);
         ULARGE_INTEGER available{};
         ASSERT_TRUE(::GetDiskFreeSpaceExW(source.c_str(), &available, nullptr, nullptr));
         // On a disk with 4 TiB or more free the engine would have no reason to refuse, so the
         // layout itself fails there and the copy is not started.
         ASSERT_LT(available.QuadPart, std::uint64_t{4} << 40);
     },
     CopyKind::Files, nullptr, "free"},
    {"FolderMeetsAFile",
     [](const std::wstring& source, const std::wstring& destination) {
         MakeFolder(Join(source, L"f"));
         WriteFile(Join(source, L"f\\a.txt"), "a");
         // Spelled in the other case on purpose: the clash has to be found the way Windows matches
         // names, not by comparing the text.
         WriteFile(Join(destination, L"F"), "a file");
     },
     CopyKind::Folders, nullptr, "non-folder"},
    {"FileMeetsAFolder",
     [](const std::wstring& source, const std::wstring& destination) {
         WriteFile(Join(source, L"a.txt"), "a");
         MakeFolder(Join(destination, L"A.TXT"));
     },
     CopyKind::Files, nullptr, "folder of its name"},
    {"ADeviceName",
     [](const std::wstring& source, const std::wstring&) {
         // The good file is there to show the order. If names were checked one at a time during
         // the copy, "good.txt" could already be in the destination when "con.txt" is refused. The
         // "\\?\" prefix is what allows a file of that name to be made at all.
         WriteFile(Join(source, L"good.txt"), "a");
         WriteFile(Join(source, L"con.txt"), "b");
     },
     CopyKind::Files, nullptr, "device"},
    {"ATrailingDot",
     [](const std::wstring& source, const std::wstring&) {
         WriteFile(Join(source, L"good.txt"), "a");
         // The prefix matters here too: without it Win32 drops the trailing dot and the file would
         // be called "dot".
         WriteFile(Join(source, L"dot."), "b");
     },
     CopyKind::Files, nullptr, "dot or a space"},
};

class RefusalTest : public WindowsEngineTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, RefusesBeforeWritingAnything) {
    const Refusal& refusal = GetParam();
    refusal.layOut(source_, destination_);
    // A layout that failed has ended only itself. Going on would test the engine against a
    // half-made tree.
    if (::testing::Test::HasFatalFailure()) return;
    const std::wstring target = refusal.destinationBelowRoot == nullptr
                                    ? destination_
                                    : Join(root_, W(refusal.destinationBelowRoot));
    // Taken from the root and not just from the destination, so a changed source or a journal left
    // in "appdata" counts as a difference as well.
    const auto before = Tree(root_);
    try {
        CopyEntries(refusal.kind, Source(), All, U(target.substr(4)), true);
        FAIL() << "the copy was not refused";
    } catch (const Failure& failure) {
        // Any Failure would end the copy, so the text is checked for the row's own reason.
        // Otherwise a case could pass because of some unrelated refusal.
        EXPECT_NE(std::string(failure.what()).find(refusal.reason), std::string::npos)
            << failure.what();
    }
    EXPECT_EQ(Tree(root_), before);
}

INSTANTIATE_TEST_SUITE_P(Plan, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& row) {
                             return std::string(row.param.name);
                         });

// Makes the empty file `path` ("\\?\" form), its name looked up with letter case told apart.
void MakeFileCaseSensitively(const std::wstring& path) {
    std::wstring nt = L"\\??\\" + path.substr(4);
    UNICODE_STRING name{};
    name.Buffer = nt.data();
    // Counted in bytes, without a null: a path of 50 characters gives 100.
    name.Length = static_cast<USHORT>(nt.size() * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes{};
    // The third argument is 0, so OBJ_CASE_INSENSITIVE is not set. That is what makes this lookup
    // tell case apart.
    InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE file = nullptr;
    // FILE_CREATE fails if the name is already there, which happens for the second spelling when
    // the folder takes both for one. The failure is not reported here; the caller counts the names
    // afterwards. Zero and above are the success values of an NTSTATUS.
    if (::NtCreateFile(&file, GENERIC_WRITE | SYNCHRONIZE, &attributes, &status, nullptr,
                       FILE_ATTRIBUTE_NORMAL, 0, FILE_CREATE,
                       FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0) >= 0) {
        ::CloseHandle(file);
    }
}

// Two names of one folder that the destination disk takes for one are refused before writing.
// The source must hold both: a folder that tells letter case apart (wine's, on a Linux disk,
// when asked with POSIX semantics; on Windows, one marked case-sensitive).
TEST_F(WindowsEngineTest, RefusesNamesTheDestinationTakesForOne) {
    const struct {
        const wchar_t* first;
        const wchar_t* second;
    } kPairs[] = {{L"readme.txt", L"README.TXT"}, {L"\u00E9t\u00E9", L"\u00C9t\u00E9"}};
    // The first pair differs in ASCII letters, the second in "é" and "É", so folding only A to Z
    // is not enough to pass. Each round starts from an empty source.
    for (const auto& [first, second] : kPairs) {
        RemoveTree(source_);
        MakeFolder(source_);
        // Windows 10 and later tell case apart in a folder so marked, where the system allows.
        const HANDLE folder = ::CreateFileW(source_.c_str(), FILE_WRITE_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        // Failing to open or to mark the folder is no error here. Whether it worked shows below:
        // both names are present, or the test is skipped.
        if (folder != INVALID_HANDLE_VALUE) {
            ULONG caseSensitive = 1;  // FILE_CS_FLAG_CASE_SENSITIVE_DIR
            ::SetFileInformationByHandle(folder, FileCaseSensitiveInfo, &caseSensitive,
                                         sizeof caseSensitive);
            ::CloseHandle(folder);
        }
        for (const wchar_t* name : {first, second}) MakeFileCaseSensitively(Join(source_, name));
        if (Names(source_).size() != 2) {
            GTEST_SKIP() << (UnderWine() ? "wine keeps one entry for names that differ in case only"
                                         : "no folder here tells letter case apart (needs a "
                                           "case-sensitive folder)");
        }
        try {
            CopyEntries(CopyKind::Files, Source(), All, Destination(), true);
            ADD_FAILURE() << "the copy was not refused for " << U(first);
        } catch (const Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find("for one name"), std::string::npos)
                << failure.what();
        }
        EXPECT_TRUE(Names(destination_).empty());
    }
}

// NTFS takes any UTF-16 units as a name, an unpaired surrogate among them; such a name is no
// text the program can show or match, and is refused before anything is written.
TEST_F(WindowsEngineTest, RefusesANameThatIsNoValidUnicode) {
    WriteFile(Join(source_, L"good.txt"), "a");
    // 0xD800 is the first half of a surrogate pair, and the "." after it is no second half, so the
    // name cannot be turned into Unicode text.
    const std::wstring bad = std::wstring(L"bad") + static_cast<wchar_t>(0xD800) + L".txt";
    const HANDLE file = ::CreateFileW(Join(source_, bad).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        GTEST_SKIP() << (UnderWine() ? "wine keeps no name with an unpaired surrogate"
                                     : "this disk keeps no name with an unpaired surrogate");
    }
    ::CloseHandle(file);
    // The outcome is kept as text and checked after the bad name is deleted. If nothing is thrown,
    // this initial text stays and is what the failed check prints.
    std::string refusal = "the copy was not refused";
    try {
        CopyEntries(CopyKind::Files, Source(), All, Destination(), true);
    } catch (const Failure& failure) {
        refusal = failure.what();
    }
    // Gone before anything lists the folder as text.
    ::DeleteFileW(Join(source_, bad).c_str());
    EXPECT_NE(refusal.find("no valid Unicode"), std::string::npos) << refusal;
    EXPECT_TRUE(Names(destination_).empty());
}

TEST_F(WindowsEngineTest, RefusesAFileCopiedOntoItselfThroughAHardLink) {
    WriteFile(Join(source_, L"a.txt"), "only copy");
    // Now the two paths differ but lead to one file, so comparing paths would not reveal it.
    // Replacing the destination's entry here would be pointless at best, and writing through it
    // would overwrite the only copy.
    ASSERT_TRUE(::CreateHardLinkW(Join(destination_, L"a.txt").c_str(),
                                  Join(source_, L"a.txt").c_str(), nullptr));
    try {
        CopyEntries(CopyKind::Files, Source(), All, Destination(), true);
        FAIL() << "the copy was not refused";
    } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("onto itself"), std::string::npos)
            << failure.what();
    }
    EXPECT_EQ(ReadFile(Join(source_, L"a.txt")), "only copy");
}

// A file another program holds without sharing it for reading cannot be copied: the plan opens
// every file before anything is written.
TEST_F(WindowsEngineTest, AnUnreadableFileAmongManyWritesNothing) {
    MakeFolder(Join(source_, L"f"));
    for (int i = 0; i < 10; ++i) WriteFile(Join(source_, L"f\\" + std::to_wstring(i)), "x");
    // A share mode of 0 makes every further attempt to open the contents fail until the handle is
    // closed. The file is one in the middle, so others come before it and could have been copied
    // by a run that did not look at all of them first.
    const HANDLE held = ::CreateFileW(Join(source_, L"f\\7").c_str(), GENERIC_READ, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_THROW(CopyEntries(CopyKind::Folders, Source(), All, Destination(), true), Failure);
    ::CloseHandle(held);
    // Not even the folder "f" may have been made.
    EXPECT_TRUE(Names(destination_).empty());
}

TEST(WindowsNamesTest, RefusesWhatWindowsCannotHold) {
    // The rows show the rules: a device name counts in any letter case and with anything after its
    // first dot, also with a space before that dot or a superscript digit, while "COM10" and "LPT"
    // are ordinary names. The control character's literal is split in two because "\x01b" would be
    // read as one longer hex number.
    const struct {
        const wchar_t* name;
        bool held;
    } kNames[] = {
        {L"CON", false},
        {L"con.txt", false},
        {L"Nul.tar.gz", false},
        {L"COM1", false},
        {L"lpt9.doc", false},
        {L"COM\u00B9", false},
        {L"AUX .txt", false},
        {L"a.", false},
        {L"a ", false},
        {L"a<b", false},
        {L"a:b", false},
        {L"a\"b", false},
        {L"a|b", false},
        {L"a?b", false},
        {L"a*b", false},
        {L"a\x01"
         L"b",
         false},
        {L"a>b", false},
        {L"CONSOLE", true},
        {L"COM10", true},
        {L"LPT", true},
        {L".profile", true},
        {L"名前.txt", true},
        {L" leading", true},
        {L"a.b.c", true},
    };
    for (const auto& [name, held] : kNames) {
        EXPECT_EQ(!win::ForbiddenName(name).has_value(), held) << U(name);
    }
    // The limit lies between these two: 255 characters are accepted and 256 are not.
    EXPECT_TRUE(win::ForbiddenName(std::wstring(256, L'a')).has_value());
    EXPECT_FALSE(win::ForbiddenName(std::wstring(255, L'a')).has_value());
}

TEST(WindowsNamesTest, FoldsAsTheVolumesUpCaseTables) {
    // Folding goes one character to one character, which is why "ß" cannot equal "SS". The rows
    // that expect false matter as much as the others: treating such names as one would refuse a
    // copy that the disk can hold.
    const struct {
        const wchar_t* a;
        const wchar_t* b;
        bool oneOnNtfs;
        bool oneOnExFat;
    } kPairs[] = {
        {L"readme.TXT", L"README.txt", true, true},
        {L"\u00E9t\u00E9", L"\u00C9T\u00C9", true, true},  // é, É
        {L"\uFF41", L"\uFF21", true, true},                // full-width a, A
        {L"stra\u00DFe", L"STRASSE", false, false},        // ß is not SS
        {L"\u212A", L"k", false, false},                   // the Kelvin sign, k
        {L"\u30CF\u30EB", L"\u306F\u308B", false, false},  // katakana, hiragana
    };
    for (const auto& [a, b, ntfs, exfat] : kPairs) {
        // Two names are one entry on a disk exactly when their keys are equal, so the test
        // compares keys with each other and does not fix what a key looks like.
        EXPECT_EQ(win::NameKey(a, win::Folding::Ntfs) == win::NameKey(b, win::Folding::Ntfs), ntfs)
            << U(a) << " " << U(b);
        EXPECT_EQ(win::NameKey(a, win::Folding::ExFat) == win::NameKey(b, win::Folding::ExFat),
                  exfat)
            << U(a) << " " << U(b);
    }
}

TEST_F(WindowsEngineTest, ReplaceFileContentsKeepsHiddenAndNeverLeavesItReadOnly) {
    const std::wstring path = Join(destination_, L"fname.txt");
    WriteFile(path, "old");
    // Both attributes are set because they are treated differently: the hidden one must survive
    // the replacement, while the read-only one must be gone and must not stop it.
    ASSERT_TRUE(
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    ReplaceFileContents(U(path.substr(4)), "C:\\\u914D\u5E03\u5148\\\r\n");
    EXPECT_EQ(ReadFile(path), "C:\\\u914D\u5E03\u5148\\\r\n");
    EXPECT_NE(AttributesOf(path) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(AttributesOf(path) & FILE_ATTRIBUTE_READONLY, 0u);
    // There is no old file in this call, so the function has to create one as well as replace one.
    ReplaceFileContents(U(Join(destination_, L"new.txt").substr(4)), "fresh");
    EXPECT_EQ(ReadFile(Join(destination_, L"new.txt")), "fresh");
    EXPECT_FALSE(HasTemporary(destination_));
}

TEST_F(WindowsEngineTest, IsSameFolderByFileIdHoweverSpelled) {
    MakeFolder(Join(source_, L"f"));
    WriteFile(Join(source_, L"file"), "");
    EXPECT_TRUE(IsSameFolder(Source() + "\\f", Source() + "/F/."));
    EXPECT_TRUE(IsSameFolder(Source(), Destination() + "\\..\\source"));
    EXPECT_FALSE(IsSameFolder(Source(), Destination()));
    // The same path twice, yet false: being one file is not enough, both must be folders.
    EXPECT_FALSE(IsSameFolder(Source() + "\\file", Source() + "\\file"));
    // A folder that does not exist is a failure and not a plain "no", so a caller cannot mistake
    // it for two different folders.
    EXPECT_THROW(IsSameFolder(Source() + "\\missing", Source()), Failure);
    EXPECT_TRUE(IsSameFolder("C:\\", "c:/"));
}

// A symbolic link is copied as a link where the user may make them. Wine reports a link made
// and makes nothing, so it cannot show this.
TEST_F(WindowsEngineTest, CopiesSymbolicLinksAsLinks) {
    if (UnderWine()) GTEST_SKIP() << "wine's CreateSymbolicLinkW reports success and makes nothing";
    WriteFile(Join(source_, L"target.txt"), "target");
    // The target is relative, so it is looked up beside the link. The copied link therefore leads
    // to the "target.txt" that the same run puts into the destination. The flag allows users
    // without administrator rights to make the link in developer mode.
    if (!::CreateSymbolicLinkW(Join(source_, L"link.txt").c_str(), L"target.txt",
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "this user may not make symbolic links (no developer mode)";
    }
    CopyEntries(CopyKind::Files, Source(), All, Destination(), true);
    const DWORD attributes = AttributesOf(Join(destination_, L"link.txt"));
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(ReadFile(Join(destination_, L"link.txt")), "target");
}

// A merged folder swapped for another between the plan and the writing is not written into:
// the run holds the folder it planned, by file ID.
TEST_F(WindowsEngineTest, AFolderSwappedAfterThePlanIsNotWrittenInto) {
    MakeFolder(Join(source_, L"f"));
    WriteFile(Join(source_, L"f\\a.txt"), "new");
    MakeFolder(Join(destination_, L"f"));
    WriteFile(Join(destination_, L"f\\mine.txt"), "mine");
    const NameFilter everything = All;
    // The plan is made here, before the swap, and Copy runs after it. Any change between the two
    // is one the plan has not seen.
    PlannedCopy copy(Source(), everything, NameFilter(), Destination(), true);
    // Renaming keeps a folder's file ID. The planned folder is now called "kept", and the new "f"
    // has another ID under the old path.
    ASSERT_TRUE(
        ::MoveFileExW(Join(destination_, L"f").c_str(), Join(destination_, L"kept").c_str(), 0));
    MakeFolder(Join(destination_, L"f"));
    try {
        copy.Copy(CopyKind::Folders);
        FAIL() << "the copy wrote into the swapped folder";
    } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("moved or replaced"), std::string::npos)
            << failure.what();
    }
    EXPECT_TRUE(Names(Join(destination_, L"f")).empty());
    // The planned folder is not followed to its new name either: it still holds "mine.txt" and
    // nothing more.
    EXPECT_EQ(Names(Join(destination_, L"kept")), std::vector<std::string>{"mine.txt"});
}

// While a run holds a destination folder, no one can rename or remove it, so that nothing the
// run writes from its handle lands where the user would not look.
TEST_F(WindowsEngineTest, AFolderTheRunHoldsCannotBeRenamedOrRemoved) {
    const std::wstring folder = Join(destination_, L"held");
    MakeFolder(folder);
    {
        // The handle lives until the end of this block, and what is checked inside depends on it
        // staying open.
        const win::Handle held = win::HoldFolder(folder);
        ASSERT_TRUE(held);
        EXPECT_FALSE(::MoveFileExW(folder.c_str(), Join(destination_, L"moved").c_str(), 0));
        EXPECT_FALSE(::RemoveDirectoryW(folder.c_str()));
        EXPECT_EQ(Names(destination_), std::vector<std::string>{"held"});
    }
    // The same rename works once the handle is gone, which shows that the refusals above came from
    // the handle and not from the folder or its rights.
    EXPECT_TRUE(::MoveFileExW(folder.c_str(), Join(destination_, L"moved").c_str(), 0));
}

TEST_F(WindowsEngineTest, ADestinationReplacedAfterThePlanIsNotWrittenInto) {
    WriteFile(Join(source_, L"a.txt"), "new");
    const NameFilter everything = All;
    PlannedCopy copy(Source(), NameFilter(), everything, Destination(), true);
    // Here the destination itself is moved, not a folder inside it. Both the new folder at its
    // path and the old one under its new name must stay empty.
    ASSERT_TRUE(::MoveFileExW(destination_.c_str(), Join(root_, L"old").c_str(), 0));
    MakeFolder(destination_);
    EXPECT_THROW(copy.Copy(CopyKind::Files), Failure);
    EXPECT_TRUE(Names(destination_).empty());
    EXPECT_TRUE(Names(Join(root_, L"old")).empty());
}

// A failure while writing (here an old file that another program holds, so that it cannot be
// replaced) leaves what was copied, no temporary and no journal.
TEST_F(WindowsEngineTest, AFailureWhileWritingLeavesNoTemporaryBehind) {
    MakeFolder(Join(source_, L"f"));
    for (int i = 0; i < 20; ++i) WriteFile(Join(source_, L"f\\" + std::to_wstring(i)), "new");
    MakeFolder(Join(destination_, L"f"));
    WriteFile(Join(destination_, L"f\\7"), "held");
    // Sharing for reading but not for deleting lets others look at the old file, while replacing
    // it fails. The plan accepts the run and the failure comes during the writing.
    const HANDLE held =
        ::CreateFileW(Join(destination_, L"f\\7").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_THROW(CopyEntries(CopyKind::Folders, Source(), All, Destination(), true,
                             CopyOptions{.threads = 3}),
                 Failure);
    ::CloseHandle(held);
    EXPECT_EQ(ReadFile(Join(destination_, L"f\\7")), "held");
    EXPECT_FALSE(HasTemporary(Join(destination_, L"f")));
    // With three workers, how many files are finished when "7" fails differs from run to run. So
    // no count is expected: each file that is there must be whole, and "7" must still be the old
    // one.
    for (const std::string& name : Names(Join(destination_, L"f"))) {
        EXPECT_EQ(ReadFile(Join(destination_, L"f\\" + W(name))), name == "7" ? "held" : "new");
    }
    EXPECT_TRUE(Names(Journals()).empty());
}

// A junction is a link any user may make: it is copied as a junction, never followed.
TEST_F(WindowsEngineTest, CopiesJunctionsAsJunctions) {
    // The target lies outside the source. Had the junction been followed, the destination would
    // hold a real folder with its own copy of "far.txt", and the reparse check below would fail.
    MakeFolder(Join(root_, L"elsewhere"));
    WriteFile(Join(root_, L"elsewhere\\far.txt"), "far");
    if (!MakeJunction(Join(source_, L"junction"), Join(root_, L"elsewhere"))) {
        if (UnderWine()) GTEST_SKIP() << "wine makes no junctions (FSCTL_SET_REPARSE_POINT)";
        FAIL() << "no junction could be made in the test's folder";
    }
    // A junction is an entry of the Files kind, although Windows also marks it as a folder.
    CopyEntries(CopyKind::Files, Source(), All, Destination(), true);
    const DWORD attributes = AttributesOf(Join(destination_, L"junction"));
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    // Reads through the copied junction, which shows that its target came along and not just the
    // reparse attribute.
    EXPECT_EQ(ReadFile(Join(destination_, L"junction\\far.txt")), "far");
    ::RemoveDirectoryW(Join(destination_, L"junction").c_str());
    ::RemoveDirectoryW(Join(source_, L"junction").c_str());
}

// A copy gets the ACL its folder gives new files, as Explorer's copy does, not the source's own
// explicit one. Wine makes ACLs up from the Unix mode, so it cannot show this.
TEST_F(WindowsEngineTest, CopiesGetTheDestinationsInheritedAcl) {
    if (UnderWine()) GTEST_SKIP() << "wine's ACLs are made up from the Unix mode";
    const std::wstring file = Join(source_, L"own-acl.txt");
    WriteFile(file, "acl");
    // A protected DACL with one explicit entry: everyone may read.
    EXPLICIT_ACCESSW everyone{};
    // An array and not a literal, because ptstrName points to characters that are not const.
    wchar_t trustee[] = L"EVERYONE";
    everyone.grfAccessPermissions = GENERIC_READ;
    everyone.grfAccessMode = SET_ACCESS;
    everyone.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    everyone.Trustee.ptstrName = trustee;
    PACL explicitAcl = nullptr;
    // SetEntriesInAclW allocates the list, and LocalFree has to release it once it has been
    // applied to the file.
    ASSERT_EQ(::SetEntriesInAclW(1, &everyone, nullptr, &explicitAcl), ERROR_SUCCESS);
    std::wstring path = file;
    ASSERT_EQ(
        ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, explicitAcl, nullptr),
        ERROR_SUCCESS);
    ::LocalFree(explicitAcl);

    CopyEntries(CopyKind::Files, Source(), All, Destination(), true);

    std::wstring copied = Join(destination_, L"own-acl.txt");
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // `acl` points into `descriptor` and has no memory of its own, so the descriptor is freed
    // after the last entry has been looked at, and it alone.
    ASSERT_EQ(::GetNamedSecurityInfoW(copied.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &acl, nullptr, &descriptor),
              ERROR_SUCCESS);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    // A set bit would mean that the source's protection had come along and that the destination
    // folder's entries were being kept out.
    EXPECT_EQ(control & SE_DACL_PROTECTED, 0);
    // A file without a DACL gives everyone full access. It would have no entries to check either,
    // so it is ruled out before the loop.
    ASSERT_NE(acl, nullptr);
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        ASSERT_TRUE(::GetAce(acl, i, reinterpret_cast<void**>(&ace)));
        // Entries that come from the folder carry this flag. The source's explicit entry for
        // everyone does not, so it would be caught here by its index.
        EXPECT_NE(ace->AceFlags & INHERITED_ACE, 0) << "entry " << i << " is the file's own";
    }
    ::LocalFree(descriptor);
}

}  // namespace
}  // namespace haldrin::engine
