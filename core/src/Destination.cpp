#include "haldrin/core/Destination.h"

#include "haldrin/base/Path.h"

namespace haldrin::core {

LoadedDestination LoadDestination(const std::string& appFolder, AppState& state,
                                  RuntimeServices& services) {
    LoadedDestination result;
    result.SettingsPath = appFolder + path::kSeparator + kSettingsFileName;
    try {
        std::string line = services.ReadFirstLine(result.SettingsPath);
        state.DestPath = line;
        services.ChangeDirectory(state.DestPath);
        result.PathBoxText = state.DestPath;
        return result;
    } catch (const std::exception&) {
        // Any unusable settings file is replaced without a word.
    }
    result.FellBack = true;
    state.DestPath = appFolder + path::kSeparator;
    result.PathBoxText = state.DestPath;
    result.WriteFailure = SaveDestination(result.SettingsPath, result.PathBoxText, services);
    return result;
}

std::optional<Failure> SaveDestination(const std::string& settingsPath, const std::string& text,
                                       RuntimeServices& services) {
    try {
        services.WriteWholeFile(settingsPath, text + "\r\n");
    } catch (const Failure& failure) {
        return failure;
    } catch (const std::exception& e) {
        return Failure("write the settings file", settingsPath, e.what());
    }
    return std::nullopt;
}

}  // namespace haldrin::core
