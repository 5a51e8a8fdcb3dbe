/*
 * Runs the runtime services against real files and folders: reading the first line of a file,
 * replacing a file whole, changing the working directory and finding the running program's folder.
 * Tests that need files build them in a temporary tree, call the service, then look at the disk or
 * the process through separate helpers instead of the service's own answer. Refusals are expected
 * as a thrown Failure, with nothing left behind or changed. The working directory belongs to the
 * whole process, so the test that changes it holds a guard.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CurrentDirectoryGuard.h"
#include "Entries.h"
#include "ScopedUmask.h"
#include "TempTree.h"
#include "TreeState.h"
#include "haldrin/base/Failure.h"
#include "haldrin/platform/PosixRuntimeServices.h"

namespace haldrin::platform {
namespace {

using namespace haldrin::testing;

// With a null buffer realpath allocates the result with malloc, hence the unique_ptr that calls
// free. A path that cannot be resolved gives an empty string.
std::string RealPath(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                           &std::free);
    return real ? std::string(real.get()) : std::string();
}

// An empty string means getcwd failed, which no comparison with a resolved folder can mistake for
// success.
std::string CurrentFolder() {
    std::vector<char> buffer(PATH_MAX);
    return ::getcwd(buffer.data(), buffer.size()) ? std::string(buffer.data()) : std::string();
}

TEST(ReadFirstLineTest, EndsTheLineAtAnyLineEnd) {
    // The limit counts the bytes of the line without its line end: kMaxLineBytes of 'x' followed
    // by CR LF must still be read in full.
    const std::string longest(core::kMaxLineBytes, 'x');
    const struct {
        const char* name;
        std::string contents;
        std::string line;
    } cases[] = {
        {"CR LF", "first\r\nsecond\r\n", "first"},
        {"LF alone", "first\nsecond", "first"},
        {"CR alone", "first\rsecond", "first"},
        {"LF then CR", "first\n\rsecond", "first"},
        {"no line end", "only line", "only line"},
        {"an empty first line", "\r\nsecond\r\n", ""},
        {"Japanese", "/media/資料/\r\n", "/media/資料/"},
        {"the longest line", longest + "\r\n", longest},
        {"the longest line without a line end", longest, longest},
    };
    haldrin::testing::TempTree tree;
    PosixRuntimeServices services;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFile(tree.path("fname.txt"), c.contents);
        EXPECT_EQ(services.ReadFirstLine(tree.path("fname.txt")), c.line);
    }
}

TEST(ReadFirstLineTest, FailsWithoutAUsableLine) {
    haldrin::testing::TempTree tree;
    MakeFile(tree.path("empty"), "");
    // One byte over the limit is refused, whether or not a line end follows, so a long line is
    // never returned cut short.
    MakeFile(tree.path("too-long"), std::string(core::kMaxLineBytes + 1, 'x') + "\r\n");
    MakeFile(tree.path("too-long-unended"), std::string(core::kMaxLineBytes + 1, 'x'));
    MakeFolder(tree.path("folder"));
    MakeFifo(tree.path("fifo"));  // nobody writes to it: reading must not wait
    const std::string nul = tree.path("empty") + std::string(1, '\0');
    PosixRuntimeServices services;
    for (const std::string& path :
         {tree.path("empty"), tree.path("too-long"), tree.path("too-long-unended"),
          tree.path("folder"), tree.path("fifo"), tree.path("missing"), nul}) {
        EXPECT_THROW(services.ReadFirstLine(path), Failure) << path;
    }
}

TEST(WriteWholeFileTest, WritesExactlyTheBytesGiven) {
    haldrin::testing::TempTree tree;
    static constexpr char kBytes[] = "/media/資料/\r\n\0\xff";
    // The array's size counts the terminator the compiler adds; taking one off leaves the written
    // NUL and the 0xff in the contents. Building the string from the pointer alone would stop at
    // that NUL.
    const std::string contents(kBytes, sizeof kBytes - 1);
    PosixRuntimeServices services;
    {
        // The expected mode depends on the umask, so it is fixed here: 0666 without the bits of
        // 022 is 0644. The scope ends before the checks.
        const ScopedUmask scoped(022);
        services.WriteWholeFile(tree.path("fname.txt"), contents);
    }

    EXPECT_EQ(ReadFile(tree.path("fname.txt")), contents);
    EXPECT_EQ(LStat(tree.path("fname.txt")).st_mode & 07777, 0644U);
    EXPECT_EQ(ReadTree(tree.path()).size(), 1U) << "a temporary file was left";
}

// The old file is replaced, not written into: a second name for it still shows the old bytes,
// and the new file keeps the old one's mode.
TEST(WriteWholeFileTest, ReplacesTheOldFileWholeAndKeepsItsMode) {
    haldrin::testing::TempTree tree;
    const std::string path = tree.path("fname.txt");
    MakeFile(path, "the old line, longer than the new\r\n", 0640);
    // A hard link shares the old file's inode. Had the service written into that file, the second
    // name would show the new bytes too.
    ASSERT_EQ(::link(path.c_str(), tree.path("second-name").c_str()), 0);
    PosixRuntimeServices services;

    services.WriteWholeFile(path, "new\r\n");

    EXPECT_EQ(ReadFile(path), "new\r\n");
    EXPECT_EQ(LStat(path).st_mode & 07777, 0640U);
    EXPECT_EQ(ReadFile(tree.path("second-name")), "the old line, longer than the new\r\n");
    EXPECT_EQ(ReadTree(tree.path()).size(), 2U) << "a temporary file was left";
}

// The three paths fail for different reasons: a parent folder that does not exist, a target that
// is itself a folder, and a NUL byte that would cut the path to a usable name. The one entry left
// at the end is the folder made here.
TEST(WriteWholeFileTest, FailsWithoutLeavingAnything) {
    haldrin::testing::TempTree tree;
    MakeFolder(tree.path("folder"));
    PosixRuntimeServices services;
    for (const std::string& path : {tree.path("missing/fname.txt"), tree.path("folder"),
                                    tree.path("fname.txt") + std::string(1, '\0')}) {
        EXPECT_THROW(services.WriteWholeFile(path, "x\r\n"), Failure) << path;
    }
    EXPECT_EQ(ReadTree(tree.path()).size(), 1U);
}

TEST(ChangeDirectoryTest, ChangesToAnExistingFolderOnly) {
    haldrin::testing::CurrentDirectoryGuard cwd;
    haldrin::testing::TempTree tree;
    MakeFolder(tree.path("資料"));
    MakeFile(tree.path("file"), "f");
    PosixRuntimeServices services;

    services.ChangeDirectory(tree.path("資料") + "/");
    // getcwd reports a path free of symbolic links, so the expected one is resolved as well; the
    // temporary tree may itself lie below a link.
    EXPECT_EQ(CurrentFolder(), RealPath(tree.path("資料")));

    // A NUL byte would cut the path short to a folder that exists.
    for (const std::string& path :
         {tree.path("missing"), tree.path("file"), tree.path() + std::string(1, '\0') + "x"}) {
        EXPECT_THROW(services.ChangeDirectory(path), Failure) << path;
        // A refused change must leave the process where it was, in the folder entered above.
        EXPECT_EQ(CurrentFolder(), RealPath(tree.path("資料")));
    }
}

TEST(AppFolderTest, IsTheFolderOfTheRunningProgram) {
    const std::string folder = PosixRuntimeServices().AppFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), '/');
    struct stat self {};
    struct stat there {};
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
    // This holds only while the test program is built under this very name; stat follows the /proc
    // link to the same executable.
    ASSERT_EQ(::stat((folder + "/haldrin_platform_tests").c_str(), &there), 0) << folder;
    // An inode number is unique only within one file system, so the device is compared too.
    EXPECT_EQ(there.st_ino, self.st_ino);
    EXPECT_EQ(there.st_dev, self.st_dev);
}

}  // namespace
}  // namespace haldrin::platform
