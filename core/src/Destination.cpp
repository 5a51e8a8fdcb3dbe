#include "haldrin/core/Destination.h"

#include <string_view>

#include "haldrin/base/Path.h"
#include "haldrin/core/PathRules.h"

namespace haldrin::core {
namespace {

// Some editors put one in front of a UTF-8 file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The settings file's first line without a byte-order mark, or nothing when it is empty.
std::optional<std::string> StoredLine(std::string line) {
    // The mark is removed before the test for empty, so a line holding nothing else counts as
    // empty.
    if (line.starts_with(kByteOrderMark)) line.erase(0, kByteOrderMark.size());
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace

LoadedDestination LoadDestination(const std::string& AppFolder, AppState& state,
                                  RuntimeServices& runtime) {
    LoadedDestination result;
    result.SettingsPath = AppFolder + path::kSeparator + kSettingsFileName;
    try {
        const std::optional<std::string> stored =
            StoredLine(runtime.ReadFirstLine(result.SettingsPath));
        if (stored) {
            // Entering comes before assigning: a throw here skips the assignments and lands in the
            // fallback with DestPath untouched.
            runtime.ChangeDirectory(DestinationFolder(*stored, AppFolder));
            state.DestPath = *stored;
            result.PathBoxText = state.DestPath;
            return result;
        }
    } catch (const std::exception&) {
        // Any unusable settings file is replaced without a word.
    }
    // Reached by an empty line as well as by an exception; nothing from here on changes the
    // current directory.
    result.FellBack = true;
    state.DestPath = AppFolder + path::kSeparator;
    result.PathBoxText = state.DestPath;
    result.WriteFailure = SaveDestination(result.SettingsPath, result.PathBoxText, runtime);
    return result;
}

std::string DestinationFolder(const std::string& DestPath, const std::string& AppFolder) {
    return DestinationFolderIn(DestPath, AppFolder, kHostPathStyle);
}

std::optional<Failure> SaveDestination(const std::string& SettingsPath, const std::string& text,
                                       RuntimeServices& runtime) {
    try {
        runtime.WriteWholeFile(SettingsPath, text + "\r\n");
    } catch (const Failure& failure) {
        // A Failure keeps its own cause; other exceptions are wrapped in one that names the
        // settings file.
        return failure;
    } catch (const std::exception& e) {
        return Failure("write the settings file", SettingsPath, e.what());
    }
    return std::nullopt;
}

}  // namespace haldrin::core
