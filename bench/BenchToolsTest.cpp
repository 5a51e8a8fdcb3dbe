/*
 * Builds pairs of file trees in temporary folders and checks that `FirstDifference` reports a
 * difference when, and only when, it should. One table of ways to spoil a copy drives both the
 * plain comparison and the one that allows for a disk's limits; the copy is rebuilt before each
 * spoil, so the spoil is the sole cause of what is then found. The same comparison then judges
 * what `FloorCopy` writes, with modes and times left out. The remaining tests pin down what the
 * tree builders make, what each tool's copy is held to, and how the peer programs are found and
 * called.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "Entries.h"
#include "Fixture.h"
#include "Floor.h"
#include "Peers.h"
#include "TempTree.h"
#include "TreeState.h"

namespace haldrin::bench {
namespace {

namespace fs = std::filesystem;
using testing::DiskHolds;
using testing::DiskHoldsByName;
using testing::FirstDifference;
using testing::ReadFile;
using testing::TempTree;

// Two equal trees built from one seed; each case spoils the copy in one way.
struct SpoilCase {
    const char* name;
    std::function<void(const fs::path& copy)> spoil;
    // False where the spoiled copy is what a disk without modes or fine times would hold.
    bool caughtOnEveryDisk = true;
};

// Reads both times first, runs `change`, then writes them back to the nanosecond, so a comparison
// has to notice the change by size or content rather than by a newer time. A failed ASSERT leaves
// only this function; the caller goes on with the failure recorded.
void KeepTimes(const fs::path& file, const std::function<void()>& change) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    change();
    // The array order is fixed by `utimensat`: access time first, modification time second.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The first file directly in `folder`, in name order.
fs::path FirstFile(const fs::path& folder) {
    // A directory iterator gives no fixed order; the sorted set makes the choice the same in every
    // run and in two equal trees.
    std::set<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.is_regular_file()) files.insert(e.path());
    }
    // Throwing fails the test at once, where an empty path would let a spoiler run on nothing.
    if (files.empty()) throw std::runtime_error("no file in " + folder.string());
    return *files.begin();
}

// The paths below rely on the names `BuildTree` gives the files and folders of `NestedTree(700)`.
// Changing that shape can leave a spoiler without its target.
const SpoilCase kSpoilCases[] = {
    {"one byte other, size and time kept",
     [](const fs::path& copy) {
         const fs::path f = FirstFile(copy / "dir00001");
         KeepTimes(f, [&] {
             std::string bytes = ReadFile(f);
             // Flipping the lowest bit always yields another value, which storing a fixed byte
             // would not. The file must not be empty; with 1024 bytes, byte 512 is the one
             // changed.
             bytes[bytes.size() / 2] ^= 1;
             // The stream is a temporary, so it is flushed and closed at the end of this
             // statement, before `KeepTimes` puts the old times back. A later flush would move the
             // time again.
             std::ofstream(f, std::ios::binary) << bytes;
         });
     }},
    {"shorter by one byte",
     [](const fs::path& copy) {
         const fs::path f = FirstFile(copy);
         // Needs a file of at least one byte, as the size is unsigned and 0 - 1 would wrap to a
         // huge number.
         KeepTimes(f, [&] { fs::resize_file(f, fs::file_size(f) - 1); });
     }},
    {"mode 0755 became 0644",
     [](const fs::path& copy) { fs::permissions(copy / "file00003.dat", fs::perms(0644)); }, false},
    {"modification time off by a nanosecond",
     [](const fs::path& copy) {
         const fs::path f = FirstFile(copy / "dir00002");
         struct stat st {};
         ASSERT_EQ(::stat(f.c_str(), &st), 0);
         // The modulo keeps the field in its valid range: 999,999,999 becomes 0 with the seconds
         // untouched, which is still a different time.
         st.st_mtim.tv_nsec = (st.st_mtim.tv_nsec + 1) % 1'000'000'000;
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
     },
     false},
    {"file missing in a nested folder",
     [](const fs::path& copy) { fs::remove(FirstFile(copy / "dir00000/sub00002")); }},
    {"file the source lacks", [](const fs::path& copy) { std::ofstream(copy / "extra.dat"); }},
    {"empty folder the source lacks",
     [](const fs::path& copy) { fs::create_directory(copy / "dir00003/extra"); }},
    {"folder mode other",
     [](const fs::path& copy) { fs::permissions(copy / "dir00004", fs::perms(0700)); }, false},
    {"a file where the source has a folder",
     [](const fs::path& copy) {
         // The folder has to be gone first, since a directory cannot be opened as a file for
         // writing.
         fs::remove_all(copy / "dir00005");
         std::ofstream(copy / "dir00005");
     }},
    {"a link where the source has a file",
     [](const fs::path& copy) {
         // A link cannot be created over an existing name. Its target is relative to the link's
         // own folder, so it leads to a real file, and a comparison that followed links would see
         // a regular file here.
         fs::remove(copy / "file00001.dat");
         fs::create_symlink("file00002.dat", copy / "file00001.dat");
     }},
};

// Googletest makes a new fixture object for each test, so each one starts from its own temporary
// folder and two untouched trees, and damage done in one test cannot reach another.
class TreeCompareTest : public ::testing::Test {
  protected:
    TreeCompareTest() {
        tree.folder("source");
        tree.folder("copy");
        // Shape and seed must match in both calls; the seed alone tells the two trees apart in
        // `TreesFromOtherSeedsDiffer`.
        BuildTree(source(), NestedTree(700), 7);
        BuildTree(copy(), NestedTree(700), 7);
    }
    fs::path source() const { return tree.root() / "source"; }
    fs::path copy() const { return tree.root() / "copy"; }

    TempTree tree;
};

TEST_F(TreeCompareTest, EqualTreesHaveNoDifference) {
    EXPECT_EQ(FirstDifference(source(), copy()), std::nullopt);
}

TEST_F(TreeCompareTest, EverySpoiledCopyIsCaught) {
    for (const SpoilCase& c : kSpoilCases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case's damage; without it a later case could pass on an earlier
        // spoil.
        fs::remove_all(copy());
        tree.folder("copy");
        BuildTree(copy(), NestedTree(700), 7);
        // Proves the rebuilt copy equal before it is spoiled, so the difference expected below can
        // come only from `spoil`.
        ASSERT_EQ(FirstDifference(source(), copy()), std::nullopt);
        c.spoil(copy());
        EXPECT_NE(FirstDifference(source(), copy()), std::nullopt);
    }
}

TEST_F(TreeCompareTest, ALinkIsComparedByItsTarget) {
    fs::create_symlink("file00001.dat", source() / "link");
    // The links are made one after the other, so their own times may differ and must not count as
    // a difference.
    fs::create_symlink("file00001.dat", copy() / "link");
    EXPECT_EQ(FirstDifference(source(), copy()), std::nullopt);
    fs::remove(copy() / "link");
    fs::create_symlink("file00002.dat", copy() / "link");
    EXPECT_NE(FirstDifference(source(), copy()), std::nullopt);
}

// An unreadable side has to be reported as a result; an exception escaping from `FirstDifference`
// would fail this test too.
TEST_F(TreeCompareTest, ACopyThatCannotBeReadIsADifference) {
    EXPECT_NE(FirstDifference(source(), tree.root() / "nowhere"), std::nullopt);
}

TEST_F(TreeCompareTest, TreesFromOtherSeedsDiffer) {
    tree.folder("other");
    BuildTree(tree.root() / "other", NestedTree(700), 8);
    EXPECT_NE(FirstDifference(source(), tree.root() / "other"), std::nullopt);
}

// Splits nanoseconds since the epoch into seconds and rest: 1,500,000,000 gives {1, 500,000,000}.
// Expects a value of zero or more, because a negative remainder is no valid `tv_nsec`.
timespec AsTimespec(long long ns) {
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// A copy as a disk that keeps no modes and times only to `stepNs` holds it: every entry shows
// 0777 and every file's time is cut down to the step.
void AsTheDiskHoldsIt(const fs::path& copy, long stepNs) {
    // The recursive iterator does not yield its starting folder, so `copy` is put in by hand to
    // get its mode changed as well.
    std::vector<fs::path> entries{copy};
    for (const auto& e : fs::recursive_directory_iterator(copy)) entries.push_back(e.path());
    for (const fs::path& p : entries) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        if (S_ISREG(st.st_mode)) {
            long long ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
            // Rounds down to a multiple of the step: with a step of 100, 1,234,567,899 loses 99
            // and becomes 1,234,567,800. The step must not be zero.
            ns -= ns % stepNs;
            const timespec times[2] = {st.st_atim, AsTimespec(ns)};
            ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
        }
        // Changing the mode leaves the modification time alone, so this may follow the time being
        // set.
        ASSERT_EQ(::chmod(p.c_str(), 0777), 0) << p;
    }
}

// The same trees compared as a copy onto each FUSE disk: what the disk cannot hold is no
// difference, anything else still is.
class DiskCompareTest : public TreeCompareTest, public ::testing::WithParamInterface<const char*> {
  protected:
    // `value()` throws for a name that `DiskHoldsByName` does not know, which fails the test
    // instead of comparing with wrong limits.
    DiskHolds holds() const { return DiskHoldsByName(GetParam()).value(); }
    // Starts from a fresh build each time, replacing the constructor's copy and whatever an
    // earlier spoil left, then reduces it to what the disk named by the parameter can hold.
    void MakeDiskCopy() {
        fs::remove_all(copy());
        tree.folder("copy");
        BuildTree(copy(), NestedTree(700), 7);
        AsTheDiskHoldsIt(copy(), holds().mtimeStepNs);
    }
};

TEST_P(DiskCompareTest, WhatTheDiskCannotHoldIsNoDifference) {
    MakeDiskCopy();
    EXPECT_EQ(FirstDifference(source(), copy(), holds()), std::nullopt);
    // ... while the machine's own disk would have kept it.
    EXPECT_NE(FirstDifference(source(), copy()), std::nullopt);
}

TEST_P(DiskCompareTest, EveryOtherSpoiledCopyIsStillCaught) {
    for (const SpoilCase& c : kSpoilCases) {
        // Leaves out the two mode cases and the nanosecond case, whose damage such a disk may be
        // unable to show.
        if (!c.caughtOnEveryDisk) continue;
        SCOPED_TRACE(c.name);
        MakeDiskCopy();
        ASSERT_EQ(FirstDifference(source(), copy(), holds()), std::nullopt);
        c.spoil(copy());
        EXPECT_NE(FirstDifference(source(), copy(), holds()), std::nullopt);
    }
}

TEST_P(DiskCompareTest, ATimeOneStepOffIsCaught) {
    // Both directions are tried, as a tolerance written for one side only would let the other
    // through.
    for (const long offNs : {holds().mtimeStepNs, -holds().mtimeStepNs}) {
        SCOPED_TRACE(offNs);
        MakeDiskCopy();
        // A step away from the source's own time, not from the cut-down one.
        const fs::path f = FirstFile(copy() / "dir00002");
        struct stat st {};
        ASSERT_EQ(::stat((source() / "dir00002" / f.filename()).c_str(), &st), 0);
        // With a step of 100 and a source time ending in 899, the disk copy holds 800, which is
        // accepted, while this sets 999 or 799. A full step away is therefore the nearest offset
        // that must be caught.
        const long long ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec + offNs;
        const timespec times[2] = {st.st_atim, AsTimespec(ns)};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
        EXPECT_NE(FirstDifference(source(), copy(), holds()), std::nullopt);
    }
}

// Runs each `TEST_P` above once per name; the names must be ones `DiskHoldsByName` knows.
INSTANTIATE_TEST_SUITE_P(FuseDisks, DiskCompareTest, ::testing::Values("exfat", "ntfs"));

// The figures are only worth something if the trees are what the README says they are.
TEST(FixtureTest, NestedTreeHasTheFilesFoldersSizesAndModesItClaims) {
    // The large shape is only computed, not written to disk; the smaller one below is built and
    // walked.
    const TreeShape shape = NestedTree(20'000);
    EXPECT_EQ(shape.folders, 344u);
    EXPECT_EQ(shape.rootFiles, 16u);

    TempTree tree;
    const TreeShape built = NestedTree(1'200);
    BuildTree(tree.root(), built, 1);
    std::size_t files = 0, folders = 0, nested = 0;
    std::set<std::string> contents;
    std::set<unsigned> modes;
    for (const auto& e : fs::recursive_directory_iterator(tree.root())) {
        if (e.is_directory()) {
            ++folders;
            // Counts folders that lie inside another folder, so a tree with folders only at the
            // top would fail the check on `nested`.
            if (e.path().parent_path() != tree.root()) ++nested;
            continue;
        }
        ++files;
        const auto size = e.file_size();
        EXPECT_GE(size, 1024u) << e.path();
        EXPECT_LE(size, 8192u) << e.path();
        // Equal contents collapse into one entry, so the set reaches the number of files only if
        // no two files match.
        contents.insert(ReadFile(e.path()));
        modes.insert(static_cast<unsigned>(e.status().permissions()));
    }
    EXPECT_EQ(files, built.files);
    EXPECT_EQ(folders, built.folders);
    EXPECT_GT(nested, 0u);
    EXPECT_EQ(contents.size(), files) << "every file holds bytes of its own";
    // Set equality works both ways: each of the three modes must occur at least once, and no other
    // may.
    EXPECT_EQ(modes, (std::set<unsigned>{0600, 0644, 0755}));
}

TEST(FixtureTest, BigFilesHaveTheirSizeAndNoRepeatedBlocks) {
    TempTree tree;
    BuildBigFiles(tree.root(), 2, 3 * 1024 * 1024 + 5, 2);
    const std::string a = ReadFile(tree.root() / "big00000.bin");
    const std::string b = ReadFile(tree.root() / "big00001.bin");
    ASSERT_EQ(a.size(), 3u * 1024 * 1024 + 5);
    ASSERT_EQ(b.size(), a.size());
    EXPECT_NE(a, b);
    // Not zeros, and no 4 KiB block like another, so nothing can dedupe or compress it away.
    std::set<std::string> blocks;
    // Takes whole blocks only. The 3,145,733 bytes hold 768 of them, and the 5 bytes left over are
    // skipped, matching the integer division below.
    for (std::size_t at = 0; at + 4096 <= a.size(); at += 4096) blocks.insert(a.substr(at, 4096));
    EXPECT_EQ(blocks.size(), a.size() / 4096);
}

// The floor's copy of each tree, by either way of moving bytes and with one thread or many,
// holds every name, kind and byte of the source.
struct FloorTree {
    const char* name;
    // Gets both arguments because `tree.file` and `tree.folder` take names relative to the
    // temporary root, while the builders and `create_symlink` take full paths.
    std::function<void(TempTree& tree, const fs::path& source)> build;
};

const FloorTree kFloorTrees[] = {
    {"nothing at all", [](TempTree&, const fs::path&) {}},
    {"files only in the top folder",
     [](TempTree&, const fs::path& source) { BuildTree(source, FlatTree(80), 4); }},
    {"nested folders",
     [](TempTree&, const fs::path& source) { BuildTree(source, NestedTree(700), 5); }},
    {"an empty file, empty folders and a deep chain",
     [](TempTree& tree, const fs::path& source) {
         const std::string s = source.filename().string();
         tree.file(s + "/empty.dat", "");
         tree.folder(s + "/hollow/inner");
         tree.file(s + "/a/b/c/d/e/f/g/h/deep.txt", "at the bottom");
     }},
    {"files bigger than one copy step",
     [](TempTree&, const fs::path& source) {
         BuildBigFiles(source, 3, 3 * 1024 * 1024 + 5, 6);  // three steps of 1 MiB and a bit
     }},
    {"links, copied as links",
     [](TempTree& tree, const fs::path& source) {
         const std::string s = source.filename().string();
         tree.file(s + "/target.txt", "pointed at");
         fs::create_symlink("target.txt", source / "link");
         // Points at nothing, so a copy that tried to open the target would fail.
         fs::create_symlink("../nowhere", source / "dangling");
         tree.folder(s + "/sub");
         // Leads back to the source folder itself; a walk that followed it would go round in
         // circles.
         fs::create_symlink("..", source / "sub" / "up");
     }},
};

// The fields are handed to `FloorCopy` in this order. Rows that omit the last one leave early
// write-back off.
struct FloorSetting {
    FloorMethod method;
    unsigned threads;
    bool startWriteBack = false;
};

TEST(FloorTest, EveryTreeIsCopiedWhole) {
    for (const FloorTree& t : kFloorTrees) {
        for (const FloorSetting setting :
             {FloorSetting{FloorMethod::kCopyFileRange, 1},
              FloorSetting{FloorMethod::kCopyFileRange, 8},
              FloorSetting{FloorMethod::kReadWrite, 1}, FloorSetting{FloorMethod::kReadWrite, 8},
              FloorSetting{FloorMethod::kCopyFileRange, 4, true},
              FloorSetting{FloorMethod::kReadWrite, 4, true}}) {
            SCOPED_TRACE(std::string(t.name) + ", " + FloorMethodName(setting.method) + ", " +
                         std::to_string(setting.threads) + " threads" +
                         (setting.startWriteBack ? ", write-back started early" : ""));
            // A new folder for each pairing of tree and setting, so no run finds files that an
            // earlier one had already copied.
            TempTree tree;
            tree.folder("source");
            tree.folder("copy");
            t.build(tree, tree.root() / "source");
            FloorCopy(tree.root() / "source", tree.root() / "copy",
                      {setting.method, setting.threads, setting.startWriteBack});
            EXPECT_EQ(FirstDifference(tree.root() / "source", tree.root() / "copy",
                                      ComparedIn("floor", {})),
                      std::nullopt);
        }
    }
}

// The old file has 22 bytes and the new one 5. Overwriting without cutting would leave "shorth
// longer old file".
TEST(FloorTest, AFileAtTheDestinationIsCutToTheSourcesBytes) {
    TempTree tree;
    tree.file("source/a.txt", "short");
    tree.file("copy/a.txt", "a much longer old file");
    FloorCopy(tree.root() / "source", tree.root() / "copy", {FloorMethod::kCopyFileRange, 2});
    EXPECT_EQ(ReadFile(tree.root() / "copy" / "a.txt"), "short");
}

// Across file systems copy_file_range is refused (EXDEV); the floor then reads and writes.
TEST(FloorTest, OntoAnotherFileSystemTheKernelsCopyFallsBackToReadWrite) {
    const fs::path shm = "/dev/shm";
    struct stat here {
    }, there{};
    TempTree tree;
    // The device numbers are read only once both `stat` calls have succeeded. Equal numbers mean
    // one file system, where the fallback would not be exercised, so the test is skipped.
    if (::stat(tree.root().c_str(), &here) != 0 || ::stat(shm.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev || ::access(shm.c_str(), W_OK) != 0) {
        GTEST_SKIP() << "no writable file system apart from the temporary folder's";
    }
    TempTree elsewhere(shm);
    tree.folder("source");
    BuildTree(tree.root() / "source", NestedTree(120), 9);
    // Adds a file of 2 MiB and 3 bytes beside the small ones, so the fallback also has to carry a
    // file through several steps.
    BuildBigFiles(tree.root() / "source", 1, 2 * 1024 * 1024 + 3, 9);
    FloorCopy(tree.root() / "source", elsewhere.root(), {FloorMethod::kCopyFileRange, 4});
    EXPECT_EQ(FirstDifference(tree.root() / "source", elsewhere.root(), ComparedIn("floor", {})),
              std::nullopt);
}

TEST(FloorTest, ASpecialFileOrAMissingSourceIsAnError) {
    TempTree tree;
    tree.folder("copy");
    EXPECT_THROW(FloorCopy(tree.root() / "no-source", tree.root() / "copy", {}),
                 std::runtime_error);
    tree.folder("source");
    // Opening a pipe for reading normally waits for a writer, so the copy has to refuse it by its
    // kind rather than try to read it.
    ASSERT_EQ(::mkfifo((tree.root() / "source" / "pipe").c_str(), 0644), 0);
    EXPECT_THROW(FloorCopy(tree.root() / "source", tree.root() / "copy", {}), std::runtime_error);
}

// Each tool's copy is compared in what that tool promises: a spoiled copy a tool does not
// promise to avoid passes, every other is caught.
TEST(ComparedInTest, EachToolIsHeldToWhatItKeeps) {
    struct Case {
        const char* tool;
        bool modesCompared;
        bool timesCompared;
    };
    const Case cases[] = {{"haldrin", true, true},
                          {"cp", true, true},
                          {"rsync", true, true},
                          {"rclone", false, true},
                          {"floor", false, false}};
    TempTree tree;
    tree.folder("source");
    tree.folder("copy");
    BuildTree(tree.root() / "source", FlatTree(20), 3);
    BuildTree(tree.root() / "copy", FlatTree(20), 3);
    const fs::path file = tree.root() / "copy" / "file00002.dat";
    // Rebuilds the copy, applies one spoil and tells whether the comparison for that tool finds a
    // difference. The rebuild makes the calls below independent of their order.
    const auto spoiled = [&](const std::function<void()>& spoil, const Case& c) {
        fs::remove_all(tree.root() / "copy");
        tree.folder("copy");
        BuildTree(tree.root() / "copy", FlatTree(20), 3);
        spoil();
        return FirstDifference(tree.root() / "source", tree.root() / "copy", ComparedIn(c.tool, {}))
            .has_value();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // The baseline: an unspoiled copy must pass for each tool, or the expectations of a
        // difference below would mean nothing.
        EXPECT_FALSE(spoiled([] {}, c));
        EXPECT_EQ(spoiled([&] { fs::permissions(file, fs::perms(0640)); }, c), c.modesCompared);
        EXPECT_EQ(spoiled(
                      [&] {
                          // `UTIME_OMIT` leaves the access time as it is, so only the modification
                          // time is spoiled.
                          const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
                          ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
                      },
                      c),
                  c.timesCompared);
        // Times are kept here so that the changed content alone must give the copy away, also for
        // tools whose times are compared.
        EXPECT_TRUE(spoiled([&] { KeepTimes(file, [&] { std::ofstream(file) << "other"; }); }, c));
        EXPECT_TRUE(spoiled([&] { fs::remove(file); }, c));
    }
    // Onto a disk that keeps no modes, none of them is asked for modes.
    const DiskHolds exfat = DiskHoldsByName("exfat").value();
    for (const Case& c : cases) EXPECT_FALSE(ComparedIn(c.tool, exfat).modes) << c.tool;
    // The disk's time step has to carry through to the tool's comparison, or times the disk had
    // cut down would count as differences.
    EXPECT_EQ(ComparedIn("rsync", exfat).mtimeStepNs, exfat.mtimeStepNs);
}

// The peers run with exactly the command lines bench/README.md gives.
TEST(PeerCommandTest, EachPeerIsRunAsDocumented) {
    const fs::path source = "/work/app/handout";
    const fs::path dest = "/media/stick/dest";
    using Line = std::vector<std::string>;
    // The trailing "/." makes `cp` copy what is in the folder rather than the folder itself; the
    // slash after the source does the same for `rsync`. All the tools thus fill `dest` directly
    // and their results can be compared.
    EXPECT_EQ(CpCommand(source, dest), (Line{"cp", "-R", "--preserve=mode,timestamps",
                                             "/work/app/handout/.", "/media/stick/dest/"}));
    EXPECT_EQ(PeerCommand("rsync", source, dest),
              (Line{"rsync", "-a", "/work/app/handout/", "/media/stick/dest/"}));
    EXPECT_EQ(PeerCommand("rclone", source, dest),
              (Line{"rclone", "copy", "--transfers", "8", "--checkers", "8", "--links",
                    "/work/app/handout", "/media/stick/dest"}));
    // An unknown name yields no command instead of a guess. `cp` is absent from `PeerNames` and
    // has a function of its own.
    EXPECT_EQ(PeerCommand("robocopy", source, dest), std::nullopt);
    EXPECT_EQ(PeerNames(), (std::vector<std::string>{"rsync", "rclone"}));
}

TEST(PeerCommandTest, AProgramIsFoundOnlyWhereItIsAnExecutableFile) {
    TempTree tree;
    tree.file("bin1/tool", "#!/bin/sh\n");
    tree.file("bin2/tool", "#!/bin/sh\n");
    // A folder usually carries execute permission too, so a check of permission alone would accept
    // this one.
    tree.folder("bin3/folder-named-tool/tool");
    ASSERT_EQ(::chmod((tree.root() / "bin2" / "tool").c_str(), 0755), 0);
    const std::string bin1 = tree.path("bin1"), bin2 = tree.path("bin2"), bin3 = tree.path("bin3");
    // `bin1` comes first and has the right name but is given no execute permission here, so the
    // search must go on past a name that matches.
    EXPECT_EQ(FindProgram("tool", bin1 + ":" + bin2), tree.root() / "bin2" / "tool");
    // Passes over a folder called `tool` and then the empty entry between the two colons, neither
    // of which may end the search.
    EXPECT_EQ(FindProgram("tool", bin3 + "/folder-named-tool::" + bin2),
              tree.root() / "bin2" / "tool");
    EXPECT_EQ(FindProgram("tool", bin1), std::nullopt);
    EXPECT_EQ(FindProgram("tool", ""), std::nullopt);
}

}  // namespace
}  // namespace haldrin::bench
