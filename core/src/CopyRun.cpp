#include "haldrin/core/CopyRun.h"

#include <exception>
#include <string>

#include "haldrin/base/Failure.h"
#include "haldrin/base/Path.h"
#include "haldrin/core/Destination.h"

namespace haldrin::core {
namespace {

constexpr const char* kLineSuffix = "をコピーしました。\r\n";
constexpr const char* kSuccessPrompt = "コピーが終了しました。";
constexpr const char* kSuccessTitle = "処理終了";
constexpr const char* kFailurePrompt = "コピーが失敗しました。";
constexpr const char* kFailureTitle = "処理異常！";

void AddLogLine(Log& log, const std::string& name) { log.AddLine(name + kLineSuffix); }

// The last subfolder in listing order, or an empty name where there is none.
std::string LastSubfolder(const Listing& listing) {
    return listing.Folders.empty() ? std::string() : listing.Folders.back();
}

// The failure path: one line on the diagnostics stream, an empty log, the fixed message.
void Fail(CopyRunServices& services, Log& log, std::string cause) {
    for (char& c : cause) {
        if (c == '\n' || c == '\r') c = ' ';  // a file name may hold a line break
    }
    services.Diagnostics << "haldrin: copy failed: " << cause << '\n' << std::flush;
    log.Clear();
    services.Messages.Show(kFailurePrompt, MessageStyle::Critical, kFailureTitle);
}

}  // namespace

void RunCopy(CopyRunServices& services, const std::string& DestPath, Log& log) {
    try {
        log.Clear();
        FileSystem& files = services.Files;
        const std::string AppFolder = services.Runtime.AppFolder();
        const std::string DestFolder = DestinationFolder(DestPath, AppFolder);
        const std::string SourceName = LastSubfolder(files.List(AppFolder));
        // Without a subfolder the name is empty and the source is the application folder itself
        // (its path then ends in a separator), and a copy onto itself is refused by the copy
        // calls.
        if (!SourceName.empty() && files.IsSameFolder(DestFolder, AppFolder)) {
            throw Failure("copy into", DestFolder,
                          "it is the application folder " + AppFolder + " itself");
        }
        const std::string SourcePath = AppFolder + path::kSeparator + SourceName;

        const Listing source = files.List(SourcePath);
        for (const std::string& name : source.Folders) AddLogLine(log, name);
        for (const std::string& name : source.Files) AddLogLine(log, name);

        const CopyKinds kinds{.Folders = !source.Folders.empty(), .Files = !source.Files.empty()};
        // Everything either copy call would refuse is refused before the first writes.
        if (kinds.Folders || kinds.Files) files.PrepareCopy(SourcePath, DestFolder, true, kinds);
        if (kinds.Folders) files.Copy(EntryKind::Folders, SourcePath, DestFolder, true);
        if (kinds.Files) files.Copy(EntryKind::Files, SourcePath, DestFolder, true);

        services.Messages.Show(kSuccessPrompt, MessageStyle::Information, kSuccessTitle);
    } catch (const std::exception& e) {
        Fail(services, log, e.what());
    } catch (...) {
        Fail(services, log, "unknown failure");
    }
}

}  // namespace haldrin::core
