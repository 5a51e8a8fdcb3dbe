#include "haldrin/ui/FolderDialog.h"

#include <QLineEdit>

#include "haldrin/core/Destination.h"
#include "haldrin/core/PathRules.h"
#include "haldrin/platform/NativeWindowLoss.h"
#include "haldrin/ui/ControlNames.h"
#include "haldrin/ui/Controls.h"
#include "haldrin/ui/DirectoryList.h"

namespace haldrin::ui {

std::string chosenPathOf(const std::string& folder) {
    return core::ChosenPathText(folder, core::kHostPathStyle);
}

FolderDialog::FolderDialog(core::AppState& state, core::MessageBox& messages,
                           std::vector<Volume> volumes, const std::string& appFolder,
                           const std::string& startFolder)
    : state_(state), messages_(messages) {
    setUpWindow(*this, names::folderDialog, QStringLiteral("コピー先フォルダを選択してください。"),
                QSize(312, 320));

    driveList_ = place(new DriveList(std::move(volumes), startFolder, this), names::driveList,
                       QRect(16, 16, 281, 20));
    folderList_ = place(new DirectoryList(this), names::folderList, QRect(16, 48, 281, 174));
    chosenPathBox_ = place(makePathBox(this), names::chosenPathBox, QRect(16, 240, 281, 25));
    okButton_ =
        place(new PushButton(QStringLiteral("OK"), this), names::okButton, QRect(40, 272, 73, 33));
    cancelButton_ = place(new PushButton(QStringLiteral("キャンセル"), this), names::cancelButton,
                          QRect(200, 272, 73, 33));

    setTabOrder(folderList_, chosenPathBox_);
    setTabOrder(chosenPathBox_, okButton_);
    setTabOrder(okButton_, cancelButton_);
    // The drive list stands at the top but comes last in the tab order, which starts at the folder
    // list.
    setTabOrder(cancelButton_, driveList_);
    folderList_->setFocus();

    connect(folderList_, &DirectoryList::pathChanged, this, &FolderDialog::showOpenFolder);
    connect(folderList_, &DirectoryList::openFailed, this, [this](const Failure& failure) {
        reportFailure(
            messages_,
            QStringLiteral("フォルダ「%1」を開けませんでした。").arg(toQt(failure.path())),
            failure);
    });
    connect(driveList_, &DriveList::driveChosen, this, &FolderDialog::openChosenDrive);
    connect(okButton_, &QPushButton::clicked, this, &FolderDialog::takeChosenFolder);
    connect(cancelButton_, &QPushButton::clicked, this, &QWidget::close);

    platform::WhenNativeWindowDestroyed(*this, [this] {
        // Set before close so that the loss stays on record even if the close request is dropped.
        nativeWindowLost_ = true;
        close();
    });
    // Must come after the widgets and connections are in place; it throws out of the constructor
    // when even "/" cannot be opened.
    openDestination(appFolder);
}

void FolderDialog::openDestination(const std::string& appFolder) {
    std::string folder = normalizeFolderPath(core::DestinationFolder(state_.DestPath, appFolder));
    for (;;) {
        try {
            folderList_->setPath(folder);
            break;
        } catch (const Failure&) {
            // A destination that has gone since it was chosen: open what is left of it.
            if (core::IsRootFolder(folder, core::kHostPathStyle)) throw;
            folder = core::ParentFolder(folder, core::kHostPathStyle);
        }
    }
    showOpenFolder();
}

void FolderDialog::openChosenDrive() {
    const std::string drive = driveList_->drive();
    try {
        folderList_->setPath(drive);
    } catch (const Failure& failure) {
        reportFailure(messages_,
                      QStringLiteral("ドライブ「%1」を開けませんでした。").arg(toQt(drive)),
                      failure);
        // The folder list still shows the old folder, so the drive list goes back to that folder's
        // volume. showDriveOf is silent, so this does not open anything again.
        driveList_->showDriveOf(folderList_->path());
    }
}

void FolderDialog::showOpenFolder() {
    chosenPath_ = chosenPathOf(folderList_->path());
    showPath(*chosenPathBox_, chosenPath_);
}

void FolderDialog::takeChosenFolder() {
    // A copy, so that the path stored below is the one announced, whatever the receivers do in
    // between.
    const std::string chosen = chosenPath_;
    emit folderChosen(chosen);
    state_.DestPath = chosen;
    close();
}

}  // namespace haldrin::ui
