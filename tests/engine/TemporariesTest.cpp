// What a copy run leaves under temporary names when it is killed, and what the next run does
// with it: killed at any call, every file is whole old or whole new; an old file moved aside
// comes back under its name, the killed run's own temporaries go, and entries of the user's (or
// of another run still writing) that merely look like temporaries stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ChildProcess.h"
#include "CopyEngineSafetyTest.h"
#include "Entries.h"
#include "NameRules.h"
#include "RemovableDisk.h"
#include "ScriptedCalls.h"
#include "StateFolder.h"
#include "TempTree.h"
#include "TemporaryName.h"
#include "TreeState.h"
#include "haldrin/base/Failure.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

// Renames as fusefat 0.3 does: onto a taken name it answers EEXIST, and it cannot refuse to
// replace by itself (RENAME_NOREPLACE: EINVAL). A run onto it replaces by moving the old file
// aside.
void WillNotRenameOntoATakenName(ScriptedCalls& calls) {
    calls.renameat2 = [](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
        struct stat st {};
        if (flags != 0) return errno = EINVAL, -1;
        if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return errno = EEXIST, -1;
        return ::renameat2(fromDir, from, toDir, to, 0);
    };
}

// A copy run as the program makes it: the folders (where the source has any), then the files.
void CopyBoth(const std::string& source, const std::string& destination,
              const CopyOptions& options) {
    bool folders = false;
    bool files = false;
    for (const auto& entry : std::filesystem::directory_iterator(source)) {
        (entry.is_directory() && !entry.is_symlink() ? folders : files) = true;
    }
    if (folders) CopyEntries(CopyKind::Folders, source, kAll, destination, true, options);
    if (files) CopyEntries(CopyKind::Files, source, kAll, destination, true, options);
}

// That run, killed by SIGKILL just before its `killAt`-th system call
// (0: not killed). Returns whether it was killed.
bool RunKilledAt(long killAt, const std::string& source, const std::string& destination,
                 const CopyOptions& options, bool movesAside) {
    const ChildOutcome outcome = RunInChild({.mayBeKilled = true}, [&] {
        ScriptedCalls calls;
        if (movesAside) WillNotRenameOntoATakenName(calls);
        calls.beforeEach = [&calls, killAt] {
            if (calls.calls.load() == killAt) ::kill(::getpid(), SIGKILL);
        };
        CopyBoth(source, destination, options);
    });
    EXPECT_FALSE(outcome.threw) << outcome.message;
    return outcome.signal == SIGKILL;
}

void CopyRun(const std::string& source, const std::string& destination,
             const CopyOptions& options = {}, bool movesAside = false) {
    std::optional<ScriptedCalls> calls;
    if (movesAside) WillNotRenameOntoATakenName(calls.emplace());
    CopyBoth(source, destination, options);
}

// `run`, killed by SIGKILL as it starts moving the first file's bytes
// (its temporary made, not yet filled).
ChildOutcome RunKilledWhileMovingBytes(const std::function<void()>& run) {
    return RunInChild({.mayBeKilled = true}, [&] {
        ScriptedCalls calls;
        calls.copyFileRange = [](int, off_t*, int, off_t*, std::size_t) -> ssize_t {
            ::kill(::getpid(), SIGKILL);
            return -1;
        };
        run();
    });
}

// Every file under `root` (by its path below it) that holds exactly `contents`.
std::vector<std::string> FilesHolding(const std::string& root, const std::string& contents) {
    std::vector<std::string> found;
    for (const auto& [relative, entry] : ReadTree(root)) {
        if (entry.type == 'f' && entry.data == contents) found.push_back(relative);
    }
    return found;
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> JournalsIn(const std::string& state) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(state + "/haldrin/runs", error)) {
        if (entry.path().extension() == ".journal") found.push_back(entry.path().filename());
    }
    return found;
}

class TemporariesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeFolder(src_);
        MakeFolder(dst_);
        MakeFolder(state_);
    }

    std::string S(const std::string& relative) const { return src_ + "/" + relative; }
    std::string D(const std::string& relative) const { return dst_ + "/" + relative; }

    // Kills runs at one system call after another until one is killed between the two renames
    // that replace `relative` by moving its old file aside, holding `oldContents`: its name is
    // then free. A run killed elsewhere is finished and the old file put back first.
    void KillBetweenTheRenames(const std::string& relative, const std::string& oldContents) {
        bool between = false;
        for (long n = 1; n < 100 && !between; ++n) {
            ASSERT_TRUE(RunKilledAt(n, src_, dst_, {.threads = 1}, true));
            between = !Exists(D(relative));
            if (!between) {
                CopyRun(src_, dst_, {}, true);
                MakeFile(D(relative), oldContents);
            }
        }
        ASSERT_TRUE(between) << "no kill came between the two renames";
    }

    TempTree tree_;
    const std::string src_ = tree_.path("src");
    const std::string dst_ = tree_.path("dst");
    const std::string state_ = tree_.path("state");
    const StateFolder stateFolder_{state_};
};

// ---- A kill while an old file is moved aside ----

struct MoveAsideCase {
    const char* name;
    bool stillHandedOut;  // the next run's hand-out still holds the file
    bool namedTemporaries;
};

void PrintTo(const MoveAsideCase& c, std::ostream* out) { *out << c.name; }

class MoveAsideKillTest : public TemporariesTest,
                          public ::testing::WithParamInterface<MoveAsideCase> {};

// Where the disk will not rename onto a taken name, the old file is moved aside before the new
// one takes its name. Killed at every system call of such a run, the old contents are never
// lost, and the next run, whether its hand-out still holds the file or not, leaves the file
// whole under its name (old where the new one had not got the name yet, else new) and nothing
// under a temporary name.
TEST_P(MoveAsideKillTest, TheOldFileComesBackUnderItsNameOrTheNewOneHoldsIt) {
    const MoveAsideCase& c = GetParam();
    const CopyOptions options{.threads = 1, .namedTemporaries = c.namedTemporaries};
    bool finished = false;
    int nameLeftEmpty = 0;
    for (long n = 1; n < 200 && !finished; ++n) {
        SCOPED_TRACE("killed at call " + std::to_string(n));
        TempTree fresh;
        const std::string src = fresh.path("src");
        const std::string dst = fresh.path("dst");
        MakeFolder(src);
        MakeFolder(dst);
        MakeFile(src + "/a.txt", "the new a");
        MakeFile(src + "/b.txt", "b");
        MakeFile(dst + "/a.txt", "the old a");
        MakeFile(dst + "/user.txt", "the user's own");

        finished = !RunKilledAt(n, src, dst, options, true);
        const std::vector<std::string> old = FilesHolding(dst, "the old a");
        const bool newInPlace = FilesHolding(dst, "the new a") == std::vector<std::string>{"a.txt"};
        EXPECT_TRUE(newInPlace || !old.empty()) << "the old contents exist nowhere";
        if (!Exists(dst + "/a.txt")) ++nameLeftEmpty;

        if (!c.stillHandedOut) ::unlink((src + "/a.txt").c_str());
        CopyRun(src, dst, options, true);
        const char* expected = c.stillHandedOut || newInPlace ? "the new a" : "the old a";
        EXPECT_EQ(DescribeTree(dst),
                  std::string("a.txt=") + expected + "\nb.txt=b\nuser.txt=the user's own\n");
        EXPECT_EQ(LeftoverTemps(dst), std::vector<std::string>{});
        EXPECT_EQ(JournalsIn(state_), std::vector<std::string>{});
    }
    EXPECT_TRUE(finished) << "no run got through";
    EXPECT_GT(nameLeftEmpty, 0) << "no kill came between the two renames";
}

const MoveAsideCase kMoveAsideCases[] = {
    {"NoLongerHandedOut", false, false},
    {"NoLongerHandedOutNamedTemporaries", false, true},
    {"StillHandedOut", true, false},
    {"StillHandedOutNamedTemporaries", true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, MoveAsideKillTest, ::testing::ValuesIn(kMoveAsideCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The old file is aside and the new one not yet in place when the run is killed, and the
// journal is gone before the next run (the disk was taken to another machine): the next run
// cannot tell what those entries are, so it leaves them, and the old contents are still there.
TEST_F(TemporariesTest, WithoutTheKilledRunsJournalItsLeftoversStayAndNothingIsLost) {
    MakeFile(S("a.txt"), "the new a");
    MakeFile(D("a.txt"), "the old a");
    ASSERT_NO_FATAL_FAILURE(KillBetweenTheRenames("a.txt", "the old a"));
    std::filesystem::remove_all(state_);

    ::unlink(S("a.txt").c_str());
    MakeFile(S("b.txt"), "b");
    CopyRun(src_, dst_, {}, true);
    EXPECT_EQ(FilesHolding(dst_, "the old a").size(), 1U);
    EXPECT_EQ(FilesHolding(dst_, "the new a").size(), 1U);
    EXPECT_EQ(LeftoverTemps(dst_).size(), 2U);
    EXPECT_EQ(ReadFile(D("b.txt")), "b");
}

// Killed between the two renames in a folder that the next hand-out no longer has at all: the
// next run does not enter that folder to copy, and still puts the old file back.
TEST_F(TemporariesTest, TheOldFileComesBackInAFolderNoLongerHandedOut) {
    MakeFolder(S("sub"));
    MakeFile(S("sub/a.txt"), "the new a");
    MakeFolder(D("sub"));
    MakeFile(D("sub/a.txt"), "the old a");
    ASSERT_NO_FATAL_FAILURE(KillBetweenTheRenames("sub/a.txt", "the old a"));

    std::filesystem::remove_all(S("sub"));
    MakeFile(S("top.txt"), "top");
    CopyRun(src_, dst_, {}, true);
    EXPECT_EQ(DescribeTree(dst_), "sub/\nsub/a.txt=the old a\ntop.txt=top\n");
    EXPECT_EQ(JournalsIn(state_), std::vector<std::string>{});
}

// ---- Entries of the user's named like temporaries ----

// What a user may have that looks like this program's temporaries: files, a link, an empty
// folder and one with something in it, at the top and in a folder the run merges into.
void MakeLookAlikes(const std::string& dst) {
    MakeFile(dst + "/.haldrin-ABC123.tmp", "the user's file");
    MakeLink("a.txt", dst + "/.haldrin-Link01.tmp");
    MakeFolder(dst + "/.haldrin-Fold01.tmp", 0700);
    MakeFolder(dst + "/.haldrin-Fold02.tmp", 0700);
    MakeFile(dst + "/.haldrin-Fold02.tmp/.haldrin-Inner1.tmp", "inside the user's folder");
    MakeFolder(dst + "/sub");
    MakeFile(dst + "/sub/.haldrin-ABC123.tmp", "the user's file in sub");
}

// A run killed while it writes its files leaves temporaries of its own beside the user's
// look-alikes; the next two runs remove the killed run's and leave every one of the user's as
// it was (an earlier version removed them all as a killed run's).
TEST_F(TemporariesTest, EntriesNamedLikeTemporariesThatNoRunMadeSurviveEveryRun) {
    MakeFile(S("a.txt"), "a");
    MakeFolder(S("sub"));
    MakeFile(S("sub/b.txt"), "b");
    MakeFile(D("a.txt"), "the old a");
    MakeLookAlikes(dst_);
    const TreeState lookAlikes = [&] {
        TreeState only;
        for (auto& [relative, entry] : ReadTree(dst_)) {
            if (relative.find(".haldrin-") != std::string::npos) only[relative] = entry;
        }
        return only;
    }();

    // Killed while it writes sub/b.txt under a temporary name beside the user's look-alike.
    const ChildOutcome outcome = RunKilledWhileMovingBytes(
        [&] { CopyRun(src_, dst_, {.threads = 1, .namedTemporaries = true}); });
    ASSERT_EQ(outcome.signal, SIGKILL);
    ASSERT_EQ(LeftoverTemps(dst_).size(), lookAlikes.size() + 1) << "the killed run's own";

    for (int run = 0; run < 2; ++run) {
        CopyRun(src_, dst_);
        TreeState left;
        for (auto& [relative, entry] : ReadTree(dst_)) {
            if (relative.find(".haldrin-") != std::string::npos) left[relative] = entry;
        }
        EXPECT_EQ(left, lookAlikes);
        EXPECT_EQ(ReadFile(D("a.txt")), "a");
        EXPECT_EQ(ReadFile(D("sub/b.txt")), "b");
    }
    EXPECT_EQ(JournalsIn(state_), std::vector<std::string>{});
}

// A hand-out that holds a file named like a temporary replaces the user's file of that name like
// any other, and meets a folder of that name as a clash.
TEST_F(TemporariesTest, AHandedOutFileNamedLikeATemporaryIsCopiedLikeAnyOther) {
    MakeFile(S(".haldrin-ABC123.tmp"), "handed out");
    MakeFile(D(".haldrin-ABC123.tmp"), "the user's old one");
    CopyRun(src_, dst_, {.namedTemporaries = true});
    EXPECT_EQ(ReadFile(D(".haldrin-ABC123.tmp")), "handed out");

    MakeFile(S(".haldrin-XYZ789.tmp"), "handed out too");
    MakeFolder(D(".haldrin-XYZ789.tmp"));
    EXPECT_THROW(CopyRun(src_, dst_), Failure);
    EXPECT_TRUE(std::filesystem::is_directory(D(".haldrin-XYZ789.tmp")));
}

// While another run has the folder open (its shared lock), a killed run's temporaries there are
// left: the next run that finds the folder free removes them.
TEST_F(TemporariesTest, AKilledRunsTemporariesWaitWhileAnotherRunHasTheirFolderOpen) {
    MakeFile(S("a.txt"), "a");
    MakeFile(D("a.txt"), "the old a");
    const ChildOutcome outcome = RunKilledWhileMovingBytes(
        [&] { CopyEntries(CopyKind::Files, src_, kAll, dst_, true, {.namedTemporaries = true}); });
    ASSERT_EQ(outcome.signal, SIGKILL);
    ASSERT_EQ(LeftoverTemps(dst_).size(), 1U);

    const int otherRun = ::open(dst_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(otherRun, 0);
    ASSERT_EQ(::flock(otherRun, LOCK_SH), 0);
    CopyRun(src_, dst_);
    EXPECT_EQ(LeftoverTemps(dst_).size(), 1U);
    EXPECT_EQ(JournalsIn(state_).size(), 1U);

    ::close(otherRun);
    CopyRun(src_, dst_);
    EXPECT_EQ(LeftoverTemps(dst_), std::vector<std::string>{});
    EXPECT_EQ(JournalsIn(state_), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(D("a.txt")), "a");
}

// A run that goes through leaves no journal; a run into another destination leaves a killed
// run's journal, and what it noted, alone.
TEST_F(TemporariesTest, AJournalGoesWithItsRunAndOnlyARunIntoItsDestinationTakesItUp) {
    MakeFile(S("a.txt"), "a");
    MakeFile(D("a.txt"), "the old a");
    CopyRun(src_, dst_, {.namedTemporaries = true});
    EXPECT_EQ(JournalsIn(state_), std::vector<std::string>{});

    MakeFile(S("a.txt"), "a again, longer");
    const ChildOutcome outcome = RunKilledWhileMovingBytes(
        [&] { CopyEntries(CopyKind::Files, src_, kAll, dst_, true, {.namedTemporaries = true}); });
    ASSERT_EQ(outcome.signal, SIGKILL);
    const std::string elsewhere = tree_.path("elsewhere");
    MakeFolder(elsewhere);
    CopyRun(src_, elsewhere, {.namedTemporaries = true});
    EXPECT_EQ(JournalsIn(state_).size(), 1U);
    EXPECT_EQ(LeftoverTemps(dst_).size(), 1U);

    CopyRun(src_, dst_);
    EXPECT_EQ(JournalsIn(state_), std::vector<std::string>{});
    EXPECT_EQ(LeftoverTemps(dst_), std::vector<std::string>{});
}

// ---- Temporaries and runs killed half-way ----

// A second run that starts while the first writes a file under a temporary name finds that
// temporary in the folder and leaves it: the first run puts its file in place and succeeds.
TEST_F(CopyEngineSafetyTest, ARunLeavesTheTemporaryAnotherRunIsWriting) {
    MakeFile(S("first.txt"), "the first run's file");
    const std::string otherSource = tree_.path("other");
    MakeFolder(otherSource);
    MakeFile(otherSource + "/second.txt", "the second run's file");
    bool seenTemporary = false;
    std::string secondError;
    {
        ScriptedCalls calls;
        std::atomic<bool> started{false};
        calls.copyFileRange = [&](int in, off_t* inOffset, int out, off_t* outOffset,
                                  std::size_t n) {
            if (!started.exchange(true)) {
                seenTemporary = !LeftoverTemps(dst_).empty();
                try {
                    CopyEntries(CopyKind::Files, otherSource, kAll, dst_, true,
                                {.threads = 1, .namedTemporaries = true});
                } catch (const std::exception& e) {
                    secondError = e.what();
                }
            }
            return calls.SysCalls::CopyFileRange(in, inOffset, out, outOffset, n);
        };
        EXPECT_NO_THROW(CopyFiles({.threads = 1, .namedTemporaries = true}));
    }
    EXPECT_TRUE(seenTemporary);
    EXPECT_EQ(secondError, "");
    EXPECT_EQ(ReadFile(D("first.txt")), "the first run's file");
    EXPECT_EQ(ReadFile(D("second.txt")), "the second run's file");
}

// The same source and destination for each kill: new folders, merged ones, files to replace,
// new files and links.
void BuildKillTree(const std::string& src, const std::string& dst) {
    MakeFolder(src + "/new", 0750);
    MakeFolder(src + "/new/deeper");  // read-only once filled, below
    MakeFile(src + "/new/n1.txt", "new one", 0640);
    MakeFolder(src + "/merged");
    MakeFile(src + "/merged/m1.txt", "the new m1, longer than the old", 0600);
    MakeFile(src + "/merged/m2.txt", "the new m2");
    MakeLink("m1.txt", src + "/merged/link");
    MakeFile(src + "/merged/m3.txt", "entirely new");
    MakeFile(src + "/new/deeper/d1.txt", "deep");
    SetMode(src + "/new/deeper", 0555);
    MakeFile(src + "/top.txt", "new top", 0644);
    long long second = 1'600'000'000;
    for (const auto& [relative, entry] : ReadTree(src)) {
        SetTime(src + "/" + relative, second += 1000, 17);
    }
    MakeFolder(dst + "/merged", 0700);
    MakeFile(dst + "/merged/m1.txt", "old m1", 0644);
    MakeFile(dst + "/merged/m2.txt", "old m2", 0644);
    MakeFile(dst + "/merged/link", "a file where the link goes");
    MakeFile(dst + "/top.txt", "old top", 0600);
}

using KillRoute = std::tuple<bool, unsigned>;  // named temporaries, workers

class KillTest : public CopyEngineSafetyTest, public ::testing::WithParamInterface<KillRoute> {};

// A child copies and is killed by SIGKILL at its n-th system call that changes the destination,
// for every n until a run gets through: whatever it was doing, every destination file is the
// old one whole or the new one whole, and the next run finishes what the killed one left.
TEST_P(KillTest, EveryFileIsWholeOldOrWholeNewAndTheNextRunFinishes) {
    // Plain variables, not a structured binding: the lambdas below capture them.
    const bool named = std::get<0>(GetParam());
    const unsigned workers = std::get<1>(GetParam());
    bool finished = false;
    for (long n = 1; n < 400 && !finished; ++n) {
        SCOPED_TRACE("killed at call " + std::to_string(n));
        haldrin::testing::TempTree fresh;
        const std::string src = fresh.path("src");
        const std::string dst = fresh.path("dst");
        MakeFolder(src);
        MakeFolder(dst);
        BuildKillTree(src, dst);
        const TreeState oldTree = ReadTree(dst);
        const TreeState source = ReadTree(src);
        const auto copy = [&] {
            CopyEntries(CopyKind::Folders, src, kAll, dst, true, {workers, named});
            CopyEntries(CopyKind::Files, src, kAll, dst, true, {workers, named});
        };

        const ChildOutcome outcome = RunInChild({.mayBeKilled = true}, [&] {
            ScriptedCalls calls;
            calls.beforeEach = [&calls, n] {
                if (calls.calls.load() == n) ::kill(::getpid(), SIGKILL);
            };
            copy();
        });
        ASSERT_FALSE(outcome.threw) << outcome.message;
        finished = outcome.signal == 0;

        for (const auto& [relative, entry] : ReadTree(dst)) {
            if (entry.type != 'f' && entry.type != 'l') continue;
            if (relative.find(".haldrin-") != std::string::npos) continue;
            const auto old = oldTree.find(relative);
            const bool isOld = old != oldTree.end() && old->second == entry;
            const bool isNew = source.count(relative) != 0 && source.at(relative) == entry;
            EXPECT_TRUE(isOld || isNew) << relative << " is " << entry;
        }
        for (const auto& [relative, entry] : oldTree) {
            EXPECT_TRUE(Exists(dst + "/" + relative)) << relative << " was lost";
        }

        copy();
        EXPECT_EQ(ReadTree(dst), source);
        EXPECT_EQ(LeftoverTemps(fresh.path()), std::vector<std::string>{});
    }
    EXPECT_TRUE(finished) << "no run got through";
}

INSTANTIATE_TEST_SUITE_P(Routes, KillTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1U, 4U)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param) ? "Named" : "Nameless") +
                                    std::to_string(std::get<1>(row.param)) + "Workers";
                         });

// ---- On the disks users plug in ----

// Writes a file where the disk may refuse modes (fusefat answers ENOSYS to chmod).
void Put(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
    out.close();
    if (!out) ThrowSystemError("write", path);
}

// Whether this process has the entry `name` of `folder` open.
bool OpenHere(int folder, const char* name) {
    struct stat entry {};
    if (::fstatat(folder, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return false;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat open {};
        if (::stat(fd.path().c_str(), &open) == 0 && open.st_dev == entry.st_dev &&
            open.st_ino == entry.st_ino) {
            return true;
        }
    }
    return false;
}

// A disk that will not remove a file still open (smbnetfs answers EBUSY), and goes on refusing
// for a few tries after the close (its daemon hears of the close later): a run that fails on a
// full disk leaves no temporary there all the same.
TEST_F(CopyEngineSafetyTest, ATemporaryIsRemovedAfterItIsClosedWhereAnOpenOneCannotBe) {
    MakeFile(S("a.txt"), std::string(100000, 'a'));
    for (const int busyAfterTheClose : {0, 3}) {
        SCOPED_TRACE(busyAfterTheClose);
        ScriptedCalls calls;
        std::atomic<int> refusedOpen{0};
        std::atomic<int> refusedClosed{0};
        calls.copyFileRange = [](int, off_t*, int, off_t*, std::size_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        };
        calls.unlinkat = [&](int folder, const char* name, int flags) {
            if (IsTemporaryName(name)) {
                if (OpenHere(folder, name)) return ++refusedOpen, errno = EBUSY, -1;
                if (refusedClosed < busyAfterTheClose) return ++refusedClosed, errno = EBUSY, -1;
            }
            return ::unlinkat(folder, name, flags);
        };
        try {
            CopyFiles({.threads = 1, .namedTemporaries = true});
            ADD_FAILURE() << "a run onto a full disk was taken as a success";
        } catch (const Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find(std::strerror(ENOSPC)), std::string::npos)
                << failure.what();
        }
        EXPECT_EQ(refusedOpen, 0);
        EXPECT_EQ(refusedClosed, busyAfterTheClose);
        EXPECT_EQ(LeftoverTemps(dst_), std::vector<std::string>{});
    }
}

struct DiskRow {
    const char* name;
    DiskMount how;
};

void PrintTo(const DiskRow& row, std::ostream* out) { *out << row.how.Describe(); }

class TemporariesOnDiskTest : public ::testing::TestWithParam<DiskRow> {
  protected:
    void SetUp() override {
        std::string whyNot;
        disk_ = RemovableDisk::Mount(GetParam().how, whyNot);
        if (!disk_) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
        MakeFolder(local_.path("state"));
        MakeFolder(local_.path("src"));
    }

    TempTree local_;
    const StateFolder stateFolder_{local_.path("state")};
    std::unique_ptr<RemovableDisk> disk_;
};

// A run made to move old files aside (as fusefat 0.3 needs) is killed at every system call; a
// user's file named like a temporary, put into the killed run's folder of temporaries (exFAT
// through FUSE makes one for a folder of many files) or beside its files, survives the next two
// runs, the old file a.txt is back or replaced by the new one, and nothing of the killed run is
// left.
TEST_P(TemporariesOnDiskTest, AKilledRunLosesNoOldFileAndTheNextRunsRemoveOnlyItsOwn) {
    const std::string src = local_.path("src");
    for (int i = 0; i < 5; ++i) MakeFile(src + "/f" + std::to_string(i) + ".txt", "new");
    MakeFile(src + "/a.txt", "the new a");
    const CopyOptions options{.threads = 1, .filesForTemporaryFolder = 4};
    bool finished = false;
    int inTheirFolder = 0;
    // Up to past the calls of a whole run: on the kernel's vfat each file's naming writes out
    // its data, flushes the FAT, holds the old file, flushes the entry and both folders; onto a
    // daemon's disk the read-back reads the device past its cache, and those reads count too.
    for (long n = 1; n < 400 && !finished; ++n) {
        SCOPED_TRACE("killed at call " + std::to_string(n));
        const std::string dst = disk_->path("k" + std::to_string(n));
        ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0) << std::strerror(errno);
        Put(dst + "/a.txt", "the old a");
        finished = !RunKilledAt(n, src, dst, options, true);
        const bool newInPlace = FilesHolding(dst, "the new a") == std::vector<std::string>{"a.txt"};
        EXPECT_TRUE(newInPlace || !FilesHolding(dst, "the old a").empty()) << "old a is lost";

        // The user's look-alikes: beside the files, and in each folder the killed run left.
        Put(dst + "/.haldrin-ABC123.tmp", "the user's");
        std::vector<std::string> users = {".haldrin-ABC123.tmp"};
        for (const auto& [relative, entry] : ReadTree(dst)) {
            if (entry.type != 'd' || !IsTemporaryName(relative)) continue;
            Put(dst + "/" + relative + "/.haldrin-XYZ789.tmp", "the user's, inside");
            users.push_back(relative);
            users.push_back(relative + "/.haldrin-XYZ789.tmp");
            ++inTheirFolder;
        }
        ::unlink((src + "/a.txt").c_str());
        for (int run = 0; run < 2; ++run) {
            CopyRun(src, dst, options, true);
            EXPECT_EQ(Sorted(LeftoverTemps(dst)), Sorted(users));
        }
        EXPECT_EQ(ReadFile(dst + "/a.txt"), newInPlace ? "the new a" : "the old a");
        EXPECT_EQ(ReadFile(dst + "/f4.txt"), "new");
        EXPECT_EQ(JournalsIn(local_.path("state")), std::vector<std::string>{});
        MakeFile(src + "/a.txt", "the new a");
        std::filesystem::remove_all(dst);
    }
    EXPECT_TRUE(finished) << "no run got through";
    if (RulesOfFolder(disk_->root()).walksFolders) {
        EXPECT_GT(inTheirFolder, 0) << "no kill left a folder of temporaries";
    }
}

const DiskRow kDiskRows[] = {
    {"ExFat", DesktopMount(DiskFormat::ExFat)},
    {"Ntfs", DesktopMount(DiskFormat::Ntfs)},
    {"Fat", DesktopMount(DiskFormat::Fat)},
    // The kernel's own drivers, where the kernel has them (a test machine under qemu).
    {"KernelVfat", KernelMount(DiskFormat::Fat)},
    {"KernelExFat", KernelMount(DiskFormat::ExFat)},
    {"Ntfs3", KernelMount(DiskFormat::Ntfs)},
};

INSTANTIATE_TEST_SUITE_P(Disks, TemporariesOnDiskTest, ::testing::ValuesIn(kDiskRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace haldrin::engine
