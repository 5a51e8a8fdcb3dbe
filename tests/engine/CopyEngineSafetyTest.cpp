// A copy run against what other programs, other users and odd disks do to it meanwhile: folders
// swapped for links, runs killed at any moment, two runs at once, disks that refuse modes, times,
// ACLs or the kernel's copy, and sources that change while they are read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/limits.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "ChildProcess.h"
#include "CopyPlan.h"
#include "Entries.h"
#include "ScopedUmask.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "TreeState.h"
#include "haldrin/base/Failure.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

const NameFilter kAll = [](std::string_view) { return true; };

// Whether the open folder `fd` is the folder at `path`.
bool IsFolder(int fd, const std::string& path) {
    struct stat a {};
    struct stat b {};
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// The path of what the descriptor `fd` has open.
std::string PathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link, target.data(), target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return target;
}

std::string Xattr(const std::string& path, const char* name) {
    std::string value(4096, '\0');
    const ssize_t n = ::lgetxattr(path.c_str(), name, value.data(), value.size());
    if (n < 0) return "";
    value.resize(static_cast<std::size_t>(n));
    return value;
}

class CopyEngineSafetyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetMode(root_, 0755);
        MakeFolder(src_);
        MakeFolder(dst_);
    }
    void TearDown() override { EXPECT_EQ(LeftoverTemps(root_), std::vector<std::string>{}); }

    std::string S(const std::string& relative) const { return src_ + "/" + relative; }
    std::string D(const std::string& relative) const { return dst_ + "/" + relative; }

    void CopyFolders(const CopyOptions& options = {}) const {
        CopyEntries(CopyKind::Folders, src_, kAll, dst_, true, options);
    }
    void CopyFiles(const CopyOptions& options = {}) const {
        CopyEntries(CopyKind::Files, src_, kAll, dst_, true, options);
    }

    haldrin::testing::TempTree tree_;
    const std::string root_ = tree_.path();
    const std::string src_ = tree_.path("src");
    const std::string dst_ = tree_.path("dst");
};

// ---- Folders swapped under the run ----

// What another user does to the destination folder "a" at one moment of the run. The run is
// root's, the destination belongs to nobody, and `secret` is a folder only root may enter.
struct SwapCase {
    const char* name;
    // before: just before the run makes "a"; else just after it made it, or (WhileFilling)
    // when the first file is about to be written into it.
    enum class When { BeforeMaking, AfterMaking, WhileFilling } when;
    bool withLink;     // a link to `secret` takes the place, else a real folder of nobody's
    bool mustSucceed;  // else it must fail; WhileFilling may do either
};

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

class FolderSwapTest : public CopyEngineSafetyTest,
                       public ::testing::WithParamInterface<SwapCase> {};

TEST_P(FolderSwapTest, NeverWritesThroughWhatTookTheFoldersPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as two users";
    const SwapCase& c = GetParam();
    const std::string secret = tree_.path("secret");
    MakeFolder(secret, 0700);
    MakeFile(secret + "/keys", "root's only", 0600);
    SetMode(secret, 0700);
    const TreeState secretBefore = ReadTree(secret);
    const mode_t secretMode = LStat(secret).st_mode;
    SetOwner(dst_, kNobody, kNoGroup);
    MakeFolder(S("a"), 0755);
    MakeFolder(S("a/b"), 0755);
    MakeFile(S("a/x.txt"), "x");
    MakeFile(S("a/b/y.txt"), "y");
    MakeFile(S("a/b/z.txt"), "z");

    const std::string a = D("a");
    const auto takePlace = [&] {
        if (Exists(a) && std::rename(a.c_str(), D("a.moved").c_str()) != 0) std::abort();
        if (c.withLink) {
            MakeLink(secret, a);
        } else {
            MakeFolder(a, 0777);
            SetOwner(a, kNobody, kNoGroup);
        }
    };
    ScriptedCalls calls;
    std::atomic<bool> done{false};
    std::mutex once;
    calls.mkdirat = [&](int dir, const char* name, mode_t mode) {
        const bool target = std::string(name) == "a" && IsFolder(dir, dst_);
        if (target && c.when == SwapCase::When::BeforeMaking && !done.exchange(true)) takePlace();
        const int result = ::mkdirat(dir, name, mode);
        if (target && c.when == SwapCase::When::AfterMaking && !done.exchange(true)) takePlace();
        return result;
    };
    calls.openat = [&](int dir, const char* name, int flags, mode_t mode) {
        if (c.when == SwapCase::When::WhileFilling && (flags & O_TMPFILE) == O_TMPFILE) {
            const std::lock_guard lock(once);
            if (!done && PathOf(dir) == a) {
                done = true;
                takePlace();
            }
        }
        return ::openat(dir, name, flags, mode);
    };

    bool copied = true;
    try {
        CopyFolders();
    } catch (const Failure& failure) {
        copied = false;
        EXPECT_NE(failure.path().find("dst/a"), std::string::npos) << failure.what();
    }

    EXPECT_TRUE(done) << "the swap never happened";
    if (c.when != SwapCase::When::WhileFilling) {
        EXPECT_EQ(copied, c.mustSucceed);
    }
    EXPECT_EQ(ReadTree(secret), secretBefore);
    EXPECT_EQ(LStat(secret).st_mode, secretMode);
    if (copied && c.mustSucceed) {
        EXPECT_EQ(ReadTree(a), ReadTree(S("a")));
    }
}

const SwapCase kSwaps[] = {
    {"LinkRightAfterTheFolderIsMade", SwapCase::When::AfterMaking, true, false},
    {"OtherUsersFolderRightAfterItIsMade", SwapCase::When::AfterMaking, false, false},
    {"LinkJustBeforeTheFolderIsMade", SwapCase::When::BeforeMaking, true, false},
    {"LinkWhileTheFolderIsFilled", SwapCase::When::WhileFilling, true, false},
};

INSTANTIATE_TEST_SUITE_P(Moments, FolderSwapTest, ::testing::ValuesIn(kSwaps),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Two runs at once; a folder made by another run meanwhile ----

TEST_F(CopyEngineSafetyTest, MergesIntoAFolderAnotherRunMadeMeanwhile) {
    MakeFolder(S("a"), 0750);
    MakeFolder(S("a/b"));
    MakeFile(S("a/b/x.txt"), "x");
    MakeFile(S("a/y.txt"), "y");
    SetTime(S("a/b"), 1'500'000'000, 5);
    SetTime(S("a"), 1'500'000'000, 7);
    ScriptedCalls calls;
    calls.mkdirat = [&](int dir, const char* name, mode_t mode) {
        ::mkdirat(dir, name, 0755);  // the other run was first
        return ::mkdirat(dir, name, mode);
    };

    CopyFolders();

    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

TEST_F(CopyEngineSafetyTest, TwoRunsAtOnceIntoAFreshDestinationBothSucceed) {
    for (const char* folder : {"a", "a/b", "a/b/c", "d"}) MakeFolder(S(folder));
    for (const char* file : {"a/1", "a/2", "a/b/3", "a/b/c/4", "d/5", "d/6"}) {
        MakeFile(S(file), std::string("contents of ") + file);
    }
    const TreeState source = ReadTree(src_);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        haldrin::testing::TempTree fresh;
        std::string errors[2];
        std::thread other([&] {
            try {
                CopyEntries(CopyKind::Folders, src_, kAll, fresh.path(), true);
            } catch (const std::exception& e) {
                errors[1] = e.what();
            }
        });
        try {
            CopyEntries(CopyKind::Folders, src_, kAll, fresh.path(), true);
        } catch (const std::exception& e) {
            errors[0] = e.what();
        }
        other.join();
        EXPECT_EQ(errors[0], "");
        EXPECT_EQ(errors[1], "");
        EXPECT_EQ(ReadTree(fresh.path()), source);
    }
}

// ---- Deep and wide trees ----

// A chain of `levels` folders named `name` under the open folder `fd`, a file at the bottom.
void MakeChain(int fd, const std::string& name, int levels, const std::string& bottom) {
    int at = ::dup(fd);
    for (int level = 0; level < levels; ++level) {
        ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
        const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0);
        ::close(at);
        at = next;
    }
    const int file = ::openat(at, "bottom.txt", O_WRONLY | O_CREAT, 0640);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, bottom.data(), bottom.size()), static_cast<ssize_t>(bottom.size()));
    ::close(file);
    ::close(at);
}

// The bottom file's contents and mode, walking down the chain; empty where it breaks.
std::pair<std::string, mode_t> ReadChain(int fd, const std::string& name, int levels) {
    int at = ::dup(fd);
    for (int level = 0; level < levels && at >= 0; ++level) {
        const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        ::close(at);
        at = next;
    }
    if (at < 0) return {};
    const int file = ::openat(at, "bottom.txt", O_RDONLY | O_NOFOLLOW);
    ::close(at);
    if (file < 0) return {};
    struct stat st {};
    ::fstat(file, &st);
    std::string data(64, '\0');
    const ssize_t n = ::read(file, data.data(), data.size());
    ::close(file);
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return {data, st.st_mode & 07777};
}

// Removes the chain from the bottom up, so that no path grows beyond what the system takes.
void RemoveChain(int fd, const std::string& name, int levels) {
    std::vector<int> fds{::dup(fd)};
    for (int level = 0; level < levels; ++level) {
        fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (fds.back() < 0) break;
    }
    if (fds.back() >= 0) ::unlinkat(fds.back(), "bottom.txt", 0);
    for (std::size_t i = fds.size() - 1; i-- > 0;) {
        if (fds[i + 1] >= 0) ::close(fds[i + 1]);
        ::unlinkat(fds[i], name.c_str(), AT_REMOVEDIR);
    }
    ::close(fds[0]);
}

TEST_F(CopyEngineSafetyTest, CopiesATreeDeeperThanThePathLimit) {
    const std::string name(40, 'd');
    const int levels = PATH_MAX / 41 + 20;  // the bottom's path is far beyond PATH_MAX
    const int srcFd = ::open(src_.c_str(), O_RDONLY | O_DIRECTORY);
    const int dstFd = ::open(dst_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(srcFd, 0);
    ASSERT_GE(dstFd, 0);
    MakeChain(srcFd, name, levels, "at the bottom");

    const ChildOutcome outcome = RunInChild({.openFilesLimit = 64}, [&] { CopyFolders(); });

    EXPECT_FALSE(outcome.threw) << outcome.message;
    EXPECT_EQ(ReadChain(dstFd, name, levels), ReadChain(srcFd, name, levels));
    EXPECT_EQ(ReadChain(dstFd, name, levels).first, "at the bottom");
    RemoveChain(srcFd, name, levels);
    RemoveChain(dstFd, name, levels);
    ::close(srcFd);
    ::close(dstFd);
}

TEST_F(CopyEngineSafetyTest, CopiesManyFoldersWithFewOpenFiles) {
    for (int i = 0; i < 300; ++i) {
        const std::string folder = S("f" + std::to_string(i));
        MakeFolder(folder);
        MakeFile(folder + "/a", "a" + std::to_string(i));
        MakeFile(folder + "/b", "b" + std::to_string(i));
    }
    // Half of them exist already, so that both made and merged folders are reopened.
    for (int i = 0; i < 300; i += 2) MakeFolder(D("f" + std::to_string(i)));

    const ChildOutcome outcome = RunInChild({.openFilesLimit = 40}, [&] { CopyFolders(); });

    ASSERT_FALSE(outcome.threw) << outcome.message;
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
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

// ---- Disks that refuse what they cannot hold ----

// A few files in a new folder and at the top, with modes and times of their own.
void BuildSmallTree(const std::string& src) {
    MakeFolder(src + "/a", 0750);
    MakeFile(src + "/a/one.txt", "one", 0640);
    MakeFile(src + "/a/two.txt", "two, a little longer", 0604);
    MakeLink("one.txt", src + "/a/link");
    MakeFile(src + "/top.txt", "top", 0444);
    long long second = 1'400'000'000;
    for (const auto& [relative, entry] : ReadTree(src)) {
        SetTime(src + "/" + relative, second += 777, 123);
    }
}

struct RefusalCase {
    const char* name;
    bool modes;  // the disk refuses permission bits, else times
    int error;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class DiskRefusalTest : public CopyEngineSafetyTest,
                        public ::testing::WithParamInterface<RefusalCase> {};

// FAT through FUSE answers ENOSYS to chmod; phones and shares say ENOTSUP or EPERM. The copy
// goes on without what the disk cannot hold, asks only once, and keeps all the rest exactly.
TEST_P(DiskRefusalTest, DropsWhatTheDiskCannotHoldAndKeepsTheRest) {
    const RefusalCase& c = GetParam();
    BuildSmallTree(src_);
    // A file whose bits the umask lets through is made with them; under this one, every
    // file's bits are set after it is made, where the disk can refuse them.
    const ScopedUmask mask(077);
    std::atomic<int> refused{0};
    ScriptedCalls calls;
    const auto refuse = [&] {
        ++refused;
        errno = c.error;
        return -1;
    };
    if (c.modes) {
        calls.fchmod = [&](int, mode_t) { return refuse(); };
    } else {
        calls.futimens = [&](int, const timespec*) { return refuse(); };
    }

    // One worker, so that no two ask at the same moment: each run asks once.
    CopyFolders({.threads = 1});
    CopyFiles({.threads = 1});

    EXPECT_EQ(refused, 2) << "a run asked the disk again after it had refused";
    const TreeState source = ReadTree(src_);
    const TreeState copy = ReadTree(dst_);
    ASSERT_EQ(copy.size(), source.size());
    for (const auto& [relative, entry] : source) {
        SCOPED_TRACE(relative);
        const EntryState& copied = copy.at(relative);
        EXPECT_EQ(copied.data, entry.data);
        EXPECT_EQ(copied.type, entry.type);
        if (c.modes) {
            EXPECT_EQ(copied.mtimeSec, entry.mtimeSec);
            EXPECT_EQ(copied.mtimeNsec, entry.mtimeNsec);
        } else {
            EXPECT_EQ(copied.mode, entry.mode);
        }
    }
}

const RefusalCase kRefusals[] = {
    {"ModesENOSYS", true, ENOSYS},
    {"ModesENOTSUP", true, ENOTSUP},
    {"ModesEPERM", true, EPERM},
    {"TimesENOSYS", false, ENOSYS},
    {"TimesEOPNOTSUPP", false, EOPNOTSUPP},
    {"TimesEPERM", false, EPERM},
};

INSTANTIATE_TEST_SUITE_P(Errors, DiskRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// Any other refusal is a real failure: the run stops and the old file stays whole.
TEST_F(CopyEngineSafetyTest, OtherRefusalsOfModesOrTimesFailTheRun) {
    MakeFile(S("x.txt"), "new");
    MakeFile(D("x.txt"), "old, kept whole");
    const TreeState before = ReadTree(dst_);
    const ScopedUmask mask(077);  // so that the file's bits are set after it is made
    for (const bool modes : {true, false}) {
        SCOPED_TRACE(modes ? "modes" : "times");
        ScriptedCalls calls;
        if (modes) {
            calls.fchmod = [](int, mode_t) { return errno = EIO, -1; };
        } else {
            calls.futimens = [](int, const timespec*) { return errno = EACCES, -1; };
        }
        EXPECT_THROW(CopyFiles(), Failure);
        EXPECT_EQ(ReadTree(dst_), before);
    }
}

// ---- A disk that will not rename onto a taken name ----

// Renames as fusefat 0.3 does: onto a taken name it answers EEXIST, and it cannot refuse to
// replace by itself (RENAME_NOREPLACE: EINVAL). `failOntoFreeName` refuses (EIO) that many of
// the renames of a temporary onto a free name, the first ones.
struct WillNotRenameOntoATakenName {
    explicit WillNotRenameOntoATakenName(ScriptedCalls& calls, int failOntoFreeName = 0)
        : failures(failOntoFreeName) {
        calls.renameat2 = [this](int fromDir, const char* from, int toDir, const char* to,
                                 unsigned flags) {
            struct stat st {};
            if (flags != 0) return errno = EINVAL, -1;
            if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return errno = EEXIST, -1;
            if (std::string_view(from).starts_with(".haldrin-") && failures.fetch_sub(1) > 0) {
                return errno = EIO, -1;
            }
            return ::renameat2(fromDir, from, toDir, to, 0);
        };
    }
    std::atomic<int> failures;
};

// Every file and link is replaced all the same, the old file is not written into, and nothing
// is left beside them; the settings file too.
TEST_F(CopyEngineSafetyTest, ReplacesWhereTheDiskWillNotRenameOntoATakenName) {
    MakeFile(S("a.txt"), "new a");
    MakeFolder(S("sub"));
    MakeFile(S("sub/b.txt"), "new b, longer than the old");
    MakeLink("a.txt", S("link"));
    MakeFile(D("a.txt"), "old a");
    ASSERT_EQ(::link(D("a.txt").c_str(), tree_.path("old-a").c_str()), 0);
    MakeFolder(D("sub"));
    MakeFile(D("sub/b.txt"), "old b");
    MakeLink("elsewhere", D("link"));
    ScriptedCalls calls;
    const WillNotRenameOntoATakenName disk(calls);

    CopyFolders();
    CopyFiles();

    const TreeState source = ReadTree(src_);
    const TreeState copy = ReadTree(dst_);
    ASSERT_EQ(copy.size(), source.size());
    for (const auto& [relative, entry] : source) {
        SCOPED_TRACE(relative);
        EXPECT_EQ(copy.at(relative).type, entry.type);
        EXPECT_EQ(copy.at(relative).data, entry.data);
    }
    EXPECT_EQ(ReadFile(tree_.path("old-a")), "old a") << "the old file was written into";

    const std::string settings = tree_.path("fname.txt");
    MakeFile(settings, "/media/old\r\n");
    ReplaceFileContents(settings, "/media/new\r\n");
    EXPECT_EQ(ReadFile(settings), "/media/new\r\n");
}

// Where the new file cannot take the name once the old one is aside, the old one gets it back.
TEST_F(CopyEngineSafetyTest, WhereTheDiskWillNotRenameOntoATakenNameAFailedReplaceKeepsTheOld) {
    MakeFile(S("a.txt"), "new a");
    MakeFile(D("a.txt"), "old a, kept whole");
    const TreeState before = ReadTree(dst_);
    ScriptedCalls calls;
    const WillNotRenameOntoATakenName disk(calls, 1);

    EXPECT_THROW(CopyFiles(), Failure);

    EXPECT_EQ(ReadTree(dst_), before);
}

// ---- The kernel's copy refused ----

class KernelCopyRefusedTest : public CopyEngineSafetyTest,
                              public ::testing::WithParamInterface<int> {};

// What some file systems answer to copy_file_range where reading and writing still work.
TEST_P(KernelCopyRefusedTest, FallsBackWhileNothingIsCopiedYet) {
    std::string noise(3 * 1024 * 1024 + 11, '\0');
    unsigned seed = 99;
    for (char& byte : noise) byte = static_cast<char>(seed = seed * 1103515245 + 12345);
    MakeFile(S("big.bin"), noise);
    MakeFile(S("small.txt"), "small");
    MakeFile(D("big.bin"), "old");
    ScriptedCalls calls;
    const int error = GetParam();
    calls.copyFileRange = [error](int, off_t*, int, off_t*, std::size_t) {
        errno = error;
        return ssize_t{-1};
    };

    CopyFiles();

    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

INSTANTIATE_TEST_SUITE_P(Errors, KernelCopyRefusedTest,
                         ::testing::Values(EPERM, EACCES, EBADF, ETXTBSY, ENOENT, EXDEV, EINVAL,
                                           ENOSYS, EOPNOTSUPP),
                         [](const auto& row) { return std::string(strerrorname_np(row.param)); });

// Once part of the file went over, a refusal is a failure of the copy, not of the method.
TEST_F(CopyEngineSafetyTest, KernelCopyRefusedHalfWayFailsTheRun) {
    MakeFile(S("big.bin"), std::string(1024 * 1024, 'n'));
    MakeFile(D("big.bin"), "old, kept whole");
    const TreeState before = ReadTree(dst_);
    ScriptedCalls calls;
    std::atomic<int> seen{0};
    calls.copyFileRange = [&](int in, off_t* inOffset, int out, off_t* outOffset, std::size_t) {
        if (seen++ == 0) return ::copy_file_range(in, inOffset, out, outOffset, 4096, 0);
        errno = EPERM;
        return ssize_t{-1};
    };

    EXPECT_THROW(CopyFiles(), Failure);
    EXPECT_EQ(ReadTree(dst_), before);
}

// ---- The flush before success ----

// Holds the calling thread, and the threads it starts meanwhile, to one of its CPUs.
class OneCpu {
  public:
    OneCpu() {
        CPU_ZERO(&saved_);
        if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;
    ~OneCpu() {
        if (pinned_) ::sched_setaffinity(0, sizeof saved_, &saved_);
    }
    bool pinned() const { return pinned_; }

  private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

// Lets a test's call wait, bounded, for something another thread of the run does.
class Signal {
  public:
    void Raise() {
        const std::lock_guard lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return raised_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// With one CPU the kernel's flusher writes the files while they are copied: a flush comes from
// another thread while a file is still being put together, and the one at the end still comes.
TEST_F(CopyEngineSafetyTest, WithOneCpuTheDiskIsFlushedWhileFilesAreCopied) {
    for (int i = 0; i < 3; ++i) MakeFile(S("f" + std::to_string(i) + ".txt"), "bytes");
    const OneCpu oneCpu;
    ASSERT_TRUE(oneCpu.pinned());
    const std::thread::id runThread = std::this_thread::get_id();
    ScriptedCalls calls;
    Signal flushedMeanwhile;
    std::atomic<int> finalFlushes{0};
    std::atomic<bool> waited{false};
    calls.syncfs = [&](int fd) {
        if (std::this_thread::get_id() == runThread) {
            ++finalFlushes;
        } else {
            flushedMeanwhile.Raise();
        }
        return ::syncfs(fd);
    };
    calls.futimens = [&](int fd, const timespec times[2]) {
        if (!waited.exchange(true)) {
            EXPECT_TRUE(flushedMeanwhile.Wait());
        }
        return ::futimens(fd, times);
    };

    CopyFiles({.threads = 1});
    EXPECT_EQ(finalFlushes, 1);
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

// A flush that fails fails the run, also one made while files were copied whose error the
// flush at the end may no longer see.
TEST_F(CopyEngineSafetyTest, AFailedFlushFailsTheRun) {
    MakeFile(S("a.txt"), "bytes");
    MakeFile(S("b.txt"), "more bytes");
    for (const bool duringTheCopy : {false, true}) {
        SCOPED_TRACE(duringTheCopy ? "during the copy, one CPU" : "at the end");
        ::unlink(D("a.txt").c_str());
        ::unlink(D("b.txt").c_str());
        std::optional<OneCpu> oneCpu;
        if (duringTheCopy) {
            oneCpu.emplace();
            ASSERT_TRUE(oneCpu->pinned());
        }
        const std::thread::id runThread = std::this_thread::get_id();
        ScriptedCalls calls;
        Signal failed;
        std::atomic<bool> waited{false};
        calls.syncfs = [&](int fd) {
            if (duringTheCopy && std::this_thread::get_id() == runThread) return ::syncfs(fd);
            failed.Raise();
            errno = EIO;
            return -1;
        };
        calls.futimens = [&](int fd, const timespec times[2]) {
            if (duringTheCopy && !waited.exchange(true)) {
                EXPECT_TRUE(failed.Wait());
            }
            return ::futimens(fd, times);
        };

        try {
            CopyFiles({.threads = 1});
            ADD_FAILURE() << "a run whose flush failed was taken as a success";
        } catch (const Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find("flush to the device"), std::string::npos)
                << failure.what();
            EXPECT_NE(std::string(failure.what()).find(std::strerror(EIO)), std::string::npos)
                << failure.what();
        }
    }
}

// ---- Sources that change while they are read ----

TEST_F(CopyEngineSafetyTest, ASourceThatChangesDuringItsCopyFailsTheRun) {
    const struct {
        const char* name;
        void (*change)(const std::string& file);
    } cases[] = {
        {"truncated", [](const std::string& file) { ::truncate(file.c_str(), 4096); }},
        {"written, same size",
         [](const std::string& file) {
             const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
             ::pwrite(fd, "X", 1, 8);
             ::close(fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Data at the start and far into the file, a hole between: copied piece by piece.
        const std::string file = S("sparse.bin");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, std::string(8192, 'a').data(), 8192, 0), 8192);
        ASSERT_EQ(::pwrite(fd, std::string(8192, 'b').data(), 8192, 8 << 20), 8192);
        ASSERT_EQ(::ftruncate(fd, 16 << 20), 0);
        ASSERT_EQ(::close(fd), 0);
        MakeFile(D("sparse.bin"), "the old version, kept whole");
        const TreeState before = ReadTree(dst_);
        ScriptedCalls calls;
        std::atomic<bool> changed{false};
        calls.copyFileRange = [&](int in, off_t* inOffset, int out, off_t* outOffset,
                                  std::size_t n) {
            const ssize_t done = ::copy_file_range(in, inOffset, out, outOffset, n, 0);
            if (!changed.exchange(true)) c.change(file);
            return done;
        };

        try {
            CopyFiles();
            ADD_FAILURE() << "a file that changed during its copy was taken as copied";
        } catch (const Failure& failure) {
            EXPECT_NE(failure.path().find("sparse.bin"), std::string::npos) << failure.what();
        }
        EXPECT_TRUE(changed);
        EXPECT_EQ(ReadTree(dst_), before);
    }
}

// ---- Read-only folders ----

// Root may write into any folder, so it never opens one up; a new folder gets its final mode
// before anything is written into it. (How an unprivileged run refills read-only folders is in
// CopyEngineUnprivilegedTest.)
TEST_F(CopyEngineSafetyTest, RootLeavesReadOnlyFoldersReadOnlyThroughout) {
    if (::geteuid() != 0) GTEST_SKIP() << "about runs as root";
    for (const char* folder : {"ro", "fresh"}) {
        MakeFolder(S(folder));
        MakeFile(S(folder) + "/x.txt", "new");
        SetMode(S(folder), 0555);
    }
    MakeFolder(D("ro"));
    MakeFile(D("ro/x.txt"), "old");
    SetMode(D("ro"), 0555);
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;  // folder, what was done
    ScriptedCalls calls;
    calls.fchmod = [&](int fd, mode_t mode) {
        const std::lock_guard lock(mutex);
        events.emplace_back(PathOf(fd), "mode " + std::to_string(mode & 0777));
        return ::fchmod(fd, mode);
    };
    calls.openat = [&](int dir, const char* name, int flags, mode_t mode) {
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
            const std::lock_guard lock(mutex);
            events.emplace_back(PathOf(dir), "write");
        }
        return ::openat(dir, name, flags, mode);
    };

    CopyFolders();

    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
    std::vector<std::string> ro;
    std::vector<std::string> fresh;
    for (const auto& [folder, what] : events) {
        if (folder == D("ro")) ro.push_back(what);
        if (folder == D("fresh")) fresh.push_back(what);
    }
    EXPECT_EQ(ro, (std::vector<std::string>{"write", "mode " + std::to_string(0555)}));
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh.front(), "mode " + std::to_string(0555));
}

// ---- ACLs ----

// Runs setfacl with `arguments` on `path`; false where there is no setfacl or the disk keeps
// no ACLs.
bool SetFacl(const std::string& arguments, const std::string& path) {
    const std::string command = "setfacl " + arguments + " '" + path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

constexpr const char* kAccess = "system.posix_acl_access";
constexpr const char* kDefault = "system.posix_acl_default";

// As cp --preserve=mode does: the access ACL of files and folders and a folder's default ACL;
// a copy into a folder whose default ACL would hand it more does not keep what it inherited.
TEST_F(CopyEngineSafetyTest, KeepsAccessAndDefaultAcls) {
    MakeFolder(S("a"));
    MakeFile(S("a/shared.txt"), "shared with nobody", 0600);
    MakeFile(S("a/plain.txt"), "no ACL", 0600);
    MakeFolder(S("b"));
    MakeFile(S("b/plain.txt"), "no ACL either", 0640);
    if (!SetFacl("-m u:nobody:rw", S("a/shared.txt"))) GTEST_SKIP() << "no ACLs here";
    ASSERT_TRUE(SetFacl("-m u:nobody:rx", S("a")));
    ASSERT_TRUE(SetFacl("-d -m u:nobody:rwx", S("a")));
    MakeFolder(D("b"));
    ASSERT_TRUE(SetFacl("-d -m u:nobody:rwx", D("b")));

    CopyFolders();

    for (const char* entry : {"a", "a/shared.txt"}) {
        SCOPED_TRACE(entry);
        EXPECT_NE(Xattr(S(entry), kAccess), "");
        EXPECT_EQ(Xattr(D(entry), kAccess), Xattr(S(entry), kAccess));
    }
    EXPECT_NE(Xattr(S("a"), kDefault), "");
    EXPECT_EQ(Xattr(D("a"), kDefault), Xattr(S("a"), kDefault));
    EXPECT_EQ(Xattr(D("a/plain.txt"), kAccess), "");
    EXPECT_EQ(Xattr(D("b/plain.txt"), kAccess), "") << "the copy kept an inherited ACL";
    EXPECT_EQ(ReadTree(D("a")), ReadTree(S("a")));
    EXPECT_EQ(ReadEntry(D("b/plain.txt")), ReadEntry(S("b/plain.txt")));
}

struct AclCase {
    const char* name;
    mode_t mode;        // before the ACL is set
    const char* acl;    // setfacl -m
    mode_t withAcl;     // what st_mode says with the ACL
    mode_t withoutAcl;  // what the copy may have without it
};

void PrintTo(const AclCase& c, std::ostream* out) { *out << c.name; }

class AclRefusedTest : public CopyEngineSafetyTest,
                       public ::testing::WithParamInterface<AclCase> {};

// Where the destination keeps no ACL, the group bits of st_mode (the ACL's mask) must not be
// handed to the owning group: the copy gets the group's own entry under the mask.
TEST_P(AclRefusedTest, WithoutTheAclTheCopyGrantsNoMoreThanTheSource) {
    const AclCase& c = GetParam();
    MakeFile(S("x.txt"), "guarded", c.mode);
    if (!SetFacl("-m " + std::string(c.acl), S("x.txt"))) GTEST_SKIP() << "no ACLs here";
    ASSERT_EQ(LStat(S("x.txt")).st_mode & 07777, c.withAcl);
    ScriptedCalls calls;
    calls.fsetxattr = [](int, const char*, const void*, std::size_t, int) {
        errno = ENOTSUP;
        return -1;
    };

    CopyFiles();

    EXPECT_EQ(LStat(D("x.txt")).st_mode & 07777, c.withoutAcl);
    EXPECT_EQ(Xattr(D("x.txt"), kAccess), "");
    EXPECT_EQ(ReadFile(D("x.txt")), "guarded");
}

const AclCase kAclCases[] = {
    {"OneUserOnAPrivateFile", 0600, "u:nobody:rw", 0660, 0600},
    {"OneUserBesideAReadingGroup", 0640, "u:nobody:rw", 0660, 0640},
    {"MaskNarrowerThanTheGroup", 0664, "u:nobody:rw,m::r", 0644, 0644},
};

INSTANTIATE_TEST_SUITE_P(Acls, AclRefusedTest, ::testing::ValuesIn(kAclCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Names the destination's disk cannot hold ----

// Rules of an exFAT-like disk, in force while the object lives: letter case folds, ':' and '?'
// are forbidden.
class FoldingDisk {
  public:
    FoldingDisk() : saved_(NameRulesInForce()) {
        rulesAsked = 0;
        NameRules& rules = NameRulesInForce();
        rules.rulesOf = [](int, const std::string&) {
            ++rulesAsked;
            return DiskRules{true, true, "exFAT"};
        };
        rules.nameKey = [](std::string_view name, const DiskRules&) {
            std::string key(name);
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return key;
        };
        rules.forbiddenName = [](std::string_view name,
                                 const DiskRules& disk) -> std::optional<std::string> {
            if (name.find_first_of(":?") == std::string_view::npos) return std::nullopt;
            return "this " + disk.family + " disk forbids a character it holds";
        };
    }
    ~FoldingDisk() { NameRulesInForce() = saved_; }
    FoldingDisk(const FoldingDisk&) = delete;
    FoldingDisk& operator=(const FoldingDisk&) = delete;

    static inline std::atomic<int> rulesAsked{0};

  private:
    NameRules saved_;
};

struct NameCase {
    const char* name;
    std::vector<const char*> files;      // under the source, folders made as needed
    std::vector<const char*> mentioned;  // the failure names these
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class DestinationNameTest : public CopyEngineSafetyTest,
                            public ::testing::WithParamInterface<NameCase> {};

TEST_P(DestinationNameTest, RefusesBeforeWritingAnything) {
    const NameCase& c = GetParam();
    for (const char* file : c.files) {
        const std::string path = S(file);
        for (std::size_t slash = path.find('/', src_.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            if (!Exists(path.substr(0, slash))) MakeFolder(path.substr(0, slash));
        }
        MakeFile(path, file);
    }
    MakeFolder(D("a"));
    const TreeState before = ReadTree(root_);
    const FoldingDisk disk;
    try {
        CopyFolders();
        ADD_FAILURE() << "the copy was made";
    } catch (const Failure& failure) {
        const std::string message = failure.what();
        for (const char* part : c.mentioned) {
            EXPECT_NE(message.find(part), std::string::npos) << message;
        }
    }
    EXPECT_EQ(ReadTree(root_), before);
}

const NameCase kNameCases[] = {
    {"ForbiddenCharacter", {"a/fine.txt", "a/b:c.txt"}, {"b:c.txt", "exFAT"}},
    {"ForbiddenDeepInside", {"a/1.txt", "a/b/c/what?.txt"}, {"what?.txt", "exFAT"}},
    {"ForbiddenFolderName", {"a/x:y/1.txt"}, {"x:y"}},
    {"TwoNamesOneEntry", {"a/Readme.txt", "a/README.txt"}, {"Readme.txt", "README.txt"}},
    {"TwoFolderNamesOneEntry", {"a/Sub/1.txt", "a/sub/2.txt"}, {"Sub", "sub"}},
};

INSTANTIATE_TEST_SUITE_P(Names, DestinationNameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(CopyEngineSafetyTest, AsksTheDisksRulesOncePerDevice) {
    for (int i = 0; i < 20; ++i) {
        MakeFolder(S("f" + std::to_string(i)));
        MakeFile(S("f" + std::to_string(i) + "/Only-One-Spelling.txt"), "x");
    }
    MakeFolder(D("f3"));
    const FoldingDisk disk;

    CopyFolders();

    EXPECT_EQ(FoldingDisk::rulesAsked, 1);
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

// On a disk that folds names, "DATA" is the folder "Data": copying "Data" into it is copying
// a folder into itself.
TEST_F(CopyEngineSafetyTest, DestinationInsideTheSourceSpelledInAnotherCase) {
    MakeFolder(S("Data"));
    MakeFile(S("Data/x.txt"), "x");
    MakeFolder(S("DATA"));
    MakeFolder(S("DATA/inner"));
    const TreeState before = ReadTree(root_);
    const FoldingDisk disk;

    EXPECT_THROW(CopyEntries(
                     CopyKind::Folders, src_, [](std::string_view name) { return name == "Data"; },
                     S("DATA/inner"), true),
                 Failure);
    EXPECT_EQ(ReadTree(root_), before);
}

// Where the disk's rules refuse nothing (as on ext4), every name arrives as it is.
TEST_F(CopyEngineSafetyTest, NamesTheDiskHoldsArriveUnchanged) {
    MakeFolder(S("a"));
    for (const char* name : {"a/b:c.txt", "a/Readme.txt", "a/README.txt", "a/what?.txt"}) {
        MakeFile(S(name), name);
    }

    CopyFolders();

    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

}  // namespace
}  // namespace haldrin::engine
