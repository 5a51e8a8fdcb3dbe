// Several workers at once in a tree of far more folders than the run keeps open, so that they
// keep finding, reopening and pushing out each other's folders: every file must still land in
// its own folder.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ChildProcess.h"
#include "CopyEngineSafetyTest.h"
#include "Entries.h"
#include "TreeState.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

struct WorkersCase {
    const char* name;
    int top;           // folders in the source
    int below;         // folders in each of them
    int files;         // files in each folder below
    rlim_t openFiles;  // the process's limit: an eighth of it stays open on each side
    unsigned threads;
};

void PrintTo(const WorkersCase& c, std::ostream* out) { *out << c.name; }

class ManyWorkersFewOpenFoldersTest : public CopyEngineSafetyTest,
                                      public ::testing::WithParamInterface<WorkersCase> {};

TEST_P(ManyWorkersFewOpenFoldersTest, EveryFileLandsInItsOwnFolder) {
    const WorkersCase& c = GetParam();
    for (int i = 0; i < c.top; ++i) {
        const std::string top = "t" + std::to_string(i);
        MakeFolder(S(top));
        for (int j = 0; j < c.below; ++j) {
            const std::string folder = top + "/b" + std::to_string(j);
            MakeFolder(S(folder));
            // The same names in every folder, contents of each folder's own.
            for (int k = 0; k < c.files; ++k) {
                MakeFile(S(folder + "/f" + std::to_string(k)), folder + " " + std::to_string(k));
            }
        }
    }
    // A third of the folders exist already, so that merged folders are reopened as well.
    for (int i = 0; i < c.top; i += 3) MakeFolder(D("t" + std::to_string(i)));

    const ChildOutcome outcome =
        RunInChild({.openFilesLimit = c.openFiles}, [&] { CopyFolders({.threads = c.threads}); });

    ASSERT_FALSE(outcome.threw) << outcome.message;
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

INSTANTIATE_TEST_SUITE_P(Trees, ManyWorkersFewOpenFoldersTest,
                         ::testing::Values(
                             // 25 folders open on each side against 330, eight workers.
                             WorkersCase{"EightWorkersThreeHundredFolders", 30, 10, 4, 200, 8},
                             // Twelve open on each side against 84, four workers.
                             WorkersCase{"FourWorkersTwelveOpen", 12, 6, 3, 100, 4}),
                         [](const ::testing::TestParamInfo<WorkersCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace haldrin::engine
