#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "Entries.h"
#include "TempTree.h"
#include "TreeState.h"
#include "haldrin/base/Failure.h"
#include "haldrin/core/ListingOrder.h"
#include "haldrin/platform/Listing.h"

namespace haldrin::platform {
namespace {

using namespace haldrin::testing;

TEST(ListingLessTest, OrdersByUpperCasedAsciiThenByBytes) {
    // Each pair: the first name comes strictly before the second.
    const std::pair<std::string, std::string> ordered[] = {
        {"a", "B"},          // case does not decide between letters
        {"B", "c"},          //
        {"Z", "_"},          // "_" lies after the upper-case letters
        {"z", "_"},          // and so after the lower-case ones too
        {"1", "A"},          // digits before letters
        {"A", "a"},          // a tie after upper-casing: plain byte order
        {"Ab", "aB"},        //
        {"ab", "abc"},       // a prefix comes first
        {"ABC", "abd"},      //
        {"a10", "a9"},       // no numeric order
        {"z", "あ"},         // ASCII before other characters
        {"報告書", "資料"},  // code-point order for Japanese
        {"資料", "資料2"},   //
    };
    for (const auto& [first, second] : ordered) {
        EXPECT_TRUE(core::ListingLess(first, second)) << first << " < " << second;
        EXPECT_FALSE(core::ListingLess(second, first)) << second << " < " << first;
    }
    for (const char* same : {"", "a", "資料"}) EXPECT_FALSE(core::ListingLess(same, same)) << same;
}

TEST(ListFolderTest, ClassifiesEveryEntryWithoutFollowingLinks) {
    haldrin::testing::TempTree tree;
    const std::string root = tree.path();
    MakeFile(root + "/file.txt", "f", 0640);
    MakeFolder(root + "/Folder");
    MakeLink("file.txt", root + "/link-to-file");
    MakeLink("Folder", root + "/link-to-folder");
    MakeLink("missing", root + "/dangling");
    MakeFifo(root + "/pipe");
    MakeFile(root + "/_under", "u");
    MakeFile(root + "/報告.txt", "j");

    const std::vector<DirEntry> entries = ListFolder(root);

    const std::vector<std::pair<std::string, EntryType>> expected = {
        {"dangling", EntryType::Symlink},
        {"file.txt", EntryType::File},
        {"Folder", EntryType::Folder},
        {"link-to-file", EntryType::Symlink},
        {"link-to-folder", EntryType::Symlink},
        {"pipe", EntryType::Special},
        {"_under", EntryType::File},
        {"報告.txt", EntryType::File},
    };
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, expected[i].first);
        EXPECT_EQ(entries[i].type, expected[i].second) << entries[i].name;
        EXPECT_EQ(entries[i].mode, LStat(root + "/" + entries[i].name).st_mode);
    }
}

TEST(ListFolderTest, FailsForWhatIsNoReadableFolder) {
    haldrin::testing::TempTree tree;
    MakeFile(tree.path("file"), "f");
    MakeLink(tree.path(), tree.path("link"));
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {tree.path("missing"), ENOENT},
        {tree.path("file"), ENOTDIR},
        {tree.path() + std::string(1, '\0') + "/x", EINVAL},
    };
    for (const auto& c : cases) {
        try {
            ListFolder(c.path);
            ADD_FAILURE() << "listed " << c.path;
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code().value(), c.error) << failure.what();
            EXPECT_EQ(failure.path(), c.path);
        }
    }
    // A link to a folder, given as the folder itself, is listed: only entries are lstat'ed.
    EXPECT_EQ(ListFolder(tree.path("link")).size(), 2U);
}

}  // namespace
}  // namespace haldrin::platform
