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

// Reads the destination from the first line of the settings file in `AppFolder` and sets
// state.DestPath to it, as the line stands. A leading UTF-8 byte-order mark is not part of the
// line. The folder it names (DestinationFolder: a relative line is
// taken in `AppFolder`) is tested by making it the current directory, so when the line is taken
// the current directory is that folder. When the file cannot be read, the line is empty or the
// folder cannot be entered, the destination falls back to `AppFolder` followed by a separator
// and the settings file is rewritten with that, without a word (a failed write is returned).
LoadedDestination LoadDestination(const std::string& AppFolder, AppState& state,
                                  RuntimeServices& runtime);

// The folder that `DestPath` names (DestinationFolderIn, in the system's own path style). A
// relative path names a folder relative to `AppFolder`, where the program stands wherever it was
// started from: `AppFolder`, a separator and the path. An absolute or empty path is given back
// as it stands. DestPath keeps
// the relative form, so that a settings file that moves with the application folder (onto
// another stick, say) keeps naming the folder beside it.
std::string DestinationFolder(const std::string& DestPath, const std::string& AppFolder);

// Replaces the settings file by `text` and CR LF. Returns the failure, if any.
std::optional<Failure> SaveDestination(const std::string& SettingsPath, const std::string& text,
                                       RuntimeServices& runtime);

}  // namespace haldrin::core
