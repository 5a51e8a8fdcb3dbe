// Names the destination's disk cannot hold or takes for one, refused before anything is written,
// and names it holds, which arrive as they are.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CopyEngineSafetyTest.h"
#include "Entries.h"
#include "NameRules.h"
#include "TreeState.h"
#include "haldrin/base/Failure.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

// Rules of an exFAT-like disk, in force while the object lives: letter case folds, ':' and '?'
// are forbidden.
class FoldingDisk {
  public:
    FoldingDisk() : saved_(NameRulesInForce()) {
        rulesAsked = 0;
        NameRules& rules = NameRulesInForce();
        rules.rulesOf = [](int, const std::string&) {
            ++rulesAsked;
            return DiskRules{true, true, DiskFamily::ExFat};
        };
        rules.nameKey = [](std::string_view name, const DiskRules&) {
            std::string key(name);
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return key;
        };
        rules.forbiddenName = [](std::string_view name,
                                 const DiskRules& disk) -> std::optional<std::string> {
            if (name.find_first_of(":?") == std::string_view::npos) return std::nullopt;
            return "this " + FamilyName(disk) + " disk forbids a character it holds";
        };
    }
    ~FoldingDisk() { NameRulesInForce() = saved_; }
    FoldingDisk(const FoldingDisk&) = delete;
    FoldingDisk& operator=(const FoldingDisk&) = delete;

    static inline std::atomic<int> rulesAsked{0};

  private:
    NameRules saved_;
};

struct NameCase {
    const char* name;
    std::vector<const char*> files;      // under the source, folders made as needed
    std::vector<const char*> mentioned;  // the failure names these
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class DestinationNameTest : public CopyEngineSafetyTest,
                            public ::testing::WithParamInterface<NameCase> {};

TEST_P(DestinationNameTest, RefusesBeforeWritingAnything) {
    const NameCase& c = GetParam();
    for (const char* file : c.files) {
        const std::string path = S(file);
        for (std::size_t slash = path.find('/', src_.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            if (!Exists(path.substr(0, slash))) MakeFolder(path.substr(0, slash));
        }
        MakeFile(path, file);
    }
    MakeFolder(D("a"));
    const TreeState before = ReadTree(root_);
    const FoldingDisk disk;
    try {
        CopyFolders();
        ADD_FAILURE() << "the copy was made";
    } catch (const Failure& failure) {
        const std::string message = failure.what();
        for (const char* part : c.mentioned) {
            EXPECT_NE(message.find(part), std::string::npos) << message;
        }
    }
    EXPECT_EQ(ReadTree(root_), before);
}

const NameCase kNameCases[] = {
    {"ForbiddenCharacter", {"a/fine.txt", "a/b:c.txt"}, {"b:c.txt", "exFAT"}},
    {"ForbiddenDeepInside", {"a/1.txt", "a/b/c/what?.txt"}, {"what?.txt", "exFAT"}},
    {"ForbiddenFolderName", {"a/x:y/1.txt"}, {"x:y"}},
    {"TwoNamesOneEntry", {"a/Readme.txt", "a/README.txt"}, {"Readme.txt", "README.txt"}},
    {"TwoFolderNamesOneEntry", {"a/Sub/1.txt", "a/sub/2.txt"}, {"Sub", "sub"}},
};

INSTANTIATE_TEST_SUITE_P(Names, DestinationNameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(CopyEngineSafetyTest, AsksTheDisksRulesOncePerDevice) {
    for (int i = 0; i < 20; ++i) {
        MakeFolder(S("f" + std::to_string(i)));
        MakeFile(S("f" + std::to_string(i) + "/Only-One-Spelling.txt"), "x");
    }
    MakeFolder(D("f3"));
    const FoldingDisk disk;

    CopyFolders();

    EXPECT_EQ(FoldingDisk::rulesAsked, 1);
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

// On a disk that folds names, "DATA" is the folder "Data": copying "Data" into it is copying
// a folder into itself.
TEST_F(CopyEngineSafetyTest, DestinationInsideTheSourceSpelledInAnotherCase) {
    MakeFolder(S("Data"));
    MakeFile(S("Data/x.txt"), "x");
    MakeFolder(S("DATA"));
    MakeFolder(S("DATA/inner"));
    const TreeState before = ReadTree(root_);
    const FoldingDisk disk;

    EXPECT_THROW(CopyEntries(
                     CopyKind::Folders, src_, [](std::string_view name) { return name == "Data"; },
                     S("DATA/inner"), true),
                 Failure);
    EXPECT_EQ(ReadTree(root_), before);
}

// Where the disk's rules refuse nothing (as on ext4), every name arrives as it is.
TEST_F(CopyEngineSafetyTest, NamesTheDiskHoldsArriveUnchanged) {
    MakeFolder(S("a"));
    for (const char* name : {"a/b:c.txt", "a/Readme.txt", "a/README.txt", "a/what?.txt"}) {
        MakeFile(S(name), name);
    }

    CopyFolders();

    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

}  // namespace
}  // namespace haldrin::engine
