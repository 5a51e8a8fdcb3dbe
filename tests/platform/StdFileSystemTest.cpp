/*
 * Checks listing, copying, comparing folders and planning a copy on real temporary trees. A copy
 * is made in two calls, one for the folders with what they hold and one for the files directly in
 * the source. PrepareCopy may come first: it looks at the source for the kinds named, refuses what
 * could not be copied, and keeps a plan that the matching Copy calls then use up. The planning
 * tests change the source or the destination between these calls, so that the result tells whether
 * a call used the plan or looked afresh.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "Entries.h"
#include "TempTree.h"
#include "TreeState.h"
#include "haldrin/base/Failure.h"
#include "haldrin/platform/StdFileSystem.h"

namespace haldrin::platform {
namespace {

using namespace haldrin::testing;

using core::EntryKind;

TEST(StdFileSystemTest, ListsRealFoldersAsFoldersAndEverythingElseAsFiles) {
    haldrin::testing::TempTree tree;
    const std::string root = tree.path();
    MakeFolder(root + "/b");
    MakeFolder(root + "/A");
    MakeFile(root + "/z.txt", "z");
    MakeFile(root + "/noext", "n");
    // The link points to a folder yet must be listed among the files: entries are judged by what
    // they are, not by what they lead to.
    MakeLink("b", root + "/link-to-folder");
    StdFileSystem files;

    const core::Listing listing = files.List(root);

    // The entries were made in another order than expected here, b before A and z.txt before
    // noext, so the order comes from the listing.
    EXPECT_EQ(listing.Folders, (std::vector<std::string>{"A", "b"}));
    EXPECT_EQ(listing.Files, (std::vector<std::string>{"link-to-folder", "noext", "z.txt"}));
}

TEST(StdFileSystemTest, ListFailsForWhatIsNoFolder) {
    haldrin::testing::TempTree tree;
    MakeFile(tree.path("file"), "f");
    StdFileSystem files;
    // The last path, cut at its NUL byte, would name the temporary folder, which exists and could
    // be listed.
    for (const std::string& path :
         {tree.path("missing"), tree.path("file"), tree.path() + std::string(1, '\0')}) {
        EXPECT_THROW(files.List(path), Failure) << path;
    }
}

// The run's source when the application folder has no subfolder: "app" + "/" + "".
TEST(StdFileSystemTest, CopiesFromASourceSpelledWithATrailingSeparator) {
    haldrin::testing::TempTree tree;
    const std::string app = tree.path("app");
    MakeFolder(app);
    MakeFolder(app + "/資料");
    MakeFile(app + "/資料/報告書.txt", "報告", 0640);
    MakeFile(app + "/fname.txt", "/dest/\r\n");
    MakeFolder(tree.path("dest"));
    StdFileSystem files({.threads = 2});

    // The first call brings 資料 with the report inside it, the second only fname.txt; together they
    // must give the whole source tree.
    files.Copy(EntryKind::Folders, app + "/", tree.path("dest") + "/", true);
    files.Copy(EntryKind::Files, app + "/", tree.path("dest") + "/", true);

    EXPECT_EQ(ReadTree(tree.path("dest")), ReadTree(app));
}

// Two spellings and whether they name one folder. "$T" stands for the temporary folder, which
// holds the folders app/sub, app-2 and other, the file "file", and "link", a symbolic link to app.
struct SameFolderCase {
    const char* name;
    std::string a;
    std::string b;
    bool same;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print the parameter,
// so it has to stay in the namespace of SameFolderCase.
void PrintTo(const SameFolderCase& c, std::ostream* out) {
    *out << c.name << ": " << c.a << " and " << c.b;
}

const SameFolderCase kSameFolderCases[] = {
    {"the same spelling", "$T/app", "$T/app", true},
    {"a trailing separator", "$T/app/", "$T/app", true},
    {"a doubled separator", "$T/app//", "$T/app", true},
    {"a dot", "$T/app/.", "$T/app/", true},
    {"down and back up", "$T/app/sub/..", "$T/app", true},
    {"a symbolic link to the folder", "$T/link/", "$T/app", true},
    {"the other way round", "$T/app", "$T/link", true},
    {"different folders", "$T/app", "$T/other", false},
    {"a folder inside the other", "$T/app/sub", "$T/app", false},
    {"the other inside the folder", "$T/app", "$T/app/sub", false},
    {"a name that only starts the same", "$T/app-2", "$T/app", false},
    {"a file compared with itself", "$T/file", "$T/file", false},
};

class IsSameFolderTest : public ::testing::TestWithParam<SameFolderCase> {
  protected:
    // Runs anew for each row, as GoogleTest builds a fixture object for every test. app/sub has to
    // exist for "$T/app/sub/..", since the system resolves ".." by walking through the folder.
    IsSameFolderTest() {
        tree.folder("app/sub");
        tree.folder("app-2");
        tree.folder("other");
        tree.file("file", "f");
        std::filesystem::create_directory_symlink(tree.path("app"), tree.path("link"));
    }
    // Replaces the first two characters without looking at them, so every spelling in the table
    // must begin with "$T". With a temporary folder /tmp/t, "$T/app//" becomes "/tmp/t/app//".
    std::string expand(std::string s) const { return s.replace(0, 2, tree.path()); }

    haldrin::testing::TempTree tree;
};

TEST_P(IsSameFolderTest, ComparesTheFoldersNotTheirSpelling) {
    const SameFolderCase& c = GetParam();
    StdFileSystem files;
    // For the row with a file on both sides the answer is false, not a failure: the path exists
    // but is no folder.
    EXPECT_EQ(files.IsSameFolder(expand(c.a), expand(c.b)), c.same);
}

INSTANTIATE_TEST_SUITE_P(Spellings, IsSameFolderTest, ::testing::ValuesIn(kSameFolderCases),
                         [](const auto& row) {
                             std::string name;
                             for (const char* p = row.param.name; *p != '\0'; ++p) {
                                 // Test names may hold only letters, digits and underscores, and
                                 // must differ within the suite: "a dot" becomes "a_dot". The cast
                                 // is needed because isalnum is undefined for negative char
                                 // values.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST(StdFileSystemTest, IsSameFolderFailsWhenEitherNamesNothing) {
    haldrin::testing::TempTree tree;
    tree.folder("app");
    StdFileSystem files;
    const std::string app = tree.path("app");
    const std::string missing = tree.path("missing");
    // Cut at the NUL byte this would be app itself, and the comparison would wrongly answer true.
    const std::string withNul = app + std::string(1, '\0');
    for (const auto& [a, b] : {std::pair{missing, app}, std::pair{app, missing},
                               std::pair{withNul, app}, std::pair{app, withNul}}) {
        EXPECT_THROW(files.IsSameFolder(a, b), Failure) << a << " and " << b;
    }
    try {
        // Asked once more to look into the failure: it must name the path that is missing, here
        // the second argument, not simply the first one given.
        files.IsSameFolder(app, missing);
        ADD_FAILURE() << "no failure for " << missing;
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.path(), missing);
        EXPECT_EQ(failure.code(), std::errc::no_such_file_or_directory);
    }
}

// The plan made before the copy calls serves the calls with its own arguments; others plan alone.
TEST(StdFileSystemTest, PrepareCopyPlansTheCallsThatFollowWithItsArguments) {
    haldrin::testing::TempTree tree;
    const std::string src = tree.path("src");
    const std::string other = tree.path("other");
    const std::string dst = tree.path("dst");
    MakeFolder(src);
    MakeFolder(src + "/doc");
    MakeFile(src + "/doc/x.txt", "x");
    MakeFile(src + "/a.txt", "a");
    MakeFolder(other);
    MakeFile(other + "/b.txt", "b");
    MakeFolder(dst);
    StdFileSystem files;

    files.PrepareCopy(src, dst, true, {.Folders = true, .Files = true});
    // Made after the plan, this file shows who listed the source: a call that planned afresh would
    // copy it.
    MakeFile(src + "/late.txt", "listed after the plan");
    files.Copy(EntryKind::Folders, src, dst, true);
    files.Copy(EntryKind::Files, other, dst, true);  // not the planned call: plans on its own
    // Still served by the plan, although another files call came in between; that call must
    // neither use the plan nor drop it.
    files.Copy(EntryKind::Files, src, dst, true);

    EXPECT_EQ(DescribeTree(dst), "a.txt=a\nb.txt=b\ndoc/\ndoc/x.txt=x\n")
        << "the planned files, and no file that came after the plan";
}

TEST(StdFileSystemTest, PrepareCopyRefusesWhatTheFilesCallWouldBeforeTheFoldersAreCopied) {
    haldrin::testing::TempTree tree;
    const std::string src = tree.path("src");
    const std::string dst = tree.path("dst");
    MakeFolder(src);
    MakeFolder(src + "/doc");
    MakeFile(src + "/doc/x.txt", "x");
    // The FIFO lies directly in the source, so only the files call would meet it. Without a plan
    // for both kinds, doc would already be copied by then.
    MakeFifo(src + "/z.fifo");
    MakeFolder(dst);
    StdFileSystem files;

    EXPECT_THROW(files.PrepareCopy(src, dst, true, {.Folders = true, .Files = true}), Failure);
    EXPECT_EQ(DescribeTree(dst), "");
}

// Only the kinds the run will copy are planned: what only an unplanned kind holds is not refused.
TEST(StdFileSystemTest, PrepareCopyLooksOnlyAtTheKindsToBeCopied) {
    struct Case {
        const char* name;
        core::CopyKinds kinds;
        bool refused;
    };
    const Case cases[] = {
        {"folders and files", {.Folders = true, .Files = true}, true},
        {"folders", {.Folders = true}, true},
        {"files", {.Files = true}, false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        haldrin::testing::TempTree tree;
        const std::string src = tree.path("src");
        const std::string dst = tree.path("dst");
        MakeFolder(src);
        MakeFolder(src + "/doc");
        // Inside doc the FIFO is reached only through the folders. With .Files alone just a.txt is
        // looked at, and the plan is accepted.
        MakeFifo(src + "/doc/z.fifo");
        MakeFile(src + "/a.txt", "a");
        MakeFolder(dst);
        StdFileSystem files;

        if (c.refused) {
            EXPECT_THROW(files.PrepareCopy(src, dst, true, c.kinds), Failure);
        } else {
            EXPECT_NO_THROW(files.PrepareCopy(src, dst, true, c.kinds));
        }
        // Planning writes nothing to the destination, whether it is accepted or refused.
        EXPECT_EQ(DescribeTree(dst), "");
    }
}

// A plan serves each of its kinds once: a later call, and every call after a planned one
// failed, looks at the source afresh.
TEST(StdFileSystemTest, APlanIsLetGoOnceUsedOrFailed) {
    haldrin::testing::TempTree tree;
    const std::string src = tree.path("src");
    const std::string dst = tree.path("dst");
    MakeFolder(src);
    MakeFolder(src + "/doc");
    MakeFile(src + "/doc/x.txt", "x");
    MakeFile(src + "/a.txt", "a");
    MakeFolder(dst);
    StdFileSystem files;

    files.PrepareCopy(src, dst, true, {.Folders = true, .Files = true});
    files.Copy(EntryKind::Folders, src, dst, true);
    files.Copy(EntryKind::Files, src, dst, true);
    MakeFile(src + "/late.txt", "after the plan was used");
    // The files part of the plan was used up by the call before, so this one lists the source
    // again and finds late.txt.
    files.Copy(EntryKind::Files, src, dst, true);
    EXPECT_EQ(DescribeTree(dst), "a.txt=a\ndoc/\ndoc/x.txt=x\nlate.txt=after the plan was used\n");

    // The planned destination is swapped for another folder before the folders are copied.
    files.PrepareCopy(src, dst, true, {.Folders = true, .Files = true});
    // The planned folder lives on under another name while its old path soon names a new, empty
    // one. The arguments of the next call are the same strings, so only the folder itself can tell
    // the difference.
    std::filesystem::rename(dst, tree.path("moved"));
    MakeFolder(dst);
    EXPECT_THROW(files.Copy(EntryKind::Folders, src, dst, true), Failure);
    EXPECT_EQ(DescribeTree(dst), "");
    // The files part of the plan was never used, but it went with the failed folders call. This
    // call therefore succeeds on a fresh look, and doc is absent because only the folders call
    // would bring it.
    files.Copy(EntryKind::Files, src, dst, true);
    EXPECT_EQ(DescribeTree(dst), "a.txt=a\nlate.txt=after the plan was used\n")
        << "the files' call planned on its own, into the folder the path now names";
}

}  // namespace
}  // namespace haldrin::platform
