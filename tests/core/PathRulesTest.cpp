/*
 * Pins down the path rules for both styles on whichever system the tests run, since the style is
 * an argument and the paths are plain text. Two tables drive the parameterized tests: one for the
 * destination that a settings line means, one for the plain form of a folder and what is derived
 * from it. The tests after them cover absolute paths, folder chains, joining a child and the
 * host's own style. Results are compared character by character, so separators and trailing ones
 * count.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "haldrin/core/PathRules.h"

namespace haldrin::core {
namespace {

constexpr PathStyle kPosix = PathStyle::Posix;
constexpr PathStyle kWindows = PathStyle::Windows;

const char* StyleName(PathStyle style) { return style == kWindows ? "Windows" : "Posix"; }

// One path rule applied to one input: the rule's own name, the style and what must come out.
struct DestinationCase {
    const char* name;
    PathStyle style;
    const char* DestPath;
    const char* AppFolder;
    const char* folder;
};

// GoogleTest finds this overload by the type's namespace and uses it to show the failing row's
// input instead of its raw bytes.
void PrintTo(const DestinationCase& c, std::ostream* out) {
    *out << StyleName(c.style) << " \"" << c.DestPath << "\" in \"" << c.AppFolder << '"';
}

class DestinationFolderInTest : public ::testing::TestWithParam<DestinationCase> {};

// An absolute path must come back exactly as written, trailing separator and slash direction
// included; only a relative one is joined to the program's folder.
TEST_P(DestinationFolderInTest, NamesTheFolderTheSettingsLineMeans) {
    const DestinationCase& c = GetParam();
    EXPECT_EQ(DestinationFolderIn(c.DestPath, c.AppFolder, c.style), c.folder);
}

// "\out" is rooted but names no drive, so it takes the drive of "E:\tools\app" and gives "E:\out",
// or the share of a program on a share. "..\dest" is joined without being resolved, and at the
// drive root "E:\" the join adds its own backslash, leaving two. "D:out" and the empty text are
// returned unchanged. On Posix a backslash is an ordinary character of a name, so "\out" is
// relative there.
INSTANTIATE_TEST_SUITE_P(
    Styles, DestinationFolderInTest,
    ::testing::Values(
        DestinationCase{"PosixRelative", kPosix, "out", "/media/stick/app", "/media/stick/app/out"},
        DestinationCase{"PosixAbsolute", kPosix, "/srv/out/", "/media/stick/app", "/srv/out/"},
        DestinationCase{"PosixBackslashIsAName", kPosix, "\\out", "/app", "/app/\\out"},
        DestinationCase{"PosixEmpty", kPosix, "", "/app", ""},
        DestinationCase{"DriveRoot", kWindows, "D:\\", "C:\\app", "D:\\"},
        DestinationCase{"DrivePath", kWindows, "D:\\配布先\\", "C:\\app", "D:\\配布先\\"},
        DestinationCase{"DrivePathWithSlashes", kWindows, "d:/out/", "C:\\app", "d:/out/"},
        DestinationCase{"Share", kWindows, "\\\\server\\share\\out\\", "C:\\app",
                        "\\\\server\\share\\out\\"},
        DestinationCase{"ShareWithSlashes", kWindows, "//server/share", "C:\\app",
                        "//server/share"},
        DestinationCase{"LongPathPrefix", kWindows, "\\\\?\\D:\\out", "C:\\app", "\\\\?\\D:\\out"},
        DestinationCase{"Relative", kWindows, "out\\", "E:\\tools\\app", "E:\\tools\\app\\out\\"},
        DestinationCase{"RelativeUp", kWindows, "..\\dest", "E:\\app", "E:\\app\\..\\dest"},
        DestinationCase{"RelativeInAShare", kWindows, "out", "\\\\server\\share\\app",
                        "\\\\server\\share\\app\\out"},
        DestinationCase{"RelativeAtADriveRoot", kWindows, "out", "E:\\", "E:\\\\out"},
        DestinationCase{"RootedOnTheAppDrive", kWindows, "\\out", "E:\\tools\\app", "E:\\out"},
        DestinationCase{"RootedSlashOnTheAppDrive", kWindows, "/out", "E:\\app", "E:/out"},
        DestinationCase{"RootedOnTheAppShare", kWindows, "\\out", "\\\\server\\share\\app",
                        "\\\\server\\share\\out"},
        DestinationCase{"DriveWithoutRoot", kWindows, "D:out", "C:\\app", "D:out"},
        DestinationCase{"SpacesStay", kWindows, " out ", "C:\\app", "C:\\app\\ out "},
        DestinationCase{"Empty", kWindows, "", "C:\\app", ""}),
    [](const auto& row) { return std::string(row.param.name); });

// One path with its expected plain form and what follows from it; the last three values belong to
// the plain form, not to `path` as written.
struct FolderCase {
    const char* name;
    PathStyle style;
    const char* path;
    const char* current;  // the current folder, for a relative path
    const char* normal;   // NormalFolderPath
    const char* parent;   // ParentFolder of `normal`
    const char* chosen;   // ChosenPathText of `normal`
    bool root;            // IsRootFolder of `normal`
};

void PrintTo(const FolderCase& c, std::ostream* out) {
    *out << StyleName(c.style) << " \"" << c.path << "\" from \"" << c.current << '"';
}

class FolderPathTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderPathTest, PlainFormParentAndChosenText) {
    const FolderCase& c = GetParam();
    // The other rules are given this result, not the expected text, so a wrong plain form can fail
    // the later checks of the same row as well.
    const std::string normal = NormalFolderPath(c.path, c.current, c.style);
    EXPECT_EQ(normal, c.normal);
    EXPECT_EQ(ParentFolder(normal, c.style), c.parent);
    EXPECT_EQ(ChosenPathText(normal, c.style), c.chosen);
    EXPECT_EQ(IsRootFolder(normal, c.style), c.root);
    // The plain form is its own plain form, wherever the program stands.
    EXPECT_EQ(
        NormalFolderPath(normal, c.style == kWindows ? "Z:\\elsewhere" : "/elsewhere", c.style),
        normal);
}

// "C:/a//./b/../c\\" loses the doubled separators and the dot, "b" is taken back by "..", and
// "C:\a\c" is left. Going up stops at the root: "C:\..\..\a" gives "C:\a", and a root is its own
// parent. A drive root keeps its backslash and a share root has none, but the chosen text ends in
// exactly one for both. "e:sub" continues from the current folder "E:\app" because the drive
// letters match without regard to case, while "F:sub" starts at the root of F. The long-path
// prefixes are dropped.
INSTANTIATE_TEST_SUITE_P(
    Styles, FolderPathTest,
    ::testing::Values(
        FolderCase{"PosixRoot", kPosix, "/", "/home", "/", "/", "/", true},
        FolderCase{"PosixDoubledAndDots", kPosix, "//a/./b/../c/", "/home", "/a/c", "/a", "/a/c/",
                   false},
        FolderCase{"PosixRelative", kPosix, "x", "/home/u", "/home/u/x", "/home/u", "/home/u/x/",
                   false},
        FolderCase{"PosixAboveTheRoot", kPosix, "/../..", "/home", "/", "/", "/", true},
        FolderCase{"DriveRoot", kWindows, "C:\\", "D:\\x", "C:\\", "C:\\", "C:\\", true},
        FolderCase{"DriveRootLowerCaseWithSlash", kWindows, "c:/", "D:\\x", "C:\\", "C:\\", "C:\\",
                   true},
        FolderCase{"DeeperFolder", kWindows, "C:\\配布\\先", "D:\\", "C:\\配布\\先", "C:\\配布",
                   "C:\\配布\\先\\", false},
        FolderCase{"FolderOfTheRoot", kWindows, "C:\\a\\", "D:\\", "C:\\a", "C:\\", "C:\\a\\",
                   false},
        FolderCase{"SlashesDoubledAndDots", kWindows, "C:/a//./b/../c\\\\", "D:\\", "C:\\a\\c",
                   "C:\\a", "C:\\a\\c\\", false},
        FolderCase{"AboveTheDriveRoot", kWindows, "C:\\..\\..\\a", "D:\\", "C:\\a", "C:\\",
                   "C:\\a\\", false},
        FolderCase{"Relative", kWindows, "sub\\x", "E:\\app", "E:\\app\\sub\\x", "E:\\app\\sub",
                   "E:\\app\\sub\\x\\", false},
        FolderCase{"RootedOnTheCurrentDrive", kWindows, "\\x", "E:\\app", "E:\\x", "E:\\",
                   "E:\\x\\", false},
        FolderCase{"CurrentDriveWithoutRoot", kWindows, "e:sub", "E:\\app", "E:\\app\\sub",
                   "E:\\app", "E:\\app\\sub\\", false},
        FolderCase{"OtherDriveWithoutRoot", kWindows, "F:sub", "E:\\app", "F:\\sub", "F:\\",
                   "F:\\sub\\", false},
        FolderCase{"ShareRoot", kWindows, "\\\\server\\share\\", "C:\\", "\\\\server\\share",
                   "\\\\server\\share", "\\\\server\\share\\", true},
        FolderCase{"ShareFolder", kWindows, "//server/share/a/b", "C:\\", "\\\\server\\share\\a\\b",
                   "\\\\server\\share\\a", "\\\\server\\share\\a\\b\\", false},
        FolderCase{"ShareFolderOfTheRoot", kWindows, "\\\\server\\share\\a", "C:\\",
                   "\\\\server\\share\\a", "\\\\server\\share", "\\\\server\\share\\a\\", false},
        FolderCase{"AboveTheShare", kWindows, "\\\\server\\share\\..\\..", "C:\\",
                   "\\\\server\\share", "\\\\server\\share", "\\\\server\\share\\", true},
        FolderCase{"LongPathPrefix", kWindows, "\\\\?\\C:\\a", "D:\\", "C:\\a", "C:\\", "C:\\a\\",
                   false},
        FolderCase{"LongSharePrefix", kWindows, "\\\\?\\UNC\\server\\share\\a", "D:\\",
                   "\\\\server\\share\\a", "\\\\server\\share", "\\\\server\\share\\a\\", false}),
    [](const auto& row) { return std::string(row.param.name); });

// "C:" and "C:a" are not absolute because they depend on the drive's current folder, nor is "\a",
// which lacks a drive. "//s/x" is absolute in both styles: a leading slash in one, a share in the
// other. "1:\" fails because a drive is named by a letter.
TEST(PathRulesTest, AbsoluteMeansADriveRootOrAShareOnWindowsAndALeadingSlashElsewhere) {
    struct Case {
        const char* path;
        bool posix;
        bool windows;
    };
    const Case cases[] = {
        {"/", true, false},           {"/a", true, false},       {"\\a", false, false},
        {"C:\\", false, true},        {"c:/a", false, true},     {"C:", false, false},
        {"C:a", false, false},        {"\\\\s\\x", false, true}, {"//s/x", true, true},
        {"\\\\?\\C:\\", false, true}, {"a\\b", false, false},    {"", false, false},
        {"1:\\", false, false},
    };
    // The path is added to the message, since a failure inside the loop would not tell which row
    // it came from.
    for (const Case& c : cases) {
        EXPECT_EQ(IsAbsolutePath(c.path, kPosix), c.posix) << c.path;
        EXPECT_EQ(IsAbsolutePath(c.path, kWindows), c.windows) << c.path;
    }
}

// The first link is the whole root: "\\s\x" counts as one folder, so "\\s\x\a" has two links and
// neither the server nor its slashes stand alone.
TEST(PathRulesTest, TheChainRunsFromTheRootDownWithChildrenJoinedByOneSeparator) {
    EXPECT_EQ(FolderChain("/", kPosix), std::vector<std::string>{"/"});
    EXPECT_EQ(FolderChain("/a/b", kPosix), (std::vector<std::string>{"/", "/a", "/a/b"}));
    EXPECT_EQ(FolderChain("C:\\", kWindows), std::vector<std::string>{"C:\\"});
    EXPECT_EQ(FolderChain("C:\\a\\b", kWindows),
              (std::vector<std::string>{"C:\\", "C:\\a", "C:\\a\\b"}));
    EXPECT_EQ(FolderChain("\\\\s\\x\\a", kWindows),
              (std::vector<std::string>{"\\\\s\\x", "\\\\s\\x\\a"}));

    // "/" and "C:\" already end in a separator and get no second one, whereas "/a" and the share
    // root "\\s\x" need one added.
    EXPECT_EQ(ChildFolder("/", "a", kPosix), "/a");
    EXPECT_EQ(ChildFolder("/a", "b", kPosix), "/a/b");
    EXPECT_EQ(ChildFolder("C:\\", "a", kWindows), "C:\\a");
    EXPECT_EQ(ChildFolder("C:\\a", "b", kWindows), "C:\\a\\b");
    EXPECT_EQ(ChildFolder("\\\\s\\x", "a", kWindows), "\\\\s\\x\\a");
}

// Only the branch of the system being built for is compiled, so each build checks its own
// constant.
TEST(PathRulesTest, TheHostStyleIsTheSystemsOwn) {
#ifdef _WIN32
    EXPECT_EQ(kHostPathStyle, kWindows);
#else
    EXPECT_EQ(kHostPathStyle, kPosix);
#endif
}

}  // namespace
}  // namespace haldrin::core
