#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "haldrin/core/Destination.h"
#include "haldrin/core/ports/RuntimeServices.h"
#include "haldrin/core/ports/MessageBox.h"
#include "haldrin/ui/DriveList.h"

class QLineEdit;

namespace haldrin::ui {

class DirectoryList;
class PushButton;

// Applies the path box rule: a path longer than the root form "/" gets one separator added,
// the root stays as it is. Characters are counted, not bytes.
QString PathBoxText(const QString& directoryPath);

// The folder dialog. It has no owner and blocks nothing; it is destroyed when it closes.
class Form2 : public QWidget {
    Q_OBJECT

  public:
    // Builds the dialog and runs its Load, which opens `module.DestPath`, or the nearest folder
    // above it that can be read if it cannot. Throws Failure when none can be.
    Form2(core::AppState& module, core::MessageBox& messages, std::vector<Volume> volumes);

  signals:
    // "OK", before DestPath changes: the main window's path box takes this text.
    void Chosen(const QString& pathBoxText);

  private:
    void Load();
    void Drive1Change();
    void Dir1Change();
    void Command1Click();

    core::AppState& module_;
    core::MessageBox& messages_;
    DriveList* Drive1;
    DirectoryList* Dir1;
    QLineEdit* Text1;
    PushButton* Command1;
    PushButton* Command2;
};

}  // namespace haldrin::ui
