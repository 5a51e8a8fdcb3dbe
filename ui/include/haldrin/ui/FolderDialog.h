#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "haldrin/core/AppState.h"
#include "haldrin/core/ports/MessageBox.h"
#include "haldrin/ui/DriveList.h"

class QLineEdit;

namespace haldrin::ui {

class DirectoryList;
class PushButton;

// The chosen-path box's rule: a folder other than the root "/" gets one separator added, the
// root stays as it is. `folder` is a path as the directory list gives it.
std::string chosenPathOf(const std::string& folder);

// The folder dialog. It has no owner and blocks nothing; it is destroyed when it closes.
class FolderDialog : public QWidget {
    Q_OBJECT

  public:
    // Builds the dialog and opens the folder `state.DestPath` names (a relative one in the
    // application folder `appFolder`), or the nearest folder above it that can be read if it
    // cannot. The drive list starts on the volume that holds `startFolder` (an absolute path),
    // which need not be the destination's. Throws Failure when no folder can be opened.
    FolderDialog(core::AppState& state, core::MessageBox& messages, std::vector<Volume> volumes,
                 const std::string& appFolder, const std::string& startFolder);

    // The path the chosen-path box stands for, as bytes.
    const std::string& chosenPath() const noexcept { return chosenPath_; }

    // Whether another program destroyed the dialog's native window; the dialog closes then, or,
    // while a copy runs, when the main window closes it after the run.
    bool nativeWindowLost() const noexcept { return nativeWindowLost_; }

  signals:
    // "OK", before DestPath changes: the main window's destination box takes this path.
    void folderChosen(const std::string& path);

  private:
    void openDestination(const std::string& appFolder);
    void openChosenDrive();
    void showOpenFolder();
    void takeChosenFolder();

    core::AppState& state_;
    core::MessageBox& messages_;
    std::string chosenPath_;
    bool nativeWindowLost_ = false;
    DriveList* driveList_;
    DirectoryList* folderList_;
    QLineEdit* chosenPathBox_;
    PushButton* okButton_;
    PushButton* cancelButton_;
};

}  // namespace haldrin::ui
