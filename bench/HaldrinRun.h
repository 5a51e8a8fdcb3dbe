#pragma once

#include <string>

#include "FaultyRuntimeServices.h"
#include "haldrin/core/ports/Log.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::bench {

struct RunOutcome {
    bool succeeded = false;
    std::string message;      // what the message box said
    std::string diagnostics;  // the cause the run wrote for standard error, if any
};

// A run succeeded when it showed exactly one message, the information one, and gave no cause.
RunOutcome OutcomeOf(const testing::RecordingMessageBox& messages, std::string diagnostics);

// One real copy run: RunCopy over the real file system and the real run-time services, except
// that the application folder is `appFolder` and the message box records instead of showing.
RunOutcome RunHaldrin(const std::string& appFolder, const std::string& destination, core::Log& log,
                      const engine::CopyOptions& copy = {});

// A log box that keeps nothing, to tell the log's cost from the copy's.
class DiscardingLogBox : public core::Log {
  public:
    void Clear() override {}
    void AddLine(std::string_view) override {}
};

}  // namespace haldrin::bench
