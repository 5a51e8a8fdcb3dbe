/*
 * Pins down how UTF-8 paths and errno values on the program's side meet wide strings and error
 * numbers on the Windows side. The path and text functions run mostly over fixed strings, the rest
 * against real entries in a TempTree that each test makes for itself. Short paths are set up
 * through Native and the C++ or C library, while the deep folders and the junction need
 * wide::SystemPath, which has a test of its own.
 */
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TempTree.h"
#include "Wine.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/FolderEntries.h"
#include "haldrin/base/Io.h"
#include "haldrin/base/Path.h"
#include "haldrin/base/WideText.h"
#include "haldrin/base/WindowsFailure.h"
#include "haldrin/platform/Listing.h"

// The base layer on Windows: its paths, folder listings, whole reads and writes and errors.
namespace haldrin {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// off_t can be 32 bits wide on Windows, depending on the toolchain and its settings; the build
// then stops here instead of offsets being cut at run time.
static_assert(sizeof(off_t) == 8, "file offsets past 2 GiB");

// A path made from a plain std::string is read in the ANSI code page, which would garble names
// such as 資料; char8_t text is taken as UTF-8 whatever that page is.
fs::path Native(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// The assertion returns from this helper only: the calling test is marked as failed but runs on.
void Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(Native(path), std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

TEST(WindowsPathTest, ParentsAndJoinsKeepTheRoot) {
    const struct {
        const char* path;
        const char* parent;
    } parents[] = {
        {"C:\\a\\b", "C:\\a"},
        {"C:\\a", "C:\\"},
        {"C:\\", "C:\\"},
        {"C:/a/b", "C:/a"},
        {"name", "."},
        {"\\\\s\\x\\a", "\\\\s\\x\\"},
        {"\\\\s\\x\\", "\\\\s\\x\\"},
        {"\\\\?\\C:\\a", "\\\\?\\C:\\"},
        {"\\\\?\\UNC\\s\\x\\a", "\\\\?\\UNC\\s\\x\\"},
    };
    for (const auto& c : parents) EXPECT_EQ(path::Parent(c.path), c.parent) << c.path;

    // A separator is added only where the first part does not end in one already, and a "/" that
    // is there stays as it is.
    EXPECT_EQ(path::Join("C:\\", "a"), "C:\\a");
    EXPECT_EQ(path::Join("C:\\a", "b"), "C:\\a\\b");
    EXPECT_EQ(path::Join("C:/a/", "b"), "C:/a/b");
    EXPECT_EQ(path::kSeparator, '\\');
}

TEST(WindowsPathTest, InsideComparesWholeComponentsWithoutLetterCase) {
    const struct {
        const char* inner;
        const char* outer;
        bool inside;
    } cases[] = {
        {"C:\\a\\b", "C:\\a", true},
        {"c:\\A\\b", "C:\\a\\", true},
        {"C:/a/b", "C:\\a", true},
        {"C:\\a", "C:\\a", true},
        {"C:\\ab", "C:\\a", false},
        {"D:\\a", "C:\\", false},
        {"C:\\a", "C:\\", true},
        {"\\\\s\\x\\a", "\\\\S\\X", true},
        {"\\\\s\\y\\a", "\\\\s\\x", false},
        {"\\s\\x\\a", "\\\\s\\x", false},
        {"C:\\a", "C:\\a\\b", false},
        {"\\\\?\\C:\\a\\b", "c:\\A", true},
        {"C:\\a\\b", "\\\\?\\C:\\a", true},
        {"\\\\?\\UNC\\s\\x\\a", "\\\\s\\x", true},
        {"\\\\?\\UNC\\s\\x\\a", "\\\\s\\y", false},
        {"\\\\?\\D:\\a", "C:\\", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path::IsSameOrInside(c.inner, c.outer), c.inside) << c.inner << " in " << c.outer;
    }
}

TEST(WindowsPathTest, TheRealPathResolvesDotsAndNamesNothingThatIsMissing) {
    TempTree tree;
    tree.folder("資料\\sub");
    // The path goes into sub, back out, stays, and enters again, so it must equal the plain one,
    // which is given with "/" below.
    const auto real = path::RealPath(tree.path("資料\\sub\\..\\.\\sub"));
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ(real, path::RealPath(tree.path("資料/sub")));
    EXPECT_TRUE(real->ends_with("\\資料\\sub")) << *real;
    EXPECT_FALSE(real->starts_with("\\\\?\\")) << *real;

    // Cleared first, so that an ENOENT left by an earlier call cannot pass for this one's.
    errno = 0;
    EXPECT_FALSE(path::RealPath(tree.path("missing")).has_value());
    EXPECT_EQ(errno, ENOENT);
}

TEST(WideTextTest, LongPathsGetTheLongFormAndComeBackWithout) {
    EXPECT_EQ(wide::SystemPath("C:/a/資料"), L"C:\\a\\資料");
    // 303 characters, past the classic limit of 260.
    const std::string deep = "C:\\" + std::string(300, 'x');
    const std::wstring longForm = wide::SystemPath(deep);
    EXPECT_TRUE(longForm.starts_with(L"\\\\?\\C:\\")) << longForm.size();
    EXPECT_EQ(wide::FromSystemPath(longForm), deep);
    const std::string share = "\\\\server\\share\\" + std::string(300, 'y');
    EXPECT_TRUE(wide::SystemPath(share).starts_with(L"\\\\?\\UNC\\server\\share\\"));
    EXPECT_EQ(wide::FromSystemPath(wide::SystemPath(share)), share);
    // The byte FF occurs nowhere in UTF-8, and D800 is half of a surrogate pair; neither has a
    // counterpart on the other side, so both must throw instead of being replaced.
    EXPECT_THROW(wide::FromUtf8("\xFF"), Failure);
    EXPECT_THROW(wide::ToUtf8(std::wstring(1, wchar_t(0xD800))), Failure);
}

TEST(WideTextTest, AFolderPastTheOldLengthLimitIsListed) {
    TempTree tree;
    // Each name is only 40 characters, so it is the whole path that gets too long and not a single
    // component.
    std::string deep = tree.path();
    while (deep.size() < 300) deep += "\\" + std::string(40, 'd');
    ASSERT_TRUE(CreateDirectoryW(
        wide::SystemPath(tree.path() + "\\" + std::string(40, 'd')).c_str(), nullptr));
    std::string at = tree.path() + "\\" + std::string(40, 'd');
    // CreateDirectoryW makes just the last component, so the levels are made one by one. Both
    // strings grow by the same 41 bytes from the same start, so this one ends exactly equal to the
    // deep path.
    while (at.size() < deep.size()) {
        at += "\\" + std::string(40, 'd');
        ASSERT_TRUE(CreateDirectoryW(wide::SystemPath(at).c_str(), nullptr)) << GetLastError();
    }
    ASSERT_TRUE(CreateDirectoryW(wide::SystemPath(deep + "\\末端").c_str(), nullptr));
    const std::vector<DirEntry> entries = platform::ListFolder(deep);
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].name, "末端");
}

TEST(WindowsFolderEntriesTest, ListsEveryEntryClassifiedInTheListingOrder) {
    TempTree tree;
    tree.folder("b-folder");
    tree.folder("資料");
    Write(tree.path("A.txt"), "1");
    Write(tree.path("c.txt"), "2");
    Write(tree.path("read-only"), "3");
    ASSERT_TRUE(
        SetFileAttributesW(Native(tree.path("read-only")).c_str(), FILE_ATTRIBUTE_READONLY));
    const std::vector<DirEntry> entries = platform::ListFolder(tree.path());
    std::vector<std::string> names;
    for (const DirEntry& entry : entries) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A.txt", "b-folder", "c.txt", "read-only", "資料"}));
    ASSERT_EQ(entries.size(), 5U);
    EXPECT_EQ(entries[0].type, EntryType::File);
    EXPECT_EQ(entries[1].type, EntryType::Folder);
    EXPECT_EQ(entries[4].type, EntryType::Folder);
    // The permission bits follow from the read-only attribute: 0666 without it, 0444 with it.
    EXPECT_EQ(entries[0].mode & 0777, 0666);
    EXPECT_EQ(entries[3].mode & 0777, 0444);
    // Windows refuses to delete a file with the read-only attribute, which would get in the way of
    // removing the tree.
    SetFileAttributesW(Native(tree.path("read-only")).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsFolderEntriesTest, AFolderHandleIsListedFromItsStartInByteOrder) {
    TempTree tree;
    Write(tree.path("b"), "");
    Write(tree.path("B2"), "");
    Write(tree.path("a"), "");
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
    const HANDLE folder =
        CreateFileW(Native(tree.path()).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    // From here the descriptor owns the handle: _close ends both, and a CloseHandle as well would
    // close it twice.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(folder), _O_RDONLY);
    ASSERT_GE(fd, 0);
    // A folder handle remembers how far it has been read, so a second pass that did not restart
    // would come back empty.
    for (int twice = 0; twice < 2; ++twice) {
        std::vector<std::string> names;
        for (const DirEntry& entry : SortedEntries(fd, tree.path())) names.push_back(entry.name);
        // "B" is 42 and "a" is 61 in hexadecimal, so B2 leads; an order that ignores case would
        // put it last.
        EXPECT_EQ(names, (std::vector<std::string>{"B2", "a", "b"}));
    }
    _close(fd);
}

TEST(WindowsFolderEntriesTest, OpeningWhatIsNoFolderFailsWithItsReason) {
    TempTree tree;
    Write(tree.path("file"), "x");
    const struct {
        std::string path;
        int error;
    } cases[] = {{tree.path("file"), ENOTDIR},
                 {tree.path("missing"), ENOENT},
                 {tree.path("missing\\deeper"), ENOENT}};
    // Windows has separate errors for a missing last name and a missing folder on the way to it;
    // callers see ENOENT for both.
    for (const auto& c : cases) {
        try {
            OpenFolder(c.path);
            ADD_FAILURE() << c.path << " opened";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), Errno(c.error)) << c.path << ": " << failure.what();
        }
    }
    EXPECT_THROW(platform::RequireFolder("open", tree.path("file")), Failure);
    EXPECT_NO_THROW(platform::RequireFolder("open", tree.path()));
}

// Makes `link` a junction to the folder `target` (both absolute); false where the disk or the
// system cannot.
bool MakeJunction(const std::string& target, const std::string& link) {
    // A junction starts as an ordinary empty folder, to which the reparse data is then attached.
    if (!CreateDirectoryW(wide::SystemPath(link).c_str(), nullptr)) return false;
    // FILE_FLAG_OPEN_REPARSE_POINT opens the entry itself, and write access is needed to set its
    // data.
    const HANDLE handle =
        CreateFileW(wide::SystemPath(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const std::wstring print = wide::FromUtf8(target);
    const std::wstring substitute = L"\\??\\" + print;
    // A mount point's reparse data: tag, lengths, then both names, each ending in a NUL.
    const std::size_t namesBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    // Eight bytes of header, eight for the four 16-bit offsets and lengths, then the names.
    std::vector<unsigned char> data(8 + 8 + namesBytes, 0);
    // Stores the low byte first; the value must fit in 16 bits, which limits how long the target
    // may be.
    const auto put16 = [&](std::size_t at, std::size_t value) {
        data[at] = static_cast<unsigned char>(value & 0xFF);
        data[at + 1] = static_cast<unsigned char>(value >> 8);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(data.data(), &tag, sizeof tag);
    // For the target C:\t the print name has 4 characters and the substitute 8: the names take 28
    // bytes, this length is 36 and the buffer 44. Name lengths leave out the NULs, here 16 and 8,
    // but the print name's offset steps over the first one and is 18. Offsets count from byte 16,
    // where the names begin.
    put16(4, 8 + namesBytes);                              // the data after the header
    put16(8, 0);                                           // substitute name: offset
    put16(10, substitute.size() * sizeof(wchar_t));        // and length
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // print name: offset
    put16(14, print.size() * sizeof(wchar_t));             // and length
    std::memcpy(data.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(data.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    const bool made =
        DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(),
                        static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr) != 0;
    CloseHandle(handle);
    return made;
}

TEST(WindowsFolderEntriesTest, AJunctionIsListedAsALinkAndNotOpenedAsAFolderUnlessFollowed) {
    if (testing::UnderWine()) {
        GTEST_SKIP() << "wine makes no reparse points (measured: CreateSymbolicLinkW succeeds and "
                        "makes nothing); this waits for a Windows machine";
    }
    TempTree tree;
    tree.folder("target\\inside");
    if (!MakeJunction(tree.path("target"), tree.path("junction"))) {
        GTEST_SKIP() << "no junction can be made here (Windows error " << GetLastError() << ")";
    }
    const std::vector<DirEntry> entries = platform::ListFolder(tree.path());
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].name, "junction");
    EXPECT_EQ(entries[0].type, EntryType::Symlink);
    EXPECT_EQ(entries[1].type, EntryType::Folder);
    // By default the link is followed to its target; the call below, with false, must refuse it
    // with ELOOP.
    EXPECT_NO_THROW(OpenFolder(tree.path("junction")));
    try {
        OpenFolder(tree.path("junction"), false);
        ADD_FAILURE() << "the junction was opened as a folder";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), Errno(ELOOP));
    }
    EXPECT_TRUE(platform::IsFolder(tree.path("junction")));
    // Removes the junction alone and leaves its target, so that clearing the tree later has no
    // link to run into.
    RemoveDirectoryW(wide::SystemPath(tree.path("junction")).c_str());
}

TEST(WindowsIoTest, ReadsAndWritesWholeAtOffsetsAndAtTheFilePosition) {
    TempTree tree;
    // _O_BINARY keeps the C library from translating line ends, which would shift offsets and
    // counts.
    const int fd = _wopen(Native(tree.path("data")).c_str(), _O_RDWR | _O_CREAT | _O_BINARY,
                          _S_IREAD | _S_IWRITE);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(io::WriteFull(fd, "0123456789", 10));
    // Overwrites bytes 4 to 6, giving 0123abc789: six bytes from offset 2 are then 23abc7, and
    // from offset 8 only two are left.
    ASSERT_TRUE(io::WriteFull(fd, "abc", 3, 4));
    char buffer[32] = {};
    EXPECT_EQ(io::ReadFull(fd, buffer, 6, 2), 6);
    EXPECT_EQ(std::string(buffer, 6), "23abc7");
    EXPECT_EQ(io::ReadFull(fd, buffer, sizeof buffer, 8), 2) << "short at the end";
    EXPECT_EQ(io::ReadFull(fd, buffer, 4, 100), 0) << "past the end";
    _close(fd);
    errno = 0;
    // A failure is -1 with errno set, which keeps it apart from the 0 at the end of a file.
    EXPECT_EQ(io::ReadFull(fd, buffer, 4, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(WindowsFailureTest, KnownErrorsAreErrnoValuesAndTheRestKeepTheSystemsWords) {
    EXPECT_EQ(WindowsError(ERROR_FILE_NOT_FOUND), Errno(ENOENT));
    EXPECT_EQ(WindowsError(ERROR_PATH_NOT_FOUND), Errno(ENOENT));
    EXPECT_EQ(WindowsError(ERROR_ACCESS_DENIED), Errno(EACCES));
    EXPECT_EQ(WindowsError(ERROR_DISK_FULL), Errno(ENOSPC));
    // An error without an errno counterpart, number 254, keeps its own value in the system
    // category, so a caller must compare the category as well as the number.
    const Failure other = WindowsFailure("copy", "C:\\x", ERROR_INVALID_EA_NAME);
    EXPECT_EQ(other.code().value(), static_cast<int>(ERROR_INVALID_EA_NAME));
    EXPECT_EQ(other.code().category(), std::system_category());
    EXPECT_NE(other.reason().find("Windows error 254"), std::string::npos) << other.reason();
    EXPECT_NE(std::string(other.what()).find("C:\\x"), std::string::npos);
}

}  // namespace
}  // namespace haldrin
