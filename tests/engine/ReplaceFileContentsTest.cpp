/*
 * Exercises ReplaceFileContents, which is expected to put new contents under a name by renaming a
 * fresh file over it, not by writing into the old one. The parameterised test runs it on each row
 * of kModes and checks mode, owner and what is left on disk. The failure test refuses one system
 * call per round through ScriptedCalls and compares the file with a snapshot taken beforehand. The
 * disk test lets the calls through but records their order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Entries.h"
#include "RemovableDisk.h"
#include "ScopedUmask.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "TreeState.h"
#include "haldrin/base/Failure.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

struct ModeCase {
    const char* name;
    std::optional<mode_t> old;  // none: no file yet
    bool unprivileged;          // the file and its folder belong to nobody, who rewrites it
    // Compared with st_mode masked by 07777, so the set-ID and sticky bits count too.
    mode_t expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class ReplaceFileContentsTest : public ::testing::TestWithParam<ModeCase> {};

// The settings file keeps its mode, but its owner can always read back what was written.
TEST_P(ReplaceFileContentsTest, KeepsTheModeButAlwaysLetsTheOwnerReadAndWrite) {
    const ModeCase& c = GetParam();
    if (c.unprivileged && ::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file over";
    haldrin::testing::TempTree tree;
    // Others need search permission here, or the process running as nobody could not reach the
    // folder below.
    SetMode(tree.path(), 0755);
    const std::string folder = tree.path("app");
    const std::string path = folder + "/fname.txt";
    MakeFolder(folder);
    if (c.old) {
        // The old text is longer so that an overwrite without truncation would leave a tail and
        // fail the content check.
        MakeFile(path, "the old destination, longer than the new\r\n", *c.old);
        // A second hard link keeps the old inode reachable after the rename. It sits outside the
        // folder, so the folder must still hold exactly one entry at the end.
        ASSERT_EQ(::link(path.c_str(), tree.path("second-name").c_str()), 0);
    }
    if (c.unprivileged) {
        // Creating and renaming entries needs write permission on the folder, not just on the
        // file.
        SetOwner(folder, kNobody, kNoGroup);
        if (c.old) SetOwner(path, kNobody, kNoGroup);
    }
    // The lambda ends the umask's scope before the checks run. With 022 a new file comes out as
    // 0666 less 022, which is 0644.
    const ChildOutcome outcome = [&] {
        const ScopedUmask scoped(022);
        return RunInChild({.unprivileged = c.unprivileged},
                          [&] { ReplaceFileContents(path, "/media/新\r\n"); });
    }();

    ASSERT_FALSE(outcome.threw) << outcome.message;
    EXPECT_EQ(ReadFile(path), "/media/新\r\n");
    EXPECT_EQ(LStat(path).st_mode & 07777, c.expected);
    EXPECT_EQ(LStat(path).st_uid, c.unprivileged ? kNobody : ::geteuid());
    if (c.old) {
        // The old file may be unreadable: only root reads it as it is.
        if (::geteuid() != 0) SetMode(tree.path("second-name"), 0600);
        EXPECT_EQ(ReadFile(tree.path("second-name")),
                  "the old destination, longer than the new\r\n")
            << "the old file was written into instead of replaced";
    }
    EXPECT_EQ(LeftoverTemps(tree.path()), std::vector<std::string>{});
    EXPECT_EQ(ReadTree(folder).size(), 1U);
}

// Where a file exists, the expected mode is the old one with 0600 added: 0444 gives 0644, 0200
// gives 0600, and 0640 stays as it is.
const ModeCase kModes[] = {
    {"NewFileTakesTheUmask", std::nullopt, false, 0644},
    {"KeepsAPrivateMode", 0640, false, 0640},
    {"KeepsExecutableBits", 0755, false, 0755},
    {"ReadOnlyBecomesWritableByItsOwner", 0444, false, 0644},
    {"UnreadableBecomesReadableByItsOwner", 0000, false, 0600},
    {"UnreadableFileOfAnUnprivilegedOwner", 0200, true, 0600},
    {"NewFileOfAnUnprivilegedOwner", std::nullopt, true, 0644},
};

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Modes, ReplaceFileContentsTest, ::testing::ValuesIn(kModes),
                         [](const auto& row) { return std::string(row.param.name); });

// A failure at any step leaves the old file as it was and nothing beside it.
TEST(ReplaceFileContentsFailureTest, LeavesTheOldFileWholeAndNoTemporary) {
    haldrin::testing::TempTree tree;
    const std::string path = tree.path("fname.txt");
    MakeFile(path, "old\r\n", 0640);
    // One snapshot serves all the rounds, since each must leave the file exactly as it found it.
    const EntryState before = ReadEntry(path);
    for (const char* step : {"creating the new file", "setting its mode", "renaming it"}) {
        SCOPED_TRACE(step);
        ScriptedCalls calls;
        // A std::string makes the comparisons below look at characters, not at pointers.
        const std::string which = step;
        // Fails the way a system call does: errno is set first, then -1 is returned.
        const auto refuse = [](int error) {
            errno = error;
            return -1;
        };
        if (which == "creating the new file") {
            calls.openat = [&](int, const char*, int, mode_t) { return refuse(ENOSPC); };
        } else if (which == "setting its mode") {
            // A descriptor is already open by this step, so a new file exists and has to be
            // removed again.
            calls.fchmod = [&](int, mode_t) { return refuse(EIO); };
        } else {
            calls.renameat2 = [&](int, const char*, int, const char*, unsigned) {
                return refuse(EIO);
            };
        }

        EXPECT_THROW(ReplaceFileContents(path, "new\r\n"), Failure);

        EXPECT_EQ(ReadEntry(path), before);
        EXPECT_EQ(LeftoverTemps(tree.path()), std::vector<std::string>{});
        // Counting entries also catches a leftover that LeftoverTemps does not recognise.
        EXPECT_EQ(ReadTree(tree.path()).size(), 1U);
    }
}

// On the kernel's vfat the settings file is named in order, as a copy run's files are: its data
// written out and the FAT flushed before the rename, so that its entry never points into a FAT
// that does not hold its clusters.
TEST(DiskSettingsFileTest, OnKernelVfatTheFileIsNamedInOrder) {
    std::string whyNot;
    const auto disk =
        testing::RemovableDisk::Mount(testing::KernelMount(testing::DiskFormat::Fat), whyNot);
    if (!disk) GTEST_SKIP() << whyNot;
    const std::string settings = disk->path("fname.txt");
    std::mutex mutex;
    std::vector<std::string> seen;
    ScriptedCalls calls;
    const auto note = [&](const char* what) {
        // The lock keeps the list intact even if the hooks are called from different threads.
        const std::scoped_lock lock(mutex);
        seen.emplace_back(what);
    };
    // Each hook notes its call and then makes the real one, so the file is truly replaced and can
    // be read back.
    calls.syncFileRange = [&](int fd, off_t offset, off_t length, unsigned flags) {
        note("data");
        return ::sync_file_range(fd, offset, length, flags);
    };
    calls.fsync = [&](int fd) {
        note("fsync");
        return ::fsync(fd);
    };
    calls.fdatasync = [&](int fd) {
        note("fdatasync");
        return ::fdatasync(fd);
    };
    calls.renameat2 = [&](int fromDir, const char* from, int toDir, const char* to,
                          unsigned flags) {
        note("rename");
        return ::renameat2(fromDir, from, toDir, to, flags);
    };
    // The first round creates the name and the second replaces an existing file; both must follow
    // the same order.
    for (const char* contents : {"/media/old\r\n", "/media/new\r\n"}) {
        SCOPED_TRACE(contents);
        seen.clear();
        ReplaceFileContents(settings, contents);
        EXPECT_EQ(ReadFile(settings), contents);
        // This must stop the test, because taking begin() + 4 of a shorter list is undefined.
        ASSERT_GE(seen.size(), 4U) << ::testing::PrintToString(seen);
        // Only the first four calls are compared, so further flushes after them are allowed.
        EXPECT_EQ((std::vector<std::string>(seen.begin(), seen.begin() + 4)),
                  (std::vector<std::string>{"data", "fsync", "rename", "fdatasync"}));
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(disk->root())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"fname.txt"});
}

}  // namespace
}  // namespace haldrin::engine
