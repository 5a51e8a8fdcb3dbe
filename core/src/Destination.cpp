#include "haldrin/core/Destination.h"

#include <string_view>

#include "haldrin/base/Path.h"

namespace haldrin::core {
namespace {

// Some editors put one in front of a UTF-8 file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The folder that the settings file's first line names, or nothing when the line is empty.
std::optional<std::string> StoredFolder(std::string line, const std::string& AppFolder) {
    if (line.starts_with(kByteOrderMark)) line.erase(0, kByteOrderMark.size());
    if (line.empty()) return std::nullopt;
    if (line.front() == path::kSeparator) return line;
    return AppFolder + path::kSeparator + line;
}

}  // namespace

LoadedDestination LoadDestination(const std::string& AppFolder, AppState& state,
                                  RuntimeServices& runtime) {
    LoadedDestination result;
    result.SettingsPath = AppFolder + path::kSeparator + kSettingsFileName;
    try {
        const std::optional<std::string> stored =
            StoredFolder(runtime.ReadFirstLine(result.SettingsPath), AppFolder);
        if (stored) {
            runtime.ChangeDirectory(*stored);
            state.DestPath = *stored;
            result.PathBoxText = state.DestPath;
            return result;
        }
    } catch (const std::exception&) {
        // Any unusable settings file is replaced without a word.
    }
    result.FellBack = true;
    state.DestPath = AppFolder + path::kSeparator;
    result.PathBoxText = state.DestPath;
    result.WriteFailure = SaveDestination(result.SettingsPath, result.PathBoxText, runtime);
    return result;
}

std::optional<Failure> SaveDestination(const std::string& SettingsPath, const std::string& text,
                                       RuntimeServices& runtime) {
    try {
        runtime.WriteWholeFile(SettingsPath, text + "\r\n");
    } catch (const Failure& failure) {
        return failure;
    } catch (const std::exception& e) {
        return Failure("write the settings file", SettingsPath, e.what());
    }
    return std::nullopt;
}

}  // namespace haldrin::core
