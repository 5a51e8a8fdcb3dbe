#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "CurrentDirectoryGuard.h"
#include "FaultyRuntimeServices.h"
#include "TempTree.h"
#include "haldrin/core/Destination.h"

namespace haldrin::core {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::FaultyRuntimeServices;
using testing::ReadAll;
using testing::TempTree;

class DestinationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.folder("app");
        tree.folder("dest");
        tree.folder("with space ");
        tree.file("a-file", "x");
    }

    std::string app() const { return tree.path("app"); }
    std::string settings() const { return app() + "/fname.txt"; }
    // What is in the application folder besides the settings file: nothing, or a stray file.
    std::size_t entriesInApp() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(app()), {}));
    }

    fs::path startDir = fs::current_path();
    testing::CurrentDirectoryGuard cwd;
    TempTree tree;
};

// One settings file and what start-up must make of it.
struct LoadCase {
    const char* name;
    // The file's bytes; "$D" stands for the existing folder tree/dest, "$T" for the temp root.
    std::optional<std::string> contents;
    // The destination taken from the file, or nullopt when the fallback is expected.
    std::optional<std::string> taken;
};

std::string Expand(std::string s, const TempTree& tree) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"$D", tree.path("dest")}, {"$T", tree.path()}}) {
        for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) {
            s.replace(at, key.size(), value);
        }
    }
    return s;
}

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
};

TEST_F(DestinationTest, LoadTakesAUsableFirstLineOrFallsBackAndRewritesTheFile) {
    for (const auto& c : kLoadCases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(settings(), ec);
        std::optional<std::string> before;
        if (c.contents) {
            before = Expand(*c.contents, tree);
            tree.file("app/fname.txt", *before);
        }
        fs::current_path(startDir);

        FaultyRuntimeServices services(app());
        AppState module;
        const LoadedDestination loaded = LoadDestination(app(), module, services);

        EXPECT_EQ(loaded.SettingsPath, app() + "/fname.txt");
        EXPECT_EQ(loaded.PathBoxText, module.DestPath);
        EXPECT_FALSE(loaded.WriteFailure.has_value());
        if (c.taken) {
            const std::string expected = Expand(*c.taken, tree);
            EXPECT_FALSE(loaded.FellBack);
            EXPECT_EQ(module.DestPath, expected);
            EXPECT_EQ(ReadAll(settings()), *before) << "the file is not rewritten";
            EXPECT_TRUE(services.writes().empty());
            EXPECT_TRUE(fs::equivalent(fs::current_path(), expected));
        } else {
            EXPECT_TRUE(loaded.FellBack);
            EXPECT_EQ(module.DestPath, app() + "/");
            EXPECT_EQ(ReadAll(settings()), app() + "/\r\n");
            EXPECT_EQ(fs::current_path(), startDir) << "the fallback does not change directory";
        }
        EXPECT_EQ(entriesInApp(), 1u) << "only the settings file, no temporary file";
    }
}

TEST_F(DestinationTest, AFolderNamedLikeTheSettingsFileFallsBackAndReportsTheFailedWrite) {
    tree.folder("app/fname.txt/inside");
    FaultyRuntimeServices services(app());
    AppState module;
    const LoadedDestination loaded = LoadDestination(app(), module, services);

    EXPECT_TRUE(loaded.FellBack);
    EXPECT_EQ(module.DestPath, app() + "/");
    EXPECT_EQ(loaded.PathBoxText, app() + "/");
    ASSERT_TRUE(loaded.WriteFailure.has_value());
    EXPECT_EQ(loaded.WriteFailure->path(), settings());
    EXPECT_TRUE(fs::is_directory(tree.path("app/fname.txt/inside"))) << "the folder is untouched";
    EXPECT_EQ(entriesInApp(), 1u);
}

TEST_F(DestinationTest, AFailedFallbackWriteStillSetsTheDestinationAndLeavesTheOldFile) {
    tree.file("app/fname.txt", "/nowhere at all\r\n");
    FaultyRuntimeServices services(app());
    services.failOn(FaultyRuntimeServices::Op::WriteWholeFile);
    AppState module;
    const LoadedDestination loaded = LoadDestination(app(), module, services);

    EXPECT_TRUE(loaded.FellBack);
    EXPECT_EQ(module.DestPath, app() + "/");
    ASSERT_TRUE(loaded.WriteFailure.has_value());
    EXPECT_EQ(ReadAll(settings()), "/nowhere at all\r\n");
}

TEST_F(DestinationTest, AnApplicationFolderAtTheRootGivesDoubledSeparators) {
    FaultyRuntimeServices services("/");
    services.failOn(FaultyRuntimeServices::Op::ReadFirstLine);
    services.failOn(FaultyRuntimeServices::Op::WriteWholeFile);  // never write into the real root
    AppState module;
    const LoadedDestination loaded = LoadDestination("/", module, services);

    EXPECT_EQ(loaded.SettingsPath, "//fname.txt");
    EXPECT_EQ(module.DestPath, "//");
    EXPECT_EQ(services.writes(), std::vector<std::string>{"//fname.txt"});
}

TEST_F(DestinationTest, SaveReplacesTheWholeFileWithTheTextAndCrLf) {
    tree.file("app/fname.txt", "old line\r\nsecond\r\nthird");
    FaultyRuntimeServices services(app());
    const std::string text = tree.path("資料 フォルダ") + "/";

    EXPECT_FALSE(SaveDestination(settings(), text, services).has_value());
    EXPECT_EQ(ReadAll(settings()), text + "\r\n");
    EXPECT_EQ(entriesInApp(), 1u);
}

TEST_F(DestinationTest, SaveReportsAFailureInsteadOfThrowing) {
    FaultyRuntimeServices services(app());
    const std::string path = tree.path("no such folder") + "/fname.txt";

    const std::optional<Failure> failure = SaveDestination(path, "/x/", services);

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(tree.path("no such folder")));
}

TEST_F(DestinationTest, AStoredDestinationSurvivesSaveThenLoad) {
    FaultyRuntimeServices services(app());
    const std::string chosen = tree.path("dest") + "/";
    ASSERT_FALSE(SaveDestination(settings(), chosen, services).has_value());

    AppState module;
    const LoadedDestination loaded = LoadDestination(app(), module, services);
    EXPECT_FALSE(loaded.FellBack);
    EXPECT_EQ(module.DestPath, chosen);
}

}  // namespace
}  // namespace haldrin::core
