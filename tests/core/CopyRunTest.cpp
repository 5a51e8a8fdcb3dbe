#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FaultyRuntimeServices.h"
#include "RecordingFileSystem.h"
#include "TempTree.h"
#include "haldrin/core/CopyRun.h"
#include "haldrin/platform/StdFileSystem.h"

namespace haldrin::core {
namespace {

namespace fs = std::filesystem;
using core::MessageStyle;
using testing::DescribeTree;
using testing::FaultyRuntimeServices;
using testing::RecordingFileSystem;
using testing::RecordingMessageBox;
using testing::TempTree;

const std::string kSuffix = "をコピーしました。\r\n";

std::string Lines(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += name + kSuffix;
    return out;
}

// A copy run over real temporary folders: tree/app is the application folder and tree/dest
// the destination.
class CopyRunTest : public ::testing::Test {
  protected:
    CopyRunTest() : runtime(tree.path("app")), files(real) {
        tree.folder("app");
        tree.folder("dest");
    }

    void run(const std::string& destPath) {
        CopyRunServices services{runtime, messages, files, diagnostics};
        RunCopy(services, destPath, log);
    }
    void run() { run(dest()); }

    std::string app() const { return tree.path("app"); }
    std::string dest() const { return tree.path("dest") + "/"; }

    void expectSucceeded() const {
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_EQ(messages.shown[0].prompt, "コピーが終了しました。");
        EXPECT_EQ(messages.shown[0].style, MessageStyle::Information);
        EXPECT_EQ(messages.shown[0].title, "処理終了");
        EXPECT_EQ(diagnostics.str(), "");
    }
    void expectFailed() const {
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_EQ(messages.shown[0].prompt, "コピーが失敗しました。");
        EXPECT_EQ(messages.shown[0].style, MessageStyle::Critical);
        EXPECT_EQ(messages.shown[0].title, "処理異常！");
        EXPECT_EQ(log.text(), "");
        const std::string d = diagnostics.str();
        EXPECT_FALSE(d.empty());
        EXPECT_EQ(d.find('\n'), d.size() - 1) << "one line on standard error: " << d;
    }

    TempTree tree;
    FaultyRuntimeServices runtime;
    RecordingMessageBox messages;
    platform::StdFileSystemFactory real;
    RecordingFileSystem files;
    MemoryLog log;
    std::ostringstream diagnostics;
};

struct TreeCase {
    const char* name;
    std::function<void(const TempTree&)> make;  // fills tree/app
    std::vector<std::string> logNames;
    bool copiesFolders;
    bool copiesFiles;
    std::string destination;  // DescribeTree of tree/dest afterwards
};

const TreeCase kTreeCases[] = {
    {"the last of two subfolders is the source",
     [](const TempTree& t) {
         t.file("app/A/from-a.txt", "a");
         t.file("app/B/from-b.txt", "b");
     },
     {"from-b.txt"},
     false,
     true,
     "from-b.txt=b\n"},
    {"a subfolder and two files",
     [](const TempTree& t) {
         t.file("app/src/doc/inner/deep.txt", "deep");
         t.file("app/src/a.txt", "A");
         t.file("app/src/b.txt", "B");
     },
     {"doc", "a.txt", "b.txt"},
     true,
     true,
     "a.txt=A\nb.txt=B\ndoc/\ndoc/inner/\ndoc/inner/deep.txt=deep\n"},
    {"files only",
     [](const TempTree& t) {
         t.file("app/src/one", "1");
         t.file("app/src/two.txt", "2");
     },
     {"one", "two.txt"},
     false,
     true,
     "one=1\ntwo.txt=2\n"},
    {"folders only",
     [](const TempTree& t) {
         t.folder("app/src/empty");
         t.file("app/src/full/f", "f");
     },
     {"empty", "full"},
     true,
     false,
     "empty/\nfull/\nfull/f=f\n"},
    {"an empty source", [](const TempTree& t) { t.folder("app/src"); }, {}, false, false, ""},
    {"Japanese names",
     [](const TempTree& t) {
         t.file("app/配布/資料/報告書.txt", "報告");
         t.file("app/配布/一覧.txt", "一覧");
     },
     {"資料", "一覧.txt"},
     true,
     true,
     "一覧.txt=一覧\n資料/\n資料/報告書.txt=報告\n"},
    {"listing order: ASCII case folded, ties by byte order",
     [](const TempTree& t) {
         for (const char* n : {"b.txt", "a.txt", "A.txt", "_x.txt", "B"}) {
             t.file(std::string("app/src/") + n, n);
         }
     },
     {"A.txt", "a.txt", "B", "b.txt", "_x.txt"},
     false,
     true,
     "A.txt=A.txt\nB=B\n_x.txt=_x.txt\na.txt=a.txt\nb.txt=b.txt\n"},
};

TEST_F(CopyRunTest, CopiesTheWholeSourceAndLogsEveryTopLevelItem) {
    for (const auto& c : kTreeCases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        t.folder("app");
        t.folder("dest");
        c.make(t);
        FaultyRuntimeServices runtime(t.path("app"));
        RecordingMessageBox messages;
        RecordingFileSystem files(real);
        MemoryLog log;
        std::ostringstream diagnostics;
        CopyRunServices services{runtime, messages, files, diagnostics};

        RunCopy(services, t.path("dest") + "/", log);

        EXPECT_EQ(log.text(), Lines(c.logNames));
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_EQ(messages.shown[0].title, "処理終了") << diagnostics.str();
        EXPECT_EQ(files.callsStartingWith("CopyFolder").size(), c.copiesFolders ? 1u : 0u);
        EXPECT_EQ(files.callsStartingWith("CopyFile").size(), c.copiesFiles ? 1u : 0u);
        EXPECT_EQ(DescribeTree(t.path("dest")), c.destination);
    }
}

TEST_F(CopyRunTest, PassesPatternsAndDestinationAsPlainJoinsInOrder) {
    tree.file("app/src/doc/x", "x");
    tree.file("app/src/a.txt", "a");
    run();
    expectSucceeded();

    const std::string src = app() + "/src";
    const std::vector<std::string> expected = {
        "Create",
        "GetFolder " + app(),
        "SubFolders",
        "Name src",
        "GetFolder " + src,
        "SubFolders",
        "Name doc",
        "Files",
        "Name a.txt",
        "CopyFolder " + src + "/* -> " + dest(),
        "CopyFile " + src + "/*.* -> " + dest(),
    };
    EXPECT_EQ(files.calls(), expected);
}

TEST_F(CopyRunTest, WithoutSubfoldersTheApplicationFolderItselfIsTheSource) {
    tree.file("app/haldrin", "program");
    tree.file("app/fname.txt", "x\r\n");
    tree.folder("elsewhere");
    run(tree.path("elsewhere") + "/");
    expectSucceeded();

    EXPECT_EQ(log.text(), Lines({"fname.txt", "haldrin"}));
    EXPECT_EQ(files.callsStartingWith("GetFolder"),
              (std::vector<std::string>{"GetFolder " + app(), "GetFolder " + app() + "/"}));
    EXPECT_EQ(
        files.callsStartingWith("CopyFile"),
        std::vector<std::string>{"CopyFile " + app() + "//*.* -> " + tree.path("elsewhere") + "/"});
    EXPECT_TRUE(files.callsStartingWith("CopyFolder").empty());
    EXPECT_EQ(DescribeTree(tree.path("elsewhere")), "fname.txt=x\r\n\nhaldrin=program\n");
}

TEST_F(CopyRunTest, CopyingTheApplicationFolderOntoItselfFailsAndDamagesNothing) {
    // The state right after a first start: no subfolder, and the destination falls back to
    // the application folder itself.
    tree.file("app/haldrin", "program");
    tree.file("app/fname.txt", app() + "/\r\n");
    run(app() + "/");

    expectFailed();
    EXPECT_EQ(DescribeTree(app()), "fname.txt=" + app() + "/\r\n\nhaldrin=program\n");
}

TEST_F(CopyRunTest, ASecondRunReplacesFilesKeepsExtrasAndLogsOnlyItsOwnLines) {
    tree.file("app/src/keep.txt", "first");
    tree.file("app/src/gone.txt", "only in the first run");
    run();
    expectSucceeded();

    tree.file("app/src/keep.txt", "second, longer than the first");
    fs::remove(tree.path("app/src/gone.txt"));
    tree.file("app/src/new.txt", "new");
    messages.shown.clear();
    run();
    expectSucceeded();

    EXPECT_EQ(log.text(), Lines({"keep.txt", "new.txt"}));
    EXPECT_EQ(DescribeTree(tree.path("dest")),
              "gone.txt=only in the first run\nkeep.txt=second, longer than the first\n"
              "new.txt=new\n");
}

TEST_F(CopyRunTest, AMissingDestinationFailsAndIsNotCreated) {
    tree.file("app/src/a.txt", "a");
    run(tree.path("nowhere") + "/");

    expectFailed();
    EXPECT_FALSE(fs::exists(tree.path("nowhere")));
    EXPECT_NE(diagnostics.str().find(tree.path("nowhere")), std::string::npos)
        << "the cause names the path: " << diagnostics.str();
}

TEST_F(CopyRunTest, EachFileSystemCallFailingInTurnStopsTheRunCleanly) {
    tree.file("app/src/doc/inner.txt", "inner");
    tree.file("app/src/a.txt", "a");
    run();
    expectSucceeded();
    const std::vector<std::string> clean = files.calls();
    ASSERT_EQ(clean.size(), 11u);

    for (std::size_t failing = 0; failing < clean.size(); ++failing) {
        SCOPED_TRACE("failing call " + clean[failing]);
        fs::remove_all(tree.path("dest"));
        tree.folder("dest");
        RecordingFileSystem faulty(real);
        faulty.failAtCall(failing);
        RecordingMessageBox shown;
        MemoryLog box;
        std::ostringstream errors;
        CopyRunServices services{runtime, shown, faulty, errors};

        RunCopy(services, dest(), box);

        EXPECT_EQ(faulty.calls(),
                  std::vector<std::string>(clean.begin(), clean.begin() + failing + 1))
            << "no call after the failing one";
        EXPECT_EQ(box.text(), "");
        ASSERT_EQ(shown.shown.size(), 1u);
        EXPECT_EQ(shown.shown[0].prompt, "コピーが失敗しました。");
        EXPECT_NE(errors.str().find("injected failure"), std::string::npos);
        const bool foldersCopied = clean[failing].rfind("CopyFile", 0) == 0;
        EXPECT_EQ(DescribeTree(tree.path("dest")),
                  foldersCopied ? "doc/\ndoc/inner.txt=inner\n" : "")
            << "what was copied before the failure stays";
    }
}

TEST_F(CopyRunTest, FailuresOutsideTheFileSystemTakeTheFailurePathToo) {
    tree.file("app/src/a.txt", "a");

    {
        SCOPED_TRACE("the application folder cannot be read");
        runtime.failOn(FaultyRuntimeServices::Op::AppFolder);
        run();
        expectFailed();
        EXPECT_TRUE(files.callsStartingWith("GetFolder").empty());
        EXPECT_EQ(DescribeTree(tree.path("dest")), "");
    }
}

// A log box that records each operation and can fail one added line.
class JournalLog : public Log {
  public:
    explicit JournalLog(const RecordingFileSystem& files) : files_(files) {}
    void Clear() override {
        journal.push_back("clear@" + std::to_string(files_.calls().size()));
        text.clear();
    }
    void AddLine(std::string_view line) override {
        if (failAddNumber && ++adds == failAddNumber) throw std::runtime_error("box gone");
        journal.push_back("add@" + std::to_string(files_.calls().size()) + " " + std::string(line));
        text += line;
    }

    int failAddNumber = 0;
    int adds = 0;
    std::string text;
    std::vector<std::string> journal;

  private:
    const RecordingFileSystem& files_;
};

TEST_F(CopyRunTest, EachLineIsAddedBeforeAnythingIsCopied) {
    tree.file("app/src/doc/x", "x");
    tree.file("app/src/a.txt", "a");
    JournalLog box(files);
    CopyRunServices services{runtime, messages, files, diagnostics};
    RunCopy(services, dest(), box);
    expectSucceeded();

    // Calls so far: Create GetFolder SubFolders Name GetFolder SubFolders Name(doc) = 7; the
    // lines are written before call 9 (CopyFolder).
    EXPECT_EQ(box.journal, (std::vector<std::string>{
                               "clear@0",
                               "add@7 doc" + kSuffix,
                               "add@9 a.txt" + kSuffix,
                           }));
}

TEST_F(CopyRunTest, ALogBoxThatRefusesALineEmptiesTheBoxAndReportsFailure) {
    tree.file("app/src/a.txt", "a");
    tree.file("app/src/b.txt", "b");
    JournalLog box(files);
    box.failAddNumber = 2;
    CopyRunServices services{runtime, messages, files, diagnostics};
    RunCopy(services, dest(), box);

    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].title, "処理異常！");
    EXPECT_EQ(box.text, "");
    EXPECT_TRUE(files.callsStartingWith("Copy").empty());
}

// Fails the first message it is asked to show.
class RefusingOnceMessageBox : public RecordingMessageBox {
  public:
    void Show(const std::string& prompt, MessageStyle style, const std::string& title) override {
        if (!refused) {
            refused = true;
            throw std::runtime_error("cannot show");
        }
        RecordingMessageBox::Show(prompt, style, title);
    }
    bool refused = false;
};

TEST_F(CopyRunTest, ASuccessMessageThatCannotBeShownBecomesTheFailureMessage) {
    tree.file("app/src/a.txt", "a");
    RefusingOnceMessageBox box;
    CopyRunServices services{runtime, box, files, diagnostics};
    RunCopy(services, dest(), log);

    ASSERT_EQ(box.shown.size(), 1u);
    EXPECT_EQ(box.shown[0].title, "処理異常！");
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(DescribeTree(tree.path("dest")), "a.txt=a\n") << "the copy itself stays";
}

}  // namespace
}  // namespace haldrin::core
