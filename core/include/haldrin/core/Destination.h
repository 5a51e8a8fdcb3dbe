#pragma once

#include <optional>
#include <string>

#include "haldrin/base/Failure.h"
#include "haldrin/core/AppState.h"
#include "haldrin/core/ports/RuntimeServices.h"

namespace haldrin::core {

inline constexpr const char* kSettingsFileName = "fname.txt";

struct LoadedDestination {
    std::string SettingsPath;
    // The text for the main window's path box; always equal to DestPath.
    std::string PathBoxText;
    // Set when the stored line was unusable and the application folder was taken instead.
    bool FellBack = false;
    // Set when that fallback could not rewrite the settings file.
    std::optional<Failure> WriteFailure;
};

// Reads the destination from the settings file in `appFolder`, or falls back to `appFolder`
// followed by a separator and rewrites the file. Sets state.DestPath. When the stored line is
// taken, the current directory has been changed to it.
LoadedDestination LoadDestination(const std::string& appFolder, AppState& state,
                                  RuntimeServices& services);

// Replaces the settings file by `text` and CR LF. Returns the failure, if any.
std::optional<Failure> SaveDestination(const std::string& settingsPath, const std::string& text,
                                       RuntimeServices& services);

}  // namespace haldrin::core
