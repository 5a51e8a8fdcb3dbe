#include "haldrin/core/CopyRun.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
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

void CountOne(std::int32_t& count) {
    if (count == std::numeric_limits<std::int32_t>::max()) {
        throw std::overflow_error("too many items in the source folder");
    }
    ++count;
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
        std::unique_ptr<FileSystemObject> fso = services.Files.Create();
        if (!fso) throw std::runtime_error("no file-system object could be created");

        const std::string AppFolder = services.Runtime.AppFolder();
        const std::string DestFolder = DestinationFolder(DestPath, AppFolder);
        std::string SourceName;
        for (const auto& item : fso->GetFolder(AppFolder)->SubFolders()) {
            SourceName = item->Name();
        }
        // Without a subfolder the source is the application folder itself, and a copy onto
        // itself is refused by the copy calls.
        if (!SourceName.empty() && fso->IsSameFolder(DestFolder, AppFolder)) {
            throw Failure("copy into", DestFolder,
                          "it is the application folder " + AppFolder + " itself");
        }

        const std::string FolderPattern =
            AppFolder + path::kSeparator + SourceName + path::kSeparator + "*";
        const std::string FilePattern =
            AppFolder + path::kSeparator + SourceName + path::kSeparator + "*.*";
        const std::string SourcePath = AppFolder + path::kSeparator + SourceName;

        std::unique_ptr<Folder> source = fso->GetFolder(SourcePath);
        std::int32_t FolderCount = 0;
        for (const auto& item : source->SubFolders()) {
            AddLogLine(log, item->Name());
            CountOne(FolderCount);
        }
        std::int32_t FileCount = 0;
        for (const auto& item : source->Files()) {
            AddLogLine(log, item->Name());
            CountOne(FileCount);
        }

        // Everything either copy call would refuse is refused before the first writes.
        if (FolderCount > 0 || FileCount > 0) {
            fso->PrepareCopy(FolderCount > 0 ? FolderPattern : std::string(),
                             FileCount > 0 ? FilePattern : std::string(), DestFolder, true);
        }
        if (FolderCount > 0) fso->CopyFolder(FolderPattern, DestFolder, true);
        if (FileCount > 0) fso->CopyFile(FilePattern, DestFolder, true);
        fso.reset();

        services.Messages.Show(kSuccessPrompt, MessageStyle::Information, kSuccessTitle);
    } catch (const std::exception& e) {
        Fail(services, log, e.what());
    } catch (...) {
        Fail(services, log, "unknown failure");
    }
}

}  // namespace haldrin::core
