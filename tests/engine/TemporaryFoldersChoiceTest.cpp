// Which folders of a run get a folder of temporaries of their own: those that receive many files
// on a disk that walks its folders to find a name (exFAT, whatever its driver).
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Plan.h"
#include "TemporaryFolders.h"

namespace haldrin::engine {
namespace {

struct Folder {
    bool walks;         // its disk walks folders
    std::size_t files;  // files the run writes into it
    std::size_t links;  // symbolic links, made in place
};

Plan PlanOf(const std::vector<Folder>& folders) {
    Plan plan;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        plan.disks.push_back(std::make_unique<DestinationDisk>());
        plan.disks.back()->rules.walksFolders = folders[i].walks;
        FolderWork folder;
        folder.disk = i;
        plan.folders.push_back(folder);
        for (std::size_t f = 0; f < folders[i].files; ++f) {
            plan.files.push_back(
                {i, "f" + std::to_string(f), EntryType::File, AtDestination::Nothing});
        }
        for (std::size_t l = 0; l < folders[i].links; ++l) {
            plan.files.push_back(
                {i, "l" + std::to_string(l), EntryType::Symlink, AtDestination::Nothing});
        }
    }
    return plan;
}

TEST(TemporaryFoldersChoiceTest, AFolderOfManyFilesOnADiskThatWalksGetsOne) {
    struct Row {
        const char* what;
        std::vector<Folder> folders;
        std::size_t fromFiles;
        std::vector<bool> expected;
    };
    const Row rows[] = {
        {"as many files as the threshold", {{true, 1000, 0}}, 1000, {true}},
        {"one file fewer", {{true, 999, 0}}, 1000, {false}},
        {"a disk that does not walk", {{false, 5000, 0}}, 1000, {false}},
        {"links do not count", {{true, 999, 1}}, 1000, {false}},
        {"links alone", {{true, 0, 2000}}, 1000, {false}},
        {"no files, whatever the threshold", {{true, 0, 0}}, 0, {false}},
        {"a big and a small folder", {{true, 1200, 0}, {true, 10, 0}}, 1000, {true, false}},
        {"a big folder on each kind of disk",
         {{false, 1200, 0}, {true, 1200, 0}},
         1000,
         {false, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(FoldersForTemporaries(PlanOf(row.folders), row.fromFiles), row.expected);
    }
}

}  // namespace
}  // namespace haldrin::engine
