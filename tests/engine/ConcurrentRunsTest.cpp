// A copy run against what others do meanwhile: another user swapping a destination folder for a
// link or a folder of theirs, a second run into the same destination, and a source file that
// changes while it is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "CopyEngineSafetyTest.h"
#include "Entries.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "TreeState.h"
#include "haldrin/base/Failure.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

// Whether the open folder `fd` is the folder at `path`.
bool IsFolder(int fd, const std::string& path) {
    struct stat a {};
    struct stat b {};
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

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

}  // namespace
}  // namespace haldrin::engine
