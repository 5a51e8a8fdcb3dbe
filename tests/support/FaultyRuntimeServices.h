#pragma once

#include <set>
#include <string>
#include <vector>

#include "haldrin/core/ports/MessageBox.h"
#include "haldrin/core/ports/RuntimeServices.h"
#include "haldrin/platform/SystemRuntimeServices.h"

namespace haldrin::testing {

// The real run-time services, but with an application folder of the test's choosing and any
// operation made to fail on request.
class FaultyRuntimeServices : public core::RuntimeServices {
  public:
    enum class Op { AppFolder, ChangeDirectory, ReadFirstLine, WriteWholeFile };

    explicit FaultyRuntimeServices(std::string appFolder) : appFolder_(std::move(appFolder)) {}

    void failOn(Op op) { failing_.insert(op); }

    std::string AppFolder() override;
    void ChangeDirectory(const std::string& path) override;
    std::string ReadFirstLine(const std::string& path) override;
    void WriteWholeFile(const std::string& path, std::string_view contents) override;

    // Paths passed to WriteWholeFile, in order.
    const std::vector<std::string>& writes() const noexcept { return writes_; }

  private:
    void maybeFail(Op op, const std::string& path);

    std::string appFolder_;
    std::set<Op> failing_;
    std::vector<std::string> writes_;
    platform::SystemRuntimeServices real_;
};

// Records every message instead of showing it.
class RecordingMessageBox : public core::MessageBox {
  public:
    struct Shown {
        std::string prompt;
        core::MessageStyle style;
        std::string title;
    };

    void Show(const std::string& prompt, core::MessageStyle style,
              const std::string& title) override {
        shown.push_back({prompt, style, title});
    }

    std::vector<Shown> shown;
};

}  // namespace haldrin::testing
