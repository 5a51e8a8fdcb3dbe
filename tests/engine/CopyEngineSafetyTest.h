#pragma once

#include <gtest/gtest.h>
#include <linux/limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Entries.h"
#include "TempTree.h"
#include "TreeState.h"
#include "haldrin/engine/CopyEngine.h"

// What the tests of a copy run against other programs, other users and odd disks share: a
// source and a destination folder in a fresh tree, and no temporary left anywhere in it after
// each test.
namespace haldrin::engine {

inline const NameFilter kAll = [](std::string_view) { return true; };

// The path of what the descriptor `fd` has open.
inline std::string PathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link, target.data(), target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return target;
}

class CopyEngineSafetyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        haldrin::testing::SetMode(root_, 0755);
        haldrin::testing::MakeFolder(src_);
        haldrin::testing::MakeFolder(dst_);
    }
    void TearDown() override {
        EXPECT_EQ(haldrin::testing::LeftoverTemps(root_), std::vector<std::string>{});
    }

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

}  // namespace haldrin::engine
