/*
 * Runs RunCopy over real temporary folders and checks what it leaves: the log, the message shown,
 * the diagnostics, the recorded file-system calls and the destination tree. The fixture puts a
 * recording layer over the real StdFileSystem, so calls are both noted and carried out unless a
 * test makes one fail. A typical test fills tree/app, calls run() and then expectSucceeded() or
 * expectFailed(). Both want exactly one message, so a test that runs twice clears messages.shown
 * in between.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CurrentDirectoryGuard.h"
#include "Entries.h"
#include "FaultyRuntimeServices.h"
#include "RecordingFileSystem.h"
#include "TempTree.h"
#include "TreeState.h"
#include "haldrin/core/CopyRun.h"
#include "haldrin/core/Destination.h"
#include "haldrin/platform/StdFileSystem.h"

namespace haldrin::core {
namespace {

namespace fs = std::filesystem;
using testing::CurrentDirectoryGuard;
using testing::DescribeTree;
using testing::FaultyRuntimeServices;
using testing::RecordingFileSystem;
using testing::RecordingMessageBox;
using testing::TempTree;

const std::string kSuffix = "をコピーしました。\r\n";

// The log text expected for these names, one line each in the given order. No names give an empty
// string, which is what an empty source must log.
std::string Lines(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += name + kSuffix;
    return out;
}

// A test name from a row's description.
std::string Identifier(const char* text) {
    std::string name;
    for (const char* p = text; *p != '\0'; ++p) {
        // GoogleTest takes only letters, digits and underscores in a parameter name, so "files
        // only" becomes "files_only". Names must stay distinct after this, or the suite cannot be
        // registered. The cast is needed because isalnum is undefined for negative char values,
        // which UTF-8 bytes can have.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

// A copy run over real temporary folders: tree/app is the application folder and tree/dest
// the destination.
class CopyRunTest : public ::testing::Test {
  protected:
    // runtime reports tree/app as the application folder, and files passes its calls on to real.
    CopyRunTest() : runtime(tree.path("app")), files(real) {
        tree.folder("app");
        tree.folder("dest");
    }

    // Uses the fixture's log and message box. Tests that need another log or box build their own
    // CopyRunServices instead.
    void run(const std::string& DestPath) {
        CopyRunServices services{runtime, messages, files, diagnostics};
        RunCopy(services, DestPath, log);
    }
    void run() { run(dest()); }

    std::string app() const { return tree.path("app"); }
    // Ends in a separator, the form that the fallback destination has too.
    std::string dest() const { return tree.path("dest") + "/"; }

    void expectSucceeded() const {
        // ASSERT leaves only this helper, not the calling test; it keeps shown[0] from being read
        // when no message was shown.
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_EQ(messages.shown[0].prompt, "コピーが終了しました。");
        EXPECT_EQ(messages.shown[0].style, MessageStyle::Information);
        EXPECT_EQ(messages.shown[0].title, "処理終了");
        // The diagnostics are not cleared between runs, so this also fails if an earlier run of
        // the same test wrote there.
        EXPECT_EQ(diagnostics.str(), "");
    }
    void expectFailed() const {
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_EQ(messages.shown[0].prompt, "コピーが失敗しました。");
        EXPECT_EQ(messages.shown[0].style, MessageStyle::Critical);
        EXPECT_EQ(messages.shown[0].title, "処理異常！");
        // A failed run leaves the log empty, even when lines had been added before the failure.
        EXPECT_EQ(log.Text(), "");
        const std::string d = diagnostics.str();
        // rfind with position 0 tests only the start of the text, so this is a prefix check. It
        // also rules out empty diagnostics, for which the next check would hold, as npos equals
        // size() - 1 there.
        EXPECT_EQ(d.rfind("haldrin: copy failed: ", 0), 0u) << d;
        EXPECT_EQ(d.find('\n'), d.size() - 1) << "one line on standard error: " << d;
    }

    // The order of these members matters. tree comes first because runtime takes a path from it,
    // and real comes before files, which refers to it. cwd is destroyed before tree, so the
    // process is out of the temporary folders when they are removed.
    TempTree tree;
    CurrentDirectoryGuard cwd;
    FaultyRuntimeServices runtime;
    RecordingMessageBox messages;
    platform::StdFileSystem real;
    RecordingFileSystem files;
    MemoryLog log;
    std::ostringstream diagnostics;
};

// One layout of the application folder and what a successful run must do with it.
struct TreeCase {
    const char* name;
    std::function<void(const TempTree&)> make;  // fills tree/app
    const char* source;                         // the subfolder of tree/app handed out
    // The top-level names expected in the log: folders first, then files, each group in listing
    // order. Nested entries are not logged.
    std::vector<std::string> logNames;
    // Whether a copy call for this kind is expected at all; a kind with no entries gets none.
    bool copiesFolders;
    bool copiesFiles;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of its raw bytes.
void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

// The first row has two subfolders, A and B: only the content of B, the last in listing order, may
// reach the destination.
const TreeCase kTreeCases[] = {
    {"the last of two subfolders is the source",
     [](const TempTree& t) {
         t.file("app/A/from-a.txt", "a");
         t.file("app/B/from-b.txt", "b");
     },
     "B",
     {"from-b.txt"},
     false,
     true},
    {"a subfolder and two files",
     [](const TempTree& t) {
         t.file("app/src/doc/inner/deep.txt", "deep");
         t.file("app/src/a.txt", "A");
         t.file("app/src/b.txt", "B");
     },
     "src",
     {"doc", "a.txt", "b.txt"},
     true,
     true},
    {"files only",
     [](const TempTree& t) {
         t.file("app/src/one", "1");
         t.file("app/src/two.txt", "2");
     },
     "src",
     {"one", "two.txt"},
     false,
     true},
    {"folders only",
     [](const TempTree& t) {
         t.folder("app/src/empty");
         t.file("app/src/full/f", "f");
     },
     "src",
     {"empty", "full"},
     true,
     false},
    {"an empty source", [](const TempTree& t) { t.folder("app/src"); }, "src", {}, false, false},
    {"Japanese names",
     [](const TempTree& t) {
         t.file("app/配布/資料/報告書.txt", "報告");
         t.file("app/配布/一覧.txt", "一覧");
     },
     "配布",
     {"資料", "一覧.txt"},
     true,
     true},
    {"listing order: ASCII case folded, ties by byte order",
     [](const TempTree& t) {
         // Created out of order on purpose. "A.txt" and "a.txt" are equal once case is folded, so
         // the byte order puts 'A' (0x41) before 'a' (0x61). "_x.txt" comes last because '_'
         // (0x5F) lies after 'B' (0x42); folding to lower case would put it first. The row needs a
         // file system that tells "A.txt" from "a.txt".
         for (const char* n : {"b.txt", "a.txt", "A.txt", "_x.txt", "B"}) {
             t.file(std::string("app/src/") + n, n);
         }
     },
     "src",
     {"A.txt", "a.txt", "B", "b.txt", "_x.txt"},
     false,
     true},
};

class CopyRunTreeTest : public CopyRunTest, public ::testing::WithParamInterface<TreeCase> {};

// The destination starts empty, so comparing the two whole trees catches a missing entry as well
// as an extra one, at any depth.
TEST_P(CopyRunTreeTest, CopiesExactlyTheSourceAndLogsEveryTopLevelItem) {
    const TreeCase& c = GetParam();
    c.make(tree);

    run();

    expectSucceeded();
    EXPECT_EQ(log.Text(), Lines(c.logNames));
    EXPECT_EQ(DescribeTree(tree.path("dest")), DescribeTree(tree.path("app/") + c.source));
    // The prefix is matched at the start of a call, so "PrepareCopy" is not counted here. A kind
    // gets one call for all its entries, not one per entry.
    EXPECT_EQ(files.callsStartingWith("CopyFolders").size(), c.copiesFolders ? 1u : 0u);
    EXPECT_EQ(files.callsStartingWith("CopyFiles").size(), c.copiesFiles ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, CopyRunTreeTest, ::testing::ValuesIn(kTreeCases),
                         [](const auto& row) { return Identifier(row.param.name); });

// Pins the exact path strings handed to the file system: the source is the application folder, one
// "/" and the subfolder name, and the destination is not tidied up.
TEST_F(CopyRunTest, TheCopyCallsTakePlainJoinsOfTheSourceAndTheDestinationAsGiven) {
    tree.file("app/src/doc/x", "x");
    tree.file("app/src/a.txt", "a");
    const std::string spelled = tree.path("dest") + "//.";  // passed on as it is

    run(spelled);

    expectSucceeded();
    const std::string src = app() + "/src";
    // The order counts too: folders are copied before files.
    EXPECT_EQ(files.callsStartingWith("Copy"),
              (std::vector<std::string>{
                  "CopyFolders " + src + " -> " + spelled + " overwrite",
                  "CopyFiles " + src + " -> " + spelled + " overwrite",
              }));
    // One plan covers both kinds. Its paths and flag equal those of the copy calls, which
    // StdFileSystem requires before it uses a plan.
    EXPECT_EQ(files.callsStartingWith("PrepareCopy"),
              std::vector<std::string>{"PrepareCopy folders+files of " + src + " -> " + spelled +
                                       " overwrite"});
    EXPECT_EQ(DescribeTree(tree.path("dest")), "a.txt=a\ndoc/\ndoc/x=x\n");
}

// What the copy of the files would refuse is refused before the folders are copied, and what the
// folders' copy would refuse before the files are.
struct RefusedPartCase {
    const char* name;
    std::function<void(const std::string& src)> make;
    // Text the diagnostics must contain, so that the refusal is known to be about this entry and
    // not another.
    const char* mentioned;
};

void PrintTo(const RefusedPartCase& c, std::ostream* out) { *out << c.name; }

// The first two rows spoil the files' part, which is copied second; the last one spoils the
// folders' part below the top level.
const RefusedPartCase kRefusedParts[] = {
    {"a FIFO among the files", [](const std::string& src) { testing::MakeFifo(src + "/z.fifo"); },
     "z.fifo"},
    {"a socket among the files",
     [](const std::string& src) { testing::MakeSocket(src + "/z.sock"); }, "z.sock"},
    {"a FIFO deep in a folder",
     [](const std::string& src) { testing::MakeFifo(src + "/doc/z.fifo"); }, "doc/z.fifo"},
};

class RefusedPartTest : public CopyRunTest,
                        public ::testing::WithParamInterface<RefusedPartCase> {};

// The ordinary entries beside the refused one would show up in the destination if the refusal came
// only while copying.
TEST_P(RefusedPartTest, NeitherCopyCallWritesAnything) {
    const RefusedPartCase& c = GetParam();
    tree.file("app/src/doc/x", "x");
    tree.file("app/src/new/y", "y");
    tree.file("app/src/a.txt", "a");
    // Runs after the files are made, because the last row puts its FIFO into the existing folder
    // doc.
    c.make(app() + "/src");

    run();

    expectFailed();
    EXPECT_NE(diagnostics.str().find(c.mentioned), std::string::npos) << diagnostics.str();
    // PrepareCopy throws before either copy call is recorded.
    EXPECT_TRUE(files.callsStartingWith("Copy").empty()) << "refused when the copy was planned";
    EXPECT_EQ(DescribeTree(tree.path("dest")), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedPartTest, ::testing::ValuesIn(kRefusedParts),
                         [](const auto& row) { return Identifier(row.param.name); });

// Whether the source holds a folder, so that the first copy call copies folders, or only files.
class FirstCopyCallTest : public CopyRunTest, public ::testing::WithParamInterface<bool> {};

// Looks at the log from inside the file-system calls, since the text after the run could not show
// when the lines were added.
TEST_P(FirstCopyCallTest, TheLogHoldsEveryLineWhenTheFirstCopyCallStarts) {
    const bool withFolder = GetParam();
    if (withFolder) tree.file("app/src/doc/x", "x");
    tree.file("app/src/a.txt", "a");
    // Left over on purpose: the log starts out non-empty, so the first snapshot can prove that the
    // run cleared it.
    log.AddLine("a line of the run before\r\n");
    std::vector<std::string> seen;  // the log as each call of interest starts
    // Takes a snapshot at the very first call and at each copy call. With a folder that makes
    // three: the first call, CopyFolders and CopyFiles. With only files it makes two.
    files.onCall([this, &seen](const std::string& call) {
        if (files.calls().size() == 1 || call.starts_with("Copy")) seen.push_back(log.Text());
    });

    run();

    expectSucceeded();
    ASSERT_EQ(seen.size(), withFolder ? 3u : 2u);
    EXPECT_EQ(seen[0], "") << "the log is emptied before the file system is touched";
    EXPECT_EQ(seen[1], withFolder ? Lines({"doc", "a.txt"}) : Lines({"a.txt"}))
        << "every line is there before anything is copied";
}

INSTANTIATE_TEST_SUITE_P(Sources, FirstCopyCallTest, ::testing::Bool(), [](const auto& row) {
    return std::string(row.param ? "FoldersAndFiles" : "FilesOnly");
});

// With no subfolder to pick, the run hands out the application folder's own files, the program and
// its settings file among them.
TEST_F(CopyRunTest, WithoutSubfoldersTheApplicationFolderItselfIsTheSource) {
    tree.file("app/haldrin", "program");
    tree.file("app/fname.txt", "x\r\n");
    tree.folder("elsewhere");
    run(tree.path("elsewhere") + "/");
    expectSucceeded();

    EXPECT_EQ(log.Text(), Lines({"fname.txt", "haldrin"}));
    // The folder is listed twice: first as it stands to look for subfolders, then as the source,
    // spelled with a closing "/" as joining an empty subfolder name gives.
    EXPECT_EQ(files.callsStartingWith("List"),
              (std::vector<std::string>{"List " + app(), "List " + app() + "/"}));
    EXPECT_EQ(files.callsStartingWith("CopyFiles"),
              std::vector<std::string>{"CopyFiles " + app() + "/ -> " + tree.path("elsewhere") +
                                       "/ overwrite"});
    EXPECT_TRUE(files.callsStartingWith("CopyFolders").empty());
    EXPECT_EQ(files.callsStartingWith("PrepareCopy"),
              std::vector<std::string>{"PrepareCopy files of " + app() + "/ -> " +
                                       tree.path("elsewhere") + "/ overwrite"})
        << "no folders are planned where none are copied";
    // The first entry shows two line ends: the "\r\n" belongs to the file's content and the "\n"
    // is added by DescribeTree.
    EXPECT_EQ(DescribeTree(tree.path("elsewhere")), "fname.txt=x\r\n\nhaldrin=program\n");
}

TEST_F(CopyRunTest, CopyingTheApplicationFolderOntoItselfFailsAndDamagesNothing) {
    // The state right after a first start: no subfolder, and the destination falls back to
    // the application folder itself.
    tree.file("app/haldrin", "program");
    tree.file("app/fname.txt", app() + "/\r\n");
    run(app() + "/");

    expectFailed();
    // The program and the settings file must keep their names and bytes, with nothing added beside
    // them.
    EXPECT_EQ(DescribeTree(app()), "fname.txt=" + app() + "/\r\n\nhaldrin=program\n");
}

// A way of naming the application folder as the destination. "$A" stands for tree/app and "$T"
// for tree/; relative spellings are taken from tree/ as the current directory.
struct SpellingCase {
    const char* name;
    // May begin with one of the two marks, which the test replaces before the run.
    std::string destination;
};

void PrintTo(const SpellingCase& c, std::ostream* out) { *out << c.name << ": " << c.destination; }

// Each row names the same folder in different text, so comparing strings would miss most of them.
// The row "$A/src/.." works only because the test creates app/src.
const SpellingCase kAppFolderSpellings[] = {
    {"as it stands", "$A"},
    {"with a separator as after a fallback", "$A/"},
    {"with a doubled separator", "$A//"},
    {"with a dot", "$A/."},
    {"through the source and back", "$A/src/.."},
    {"through its parent", "$A/../app/"},
    {"through a symbolic link", "$T/link-to-app"},
    {"through a symbolic link with a separator", "$T/link-to-app/"},
    {"relative to the application folder", "."},
    {"relative, through its parent", "../app/"},
};

class AppFolderDestinationTest : public CopyRunTest,
                                 public ::testing::WithParamInterface<SpellingCase> {};

// If the copy went ahead, the source's fname.txt and haldrin would overwrite the settings and the
// program, and zz-folder, last in listing order, would be picked as the source next time.
TEST_P(AppFolderDestinationTest, FailsBeforeAnythingIsWrittenBesideTheProgram) {
    tree.file("app/haldrin", "program");
    tree.file("app/fname.txt", app() + "/\r\n");
    tree.file("app/src/fname.txt", "a settings file in the hand-out\r\n");
    tree.file("app/src/haldrin", "a file named like the program");
    tree.file("app/src/zz-folder/inner.txt", "would become the next run's source");
    fs::create_directory_symlink(app(), tree.path("link-to-app"));
    // The process stands in tree/, not in tree/app, so "." can be refused as the application
    // folder only if the run itself resolves relative destinations against that folder.
    fs::current_path(tree.root());
    std::string destination = GetParam().destination;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"$A", app()},
                                     std::pair<std::string, std::string>{"$T", tree.path()}}) {
        // Only a mark at the start is replaced. The inserted path is absolute, so it begins with
        // "/" and cannot match the second key.
        if (destination.starts_with(key)) destination.replace(0, key.size(), value);
    }
    const std::string before = DescribeTree(app());

    run(destination);

    expectFailed();
    // Checks the cause as well, since a run that failed for some other reason would pass the
    // remaining checks.
    EXPECT_NE(diagnostics.str().find("application folder"), std::string::npos)
        << "the cause says why: " << diagnostics.str();
    EXPECT_TRUE(files.callsStartingWith("Copy").empty());
    EXPECT_EQ(DescribeTree(app()), before);
}

INSTANTIATE_TEST_SUITE_P(Spellings, AppFolderDestinationTest,
                         ::testing::ValuesIn(kAppFolderSpellings),
                         [](const auto& row) { return Identifier(row.param.name); });

// Guards against refusing too much. "app-2" begins with the same text as "app" but is another
// folder, and a folder inside the application folder is allowed. "a-place" sorts before "src", so
// src stays the last subfolder and thus the source.
TEST_F(CopyRunTest, AFolderBesideOrInsideTheApplicationFolderIsStillADestination) {
    tree.file("app/src/a.txt", "a");
    tree.folder("app-2");
    tree.folder("app/a-place");  // a subfolder before the source in listing order
    for (const std::string& destination : {tree.path("app-2"), app() + "/a-place"}) {
        SCOPED_TRACE(destination);
        // The log needs no clearing here, because each run empties it itself.
        messages.shown.clear();
        run(destination);
        expectSucceeded();
        EXPECT_EQ(DescribeTree(destination), "a.txt=a\n");
    }
}

TEST_F(CopyRunTest, AfterAFallbackARunWritesNothingBesideTheProgram) {
    // A first start: no settings file yet, so the destination falls back to the application
    // folder, and then 実行 is pressed.
    tree.file("app/haldrin", "program");
    tree.file("app/配布/fname.txt", "/somewhere/else\r\n");
    // Named like the program and the settings file next to it, so a copy into the application
    // folder would replace both.
    tree.file("app/配布/haldrin", "not the program");
    tree.file("app/配布/新しい/x", "x");
    AppState state;
    ASSERT_TRUE(LoadDestination(app(), state, runtime).FellBack);
    // Taken after loading, because the fallback has just written fname.txt; the comparison then
    // covers the run alone.
    const std::string before = DescribeTree(app());

    run(state.DestPath);

    expectFailed();
    EXPECT_EQ(DescribeTree(app()), before);
    EXPECT_EQ(testing::ReadFile(app() + "/fname.txt"), app() + "/\r\n");
}

// Loading changes the current directory to the destination, which is why a relative line could be
// resolved a second time, from the wrong place.
TEST_F(CopyRunTest, ARelativeStoredDestinationReceivesTheCopyOnce) {
    // The program started from its own folder, with a destination stored relative to it.
    tree.file("app/src/doc/x", "x");
    tree.file("app/src/a.txt", "a");
    tree.folder("out/one");
    tree.file("app/fname.txt", "../out/one\r\n");
    fs::current_path(app());
    AppState state;
    ASSERT_FALSE(LoadDestination(app(), state, runtime).FellBack);
    ASSERT_EQ(state.DestPath, "../out/one");
    // Loading entered the destination, where the line names another folder: the run takes the
    // line in the application folder all the same.
    tree.folder("out/out/one");

    run(state.DestPath);

    expectSucceeded();
    EXPECT_EQ(DescribeTree(tree.path("out/one")), "a.txt=a\ndoc/\ndoc/x=x\n");
    // From tree/out/one the line "../out/one" leads to tree/out/out/one. That folder exists but
    // must stay empty, which shows that the run did not go by the current directory.
    EXPECT_EQ(DescribeTree(tree.path("out/out")), "one/\n");
}

// A run adds to the destination and replaces equal names, but removes nothing: gone.txt stays
// there after it has left the source. The log, in contrast, lists only what the second run copied.
TEST_F(CopyRunTest, ASecondRunReplacesFilesKeepsExtrasAndLogsOnlyItsOwnLines) {
    tree.file("app/src/keep.txt", "first");
    tree.file("app/src/gone.txt", "only in the first run");
    run();
    expectSucceeded();

    tree.file("app/src/keep.txt", "second, longer than the first");
    fs::remove(tree.path("app/src/gone.txt"));
    tree.file("app/src/new.txt", "new");
    // expectSucceeded() wants exactly one message, so the one from the first run must go.
    messages.shown.clear();
    run();
    expectSucceeded();

    EXPECT_EQ(log.Text(), Lines({"keep.txt", "new.txt"}));
    EXPECT_EQ(DescribeTree(tree.path("dest")),
              "gone.txt=only in the first run\nkeep.txt=second, longer than the first\n"
              "new.txt=new\n");
}

// The run neither creates the destination nor treats its absence as a reason to choose another
// folder.
TEST_F(CopyRunTest, AMissingDestinationFailsAndIsNotCreated) {
    tree.file("app/src/a.txt", "a");
    run(tree.path("nowhere") + "/");

    expectFailed();
    EXPECT_FALSE(fs::exists(tree.path("nowhere")));
    EXPECT_NE(diagnostics.str().find(tree.path("nowhere")), std::string::npos)
        << "the cause names the path: " << diagnostics.str();
}

// One file-system call of a run over app/src = {doc/inner.txt, a.txt} made to fail: the
// `occurrence`-th call of its kind.
struct FailCase {
    const char* name;
    // The kind of the call, equal to the first word of its recorded text.
    const char* call;
    // Counted from 1 and separately for each kind, so "List", 2 is the second listing, not the
    // second call.
    std::size_t occurrence;
    std::string destination;  // DescribeTree of tree/dest afterwards
};

void PrintTo(const FailCase& c, std::ostream* out) { *out << c.name; }

// Nothing is in the destination until CopyFolders has worked, so only the last row expects
// content: the folders are in place when copying the files fails.
// TheFailureTableFailsEveryCallOfACleanRun checks that no call of a clean run is left out.
const FailCase kFailCases[] = {
    {"listing the application folder", "List", 1, ""},
    {"comparing the destination with the application folder", "IsSameFolder", 1, ""},
    {"listing the source", "List", 2, ""},
    {"planning the copy", "PrepareCopy", 1, ""},
    {"copying the folders", "CopyFolders", 1, ""},
    {"copying the files", "CopyFiles", 1, "doc/\ndoc/inner.txt=inner\n"},
};

// The kind of a recorded call: its first word.
std::string KindOf(const std::string& call) { return call.substr(0, call.find(' ')); }

std::size_t CallsOfKind(const RecordingFileSystem& files, const std::string& kind) {
    std::size_t n = 0;
    // Compares the whole first word, not a prefix, so asking for "Copy" would count neither
    // CopyFolders nor CopyFiles.
    for (const std::string& call : files.calls()) n += KindOf(call) == kind ? 1u : 0u;
    return n;
}

// Shared by the failure rows and the test of their completeness, so that both look at the same
// sequence of calls. Changing these files can change the calls and with them the table.
class TwoItemSourceTest : public CopyRunTest {
  protected:
    TwoItemSourceTest() {
        tree.file("app/src/doc/inner.txt", "inner");
        tree.file("app/src/a.txt", "a");
    }
};

class FailingCallTest : public TwoItemSourceTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailingCallTest, StopsTheRunThereAndReportsFailure) {
    const FailCase& c = GetParam();
    // Set before the run; the matching call is then recorded and fails.
    files.failOn(c.call, c.occurrence);

    run();

    expectFailed();
    EXPECT_NE(diagnostics.str().find("injected failure"), std::string::npos) << diagnostics.str();
    ASSERT_FALSE(files.calls().empty());
    // Read together with the next check: the last call has the failing kind, and it is the
    // expected one of that kind. For "List", 2 the run must end on its second listing.
    EXPECT_EQ(KindOf(files.calls().back()), c.call) << "no call after the failing one";
    EXPECT_EQ(CallsOfKind(files, c.call), c.occurrence) << "the failing call was reached";
    EXPECT_EQ(DescribeTree(tree.path("dest")), c.destination)
        << "what was copied before the failure stays";
}

INSTANTIATE_TEST_SUITE_P(EachCall, FailingCallTest, ::testing::ValuesIn(kFailCases),
                         [](const auto& row) { return Identifier(row.param.name); });

// Keeps the table complete. When a run gains a file-system call, this test fails until kFailCases
// has a row for it.
TEST_F(TwoItemSourceTest, TheFailureTableFailsEveryCallOfACleanRun) {
    run();
    expectSucceeded();

    std::map<std::string, std::size_t> seen;
    for (const std::string& call : files.calls()) {
        const std::string kind = KindOf(call);
        // A new map entry starts at 0, so the first call of a kind gets 1, the same counting as in
        // FailCase.
        const std::size_t occurrence = ++seen[kind];
        bool covered = false;
        for (const FailCase& c : kFailCases) {
            covered = covered || (kind == c.call && occurrence == c.occurrence);
        }
        EXPECT_TRUE(covered) << call << " (" << kind << " #" << occurrence << ") never fails";
    }
}

// The application folder is asked for before the file system is used, so this failure leaves no
// recorded call.
TEST_F(CopyRunTest, TheApplicationFolderThatCannotBeFoundTakesTheFailurePath) {
    tree.file("app/src/a.txt", "a");
    runtime.failOn(FaultyRuntimeServices::Op::AppFolder);

    run();

    expectFailed();
    EXPECT_TRUE(files.calls().empty());
    EXPECT_EQ(DescribeTree(tree.path("dest")), "");
}

// A log box that refuses the n-th line it is given.
class RefusingLog : public MemoryLog {
  public:
    explicit RefusingLog(int refused) : refused_(refused) {}
    void AddLine(std::string_view line) override {
        // Counts from 1 and refuses just that one line: with 2, the first line is kept, the second
        // throws, and later ones would be taken again.
        if (++added_ == refused_) throw std::runtime_error("box gone");
        MemoryLog::AddLine(line);
    }

  private:
    int refused_;
    int added_ = 0;
};

// The box already holds the line for a.txt when the second is refused, so an empty box at the end
// proves that the failure path clears it. Lines are added before any copying, hence the untouched
// destination.
TEST_F(CopyRunTest, ALogBoxThatRefusesALineEmptiesTheBoxAndReportsFailure) {
    tree.file("app/src/a.txt", "a");
    tree.file("app/src/b.txt", "b");
    RefusingLog box(2);
    CopyRunServices services{runtime, messages, files, diagnostics};
    RunCopy(services, dest(), box);

    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].title, "処理異常！");
    EXPECT_EQ(box.Text(), "");
    EXPECT_TRUE(files.callsStartingWith("Copy").empty());
    EXPECT_EQ(DescribeTree(tree.path("dest")), "");
}

// Fails the first message it is asked to show.
class RefusingOnceMessageBox : public RecordingMessageBox {
  public:
    void Show(const std::string& prompt, MessageStyle style, const std::string& title) override {
        if (!refused) {
            // Set before the throw, so that the next call, which brings the failure message, gets
            // through.
            refused = true;
            throw std::runtime_error("cannot show");
        }
        RecordingMessageBox::Show(prompt, style, title);
    }
    bool refused = false;
};

// The message comes after the copy, so the run is reported as failed although the files have
// arrived.
TEST_F(CopyRunTest, ASuccessMessageThatCannotBeShownBecomesTheFailureMessage) {
    tree.file("app/src/a.txt", "a");
    RefusingOnceMessageBox box;
    CopyRunServices services{runtime, box, files, diagnostics};
    RunCopy(services, dest(), log);

    // One, not two: the refused success message was never recorded.
    ASSERT_EQ(box.shown.size(), 1u);
    EXPECT_EQ(box.shown[0].title, "処理異常！");
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(DescribeTree(tree.path("dest")), "a.txt=a\n") << "the copy itself stays";
}

}  // namespace
}  // namespace haldrin::core
