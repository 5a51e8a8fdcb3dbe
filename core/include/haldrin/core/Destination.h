#pragma once

#include <optional>
#include <string>

#include "haldrin/platform/Failure.h"
#include "haldrin/platform/RuntimeServices.h"

namespace haldrin::core {

// The program's one shared value: the folder every copy run copies into. Empty until
// LoadDestination sets it; afterwards only the folder dialog's "OK" changes it.
struct Module1 {
    std::string DestPath;
};

inline constexpr const char* kSettingsFileName = "fname.txt";

struct LoadedDestination {
    std::string SettingsPath;
    // The text for the main window's path box; always equal to DestPath.
    std::string PathBoxText;
    // Set when the stored line was unusable and the application folder was taken instead.
    bool fellBack = false;
    // Set when that fallback could not rewrite the settings file.
    std::optional<platform::Failure> writeFailure;
};

// Reads the destination from the settings file in `appFolder`, or falls back to `appFolder`
// followed by a separator and rewrites the file. Sets module.DestPath. When the stored line is
// taken, the current directory has been changed to it.
LoadedDestination LoadDestination(const std::string& appFolder, Module1& module,
                                  platform::RuntimeServices& services);

// Replaces the settings file by `text` and CR LF. Returns the failure, if any.
std::optional<platform::Failure> SaveDestination(const std::string& settingsPath,
                                                 const std::string& text,
                                                 platform::RuntimeServices& services);

}  // namespace haldrin::core
