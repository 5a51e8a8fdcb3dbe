/*
 * Checks how the stored destination is loaded from fname.txt, resolved and saved again, with real
 * files below a temporary folder. LoadDestination either takes the first line and enters the
 * folder it names, or falls back to the application folder plus "/" and rewrites the file.
 * DestinationFolder resolves relative lines against the application folder, and SaveDestination
 * returns a failure instead of throwing it. FaultyRuntimeServices records the writes and can make
 * chosen operations fail.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "CurrentDirectoryGuard.h"
#include "Entries.h"
#include "FaultyRuntimeServices.h"
#include "TempTree.h"
#include "haldrin/core/Destination.h"

namespace haldrin::core {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::CurrentDirectoryGuard;
using testing::FaultyRuntimeServices;
using testing::ReadFile;
using testing::TempTree;

const std::string kMark = "\xEF\xBB\xBF";  // the UTF-8 byte-order mark

// tree/app is the application folder. Loading starts in tree/ (not the application folder),
// where a folder "decoy" exists that the application folder does not hold.
class DestinationTest : public ::testing::Test {
  protected:
    // These folders are what the rows of kLoadCases refer to, such as the names ending in a space
    // or in a byte-order mark. A row that names a new folder needs it added here.
    DestinationTest() {
        tree.folder("app/out/deep");
        tree.folder("dest");
        tree.folder("decoy");
        tree.folder("with space ");
        tree.folder("mark" + kMark);
        tree.file("a-file", "x");
        fs::current_path(tree.root());
    }

    std::string app() const { return tree.path("app"); }
    std::string settings() const { return app() + "/fname.txt"; }
    // What lies in the application folder besides the settings file.
    std::size_t entriesInApp() const {
        // Counts every direct entry, the settings file included: "out" and fname.txt make 2, and a
        // temporary file left behind would make 3.
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(app()), {}));
    }

    TempTree tree;
    CurrentDirectoryGuard cwd;  // after the tree: back out of it before it is removed
    const fs::path startDir = tree.root();
};

// One settings file and what start-up must make of it.
struct LoadCase {
    const char* name;
    // The file's bytes, or nullopt for no file. "$A" stands for the application folder tree/app,
    // "$D" for the existing folder tree/dest and "$T" for tree/.
    std::optional<std::string> contents;
    // The destination taken from the file, as DestPath and the path box hold it, or nullopt
    // when the fallback is expected.
    std::optional<std::string> taken;
    // The folder it names, which start-up enters, where that is not `taken` itself.
    std::optional<std::string> entered = std::nullopt;
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

// Replaces each mark wherever it stands, so "$D\r\n$T/gone" gets both paths.
std::string Expand(std::string s, const TempTree& tree) {
    const std::pair<std::string, std::string> keys[] = {
        {"$A", tree.path("app")}, {"$D", tree.path("dest")}, {"$T", tree.path()}};
    for (const auto& [key, value] : keys) {
        // The search goes on behind the inserted path, so a path that happened to contain the same
        // mark would not be expanded again without end.
        for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) {
            s.replace(at, key.size(), value);
        }
    }
    return s;
}

// Rows with a NUL byte need the s suffix: without it "$D\0/x" would end after "$D", name an
// existing folder and test nothing. The two oversized rows lie above 64 KiB, with 70 * 1024 =
// 71680 letters in one and 65536 dots after "$D/" in the other. In the row with two marks, the one
// that remains makes the line a relative name that does not exist.
const LoadCase kLoadCases[] = {
    {"missing file", std::nullopt, std::nullopt},
    {"no bytes", "", std::nullopt},
    {"CR LF only", "\r\n", std::nullopt},
    {"existing folder", "$D\r\n", "$D"},
    {"existing folder with separator", "$D/\r\n", "$D/"},
    {"a file, not a folder", "$T/a-file\r\n", std::nullopt},
    {"missing folder", "$T/gone\r\n", std::nullopt},
    {"space after the path is kept and tested", "$D \r\n", std::nullopt},
    {"a folder whose name ends in a space", "$T/with space \r\n", "$T/with space "},
    {"lines after the first are ignored", "$D\r\n$T/gone\r\nmore\r\n", "$D"},
    {"LF alone ends the line", "$D\nrest", "$D"},
    {"CR alone ends the line", "$D\rrest", "$D"},
    {"a last line without a line end", "$D", "$D"},
    {"a NUL byte inside the line", "$D\0/x\r\n"s, std::nullopt},
    {"binary garbage", "\xff\xfe\x00\x01\x80garbage\x1b"s, std::nullopt},
    {"a first line over 64 KiB", std::string(70 * 1024, 'a') + "\r\n", std::nullopt},
    {"64 KiB of a folder name without any line end", "$D/" + std::string(64 * 1024, '.'),
     std::nullopt},
    {"a relative folder is found in the application folder", "out\r\n", "out", "$A/out"},
    {"a relative folder with separator", "out/\r\n", "out/", "$A/out/"},
    {"a relative folder two levels down", "out/deep\r\n", "out/deep", "$A/out/deep"},
    {"a relative folder beside the application folder", "../dest\r\n", "../dest", "$A/../dest"},
    {"a dot is the application folder itself (a copy run refuses it)", ".\r\n", ".", "$A/."},
    {"a relative folder only in the start directory falls back", "decoy\r\n", std::nullopt},
    {"a relative folder that is missing falls back", "gone\r\n", std::nullopt},
    {"a byte-order mark before an absolute folder", kMark + "$D\r\n", "$D"},
    {"a byte-order mark before a relative folder", kMark + "out\r\n", "out", "$A/out"},
    {"a byte-order mark and nothing else", kMark + "\r\n", std::nullopt},
    {"only one byte-order mark is dropped", kMark + kMark + "$D\r\n", std::nullopt},
    {"a byte-order mark later in the line is part of the name", "$T/mark" + kMark + "\r\n",
     "$T/mark" + kMark},
};

class LoadDestinationTest : public DestinationTest,
                            public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadDestinationTest, TakesAUsableFirstLineOrFallsBackAndRewritesTheFile) {
    const LoadCase& c = GetParam();
    // Stays empty when the row has no file. A row with `taken` set must therefore have contents,
    // because *before is read in that branch.
    std::optional<std::string> before;
    if (c.contents) {
        before = Expand(*c.contents, tree);
        tree.file("app/fname.txt", *before);
    }

    FaultyRuntimeServices runtime(app());
    AppState state;
    const LoadedDestination loaded = LoadDestination(app(), state, runtime);

    EXPECT_EQ(loaded.SettingsPath, app() + "/fname.txt");
    // The path box shows the line as stored, not the resolved folder, and this holds for the
    // fallback too.
    EXPECT_EQ(loaded.PathBoxText, state.DestPath);
    EXPECT_FALSE(loaded.WriteFailure.has_value());
    if (c.taken) {
        const std::string expected = Expand(*c.taken, tree);
        EXPECT_FALSE(loaded.FellBack);
        EXPECT_EQ(state.DestPath, expected);
        EXPECT_EQ(ReadFile(settings()), *before) << "the file is not rewritten";
        EXPECT_TRUE(runtime.writes().empty());
        // Compares the folders themselves, not their spelling, so the current directory matches
        // "$A/../dest" although the system reports it without the "..".
        EXPECT_TRUE(fs::equivalent(fs::current_path(), Expand(c.entered.value_or(*c.taken), tree)));
    } else {
        EXPECT_TRUE(loaded.FellBack);
        EXPECT_EQ(state.DestPath, app() + "/");
        // The rewritten file holds the fallback path and CR LF and nothing of the old content,
        // whatever was there before.
        EXPECT_EQ(ReadFile(settings()), app() + "/\r\n");
        // Compared as path text, so it relies on tree.root() being spelled the way current_path()
        // reports it.
        EXPECT_EQ(fs::current_path(), startDir) << "the fallback does not change directory";
    }
    // Only the settings file and the folders the tree put there, no temporary file.
    EXPECT_EQ(entriesInApp(), 2u);
}

std::string CaseName(const ::testing::TestParamInfo<LoadCase>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        // The same mapping as in CopyRunTest: "CR LF only" becomes "CR_LF_only", and two rows must
        // not end up with the same name.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(SettingsFiles, LoadDestinationTest, ::testing::ValuesIn(kLoadCases),
                         CaseName);

// The three starts are the parent, the application folder and the destination itself. From inside
// "out" the line "out" would name a missing folder if the current directory decided.
TEST_F(DestinationTest, ARelativeFolderIsTheSameWhereverTheProgramIsStartedFrom) {
    tree.file("app/fname.txt", "out\r\n");
    for (const fs::path& start : {tree.root(), fs::path(app()), fs::path(app() + "/out")}) {
        // Needed in each round, because loading has moved the process into app/out.
        fs::current_path(start);
        FaultyRuntimeServices runtime(app());
        AppState state;
        const LoadedDestination loaded = LoadDestination(app(), state, runtime);
        EXPECT_FALSE(loaded.FellBack) << "started in " << start;
        EXPECT_TRUE(fs::equivalent(fs::current_path(), app() + "/out")) << "started in " << start;
        EXPECT_EQ(state.DestPath, "out") << "started in " << start;
        EXPECT_EQ(DestinationFolder(state.DestPath, app()), app() + "/out");
    }
}

// Follows one line through load, save and a move of the whole folder. If loading stored the
// resolved path, the second load would look for the old place and fall back.
TEST_F(DestinationTest, ARelativeLineIsStoredAsReadAndMovesWithTheApplicationFolder) {
    // A portable application folder on a stick, handing out into a folder beside it.
    tree.folder("stick/dest");
    tree.file("stick/app/fname.txt", kMark + "../dest\r\n");
    FaultyRuntimeServices runtime(tree.path("stick/app"));
    AppState first;
    const LoadedDestination loaded = LoadDestination(tree.path("stick/app"), first, runtime);
    ASSERT_FALSE(loaded.FellBack);
    EXPECT_EQ(first.DestPath, "../dest");
    EXPECT_EQ(loaded.PathBoxText, "../dest");
    // Ending the program stores what the path box holds.
    ASSERT_FALSE(SaveDestination(loaded.SettingsPath, loaded.PathBoxText, runtime).has_value());
    // The byte-order mark was dropped on loading and is not written back.
    EXPECT_EQ(ReadFile(tree.path("stick/app/fname.txt")), "../dest\r\n");

    // The stick mounted elsewhere next time.
    fs::current_path(tree.root());
    // Loading had entered stick/dest, so the process steps out first. Otherwise it would move
    // along with the rename and already stand in the right folder, and the last check would pass
    // even if the second load entered nothing.
    fs::rename(tree.path("stick"), tree.path("mounted-elsewhere"));
    const std::string movedApp = tree.path("mounted-elsewhere/app");
    FaultyRuntimeServices movedRuntime(movedApp);
    AppState second;
    EXPECT_FALSE(LoadDestination(movedApp, second, movedRuntime).FellBack);
    EXPECT_EQ(second.DestPath, "../dest");
    EXPECT_TRUE(fs::equivalent(fs::current_path(), tree.path("mounted-elsewhere/dest")));
}

// Works on text alone, so none of these folders has to exist. Only a leading "/" makes a path
// absolute: " out" is relative because of its space. An empty path stays empty and does not become
// the application folder.
TEST(DestinationFolderTest, TakesARelativePathInTheApplicationFolderAndLeavesTheRestAsItStands) {
    const std::pair<std::string, std::string> cases[] = {
        {"../dest", "/media/stick/app/../dest"},
        {"out/", "/media/stick/app/out/"},
        {" out", "/media/stick/app/ out"},
        {"/media/other/", "/media/other/"},
        {"//doubled", "//doubled"},
        {"", ""},
    };
    for (const auto& [DestPath, folder] : cases) {
        EXPECT_EQ(DestinationFolder(DestPath, "/media/stick/app"), folder) << DestPath;
    }
    // "/" plus the separator plus "out" gives two slashes, which name the same place on Linux.
    EXPECT_EQ(DestinationFolder("out", "/"), "//out") << "joined as they stand";
}

// Neither reading nor replacing fname.txt can work here, yet the destination is still set and the
// failure comes back as a value.
TEST_F(DestinationTest, AFolderNamedLikeTheSettingsFileFallsBackAndReportsTheFailedWrite) {
    tree.folder("app/fname.txt/inside");
    FaultyRuntimeServices runtime(app());
    AppState state;
    const LoadedDestination loaded = LoadDestination(app(), state, runtime);

    EXPECT_TRUE(loaded.FellBack);
    EXPECT_EQ(state.DestPath, app() + "/");
    EXPECT_EQ(loaded.PathBoxText, app() + "/");
    ASSERT_TRUE(loaded.WriteFailure.has_value());
    EXPECT_EQ(loaded.WriteFailure->path(), settings());
    EXPECT_TRUE(fs::is_directory(tree.path("app/fname.txt/inside"))) << "the folder is untouched";
    // The two entries are "out" and the folder named fname.txt.
    EXPECT_EQ(entriesInApp(), 2u) << "no temporary file is left";
}

// The failed write is reported but does not undo the fallback: this session uses the application
// folder, while the file still holds the unusable line for the next start.
TEST_F(DestinationTest, AFailedFallbackWriteStillSetsTheDestinationAndLeavesTheOldFile) {
    tree.file("app/fname.txt", "/nowhere at all\r\n");
    FaultyRuntimeServices runtime(app());
    runtime.failOn(FaultyRuntimeServices::Op::WriteWholeFile);
    AppState state;
    const LoadedDestination loaded = LoadDestination(app(), state, runtime);

    EXPECT_TRUE(loaded.FellBack);
    EXPECT_EQ(state.DestPath, app() + "/");
    ASSERT_TRUE(loaded.WriteFailure.has_value());
    EXPECT_EQ(ReadFile(settings()), "/nowhere at all\r\n");
}

// Paths are joined by adding "/", so the root gives "//fname.txt" and "//". Failing the read as
// well keeps the test independent of what lies in the real root.
TEST_F(DestinationTest, AnApplicationFolderAtTheRootGivesDoubledSeparators) {
    FaultyRuntimeServices runtime("/");
    runtime.failOn(FaultyRuntimeServices::Op::ReadFirstLine);
    runtime.failOn(FaultyRuntimeServices::Op::WriteWholeFile);  // never write into the real root
    AppState state;
    const LoadedDestination loaded = LoadDestination("/", state, runtime);

    EXPECT_EQ(loaded.SettingsPath, "//fname.txt");
    EXPECT_EQ(state.DestPath, "//");
    // A write is recorded even when it is made to fail, which lets the test see the path that was
    // tried.
    EXPECT_EQ(runtime.writes(), std::vector<std::string>{"//fname.txt"});
}

// The folder in the text does not exist: saving stores what it is given without checking it, and
// only loading tests whether it is usable.
TEST_F(DestinationTest, SaveReplacesTheWholeFileWithTheTextAndCrLf) {
    tree.file("app/fname.txt", "old line\r\nsecond\r\nthird");
    FaultyRuntimeServices runtime(app());
    const std::string text = tree.path("資料 フォルダ") + "/";

    EXPECT_FALSE(SaveDestination(settings(), text, runtime).has_value());
    EXPECT_EQ(ReadFile(settings()), text + "\r\n");
    EXPECT_EQ(entriesInApp(), 2u);
}

// A missing parent folder is not created, and the system's error code reaches the caller.
TEST_F(DestinationTest, SaveReportsAFailureInsteadOfThrowing) {
    FaultyRuntimeServices runtime(app());
    const std::string path = tree.path("no such folder") + "/fname.txt";

    const std::optional<Failure> failure = SaveDestination(path, "/x/", runtime);

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(tree.path("no such folder")));
}

// The closing "/" must survive too, since the text is compared exactly and not as a folder.
TEST_F(DestinationTest, AStoredDestinationSurvivesSaveThenLoad) {
    FaultyRuntimeServices runtime(app());
    const std::string chosen = tree.path("dest") + "/";
    ASSERT_FALSE(SaveDestination(settings(), chosen, runtime).has_value());

    AppState state;
    const LoadedDestination loaded = LoadDestination(app(), state, runtime);
    EXPECT_FALSE(loaded.FellBack);
    EXPECT_EQ(state.DestPath, chosen);
}

}  // namespace
}  // namespace haldrin::core
