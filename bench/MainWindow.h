#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "HaldrinRun.h"

namespace haldrin::bench {

// The program's main window, shown offscreen, its 実行 button pressed for real.
class MainWindow {
  public:
    virtual ~MainWindow() = default;
    // Presses 実行 with `destination` as the destination. Returns once the run has ended and the
    // window has handled what the run left queued (layout, painting), as it does in the
    // program once the message box opens.
    virtual RunOutcome Press(const std::string& destination) = 0;
    // Empties the log box, so that every run starts from an empty log as the first press does.
    virtual void ClearLog() = 0;
    // The lines the log box shows.
    virtual std::size_t LogLines() = 0;
};

class Windows {
  public:
    virtual ~Windows() = default;
    // The main window of a program whose application folder is `appFolder`.
    virtual std::unique_ptr<MainWindow> Open(const std::string& appFolder,
                                             const engine::CopyOptions& copy) = 0;
};

// The windows, or nothing when the bench was built without them. Sets
// QT_QPA_PLATFORM=offscreen unless it is set already.
std::unique_ptr<Windows> StartWindows(int& argc, char** argv);

}  // namespace haldrin::bench
