// How a file's bytes move: the kernel's copy, else sendfile, else reads and writes, each taking
// over where the one before it stopped; a refusal after part of the file went over fails it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "ByteMover.h"
#include "Entries.h"
#include "Flush.h"
#include "Plan.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

std::string Noise(std::size_t size) {
    std::string bytes(size, '\0');
    unsigned seed = 7;
    for (char& byte : bytes) byte = static_cast<char>(seed = seed * 1103515245 + 12345);
    return bytes;
}

// A script for the kernel's copy or for sendfile, counting its calls of each file: the call
// `nth` (counted from 0) and those after it answer `error` (0: none does), or only that one
// `once`; the calls that go through move at most `piece` bytes each (0: as much as asked).
struct Script {
    int error = 0;
    int nth = 0;
    std::size_t piece = 0;
    bool once = false;

    bool Refuses(int call) const { return error != 0 && (once ? call == nth : call >= nth); }
    std::size_t Piece(std::size_t asked) const {
        return piece != 0 ? std::min(asked, piece) : asked;
    }
};

class ByteMoverTest : public ::testing::Test {
  protected:
    ByteMoverTest() {
        calls_.copyFileRange = [this](int in, off_t* inOffset, int out, off_t* outOffset,
                                      std::size_t n) -> ssize_t {
            if (kernel_.Refuses(kernelCalls_++)) {
                errno = kernel_.error;
                return -1;
            }
            return ::copy_file_range(in, inOffset, out, outOffset, kernel_.Piece(n), 0);
        };
        calls_.sendfile = [this](int out, int in, off_t* offset, std::size_t n) -> ssize_t {
            if (sendfile_.Refuses(sendfileCalls_++)) {
                errno = sendfile_.error;
                return -1;
            }
            return ::sendfile(out, in, offset, sendfile_.Piece(n));
        };
    }

    // Copies the file `name` of the tree into "copy of " `name` with `mover`, with the scripts
    // counting afresh.
    void Copy(ByteMover& mover, const std::string& name) {
        kernelCalls_ = 0;
        sendfileCalls_ = 0;
        const UniqueFd in(::open(tree_.path(name).c_str(), O_RDONLY | O_CLOEXEC));
        const UniqueFd out(::open(tree_.path("copy of " + name).c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        struct stat st {};
        struct stat outSt {};
        if (!in || !out || ::fstat(in.get(), &st) != 0 || ::fstat(out.get(), &outSt) != 0) {
            ThrowErrno("open", name);
        }
        mover.Copy(in.get(), st, out.get(), outSt.st_dev, tree_.path(name),
                   tree_.path("copy of " + name));
    }

    TempTree tree_;
    ScriptedCalls calls_;
    Script kernel_;
    Script sendfile_;
    std::atomic<int> kernelCalls_{0};
    std::atomic<int> sendfileCalls_{0};
    Plan plan_;
    WriteBack writeBack_{plan_, WriteBackBy::EachWorker};
};

// Whatever way the bytes take, and wherever one way hands over to the next, the copy is whole.
TEST_F(ByteMoverTest, EachWayTakesOverWhereTheOneBeforeStopped) {
    const struct {
        const char* name;
        Script kernel;
        Script sendfile;
        bool bySendfile;
    } cases[] = {
        {"the kernel's copy", {}, {}, false},
        {"the kernel's copy interrupted", {EINTR, 1, 4096, true}, {}, false},
        {"no kernel's copy between the disks", {EXDEV}, {}, true},
        {"the kernel's copy refused at the start", {EPERM}, {}, true},
        {"the kernel's copy unsupported half-way", {EOPNOTSUPP, 1, 4096}, {}, true},
        {"reads and writes", {EXDEV}, {EINVAL}, true},
        {"sendfile unsupported half-way", {ENOSYS}, {EINVAL, 2, 5000}, true},
        {"sendfile refused at the start", {EINVAL}, {EACCES}, true},
    };
    const std::string bytes = Noise(3 * 1024 * 1024 + 11);
    MakeFile(tree_.path("file"), bytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_ = c.kernel;
        sendfile_ = c.sendfile;
        ByteMover mover(writeBack_);

        ASSERT_NO_THROW(Copy(mover, "file"));
        EXPECT_EQ(ReadFile(tree_.path("copy of file")), bytes);
        EXPECT_EQ(sendfileCalls_ > 0, c.bySendfile);
    }
}

// Once part of the file went over, a refusal is a failure of the copy, not of the way.
TEST_F(ByteMoverTest, ARefusalAfterPartOfTheFileWentOverFailsTheCopy) {
    const struct {
        const char* name;
        Script kernel;
        Script sendfile;
        int error;
    } cases[] = {
        {"the kernel's copy", {EPERM, 1, 4096}, {}, EPERM},
        {"sendfile", {EXDEV}, {EACCES, 1, 4096}, EACCES},
        {"the kernel's copy, with an error no way recovers from", {EIO}, {}, EIO},
    };
    MakeFile(tree_.path("file"), Noise(1024 * 1024));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_ = c.kernel;
        sendfile_ = c.sendfile;
        ByteMover mover(writeBack_);
        try {
            Copy(mover, "file");
            ADD_FAILURE() << "copied";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code().value(), c.error) << failure.what();
            EXPECT_EQ(failure.path(), tree_.path("copy of file"));
        }
    }
}

// Refused as unsupported, the kernel's copy is not asked again between the same two disks by
// the same worker; refused only at the start of a file, it is asked again for the next file,
// which may fall back again although the file before it went over whole.
TEST_F(ByteMoverTest, WhatTheKernelRefusedIsRememberedOnlyWhereItHoldsForTheDisks) {
    MakeFile(tree_.path("one"), Noise(70000));
    MakeFile(tree_.path("two"), Noise(90000));
    {
        ByteMover mover(writeBack_);
        kernel_ = {EXDEV};
        Copy(mover, "one");
        EXPECT_EQ(kernelCalls_, 1);
        Copy(mover, "two");
        EXPECT_EQ(kernelCalls_, 0);
        EXPECT_EQ(ReadFile(tree_.path("copy of two")), ReadFile(tree_.path("two")));
        ByteMover another(writeBack_);
        Copy(another, "two");
        EXPECT_EQ(kernelCalls_, 1) << "another worker asks for itself";
    }
    {
        ByteMover mover(writeBack_);
        kernel_ = {};
        Copy(mover, "one");
        EXPECT_GE(kernelCalls_, 1);
        EXPECT_EQ(sendfileCalls_, 0);
        kernel_ = {EPERM};
        ASSERT_NO_THROW(Copy(mover, "two"));
        EXPECT_EQ(ReadFile(tree_.path("copy of two")), ReadFile(tree_.path("two")));
        Copy(mover, "one");
        EXPECT_EQ(kernelCalls_, 1) << "asked again";
        EXPECT_EQ(ReadFile(tree_.path("copy of one")), ReadFile(tree_.path("one")));
    }
}

// Only the data of a file with holes is copied, by every way, so the holes stay holes.
TEST_F(ByteMoverTest, HolesStayHoles) {
    const std::string path = tree_.path("sparse");
    {
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::pwrite(fd.get(), std::string(8192, 'a').data(), 8192, 0), 8192);
        ASSERT_EQ(::pwrite(fd.get(), std::string(8192, 'b').data(), 8192, 8 << 20), 8192);
        ASSERT_EQ(::ftruncate(fd.get(), 16 << 20), 0);
    }
    if (LStat(path).st_blocks * 512 >= LStat(path).st_size) {
        GTEST_SKIP() << "the temporary folder's file system keeps no holes";
    }
    const struct {
        const char* name;
        Script kernel;
        Script sendfile;
    } cases[] = {
        {"the kernel's copy", {}, {}},
        {"sendfile", {EXDEV}, {}},
        {"reads and writes", {EXDEV}, {EINVAL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_ = c.kernel;
        sendfile_ = c.sendfile;
        ByteMover mover(writeBack_);
        Copy(mover, "sparse");
        const struct stat copy = LStat(tree_.path("copy of sparse"));
        EXPECT_EQ(copy.st_size, 16 << 20);
        EXPECT_LT(copy.st_blocks * 512, copy.st_size);
        EXPECT_EQ(ReadFile(tree_.path("copy of sparse")), ReadFile(path));
    }
}

}  // namespace
}  // namespace haldrin::engine
