// A copy run planned whole before it writes: whatever either of its two parts (the folders, then
// the files) would refuse is refused before the first byte of either, and what can only be seen
// once written (a size the disk holds otherwise, a destination moved away) fails the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ChildProcess.h"
#include "Entries.h"
#include "NameRules.h"
#include "RemovableDisk.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "TreeState.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/UniqueFd.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

const NameFilter kAll = [](std::string_view) { return true; };

// Both parts of a run, as the program makes it: planned together, then written one by one;
// without folders in the source, the files only.
void CopyRun(const std::string& source, const std::string& destination,
             const CopyOptions& options = {}, bool withFolders = true) {
    PlannedCopy run(source, withFolders ? kAll : NameFilter(), kAll, destination, true, options);
    if (withFolders) run.Copy(CopyKind::Folders);
    run.Copy(CopyKind::Files);
}

// The failure of a run that must be refused by its plan, before anything is written.
std::string RefusedRun(const std::string& source, const std::string& destination) {
    try {
        PlannedCopy run(source, kAll, kAll, destination, true);
    } catch (const Failure& failure) {
        return failure.what();
    }
    ADD_FAILURE() << "the run was planned without a refusal";
    return "";
}

// A file of `bytes` bytes that are not all the same, so that it takes real room on any disk.
void MakeBytes(const std::string& path, std::size_t bytes, char seed = 'a') {
    std::string contents(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i)
        contents[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    MakeFile(path, contents);
}

// A file of `bytes` bytes that holds no data: one hole.
void MakeSparse(const std::string& path, off_t bytes) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd.get(), bytes), 0) << std::strerror(errno);
}

// The rules of the destination's disk replaced by `rules` while the object lives, with the
// names it forbids (those holding ':') and letter case folded where `rules` says so.
class InjectedDisk {
  public:
    explicit InjectedDisk(DiskRules rules) : saved_(NameRulesInForce()) {
        current = std::move(rules);
        NameRules& in = NameRulesInForce();
        in.rulesOf = [](int, const std::string&) { return current; };
        in.nameKey = [](std::string_view name, const DiskRules& disk) {
            std::string key(name);
            if (!disk.foldsNames) return key;
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return key;
        };
        in.forbiddenName = [](std::string_view name,
                              const DiskRules& disk) -> std::optional<std::string> {
            if (name.find(':') == std::string_view::npos) return std::nullopt;
            return "this " + FamilyName(disk) + " disk cannot hold ':' in a name";
        };
    }
    ~InjectedDisk() { NameRulesInForce() = saved_; }
    InjectedDisk(const InjectedDisk&) = delete;
    InjectedDisk& operator=(const InjectedDisk&) = delete;

    static inline DiskRules current;

  private:
    NameRules saved_;
};

DiskRules LocalRules() { return DiskRules{}; }

DiskRules ExFatLike() {
    DiskRules rules;
    rules.family = DiskFamily::ExFat;
    rules.foldsNames = true;
    rules.holdsLinks = false;
    return rules;
}

DiskRules FatLike(std::uint64_t largestFile) {
    DiskRules rules = ExFatLike();
    rules.family = DiskFamily::Fat;
    rules.largestFile = largestFile;
    return rules;
}

class PlanBeforeWritingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeFolder(src_);
        MakeFolder(dst_);
        // The folders' part: a folder, merged into one the destination has, and a new one.
        MakeFolder(S("doc"));
        MakeFolder(S("new"));
        MakeFolder(D("doc"));
        MakeFile(S("doc/inner.txt"), "new inner");
        MakeFile(S("new/one.txt"), "one", 0644);
        MakeFile(D("doc/inner.txt"), "old inner");
        MakeFile(S("a.txt"), "a");
    }
    void TearDown() override { EXPECT_EQ(LeftoverTemps(tree_.path()), std::vector<std::string>{}); }

    std::string S(const std::string& relative) const { return src_ + "/" + relative; }
    std::string D(const std::string& relative) const { return dst_ + "/" + relative; }

    TempTree tree_;
    const std::string src_ = tree_.path("src");
    const std::string dst_ = tree_.path("dst");
};

// ---- Everything either part would refuse, before either writes ----

struct RefusalCase {
    const char* name;
    DiskRules (*rules)();
    std::function<void(const std::string& src)> make;  // among the source's own files
    std::vector<std::string> mentioned;                // the failure names these
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

const RefusalCase kRefusals[] = {
    {"AFifo",
     LocalRules,
     [](const std::string& src) { MakeFifo(src + "/z.fifo"); },
     {"z.fifo", "FIFO"}},
    {"ASocket",
     LocalRules,
     [](const std::string& src) { MakeSocket(src + "/z.sock"); },
     {"z.sock", "socket"}},
    {"ANameTheDiskCannotHold",
     ExFatLike,
     [](const std::string& src) { MakeFile(src + "/b:c", "x"); },
     {"b:c", "':'"}},
    {"TwoFilesTheDiskTakesForOne",
     ExFatLike,
     [](const std::string& src) {
         MakeFile(src + "/Readme.txt", "1");
         MakeFile(src + "/README.txt", "2");
     },
     {"Readme.txt", "README.txt"}},
    {"AFolderAndAFileTheDiskTakesForOne",
     ExFatLike,
     [](const std::string& src) { MakeFile(src + "/DOC", "a file beside the folder doc"); },
     {"DOC", "doc"}},
    {"ASymbolicLinkOntoADiskWithoutLinks",
     ExFatLike,
     [](const std::string& src) { MakeLink("a.txt", src + "/z-link"); },
     {"z-link", "exFAT", "symbolic links"}},
    {"AFileLargerThanTheDiskHolds",
     [] { return FatLike(99); },
     [](const std::string& src) { MakeBytes(src + "/big.bin", 100); },
     {"big.bin", "100 bytes", "99 bytes", "FAT"}},
};

class PlanRefusalTest : public PlanBeforeWritingTest,
                        public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PlanRefusalTest, ARefusalAmongTheFilesWritesNothingOfTheFolders) {
    const RefusalCase& c = GetParam();
    c.make(src_);
    const TreeState before = ReadTree(dst_);
    const InjectedDisk disk(c.rules());

    const std::string message = RefusedRun(src_, dst_);

    for (const std::string& part : c.mentioned) {
        EXPECT_NE(message.find(part), std::string::npos) << message;
    }
    EXPECT_EQ(ReadTree(dst_), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(PlanBeforeWritingTest, AnUnreadableFileAmongTheFilesWritesNothingOfTheFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hand the tree to another account";
    SetMode(tree_.path(), 0755);
    SetOwner(dst_, kNobody, kNoGroup);
    SetOwner(D("doc"), kNobody, kNoGroup);
    SetOwner(D("doc/inner.txt"), kNobody, kNoGroup);
    MakeFile(S("secret.txt"), "root's only", 0600);
    const TreeState before = ReadTree(dst_);

    const ChildOutcome outcome = RunInChild({.unprivileged = true}, [&] { CopyRun(src_, dst_); });

    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, EACCES) << outcome.message;
    EXPECT_NE(outcome.message.find("secret.txt"), std::string::npos) << outcome.message;
    EXPECT_EQ(ReadTree(dst_), before);
}

TEST_F(PlanBeforeWritingTest, TheTwoPartsTogetherCopyTheWholeSource) {
    MakeLink("a.txt", S("z-link"));
    MakeFile(D("a.txt"), "old a");

    CopyRun(src_, dst_);

    EXPECT_EQ(DescribeTree(dst_), DescribeTree(src_));
    EXPECT_EQ(ReadLinkTarget(D("z-link")), "a.txt")
        << "a link stays a link where the disk holds it";
}

TEST_F(PlanBeforeWritingTest, EachPartIsWrittenOnceAndTheFoldersFirst) {
    PlannedCopy run(src_, kAll, kAll, dst_, true);
    run.Copy(CopyKind::Files);
    EXPECT_EQ(ReadFile(D("a.txt")), "a");
    EXPECT_THROW(run.Copy(CopyKind::Folders), Failure);
    EXPECT_THROW(run.Copy(CopyKind::Files), Failure);
    EXPECT_EQ(ReadFile(D("doc/inner.txt")), "old inner") << "the folders were not written late";
}

// ---- A size the disk holds otherwise ----

TEST_F(PlanBeforeWritingTest, AFileTheDiskHoldsShorterFailsTheRunAndKeepsTheOldOne) {
    MakeFile(S("big.bin"), "the new contents, longer than what the disk keeps");
    MakeFile(D("big.bin"), "old contents");
    ScriptedCalls calls;
    // As fusefat does past 4 GiB: the size wraps, here to 1 byte.
    calls.fstat = [](int fd, struct stat* st) {
        const int result = ::fstat(fd, st);
        if (result == 0 && st->st_size > 40) st->st_size = 1;
        return result;
    };

    try {
        CopyRun(src_, dst_);
        ADD_FAILURE() << "the run succeeded";
    } catch (const Failure& failure) {
        const std::string message = failure.what();
        EXPECT_NE(message.find("big.bin"), std::string::npos) << message;
        EXPECT_NE(message.find("holds 1 bytes"), std::string::npos) << message;
    }
    EXPECT_EQ(ReadFile(D("big.bin")), "old contents");
    EXPECT_EQ(ReadFile(D("doc/inner.txt")), "new inner") << "the folders' part was whole";
}

// ---- The destination moved away during the run ----

struct MoveCase {
    const char* name;
    bool duringFiles;  // else during the folders' part
    enum class Then { Nothing, LinkToAnother, AnotherFolder } then;
};

void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }

class DestinationMovedTest : public PlanBeforeWritingTest,
                             public ::testing::WithParamInterface<MoveCase> {};

TEST_P(DestinationMovedTest, FailsTheRunSayingSo) {
    const MoveCase& c = GetParam();
    const std::string moved = tree_.path("dst.moved");
    const std::string other = tree_.path("other");
    MakeFolder(other);
    MakeFile(other + "/keep.txt", "someone else's");
    const TreeState otherBefore = ReadTree(other);
    const ino_t top = LStat(dst_).st_ino;
    bool done = false;
    ScriptedCalls calls;
    calls.openat = [&](int dir, const char* name, int flags, mode_t mode) {
        const bool makesFile = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
        struct stat folder {};
        const bool inTop = ::fstat(dir, &folder) == 0 && folder.st_ino == top;
        if (makesFile && !done && inTop == c.duringFiles) {
            done = true;
            if (std::rename(dst_.c_str(), moved.c_str()) != 0) std::abort();
            if (c.then == MoveCase::Then::LinkToAnother) MakeLink(other, dst_);
            if (c.then == MoveCase::Then::AnotherFolder) MakeFolder(dst_);
        }
        return ::openat(dir, name, flags, mode);
    };

    try {
        CopyRun(src_, dst_, {.threads = 1});
        ADD_FAILURE() << "the run succeeded";
    } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("moved or replaced"), std::string::npos)
            << failure.what();
    }
    EXPECT_TRUE(done) << "the destination was never moved";
    EXPECT_EQ(ReadTree(other), otherBefore) << "written through the link";
    EXPECT_EQ(ReadFile(moved + "/doc/inner.txt"), "new inner") << "the run wrote elsewhere";
    if (c.duringFiles) {
        EXPECT_EQ(ReadFile(moved + "/a.txt"), "a");
    } else {
        EXPECT_FALSE(Exists(moved + "/a.txt")) << "the files' part went on after the failure";
    }
}

const MoveCase kMoves[] = {
    {"LinkToAnotherFolderDuringTheFolders", false, MoveCase::Then::LinkToAnother},
    {"LinkToAnotherFolderDuringTheFiles", true, MoveCase::Then::LinkToAnother},
    {"MovedAwayDuringTheFolders", false, MoveCase::Then::Nothing},
    {"AnotherFolderInItsPlaceDuringTheFiles", true, MoveCase::Then::AnotherFolder},
};

INSTANTIATE_TEST_SUITE_P(Moments, DestinationMovedTest, ::testing::ValuesIn(kMoves),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- The free space of the disk ----

// A small tmpfs of its own, mounted on a fresh folder while the object lives.
class SmallDisk {
  public:
    explicit SmallDisk(const std::string& where, unsigned kib) : root_(where) {
        MakeFolder(root_);
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
        mounted_ = ::mount("tmpfs", root_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    std::uint64_t FreeBytes() const {
        struct statvfs fs {};
        if (::statvfs(root_.c_str(), &fs) != 0) return 0;
        return static_cast<std::uint64_t>(fs.f_bfree) * fs.f_frsize;
    }

  private:
    std::string root_;
    bool mounted_ = false;
};

class FreeSpaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small disk";
        MakeFolder(src_);
        disk_.emplace(tree_.path("disk"), 1024);
        if (!disk_->mounted()) GTEST_SKIP() << "tmpfs cannot be mounted: " << std::strerror(errno);
        MakeFolder(dst_);
    }
    void TearDown() override { disk_.reset(); }

    TempTree tree_;
    const std::string src_ = tree_.path("src");
    const std::string dst_ = tree_.path("disk/dst");
    std::optional<SmallDisk> disk_;
};

TEST_F(FreeSpaceTest, ACopyThatCannotFitIsRefusedBeforeWritingSayingHowMuchIsMissing) {
    MakeFolder(src_ + "/a");
    MakeBytes(src_ + "/a/1.bin", 600 * 1024);
    MakeBytes(src_ + "/2.bin", 600 * 1024);
    const std::uint64_t free = disk_->FreeBytes();

    const std::string message = RefusedRun(src_, dst_);

    const std::uint64_t missing = 1200 * 1024 - free;
    EXPECT_NE(message.find("more is missing"), std::string::npos) << message;
    EXPECT_NE(message.find("(" + std::to_string(missing) + " bytes) more is missing"),
              std::string::npos)
        << message;
    EXPECT_EQ(DescribeTree(dst_), "");
}

TEST_F(FreeSpaceTest, AnUnchangedSecondRunOntoANearlyFullDiskSucceeds) {
    MakeFolder(src_ + "/a");
    MakeBytes(src_ + "/a/1.bin", 500 * 1024);
    MakeBytes(src_ + "/2.bin", 100 * 1024);
    CopyRun(src_, dst_);
    // The rest of the disk taken by a file of the user's, up to the last block.
    MakeBytes(tree_.path("disk/filler"), static_cast<std::size_t>(disk_->FreeBytes()));
    EXPECT_LT(disk_->FreeBytes(), 4096u * 2);

    CopyRun(src_, dst_);

    EXPECT_EQ(DescribeTree(dst_), DescribeTree(src_));
}

TEST_F(FreeSpaceTest, AReplacedFileNeedsRoomForTheNewOneBesideTheOld) {
    MakeBytes(src_ + "/x.bin", 400 * 1024, 'n');
    MakeBytes(dst_ + "/x.bin", 400 * 1024, 'o');
    SetTime(dst_ + "/x.bin", 1000000000);
    const std::string old = ReadFile(dst_ + "/x.bin");
    // Less room left than the new contents need while the old ones are still there.
    MakeBytes(tree_.path("disk/filler"), static_cast<std::size_t>(disk_->FreeBytes() - 300 * 1024));

    const std::string message = RefusedRun(src_, dst_);

    EXPECT_NE(message.find("more is missing"), std::string::npos) << message;
    EXPECT_EQ(ReadFile(dst_ + "/x.bin"), old);
    // With the room for both it is replaced.
    ASSERT_EQ(::unlink(tree_.path("disk/filler").c_str()), 0);
    CopyRun(src_, dst_, {}, false);
    EXPECT_EQ(ReadFile(dst_ + "/x.bin"), ReadFile(src_ + "/x.bin"));
}

// Each replacement needs room beside its old file only while it is written: four that fit one
// at a time are not refused though they could not all be written beside their old ones at once.
TEST_F(FreeSpaceTest, ReplacementsThatFitOneAtATimeAreNotRefused) {
    for (const char* name : {"1.bin", "2.bin", "3.bin", "4.bin"}) {
        MakeBytes(src_ + "/" + name, 150 * 1024, 'n');
        MakeBytes(dst_ + "/" + name, 150 * 1024, 'o');
        SetTime(dst_ + "/" + name, 1000000000);
    }
    MakeBytes(tree_.path("disk/filler"), static_cast<std::size_t>(disk_->FreeBytes() - 200 * 1024));

    CopyRun(src_, dst_, {.threads = 1}, false);

    EXPECT_EQ(DescribeTree(dst_), DescribeTree(src_));
}

// ---- Disks that cannot hold links or large files ----

struct DiskCase {
    const char* name;
    DiskMount how;
    bool holdsLinks;
    // What becomes of a file of 4 GiB that is one hole, onto a disk of 64 MiB.
    enum class Huge { OverTheLimit, NoRoom, Copied } huge;
};

void PrintTo(const DiskCase& disk, std::ostream* out) { *out << disk.how.Describe(); }

const DiskCase kDisks[] = {
    {"FatThroughFuse", DesktopMount(DiskFormat::Fat), false, DiskCase::Huge::OverTheLimit},
    {"ExFatThroughFuse", DesktopMount(DiskFormat::ExFat), false, DiskCase::Huge::NoRoom},
    {"NtfsThroughFuse", DesktopMount(DiskFormat::Ntfs), true, DiskCase::Huge::Copied},
    {"KernelVfat", KernelMount(DiskFormat::Fat), false, DiskCase::Huge::OverTheLimit},
    {"KernelExFat", KernelMount(DiskFormat::ExFat), false, DiskCase::Huge::NoRoom},
    {"KernelNtfs3", KernelMount(DiskFormat::Ntfs), true, DiskCase::Huge::NoRoom},
};

class DiskPlanTest : public ::testing::TestWithParam<DiskCase> {
  protected:
    void SetUp() override {
        std::string whyNot;
        disk_ = RemovableDisk::Mount(GetParam().how, whyNot);
        if (!disk_) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
        ASSERT_EQ(::mkdir(Destination().c_str(), 0755), 0) << std::strerror(errno);
        MakeFolder(Source());
        MakeFolder(Source() + "/doc");
        MakeFile(Source() + "/doc/inner.txt", "inner");
        MakeFile(Source() + "/a.txt", "a");
    }

    std::string Source() const { return local_.path("src"); }
    std::string Destination() const { return disk_->path("dst"); }

    TempTree local_;
    std::unique_ptr<RemovableDisk> disk_;
};

TEST_P(DiskPlanTest, ALinkIsRefusedBeforeWritingWhereTheDiskHoldsNone) {
    MakeLink("a.txt", Source() + "/b-link");

    if (GetParam().holdsLinks) {
        CopyRun(Source(), Destination());
        EXPECT_EQ(ReadLinkTarget(Destination() + "/b-link"), "a.txt");
        EXPECT_EQ(ReadFile(Destination() + "/doc/inner.txt"), "inner");
        return;
    }
    const std::string message = RefusedRun(Source(), Destination());
    EXPECT_NE(message.find("b-link"), std::string::npos) << message;
    EXPECT_NE(message.find("cannot hold symbolic links"), std::string::npos) << message;
    EXPECT_EQ(DescribeTree(Destination()), "");
}

TEST_P(DiskPlanTest, AFileOfFourGibibytesIsRefusedBeforeWritingWhereItCannotBeHeld) {
    const off_t size = off_t{4} << 30;
    MakeSparse(Source() + "/huge.bin", size);

    if (GetParam().huge == DiskCase::Huge::Copied) {
        // ntfs-3g keeps the hole: the file takes no room.
        CopyRun(Source(), Destination());
        EXPECT_EQ(LStat(Destination() + "/huge.bin").st_size, size);
        return;
    }
    const std::string message = RefusedRun(Source(), Destination());
    if (GetParam().huge == DiskCase::Huge::OverTheLimit) {
        EXPECT_NE(message.find("huge.bin"), std::string::npos) << message;
        EXPECT_NE(message.find("at most 4.0 GiB (4294967295 bytes)"), std::string::npos) << message;
    } else {
        // exFAT and the kernel's ntfs3 store every byte of a file: 4 GiB are not there.
        EXPECT_NE(message.find("more is missing"), std::string::npos) << message;
    }
    EXPECT_EQ(DescribeTree(Destination()), "");
}

TEST_P(DiskPlanTest, AHandOutLargerThanTheDiskIsRefusedBeforeWriting) {
    // Three files of 30 MiB of bytes for a disk of 64 MiB: cp writes the first, part of the
    // second, and the third.
    for (const char* name : {"f1.bin", "f2.bin", "f3.bin"}) {
        MakeBytes(Source() + "/" + name, std::size_t{30} << 20);
    }

    const std::string message = RefusedRun(Source(), Destination());

    EXPECT_NE(message.find("more is missing"), std::string::npos) << message;
    EXPECT_EQ(DescribeTree(Destination()), "");
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskPlanTest, ::testing::ValuesIn(kDisks),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace haldrin::engine
