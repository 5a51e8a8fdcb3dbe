// Trees deeper than the path limit, and trees of more folders than the run may open files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "CopyEngineSafetyTest.h"
#include "Entries.h"
#include "TreeState.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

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

}  // namespace
}  // namespace haldrin::engine
