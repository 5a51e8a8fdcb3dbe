#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempTree.h"
#include "TreeState.h"
#include "haldrin/base/Failure.h"
#include "haldrin/platform/StdFileSystem.h"

namespace haldrin::platform {
namespace {

using namespace haldrin::platform_tests;

std::vector<std::string> Names(const core::ItemList& items) {
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item->Name());
    return names;
}

TEST(StdFileSystemTest, FoldersYieldRealFoldersAndFilesEverythingElse) {
    haldrin::testing::TempTree tree;
    const std::string root = tree.path();
    MakeFolder(root + "/b");
    MakeFolder(root + "/A");
    MakeFile(root + "/z.txt", "z");
    MakeFile(root + "/noext", "n");
    MakeLink("b", root + "/link-to-folder");
    StdFileSystem files;

    const auto folder = files.GetFolder(root);

    EXPECT_EQ(Names(folder->SubFolders()), (std::vector<std::string>{"A", "b"}));
    EXPECT_EQ(Names(folder->Files()),
              (std::vector<std::string>{"link-to-folder", "noext", "z.txt"}));
}

TEST(StdFileSystemTest, GetFolderFailsForWhatIsNoFolder) {
    haldrin::testing::TempTree tree;
    MakeFile(tree.path("file"), "f");
    StdFileSystem files;
    for (const std::string& path :
         {tree.path("missing"), tree.path("file"), tree.path() + std::string(1, '\0')}) {
        EXPECT_THROW(files.GetFolder(path), Failure) << path;
    }
}

// The run's patterns when the application folder has no subfolder: "app/" + "/*".
TEST(StdFileSystemTest, CopiesThroughPatternsWithADoubledSeparator) {
    haldrin::testing::TempTree tree;
    const std::string app = tree.path("app");
    MakeFolder(app);
    MakeFolder(app + "/資料");
    MakeFile(app + "/資料/報告書.txt", "報告", 0640);
    MakeFile(app + "/fname.txt", "/dest/\r\n");
    MakeFolder(tree.path("dest"));
    StdFileSystem files({.threads = 2});

    files.CopyFolder(app + "/" + "/*", tree.path("dest") + "/", true);
    files.CopyFile(app + "/" + "/*.*", tree.path("dest") + "/", true);

    EXPECT_EQ(ReadTree(tree.path("dest")), ReadTree(app));
}

}  // namespace
}  // namespace haldrin::platform
