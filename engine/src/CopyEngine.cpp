#include "haldrin/engine/CopyEngine.h"

#include "CopyPlan.h"
#include "FolderPasses.h"
#include "RunJournal.h"
#include "WorkerQueue.h"

namespace haldrin::engine {

void CopyEntries(CopyKind kind, const std::string& sourceFolder, const NameFilter& matches,
                 const std::string& destination, bool overwrite, const CopyOptions& options) {
    // First, so that the plan sees an old file that a killed run had moved aside back in place.
    ClearUpAfterKilledRuns(destination);
    Plan plan = MakePlan(kind, sourceFolder, matches, destination, overwrite);

    FolderPass pass(plan.folders.size());
    try {
        PrepareFolders(plan, pass);
        CopyFiles(plan, overwrite, options);
        FinishFolders(plan, pass);
    } catch (...) {
        RestoreFolders(plan, pass);
        throw;
    }
    Flush(plan);
}

}  // namespace haldrin::engine
