#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "haldrin/base/Failure.h"
#include "haldrin/core/AppState.h"
#include "haldrin/core/ports/FileSystem.h"
#include "haldrin/core/ports/MessageBox.h"
#include "haldrin/core/ports/RuntimeServices.h"
#include "haldrin/ui/DriveList.h"
#include "haldrin/ui/LogBox.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace haldrin::ui {

class FolderDialog;
class PushButton;

// What the main window takes from outside; the program passes the real ones, tests fakes.
struct MainWindowServices {
    core::RuntimeServices& runtime;
    core::MessageBox& messages;
    core::FileSystem& files;
    std::ostream& diagnostics;
    // The drive list's volumes, asked each time the folder dialog opens.
    std::function<std::vector<Volume>()> volumes = mountedVolumes;
    // Ends the program at once: no further event runs.
    std::function<void()> endProgram;
};

// The main window. It is destroyed when it closes; the folder dialog is not, since it has no
// owner, and the program runs on while that is open. A native window that another program
// destroys closes the window as its close box does, and the dialog's closes the dialog; during a
// copy run both wait until the run and its message box have ended.
class MainWindow : public QWidget {
    Q_OBJECT

  public:
    // Builds the window and loads the destination: it is read from the settings file in the
    // application folder, or the application folder is taken and the file rewritten. Throws
    // Failure when the application folder cannot be found.
    MainWindow(core::AppState& state, MainWindowServices services);
    ~MainWindow() override;

    // The path the destination box stands for, as bytes.
    const std::string& destination() const noexcept { return destination_; }

  private:
    void loadDestination();
    void showDestination(const std::string& path);
    void openFolderDialog();
    void runCopy();
    void saveAndExit();
    void nativeWindowLost();
    void reportSettingsFailure(const Failure& failure);

    core::AppState& state_;
    MainWindowServices services_;
    std::string appFolder_;
    std::string settingsPath_;
    std::string destination_;
    QPointer<FolderDialog> folderDialog_;
    bool copying_ = false;
    bool nativeWindowLost_ = false;

    QLabel* instructionLabel_;
    QLineEdit* destinationBox_;
    PushButton* browseButton_;
    QPlainTextEdit* logBox_;
    PushButton* runButton_;
    PushButton* exitButton_;
    LogBox log_;
};

}  // namespace haldrin::ui
