/*
 * Runs the copy engine on small trees built in temporary folders and compares what it leaves
 * behind with the source, entry by entry. Tests build a source, give it distinct times, read the
 * expected state, copy through a folder-and-wildcard helper, then read both sides again. The
 * shared fixture supplies the two folders and, after each test, checks for leftover temporaries
 * and surviving worker threads. Parameterized suites repeat the core cases over worker counts and
 * both ways of creating files, and a table lists the copies that must be refused. Cases needing
 * resource limits or another account run the copy in a child process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ChildProcess.h"
#include "Entries.h"
#include "ScopedUmask.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "TreeState.h"
#include "Wildcard.h"
#include "haldrin/base/Failure.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

// The tests name what to copy as "folder/wildcard", as a copy run's file-system object does.
void CopyMatching(CopyKind kind, const std::string& pattern, const std::string& destination,
                  bool overwrite, const CopyOptions& options = {}) {
    const std::size_t slash = pattern.rfind('/');
    const std::string folder = slash == 0 ? std::string("/") : pattern.substr(0, slash);
    // A pattern that ends in a slash leaves an empty wildcard; the PatternWithoutName case expects
    // the engine to refuse that.
    const std::string wildcard = pattern.substr(slash + 1);
    // The filter refers to the local `wildcard`, so it must not be called once this function has
    // returned.
    CopyEntries(
        kind, folder,
        [&wildcard](std::string_view name) { return MatchesWildcard(wildcard, name); }, destination,
        overwrite, options);
}

// Pins down the matcher that the copy tests lean on, so that a wrong match shows up here and not
// as a puzzling copy result.
TEST(MatchesWildcardTest, WildcardsMatchAsTheTestsPatternsExpect) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // The rows fix the less obvious rules: "*.*" also takes names without a full stop, matching is
    // case-sensitive, "?" takes one character even at the end, and the two letters of "a*a" need
    // two separate characters, so "a" alone fails.
    const Case cases[] = {
        {"*", "anything.txt", true}, {"*", ".hidden", true},
        {"*", "資料", true},         {"*.*", "no-full-stop", true},
        {"*.*", "a.b", true},        {"*.*", ".hidden", true},
        {"*.txt", "a.txt", true},    {"*.txt", "a.txt.bak", false},
        {"*.txt", "A.TXT", false},   {"a?c", "abc", true},
        {"a?c", "ac", false},        {"?", "b", true},
        {"?", "bc", false},          {"a*a", "aa", true},
        {"a*a", "a", false},         {"*b*", "abc", true},
        {"報*", "報告書.txt", true}, {"exact", "exact", true},
        {"exact", "exactly", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchesWildcard(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
    }
}

// Replaces every "{src}", "{dst}" and "{root}" in `text`.
std::string Expand(std::string text, const std::string& root) {
    // The words stand for the same layout that the fixture builds: "src" and "dst" side by side
    // under the root.
    const std::map<std::string, std::string> words = {
        {"{src}", root + "/src"}, {"{dst}", root + "/dst"}, {"{root}", root}};
    for (const auto& [word, value] : words) {
        // The search goes on behind the inserted value, so a value that happened to contain its
        // own word could not make this loop endless. With the root "/t", "{dst}/../src/a/b/."
        // becomes "/t/dst/../src/a/b/.".
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
            text.replace(at, word.size(), value);
            at += value.size();
        }
    }
    return text;
}

// Base of the other fixtures here. A derived SetUp must call this one first, because it makes the
// two folders and records the thread count that TearDown compares with.
class CopyEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeFolder(src_);
        MakeFolder(dst_);
        threadsBefore_ = ThreadCount();
    }

    // Runs after the test body, so a test that leaves a temporary or a running worker behind fails
    // even if its own checks passed.
    void TearDown() override {
        EXPECT_EQ(LeftoverTemps(root_), std::vector<std::string>{});
        EXPECT_EQ(ThreadCount(), threadsBefore_) << "a copy worker outlived its call";
    }

    std::string S(const std::string& relative) const { return src_ + "/" + relative; }
    std::string D(const std::string& relative) const { return dst_ + "/" + relative; }

    // The calls a copy run makes, with the machine's worker count.
    void CopyFolders() const { CopyMatching(CopyKind::Folders, src_ + "/*", dst_, true); }
    // "*.*" matches every name here, with or without a full stop; restricting the run to files and
    // links is the job of the kind, not of the pattern.
    void CopyFiles() const { CopyMatching(CopyKind::Files, src_ + "/*.*", dst_, true); }

    // Must stay the first member: members are initialized in the order of declaration, and the
    // three paths below are asked from it.
    haldrin::testing::TempTree tree_;
    const std::string root_ = tree_.path();
    const std::string src_ = tree_.path("src");
    const std::string dst_ = tree_.path("dst");
    int threadsBefore_ = 0;
};

// Gives every entry under `root` its own modification time, with nanoseconds.
void StampTimes(const std::string& root) {
    // Steps of 3601 seconds keep the times distinct. The nanoseconds follow from the seconds:
    // 1'500'000'000 gives 7, the next entry at 1'500'003'601 gives 601'007. The result stays below
    // a million, well within the valid range, and is not zero, so a copy that drops the
    // nanoseconds is noticed.
    long long second = 1'500'000'000;
    // Call this after the tree is complete: adding or removing an entry later would change the
    // time of the folder that holds it.
    for (const auto& [relative, entry] : ReadTree(root)) {
        SetTime(root + "/" + relative, second, (second % 1000) * 1000 + 7);
        second += 3601;
    }
}

// Nested folders, Japanese names, a read-only folder, files without a full stop, links to
// files and folders, enough files to keep several workers busy, and set times throughout.
void BuildSampleTree(const std::string& src) {
    MakeFolder(src + "/資料");
    MakeFile(src + "/資料/報告書.txt", "報告\r\n二行目\r\n", 0640);
    MakeFolder(src + "/資料/サブ");
    MakeFolder(src + "/資料/サブ/深い");
    // The length of 11 is given because the data begins with a zero byte, at which a plain C
    // string would end.
    MakeFile(src + "/資料/サブ/深い/data.bin", std::string("\0\x01\xff binary\n", 11), 0600);
    // An empty folder has no file that could cause it to be made, so it shows that folders are
    // copied for their own sake.
    MakeFolder(src + "/資料/空", 0750);
    MakeFolder(src + "/tools");
    MakeFile(src + "/tools/run.sh", "#!/bin/sh\necho hi\n", 0755);
    MakeFile(src + "/tools/readonly.txt", "fixed", 0444);
    MakeLink("../資料/報告書.txt", src + "/tools/report-link");
    MakeFolder(src + "/locked");
    MakeFile(src + "/locked/inside.txt", "behind a read-only folder");
    // The mode comes after the file inside, since an ordinary user could not create a file in a
    // folder without write permission.
    SetMode(src + "/locked", 0555);
    MakeFolder(src + "/many");
    for (int i = 0; i < 60; ++i) {
        // Sizes and contents vary with the number, so mixed-up files are noticed: f0 holds 100
        // times 'a', f59 holds 2283 times 'h'.
        MakeFile(
            src + "/many/f" + std::to_string(i),
            std::string(static_cast<std::size_t>(100 + i * 37), static_cast<char>('a' + i % 26)));
    }
    MakeFile(src + "/top.txt", "top level", 0644);
    MakeFile(src + "/noext", "no full stop in the name", 0600);
    // A top-level link to a folder. It belongs to the files run, not the folders run, as the table
    // in EachKindCopiesOnlyWhatItsPatternMatches expects.
    MakeLink("tools", src + "/top-link");
    // Last, because each entry made above changed the time of its folder.
    StampTimes(src);
}

// The entries of `tree` that lie in one of the top-level `names`.
TreeState Only(const TreeState& tree, const std::set<std::string>& names) {
    TreeState kept;
    for (const auto& [relative, entry] : tree) {
        // Compares the whole first path component: "tools/run.sh" is judged by "tools", while
        // "top.txt", having no slash, is judged by its full name.
        if (names.count(relative.substr(0, relative.find('/'))) != 0) kept[relative] = entry;
    }
    return kept;
}

// Worker count, and whether every file goes under a temporary name (the way taken on file
// systems without nameless files).
using Route = std::tuple<unsigned, bool>;

// Joins the folder fixture with a route, so that a test body is written once and run for each
// combination of the suite instantiated below.
class CopyEngineRouteTest : public CopyEngineTest, public ::testing::WithParamInterface<Route> {
  protected:
    // The braces fill the options by position, worker count first and named temporaries second,
    // the same order as in Route.
    CopyOptions Options() const { return {std::get<0>(GetParam()), std::get<1>(GetParam())}; }
};

// Whether every file goes under a temporary name, for cases of one file.
class CopyEngineTempTest : public CopyEngineTest, public ::testing::WithParamInterface<bool> {
  protected:
    // Sets just the one field and leaves the others, the worker count among them, at their
    // defaults.
    CopyOptions Options() const { return {.namedTemporaries = GetParam()}; }
};

TEST_P(CopyEngineRouteTest, FoldersThenFilesReproduceTheWholeSource) {
    BuildSampleTree(src_);
    // Read before copying, so that the last check can show that the source itself came through
    // unchanged, modes and times included.
    const TreeState source = ReadTree(src_);

    // Both runs are needed: the folders run takes the top-level folders with their contents, the
    // files run the top-level files and links.
    CopyMatching(CopyKind::Folders, src_ + "/*", dst_, true, Options());
    CopyMatching(CopyKind::Files, src_ + "/*.*", dst_, true, Options());

    EXPECT_EQ(ReadTree(dst_), source);
    EXPECT_EQ(ReadTree(src_), source);
}

// Whatever the process's umask, every file arrives with exactly the source's bits: none taken
// away by the umask, none left over from how the file was made.
TEST_P(CopyEngineTempTest, EveryFileGetsTheSourcesBitsWhateverTheUmask) {
    // Includes modes without owner write permission and ones with the set-user-ID, set-group-ID
    // and sticky bits, which are easily lost when ownership or contents change after the mode was
    // set.
    const mode_t modes[] = {0644, 0666, 0755, 0600, 0400, 0777, 04755, 02750, 01777};
    for (std::size_t i = 0; i < std::size(modes); ++i) {
        MakeFile(S("file" + std::to_string(i) + ".txt"), "bits", modes[i]);
    }
    const TreeState source = ReadTree(src_);
    // A umask only takes bits away at creation: under 0277 a file asked for with 0600 starts as
    // 0400. The source's bits can therefore come out right only if the mode is set explicitly
    // afterwards.
    for (const mode_t mask : {00U, 022U, 077U, 0277U}) {
        char name[16];
        std::snprintf(name, sizeof name, "umask%04o", mask);
        SCOPED_TRACE(name);
        const std::string destination = D(name);
        // Made before the umask changes, so the destination folder is usable under each mask.
        MakeFolder(destination);
        {
            // The inner block puts the old umask back before the result is read, so the mask
            // covers the copy alone.
            const ScopedUmask scoped(mask);
            CopyMatching(CopyKind::Files, src_ + "/*.*", destination, true, Options());
        }
        EXPECT_EQ(ReadTree(destination), source);
    }
}

// Whatever stands under the file's name at the destination is replaced by a copy of the file;
// nothing it points to or shares its data with is touched.
TEST_P(CopyEngineTempTest, ReplacesWhateverStandsAtTheDestinationWithoutWritingThroughIt) {
    struct Case {
        const char* name;
        void (*make)(const std::string& at, const std::string& outside);
    };
    const Case cases[] = {
        {"a file with other bytes",
         [](const std::string& at, const std::string&) {
             // The old contents are the longer ones, so writing over them in place without cutting
             // the file would leave a visible tail.
             MakeFile(at, "older contents, longer than the new ones", 0600);
         }},
        {"a read-only file",
         [](const std::string& at, const std::string&) { MakeFile(at, "old", 0444); }},
        {"a link to a file outside",
         [](const std::string& at, const std::string& outside) {
             MakeFile(outside, "outside");
             // Opening the destination name for writing would follow this link and change the file
             // outside.
             MakeLink(outside, at);
         }},
        {"a hard link of a file outside",
         [](const std::string& at, const std::string& outside) {
             MakeFile(outside, "outside");
             // Both names share one inode, so truncating or writing the destination in place would
             // also change the file outside. A failed assertion leaves this lambda only, not the
             // test.
             ASSERT_EQ(::link(outside.c_str(), at.c_str()), 0);
         }},
        {"a dangling link",
         [](const std::string& at, const std::string& outside) { MakeLink(outside, at); }},
        {"a FIFO", [](const std::string& at, const std::string&) { MakeFifo(at); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        haldrin::testing::TempTree fresh;
        const std::string source = fresh.path("x.txt");
        const std::string destination = fresh.path("dst");
        const std::string outside = fresh.path("outside.txt");
        MakeFile(source, "the new bytes", 0640);
        SetTime(source, 1'234'567'890, 123'456'789);
        MakeFolder(destination);
        c.make(destination + "/x.txt", outside);
        // Two of the setups rely on a file outside and the dangling link relies on its absence, so
        // the state is noted rather than assumed.
        const bool outsideExisted = Exists(outside);

        // "x*" keeps "outside.txt", which lies in the same folder, out of the copy.
        CopyMatching(CopyKind::Files, fresh.path() + "/x*", destination, true, Options());

        EXPECT_EQ(ReadEntry(destination + "/x.txt"), ReadEntry(source));
        EXPECT_EQ(Exists(outside), outsideExisted);
        if (outsideExisted) {
            EXPECT_EQ(ReadFile(outside), "outside");
        }
        EXPECT_EQ(LeftoverTemps(fresh.path()), std::vector<std::string>{});
    }
}

// A write that fails half-way through a file (here: past the size limit of the process) leaves
// the file it was to replace whole and no part of the new one anywhere.
TEST_P(CopyEngineTempTest, WriteFailingHalfWayThroughAFileLeavesTheOldOneWhole) {
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string noise(1024 * 1024, '\0');
    for (char& byte : noise) byte = static_cast<char>(random());
    MakeFile(S("big.bin"), noise);
    MakeFile(D("big.bin"), "the old version, to be kept whole");
    const EntryState old = ReadEntry(D("big.bin"));
    // Holds the contents, mode and time of the old file together with the list of names, so both a
    // damaged old file and a stray new one would show.
    const TreeState before = ReadTree(dst_);

    // The limit is a quarter of the 1 MiB file, so the copy starts well and fails on the way. It
    // applies to the child process; the parent stays free to write and then inspects the tree that
    // the child left.
    const ChildOutcome outcome = RunInChild({.fileSizeLimit = 256 * 1024}, [&] {
        CopyMatching(CopyKind::Files, src_ + "/*.*", dst_, true, Options());
    });

    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, EFBIG) << outcome.message;
    EXPECT_NE(outcome.message.find("big.bin"), std::string::npos) << outcome.message;
    EXPECT_EQ(ReadTree(dst_), before);
}

// Three worker counts times two ways of making files give six runs. The count 0 asks for the
// engine's default.
INSTANTIATE_TEST_SUITE_P(Routes, CopyEngineRouteTest,
                         ::testing::Combine(::testing::Values(1U, 4U, 0U), ::testing::Bool()),
                         [](const auto& row) {
                             // Test names must be unique and plain alphanumeric, hence names such
                             // as "4ThreadsNamed" and "DefaultThreadsNameless".
                             const unsigned threads = std::get<0>(row.param);
                             return (threads == 0 ? std::string("DefaultThreads")
                                                  : std::to_string(threads) + "Threads") +
                                    (std::get<1>(row.param) ? "Named" : "Nameless");
                         });

INSTANTIATE_TEST_SUITE_P(Routes, CopyEngineTempTest, ::testing::Bool(), [](const auto& row) {
    return std::string(row.param ? "Named" : "Nameless");
});

TEST_F(CopyEngineTest, EachKindCopiesOnlyWhatItsPatternMatches) {
    struct Case {
        CopyKind kind;
        const char* pattern;
        std::set<std::string> copied;
    };
    // The sample's "top-link" points to a folder, yet "*" for folders leaves it out and "*.*" for
    // files takes it: a link counts as itself, not as its target. "t*" for folders likewise passes
    // over "top.txt" and "top-link".
    const Case cases[] = {
        {CopyKind::Folders, "*", {"locked", "many", "tools", "資料"}},
        {CopyKind::Folders, "t*", {"tools"}},
        {CopyKind::Files, "*.*", {"noext", "top-link", "top.txt"}},
        {CopyKind::Files, "*.txt", {"top.txt"}},
    };
    BuildSampleTree(src_);
    const TreeState source = ReadTree(src_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        haldrin::testing::TempTree fresh;
        // Copies straight into the new tree's root, so the tree read back holds nothing but the
        // copy.
        CopyMatching(c.kind, src_ + "/" + c.pattern, fresh.path(), true);
        EXPECT_EQ(ReadTree(fresh.path()), Only(source, c.copied));
        EXPECT_EQ(LeftoverTemps(fresh.path()), std::vector<std::string>{});
    }
}

TEST_F(CopyEngineTest, MergesIntoExistingFoldersAndKeepsWhatTheSourceLacks) {
    MakeFolder(S("資料"));
    MakeFile(S("資料/報告書.txt"), "new report", 0640);
    MakeFolder(S("資料/sub"));
    MakeFile(S("資料/sub/a.txt"), "a");
    StampTimes(src_);
    // The mode differs from the source's on purpose: merging must still give an existing folder
    // the source's mode and time.
    MakeFolder(D("資料"), 0700);
    MakeFile(D("資料/報告書.txt"), "the old report, longer than the new", 0600);
    MakeFile(D("資料/only-here.txt"), "keep me");
    MakeFolder(D("資料/sub"));
    MakeFile(D("資料/sub/b.txt"), "b");
    MakeFile(D("extra.txt"), "keep me too");

    CopyFolders();

    // Folders are compared as well as files. Since filling a folder changes its time, this holds
    // only if folder times are set after their contents are in place.
    for (const char* copied : {"資料", "資料/報告書.txt", "資料/sub", "資料/sub/a.txt"}) {
        EXPECT_EQ(ReadEntry(D(copied)), ReadEntry(S(copied))) << copied;
    }
    EXPECT_EQ(ReadFile(D("資料/only-here.txt")), "keep me");
    EXPECT_EQ(ReadFile(D("資料/sub/b.txt")), "b");
    EXPECT_EQ(ReadFile(D("extra.txt")), "keep me too");
}

TEST_F(CopyEngineTest, CopiesLinksAsLinksWithoutFollowingThem) {
    MakeFolder(S("links"));
    // These two links point at each other, and "up" and "self" below lead back into the tree, so a
    // walk that followed links would fail or go round in circles.
    MakeLink("loop-b", S("links/loop-a"));
    MakeLink("loop-a", S("links/loop-b"));
    MakeLink("..", S("links/up"));
    MakeLink(".", S("links/self"));
    MakeLink("/etc", S("links/absolute"));
    MakeLink("no/such/thing", S("links/dangling"));
    MakeLink("../real", S("links/to-folder"));
    MakeLink(std::string(200, 'n'), S("links/long-target"));
    MakeFolder(S("real"));
    MakeFile(S("real/file.txt"), "real");
    // Existing entries of those names: a link elsewhere and a plain file.
    MakeFolder(D("links"));
    // The source has a link of this name with another target, so an existing link must be replaced
    // rather than kept or followed.
    MakeLink("elsewhere", D("links/up"));
    MakeFile(D("links/absolute"), "a file where a link goes");
    StampTimes(src_);

    CopyFolders();

    // The source had no extra entries to lack, so equality of the whole trees also shows that the
    // two older entries are gone.
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

TEST_F(CopyEngineTest, CopiesATreeDeeperThanTheOpenFileLimit) {
    std::string folder = S("deep");
    MakeFolder(folder);
    // 80 levels against a limit of 32 open files: a walk that kept one descriptor open per level
    // would run out less than half-way down.
    for (int level = 0; level < 80; ++level) {
        folder += "/d";
        MakeFolder(folder);
    }
    MakeFile(folder + "/bottom.txt", "bottom");
    StampTimes(src_);

    // Lowering the limit in a child leaves the test process enough descriptors to read both trees
    // afterwards.
    const ChildOutcome outcome = RunInChild({.openFilesLimit = 32}, [&] { CopyFolders(); });

    ASSERT_FALSE(outcome.threw) << outcome.message;
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

// Each row sets up a source and a destination that the copy must refuse. It must refuse before
// anything is written: the whole tree, times of the folders included, stays as it was.
struct RefusedCase {
    // One row of the table below. `setup` runs after the fixture has made both folders; `pattern`
    // and `destination` go through Expand, since the root is known only at run time. An empty
    // `pathMentions` is found in every string, so such a row leaves the path unchecked.
    const char* name;
    void (*setup)(const std::string& src, const std::string& dst, const std::string& root);
    CopyKind kind;
    const char* pattern;
    const char* destination;
    bool overwrite;
    const char* pathMentions;  // the failure names a path holding this
};

// googletest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

void NoSetup(const std::string&, const std::string&, const std::string&) {}
void OneFile(const std::string& src, const std::string&, const std::string&) {
    MakeFile(src + "/a.txt", "a");
}
// Builds a/b/x.txt, deep enough for a destination to lie inside a copied folder rather than being
// it.
void NestedFolder(const std::string& src, const std::string&, const std::string&) {
    MakeFolder(src + "/a");
    MakeFolder(src + "/a/b");
    MakeFile(src + "/a/b/x.txt", "x");
}

// The rows fall into groups: an unusable destination, a destination that is or lies in the source,
// clashes of type, one file under two names, special files, nothing to copy, and an existing file
// without leave to overwrite. Several spell a forbidden place differently, for example
// "{root}//src/a/..", which resolves to the source folder, so comparing the text of the paths is
// not enough.
const RefusedCase kRefused[] = {
    {"DestinationMissing", OneFile, CopyKind::Files, "{src}/*.*", "{root}/missing", true,
     "missing"},
    {"DestinationEmpty", OneFile, CopyKind::Files, "{src}/*.*", "", true, ""},
    {"DestinationIsAFile",
     [](const std::string& src, const std::string&, const std::string& root) {
         MakeFile(src + "/a.txt", "a");
         MakeFile(root + "/plain", "plain");
     },
     CopyKind::Files, "{src}/*.*", "{root}/plain", true, "plain"},
    {"DestinationIsTheSource", OneFile, CopyKind::Files, "{src}/*.*", "{src}", true, "src"},
    {"DestinationIsTheSourceSpelledOtherwise", NestedFolder, CopyKind::Folders, "{src}/*",
     "{root}//src/a/..", true, "src"},
    {"DestinationIsALinkToTheSource",
     [](const std::string& src, const std::string&, const std::string& root) {
         MakeFile(src + "/a.txt", "a");
         // The link's path shares no text with the source below the root, so the match shows up
         // only once the link is resolved.
         MakeLink(src, root + "/alias");
     },
     CopyKind::Files, "{src}/*.*", "{root}/alias", true, "alias"},
    {"DestinationInsideACopiedFolder", NestedFolder, CopyKind::Folders, "{src}/*", "{src}/a/b",
     true, "a/b"},
    {"DestinationInsideACopiedFolderSpelledWithDots", NestedFolder, CopyKind::Folders, "{src}/*",
     "{dst}/../src/a/b/.", true, "src/a/b"},
    {"DestinationIsALinkIntoACopiedFolder",
     [](const std::string& src, const std::string& dst, const std::string& root) {
         NestedFolder(src, dst, root);
         MakeLink(src + "/a/b", root + "/into");
     },
     CopyKind::Folders, "{src}/*", "{root}/into", true, "into"},
    {"CopiedFolderWouldMergeIntoTheSourceItself",
     [](const std::string& src, const std::string&, const std::string&) {
         // The copy of src/src would go to {root}/src, which is the source folder, so x.txt would
         // land in the folder being read.
         MakeFolder(src + "/src");
         MakeFile(src + "/src/x.txt", "would land beside itself");
     },
     CopyKind::Folders, "{src}/*", "{root}", true, "src"},
    {"SourceFolderMeetsDestinationFile",
     [](const std::string& src, const std::string& dst, const std::string& root) {
         NestedFolder(src, dst, root);
         MakeFile(dst + "/a", "a file named like the folder");
     },
     CopyKind::Folders, "{src}/*", "{dst}", true, "dst/a"},
    {"SourceFolderMeetsDestinationLinkToAFolder",
     [](const std::string& src, const std::string& dst, const std::string& root) {
         NestedFolder(src, dst, root);
         MakeFolder(root + "/elsewhere");
         // Following this link would put the files into "elsewhere", outside the destination.
         MakeLink(root + "/elsewhere", dst + "/a");
     },
     CopyKind::Folders, "{src}/*", "{dst}", true, "dst/a"},
    {"SourceFileMeetsDestinationFolder",
     [](const std::string& src, const std::string& dst, const std::string&) {
         MakeFile(src + "/x.txt", "x");
         MakeFolder(dst + "/x.txt");
         // A filled folder, so taking it away to make room for the file would lose data.
         MakeFile(dst + "/x.txt/inside", "inside");
     },
     CopyKind::Files, "{src}/*.*", "{dst}", true, "dst/x.txt"},
    {"ClashDeepInsideAfterOtherFiles",
     [](const std::string& src, const std::string& dst, const std::string&) {
         MakeFolder(src + "/a");
         // The clash at a/b/c lies deeper than this file. An engine that checked while copying
         // could already have replaced "old 1" by the time it met the clash; the comparison of the
         // whole tree would show that.
         MakeFile(src + "/a/1.txt", "copied first, if anything were copied");
         MakeFolder(src + "/a/b");
         MakeFolder(src + "/a/b/c");
         MakeFile(src + "/a/z.txt", "z");
         MakeFolder(dst + "/a");
         MakeFile(dst + "/a/1.txt", "old 1");
         MakeFolder(dst + "/a/b");
         MakeFile(dst + "/a/b/c", "a file where a folder goes");
     },
     CopyKind::Folders, "{src}/*", "{dst}", true, "a/b/c"},
    {"DestinationSubfolderIsALinkToTheSourceSubfolder",
     [](const std::string& src, const std::string& dst, const std::string&) {
         MakeFolder(src + "/a");
         MakeFile(src + "/a/x.txt", "would be emptied if copied onto itself");
         MakeLink(src + "/a", dst + "/a");
     },
     CopyKind::Folders, "{src}/*", "{dst}", true, "dst/a"},
    {"DestinationFileIsTheSourceFile",
     [](const std::string& src, const std::string& dst, const std::string&) {
         MakeFile(src + "/x.txt", "one file under two names");
         // A hard link cannot be told from its path: the two names differ, and only device and
         // inode number show that source and destination are one file.
         ASSERT_EQ(::link((src + "/x.txt").c_str(), (dst + "/x.txt").c_str()), 0);
     },
     CopyKind::Files, "{src}/*.*", "{dst}", true, "x.txt"},
    {"FifoAmongTheFiles",
     [](const std::string& src, const std::string&, const std::string&) {
         // Ordinary files stand on both sides of the FIFO in name order, so copying either one
         // before the refusal would be noticed.
         MakeFile(src + "/a.txt", "a");
         MakeFifo(src + "/pipe");
         MakeFile(src + "/z.txt", "z");
     },
     CopyKind::Files, "{src}/*.*", "{dst}", true, "pipe"},
    {"FifoDeepInAFolder",
     [](const std::string& src, const std::string& dst, const std::string& root) {
         NestedFolder(src, dst, root);
         MakeFifo(src + "/a/b/pipe");
     },
     CopyKind::Folders, "{src}/*", "{dst}", true, "a/b/pipe"},
    {"SocketAmongTheFiles",
     [](const std::string& src, const std::string&, const std::string&) {
         MakeSocket(src + "/sock");
     },
     CopyKind::Files, "{src}/*.*", "{dst}", true, "sock"},
    {"NoFolderMatches", OneFile, CopyKind::Folders, "{src}/*", "{dst}", true, "src"},
    {"EmptySource", NoSetup, CopyKind::Files, "{src}/*.*", "{dst}", true, "src"},
    {"SourceFolderMissing", NoSetup, CopyKind::Files, "{root}/nosuch/*.*", "{dst}", true, "nosuch"},
    {"PatternWithoutName", OneFile, CopyKind::Files, "{src}/", "{dst}", true, "src"},
    {"ExistingFileWithoutOverwrite",
     [](const std::string& src, const std::string& dst, const std::string&) {
         // "a.txt" is new and could be copied, but "b.txt" already exists. The whole run must be
         // refused, not just the second file.
         MakeFile(src + "/a.txt", "new");
         MakeFile(src + "/b.txt", "new");
         MakeFile(dst + "/b.txt", "old");
     },
     CopyKind::Files, "{src}/*.*", "{dst}", false, "dst/b.txt"},
};

class CopyRefusedTest : public CopyEngineTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CopyRefusedTest, FailsBeforeWritingAnything) {
    const RefusedCase& c = GetParam();
    c.setup(src_, dst_, root_);
    // Taken after the setup and over the whole root, so a change to the source, the destination or
    // anything beside them is caught.
    const TreeState before = ReadTree(root_);
    try {
        CopyMatching(c.kind, Expand(c.pattern, root_), Expand(c.destination, root_), c.overwrite);
        // Records the failure and carries on, so the tree comparison below still runs and shows
        // what was written.
        ADD_FAILURE() << "the copy was made";
    } catch (const Failure& failure) {
        // The failure must name the path at fault and give a reason. An exception of another type
        // is not caught here and fails the test.
        EXPECT_NE(failure.path().find(c.pathMentions), std::string::npos) << failure.what();
        EXPECT_FALSE(failure.reason().empty());
    }
    EXPECT_EQ(ReadTree(root_), before);
}

// The row's name becomes part of the test name, so it must be unique and hold letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Cases, CopyRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const auto& row) { return std::string(row.param.name); });

// `from` bind-mounted onto `onto` for the life of the object; mounted() is false where this
// process may not mount.
class BindMount {
  public:
    BindMount(const std::string& from, const std::string& onto) : onto_(onto) {
        // Mounting normally takes administrator rights, so a refusal is recorded instead of
        // reported. Without MS_REC, mounts below `from` are not carried along.
        mounted_ = ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        // MNT_DETACH takes the mount out of the tree at once, even if something still has a file
        // open in it.
        if (mounted_) ::umount2(onto_.c_str(), MNT_DETACH);
    }
    // Two copies would both unmount the same place, so copying is ruled out.
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const noexcept { return mounted_; }

  private:
    std::string onto_;
    bool mounted_ = false;
};

// A bind mount gives a folder a second path that no comparison of paths can see through.
TEST_F(CopyEngineTest, RefusesFoldersReachedTwiceThroughABindMount) {
    // Each row gives one folder two paths. In the second, src/a would be copied into dst/a, which
    // is really src/b; in the third, walking src/a meets its own contents again under "loop".
    const struct {
        const char* name;
        const char* from;
        const char* onto;
        const char* destination;
    } cases[] = {
        {"the destination is a mount of a folder being copied", "src/a/b", "mnt", "{root}/mnt"},
        {"a destination folder is a mount of a source folder", "src/b", "dst/a", "{dst}"},
        {"a source folder is mounted inside itself", "src/a", "src/a/loop", "{dst}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        haldrin::testing::TempTree fresh;
        const std::string root = fresh.path();
        // Parents come before their children, since each folder is made inside one that must
        // already exist.
        for (const char* folder :
             {"/src", "/src/a", "/src/a/b", "/src/a/loop", "/src/b", "/dst", "/dst/a", "/mnt"}) {
            MakeFolder(root + folder);
        }
        MakeFile(root + "/src/a/b/x.txt", "x");
        MakeFile(root + "/src/b/y.txt", "y");
        // Declared after `fresh`, so it is destroyed first and the mount is gone before the tree
        // it lies in.
        const BindMount mount(root + "/" + c.from, root + "/" + c.onto);
        if (!mount.mounted()) GTEST_SKIP() << "this process may not mount";
        // Read with the mount in place, as is the reading after the copy; otherwise the two would
        // differ by what the mount shows.
        const TreeState before = ReadTree(root);

        EXPECT_THROW(
            CopyMatching(CopyKind::Folders, root + "/src/*", Expand(c.destination, root), true),
            Failure);

        EXPECT_EQ(ReadTree(root), before);
    }
}

TEST_F(CopyEngineTest, RefusesPathsWithNulBytes) {
    MakeFile(S("a.txt"), "a");
    const TreeState before = ReadTree(root_);
    // Built with a count, because a literal would end at the zero byte and give an empty string.
    const std::string nul(1, '\0');
    // Passed to the system as C strings, these paths would end at the NUL and silently mean the
    // plain source or destination folder. The engine has to refuse them instead of copying to or
    // from a shortened path.
    const std::pair<std::string, std::string> cases[] = {
        {src_ + nul + "/x/*.*", dst_},
        {src_ + "/*.*", dst_ + nul + "/x"},
    };
    for (const auto& [pattern, destination] : cases) {
        try {
            CopyMatching(CopyKind::Files, pattern, destination, true);
            ADD_FAILURE() << "a path with a NUL byte was accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), std::errc::invalid_argument) << failure.what();
        }
    }
    EXPECT_EQ(ReadTree(root_), before);
}

// Spellings of the source and destination that name ordinary, allowed places.
TEST_F(CopyEngineTest, AcceptsEverySpellingOfAnAllowedPlace) {
    struct Case {
        const char* name;
        CopyKind kind;
        const char* pattern;
        const char* destination;
        bool overwrite;
        const char* copy;      // where the copy lands
        const char* original;  // what it is a copy of
    };
    // The counterpart of the refusal table: checks made too strict would fail here. "{src}/?"
    // copies "b" into "bc", and a bare prefix comparison would wrongly take "src/bc" to lie inside
    // "src/b". Files may go into a subfolder of the source, because a files run does not descend
    // into it.
    const Case cases[] = {
        {"doubled separator in the pattern", CopyKind::Folders, "{src}//*", "{dst}", true,
         "{dst}/b/x.txt", "{src}/b/x.txt"},
        {"destination ending in a separator", CopyKind::Folders, "{src}/*", "{dst}/", true,
         "{dst}/b/x.txt", "{src}/b/x.txt"},
        {"destination through a link", CopyKind::Folders, "{src}/*", "{root}/alias", true,
         "{dst}/b/x.txt", "{src}/b/x.txt"},
        {"destination sharing a name prefix with a copied folder", CopyKind::Folders, "{src}/?",
         "{src}/bc", true, "{src}/bc/b/x.txt", "{src}/b/x.txt"},
        {"files into a subfolder of the source", CopyKind::Files, "{src}/*.*", "{src}/bc", true,
         "{src}/bc/top.txt", "{src}/top.txt"},
        {"a new file without overwrite", CopyKind::Files, "{src}/*.*", "{dst}", false,
         "{dst}/top.txt", "{src}/top.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        haldrin::testing::TempTree fresh;
        const std::string root = fresh.path();
        MakeFolder(root + "/src");
        MakeFolder(root + "/src/b");
        // An unusual mode, unlikely to come about by default, so it shows that the mode was really
        // copied.
        MakeFile(root + "/src/b/x.txt", "x", 0604);
        MakeFolder(root + "/src/bc");
        MakeFile(root + "/src/top.txt", "top");
        MakeFolder(root + "/dst");
        MakeLink(root + "/dst", root + "/alias");
        StampTimes(root + "/src");

        CopyMatching(c.kind, Expand(c.pattern, root), Expand(c.destination, root), c.overwrite);

        EXPECT_EQ(ReadEntry(Expand(c.copy, root)), ReadEntry(Expand(c.original, root)));
    }
}

// Asks about the link itself, not its target. A replaced file normally has a new inode number,
// while one left alone keeps its own.
ino_t Inode(const std::string& path) { return LStat(path).st_ino; }

std::map<std::string, ino_t> Inodes(const std::string& root) {
    std::map<std::string, ino_t> inodes;
    for (const auto& [relative, entry] : ReadTree(root)) {
        // Folders are left out: the test using this is about files and links being left alone.
        if (entry.type != 'd') inodes[relative] = Inode(root + "/" + relative);
    }
    return inodes;
}

TEST_F(CopyEngineTest, CopyingAgainLeavesIdenticalFilesAndLinksAlone) {
    BuildSampleTree(src_);
    CopyFolders();
    CopyFiles();
    // The trees would look equal even if the second run had rewritten everything; the inode
    // numbers tell the difference.
    const auto inodes = Inodes(dst_);

    CopyFolders();
    CopyFiles();

    EXPECT_EQ(Inodes(dst_), inodes);
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

// A copy that differs from its source in any way is replaced, even when size and time agree.
TEST_F(CopyEngineTest, CopyingAgainReplacesEveryCopyThatDiffers) {
    struct Case {
        const char* name;
        void (*spoil)(const std::string& copy, const EntryState& original);
    };
    // Each row spoils one good copy in one respect, so skipping any of the comparisons of
    // contents, time, mode or size would leave that copy standing.
    const Case cases[] = {
        {"other bytes, same size, time and mode",
         [](const std::string& copy, const EntryState& original) {
             MakeFile(copy, "SAME LENGTH BYTES", original.mode);
             // Set after writing, which would itself change the time. The copy now agrees with the
             // source in size, time and mode, and only reading the bytes reveals the difference.
             SetTime(copy, original.mtimeSec, original.mtimeNsec);
         }},
        {"same bytes, other time",
         [](const std::string& copy, const EntryState&) { SetTime(copy, 1'000'000'000); }},
        {"same bytes, other mode",
         [](const std::string& copy, const EntryState&) { SetMode(copy, 0600); }},
        {"shorter",
         [](const std::string& copy, const EntryState& original) {
             // "same" is also how the source begins, so a comparison that stopped at the end of
             // the shorter file would call them equal.
             MakeFile(copy, "same", original.mode);
             SetTime(copy, original.mtimeSec, original.mtimeNsec);
         }},
    };
    MakeFile(S("x.txt"), "same length bytes", 0640);
    SetTime(S("x.txt"), 1'600'000'000, 42);
    const EntryState original = ReadEntry(S("x.txt"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the row a good copy to spoil; the second call below is the one being tested.
        CopyFiles();
        c.spoil(D("x.txt"), original);
        const ino_t spoiled = Inode(D("x.txt"));

        CopyFiles();

        EXPECT_EQ(ReadEntry(D("x.txt")), original);
        // A different inode shows that a new file took the name, rather than the spoiled one being
        // corrected in place.
        EXPECT_NE(Inode(D("x.txt")), spoiled);
    }
}

// Random bytes over several MiB, a file with holes, an empty file, and an old version to replace.
void CopyLargeAndSparseFiles(const std::string& src, const std::string& dst) {
    std::mt19937 random(20240607);
    // The three bytes over 5 MiB make the last piece an odd size, so a loop that handles only full
    // blocks would lose the end.
    std::string noise(5 * 1024 * 1024 + 3, '\0');
    for (char& byte : noise) byte = static_cast<char>(random());
    MakeFile(src + "/random.bin", noise);
    {
        // Data at the start and in the middle, a hole between and a hole at the end.
        const int fd = ::open((src + "/sparse.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        // These assertions return from this helper only, so the checks below are skipped but the
        // calling test goes on to its end.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, noise.data(), 4096, 0), 4096);
        // Data lies at 0 to 4096 and again from 12 MiB for 5000 bytes. The stretch between was not
        // written and reads as zeros.
        ASSERT_EQ(::pwrite(fd, noise.data() + 4096, 5000, 12 * 1024 * 1024), 5000);
        // Extends the file to 16 MiB without writing, which makes the hole at the end. A copy that
        // stopped at the last data would come out too short.
        ASSERT_EQ(::ftruncate(fd, 16 * 1024 * 1024), 0);
        ASSERT_EQ(::close(fd), 0);
    }
    MakeFile(src + "/empty.bin", "");
    MakeFile(dst + "/random.bin", "an old, short version");
    StampTimes(src);

    CopyMatching(CopyKind::Files, src + "/*.*", dst, true);

    EXPECT_EQ(ReadTree(dst), ReadTree(src));
    const struct stat sparse = LStat(src + "/sparse.bin");
    // st_blocks counts units of 512 bytes. Where the file system keeps no holes, the source takes
    // up its full size and there is nothing to check; otherwise the copy must also occupy less
    // than its 16 MiB.
    if (sparse.st_blocks * 512 < sparse.st_size) {
        const struct stat copy = LStat(dst + "/sparse.bin");
        EXPECT_LT(copy.st_blocks * 512, copy.st_size) << "the holes were filled";
    }
}

TEST_F(CopyEngineTest, LargeAndSparseFilesArriveByteForByte) {
    CopyLargeAndSparseFiles(src_, dst_);
}

// Between file systems the kernel's own copy is refused, so the contents take the other ways.
TEST_F(CopyEngineTest, LargeAndSparseFilesArriveByteForByteFromAnotherFileSystem) {
    if (!Exists("/dev/shm")) GTEST_SKIP() << "no /dev/shm to copy from";
    const haldrin::testing::TempTree other("/dev/shm");
    // Equal device numbers mean one file system, and then the run would only repeat the test
    // above.
    if (LStat(other.path()).st_dev == LStat(dst_).st_dev) {
        GTEST_SKIP() << "/dev/shm is this file system";
    }
    CopyLargeAndSparseFiles(other.path(), dst_);
}

// As an unprivileged user, so that the system refuses what the permission bits forbid.
class CopyEngineUnprivilegedTest : public CopyEngineTest {
  protected:
    void SetUp() override {
        // First, because it makes the folders that are handed over below, and TearDown needs the
        // thread count it records.
        CopyEngineTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "handing the tree to another account needs root";
        // Lets the other account pass through the root folder, which a private temporary folder
        // would not allow.
        SetMode(root_, 0755);
        // The account must own the destination to create entries in it and to set their modes and
        // times. The source keeps its owner and is merely read.
        SetOwner(dst_, kNobody, kNoGroup);
    }
};

// A failure half-way leaves the file it was replacing as it was, removes its temporary file,
// and with one worker hands out nothing after it.
TEST_F(CopyEngineUnprivilegedTest, FailureHalfWayLeavesTheOldFileWhole) {
    struct Case {
        const char* name;
        void (*refuse)(const std::string& src, const std::string& dst);
        // Made unreadable once the copy writes, since an unreadable file is refused by the plan.
        bool unreadableWhileCopying = false;
    };
    // The first row fails when the new file is made, the second when the source is opened, so the
    // clean-up is tested from both sides.
    const Case cases[] = {
        {"a destination folder the user cannot write to",
         [](const std::string&, const std::string& dst) {
             // With root as owner and mode 0755, the other account may enter the folder but not
             // create anything in it.
             SetOwner(dst + "/b", 0, 0);
             SetMode(dst + "/b", 0755);
         }},
        {"a source file the user can no longer read when its turn comes",
         [](const std::string& src, const std::string&) {
             // The child takes the read permission away itself during the copy, and changing a
             // file's mode takes its ownership.
             SetOwner(src + "/b/x.txt", kNobody, kNoGroup);
         },
         true},
    };
    // Runs both rows with and without named temporaries, four runs in all, each in its own tree.
    for (const auto& [c, named] : {std::pair{cases[0], false}, std::pair{cases[0], true},
                                   std::pair{cases[1], false}, std::pair{cases[1], true}}) {
        SCOPED_TRACE(std::string(c.name) + (named ? ", named" : ", nameless"));
        haldrin::testing::TempTree fresh;
        const std::string src = fresh.path("src");
        const std::string dst = fresh.path("dst");
        SetMode(fresh.path(), 0755);
        // The empty name comes first and makes "src" and "dst" themselves, before the folders
        // inside them.
        for (const char* folder : {"", "/a", "/b", "/c"}) {
            MakeFolder(src + folder);
            MakeFolder(dst + folder);
            SetOwner(dst + folder, kNobody, kNoGroup);
        }
        MakeFile(src + "/a/1.txt", "new 1");
        MakeFile(src + "/b/x.txt", "new x");
        MakeFile(src + "/c/2.txt", "new 2");
        MakeFile(dst + "/b/x.txt", "old x, to be kept whole", 0644);
        // Comes after the files are in place, since it changes the ownership of things made above.
        c.refuse(src, dst);
        const EntryState old = ReadEntry(dst + "/b/x.txt");

        const bool late = c.unreadableWhileCopying;
        // `named` is copied in by an explicit capture, because it is a structured binding and not
        // every compiler lets a lambda capture those by default.
        const ChildOutcome outcome = RunInChild({.unprivileged = true}, [&, named = named] {
            ScriptedCalls calls;
            if (late) {
                calls.openat = [&src](int dir, const char* name, int flags, mode_t mode) {
                    // O_TMPFILE consists of several bits, one of them shared with O_DIRECTORY.
                    // Testing for a nonzero result would also match the plain opening of a folder,
                    // so the whole set is compared.
                    const bool makesFile =
                        (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
                    // The first new file is the one for a/1.txt, so by the time b/x.txt has its
                    // turn it is unreadable even to its owner. If the mode cannot be changed, the
                    // child aborts, as the case would otherwise test nothing.
                    if (makesFile && ::chmod((src + "/b/x.txt").c_str(), 0200) != 0) std::abort();
                    return ::openat(dir, name, flags, mode);
                };
            }
            // One worker makes the order predictable: a/1.txt before the failure at b/x.txt, and
            // c/2.txt after it.
            CopyMatching(CopyKind::Folders, src + "/*", dst, true, {1, named});
        });

        ASSERT_TRUE(outcome.threw);
        EXPECT_EQ(outcome.error, EACCES) << outcome.message;
        EXPECT_NE(outcome.message.find("b/x.txt"), std::string::npos) << outcome.message;
        EXPECT_EQ(ReadEntry(dst + "/b/x.txt"), old);
        EXPECT_EQ(ReadFile(dst + "/a/1.txt"), "new 1");
        EXPECT_FALSE(Exists(dst + "/c/2.txt")) << "work was handed out after the failure";
        EXPECT_EQ(LeftoverTemps(fresh.path()), std::vector<std::string>{});
    }
}

TEST_F(CopyEngineUnprivilegedTest, ReplacesReadOnlyFilesAndRefillsReadOnlyFolders) {
    MakeFolder(S("ro"));
    MakeFile(S("ro/x.txt"), "first", 0444);
    SetMode(S("ro"), 0555);
    MakeFile(S("top.txt"), "new top");
    // Made by root and read-only, yet replaceable: putting a new file under the name takes write
    // permission on the folder, which the other account owns.
    MakeFile(D("top.txt"), "a read-only file of someone else", 0444);
    StampTimes(src_);
    const auto copy = [&] {
        CopyMatching(CopyKind::Folders, src_ + "/*", dst_, true);
        CopyMatching(CopyKind::Files, src_ + "/*.*", dst_, true);
    };

    // The user matters here: root is not held back by permission bits, so the same copy run as
    // root would pass without proving anything.
    ChildOutcome outcome = RunInChild({.unprivileged = true}, copy);
    ASSERT_FALSE(outcome.threw) << outcome.message;
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));

    // The copy of the read-only folder is read-only too; the next run must still fill it.
    SetMode(S("ro"), 0755);
    // The source folder was opened for writing first and is closed again after this, so the second
    // run meets new contents behind a read-only folder on both sides.
    MakeFile(S("ro/x.txt"), "second, longer", 0444);
    SetMode(S("ro"), 0555);
    StampTimes(src_);
    outcome = RunInChild({.unprivileged = true}, copy);
    ASSERT_FALSE(outcome.threw) << outcome.message;
    // Equality covers the folder's mode too, so a run that made the copied folder writable to fill
    // it must also have restored 0555.
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

}  // namespace
}  // namespace haldrin::engine
