#include "haldrin/engine/CopyEngine.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "Flush.h"
#include "FolderPasses.h"
#include "Planner.h"
#include "ReadBack.h"
#include "RunJournal.h"
#include "ServerWatch.h"
#include "WorkerQueue.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

// The destination as given must still lead to the folder the run wrote into: else the user
// would look for the files where they are not.
void CheckDestinationStayed(Plan& plan) {
    const std::string& destination = plan.folders[0].destination;
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0 || IdOf(st) != plan.destination->Id(0)) {
        throw Failure("copy into", destination,
                      "the destination was moved or replaced during the copy, so the copied "
                      "entries are not where it leads");
    }
}

IfTheNameIsTaken IfTaken(bool overwrite) {
    return overwrite ? IfTheNameIsTaken::Replace : IfTheNameIsTaken::Refuse;
}

// A run given up goes no further than the files it had under way.
void StopIfGivenUp(const Plan& plan) {
    if (plan.givenUp.stop_requested()) {
        throw Failure("copy into", plan.folders[0].destination, "the run was given up");
    }
}

// Closes the copies kept open for the read-back (FileWork::kept) when a part of the run ends,
// however it ends: one that failed before reading them all back may be held on to by the caller
// (PlannedCopy), and a disk with files open on it cannot be ejected.
class ClosesKeptCopies {
  public:
    explicit ClosesKeptCopies(Plan& plan) : plan_(plan) {}
    ClosesKeptCopies(const ClosesKeptCopies&) = delete;
    ClosesKeptCopies& operator=(const ClosesKeptCopies&) = delete;
    ~ClosesKeptCopies() {
        for (FileWork& file : plan_.files) file.kept.reset();
    }

  private:
    Plan& plan_;
};

// Writes the folders of `plan` and every file in its Plan::files.
void WriteTree(Plan& plan, bool overwrite, const CopyOptions& options) {
    const ClosesKeptCopies closes(plan);
    FolderPass pass(plan.folders.size());
    try {
        PrepareFolders(plan, pass);
        CopyFiles(plan, IfTaken(overwrite), options);
        StopIfGivenUp(plan);
        FinishFolders(plan, pass);
    } catch (...) {
        RestoreFolders(plan, pass);
        throw;
    }
    StopIfGivenUp(plan);
    FlushToDevices(plan);
    ReadBack(plan, options);
    CheckDestinationStayed(plan);
}

// Writes the files in Plan::files, which all lie in the destination itself.
void WriteTopFiles(Plan& plan, bool overwrite, const CopyOptions& options) {
    const ClosesKeptCopies closes(plan);
    CopyFiles(plan, IfTaken(overwrite), options);
    StopIfGivenUp(plan);
    FlushToDevice(plan, plan.folders[0].disk);
    ReadBack(plan, options);
    CheckDestinationStayed(plan);
}

// The plan, made once what killed runs left is cleared up, so that it sees an old file that a
// killed run had moved aside back in place; onto a share once what earlier runs wrote is flushed.
Plan ClearUpAndPlan(const std::string& sourceFolder, const Selection& selection,
                    const std::string& destination, bool overwrite, const CopyOptions& options,
                    bool onShare) {
    if (onShare) SettleEarlierWrites(destination, options.serverAnswersWithin);
    ClearUpAfterKilledRuns(destination);
    return MakePlan(sourceFolder, selection, destination, overwrite);
}

}  // namespace

struct PlannedCopy::Run {
    Plan plan;
    bool overwrite;
    CopyOptions options;
    // The files of the source folder itself, taken out of plan.files for the files' part.
    std::vector<FileWork> topFiles;
    bool foldersDone = false;
    bool filesDone = false;
    std::string destination;  // as given
    bool onShare;
    std::stop_source giveUp;
};

PlannedCopy::PlannedCopy(const std::string& sourceFolder, const NameFilter& folders,
                         const NameFilter& files, const std::string& destination, bool overwrite,
                         const CopyOptions& options) {
    const std::stop_source giveUp;
    // Filled by the thread that plans, which may outlive this call.
    auto made = std::make_shared<std::shared_ptr<Run>>();
    const bool onShare = options.watchEveryDisk || IsOnShareByPath(destination);
    WhileTheServerAnswers(
        onShare, destination, options, giveUp,
        [made, sourceFolder, folders, files, destination, overwrite, options, giveUp, onShare] {
            auto run =
                std::make_shared<Run>(Run{ClearUpAndPlan(sourceFolder, {folders, files, {}},
                                                         destination, overwrite, options, onShare),
                                          overwrite,
                                          options,
                                          {},
                                          false,
                                          false,
                                          destination,
                                          onShare,
                                          giveUp});
            run->plan.givenUp = giveUp.get_token();
            // The plan lists the source folder's own files first.
            std::vector<FileWork>& all = run->plan.files;
            std::size_t top = 0;
            while (top < all.size() && all[top].folder == 0) ++top;
            const auto end = all.begin() + static_cast<std::ptrdiff_t>(top);
            run->topFiles.assign(std::make_move_iterator(all.begin()),
                                 std::make_move_iterator(end));
            all.erase(all.begin(), end);
            *made = std::move(run);
        });
    run_ = std::move(*made);
}

PlannedCopy::~PlannedCopy() = default;

void PlannedCopy::Copy(CopyKind kind) {
    if (run_->giveUp.stop_requested()) {
        throw Failure("copy into", run_->destination,
                      "the run was given up: the server stopped answering");
    }
    // The thread that copies holds the run too, should it be given up.
    std::shared_ptr<Run> held = run_;
    WhileTheServerAnswers(run_->onShare, run_->destination, run_->options, run_->giveUp,
                          [held, kind] { CopyPlanned(*held, kind); });
}

void PlannedCopy::CopyPlanned(Run& run, CopyKind kind) {
    Plan& plan = run.plan;
    const std::string& destination = plan.folders[0].destination;
    if (kind == CopyKind::Folders) {
        if (run.foldersDone || run.filesDone) {
            throw Failure("copy the folders into", destination,
                          "they are copied once, before the files");
        }
        run.foldersDone = true;
        if (plan.folders.size() == 1) {
            throw Failure("copy", plan.folders[0].source, "no entry of the folder is to be copied");
        }
        WriteTree(plan, run.overwrite, run.options);
        return;
    }
    if (run.filesDone) throw Failure("copy the files into", destination, "they are copied once");
    run.filesDone = true;
    if (run.topFiles.empty()) {
        throw Failure("copy", plan.folders[0].source, "no entry of the folder is to be copied");
    }
    plan.files = std::move(run.topFiles);
    WriteTopFiles(plan, run.overwrite, run.options);
}

void CopyEntries(CopyKind kind, const std::string& sourceFolder, const NameFilter& matches,
                 const std::string& destination, bool overwrite, const CopyOptions& options) {
    const std::stop_source giveUp;
    const bool onShare = options.watchEveryDisk || IsOnShareByPath(destination);
    WhileTheServerAnswers(
        onShare, destination, options, giveUp,
        [kind, sourceFolder, matches, destination, overwrite, options, giveUp, onShare] {
            if (onShare) SettleEarlierWrites(destination, options.serverAnswersWithin);
            ClearUpAfterKilledRuns(destination);
            Plan plan = MakePlan(kind, sourceFolder, matches, destination, overwrite);
            plan.givenUp = giveUp.get_token();
            WriteTree(plan, overwrite, options);
        });
}

}  // namespace haldrin::engine
