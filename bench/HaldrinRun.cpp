/*
 * Runs one copy with a recording message box and an in-memory diagnostics stream, then reduces
 * both to an outcome. The window-driven runs use the same reduction, so both kinds are judged
 * alike.
 */
#include "HaldrinRun.h"

#include <sstream>

#include "haldrin/core/CopyRun.h"
#include "haldrin/platform/StdFileSystem.h"

namespace haldrin::bench {

RunOutcome OutcomeOf(const testing::RecordingMessageBox& messages, std::string diagnostics) {
    RunOutcome outcome;
    outcome.diagnostics = std::move(diagnostics);
    // No box or several boxes count as failure, with the count as the message. The check also
    // ensures that front() has an element.
    if (messages.shown.size() != 1) {
        outcome.message = std::to_string(messages.shown.size()) + " message boxes";
        return outcome;
    }
    const auto& shown = messages.shown.front();
    outcome.message = shown.title + ": " + shown.prompt;
    outcome.succeeded =
        shown.style == core::MessageStyle::Information && outcome.diagnostics.empty();
    return outcome;
}

RunOutcome RunHaldrin(const std::string& appFolder, const std::string& destination, core::Log& log,
                      const engine::CopyOptions& copy) {
    // Built afresh per call, so messages and diagnostics from one run cannot count towards the
    // next.
    testing::FaultyRuntimeServices runtime(appFolder);
    testing::RecordingMessageBox messages;
    platform::StdFileSystem files(copy);
    std::ostringstream diagnostics;
    core::CopyRunServices services{runtime, messages, files, diagnostics};
    core::RunCopy(services, destination, log);
    return OutcomeOf(messages, diagnostics.str());
}

}  // namespace haldrin::bench
