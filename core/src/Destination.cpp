#include "haldrin/core/Destination.h"

namespace haldrin::core {

LoadedDestination LoadDestination(const std::string& appFolder, Module1& module,
                                  platform::RuntimeServices& services) {
    LoadedDestination result;
    result.SettingsPath = appFolder + platform::kPathSeparator + kSettingsFileName;
    try {
        std::string line = services.ReadFirstLine(result.SettingsPath);
        module.DestPath = line;
        services.ChangeDirectory(module.DestPath);
        result.PathBoxText = module.DestPath;
        return result;
    } catch (const std::exception&) {
        // Any unusable settings file is replaced without a word.
    }
    result.fellBack = true;
    module.DestPath = appFolder + platform::kPathSeparator;
    result.PathBoxText = module.DestPath;
    result.writeFailure = SaveDestination(result.SettingsPath, result.PathBoxText, services);
    return result;
}

std::optional<platform::Failure> SaveDestination(const std::string& settingsPath,
                                                 const std::string& text,
                                                 platform::RuntimeServices& services) {
    try {
        services.WriteWholeFile(settingsPath, text + "\r\n");
    } catch (const platform::Failure& failure) {
        return failure;
    } catch (const std::exception& e) {
        return platform::Failure("write the settings file", settingsPath, e.what());
    }
    return std::nullopt;
}

}  // namespace haldrin::core
