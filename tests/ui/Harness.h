#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "CurrentDirectoryGuard.h"
#include "FaultyRuntimeServices.h"
#include "TempTree.h"
#include "haldrin/core/AppState.h"
#include "haldrin/platform/StdFileSystem.h"
#include "haldrin/ui/DriveList.h"
#include "haldrin/ui/FolderDialog.h"
#include "haldrin/ui/MainWindow.h"

namespace haldrin::uitest {

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
  public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// The separator of the paths the program shows and stores on the system the test is built for.
#ifdef _WIN32
inline constexpr const char* kSep = "\\";
#else
inline constexpr const char* kSep = "/";
#endif

// The root of the volume holding the absolute path `path`: "/", or a drive root "C:\".
std::string volumeRootOf(const std::string& path);

// The bytes the settings file holds for the UTF-8 text `text`: the text itself, or on Windows
// the text in the settings file's code page.
std::string settingsBytes(const std::string& text);

// Whether the test runs under wine, where, with no display, a window gets no native window: it
// is never painted, and closing it does nothing. What needs either is skipped there.
bool underWine();
inline constexpr const char* kNoNativeWindowUnderWine =
    "under wine, with no display, a window gets no native window: it is never painted and "
    "closing it does nothing; this waits for a Windows machine";

// The UTF-8 path `path` for std::filesystem (a narrow string would be read in the ANSI code
// page on Windows).
std::filesystem::path fsPath(const std::string& path);

// A temporary application folder with a source to hand out, a destination folder, and the
// services the windows take, all fakes except the file system. Windows left open at the end are
// destroyed. Every window is held through a QPointer: a window may delete itself, and one that
// owns other top-level windows (a drop-down list's pop-up) deletes them with it.
struct Harness {
    Harness();
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Starts the program's main window on the application folder, as the program does.
    QPointer<ui::MainWindow> startMainWindow();

    std::string app() const { return tree.path("app"); }
    std::string dest() const { return tree.path("dest"); }
    std::string settingsFile() const { return tree.path("app/fname.txt"); }

    testing::CurrentDirectoryGuard cwd;  // loading a destination changes it
    testing::TempTree tree;
    testing::FaultyRuntimeServices runtime;
    testing::RecordingMessageBox messages;
    platform::StdFileSystem realFiles;
    // What the main window copies with; the real file system unless a test puts in its own.
    core::FileSystem* files = &realFiles;
    std::ostringstream diagnostics;
    core::AppState state;
    std::vector<ui::Volume> volumes;
    int ends = 0;
    QPointer<ui::MainWindow> mainWindow;
};

// Deletes the windows that closed since the last call, as the event loop would.
void deleteClosedWindows();

// The folder dialogs in existence (after deleting closed ones).
std::vector<QPointer<ui::FolderDialog>> openDialogs();

// The one open folder dialog, or null.
QPointer<ui::FolderDialog> theDialog();

template <typename Control>
Control* find(QWidget* window, const char* name) {
    return window ? window->findChild<Control*>(QString::fromLatin1(name)) : nullptr;
}

// Clicks the named button of `window` with the mouse.
void click(QWidget* window, const char* button);

// Whether the window has closed and been deleted.
template <typename Window>
bool isGone(const QPointer<Window>& window) {
    deleteClosedWindows();
    return window.isNull();
}

// Empty if exactly one message was shown, a critical one naming 「name」 and giving a reason;
// otherwise what was shown instead.
std::string unlessOneFailureReportNaming(const testing::RecordingMessageBox& messages,
                                         const std::string& name);

}  // namespace haldrin::uitest
