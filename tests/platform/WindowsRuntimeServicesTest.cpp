/*
 * Exercises the Windows run-time services on real files and folders, and the drive list against
 * the Win32 calls. The code page tests compare raw bytes on disk with the UTF-8 text the services
 * take and return, and they skip unless the ANSI code page is 932. Tests of writing also count the
 * entries in the folder, so that a leftover temporary file shows. Tests that change the current
 * directory hold a guard, since that directory belongs to the whole process and not to one test.
 */
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "CurrentDirectoryGuard.h"
#include "FaultyRuntimeServices.h"
#include "TempTree.h"
#include "Wine.h"
#include "haldrin/base/Failure.h"
#include "haldrin/core/AppState.h"
#include "haldrin/core/Destination.h"
#include "haldrin/core/PathRules.h"
#include "haldrin/platform/Drives.h"
#include "haldrin/platform/WindowsRuntimeServices.h"

namespace haldrin::platform {
namespace {

namespace fs = std::filesystem;
using testing::CurrentDirectoryGuard;
using testing::TempTree;

// The same texts in the program's UTF-8 and in code page 932, as an older program on Japanese
// Windows wrote them. "ソ" and "表" end in the byte of "\" (5C).
const std::string kJapanesePath = "C:\\ソフト\\表示\\配布先\\";
// The byte 5C occurs six times here but is a separator only four times; code that split or trimmed
// these bytes before decoding them would cut ソ (83 5C) or 表 (95 5C) in half.
const std::string kJapanesePath932 =
    "C:\\\x83\x5C\x83\x74\x83\x67\\\x95\x5C\x8E\xA6\\\x94\x7A\x95\x7A\x90\xE6\\";

fs::path Native(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Binary mode matters: text mode would turn CR LF into LF and hide which line end was written.
std::string Bytes(const std::string& path) {
    std::ifstream in(Native(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes bytes already in the wanted encoding and converts nothing. A failed ASSERT leaves only
// this helper, so the calling test goes on after it.
void Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(Native(path), std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// The empty braces become a default-made iterator, which marks the end. Files and folders directly
// inside are counted, not what lies deeper.
std::size_t EntriesIn(const std::string& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(Native(folder)), {}));
}

// For a missing file Windows returns a value with all bits set, so such a file would seem both
// read-only and hidden.
DWORD Attributes(const std::string& path) { return GetFileAttributesW(Native(path).c_str()); }

// The tests of the settings file's code page need Japanese Windows (under wine: a Japanese
// locale, which the test programs are run in).
#define REQUIRE_JAPANESE_CODE_PAGE()                                                          \
    if (GetACP() != 932) {                                                                    \
        GTEST_SKIP() << "the ANSI code page is " << GetACP()                                  \
                     << ", not 932: run under a Japanese locale (LANG=ja_JP.UTF-8 for wine)"; \
    }

TEST(WindowsCodePageTest, AFileWrittenByAnOlderProgramOnJapaneseWindowsIsReadAsItIs) {
    // This is a macro because GTEST_SKIP returns from the function it stands in, which has to be
    // the test body.
    REQUIRE_JAPANESE_CODE_PAGE();
    EXPECT_EQ(SettingsCodePage(), 932U);
    TempTree tree;
    Write(tree.path("fname.txt"), kJapanesePath932 + "\r\nignored\r\n");
    EXPECT_EQ(WindowsRuntimeServices().ReadFirstLine(tree.path("fname.txt")), kJapanesePath);
}

TEST(WindowsCodePageTest, TheFileIsWrittenInCodePage932WithCrLf) {
    REQUIRE_JAPANESE_CODE_PAGE();
    TempTree tree;
    WindowsRuntimeServices services;
    services.WriteWholeFile(tree.path("fname.txt"), kJapanesePath + "\r\n");
    EXPECT_EQ(Bytes(tree.path("fname.txt")), kJapanesePath932 + "\r\n");
    EXPECT_EQ(services.ReadFirstLine(tree.path("fname.txt")), kJapanesePath);
    EXPECT_EQ(EntriesIn(tree.path()), 1U) << "a temporary file was left";
}

TEST(WindowsCodePageTest, APathThatCodePage932CannotHoldWritesNothing) {
    REQUIRE_JAPANESE_CODE_PAGE();
    TempTree tree;
    // The old line must survive every refusal byte for byte, so a text that cannot be converted
    // has to be found out before the file is replaced.
    Write(tree.path("fname.txt"), "D:\\old\\\r\n");
    WindowsRuntimeServices services;
    // Hangul and the emoji have no form in code page 932; "ü" has only a best-fit "u", which
    // would name another folder.
    for (const std::string text : {"C:\\한국어\\", "C:\\Müller\\", "C:\\写真😀\\"}) {
        EXPECT_THROW(services.WriteWholeFile(tree.path("fname.txt"), text + "\r\n"), Failure)
            << text;
        EXPECT_EQ(Bytes(tree.path("fname.txt")), "D:\\old\\\r\n") << text;
    }
    EXPECT_EQ(EntriesIn(tree.path()), 1U) << "a temporary file was left";
}

TEST(WindowsCodePageTest, BytesThatCodePage932DoesNotDefineAreNoLine) {
    REQUIRE_JAPANESE_CODE_PAGE();
    TempTree tree;
    // 83 is a lead byte that needs a second byte, and the CR (0D) after it cannot be one.
    Write(tree.path("lead-byte-alone"), "C:\\\x83\r\n");
    EXPECT_THROW(WindowsRuntimeServices().ReadFirstLine(tree.path("lead-byte-alone")), Failure);
}

// Start-up as a user sees it: with no settings file the application folder with one "\" is
// stored in code page 932; a stored Japanese destination is taken and entered.
TEST(WindowsCodePageTest, StartUpStoresAndTakesJapaneseFoldersInCodePage932) {
    REQUIRE_JAPANESE_CODE_PAGE();
    TempTree tree;
    tree.folder("アプリ");
    tree.folder("資料");
    // Needed because loading a destination enters it. Declared after the tree so that it is
    // destroyed first: Windows does not delete a folder that is a process's current directory.
    const CurrentDirectoryGuard cwd;
    const std::string app = tree.path("アプリ");
    testing::FaultyRuntimeServices runtime(app);

    core::AppState first;
    const core::LoadedDestination fallback = core::LoadDestination(app, first, runtime);
    EXPECT_TRUE(fallback.FellBack);
    EXPECT_EQ(first.DestPath, app + "\\");
    EXPECT_EQ(fallback.SettingsPath, app + "\\fname.txt");
    EXPECT_EQ(Bytes(fallback.SettingsPath), ToCodePage(app + "\\", 932) + "\r\n");
    // The expectation before this one takes its bytes from ToCodePage; literal bytes also catch an
    // error in that conversion.
    EXPECT_NE(Bytes(fallback.SettingsPath).find("\x83\x41\x83\x76\x83\x8A"), std::string::npos)
        << "アプリ in code page 932";

    Write(fallback.SettingsPath, ToCodePage(tree.path("資料") + "\\", 932) + "\r\n");
    // A fresh state, so the destination can only have come from the file just written.
    core::AppState second;
    EXPECT_FALSE(core::LoadDestination(app, second, runtime).FellBack);
    EXPECT_EQ(second.DestPath, tree.path("資料") + "\\");
    EXPECT_EQ(CurrentFolder(), tree.path("資料"));
}

TEST(WindowsRuntimeServicesTest, EndsTheLineAtAnyLineEnd) {
    // The limit counts the line without its line end: kMaxLineBytes bytes plus CR LF are still
    // read, while the next test shows one byte more failing.
    const std::string longest(core::kMaxLineBytes, 'x');
    const struct {
        const char* name;
        std::string contents;
        std::string line;
    } cases[] = {
        {"CR LF", "first\r\nsecond\r\n", "first"},
        {"LF alone", "first\nsecond", "first"},
        {"CR alone", "first\rsecond", "first"},
        {"no line end", "only line", "only line"},
        {"an empty first line", "\r\nsecond\r\n", ""},
        // An editor's UTF-8, whatever the code page: the mark stays for the core to drop.
        {"UTF-8 with its mark",
         "\xEF\xBB\xBF"
         "D:\\資料\\\r\n",
         "\xEF\xBB\xBF"
         "D:\\資料\\"},
        {"the longest line", longest + "\r\n", longest},
    };
    TempTree tree;
    WindowsRuntimeServices services;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(tree.path("fname.txt"), c.contents);
        EXPECT_EQ(services.ReadFirstLine(tree.path("fname.txt")), c.line);
    }
}

TEST(WindowsRuntimeServicesTest, ReadingFailsWithoutAUsableLine) {
    TempTree tree;
    Write(tree.path("empty"), "");
    Write(tree.path("too-long"), std::string(core::kMaxLineBytes + 1, 'x') + "\r\n");
    tree.folder("folder");
    WindowsRuntimeServices services;
    // An empty file has no line at all, unlike one starting with CR LF, whose first line is empty.
    // NUL is the Windows null device: it can be opened but yields no bytes.
    for (const std::string& path :
         {tree.path("empty"), tree.path("too-long"), tree.path("folder"), tree.path("missing"),
          tree.path("empty") + std::string(1, '\0'), std::string("NUL")}) {
        EXPECT_THROW(services.ReadFirstLine(path), Failure) << path;
    }
}

TEST(WindowsRuntimeServicesTest, WritingReplacesAReadOnlyOrHiddenFileAndKeepsItHidden) {
    TempTree tree;
    const std::string path = tree.path("fname.txt");
    // Were the new text written over the old without truncating, the tail of this longer line
    // would remain and show in the comparison.
    Write(path, "the old line, longer than the new\r\n");
    // Either attribute can make Windows refuse a plain overwrite: read-only blocks opening for
    // writing, and hidden blocks CREATE_ALWAYS when the call does not name that attribute too.
    ASSERT_TRUE(
        SetFileAttributesW(Native(path).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    WindowsRuntimeServices services;

    services.WriteWholeFile(path, "new\r\n");

    EXPECT_EQ(Bytes(path), "new\r\n");
    EXPECT_EQ(Attributes(path) & FILE_ATTRIBUTE_READONLY, 0U);
    EXPECT_NE(Attributes(path) & FILE_ATTRIBUTE_HIDDEN, 0U);
    EXPECT_EQ(EntriesIn(tree.path()), 1U) << "a temporary file was left";
}

TEST(WindowsRuntimeServicesTest, WritingFailsWithoutLeavingAnything) {
    TempTree tree;
    tree.folder("folder");
    WindowsRuntimeServices services;
    // Cut at its zero byte, the last path would name fname.txt and create it, which the count of
    // entries below would reveal.
    for (const std::string& path : {tree.path("missing\\fname.txt"), tree.path("folder"),
                                    tree.path("fname.txt") + std::string(1, '\0')}) {
        EXPECT_THROW(services.WriteWholeFile(path, "x\r\n"), Failure) << path;
    }
    // The one entry is the folder made above.
    EXPECT_EQ(EntriesIn(tree.path()), 1U);
}

TEST(WindowsRuntimeServicesTest, TheApplicationFolderHoldsTheTestProgramAsAWindowsPath) {
    const std::string folder = WindowsRuntimeServices().AppFolder();
    EXPECT_TRUE(core::IsAbsolutePath(folder, core::PathStyle::Windows)) << folder;
    EXPECT_EQ(folder.find('/'), std::string::npos) << folder;
    // A closing backslash is allowed only for a root such as C:\, where it belongs to the path;
    // elsewhere callers add their own.
    EXPECT_FALSE(folder.ends_with('\\') && !core::IsRootFolder(folder, core::PathStyle::Windows))
        << folder;
    // Ties the test to the name of its own executable: renaming that target means changing this
    // line.
    EXPECT_TRUE(fs::exists(Native(folder + "\\haldrin_platform_tests.exe"))) << folder;
}

TEST(WindowsRuntimeServicesTest, ChangingDirectoryEntersAJapaneseFolderAndRefusesTheRest) {
    TempTree tree;
    tree.folder("配布先");
    Write(tree.path("a-file"), "x");
    const CurrentDirectoryGuard cwd;
    WindowsRuntimeServices services;
    services.ChangeDirectory(tree.path("配布先"));
    EXPECT_EQ(CurrentFolder(), tree.path("配布先"));
    // Taken from the tree's own path, because the temporary folder need not be on drive C:.
    EXPECT_EQ(CurrentDrive(), core::FolderChain(tree.path(), core::PathStyle::Windows).front());
    // Resolved against the folder just entered, so it leads back to the tree's root.
    services.ChangeDirectory("..");
    EXPECT_EQ(CurrentFolder(), tree.path());
    for (const std::string& path : {tree.path("a-file"), tree.path("missing"), std::string()}) {
        EXPECT_THROW(services.ChangeDirectory(path), Failure) << path;
    }
    // A refused change must leave the process where it was.
    EXPECT_EQ(CurrentFolder(), tree.path());
}

TEST(DrivesTest, EveryLogicalDriveIsListedByItsRootInLetterOrder) {
    const std::vector<Drive> drives = LogicalDrives();
    const DWORD mask = GetLogicalDrives();
    std::string expected;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        // Bit 0 stands for A, bit 1 for B and so on: a mask of binary 1100 gives "CD".
        if ((mask & (1u << (letter - 'A'))) != 0) expected += letter;
    }
    std::string listed;
    for (const Drive& drive : drives) {
        // Stops the test before the characters of a malformed root are picked apart below; a good
        // one is a letter, a colon and a backslash.
        ASSERT_EQ(drive.Root.size(), 3U) << drive.Root;
        EXPECT_EQ(drive.Root.substr(1), ":\\");
        listed += drive.Root[0];
    }
    EXPECT_EQ(listed, expected);
    EXPECT_NE(listed.find('C'), std::string::npos);
}

TEST(DrivesTest, ADriveShowsItsVolumesName) {
    if (testing::UnderWine()) {
        GTEST_SKIP() << "under wine a drive's name comes from its mount manager, which does not "
                        "always show a name just set (measured: empty on a fresh prefix); this "
                        "waits for a Windows machine";
    }
    // Holds the real label of the machine's drive, which this test changes and has to put back.
    wchar_t old[MAX_PATH + 1] = {};
    if (!GetVolumeInformationW(L"C:\\", old, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr, 0)) {
        GTEST_SKIP() << "drive C: has no volume information here";
    }
    if (!SetVolumeLabelW(L"C:\\", L"データ")) {
        GTEST_SKIP() << "the name of drive C: cannot be changed here (Windows error "
                     << GetLastError() << "): it needs an administrator";
    }
    std::string name;
    for (const Drive& drive : LogicalDrives()) {
        if (drive.Root == "C:\\") name = drive.Name;
    }
    // An empty name rather than none: wine's SetVolumeLabelW dereferences a null name.
    SetVolumeLabelW(L"C:\\", old);
    // Compared only after the old label is back, so a mismatch cannot leave the drive renamed.
    EXPECT_EQ(name, "データ");
}

}  // namespace
}  // namespace haldrin::platform
