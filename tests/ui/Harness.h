#pragma once

#include <QPointer>
#include <QString>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FaultyRuntimeServices.h"
#include "TempTree.h"
#include "haldrin/core/Destination.h"
#include "haldrin/platform/StdFileSystem.h"
#include "haldrin/ui/DriveList.h"
#include "haldrin/ui/Form1.h"

class QWidget;

namespace haldrin::uitest {

// Restores the current directory, which loading a destination changes.
class CurrentDirectoryGuard {
  public:
    CurrentDirectoryGuard() : saved_(std::filesystem::current_path()) {}
    ~CurrentDirectoryGuard();

  private:
    std::filesystem::path saved_;
};

// A temporary application folder with a source to hand out, a destination folder, and the
// services the windows take, all fakes except the file system. Windows left open at the end are
// destroyed.
struct Harness {
    Harness();
    ~Harness();

    // Starts the program's main window on the application folder, as the program does.
    ui::Form1* StartForm1();

    std::string app() const { return tree.path("app"); }
    std::string dest() const { return tree.path("dest"); }
    std::string settingsFile() const { return tree.path("app/fname.txt"); }

    CurrentDirectoryGuard cwd;
    testing::TempTree tree;
    testing::FaultyRuntimeServices runtime;
    testing::RecordingMessageBox messages;
    platform::StdFileSystemFactory files;
    std::ostringstream diagnostics;
    core::AppState module;
    std::vector<ui::Volume> volumes;
    int ends = 0;
    QPointer<ui::Form1> form1;
};

// Deletes the windows that closed since the last call, as the event loop would.
void DeleteClosedWindows();

// The folder dialogs in existence (after deleting closed ones).
std::vector<QWidget*> OpenDialogs();

// The one open folder dialog, or null.
QWidget* TheDialog();

template <typename Control>
Control* Find(QWidget* window, const char* name) {
    return window ? window->findChild<Control*>(QString::fromLatin1(name)) : nullptr;
}

// Clicks the named button of `window` with the mouse.
void Click(QWidget* window, const char* button);

// Whether the window has closed and been deleted.
template <typename Window>
bool IsGone(const QPointer<Window>& window) {
    DeleteClosedWindows();
    return window.isNull();
}

// Empty if exactly one message was shown, a critical one naming 「name」 and giving a reason;
// otherwise what was shown instead.
std::string UnlessOneFailureReportNaming(const testing::RecordingMessageBox& messages,
                                         const std::string& name);

}  // namespace haldrin::uitest
