// Disks that refuse what they cannot hold: modes and times (dropped for that disk, or failing the
// run), a rename onto a taken name (fusefat), and the kernel's copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "CopyEngineSafetyTest.h"
#include "Entries.h"
#include "ScopedUmask.h"
#include "ScriptedCalls.h"
#include "TreeState.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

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

}  // namespace
}  // namespace haldrin::engine
