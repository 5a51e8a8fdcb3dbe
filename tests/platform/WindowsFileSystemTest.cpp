/*
 * Checks the file system adapter on a real temporary tree, then drives whole copy runs through it.
 * The copy tests share a fixture that lays out a source and a destination. Its Run helper performs
 * one copy and returns the log text, which the tests compare along with the recorded message boxes
 * and the bytes found on disk. Paths stay UTF-8 strings and become native ones only where a test
 * itself touches the disk.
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
#include <sstream>
#include <string>
#include <vector>

#include "FaultyRuntimeServices.h"
#include "TempTree.h"
#include "haldrin/base/Failure.h"
#include "haldrin/core/CopyRun.h"
#include "haldrin/core/ports/Log.h"
#include "haldrin/platform/StdFileSystem.h"

// The core's file system on Windows, and copy runs over it as the main window makes them.
namespace haldrin::platform {
namespace {

namespace fs = std::filesystem;
using testing::RecordingMessageBox;
using testing::TempTree;

// Goes through char8_t because a path made from a narrow string is read in the ANSI code page on
// Windows, which would garble names such as 資料.
fs::path Native(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// A file that cannot be opened gives an empty string, so comparing with non-empty text also proves
// that the file exists.
std::string Bytes(const std::string& path) {
    std::ifstream in(Native(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WindowsFileSystemTest, ListsFoldersAndFilesApartInTheListingOrder) {
    TempTree tree;
    // Created out of order, so the expected order cannot come from the order of creation.
    for (const char* folder : {"zeta", "Alpha", "資料", "_under", "beta"}) tree.folder(folder);
    for (const char* file : {"b.txt", "A.TXT", "一覧.txt", "a1.txt"}) tree.file(file, "x");
    const core::Listing listing = StdFileSystem().List(tree.path());
    // "_" (5F) lies between "Z" (5A) and "a" (61): its place after "zeta" fits names compared in
    // upper case, while in lower case it would come first.
    EXPECT_EQ(listing.Folders,
              (std::vector<std::string>{"Alpha", "beta", "zeta", "_under", "資料"}));
    EXPECT_EQ(listing.Files, (std::vector<std::string>{"A.TXT", "a1.txt", "b.txt", "一覧.txt"}));
}

TEST(WindowsFileSystemTest, ListingWhatIsNoFolderFails) {
    TempTree tree;
    tree.file("file", "x");
    StdFileSystem files;
    // An empty listing would look like an empty folder to the caller, so each of these has to
    // throw.
    for (const std::string& path : {tree.path("file"), tree.path("missing"), std::string()}) {
        EXPECT_THROW(files.List(path), Failure) << path;
    }
}

TEST(WindowsFileSystemTest, OneFolderIsTheSameHoweverItIsSpelled) {
    TempTree tree;
    tree.folder("配布\\sub");
    tree.folder("other");
    tree.file("file", "x");
    StdFileSystem files;
    const std::string folder = tree.path("配布");
    for (const std::string& spelling : {folder + "\\", tree.path("配布/sub/.."),
                                        tree.path("配布\\\\.\\sub\\..\\"), tree.path() + "/配布"}) {
        EXPECT_TRUE(files.IsSameFolder(folder, spelling)) << spelling;
    }
    // Letter case: NTFS, FAT and exFAT on Windows tell none apart.
    tree.folder("Letters");
    EXPECT_TRUE(files.IsSameFolder(tree.path("Letters"), tree.path("LETTERS")));
    EXPECT_FALSE(files.IsSameFolder(folder, tree.path("other")));
    EXPECT_FALSE(files.IsSameFolder(folder, tree.path("配布\\sub")));
    // A file is not a folder even when compared with itself: the answer is false, while a missing
    // path throws.
    EXPECT_FALSE(files.IsSameFolder(tree.path("file"), tree.path("file")));
    EXPECT_THROW(files.IsSameFolder(folder, tree.path("missing")), Failure);
}

// The application folder tree\アプリ with the program, the settings file and two subfolders; the
// last in the listing order, 配布ファイル, is handed out into tree\配布先.
class WindowsCopyRunTest : public ::testing::Test {
  protected:
    // A-old comes earlier in the listing order, so its file must not turn up in the destination;
    // 深い checks that copying goes below the first level.
    WindowsCopyRunTest() {
        tree.file("アプリ\\haldrin.exe", "program");
        tree.file("アプリ\\A-old\\古い.txt", "not handed out");
        tree.file("アプリ\\配布ファイル\\資料\\報告書.txt", "report");
        tree.file("アプリ\\配布ファイル\\資料\\深い\\図.png", "figure");
        tree.file("アプリ\\配布ファイル\\一覧.txt", "list v1");
        tree.file("アプリ\\配布ファイル\\readme.TXT", "readme");
        tree.folder("配布先");
    }

    // One press of 実行 with `DestPath`: the log box's text.
    std::string Run(const std::string& DestPath) {
        // Made anew for each call, so a second Run shares only the disk and the recorded messages
        // with the first.
        testing::FaultyRuntimeServices runtime(tree.path("アプリ"));
        StdFileSystem files;
        std::ostringstream diagnostics;
        core::CopyRunServices services{runtime, messages, files, diagnostics};
        core::MemoryLog log;
        core::RunCopy(services, DestPath, log);
        lastDiagnostics = diagnostics.str();
        return log.Text();
    }

    TempTree tree;
    // Grows over the Runs of one test: after the second, its message is at index 1.
    RecordingMessageBox messages;
    std::string lastDiagnostics;
};

TEST_F(WindowsCopyRunTest, CopiesTheLastSubfolderLogsEachTopLevelItemAndMergesOnTheSecondRun) {
    const std::string dest = tree.path("配布先") + "\\";
    // The folder is logged before the files, and 深い, inside 資料, gets no line of its own.
    EXPECT_EQ(
        Run(dest),
        "資料をコピーしました。\r\nreadme.TXTをコピーしました。\r\n一覧.txtをコピーしました。\r\n");
    ASSERT_EQ(messages.shown.size(), 1U);
    EXPECT_EQ(messages.shown[0].prompt, "コピーが終了しました。") << lastDiagnostics;
    EXPECT_EQ(messages.shown[0].title, "処理終了");
    EXPECT_EQ(Bytes(tree.path("配布先\\資料\\報告書.txt")), "report");
    EXPECT_EQ(Bytes(tree.path("配布先\\資料\\深い\\図.png")), "figure");
    EXPECT_EQ(Bytes(tree.path("配布先\\一覧.txt")), "list v1");
    EXPECT_FALSE(fs::exists(Native(tree.path("配布先\\古い.txt"))));
    EXPECT_FALSE(fs::exists(Native(tree.path("配布先\\haldrin.exe"))));

    // The second run must overwrite what both sides have and keep what only the destination has.
    tree.file("アプリ\\配布ファイル\\一覧.txt", "list v2");
    tree.file("配布先\\手元だけ.txt", "kept");
    EXPECT_EQ(
        Run(dest),
        "資料をコピーしました。\r\nreadme.TXTをコピーしました。\r\n一覧.txtをコピーしました。\r\n");
    ASSERT_EQ(messages.shown.size(), 2U);
    EXPECT_EQ(messages.shown[1].prompt, "コピーが終了しました。") << lastDiagnostics;
    EXPECT_EQ(Bytes(tree.path("配布先\\一覧.txt")), "list v2");
    EXPECT_EQ(Bytes(tree.path("配布先\\手元だけ.txt")), "kept");
}

TEST_F(WindowsCopyRunTest, ADestinationRemovedBeforeTheRunFailsAndIsNotMade) {
    const std::string dest = tree.path("配布先") + "\\";
    // fs::remove deletes a folder only while it is empty, which this one is before the first run.
    fs::remove(Native(tree.path("配布先")));
    EXPECT_EQ(Run(dest), "");
    ASSERT_EQ(messages.shown.size(), 1U);
    EXPECT_EQ(messages.shown[0].prompt, "コピーが失敗しました。");
    EXPECT_EQ(messages.shown[0].title, "処理異常！");
    EXPECT_FALSE(fs::exists(Native(tree.path("配布先"))));
    EXPECT_FALSE(lastDiagnostics.empty());
}

TEST_F(WindowsCopyRunTest, TheApplicationFolderAsDestinationFailsBeforeWriting) {
    EXPECT_EQ(Run(tree.path("アプリ") + "\\"), "");
    ASSERT_EQ(messages.shown.size(), 1U);
    EXPECT_EQ(messages.shown[0].prompt, "コピーが失敗しました。");
    // The source's items would land here, directly in the application folder, had copying begun.
    EXPECT_FALSE(fs::exists(Native(tree.path("アプリ\\資料"))));
    EXPECT_FALSE(fs::exists(Native(tree.path("アプリ\\一覧.txt"))));
}

TEST_F(WindowsCopyRunTest, ARelativeDestinationIsTakenInTheApplicationFolderWithBackslashes) {
    // This adds a third subfolder, but "出" (U+51FA) comes before "配" (U+914D), so 配布ファイル stays
    // last and remains the source.
    tree.folder("アプリ\\出力");
    Run("出力\\");
    ASSERT_EQ(messages.shown.size(), 1U);
    EXPECT_EQ(messages.shown[0].prompt, "コピーが終了しました。") << lastDiagnostics;
    EXPECT_EQ(Bytes(tree.path("アプリ\\出力\\資料\\報告書.txt")), "report");
}

}  // namespace
}  // namespace haldrin::platform
